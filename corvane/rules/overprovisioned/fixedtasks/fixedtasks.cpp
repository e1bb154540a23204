// AWS-ECS-001: ECS services on Fargate at a fixed desired task count, with no
// Application Auto Scaling target.
#include <algorithm>
#include <cstdint>
#include <exception>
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
#include "corvane/remediation/aws_names.h"
#include "corvane/rules/ecs_services.h"
#include "corvane/rules/overprovisioned/proposal_inputs.h"
#include "corvane/rules/overprovisioned/scalable_targets.h"
#include "corvane/rules/region_skips.h"
#include "corvane/rules/price_source.h"
#include "corvane/rules/registry.h"
#include "corvane/rules/rule_helpers.h"

namespace corvane::rules::overprovisioned {
namespace {

// The logger is looked up once, on the first call, and shared by scan, _evaluate_service and
// TagRead::for_finding.
spdlog::logger& logger() {
  static const auto instance = log::get("corvane.rules.overprovisioned.fixedtasks");
  return *instance;
}

// This is a flat monthly cost per desired task, whatever the task size. The evidence calls the
// estimate rough and sources it to the built-in us-east-1 table.
constexpr double _FARGATE_MONTHLY_COST_PER_TASK = 36.0;
// This share of the task cost is counted as waste. Example: 4 tasks × 36 × 0.3 = 43.20 USD a
// month.
constexpr double _WASTE_FRACTION = 0.3;

constexpr std::string_view kBlastRadiusReason =
    "Enabling autoscaling is non-disruptive and allows task count to scale with demand";

// The whole number under `key`: KeyError when absent, TypeError when not a
// whole number, ValueError when negative.
std::int64_t required_count(const Json& record, const char* key) {
  const auto it = record.find(key);
  // A missing key and a JSON null both raise KeyError, with the key in single quotes, such as
  // 'desiredCount'.
  if (it == record.end() || it->is_null()) throw KeyError(std::string("'") + key + "'");
  const std::int64_t count = optional_count(record, key);
  // A negative count that passed optional_count is rejected here, for example "desiredCount -1 is
  // not a count AWS returns".
  if (count < 0)
    throw ValueError(std::string(key) + " " + std::to_string(count) + " is not a count AWS returns");
  return count;
}

class ECSFargateServiceWithoutAutoscaling final : public DescribedRule<ECSFargateServiceWithoutAutoscaling> {
 public:
  // The per-resource calls grow at different rates. list_services and describe_services are made
  // per cluster, with describe_services in batches of 10. Tags and scalable targets are fetched
  // only for services that reach those steps in _evaluate_service.
  static RuleDescriptor describe() {
    return {
        .rule_id = "AWS-ECS-001",
        .resource_type = "ecs:service",
        .category = Category::OVERPROVISIONED,
        .cloud = Cloud::AWS,
        .required_permissions = RULE_PERMISSIONS.at("AWS-ECS-001"),
        .api_calls =
            {
                ApiCallDescriptor("sts", "get_caller_identity", kFixedCall, 1, "Resolve account ID"),
                ApiCallDescriptor("ecs", "list_clusters", kFixedCall, 1, "Paginated list of ECS clusters"),
                ApiCallDescriptor("ecs", "list_services", kPerResourceCall, 1,
                                  "Paginated service list per cluster"),
                ApiCallDescriptor("ecs", "describe_services", kPerResourceCall, 1,
                                  "Describe services in batches of 10 per cluster"),
                ApiCallDescriptor("ecs", "list_tags_for_resource", kPerResourceCall, 1,
                                  "Tag fetch per Fargate service"),
                ApiCallDescriptor("application-autoscaling", "describe_scalable_targets", kPerResourceCall, 1,
                                  "Check autoscaling per service"),
            },
    };
  }

  std::vector<Finding> scan(const AwsSessionInterface& session, const std::string& region,
                            const std::string& tenant_id, const ScanOptions& options) const override;
  Remediation generate_remediation(const Finding& finding) const override;
  // MEDIUM for every service; reads nothing.
  BlastRadiusLevel assess_blast_radius(const AwsSessionInterface&, const Json&,
                                       const std::string&) const override {
    return BlastRadiusLevel::MEDIUM;
  }

