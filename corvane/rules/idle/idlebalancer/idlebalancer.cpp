// AWS-ELB-001: load balancers without target groups, or with neither a
// healthy target nor traffic in 14 days.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/base/log.h"
#include "corvane/base/pyfloat.h"
#include "corvane/core/base_rule.h"
#include "corvane/core/confidence.h"
#include "corvane/core/samplegauge.h"
#include "corvane/providers/aws/cloudwatch.h"
#include "corvane/providers/aws/permissions.h"
#include "corvane/remediation/artifact_text.h"
#include "corvane/rules/idle/fallback_price.h"
#include "corvane/rules/paged_reads.h"
#include "corvane/rules/registry.h"
#include "corvane/rules/rule_helpers.h"

namespace corvane::rules::idle {
namespace {

spdlog::logger& logger() {
  static const auto instance = log::get("corvane.rules.idle.idlebalancer");
  return *instance;
}

constexpr int _HOURS_PER_MONTH = 730;
// US dollars per hour in us-east-1 by type, for regions the snapshot does not price.
const std::map<std::string, double> _LB_HOURLY_PRICES_FALLBACK = {
    {"application", 0.0225}, {"network", 0.0225}, {"gateway", 0.0125}};
const std::map<std::string, std::string> _LB_TYPE_TO_VARIANT = {
    {"application", "alb"}, {"network", "nlb"}, {"gateway", "gateway"}};
constexpr int _LOOKBACK_DAYS = 14;

constexpr std::string_view kBlastRadiusReason = "Load balancer may have DNS records or client integrations";

const pricing::SnapshotLoader& _get_elb_snapshot() {
  static const pricing::SnapshotLoader loader;
  return loader;
}

ListPrice _get_lb_hourly_price(const std::string& lb_type, const std::string& region) {
  const auto variant = _LB_TYPE_TO_VARIANT.find(lb_type);
  const auto listed = _LB_HOURLY_PRICES_FALLBACK.find(lb_type);
  const bool in_table = listed != _LB_HOURLY_PRICES_FALLBACK.end();
  const double fallback = in_table ? listed->second : 0.0225;
  return price_or_fallback(
      _get_elb_snapshot,
      {.resource_type = "elb",
       .variant = variant != _LB_TYPE_TO_VARIANT.end() ? variant->second : "alb",
       .fallback = fallback,
       .lookup = "ELB",
       .fallback_warning = fmt::format("Using hardcoded fallback price ${:.4f}/hr for {} LB in {}", fallback,
                                       lb_type, region),
       .fallback_source = in_table ? kBuiltInTableUsEast1 : kBuiltInDefaultUsEast1},
      region, logger());
}

// Everything after the first "loadbalancer/", or the whole ARN without one:
// the value of CloudWatch's "LoadBalancer" dimension.
std::string _get_lb_name_from_arn(const std::string& arn) {
  static constexpr std::string_view kMarker = "loadbalancer/";
  const std::size_t at = arn.find(kMarker);
  return at == std::string::npos ? arn : arn.substr(at + kMarker.size());
}

// Where each type publishes its traffic. Gateway load balancers have their
// own namespace; measured in AWS/NetworkELB they would always look idle.
struct TrafficMetric {
  std::string_view namespace_;
  std::string_view metric;
};

TrafficMetric traffic_metric(const std::string& lb_type) {
  if (lb_type == "application") return {"AWS/ApplicationELB", "RequestCount"};
  if (lb_type == "gateway") return {"AWS/GatewayELB", "ActiveFlowCount"};
  return {"AWS/NetworkELB", "ActiveFlowCount"};
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

class IdleLoadBalancer final : public DescribedRule<IdleLoadBalancer> {
 public:
  static RuleDescriptor describe() {
    return {
        .rule_id = "AWS-ELB-001",
        .resource_type = "elbv2:loadbalancer",
        .category = Category::IDLE,
        .cloud = Cloud::AWS,
        .required_permissions = RULE_PERMISSIONS.at("AWS-ELB-001"),
        .api_calls =
            {
                ApiCallDescriptor("sts", "get_caller_identity", kFixedCall, 1, "Resolve account ID"),
                ApiCallDescriptor("elbv2", "describe_load_balancers", kFixedCall, 1,
                                  "Paginated list of all load balancers"),
                ApiCallDescriptor("elbv2", "describe_tags", kPerResourceCall, 1,
                                  "Fetch tags per load balancer"),
                ApiCallDescriptor("elbv2", "describe_target_groups", kPerResourceCall, 1,
                                  "Check if load balancer has target groups"),
                ApiCallDescriptor("elbv2", "describe_target_health", kPerResourceCall, 1,
                                  "Check healthy target count per target group"),
                ApiCallDescriptor("cloudwatch", "get_metric_statistics", kPerResourceCall, 1,
                                  "Request/flow count metric per load balancer"),
            },
    };
  }

  std::vector<Finding> scan(const AwsSessionInterface& session, const std::string& region,
                            const std::string& tenant_id, const ScanOptions& options) const override;
  Remediation generate_remediation(const Finding& finding) const override;
  // MEDIUM for every load balancer; reads nothing.
  BlastRadiusLevel assess_blast_radius(const AwsSessionInterface&, const Json&,
                                       const std::string&) const override {
    return BlastRadiusLevel::MEDIUM;
  }

 private:
  struct Context {
    aws::sdk::Client& elbv2;
    aws::CloudWatchMetricsCollector& metrics;
    const std::string& region;
    const std::string& tenant_id;
    const std::string& account_id;
    const ScanOptions& options;
    TimePoint scan_time;
  };
  std::optional<Finding> examine(const Json& balancer, const Context& context) const;
  void skip(const Context& context, const std::string& arn, const std::string& reason) const {
    skip_resource(context.options, logger(), rule_id(), context.region, arn, reason);
  }
};

// ---- scan -------------------------------------------------------------------

std::vector<Finding> IdleLoadBalancer::scan(const AwsSessionInterface& session, const std::string& region,
                                            const std::string& tenant_id, const ScanOptions& options) const {
  const TimePoint scan_time = options.effective_scan_time();
  auto elbv2 = session.client("elbv2", in_region(region));
  auto sts = session.client("sts", in_region(region));
  const std::string account_id = caller_account(*sts);
  aws::CloudWatchMetricsCollector metrics(session, region);
  const Context context{*elbv2, metrics, region, tenant_id, account_id, options, scan_time};

  std::vector<Finding> findings;
  std::size_t position = 0;
  for (const Json& page : elbv2->paginate("describe_load_balancers", Json::object())) {
    for (const Json& balancer : optional_list(page, "LoadBalancers")) {
      ++position;
      auto finding = examine_or_skip(options, logger(), rule_id(), region, balancer, "LoadBalancerArn",
                                     position, [&] { return examine(balancer, context); });
      if (finding) findings.push_back(std::move(*finding));
    }
  }
  return findings;
}

// One finding for an idle load balancer; none when it is exempt, parked or in
// use, or when one of its reads failed (then it is skipped and named).
std::optional<Finding> IdleLoadBalancer::examine(const Json& balancer, const Context& context) const {
  const std::string arn = required_text(balancer, "LoadBalancerArn");
  const std::string name = optional_text(balancer, "LoadBalancerName");
  const std::string lb_type = lower(optional_text(balancer, "Type", "application"));
  const std::optional<TimePoint> created = optional_time(balancer, "CreatedTime");

  const TagRead tag_read = read_tags("DescribeTags", [&] {
    const Json reply = context.elbv2.call("describe_tags", Json{{"ResourceArns", Json::array({arn})}});
    for (const Json& description : optional_list(reply, "TagDescriptions")) {
      if (description.is_object() && description.value("ResourceArn", Json()) == arn)
        return _extract_tags(optional_list(description, "Tags"));
    }
    return Json::object();
  });
  if (exempt_or_parked(context.options.exemption_checker, tag_read, context.scan_time)) return std::nullopt;

  Json target_groups;
  try {
    target_groups =
        paged_list(context.elbv2, "describe_target_groups", Json{{"LoadBalancerArn", arn}}, "TargetGroups");
  } catch (const aws::sdk::SdkError& error) {
    skip(context, arn, failure_text("DescribeTargetGroups", error));
    return std::nullopt;
  }
  const bool no_target_groups = target_groups.empty();
  std::int64_t total_targets = 0;
  std::int64_t healthy_count = 0;
  std::optional<std::string> health_failure;
  for (const Json& group : target_groups) {
    const std::string group_arn = required_text(group, "TargetGroupArn");
    try {
      const Json reply = context.elbv2.call("describe_target_health", Json{{"TargetGroupArn", group_arn}});
      for (const Json& description : optional_list(reply, "TargetHealthDescriptions")) {
        ++total_targets;
        const Json health = description.value("TargetHealth", Json::object());
        if (optional_text(health, "State") == "healthy") ++healthy_count;
      }
    } catch (const aws::sdk::SdkError& error) {
      if (!health_failure) health_failure = failure_text("DescribeTargetHealth", error);
    }
  }
  // One healthy target settles it; without one, an unread group might hold one.
  if (healthy_count > 0) return std::nullopt;
  if (health_failure) {
    skip(context, arn, *health_failure);
    return std::nullopt;
  }

  const TrafficMetric metric = traffic_metric(lb_type);
  const aws::AverageAndMax traffic = context.metrics.fetch_average_and_max(
      std::string(metric.namespace_), std::string(metric.metric),
      {{"LoadBalancer", _get_lb_name_from_arn(arn)}}, _LOOKBACK_DAYS, context.scan_time);
  if (!traffic.ok()) {
    skip(context, arn, failure_text("GetMetricStatistics " + std::string(metric.metric), *traffic.error));
    return std::nullopt;
  }
  const bool no_requests = !traffic.maximum || *traffic.maximum == 0.0;
  if (!no_target_groups && !no_requests) return std::nullopt;
  const Json& tags = tag_read.for_finding(context.options, logger(), rule_id(), context.region, arn);

  Confidence confidence = ConfidenceEngine().evaluate({
      {.name = "no_targets", .value = no_target_groups, .weight = 0.4, .score = no_target_groups ? 1.0 : 0.0},
      {.name = "no_healthy_targets", .value = true, .weight = 0.3, .score = 1.0},
      {.name = "no_requests", .value = no_requests, .weight = 0.3, .score = no_requests ? 1.0 : 0.0},
  });
  const SignalQualityResult age = assess_resource_age(created, context.scan_time, _LOOKBACK_DAYS);
  if (confidence == Confidence::HIGH && !age.is_sufficient) confidence = Confidence::MEDIUM;

  const ListPrice hourly = _get_lb_hourly_price(lb_type, context.region);
  const double monthly = hourly.usd * _HOURS_PER_MONTH;
  std::optional<double> adjusted;
  if (context.options.cost_estimator != nullptr)
    adjusted = context.options.cost_estimator->apply_discount(monthly);

  Json evidence = Json::object();
  evidence["lb_name"] = name;
  evidence["lb_type"] = lb_type;
  evidence["target_group_count"] = static_cast<std::int64_t>(target_groups.size());
  evidence["healthy_target_count"] = healthy_count;
  evidence["total_target_count"] = total_targets;
  evidence["no_requests_14d"] = no_requests;
  evidence["age_days"] = py_round(age.observed, 1);
  evidence["age_coverage_ratio"] = py_round(age.coverage_ratio, 3);
  evidence["age_coverage_sufficient"] = age.is_sufficient;
  evidence["lookback_days"] = _LOOKBACK_DAYS;
  evidence[EvidenceKeys::BLAST_RADIUS_REASON] = kBlastRadiusReason;
  evidence[EvidenceKeys::COST_ESTIMATE_QUALITY] = EvidenceKeys::QUALITY_APPROXIMATE;
  if (!age.reason.empty()) evidence["confidence_downgrade_reason"] = age.reason;
  hourly.note_source(evidence);

  return Finding({
      .tenant_id = context.tenant_id,
      .cloud = Cloud::AWS,
      .account_id = context.account_id,
      .region = context.region,
      .resource_id = arn,
      .resource_type = resource_type(),
      .rule_id = rule_id(),
      .category = category(),
      .confidence = confidence,
      .evidence = std::move(evidence),
      .tags = tags,
      .blast_radius = BlastRadiusLevel::MEDIUM,
      .estimated_monthly_waste_usd = monthly,
      .adjusted_monthly_waste_usd = adjusted,
      .ownership_signal = _determine_ownership(tags),
      .scanned_at = iso_format(context.scan_time),
  });
}

// ---- remediation ------------------------------------------------------------

// Values stand inside double quotes and as "--opt=value", so a value starting
// with "-" can never read as an option.
constexpr std::string_view kBashScript = R"txt(#!/bin/bash
# Corvane Remediation — {{rule_id}}
# Resource: {{arn}}
# Est. Monthly Waste: ${{waste}}
#
set -euo pipefail

LB_ARN="{{arn}}"
REGION="{{region}}"

# Approval gate
echo "About to DELETE load balancer $LB_ARN"
read -p "Type YES to confirm: " CONFIRM
if [ "$CONFIRM" != "YES" ]; then
  echo "Aborted."
  exit 0
fi

aws elbv2 delete-load-balancer --load-balancer-arn="$LB_ARN" --region="$REGION"
echo "Deleted load balancer at $(date -u +%Y-%m-%dT%H:%M:%SZ)"
)txt";

constexpr std::string_view kTerraform = R"txt(# Corvane Remediation — {{rule_id}}
# Resource: {{name}}

removed {
  from = aws_lb.idle_{{label}}

  lifecycle {
    destroy = true
  }
}
)txt";

constexpr std::string_view kOpenOps = R"txt(name: "remediate-{{workflow_name}}"
trigger: manual
steps:
  - notify:
      channel: slack
      message: |
        Idle load balancer {{name}} in {{region}}
        Monthly waste: ${{waste}}
  - approve:
      timeout: 48h
      approvers: [resource-owner]
  - execute:
      action: "aws elbv2 delete-load-balancer --load-balancer-arn=\"{{arn}}\" --region=\"{{region}}\""
)txt";

