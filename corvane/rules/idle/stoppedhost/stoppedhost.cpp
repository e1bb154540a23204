// AWS-EC2-001: instances that have stood stopped longer than a threshold,
// priced by the EBS volumes they keep paying for.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/base/log.h"
#include "corvane/base/pyfloat.h"
#include "corvane/core/base_rule.h"
#include "corvane/core/confidence.h"
#include "corvane/pricing/decay.h"
#include "corvane/providers/aws/permissions.h"
#include "corvane/remediation/artifact_text.h"
#include "corvane/rules/paged_reads.h"
#include "corvane/rules/price_source.h"
#include "corvane/rules/registry.h"
#include "corvane/rules/rule_helpers.h"

namespace corvane::rules::idle {
namespace {

// Reports EC2 instances that have been stopped for at least an idle threshold, which defaults to 7
// days and can be overridden. scan builds a Context once, with the EC2 client, the account id and
// the threshold, then walks the stopped-instance pages and hands each instance to examine through
// examine_or_skip. examine drops exempt, parked and recently stopped instances. It dates the stop
// from the state-transition stamp, or else from the launch time, and scores confidence on stop age
// and ownership. It then reads the instance's EBS volumes, prices them and assembles the evidence.
// generate_remediation fills three templates that each create an AMI backup before termination.
spdlog::logger& logger() {
  // Function-local static, so the named logger is fetched once, on the first call, and reused
  // afterwards.
  static const auto instance = log::get("corvane.rules.idle.stoppedhost");
  return *instance;
}

constexpr double kDefaultIdleDays = 7.0;
// The estimate without a cost estimator: 20 GiB per device at the gp2 rate.
constexpr double _DEFAULT_VOL_GB = 20.0;
// Fallback pricing with no cost estimator: each block-device mapping counts as 20 GiB at 0.10, so
// two mappings give 2 × 20 × 0.10 = 4.0.
constexpr double _EBS_GP2_PER_GB = 0.10;

constexpr std::string_view kBlastRadiusReason = "Stopped instance; EBS volumes persist independently";

// The moment in "User initiated (2026-01-15 10:30:00 GMT)", read as UTC;
// absent without such a stamp or when it names no real date and time.
// Throws TypeError when "StateTransitionReason" is there but not text.
std::optional<TimePoint> _parse_stop_time(const Json& instance) {
  // The stamp must sit in parentheses, with whitespace between date and time, and end in "GMT".
  // Every group is digits only, so the stoi and stoul calls below cannot fail on letters.
  static const std::regex kStamp(R"(\((\d{4})-(\d{2})-(\d{2})\s+(\d{2}):(\d{2}):(\d{2})\s+GMT\))");
  const std::string reason = optional_text(instance, "StateTransitionReason");
  std::smatch match;
  if (!std::regex_search(reason, match, kStamp)) return std::nullopt;
  const int year = std::stoi(match[1]);
  const unsigned month = std::stoul(match[2]), day = std::stoul(match[3]);
  const int hour = std::stoi(match[4]), minute = std::stoi(match[5]), second = std::stoi(match[6]);
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(month),
                                         std::chrono::day(day)};
  // date.ok() rejects a month of 13 or a day past the month's end, such as February 30. Hour 24,
  // minute 60 and second 60 are also refused.
  if (year < 1 || !date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  // sys_days gives midnight UTC of the date, and the hours, minutes and seconds are added on top
  // of it.
  return TimePoint(std::chrono::sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
                   std::chrono::seconds(second));
}

class IdleEC2Instance final : public DescribedRule<IdleEC2Instance> {
 public:
  // Permissions are looked up by rule id in RULE_PERMISSIONS. The API calls list the one-off
  // account and instance reads and one volume read per stopped instance.
  static RuleDescriptor describe() {
    return {
        .rule_id = "AWS-EC2-001",
        .resource_type = "ec2:instance",
        .category = Category::IDLE,
        .cloud = Cloud::AWS,
        .required_permissions = RULE_PERMISSIONS.at("AWS-EC2-001"),
        .api_calls =
            {
                ApiCallDescriptor("sts", "get_caller_identity", kFixedCall, 1, "Resolve account ID"),
                ApiCallDescriptor("ec2", "describe_instances", kFixedCall, 1,
                                  "Paginated list of stopped instances"),
                ApiCallDescriptor("ec2", "describe_volumes", kPerResourceCall, 1,
                                  "Fetch volume type/size per stopped instance"),
            },
    };
  }