 private:
  // Context holds references to scan's locals: the clients, region, tenant, account ID and
  // options. It must not outlive the scan call.
  struct Context {
    aws::sdk::Client& ecs;
    aws::sdk::Client& autoscaling;
    const std::string& region;
    const std::string& tenant_id;
    const std::string& account_id;
    const ScanOptions& options;
    // scan_time is held by value. Every service in the scan is judged against this same instant.
    TimePoint scan_time;
  };
  // Evaluates one described service and returns a finding or nothing. Anything it throws is turned
  // into a skip by scan.
  std::optional<Finding> _evaluate_service(const Json& service, const std::string& cluster_name,
                                           const Context& context) const;
  // This is static because it uses nothing of the rule. Only the clients and the resource ID
  // matter.
  static bool _check_autoscaling(aws::sdk::Client& autoscaling, const std::string& resource_id);
};

// ---- scan -------------------------------------------------------------------

std::vector<Finding> ECSFargateServiceWithoutAutoscaling::scan(const AwsSessionInterface& session,
                                                               const std::string& region,
                                                               const std::string& tenant_id,
                                                               const ScanOptions& options) const {
  // The scan time is taken once, so every finding has the same scanned_at and exemptions are
  // judged at one instant.
  const TimePoint scan_time = options.effective_scan_time();
  auto ecs = session.client("ecs", in_region(region));
  auto autoscaling = session.client("application-autoscaling", in_region(region));
  auto sts = session.client("sts", in_region(region));
  const std::string account_id = caller_account(*sts);
  // Context is built after account_id exists. Its references stay valid until scan returns.
  const Context context{*ecs, *autoscaling, region, tenant_id, account_id, options, scan_time};

  RegionSkips skips(options, logger(), rule_id(), region, "services");
  std::vector<Finding> findings;
  // The position counts described services and services from failed batches alike, across all
  // clusters. This keeps "#n" labels distinct within the region.
  std::size_t position = 0;
  // The first callback receives each described service with its cluster name. Its third argument
  // is ignored.
  for_each_described_service(
      *ecs,
      [&](const Json& service, const std::string& cluster_name, const std::string&) {
        ++position;
        // Services are labelled by serviceArn when they have one, and by position otherwise.
        auto finding = examine_or(
            service, "serviceArn", position,
            [&] { return _evaluate_service(service, cluster_name, context); },
            [&](const std::string& label, const std::string& reason) { skips.add(label, reason); });
        if (finding) findings.push_back(std::move(*finding));
      },
      // The batch's services were not described: each is skipped, not passed over.
      [&](const std::string& cluster_arn, const Json& batch, const std::exception& error) {
        logger().debug("describe_services failed for cluster {}: {}", cluster_arn, error.what());
        // One reason is built per failed batch, and every service in that batch shares it.
        const std::string reason = failure_text("DescribeServices", error);
        for (const Json& arn : batch) {
          ++position;
          // A batch entry that is not a string is labelled by its position, so it still gets a
          // distinct label.
          skips.add(arn.is_string() ? arn.get<std::string>() : "#" + std::to_string(position), reason);
        }
      });
  // Skips are reported once, after every cluster has been walked.
  skips.report();
  return findings;
}

// One finding for an active Fargate service with tasks and no scalable
// target; none when a gate stops it, it is exempt or parked, or a target
// exists. Throws ResourceReadError when its tags or targets could not be
// read, and the malformed-record errors for a record lacking what is judged.
std::optional<Finding> ECSFargateServiceWithoutAutoscaling::_evaluate_service(const Json& service,
                                                                              const std::string& cluster_name,
                                                                              const Context& context) const {
  // The gates run in a fixed order: status, then desiredCount, then launch type. An inactive
  // service returns before its count is checked, so a malformed count there is not an error.
  if (required_text(service, "status") != "ACTIVE") return std::nullopt;
  const std::int64_t desired_count = required_count(service, "desiredCount");
  // A service scaled to zero returns before any tag or autoscaling call.
  if (desired_count == 0) return std::nullopt;
  // Non-Fargate services return here, before serviceName and serviceArn are required.
  if (!is_fargate_service(service)) return std::nullopt;
  const std::string service_name = required_text(service, "serviceName");
  const std::string service_arn = required_text(service, "serviceArn");
  // The names are required texts, and an empty one is still rejected. Both are needed, for the
  // autoscaling resource ID and for the finding.
  if (service_name.empty()) throw ValueError("serviceName is empty");
  if (service_arn.empty()) throw ValueError("serviceArn is empty");
  // Evidence only: a service described without it counts 0, never a skip.
  const auto running = service.find("runningCount");
  // When runningCount is present, it goes through required_count. A negative or non-integer value
  // therefore still throws and turns the whole service into a skip.
  const std::int64_t running_count =
      running == service.end() || running->is_null() ? 0 : required_count(service, "runningCount");

  // The service's tags come from the "tags" list of the ListTagsForResource reply, keyed by the
  // service ARN.
  const TagRead tag_read = read_tags("ListTagsForResource", [&] {
    return ecs_tags(optional_list(
        context.ecs.call("list_tags_for_resource", Json{{"resourceArn", service_arn}}), "tags"));
  });
  // Exemption is decided before the autoscaling lookup. An exempt or parked service costs no
  // DescribeScalableTargets call.
  if (exempt_or_parked(context.options.exemption_checker, tag_read, context.scan_time)) return std::nullopt;

  // The resource ID follows the Application Auto Scaling form "service/<cluster>/<service>", for
  // example "service/prod/web". Any target found means the service scales, and no finding is made.
  if (_check_autoscaling(context.autoscaling, "service/" + cluster_name + "/" + service_name)) {
    return std::nullopt;
  }
  // for_finding runs only for services that will be reported. Tags that could not be read are
  // noted at this point and left empty.
  const Json& tags = tag_read.for_finding(context.options, logger(), rule_id(), context.region, service_arn);

  const bool untagged = !has_owner_key(tags);
  // The task_count signal scores 1.0 only above 2 tasks. Example: 2 owned tasks give 0.5 + 0.3 ×
  // 0.6 + 0.2 × 0.3 = 0.74. Example: 3 untagged tasks give 1.0.
  const Confidence confidence = ConfidenceEngine().evaluate({
      {.name = "no_autoscaling", .value = true, .weight = 0.5, .score = 1.0},
      {.name = "task_count", .value = desired_count, .weight = 0.3, .score = desired_count > 2 ? 1.0 : 0.6},
      {.name = "ownership", .value = untagged, .weight = 0.2, .score = untagged ? 1.0 : 0.3},
  });

  // The waste is rounded to cents before any discount is applied. Example: 5 tasks give 5 × 36 ×
  // 0.3 = 54.0.
  const double monthly_waste =
      py_round(static_cast<double>(desired_count) * _FARGATE_MONTHLY_COST_PER_TASK * _WASTE_FRACTION, 2);
  // Without a cost estimator, the adjusted figure stays empty. The finding then carries only the
  // estimated figure.
  std::optional<double> adjusted;
  if (context.options.cost_estimator != nullptr) {
    adjusted = context.options.cost_estimator->apply_discount(monthly_waste);
  }

  // These keys are inserted in a fixed order, which the dumped evidence keeps. cluster_name,
  // service_name and desired_count are read back by generate_remediation.
  Json evidence = Json::object();
  evidence["cluster_name"] = cluster_name;
  evidence["service_name"] = service_name;
  evidence["service_arn"] = service_arn;
  // This is a constant, because only services that passed is_fargate_service reach this point.
  evidence["launch_type"] = "FARGATE";
  evidence["desired_count"] = desired_count;
  evidence["running_count"] = running_count;
  evidence["has_autoscaling"] = false;
  evidence[EvidenceKeys::BLAST_RADIUS_REASON] = kBlastRadiusReason;
  evidence[EvidenceKeys::COST_ESTIMATE_QUALITY] = EvidenceKeys::QUALITY_ROUGH;
  evidence["lookback_days"] = 0;
  note_price_source(evidence, kBuiltInTableUsEast1);

  // resource_id is the ARN. Remediation does not parse it; it takes the cluster and service names
  // from the evidence instead.
  return Finding({
      .tenant_id = context.tenant_id,
      .cloud = Cloud::AWS,
      .account_id = context.account_id,
      .region = context.region,
      .resource_id = service_arn,
      .resource_type = resource_type(),
      .rule_id = rule_id(),
      .category = category(),
      .confidence = confidence,
      .evidence = std::move(evidence),
      .tags = tags,
      .blast_radius = BlastRadiusLevel::MEDIUM,
      .estimated_monthly_waste_usd = monthly_waste,
      .adjusted_monthly_waste_usd = adjusted,
      .ownership_signal = untagged ? OwnershipSignal::UNOWNED : OwnershipSignal::OWNED,
      .scanned_at = iso_format(context.scan_time),
  });
}

// True when any scalable target exists for the service, whatever its
// dimension; a failed read throws (scalable_targets_of), never "none".
bool ECSFargateServiceWithoutAutoscaling::_check_autoscaling(aws::sdk::Client& autoscaling,
                                                             const std::string& resource_id) {
  // A lookup error propagates out of _evaluate_service, so the service becomes a skip rather than
  // a finding.
  return !scalable_targets_of(autoscaling, "ecs", resource_id).empty();
}

// ---- remediation ------------------------------------------------------------

// Values stand inside double quotes; names are checked against AWS's naming
// rules before they are placed.
constexpr std::string_view kBashScript = R"txt(#!/bin/bash
# Corvane — {{rule_id}}: Enable autoscaling for {{service}}
# Cluster: {{cluster}}  Region: {{region}}
set -euo pipefail

CLUSTER="{{cluster}}"
SERVICE="{{service}}"
REGION="{{region}}"
ACCOUNT_ID=$(aws sts get-caller-identity --query Account --output text --region "$REGION")

# Register the ECS service task count as a scalable target
aws application-autoscaling register-scalable-target \
  --service-namespace ecs \
  --resource-id "service/$CLUSTER/$SERVICE" \
  --scalable-dimension ecs:service:DesiredCount \
  --min-capacity {{min_capacity}} \
  --max-capacity {{max_capacity}} \
  --region "$REGION"

# Attach a target-tracking policy (target 70% CPU utilization)
aws application-autoscaling put-scaling-policy \
  --service-namespace ecs \
  --resource-id "service/$CLUSTER/$SERVICE" \
  --scalable-dimension ecs:service:DesiredCount \
  --policy-name "$SERVICE-cpu-autoscaling" \
  --policy-type TargetTrackingScaling \
  --target-tracking-scaling-policy-configuration '{"TargetValue":70.0,"PredefinedMetricSpecification":{"PredefinedMetricType":"ECSServiceAverageCPUUtilization"}}' \
  --region "$REGION"

echo "Autoscaling enabled for $SERVICE in $CLUSTER"
)txt";

// Everything here is commented out. It shows the target-plus-policy pair to add, with the service
// name built into the resource labels.
constexpr std::string_view kTerraform = R"txt(# Corvane — {{rule_id}}: Enable autoscaling for {{service}}
# Add the following resources to your Terraform configuration:

# resource "aws_appautoscaling_target" "ecs_{{service}}" {
#   max_capacity       = {{max_capacity}}
#   min_capacity       = {{min_capacity}}
#   resource_id        = "service/{{cluster}}/{{service}}"
#   scalable_dimension = "ecs:service:DesiredCount"
#   service_namespace  = "ecs"
# }

# resource "aws_appautoscaling_policy" "ecs_{{service}}_cpu" {
#   name               = "{{service}}-cpu-autoscaling"
#   policy_type        = "TargetTrackingScaling"
#   resource_id        = aws_appautoscaling_target.ecs_{{service}}.resource_id
#   scalable_dimension = aws_appautoscaling_target.ecs_{{service}}.scalable_dimension
#   service_namespace  = aws_appautoscaling_target.ecs_{{service}}.service_namespace
#   target_tracking_scaling_policy_configuration {
#     predefined_metric_specification {
#       predefined_metric_type = "ECSServiceAverageCPUUtilization"
#     }
#     target_value = 70
#   }
# }
)txt";