// Throws ValueError for an ARN or name that would have to be cut, TypeError
// for an `lb_name` that is not text.
Remediation IdleLoadBalancer::generate_remediation(const Finding& finding) const {
  const std::string raw_name = optional_text(finding.evidence, "lb_name");
  const ArtifactValue name = ArtifactValue::identifier(raw_name);
  const bool unnamed = name.str().empty();
  const ArtifactValues values = {
      {"rule_id", ArtifactValue::text(rule_id())},
      {"arn", ArtifactValue::identifier(finding.resource_id)},
      {"region", ArtifactValue::text(finding.region)},
      {"waste", ArtifactValue::waste(finding.estimated_monthly_waste_usd)},
      {"name", name},
      {"label", unnamed ? ArtifactValue::text("unknown") : ArtifactValue::address(raw_name)},
      {"workflow_name", unnamed ? ArtifactValue::text("lb") : name},
  };
  return Remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = render_artifact(kBashScript, values),
      .terraform = render_artifact(kTerraform, values),
      .openops = render_artifact(kOpenOps, values),
      .preconditions = {"No DNS records point to this load balancer", "No active connections remain"},
      .estimated_effort_minutes = 20,
      .rollback_steps = {"Recreate load balancer with same listener and target group configuration"},
      .reversible = true,
      .risk_summary = "None — load balancer has no active targets",
  };
}

}  // namespace
}  // namespace corvane::rules::idle

CORVANE_RULE_PLUGIN(corvane::rules::idle::IdleLoadBalancer)