  std::vector<Finding> scan(const AwsSessionInterface& session, const std::string& region,
                            const std::string& tenant_id, const ScanOptions& options) const override;
  Remediation generate_remediation(const Finding& finding) const override;
  // LOW for every instance: its volumes outlive it. Reads nothing.
  BlastRadiusLevel assess_blast_radius(const AwsSessionInterface&, const Json&,
                                       const std::string&) const override {
    return BlastRadiusLevel::LOW;
  }

 private:
  // Holds references to scan's locals and options. It is valid only while scan runs and is shared
  // unchanged by every examine call.
  struct Context {
    aws::sdk::Client& ec2;
    const std::string& region;
    const std::string& tenant_id;
    const std::string& account_id;
    const ScanOptions& options;
    TimePoint scan_time;
    double idle_days;
  };
  double idle_days_threshold(const ScanOptions& options) const;
  std::optional<Finding> examine(const Json& instance, const Context& context) const;
};

// ---- scan -------------------------------------------------------------------

// The "idle_days" override, else 7. A value of zero or less (or not a
// number) would make every stopped instance idle and divides by zero in the
// confidence: refused with a warning, and 7 is used.
double IdleEC2Instance::idle_days_threshold(const ScanOptions& options) const {
  const double configured = options.threshold(rule_id(), "idle_days", kDefaultIdleDays);
  // isfinite rejects NaN and the infinities. A configured value of 0, for example, logs the
  // warning and yields 7.
  if (std::isfinite(configured) && configured > 0.0) return configured;
  logger().warn("{}: idle_days threshold must be a number of days above 0, got {}; using {}", rule_id(),
                py_repr(configured), day_count(kDefaultIdleDays).dump());
  return kDefaultIdleDays;
}

std::vector<Finding> IdleEC2Instance::scan(const AwsSessionInterface& session, const std::string& region,
                                           const std::string& tenant_id, const ScanOptions& options) const {
  const TimePoint scan_time = options.effective_scan_time();
  const double idle_days = idle_days_threshold(options);
  auto ec2 = session.client("ec2", in_region(region));
  auto sts = session.client("sts", in_region(region));
  // The account id is resolved once per scan, before any instance is read.
  const std::string account_id = caller_account(*sts);
  const Context context{*ec2, region, tenant_id, account_id, options, scan_time, idle_days};

  std::vector<Finding> findings;
  // Counts instances from 1 across every page and reservation; each one's position is passed to
  // examine_or_skip.
  std::size_t position = 0;
  // The state filter is applied by the service, so only stopped instances come back.
  const Json request{{"Filters", single_filter("instance-state-name", "stopped")}};
  for (const Json& page : ec2->paginate("describe_instances", request)) {
    for (const Json& reservation : optional_list(page, "Reservations")) {
      for (const Json& instance : optional_list(reservation, "Instances")) {
        ++position;
        // examine runs inside the lambda handed to examine_or_skip together with the "InstanceId"
        // key. An empty result adds no finding.
        auto finding = examine_or_skip(options, logger(), rule_id(), region, instance, "InstanceId", position,
                                       [&] { return examine(instance, context); });
        if (finding) findings.push_back(std::move(*finding));
      }
    }
  }
  return findings;
}

// One finding for an instance stopped at least the threshold; none when it is
// exempt, parked or stopped more recently.
std::optional<Finding> IdleEC2Instance::examine(const Json& instance, const Context& context) const {
  // The id is read first, before any exemption check or volume read.
  const std::string instance_id = required_text(instance, "InstanceId");
  const Json tags = _extract_tags(optional_list(instance, "Tags"));
  const ExemptionCheckerInterface* checker = context.options.exemption_checker;
  // Exemption uses the scan time, so an exemption that has expired no longer excuses the instance.
  // Parking takes no time.
  if (checker != nullptr && checker->is_exempt(to_tag_map(tags), context.scan_time)) return std::nullopt;
  if (checker != nullptr && checker->is_parked(to_tag_map(tags))) return std::nullopt;

  // The state reason dates the stop. Without it the launch is the only date,
  // and an instance may have run long after it: that overstates the stop.
  std::optional<TimePoint> stopped_since = _parse_stop_time(instance);
  // Records which field dated the stop. It stays empty when neither the stamp nor a launch time
  // exists.
  std::optional<std::string_view> stop_source;
  if (stopped_since) {
    stop_source = "state_transition_reason";
  } else if (const std::string launched = optional_text(instance, "LaunchTime"); !launched.empty()) {
    try {
      // A launch time that is not a date-time is rethrown as a ValueError that carries the
      // parser's message.
      stopped_since = parse_iso(launched);
    } catch (const std::invalid_argument& error) {
      throw ValueError(std::string("LaunchTime is not a date-time: ") + error.what());
    }
    stop_source = "launch_time";
  }
  // An undated instance counts as 0 days. Because idle_days_threshold only returns values above
  // zero, such an instance is always dropped here.
  const double days_stopped = stopped_since ? age_days(*stopped_since, context.scan_time) : 0.0;
  if (days_stopped < context.idle_days) return std::nullopt;

  const bool owned = has_owner_key(tags);
  // With a threshold of 7, an instance stopped 10.5 days scores min(10.5/14, 1) = 0.75 on age, and
  // 14 days or more scores 1.0. An owner tag lowers the second signal from 1.0 to 0.3.
  Confidence confidence = ConfidenceEngine().evaluate({
      {.name = "days_stopped",
       .value = days_stopped,
       .weight = 0.6,
       .score = std::min(days_stopped / (context.idle_days * 2), 1.0)},
      owned ? ConfidenceSignal{.name = "has_owner", .value = false, .weight = 0.4, .score = 0.3}
            : ConfidenceSignal{.name = "untagged_owner", .value = true, .weight = 0.4, .score = 1.0},
  });
  // A stop dated only by the launch time may be overstated, so it never yields more than MEDIUM.
  if (stop_source == "launch_time" && confidence == Confidence::HIGH) confidence = Confidence::MEDIUM;

  const Json mappings = optional_list(instance, "BlockDeviceMappings");
  // Counts every mapping, including those without an EBS volume id, because this count drives the
  // estimator-less fallback.
  const auto num_volumes = static_cast<std::int64_t>(mappings.size());
  std::vector<std::string> vol_ids;
  for (const Json& mapping : mappings) {
    // A mapping without "Ebs" gives an empty object, so it contributes no volume id.
    const Json ebs = mapping.value("Ebs", Json::object());
    if (const std::string id = optional_text(ebs, "VolumeId"); !id.empty()) vol_ids.push_back(id);
  }
  // The volumes are the waste: an instance whose volumes could not be read
  // is skipped and named, never priced as some assumed volume.
  Json volumes = Json::array();
  if (!vol_ids.empty()) {
    // A single paged request covers all of the instance's volume ids, and it is made only when
    // there is at least one id.
    volumes = paged_for_resource(context.ec2, "describe_volumes", Json{{"VolumeIds", vol_ids}}, "Volumes",
                                 "DescribeVolumes");
  }
  // This is false when there were no ids or the read returned no volumes. Both totals below and
  // the approximate quality then depend on it.
  const bool used_real_volumes = !volumes.empty();

  std::optional<double> monthly, adjusted, cumulative;
  if (const CostEstimatorInterface* estimator = context.options.cost_estimator) {
    double total = 0.0;
    auto add = [&](const std::string& type, double size) {
      const auto price = estimator->estimate_monthly_waste("ec2_volume", context.region, type, size);
      // A missing or zero price adds nothing to the total.
      if (price && *price != 0.0) total += *price;
    };
    for (const Json& volume : volumes) {
      // A volume without a type is priced as gp2, and one without a size as 20 GiB.
      add(optional_text(volume, "VolumeType", "gp2"),
          volume.value("Size", Json()).is_null() ? _DEFAULT_VOL_GB
                                                 : static_cast<double>(optional_count(volume, "Size")));
    }
    // A zero total leaves the monthly, adjusted and cumulative figures all empty.
    if (total > 0.0) {
      monthly = py_round(total, 4);
      adjusted = estimator->apply_discount(*monthly);
      // The cumulative waste needs a start date, so it is computed only when the stop was dated.
      if (stopped_since) {
        cumulative = pricing::CostDecayCurveCalculator().calculate_cumulative_waste(*monthly, stopped_since,
                                                                                    context.scan_time);
      }
    }
  } else if (num_volumes > 0) {
    // Without an estimator: three mappings give 3 × 20 × 0.10 = 6.0, rounded to 2 places.
    monthly = py_round(static_cast<double>(num_volumes) * _DEFAULT_VOL_GB * _EBS_GP2_PER_GB, 2);
  }

  // Types in order of first appearance, so the evidence (and the finding's
  // hash) is the same on every run.
  Json total_gb = nullptr, volume_types = nullptr;
  // Size and type totals come only from volumes actually read; otherwise both stay null.
  if (used_real_volumes) {
    std::int64_t sum = 0;
    volume_types = Json::array();
    for (const Json& volume : volumes) {
      sum += optional_count(volume, "Size");
      const std::string type = optional_text(volume, "VolumeType", "unknown");
      // A linear search keeps only the first occurrence of each type, in order of appearance.
      if (std::find(volume_types.begin(), volume_types.end(), Json(type)) == volume_types.end())
        volume_types.push_back(type);
    }
    total_gb = sum;
  }

  Json evidence = Json::object();
  evidence["instance_type"] = optional_text(instance, "InstanceType", "unknown");
  evidence["state"] = "stopped";
  evidence[EvidenceKeys::DAYS_STOPPED] = py_round(days_stopped, 1);
  evidence["stopped_since"] = stopped_since ? Json(iso_format(*stopped_since)) : Json(nullptr);
  evidence["attached_volumes"] = num_volumes;
  evidence["total_volume_gb"] = total_gb;
  evidence["volume_types"] = volume_types;
  // The lookback is twice the threshold, the same span that gives a full age score; a threshold of
  // 7 gives 14.
  evidence["lookback_days"] = day_count(context.idle_days * 2);
  evidence["idle_days_threshold"] = day_count(context.idle_days);
  evidence[EvidenceKeys::BLAST_RADIUS_REASON] = kBlastRadiusReason;
  // The estimate is approximate when real volumes were read, and rough when it rests on assumed
  // sizes.
  evidence[EvidenceKeys::COST_ESTIMATE_QUALITY] =
      used_real_volumes ? EvidenceKeys::QUALITY_APPROXIMATE : EvidenceKeys::QUALITY_ROUGH;
  evidence["stopped_since_source"] = stop_source ? Json(std::string(*stop_source)) : Json(nullptr);
  note_expired_exemption(evidence, checker, tags, context.scan_time);
  // Without an estimator the figure is the fixed us-east-1 gp2 rate.
  if (monthly && context.options.cost_estimator == nullptr)
    note_price_source(evidence, kBuiltInDefaultUsEast1);

  return Finding({
      .tenant_id = context.tenant_id,
      .cloud = Cloud::AWS,
      .account_id = context.account_id,
      .region = context.region,
      .resource_id = instance_id,
      .resource_type = resource_type(),
      .rule_id = rule_id(),
      .category = category(),
      .confidence = confidence,
      .evidence = std::move(evidence),
      .tags = tags,
      .blast_radius = BlastRadiusLevel::LOW,
      .estimated_monthly_waste_usd = monthly,
      .cumulative_waste_usd = cumulative,
      .adjusted_monthly_waste_usd = adjusted,
      .ownership_signal = owned ? OwnershipSignal::OWNED : OwnershipSignal::UNOWNED,
      .scanned_at = iso_format(context.scan_time),
  });
}

// ---- remediation ------------------------------------------------------------

// Values stand inside double quotes and as "--opt=value", so a value starting
// with "-" can never read as an option.
constexpr std::string_view kBashScript = R"txt(#!/bin/bash
# Corvane — {{rule_id}}: {{instance_id}}
set -euo pipefail

STATE=$(aws ec2 describe-instances --instance-ids="{{instance_id}}" --region="{{region}}" --query 'Reservations[0].Instances[0].State.Name' --output text)
if [ "$STATE" != "stopped" ]; then
  echo "Instance {{instance_id}} is $STATE, not stopped. Aborting."
  exit 1
fi

read -p "Back up {{instance_id}} as an AMI, then terminate it? Type YES: " CONFIRM
if [ "$CONFIRM" != "YES" ]; then echo "Aborted."; exit 0; fi

# The rollback relaunches from this image: nothing is terminated until it is available.
AMI_ID=$(aws ec2 create-image --instance-id="{{instance_id}}" --name="corvane-backup-{{instance_id}}-$(date -u +%Y%m%dT%H%M%SZ)" --description="Backup of {{instance_id}} before termination" --region="{{region}}" --query 'ImageId' --output text)
echo "Creating AMI $AMI_ID from {{instance_id}}"
aws ec2 wait image-available --image-ids="$AMI_ID" --region="{{region}}"
echo "AMI $AMI_ID is available"

aws ec2 terminate-instances --instance-ids="{{instance_id}}" --region="{{region}}"
echo "Terminated {{instance_id}}; relaunch from $AMI_ID to roll back"
)txt";

// Terraform only removes the resource. The AMI backup appears here only as a comment command that
// must be run beforehand.
constexpr std::string_view kTerraform = R"txt(# Corvane — {{rule_id}}: {{instance_id}}
# Take the AMI backup first: aws ec2 create-image --instance-id="{{instance_id}}" --region="{{region}}"
removed {
  from = aws_instance.idle_{{instance_address}}
  lifecycle { destroy = true }
}
)txt";

