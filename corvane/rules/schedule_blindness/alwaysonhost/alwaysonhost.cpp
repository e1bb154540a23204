// AWS-EC2-003: running EC2 instances whose CPU follows business hours
// (busy on weekdays 08:00-20:00, nearly idle otherwise) although they run
// around the clock and carry no schedule tag.
#include "corvane/rules/schedule_blindness/alwaysonhost/alwaysonhost.h"

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/base/log.h"
#include "corvane/base/pyfloat.h"
#include "corvane/core/base_rule.h"
#include "corvane/core/confidence.h"
#include "corvane/providers/aws/cloudwatch.h"
#include "corvane/providers/aws/permissions.h"
#include "corvane/remediation/artifact_text.h"
#include "corvane/rules/overprovisioned/oversizedhost/oversizedhost.h"
#include "corvane/rules/registry.h"
#include "corvane/rules/rule_helpers.h"

namespace corvane::rules::schedule_blindness {
namespace {

// The function-local static builds the logger once on first use; later calls return the same
// instance.
spdlog::logger& logger() {
  static const auto instance = log::get("corvane.rules.schedule_blindness.alwaysonhost");
  return *instance;
}

using Clock = std::function<TimePoint()>;

// Mon-Fri 08:00-20:00 is 60 of the 168 hours of a week; the other 108 are
// the hours a schedule could stop the instance.
constexpr double _OFF_HOURS_FRACTION = 108.0 / 168.0;
// 730 × 108 / 168 ≈ 469.29 off-hours in a month.
constexpr double _OFF_HOURS_PER_MONTH = 730.0 * _OFF_HOURS_FRACTION;
// CPU percentages: the off-hours mean must be strictly below 5 and the business-hours mean
// strictly above 15.
constexpr double _OFF_HOURS_CPU_THRESHOLD = 5.0;
constexpr double _BUSINESS_CPU_THRESHOLD = 15.0;
// With the 3600-second period this asks for up to 14 × 24 = 336 hourly datapoints.
constexpr std::int64_t _LOOKBACK_DAYS = 14;
// Tag keys (compared in lower case) that mark an instance as scheduled already.
const std::set<std::string, std::less<>> _SCHEDULE_TAG_KEYS = {
    "schedule", "auto:start", "auto:stop", "corvane:schedule", "aws:autoscaling:groupname"};

// True when a tag key, lower-cased, is one of the schedule keys; values
// are not looked at.
bool _has_schedule_tags(const Json& tags) {
  for (const auto& [key, value] : tags.items()) {
    std::string lower = key;
    // The cast to unsigned char keeps std::tolower defined for bytes above 127.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (_SCHEDULE_TAG_KEYS.contains(lower)) return true;
  }
  return false;
}

// The caller must pass a non-empty vector, or the division is by zero. examine returns before
// calling this when either bucket is empty.
double mean(const std::vector<double>& values) {
  double sum = 0.0;
  for (double v : values) sum += v;
  return sum / static_cast<double>(values.size());
}

// The injected clock drives the exemption check, scanned_at and the metric collector's window, so
// a test can fix all three to one moment.
class ScheduleBlindEC2Instance final : public DescribedRule<ScheduleBlindEC2Instance> {
 public:
  explicit ScheduleBlindEC2Instance(Clock clock = utc_now) : clock_(std::move(clock)) {}

  // Per scan this declares one paginated describe_instances call plus one get_metric_statistics
  // call for each instance examined.
  static RuleDescriptor describe() {
    return {
        .rule_id = "AWS-EC2-003",
        .resource_type = "ec2:instance",
        .category = Category::SCHEDULE_BLINDNESS,
        .cloud = Cloud::AWS,
        .required_permissions = RULE_PERMISSIONS.at("AWS-EC2-003"),
        .api_calls =
            {
                ApiCallDescriptor("ec2", "describe_instances", kFixedCall, 1,
                                  "Paginated list of running instances"),
                ApiCallDescriptor("cloudwatch", "get_metric_statistics", kPerResourceCall, 1,
                                  "Hourly CPU datapoints per instance (14-day window, 1-hour period)"),
            },
    };
  }

  std::vector<Finding> scan(const AwsSessionInterface& session, const std::string& region,
                            const std::string& tenant_id, const ScanOptions& options) const override;
  Remediation generate_remediation(const Finding& finding) const override;
  // MEDIUM for every instance: a schedule needs the workload owners. Calls nothing.
  BlastRadiusLevel assess_blast_radius(const AwsSessionInterface&, const Json&,
                                       const std::string&) const override {
    return BlastRadiusLevel::MEDIUM;
  }

