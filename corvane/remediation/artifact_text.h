// Fills the placeholders of a remediation artifact's template. Templates sit
// in the rules as raw string literals, so the text on screen is the text the
// user gets; every value placed into them comes through ArtifactValue, which
// passes text through the shell-argument sanitiser. Header-only and pure.
#pragma once

#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/base/errors.h"
#include "corvane/base/json.h"
#include "corvane/base/pyfloat.h"
#include "corvane/remediation/sanitize.h"

namespace corvane {

// One value for a "{{name}}" placeholder. Made only through the factories
// below, each of which yields text that is inert in bash, HCL and YAML.
class ArtifactValue {
 public:
  // Any outside text (ids, regions, finding ids, enumeration texts):
  // sanitize_shell_arg of it.
  static ArtifactValue text(std::string_view raw) { return ArtifactValue(sanitize_shell_arg(raw)); }

  // A resource identifier (id, ARN, name): as text(), but refused with
  // ValueError when sanitising would have to cut it, since a cut id names
  // another resource or none.
  static ArtifactValue identifier(std::string_view raw) {
    if (sanitized_length(raw) > kMaxLen) {
      throw ValueError("resource identifier is longer than " + std::to_string(kMaxLen) +
                       " characters; no artifact is written for it");
    }
    return text(raw);
  }

  // A Terraform address part: the sanitised text with every character that
  // may not stand in an HCL name ("-" included) turned into "_".
  static ArtifactValue address(std::string_view raw) {
    std::string out = sanitize_shell_arg(raw);
    for (char& ch : out) {
      const bool keep =
          (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
      if (!keep) ch = '_';
    }
    return ArtifactValue(std::move(out));
  }

  // A monthly waste: the shortest round-trip number text ("12.5", "40.0",
  // "5e-05"), or "N/A" when absent or zero.
  static ArtifactValue waste(std::optional<double> monthly_usd) {
    if (!monthly_usd || *monthly_usd == 0.0) return ArtifactValue("N/A");
    return ArtifactValue(py_repr(*monthly_usd));
  }

  // A number read from evidence: an integer in plain digits, a finite real as
  // the shortest round-trip text; anything else (text, null, a missing key)
  // gives `fallback`, so no outside text stands where a number goes.
  static ArtifactValue number(const Json* value, std::string_view fallback) {
    if (value != nullptr && value->is_number_integer()) return ArtifactValue(value->dump());
    if (value != nullptr && value->is_number_float() && std::isfinite(value->get<double>()))
      return ArtifactValue(py_repr(value->get<double>()));
    return ArtifactValue(std::string(fallback));
  }

  static ArtifactValue count(long long value) { return ArtifactValue(std::to_string(value)); }

  // A money amount: "1,234.56" (format_money).
  static ArtifactValue money(double amount) { return ArtifactValue(format_money(amount)); }

  // Text that render_artifact itself produced from values of this class.
  static ArtifactValue rendered(std::string text) { return ArtifactValue(std::move(text)); }

  const std::string& str() const { return text_; }

 private:
  explicit ArtifactValue(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

using ArtifactValues = std::vector<std::pair<std::string_view, ArtifactValue>>;

// `text` with every "{{name}}" replaced by the value of that name. Throws
// std::logic_error for a placeholder without a value or an unclosed one:
// both are faults of the template, found by the rule's own tests.
inline std::string render_artifact(std::string_view text, const ArtifactValues& values) {
  std::string out;
  out.reserve(text.size() + 64);
  std::size_t pos = 0;
  while (true) {
    const std::size_t open = text.find("{{", pos);
    if (open == std::string_view::npos) break;
    const std::size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) throw std::logic_error("unclosed placeholder in artifact template");
    const std::string_view name = text.substr(open + 2, close - open - 2);
    const ArtifactValue* value = nullptr;
    for (const auto& [key, candidate] : values) {
      if (key == name) value = &candidate;
    }
    if (value == nullptr) throw std::logic_error("no value for artifact placeholder " + std::string(name));
    out.append(text.substr(pos, open - pos));
    out.append(value->str());
    pos = close + 2;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace corvane
