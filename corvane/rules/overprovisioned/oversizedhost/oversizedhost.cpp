// AWS-EC2-002: running EC2 instances whose CPU stays low over 14 days, with
// the next smaller size of their family as the target.
#include "corvane/rules/overprovisioned/oversizedhost/oversizedhost.h"

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/base/errors.h"
#include "corvane/base/log.h"
#include "corvane/base/pyfloat.h"
#include "corvane/core/base_rule.h"
#include "corvane/core/confidence.h"
#include "corvane/providers/aws/cloudwatch.h"
#include "corvane/providers/aws/permissions.h"
#include "corvane/remediation/artifact_text.h"
#include "corvane/rules/overprovisioned/proposal_inputs.h"
#include "corvane/rules/registry.h"
#include "corvane/rules/rule_helpers.h"

namespace corvane::rules::overprovisioned {
namespace {

// The logger is looked up once, on first use, and shared by every call in this plug-in.
spdlog::logger& logger() {
  static const auto instance = log::get("corvane.rules.overprovisioned.oversizedhost");
  return *instance;
}

// The plug-in's own loader of the shipped snapshot, made at first use.
const pricing::SnapshotLoader& _get_snapshot() {
  // It is handed to plan_resize and lookup_hourly_price as a function, so the loader is built only
  // when one of them calls it.
  static const pricing::SnapshotLoader loader;
  return loader;
}

// Built once. It pairs the EC2 fallback table below with the text used when the snapshot cannot be
// loaded.
const HourlyPriceBook& price_book() {
  static const HourlyPriceBook book{"ec2_instance", _HOURLY_PRICES_US_EAST_1(),
                                    "Failed to load pricing snapshot for EC2 instance lookup"};
  return book;
}

}  // namespace

// Defined outside the unnamed namespace, as are the next three functions, so other files can reach
// them. Built once, on the first call. A type missing here, such as any metal size, has no
// fallback price.
const HourlyPriceTable& _HOURLY_PRICES_US_EAST_1() {
  static const HourlyPriceTable table = {
      {"t2.nano", 0.0058},     {"t2.micro", 0.0116},    {"t2.small", 0.0232},    {"t2.medium", 0.0464},
      {"t2.large", 0.0928},    {"t2.xlarge", 0.1856},   {"t2.2xlarge", 0.3712},  {"t3.nano", 0.0052},
      {"t3.micro", 0.0104},    {"t3.small", 0.0208},    {"t3.medium", 0.0416},   {"t3.large", 0.0832},
      {"t3.xlarge", 0.1664},   {"t3.2xlarge", 0.3328},  {"t3a.nano", 0.0047},    {"t3a.micro", 0.0094},
      {"t3a.small", 0.0188},   {"t3a.medium", 0.0376},  {"t3a.large", 0.0752},   {"t3a.xlarge", 0.1504},
      {"t3a.2xlarge", 0.3008}, {"m5.large", 0.096},     {"m5.xlarge", 0.192},    {"m5.2xlarge", 0.384},
      {"m5.4xlarge", 0.768},   {"m5.8xlarge", 1.536},   {"m5.12xlarge", 2.304},  {"m5.16xlarge", 3.072},
      {"m5.24xlarge", 4.608},  {"m6i.large", 0.096},    {"m6i.xlarge", 0.192},   {"m6i.2xlarge", 0.384},
      {"m6i.4xlarge", 0.768},  {"m6i.8xlarge", 1.536},  {"m6i.12xlarge", 2.304}, {"m6i.16xlarge", 3.072},
      {"m6i.24xlarge", 4.608}, {"c5.large", 0.085},     {"c5.xlarge", 0.17},     {"c5.2xlarge", 0.34},
      {"c5.4xlarge", 0.68},    {"c5.9xlarge", 1.53},    {"c6i.large", 0.085},    {"c6i.xlarge", 0.17},
      {"c6i.2xlarge", 0.34},   {"c6i.4xlarge", 0.68},   {"r5.large", 0.126},     {"r5.xlarge", 0.252},
      {"r5.2xlarge", 0.504},   {"r5.4xlarge", 1.008},   {"r6i.large", 0.126},    {"r6i.xlarge", 0.252},
      {"r6i.2xlarge", 0.504},  {"r6i.4xlarge", 1.008},  {"t4g.nano", 0.0042},    {"t4g.micro", 0.0084},
      {"t4g.small", 0.0168},   {"t4g.medium", 0.0336},  {"t4g.large", 0.0672},   {"t4g.xlarge", 0.1344},
      {"t4g.2xlarge", 0.2688}, {"m6g.medium", 0.0385},  {"m6g.large", 0.077},    {"m6g.xlarge", 0.154},
      {"m6g.2xlarge", 0.308},  {"m6g.4xlarge", 0.616},  {"m6g.8xlarge", 1.232},  {"m7g.medium", 0.0408},
      {"m7g.large", 0.0816},   {"m7g.xlarge", 0.1632},  {"m7g.2xlarge", 0.3264}, {"m7g.4xlarge", 0.6528},
      {"c6g.medium", 0.034},   {"c6g.large", 0.068},    {"c6g.xlarge", 0.136},   {"c6g.2xlarge", 0.272},
      {"c6g.4xlarge", 0.544},  {"c7g.medium", 0.0361},  {"c7g.large", 0.0723},   {"c7g.xlarge", 0.1445},
      {"c7g.2xlarge", 0.289},  {"r6g.medium", 0.0504},  {"r6g.large", 0.1008},   {"r6g.xlarge", 0.2016},
      {"r6g.2xlarge", 0.4032}, {"r6g.4xlarge", 0.8064}, {"r7g.medium", 0.0534},  {"r7g.large", 0.1067},
      {"r7g.xlarge", 0.2134},  {"r7g.2xlarge", 0.4268}, {"m7i.large", 0.1008},   {"m7i.xlarge", 0.2016},
      {"m7i.2xlarge", 0.4032}, {"m7i.4xlarge", 0.8064}, {"c7i.large", 0.0893},   {"c7i.xlarge", 0.1785},
      {"c7i.2xlarge", 0.357},  {"c7i.4xlarge", 0.714},  {"r7i.large", 0.1323},   {"r7i.xlarge", 0.2646},
      {"r7i.2xlarge", 0.5292}, {"r7i.4xlarge", 1.0584},
  };
  return table;
}

std::optional<std::string> _get_next_size_down(std::string_view instance_type) {
  // Only "family.size" with exactly one dot is parsed. "m5.xlarge" splits into "m5" and "xlarge",
  // while a two-dot name such as "db.m5.large" gives nothing.
  const std::size_t dot = instance_type.find('.');
  if (dot == std::string_view::npos || instance_type.find('.', dot + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view family = instance_type.substr(0, dot);
  const std::string_view size = instance_type.substr(dot + 1);
  // A metal size is the whole host, as large as the family's largest size
  // (m5.metal is m5.24xlarge, m6g.metal m6g.16xlarge): the rung below it is
  // no smaller machine.
  if (size == "metal") return std::nullopt;
  // Matching starts at the second entry of _INSTANCE_SIZES, since the first has nothing below it.
  // The family is never checked, so the candidate may name a type that has no price.
  for (std::size_t rung = 1; rung < _INSTANCE_SIZES.size(); ++rung) {
    if (_INSTANCE_SIZES[rung] == size)
      return std::string(family) + "." + std::string(_INSTANCE_SIZES[rung - 1]);
  }
  return std::nullopt;
}

// Uses the same loader, book and logger that examine gives plan_resize, so both see one pricing
// setup.
std::optional<HourlyPrice> hourly_price(const std::string& instance_type, const std::string& region) {
  return lookup_hourly_price(_get_snapshot, price_book(), instance_type, region, logger());
}

// Keeps only the dollar figure. An unknown type, or a lookup that gives nothing, yields nullopt.
std::optional<double> _get_hourly_price(const std::string& instance_type, const std::string& region) {
  const auto price = hourly_price(instance_type, region);
  if (!price) return std::nullopt;
  return price->usd_per_hour;
}

namespace {

constexpr std::string_view kBlastRadiusReason = "Instance resize requires a stop/start cycle";
// One window for the CPU read, also reported as lookback_days in the evidence.
constexpr long long kLookbackDays = 14;

class OversizedEC2Instance final : public DescribedRule<OversizedEC2Instance> {
 public:
  // One metric read per instance, where AWS-RDS-001 makes two. Tags need no call of their own
  // because they come with each listed record.
  static RuleDescriptor describe() {
    return {
        .rule_id = "AWS-EC2-002",
        .resource_type = "ec2:instance",
        .category = Category::OVERPROVISIONED,
        .cloud = Cloud::AWS,
        .required_permissions = RULE_PERMISSIONS.at("AWS-EC2-002"),
        .api_calls =
            {
                ApiCallDescriptor("sts", "get_caller_identity", kFixedCall, 1, "Resolve account ID"),
                ApiCallDescriptor("ec2", "describe_instances", kFixedCall, 1,
                                  "Paginated list of running instances"),
                ApiCallDescriptor("cloudwatch", "get_metric_statistics", kPerResourceCall, 1,
                                  "CPU avg+max per instance (14-day window)"),
            },
    };
  }

  std::vector<Finding> scan(const AwsSessionInterface& session, const std::string& region,
                            const std::string& tenant_id, const ScanOptions& options) const override;
  Remediation generate_remediation(const Finding& finding) const override;
  // MEDIUM for any input. Unlike AWS-RDS-001, the record's kind is not checked.
  BlastRadiusLevel assess_blast_radius(const AwsSessionInterface&, const Json&,
                                       const std::string&) const override {
    return BlastRadiusLevel::MEDIUM;
  }

 private:
  std::optional<Finding> examine(const Json& instance, aws::CloudWatchMetricsCollector& cw,
                                 const std::string& region, const std::string& tenant_id,
                                 const std::string& account_id, const ScanOptions& options,
                                 TimePoint scan_time) const;
};

// ---- scan -------------------------------------------------------------------

std::vector<Finding> OversizedEC2Instance::scan(const AwsSessionInterface& session, const std::string& region,
                                                const std::string& tenant_id,
                                                const ScanOptions& options) const {
  // One instant serves the metric window and the scanned_at of every finding.
  const TimePoint scan_time = options.effective_scan_time();
  auto ec2 = session.client("ec2", in_region(region));
  auto sts = session.client("sts", in_region(region));
  const std::string account_id = caller_account(*sts);
  aws::CloudWatchMetricsCollector cw(session, region);

  std::vector<Finding> findings;
  std::size_t position = 0;
  // The API filters out instances that are not running, so they are never listed, counted or
  // examined.
  const Json request{{"Filters", single_filter("instance-state-name", "running")}};
  for (const Json& page : ec2->paginate("describe_instances", request)) {
    // Instances sit inside reservations. position counts instances from 1 across all reservations
    // and all pages.
    for (const Json& reservation : optional_list(page, "Reservations")) {
      for (const Json& instance : optional_list(reservation, "Instances")) {
        // A throw from examine, such as one for a record without InstanceId, goes to
        // examine_or_skip instead of ending the scan.
        auto finding = examine_or_skip(
            options, logger(), rule_id(), region, instance, "InstanceId", ++position,
            [&] { return examine(instance, cw, region, tenant_id, account_id, options, scan_time); });
        if (finding) findings.push_back(std::move(*finding));
      }
    }
  }
  return findings;
}

// One finding for a running instance whose CPU stays low, or none: exempt,
// parked, busy or without datapoints. An instance whose CPU could not be
// fetched is skipped and recorded; a record that cannot be read throws.
std::optional<Finding> OversizedEC2Instance::examine(const Json& instance,
                                                     aws::CloudWatchMetricsCollector& cw,
                                                     const std::string& region, const std::string& tenant_id,
                                                     const std::string& account_id,
                                                     const ScanOptions& options, TimePoint scan_time) const {
  const std::string instance_id = required_text(instance, "InstanceId");
  const std::string instance_type = optional_text(instance, "InstanceType", "unknown");
  // Tags come from the listed record itself, so no per-instance call can fail here.
  const Json tags = _extract_tags(optional_list(instance, "Tags"));
  // Without a checker, nothing is exempt or parked. Exemption is judged at scan_time, while
  // parking takes only the tags.
  if (const ExemptionCheckerInterface* checker = options.exemption_checker) {
    if (checker->is_exempt(to_tag_map(tags), scan_time)) return std::nullopt;
    if (checker->is_parked(to_tag_map(tags))) return std::nullopt;
  }

  // Only the exemption checks come before this read, so an exempt or parked instance costs no
  // CloudWatch call.
  const aws::AverageAndMax cpu = cw.fetch_average_and_max(
      "AWS/EC2", "CPUUtilization", {{"InstanceId", instance_id}}, kLookbackDays, scan_time);
  // A failed read is recorded as skipped, and the scan moves on to the next instance.
  if (!cpu.ok()) {
    skip_resource(options, logger(), rule_id(), region, instance_id, metric_failure_text(*cpu.error));
    return std::nullopt;
  }
  // Both figures must exist; an instance without datapoints yields nothing.
  if (!cpu.average || !cpu.maximum) return std::nullopt;
  const double average = *cpu.average;
  const double maximum = *cpu.maximum;
  const bool is_high = maximum < 10.0;
  // Either test is enough. Average 6 with maximum 9 passes the first, average 4 with maximum 25
  // passes the second, and average 6 with maximum 12 passes neither. These flags do not set the
  // confidence; the engine below does.
  const bool is_medium = average < 5.0 && maximum < 30.0;
  if (!is_high && !is_medium) return std::nullopt;

  // A maximum of 9 scores 0.7 and an average of 3 scores 0.7. Observation completeness always
  // scores 1.0, however many datapoints came back.
  const Confidence confidence = ConfidenceEngine().evaluate({
      {.name = "cpu_max_utilization",
       .value = maximum,
       .weight = 0.5,
       .score = std::max(0.0, 1.0 - maximum / 30.0)},
      {.name = "cpu_avg_utilization",
       .value = average,
       .weight = 0.3,
       .score = std::max(0.0, 1.0 - average / 10.0)},
      {.name = "observation_completeness", .value = kLookbackDays, .weight = 0.2, .score = 1.0},
  });

  // Spot and Capacity Block instances are not billed at on-demand rates: no
  // on-demand figure stands for them.
  const std::optional<std::string> lifecycle = instance_lifecycle(instance);
  // The resize is planned even when a lifecycle is set, so those instances still get a target and
  // hourly prices in the evidence.
  const Resize resize = plan_resize(_get_snapshot, price_book(), region, logger(), instance_type,
                                    _get_next_size_down(instance_type));
  // Any lifecycle value that instance_lifecycle returns clears the monthly figure, and with it the
  // adjusted one.
  const std::optional<double> monthly = lifecycle ? std::nullopt : resize.monthly_waste;
  std::optional<double> adjusted;
  // An adjusted figure needs both a monthly figure and an estimator.
  if (monthly && options.cost_estimator != nullptr)
    adjusted = options.cost_estimator->apply_discount(*monthly);

  Json evidence = Json::object();
  evidence["instance_type"] = instance_type;
  evidence["avg_cpu_pct"] = py_round(average, 2);
  evidence["max_cpu_pct"] = py_round(maximum, 2);
  evidence["lookback_days"] = kLookbackDays;
  evidence["recommended_instance_type"] = resize.target ? Json(*resize.target) : Json(nullptr);
  // Null when no price is known. Unlike the RDS evidence, both hourly prices are written here.
  evidence["current_hourly_price_usd"] =
      resize.current_price ? Json(resize.current_price->usd_per_hour) : Json(nullptr);
  evidence["recommended_hourly_price_usd"] =
      resize.target_price ? Json(resize.target_price->usd_per_hour) : Json(nullptr);
  // The key is present only when a lifecycle value was found.
  if (lifecycle) evidence["instance_lifecycle"] = *lifecycle;
  evidence[EvidenceKeys::BLAST_RADIUS_REASON] = kBlastRadiusReason;
  evidence[EvidenceKeys::COST_ESTIMATE_QUALITY] = EvidenceKeys::QUALITY_APPROXIMATE;
  // Called for every finding, even one without a price, whereas AWS-RDS-001 calls it only when
  // there is a monthly figure.
  note_price_source(evidence, resize.current_price);

  // The blast radius is MEDIUM, the same as assess_blast_radius gives.
  return Finding({
      .tenant_id = tenant_id,
      .cloud = Cloud::AWS,
      .account_id = account_id,
      .region = region,
      .resource_id = instance_id,
      .resource_type = resource_type(),
      .rule_id = rule_id(),
      .category = category(),
      .confidence = confidence,
      .evidence = std::move(evidence),
      .tags = tags,
      .blast_radius = BlastRadiusLevel::MEDIUM,
      .estimated_monthly_waste_usd = monthly,
      .adjusted_monthly_waste_usd = adjusted,
      .ownership_signal = (has_owner_key(tags) ? OwnershipSignal::OWNED : OwnershipSignal::UNOWNED),
      .scanned_at = iso_format(scan_time),
  });
}

// ---- remediation ------------------------------------------------------------

// Every value stands in double quotes, as "--opt=value" so that none can read
// as an option. The new type is checked to be offered before the instance
// stops, and a failure after the stop starts the instance again as it was.
constexpr std::string_view kBashScript = R"txt(#!/bin/bash
# Corvane — {{rule_id}}: Resize {{iid}}
# Current: {{current}} -> Recommended: {{recommended}}
set -euo pipefail

STATE=$(aws ec2 describe-instances --instance-ids="{{iid}}" --region="{{region}}" --query 'Reservations[0].Instances[0].State.Name' --output text)
if [ "$STATE" != "running" ]; then
  echo "Instance {{iid}} is $STATE, not running. Aborting."
  exit 1
fi

OFFERED=$(aws ec2 describe-instance-type-offerings --location-type region --filters="Name=instance-type,Values={{recommended}}" --region="{{region}}" --query 'InstanceTypeOfferings[0].InstanceType' --output text)
if [ "$OFFERED" != "{{recommended}}" ]; then
  echo "Instance type {{recommended}} is not offered in {{region}}. Aborting."
  exit 1
fi

read -p "Stop {{iid}}, resize to {{recommended}}, and restart? Type YES: " CONFIRM
if [ "$CONFIRM" != "YES" ]; then echo "Aborted."; exit 0; fi

trap 'echo "Resize of {{iid}} failed; starting it again as {{current}}."; aws ec2 start-instances --instance-ids="{{iid}}" --region="{{region}}"' ERR
aws ec2 stop-instances --instance-ids="{{iid}}" --region="{{region}}"
aws ec2 wait instance-stopped --instance-ids="{{iid}}" --region="{{region}}"
aws ec2 modify-instance-attribute --instance-id="{{iid}}" --instance-type="{\"Value\": \"{{recommended}}\"}" --region="{{region}}"
trap - ERR
aws ec2 start-instances --instance-ids="{{iid}}" --region="{{region}}"
echo "Resized {{iid}} from {{current}} to {{recommended}}"
)txt";

// Comment lines only. It says what to edit in Terraform and changes nothing by itself.
constexpr std::string_view kTerraform = R"txt(# Corvane — {{rule_id}}: {{iid}}
# Resize from {{current}} to {{recommended}}
# Update the instance_type attribute in your Terraform config:
# resource "aws_instance" "..." {
#   instance_type = "{{recommended}}"
# }
)txt";

// Under set -e, a type that is not offered fails the test line before anything is stopped. The
// trap starts the instance again if stop, wait or modify fails. There is no running-state check
// and no typed confirmation; the approve step stands in for them.
constexpr std::string_view kOpenOps = R"txt(name: "resize-{{iid}}"
steps:
  - notify:
      message: "Oversized EC2 {{iid}} ({{current}}) — recommend {{recommended}}, avg CPU {{avg_cpu_pct}}%"
  - approve:
      timeout: 48h
  - execute:
      action: |
        set -euo pipefail
        test "$(aws ec2 describe-instance-type-offerings --location-type region --filters="Name=instance-type,Values={{recommended}}" --region="{{region}}" --query 'InstanceTypeOfferings[0].InstanceType' --output text)" = "{{recommended}}"
        trap 'aws ec2 start-instances --instance-ids="{{iid}}" --region="{{region}}"' ERR
        aws ec2 stop-instances --instance-ids="{{iid}}" --region="{{region}}"
        aws ec2 wait instance-stopped --instance-ids="{{iid}}" --region="{{region}}"
        aws ec2 modify-instance-attribute --instance-id="{{iid}}" --instance-type="{\"Value\": \"{{recommended}}\"}" --region="{{region}}"
        trap - ERR
        aws ec2 start-instances --instance-ids="{{iid}}" --region="{{region}}"
)txt";

// Without a smaller type that exists there is nothing to run: a note only.
constexpr std::string_view kAdvisory = R"txt(# Corvane — {{rule_id}}: {{iid}} ({{current}}) in {{region}}
# Average CPU {{avg_cpu_pct}}% over the look-back window, but no smaller
# instance type with a known price was found. Choose a smaller type by hand
# and check that it is offered in {{region}} before resizing.
)txt";