 private:
  std::optional<Finding> examine(const Json& instance, const std::string& region,
                                 const std::string& tenant_id, aws::CloudWatchMetricsCollector& collector,
                                 const ScanOptions& options) const;

  Clock clock_;
};

// ---- scan -------------------------------------------------------------------

std::vector<Finding> ScheduleBlindEC2Instance::scan(const AwsSessionInterface& session,
                                                    const std::string& region, const std::string& tenant_id,
                                                    const ScanOptions& options) const {
  auto ec2 = session.client("ec2", in_region(region));
  // One collector serves every instance in the region for this scan.
  aws::CloudWatchMetricsCollector collector(session, region, clock_);

  std::vector<Finding> findings;
  // position counts every instance across all pages and reservations, starting at 1. It is the
  // fallback label when an instance has no usable id.
  std::size_t position = 0;
  // Only running instances are listed, so stopped ones never reach examine.
  const Json request{{"Filters", single_filter("instance-state-name", "running")}};
  for (const Json& page : ec2->paginate("describe_instances", request)) {
    for (const Json& reservation : optional_list(page, "Reservations")) {
      for (const Json& instance : optional_list(reservation, "Instances")) {
        ++position;
        // examine runs through a lambda so that examine_or_skip makes the call. An empty result
        // adds no finding.
        if (auto finding =
                examine_or_skip(options, logger(), rule_id(), region, instance, "InstanceId", position,
                                [&] { return examine(instance, region, tenant_id, collector, options); })) {
          findings.push_back(std::move(*finding));
        }
      }
    }
  }
  return findings;
}

// One finding for an unscheduled, unexempt instance whose off-hours CPU
// average is below 5 % while its business-hours average is above 15 %, or
// none. An instance whose metrics could not be read is skipped and
// recorded. Throws for a malformed record or datapoint.
std::optional<Finding> ScheduleBlindEC2Instance::examine(const Json& instance, const std::string& region,
                                                         const std::string& tenant_id,
                                                         aws::CloudWatchMetricsCollector& collector,
                                                         const ScanOptions& options) const {
  const std::string instance_id = required_text(instance, "InstanceId");
  const std::string instance_type = optional_text(instance, "InstanceType", "unknown");
  // Missing Tags gives an empty map; a malformed tag entry throws from _extract_tags.
  const Json tags = _extract_tags(optional_list(instance, "Tags"));
  // Scheduled instances return before the exemption check and before any CloudWatch request, so
  // they cost no metric call.
  if (_has_schedule_tags(tags)) return std::nullopt;
  // Exemption is checked only when a checker is configured, at the clock's current moment.
  if (options.exemption_checker != nullptr &&
      options.exemption_checker->is_exempt(to_tag_map(tags), clock_())) {
    return std::nullopt;
  }

  aws::MetricQuery query;
  query.statistics = std::vector<std::string>{"Average"};
  query.period_seconds = 3600;
  query.lookback_days = _LOOKBACK_DAYS;
  const aws::MetricSeries series =
      collector.fetch_metric_statistics("AWS/EC2", "CPUUtilization", {{"InstanceId", instance_id}}, query);
  if (!series.ok()) {
    // The error text is reduced to a short form such as "GetMetricStatistics failed (Throttling)"
    // before it is recorded.
    skip_resource(options, logger(), rule_id(), region, instance_id, metric_failure_text(*series.error));
    return std::nullopt;
  }

  std::vector<double> business_values, off_values;
  for (const Json& datapoint : series.datapoints) {
    const auto timestamp = datapoint.find("Timestamp");
    // A datapoint without a usable Timestamp is dropped instead of being guessed into a bucket.
    if (timestamp == datapoint.end() || timestamp->is_null()) continue;
    const auto average = datapoint.find("Average");
    if (average != datapoint.end() && !average->is_number()) throw TypeError("Average must be a number");
    // A missing Average counts as 0 CPU, while any non-number value throws.
    const double value = average == datapoint.end() ? 0.0 : average->get<double>();
    (_is_business_hours(*timestamp) ? business_values : off_values).push_back(value);
  }
  // Both buckets need data, since the rule compares the two means.
  if (business_values.empty() || off_values.empty()) return std::nullopt;
  const double business = mean(business_values);
  const double off = mean(off_values);
  if (off >= _OFF_HOURS_CPU_THRESHOLD) return std::nullopt;
  if (business <= _BUSINESS_CPU_THRESHOLD) return std::nullopt;

  // Only the type's own price counts: a stand-in or missing price leaves the
  // waste absent rather than guessed. Spot and Capacity Block instances are
  // not billed at on-demand rates, so no on-demand figure stands for them.
  const std::optional<std::string> lifecycle = instance_lifecycle(instance);
  auto price = overprovisioned::hourly_price(instance_type, region);
  // A price that is not the type's own is discarded, so hourly, waste and the price evidence all
  // stay empty.
  if (price && !price->is_own()) price.reset();
  std::optional<double> hourly, waste;
  if (price) hourly = price->usd_per_hour;
  // Waste is left empty for any instance with a lifecycle value. Example: 0.10 USD per hour gives
  // 0.10 × 469.29 × 0.9 ≈ 42.24.
  if (price && !lifecycle) waste = py_round((*hourly * _OFF_HOURS_PER_MONTH) * 0.9, 2);

  // The 0.1 floor avoids division by zero: business 20 with off 0 gives 200. Because business
  // exceeds 15 and off is below 5 here, the ratio is above 3, so min(ratio, 1.0) is 1.0.
  const double ratio = business / std::max(off, 0.1);
  // Example: an off-hours mean of 1.0 scores 1 − 1/5 = 0.8 on the idle signal.
  const Confidence confidence = ConfidenceEngine().evaluate({
      {.name = "off_hours_idle",
       .value = off,
       .weight = 0.5,
       .score = std::max(0.0, 1.0 - off / _OFF_HOURS_CPU_THRESHOLD)},
      {.name = "business_vs_off_ratio", .value = ratio, .weight = 0.3, .score = std::min(ratio, 1.0)},
      {.name = "no_schedule_tags", .value = true, .weight = 0.2, .score = 1.0},
  });

  Json evidence = Json::object();
  evidence["instance_type"] = instance_type;
  evidence["avg_business_cpu_pct"] = py_round(business, 1);
  evidence["avg_offhours_cpu_pct"] = py_round(off, 1);
  evidence["business_hours_definition"] = "Mon-Fri 08:00-20:00 UTC";
  // 108 / 168 × 100 ≈ 64.2857, rounded to 64.3.
  evidence["off_hours_pct"] = py_round(_OFF_HOURS_FRACTION * 100, 1);
  evidence["lookback_days"] = _LOOKBACK_DAYS;
  evidence["has_schedule_tags"] = false;
  // The price is null when no own price was found, so consumers must accept a missing figure.
  evidence["current_hourly_price_usd"] = hourly ? Json(*hourly) : Json(nullptr);
  if (lifecycle) evidence["instance_lifecycle"] = *lifecycle;
  evidence[EvidenceKeys::BLAST_RADIUS_REASON] =
      "Scheduling change requires coordination with workload owners";
  evidence[EvidenceKeys::COST_ESTIMATE_QUALITY] = EvidenceKeys::QUALITY_APPROXIMATE;
  // This receives the price after any reset above, so the noted source matches the figures in the
  // evidence.
  overprovisioned::note_price_source(evidence, price);

  Finding finding({
      .tenant_id = tenant_id,
      .cloud = Cloud::AWS,
      .account_id = options.account_id,
      .region = region,
      .resource_id = instance_id,
      .resource_type = resource_type(),
      .rule_id = rule_id(),
      .category = category(),
      .confidence = confidence,
      .evidence = std::move(evidence),
      .tags = tags,
      .blast_radius = BlastRadiusLevel::MEDIUM,
      .estimated_monthly_waste_usd = waste,
      .ownership_signal = OwnershipSignal::UNKNOWN,
      .scanned_at = iso_format(clock_()),
  });
  // The proposal reads only the id and the two averages, and is not part of
  // the finding's hash.
  finding.remediation = stamp_proposal_headers(generate_remediation(finding));
  return finding;
}

// ---- remediation ------------------------------------------------------------

// One command line, no line feed: tagging is the whole change. The id
// stands in double quotes joined to its option, the averages only as numbers.
constexpr std::string_view kBashScript =
    R"txt(aws ec2 create-tags --resources="{{instance_id}}" --tags Key=Schedule,Value=office-hours)txt";

// render_artifact fills each {{name}} from the values built in generate_remediation.
constexpr std::string_view kTerraform = R"txt(# Add schedule tag to instance {{instance_id}}
resource "aws_ec2_tag" "schedule" {
  resource_id = "{{instance_id}}"
  key         = "Schedule"
  value       = "office-hours"
}
)txt";

// off and business are filled from the rounded averages in the evidence.
constexpr std::string_view kAlert = R"txt(# Schedule-Blind Instance Alert
# Instance: {{instance_id}}
# Off-hours CPU: {{off}}%
# Business CPU: {{business}}%
# Action: Configure Instance Scheduler or add schedule tags
)txt";