// Registers the target, then attaches the policy that makes it scale.
constexpr std::string_view kOpenOps = R"txt(name: enable-ecs-autoscaling-{{service}}
steps:
  - notify:
      message: |
        ECS Fargate service {{service}} (cluster: {{cluster}})
        has no autoscaling. Desired tasks: {{desired_count}}.
  - approve:
      timeout: 48h
  - execute:
      action: |
        aws application-autoscaling register-scalable-target \
          --service-namespace ecs \
          --resource-id "service/{{cluster}}/{{service}}" \
          --scalable-dimension ecs:service:DesiredCount \
          --min-capacity {{min_capacity}} \
          --max-capacity {{max_capacity}} \
          --region "{{region}}"
  - execute:
      action: |
        aws application-autoscaling put-scaling-policy \
          --service-namespace ecs \
          --resource-id "service/{{cluster}}/{{service}}" \
          --scalable-dimension ecs:service:DesiredCount \
          --policy-name "{{service}}-cpu-autoscaling" \
          --policy-type TargetTrackingScaling \
          --target-tracking-scaling-policy-configuration '{"TargetValue":70.0,"PredefinedMetricSpecification":{"PredefinedMetricType":"ECSServiceAverageCPUUtilization"}}' \
          --region "{{region}}"
)txt";

