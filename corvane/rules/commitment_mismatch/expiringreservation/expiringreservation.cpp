// AWS-RI-002: active EC2 Reserved Instances whose term ends within the
// warning window, so that renewing, converting or letting them lapse is a
// decision made in time. Advisory only.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/base/log.h"
#include "corvane/base/pyfloat.h"
#include "corvane/core/base_rule.h"
#include "corvane/core/confidence.h"
#include "corvane/providers/aws/permissions.h"
#include "corvane/remediation/artifact_text.h"
#include "corvane/rules/advisory.h"
#include "corvane/rules/commitment_mismatch/cost_explorer_query.h"
#include "corvane/rules/registry.h"
#include "corvane/rules/rule_helpers.h"

namespace corvane::rules::commitment {
namespace {

spdlog::logger& logger() {
  static const auto instance = log::get("corvane.rules.commitment_mismatch.expiringreservation");
  return *instance;
}

constexpr double _DEFAULT_WARNING_DAYS = 60;
constexpr double kSecondsPerMonth = 2592000;  // a 30-day month
constexpr double kHoursPerMonth = 730;

constexpr std::string_view kBlastRadiusReason =
    "RI expiration affects account-wide pricing; on-demand rates apply after expiry";

// The number under `key`, or `fallback` when it is absent or null; TypeError
// when it is no number, ValueError when it is negative (no price or count
// AWS returns is).
double optional_amount(const Json& record, const char* key, double fallback) {
  const auto it = record.find(key);
  if (it == record.end() || it->is_null()) return fallback;
  if (!it->is_number()) throw TypeError(std::string(key) + " must be a number");
  const double value = it->get<double>();
  if (!std::isfinite(value) || value < 0)
    throw ValueError(std::string(key) + " " + py_repr(value) + " is negative");
  return value;
}

// The hourly fees of "RecurringCharges" (Partial and No Upfront reservations
// carry their hourly price there, with a UsagePrice of 0.0), per instance.
double hourly_recurring_charges(const Json& reservation) {
  double hourly = 0.0;
  for (const Json& charge : optional_list(reservation, "RecurringCharges")) {
    if (!charge.is_object()) throw TypeError("RecurringCharges entries must be records");
    if (optional_text(charge, "Frequency") == "Hourly") hourly += optional_amount(charge, "Amount", 0.0);
  }
  return hourly;
}

class RIExpirationLookahead final : public DescribedRule<RIExpirationLookahead> {
 public:
  static RuleDescriptor describe() {
    return {
        .rule_id = "AWS-RI-002",
        .resource_type = "ec2:reserved-instance",
        .category = Category::COMMITMENT_MISMATCH,
        .cloud = Cloud::AWS,
        .required_permissions = permissions_or_none("AWS-RI-002"),
        .api_calls = {ApiCallDescriptor("ec2", "describe_reserved_instances", kFixedCall, 1,
                                        "List active reserved instances")},
        // Reservations are regional: listed in every scanned region.
        .is_global = false,
    };
  }

  std::vector<Finding> scan(const AwsSessionInterface& session, const std::string& region,
                            const std::string& tenant_id, const ScanOptions& options) const override;
  Remediation generate_remediation(const Finding& finding) const override;
  // MEDIUM for every reservation: its end changes the account's rates. Reads nothing.
  BlastRadiusLevel assess_blast_radius(const AwsSessionInterface&, const Json&,
                                       const std::string&) const override {
    return BlastRadiusLevel::MEDIUM;
  }