Remediation ScheduleBlindEC2Instance::generate_remediation(const Finding& finding) const {
  const Json& evidence = finding.evidence;
  // Evidence that is not an object, or that lacks the key, renders the number with the "0"
  // fallback.
  const auto figure = [&evidence](const char* key) {
    const bool present = evidence.is_object() && evidence.contains(key);
    return ArtifactValue::number(present ? &evidence[key] : nullptr, "0");
  };
  const ArtifactValues values = {
      {"instance_id", ArtifactValue::text(finding.resource_id)},
      {"off", figure("avg_offhours_cpu_pct")},
      {"business", figure("avg_business_cpu_pct")},
  };
  // The change is marked for approval and not for automation, because it affects when the instance
  // runs.
  return Remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = render_artifact(kBashScript, values),
      .terraform = render_artifact(kTerraform, values),
      .openops = render_artifact(kAlert, values),
      .preconditions = {"Verify application can tolerate nightly stops",
                        "Confirm business hours alignment with team timezone"},
      .estimated_effort_minutes = 20,
      .rollback_steps = {"Remove the Schedule tag from the instance"},
      .reversible = true,
      .risk_summary = "None — tagging is non-destructive",
  };
}

}  // namespace

// "2026-01-12T19:59:00-05:00" is a Monday business hour wherever UTC stands.
bool _is_business_hours(const Json& timestamp) {
  std::chrono::sys_days day;
  int hour = 0;
  if (timestamp.is_string()) {
    const std::string& text = timestamp.get_ref<const std::string&>();
    try {
      // parse_iso validates the whole text first, so the fixed-position reads below can rely on
      // its digits. Its invalid_argument is rethrown as a ValueError that names the text.
      parse_iso(text);  // validates the whole text
    } catch (const std::invalid_argument&) {
      throw ValueError("datapoint Timestamp is not an ISO 8601 date-time: " + text);
    }
    const int year = std::stoi(text.substr(0, 4));
    const unsigned month = static_cast<unsigned>(std::stoi(text.substr(5, 2)));
    const unsigned day_of_month = static_cast<unsigned>(std::stoi(text.substr(8, 2)));
    day = std::chrono::sys_days(std::chrono::year(year) / std::chrono::month(month) /
                                std::chrono::day(day_of_month));
    // The hour is read as written, with no time-zone offset applied. A text of 12 characters or
    // fewer counts as hour 0.
    hour = text.size() > 12 ? std::stoi(text.substr(11, 2)) : 0;
  } else if (timestamp.is_number()) {
    // Numbers are seconds since the Unix epoch, and the fraction is truncated. Example: 36000
    // falls on day 0 at hour 10.
    const auto seconds = std::chrono::seconds(static_cast<std::int64_t>(timestamp.get<double>()));
    const std::chrono::sys_seconds moment(seconds);
    day = std::chrono::floor<std::chrono::days>(moment);
    hour = static_cast<int>(std::chrono::duration_cast<std::chrono::hours>(moment - day).count());
  } else {
    throw ValueError("datapoint Timestamp is neither text nor a number");
  }
  // C++ counts weekdays from Sunday; the ISO encoding runs Monday 1 to Sunday 7.
  const unsigned weekday = std::chrono::weekday(day).iso_encoding();
  // Business hours are weekdays 1–5 (Monday to Friday), from hour 8 through hour 19. Hour 20 is
  // already off-hours.
  return weekday <= 5 && hour >= 8 && hour < 20;
}

std::unique_ptr<BaseRule> make_schedule_blind_ec2(std::function<TimePoint()> clock) {
  // An empty std::function falls back to utc_now, so the rule always has a callable clock.
  return std::make_unique<ScheduleBlindEC2Instance>(clock ? std::move(clock) : Clock(utc_now));
}

}  // namespace corvane::rules::schedule_blindness

CORVANE_RULE_PLUGIN(corvane::rules::schedule_blindness::ScheduleBlindEC2Instance)
