/*
 * Reads and writes a finding's JSON object. to_dict writes every field in one fixed key order,
 * with absent values as null and enumeration fields as their texts. from_dict checks the object
 * and reads each key in turn through the helpers below, which fill defaults for absent keys and
 * throw on wrong kinds or non-member texts. Given an rvalue, selected texts and objects are moved
 * out of the input instead of copied. The result passes through the Finding constructor, which
 * fills a missing class and an empty hash.
 */
#include "corvane/core/finding.h"

#include <fmt/format.h>

#include "corvane/base/errors.h"
#include "corvane/core/json_read.h"

namespace corvane {

namespace {

constexpr std::string_view kRecord = "Finding";

// An absent amount is written as null rather than left out, so every key is present.
Json optional_real(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

// A present value that is no member's value text (null included) is an
// invalid-value error naming the value and the enumeration.
template <class E>
EnumText<E> read_enum(const Json& value) {
  if (value.is_string()) return EnumText<E>(from_text<E>(value.get<std::string>()));
  // Anything but a string, null included, is shown compactly in the message, e.g. null gives "null
  // is not a valid Confidence" and 7 gives "7 is not a valid DriftStatus".
  throw ValueError(fmt::format("{} is not a valid {}", compact_dumps(value), EnumInfo<E>::name));
}

template <class E>
EnumText<E> read_required_enum(const Json& data, const char* key) {
  auto it = data.find(key);
  // A missing key is a KeyError, while a present non-string is a ValueError from read_enum.
  if (it == data.end()) throw KeyError(fmt::format("missing required key '{}'", key));
  return read_enum<E>(*it);
}

template <class E>
EnumText<E> read_enum_or(const Json& data, const char* key, E fallback) {
  auto it = data.find(key);
  // Only absence takes the fallback; a present null still goes to read_enum and is an error.
  if (it == data.end()) return fallback;
  return read_enum<E>(*it);
}

std::string read_required_text(const Json& data, const char* key) {
  auto it = data.find(key);
  if (it == data.end()) throw KeyError(fmt::format("missing required key '{}'", key));
  if (!it->is_string()) internal::throw_wrong_kind(kRecord, key, "text", *it);
  return it->get<std::string>();
}

// Evidence and tags: an object, or null kept as null. Taken out of `owned`
// (the same object as `data`, when the caller gives it up) rather than copied.
Json read_object(const Json& data, Json* owned, const char* key, bool text_values) {
  auto it = data.find(key);
  // Absent gives an empty object, while a present null is kept as null, so the two stay distinct
  // in to_dict and in the hash.
  if (it == data.end()) return Json::object();
  if (it->is_null()) return nullptr;
  if (!it->is_object()) internal::throw_wrong_kind(kRecord, key, "an object", *it);
  if (text_values) {
    for (const auto& [k, v] : it->items()) {
      // For tags every value must be text, so {"k": 1} fails with the key named.
      if (!v.is_string()) internal::throw_wrong_kind(kRecord, key, "an object of texts", v);
    }
  }
  // The key exists here, so operator[] inserts nothing. The moved-from value left in `data` is
  // never seen, because each moved key is read only once.
  if (owned != nullptr) return std::move((*owned)[key]);
  return *it;
}

std::optional<std::string> read_optional_text(const Json& data, const char* key, Json* owned = nullptr) {
  auto it = data.find(key);
  if (it == data.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) internal::throw_wrong_kind(kRecord, key, "text or null", *it);
  if (owned != nullptr) return std::move((*owned)[key].get_ref<std::string&>());
  return it->get<std::string>();
}

// internal::read_text, the text moved out of `owned` (the same object as
// `data`) when given.
std::string read_text(const Json& data, Json* owned, const char* key, std::string_view fallback) {
  // Without an owner, internal::read_text does the reading; with one, the same absence and kind
  // checks run on `owned` so that the found text can be moved out.
  if (owned == nullptr) return internal::read_text(data, kRecord, key, fallback);
  auto it = owned->find(key);
  if (it == owned->end()) return std::string(fallback);
  if (!it->is_string()) internal::throw_wrong_kind(kRecord, key, "text", *it);
  return std::move(it->get_ref<std::string&>());
}

}  // namespace

Finding::Finding(FindingData data) : FindingData(std::move(data)) {
  // Only an absent class is decided, and an empty text is kept as given. The class is not hashed,
  // so the order of these two steps does not change the digest.
  if (!finding_class) finding_class = classify_finding(rule_id, estimated_monthly_waste_usd);
  // An empty hash, including one read as null or "", is replaced by the content digest; any other
  // stored hash is kept unchecked.
  if (finding_hash.empty()) finding_hash = compute_hash();
}

Json Finding::to_dict() const {
  Json out = Json::object();
  out["finding_id"] = finding_id;
  out["tenant_id"] = tenant_id;
  out["cloud"] = cloud.text();
  out["account_id"] = account_id;
  out["account_name"] = account_name;
  out["region"] = region;
  out["resource_id"] = resource_id;
  out["resource_type"] = resource_type;
  out["rule_id"] = rule_id;
  out["category"] = category.text();
  out["confidence"] = confidence.text();
  out["estimated_monthly_waste_usd"] = optional_real(estimated_monthly_waste_usd);
  out["cumulative_waste_usd"] = optional_real(cumulative_waste_usd);
  out["adjusted_monthly_waste_usd"] = optional_real(adjusted_monthly_waste_usd);
  out["pricing_basis"] = pricing_basis;
  out["evidence"] = evidence;
  out["tags"] = tags;
  out["ownership_signal"] = ownership_signal.text();
  out["scanned_at"] = scanned_at;
  out["blast_radius"] = blast_radius.text();
  // Drift, score, label, proposal and class are optional and written as null when absent.
  out["drift_status"] = drift_status ? Json(drift_status->text()) : Json(nullptr);
  out["priority_score"] = optional_real(priority_score);
  out["priority_label"] = priority_label ? Json(*priority_label) : Json(nullptr);
  out["remediation"] = remediation ? remediation->to_dict() : Json(nullptr);
  out["finding_class"] = finding_class ? Json(*finding_class) : Json(nullptr);
  out["finding_hash"] = finding_hash;
  return out;
}

Finding Finding::from_dict(const Json& data) { return read(data, nullptr); }

// Passing the same object as the owner lets read move values out of `data`, which is left partly
// emptied.
Finding Finding::from_dict(Json&& data) { return read(data, &data); }

Finding Finding::read(const Json& data, Json* owned) {
  if (!data.is_object()) {
    throw TypeError(
        fmt::format("Finding.from_dict expects a JSON object, not {}", internal::json_kind(data)));
  }
  // Empty id and time: a fresh id and the clock are taken only when the
  // object has none (below), not for every finding read.
  FindingData d{.finding_id = std::string(), .scanned_at = std::string()};

  // The proposal is read first, so its errors come before any other.
  if (auto it = data.find("remediation"); it != data.end() && internal::is_truthy(*it)) {
    // Only a truthy value is read, so null, false, 0, 0.0, "", [] and {} all mean no proposal; any
    // other non-object is a type error naming the key.
    if (!it->is_object()) internal::throw_wrong_kind(kRecord, "remediation", "an object or null", *it);
    d.remediation = Remediation::from_dict(*it);
  }
  if (auto it = data.find("drift_status"); it != data.end() && internal::is_truthy(*it)) {
    // The same truthiness test makes an empty-like drift status absent; a truthy non-member such
    // as "new" or 7 is a ValueError.
    d.drift_status = read_enum<DriftStatus>(*it);
  }

  d.tenant_id = internal::read_text(data, kRecord, "tenant_id", "");
  d.cloud = read_enum_or(data, "cloud", Cloud::AWS);
  // Every writer writes account and resource; an object made elsewhere
  // without them reads as empty texts, like the other identifying texts.
  d.account_id = internal::read_text(data, kRecord, "account_id", "");
  d.account_name = internal::read_text(data, kRecord, "account_name", "");
  d.region = internal::read_text(data, kRecord, "region", "");
  d.resource_id = read_text(data, owned, "resource_id", "");
  d.resource_type = internal::read_text(data, kRecord, "resource_type", "");
  // Required keys are read in the order rule_id, category, confidence, blast_radius, so the first
  // missing one in that order is named; errors in evidence and tags fall between confidence and
  // blast_radius.
  d.rule_id = read_required_text(data, "rule_id");
  d.category = read_required_enum<Category>(data, "category");
  d.confidence = read_required_enum<Confidence>(data, "confidence");
  d.evidence = read_object(data, owned, "evidence", false);
  d.tags = read_object(data, owned, "tags", true);
  d.blast_radius = read_required_enum<BlastRadiusLevel>(data, "blast_radius");
  // A missing or null amount reads as absent, and a whole number such as 8 reads as 8.0.
  d.estimated_monthly_waste_usd = internal::read_real(data, kRecord, "estimated_monthly_waste_usd");
  d.cumulative_waste_usd = internal::read_real(data, kRecord, "cumulative_waste_usd");
  d.adjusted_monthly_waste_usd = internal::read_real(data, kRecord, "adjusted_monthly_waste_usd");
  d.pricing_basis = internal::read_text(data, kRecord, "pricing_basis", "on-demand");
  d.ownership_signal = read_enum_or(data, "ownership_signal", OwnershipSignal::UNKNOWN);
  d.priority_score = internal::read_real(data, kRecord, "priority_score");
  d.priority_label = read_optional_text(data, "priority_label");
  d.finding_class = read_optional_text(data, "finding_class");
  // A present id or time is kept as read, even when empty; only an absent key gets a fresh UUID or
  // the current time.
  d.finding_id = data.contains("finding_id") ? read_text(data, owned, "finding_id", "") : uuid4();
  d.scanned_at = data.contains("scanned_at") ? read_text(data, owned, "scanned_at", "") : iso_format(utc_now());
  // Null and absent both become empty here, so the constructor computes the hash.
  d.finding_hash = read_optional_text(data, "finding_hash", owned).value_or("");
  return Finding(std::move(d));
}

}  // namespace corvane