 private:
  double warning_days(const ScanOptions& options) const;
  std::optional<Finding> examine(const Json& reservation, const std::string& region,
                                 const std::string& tenant_id, const ScanOptions& options,
                                 TimePoint scan_time, double window) const;
};

// ---- scan -------------------------------------------------------------------

// The "warning_days" threshold, else 60. A window of no days (or a value
// that is no number of days) is refused with a warning and 60 is used.
double RIExpirationLookahead::warning_days(const ScanOptions& options) const {
  const double configured = options.threshold(rule_id(), "warning_days", _DEFAULT_WARNING_DAYS);
  if (std::isfinite(configured) && configured > 0.0) return configured;
  logger().warn("{}: warning_days threshold must be a positive number of days, got {}; using {}", rule_id(),
                py_repr(configured), day_count(_DEFAULT_WARNING_DAYS).dump());
  return _DEFAULT_WARNING_DAYS;
}

std::vector<Finding> RIExpirationLookahead::scan(const AwsSessionInterface& session,
                                                 const std::string& region, const std::string& tenant_id,
                                                 const ScanOptions& options) const {
  const TimePoint scan_time = options.effective_scan_time();
  const double window = warning_days(options);
  auto ec2 = session.client("ec2", in_region(region));
  Json reservations;
  try {
    reservations = optional_list(
        ec2->call("describe_reserved_instances", Json{{"Filters", single_filter("state", "active")}}),
        "ReservedInstances");
  } catch (const std::exception& error) {
    if (dynamic_cast<const aws::sdk::SdkError*>(&error) == nullptr && !is_malformed_record(error)) throw;
    // No listing is no evidence that nothing expires: the run is partial.
    logger().warn("AWS-RI-002: Could not describe reserved instances — skipping");
    if (options.skipped != nullptr)
      options.skipped->add("ec2:reserved-instances", failure_text("DescribeReservedInstances", error));
    return {};
  }

  std::vector<Finding> findings;
  std::size_t position = 0;
  for (const Json& reservation : reservations) {
    ++position;
    auto finding =
        examine_or_skip(options, logger(), rule_id(), region, reservation, "ReservedInstancesId", position,
                        [&] { return examine(reservation, region, tenant_id, options, scan_time, window); });
    if (finding) findings.push_back(std::move(*finding));
  }
  return findings;
}

// One finding for a reservation ending within the window, or none. Throws
// for a malformed record (an "End" that is no date, a price that is no
// number or negative, a count that is no whole number or negative).
std::optional<Finding> RIExpirationLookahead::examine(const Json& reservation, const std::string& region,
                                                      const std::string& tenant_id,
                                                      const ScanOptions& options, TimePoint scan_time,
                                                      double window) const {
  if (!reservation.is_object()) throw TypeError("ReservedInstances entries must be records");
  const std::string end = optional_text(reservation, "End");
  if (end.empty()) return std::nullopt;
  const TimePoint end_instant = parse_iso(end);
  const double days = age_days(scan_time, end_instant);
  if (days > window || days < 0) return std::nullopt;

  const std::string ri_id = optional_text(reservation, "ReservedInstancesId", "unknown");
  const std::string instance_type = optional_text(reservation, "InstanceType", "unknown");
  const std::int64_t count = reservation.contains("InstanceCount") && !reservation["InstanceCount"].is_null()
                                 ? optional_count(reservation, "InstanceCount")
                                 : 1;
  if (count < 0) throw ValueError("InstanceCount " + std::to_string(count) + " is negative");
  const double fixed_price = optional_amount(reservation, "FixedPrice", 0.0);
  const double usage_price = optional_amount(reservation, "UsagePrice", 0.0);
  const double duration = optional_amount(reservation, "Duration", 31536000);
  // Both prices are per instance: the upfront price spread over the term's
  // 30-day months, the hourly ones (usage and recurring) over 730 hours.
  const double instances = static_cast<double>(count);
  const double monthly = fixed_price * instances / std::max(duration / kSecondsPerMonth, 1.0) +
                         (usage_price + hourly_recurring_charges(reservation)) * kHoursPerMonth * instances;

  const Confidence confidence = ConfidenceEngine().evaluate({
      {.name = "days_until_expiry",
       .value = days,
       .weight = 0.7,
       .score = std::max(1.0 - days / window, 0.0)},
      {.name = "instance_count", .value = count, .weight = 0.3, .score = std::min(instances / 5.0, 1.0)},
  });

  Json evidence = Json::object();
  evidence["ri_id"] = ri_id;
  evidence["instance_type"] = instance_type;
  evidence["instance_count"] = count;
  evidence["offering_type"] = optional_text(reservation, "OfferingType", "unknown");
  evidence["expiration_date"] = iso_format(end_instant);
  evidence["days_until_expiry"] = py_round(days, 1);
  evidence["monthly_commitment_usd"] = py_round(monthly, 2);
  evidence["warning_days"] = day_count(window);
  evidence["lookback_days"] = 0;
  evidence[EvidenceKeys::BLAST_RADIUS_REASON] = kBlastRadiusReason;
  evidence[EvidenceKeys::COST_ESTIMATE_QUALITY] = EvidenceKeys::QUALITY_APPROXIMATE;

  // The commitment is what the reservation costs while in use, not waste:
  // it stays in the evidence and the finding states no waste.
  return with_proposal(*this,
                       {
                           .tenant_id = tenant_id,
                           .cloud = Cloud::AWS,
                           .account_id = options.account_id,
                           .region = region,
                           .resource_id = ri_id,
                           .resource_type = resource_type(),
                           .rule_id = rule_id(),
                           .category = category(),
                           .confidence = confidence,
                           .evidence = std::move(evidence),
                           .blast_radius = BlastRadiusLevel::MEDIUM,
                           .ownership_signal = OwnershipSignal::UNKNOWN,
                           .scanned_at = iso_format(scan_time),
                       },
                       std::nullopt);
}

// ---- remediation ------------------------------------------------------------

constexpr std::string_view kAlert = R"txt(# Reserved Instance Expiration Alert
# Reservation: {{ri_id}}
# Instance type: {{instance_type}}
# Expires in: {{days}} days
# Actions to evaluate:
#   1. Renew the RI if workload is steady
#   2. Convert to Savings Plan for flexibility
#   3. Let expire if workload is being decommissioned
)txt";

Remediation RIExpirationLookahead::generate_remediation(const Finding& finding) const {
  const Json& evidence = finding.evidence;
  const ArtifactValues values = {
      {"ri_id", ArtifactValue::text(evidence_id(evidence, "ri_id"))},
      {"instance_type", ArtifactValue::text(evidence_id(evidence, "instance_type"))},
      {"days", evidence_number(evidence, "days_until_expiry", "?")},
  };
  return advisory_alert(
      render_artifact(kAlert, values),
      {"Review workload forecast for the next 1-3 years", "Compare RI renewal vs Savings Plan pricing",
       "Check if the instance type is still appropriate (right-size first)"},
      60);
}

}  // namespace
}  // namespace corvane::rules::commitment

CORVANE_RULE_PLUGIN(corvane::rules::commitment::RIExpirationLookahead)