// The execute step runs the same sequence as the bash script: create the AMI, wait until it is
// available, and only then terminate.
constexpr std::string_view kOpenOps = R"txt(name: "remediate-{{instance_id}}"
steps:
  - notify:
      message: "Idle EC2 {{instance_id}} stopped {{days}} days"
  - approve:
      timeout: 48h
  - execute:
      action: |
        set -euo pipefail
        AMI_ID=$(aws ec2 create-image --instance-id="{{instance_id}}" --name="corvane-backup-{{instance_id}}-$(date -u +%Y%m%dT%H%M%SZ)" --region="{{region}}" --query 'ImageId' --output text)
        aws ec2 wait image-available --image-ids="$AMI_ID" --region="{{region}}"
        aws ec2 terminate-instances --instance-ids="{{instance_id}}" --region="{{region}}"
)txt";

// Throws ValueError for an instance id that would have to be cut.
Remediation IdleEC2Instance::generate_remediation(const Finding& finding) const {
  // When the days key is absent, a null pointer is passed, so "{{days}}" renders as "?".
  const auto days = finding.evidence.find(std::string(EvidenceKeys::DAYS_STOPPED));
  const ArtifactValues values = {
      {"rule_id", ArtifactValue::text(rule_id())},
      {"instance_id", ArtifactValue::identifier(finding.resource_id)},
      {"instance_address", ArtifactValue::address(finding.resource_id)},
      {"region", ArtifactValue::text(finding.region)},
      {"days", ArtifactValue::number(days != finding.evidence.end() ? &*days : nullptr, "?")},
  };
  // The remediation is reversible because every template takes an AMI before terminating.
  // Termination is never automated and always needs approval.
  return Remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = render_artifact(kBashScript, values),
      .terraform = render_artifact(kTerraform, values),
      .openops = render_artifact(kOpenOps, values),
      .preconditions = {"Instance is still in stopped state",
                        "No attached volumes contain irreplaceable data"},
      .estimated_effort_minutes = 30,
      .rollback_steps = {"Create AMI from instance before termination", "Relaunch instance from AMI backup"},
      .reversible = true,
      .risk_summary = "Application downtime; create AMI before termination",
  };
}

}  // namespace
}  // namespace corvane::rules::idle

CORVANE_RULE_PLUGIN(corvane::rules::idle::IdleEC2Instance)
