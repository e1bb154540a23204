#include "corvane/core/remediation.h"

#include <fmt/format.h>

#include "corvane/base/errors.h"
#include "corvane/core/json_read.h"

namespace corvane {

namespace {

constexpr std::string_view kRecord = "Remediation";

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

bool read_flag(const Json& data, const char* key, std::optional<bool> fallback) {
  auto it = data.find(key);
  if (it == data.end()) {
    if (!fallback) throw KeyError(fmt::format("missing required key '{}'", key));
    return *fallback;
  }
  if (!it->is_boolean()) internal::throw_wrong_kind(kRecord, key, "a boolean", *it);
  return it->get<bool>();
}

std::optional<std::string> read_artifact(const Json& data, const char* key) {
  auto it = data.find(key);
  if (it == data.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) internal::throw_wrong_kind(kRecord, key, "text or null", *it);
  return it->get<std::string>();
}

std::vector<std::string> read_text_list(const Json& data, const char* key) {
  auto it = data.find(key);
  if (it == data.end()) return {};
  if (!it->is_array()) internal::throw_wrong_kind(kRecord, key, "an array of texts", *it);
  std::vector<std::string> out;
  for (const auto& item : *it) {
    if (!item.is_string()) internal::throw_wrong_kind(kRecord, key, "an array of texts", item);
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace

Json Remediation::to_dict() const {
  Json out = Json::object();
  out["safe_to_automate"] = safe_to_automate;
  out["requires_approval"] = requires_approval;
  out["cli_script"] = optional_text(cli_script);
  out["terraform"] = optional_text(terraform);
  out["openops"] = optional_text(openops);
  out["preconditions"] = preconditions;
  out["estimated_effort_minutes"] = estimated_effort_minutes;
  out["rollback_steps"] = rollback_steps;
  out["reversible"] = reversible;
  out["risk_summary"] = risk_summary;
  return out;
}

Remediation Remediation::from_dict(const Json& data) {
  if (!data.is_object()) {
    throw TypeError(
        fmt::format("Remediation.from_dict expects a JSON object, not {}", internal::json_kind(data)));
  }
  Remediation r;
  r.safe_to_automate = read_flag(data, "safe_to_automate", std::nullopt);
  r.requires_approval = read_flag(data, "requires_approval", std::nullopt);
  r.cli_script = read_artifact(data, "cli_script");
  r.terraform = read_artifact(data, "terraform");
  r.openops = read_artifact(data, "openops");
  r.preconditions = read_text_list(data, "preconditions");
  if (auto it = data.find("estimated_effort_minutes"); it != data.end()) {
    if (!it->is_number_integer())
      internal::throw_wrong_kind(kRecord, "estimated_effort_minutes", "an integer", *it);
    r.estimated_effort_minutes = it->get<long long>();
  }
  r.rollback_steps = read_text_list(data, "rollback_steps");
  r.reversible = read_flag(data, "reversible", true);
  r.risk_summary = internal::read_text(data, kRecord, "risk_summary", "");
  return r;
}

}  // namespace corvane