Remediation OversizedEC2Instance::generate_remediation(const Finding& finding) const {
  // One value serves both the templates and the precondition text.
  const ArtifactValue region = ArtifactValue::text(finding.region);
  const ArtifactValue recommended =
      ArtifactValue::text(evidence_text(finding.evidence, "recommended_instance_type", "unknown"));
  const ArtifactValues values = {
      {"rule_id", ArtifactValue::text(rule_id())},
      {"iid", ArtifactValue::identifier(finding.resource_id)},
      {"region", region},
      {"current", ArtifactValue::text(evidence_text(finding.evidence, "instance_type", "unknown"))},
      {"recommended", recommended},
      {"avg_cpu_pct", ArtifactValue::number(evidence_member(finding.evidence, "avg_cpu_pct"), "?")},
  };
  // These fields are the same on both paths. The branch only adds artifacts and one precondition.
  Remediation proposal{
      .safe_to_automate = false,
      .requires_approval = true,
      .preconditions = {"Instance is in running state", "Application supports brief downtime for resize"},
      .estimated_effort_minutes = 30,
      .rollback_steps = {"Stop instance and resize back to original instance type", "Start instance"},
      .reversible = true,
      .risk_summary = "Brief downtime during stop/start cycle",
  };
  // The advisory text goes into openops. No CLI or Terraform text is produced, so nothing runnable
  // is offered.
  if (recommended.str().empty()) {
    proposal.openops = render_artifact(kAdvisory, values);
    proposal.preconditions.push_back("A smaller instance type offered in " + region.str() +
                                     " is chosen by hand");
    return proposal;
  }
  proposal.cli_script = render_artifact(kBashScript, values);
  proposal.terraform = render_artifact(kTerraform, values);
  proposal.openops = render_artifact(kOpenOps, values);
  // Names the region the target must be offered in, which the rendered scripts check before
  // stopping the instance.
  proposal.preconditions.push_back("Target instance type " + recommended.str() + " is available in " +
                                   region.str());
  return proposal;
}

}  // namespace
}  // namespace corvane::rules::overprovisioned

// Registers the rule so it can be loaded by "AWS-EC2-002".
CORVANE_RULE_PLUGIN(corvane::rules::overprovisioned::OversizedEC2Instance)