// This undoes the registration in the bash script and in OpenOps. Deregistering the target also
// drops the policy attached to it.
constexpr std::string_view kRollbackDeregister =
    R"txt(Deregister scalable target: aws application-autoscaling deregister-scalable-target --service-namespace ecs --resource-id "service/{{cluster}}/{{service}}" --scalable-dimension ecs:service:DesiredCount)txt";
// This restores the desired count recorded when the finding was made.
constexpr std::string_view kRollbackReset =
    R"txt(Reset desired count if needed: aws ecs update-service --cluster "{{cluster}}" --service "{{service}}" --desired-count {{desired_count}})txt";

// For a finding whose cluster, service or region AWS could not have given.
constexpr std::string_view kNotice = R"txt(name: "review-ecs-autoscaling"
steps:
  - notify:
      message: "ECS Fargate service finding names no valid cluster, service and region ({{cluster}}/{{service}} in {{region}}); no command was written, enable autoscaling by hand"
)txt";

// Names AWS could not have given get a notice without commands, and a
// rollback without them.
Remediation ECSFargateServiceWithoutAutoscaling::generate_remediation(const Finding& finding) const {
  // Cluster and service come from the evidence written by _evaluate_service. A finding from
  // elsewhere that lacks them falls back to "unknown".
  const Json& evidence = finding.evidence;
  const std::string cluster = evidence_text(evidence, "cluster_name", "unknown");
  const std::string service = evidence_text(evidence, "service_name", "unknown");
  // All three values must pass the naming checks before any of them is placed into a command.
  const bool names_valid = is_ecs_name(cluster) && is_ecs_name(service) && is_region_name(finding.region);
  // Only a JSON integer counts; anything else takes the default.
  const std::int64_t desired_count = evidence_count(evidence, "desired_count", 1);

  // min_capacity is half the desired count, rounded down, but at least 1. max_capacity is three
  // times the desired count for any count of 0 or more. Example: 5 tasks give min 2 and max 15.
  // Example: 1 task gives min 1 and max 3.
  const ArtifactValues values = {
      {"rule_id", ArtifactValue::text(rule_id())},
      {"cluster", ArtifactValue::text(cluster)},
      {"service", ArtifactValue::text(service)},
      {"region", ArtifactValue::text(finding.region)},
      {"desired_count", ArtifactValue::count(desired_count)},
      {"min_capacity", ArtifactValue::count(std::max<std::int64_t>(1, desired_count / 2))},
      {"max_capacity", ArtifactValue::count(std::max(desired_count, 3 * desired_count))},
  };
  // This rollback step in words is the default. It is replaced with concrete commands only when
  // the names are valid.
  Remediation proposal{
      .safe_to_automate = false,
      .requires_approval = true,
      .preconditions = {"Verify service can handle task count changes without connection disruption",
                        "Set appropriate min/max task counts based on observed load patterns",
                        "Ensure ECS service IAM role has application-autoscaling permissions"},
      .estimated_effort_minutes = 20,
      .rollback_steps = {"Deregister the service's scalable target and reset its desired count by hand"},
      .reversible = true,
      .risk_summary = "Adding autoscaling is non-disruptive. Task count will scale with CPU demand.",
  };
  // Deregister comes first, then the reset to the count seen at scan time.
  if (names_valid)
    proposal.rollback_steps = {render_artifact(kRollbackDeregister, values),
                               render_artifact(kRollbackReset, values)};
  // The flag decides between the three command templates and kNotice, and all four are rendered
  // from the same values.
  return with_artifacts(std::move(proposal), names_valid, {kBashScript, kTerraform, kOpenOps, kNotice},
                        values);
}

}  // namespace
}  // namespace corvane::rules::overprovisioned

// The tests load the rule from the plug-in by its rule ID, through this entry point.
CORVANE_RULE_PLUGIN(corvane::rules::overprovisioned::ECSFargateServiceWithoutAutoscaling)
