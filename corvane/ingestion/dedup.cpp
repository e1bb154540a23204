#include "corvane/ingestion/dedup.h"

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "corvane/base/log.h"
#include "corvane/core/enums.h"

namespace corvane::ingestion {
namespace {

spdlog::logger& logger() {
  static const auto instance = log::get("corvane.ingestion.dedup");
  return *instance;
}

int _confidence_rank(const ConfidenceValue& confidence) {
  if (confidence == Confidence::HIGH) return 2;
  if (confidence == Confidence::MEDIUM) return 1;
  return 0;
}

// An absent estimate counts as 0.
double estimate_of(const Finding& f) { return f.estimated_monthly_waste_usd.value_or(0.0); }

bool has_native_estimate(const Finding& f) {
  return f.estimated_monthly_waste_usd.has_value() && *f.estimated_monthly_waste_usd != 0.0;
}

void mark_source(Finding& f, const char* source) {
  if (!f.evidence.is_object()) f.evidence = Json::object();
  if (!f.evidence.contains("source")) f.evidence["source"] = source;
}

}  // namespace

std::string _finding_key(const Finding& f) { return f.account_id + ":" + f.region + ":" + f.resource_id; }

Finding _merge_pair(const Finding& corvane_f, const Finding& native_f) {
  Json evidence = corvane_f.evidence.is_object() ? corvane_f.evidence : Json::object();
  const Json native = native_f.evidence.is_object() ? native_f.evidence : Json::object();
  evidence["native_source"] = native.contains("source") ? native["source"] : Json("aws-native");
  evidence["native_rule_id"] = native_f.rule_id;
  Json native_evidence = Json::object();
  for (const auto& [key, value] : native.items())
    if (key != "source") native_evidence[key] = value;
  evidence["native_evidence"] = std::move(native_evidence);

  const bool native_estimate = has_native_estimate(native_f);
  FindingData data{
      .tenant_id = corvane_f.tenant_id,
      .cloud = corvane_f.cloud,
      .account_id = corvane_f.account_id,
      .region = corvane_f.region,
      .resource_id = corvane_f.resource_id,
      .resource_type = corvane_f.resource_type,
      .rule_id = corvane_f.rule_id,
      .category = corvane_f.category,
      .confidence = _confidence_rank(native_f.confidence) > _confidence_rank(corvane_f.confidence)
                        ? native_f.confidence
                        : corvane_f.confidence,
      .evidence = std::move(evidence),
      .tags = corvane_f.tags,
      .blast_radius = corvane_f.blast_radius,
      // The front end fills the account name of organization scans, and the
      // finding was seen at our scan's time, not at the merge.
      .account_name = corvane_f.account_name,
      .estimated_monthly_waste_usd =
          native_estimate ? native_f.estimated_monthly_waste_usd : corvane_f.estimated_monthly_waste_usd,
      .cumulative_waste_usd = corvane_f.cumulative_waste_usd,
      .adjusted_monthly_waste_usd = corvane_f.adjusted_monthly_waste_usd,
      .pricing_basis = native_estimate ? std::string("actual") : corvane_f.pricing_basis,
      .ownership_signal = corvane_f.ownership_signal,
      .drift_status = corvane_f.drift_status,
      .priority_score = corvane_f.priority_score,
      .priority_label = corvane_f.priority_label,
      .remediation = corvane_f.remediation,
      .scanned_at = corvane_f.scanned_at,
  };
  return Finding(std::move(data));
}

std::vector<Finding> deduplicate(std::vector<Finding>& corvane_findings,
                                 std::vector<Finding>& native_findings) {
  // Native side: one finding per resource, the largest estimate, the first on a tie.
  std::vector<std::string> native_keys;
  std::map<std::string, std::size_t> native_held;
  for (std::size_t i = 0; i < native_findings.size(); ++i) {
    const std::string key = _finding_key(native_findings[i]);
    const auto it = native_held.find(key);
    if (it == native_held.end()) {
      native_held.emplace(key, i);
      native_keys.push_back(key);
    } else if (estimate_of(native_findings[i]) > estimate_of(native_findings[it->second])) {
      it->second = i;
    }
  }
  // Our side: on each resource the native side flags, the finding of ours it merges into.
  std::map<std::string, std::size_t> merge_target;
  for (std::size_t i = 0; i < corvane_findings.size(); ++i) {
    const std::string key = _finding_key(corvane_findings[i]);
    if (!native_held.count(key)) continue;
    const auto it = merge_target.find(key);
    if (it == merge_target.end())
      merge_target.emplace(key, i);
    else if (estimate_of(corvane_findings[i]) > estimate_of(corvane_findings[it->second]))
      it->second = i;
  }

  std::vector<Finding> result;
  result.reserve(corvane_findings.size() + native_keys.size());
  std::size_t merged = 0;
  for (std::size_t i = 0; i < corvane_findings.size(); ++i) {
    Finding& ours = corvane_findings[i];
    const std::string key = _finding_key(ours);
    const auto target = merge_target.find(key);
    if (target != merge_target.end() && target->second == i) {
      Finding merged_finding = _merge_pair(ours, native_findings[native_held.at(key)]);
      merged_finding.evidence["source"] = "merged";
      result.push_back(std::move(merged_finding));
      ++merged;
      continue;
    }
    mark_source(ours, "corvane");
    result.push_back(ours);
  }
  std::size_t native_only = 0;
  for (const std::string& key : native_keys) {
    if (merge_target.count(key)) continue;
    Finding& native = native_findings[native_held.at(key)];
    mark_source(native, "aws-native");
    result.push_back(native);
    ++native_only;
  }
  logger().info("Dedup: {} merged, {} Corvane-only, {} native-only, {} total", merged,
                corvane_findings.size() - merged, native_only, result.size());
  return result;
}

}  // namespace corvane::ingestion
