// AWS-NGW-001: available NAT gateways that sent almost nothing out in 14 days.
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
#include "corvane/providers/aws/cloudwatch.h"
#include "corvane/providers/aws/permissions.h"
#include "corvane/remediation/artifact_text.h"
#include "corvane/rules/idle/fallback_price.h"
#include "corvane/rules/paged_reads.h"
#include "corvane/rules/registry.h"
#include "corvane/rules/rule_helpers.h"

namespace corvane::rules::idle {
namespace {

// A function-local static, so the named logger is looked up once on first call and the same
// instance is returned from then on; C++ guarantees that first initialisation happens once even if
// several threads call at the same moment.
spdlog::logger& logger() {
  static const auto instance = log::get("corvane.rules.idle.idlenat");
  return *instance;
}

// Multiplies the hourly list price into the monthly waste. With the fallback price, 0.045 × 730 =
// 32.85, which is the figure the tests expect for us-east-1.
constexpr int _HOURS_PER_MONTH = 730;
// US dollars per hour in us-east-1, for regions the snapshot does not price.
constexpr double _NGW_HOURLY_PRICE_FALLBACK = 0.045;
// Used in four places: the minimum gateway age, both metric windows, and the observation_days
// factor. That factor scores 14 / 14.0 = 1.0, so while this stays at 14 the factor always adds its
// full weight.
constexpr int _LOOKBACK_DAYS = 14;
// A gateway is reported only when its summed bytes are strictly below this value, so exactly
// 1048576 gives no finding. The same number is the denominator of the low_bytes_out score and of
// the total_mb_out_14d evidence value.
constexpr std::int64_t _LOW_BYTES_THRESHOLD = 1048576;

// Both metric reads use this namespace, and the scan test checks that it reaches the request
// unchanged.
constexpr std::string_view kNamespace = "AWS/NATGateway";

// This plug-in's pricing snapshot, read at the first price asked and kept
// for the process; thread-safe to make.
const pricing::SnapshotLoader& _get_ngw_snapshot() {
  static const pricing::SnapshotLoader loader;
  return loader;
}

// When the snapshot has a price for the region, that price is returned. Otherwise
// price_or_fallback uses 0.045 and logs the warning, whose {:.4f} format gives the exact text
// "$0.0450/hr" that the price test matches. The warning string is formatted on every call, even
// when the snapshot has a price.
ListPrice _get_ngw_hourly_price(const std::string& region) {
  return price_or_fallback(
      _get_ngw_snapshot,
      {.resource_type = "nat_gateway",
       .fallback = _NGW_HOURLY_PRICE_FALLBACK,
       .lookup = "NAT Gateway",
       .fallback_warning = fmt::format("Using hardcoded fallback price ${:.4f}/hr for NAT Gateway in {}",
                                       _NGW_HOURLY_PRICE_FALLBACK, region)},
      region, logger());
}

// The route tables with a route to the gateway over every page, or absent
// when a page could not be read; then `failure` (when given) says why.
std::optional<std::int64_t> _route_tables_reference_ngw(aws::sdk::Client& ec2, const std::string& ngw_id,
                                                        std::string* failure = nullptr) {
  // One try block covers every page, so the result is all or nothing. If the first page reads and
  // the second throws, no partial count is returned; the result is absent, just as when the first
  // page fails.
  try {
    const Json tables =
        paged_list(ec2, "describe_route_tables",
                   Json{{"Filters", single_filter("route.nat-gateway-id", ngw_id)}}, "RouteTables");
    // The count is the length of the list merged across all pages. An empty first page followed by
    // a page naming rtb-1 gives 1, not 0.
    return static_cast<std::int64_t>(tables.size());
  } catch (const std::exception& error) {
    // Produces reasons such as "DescribeRouteTables failed (UnauthorizedOperation)", which the
    // scan test expects word for word in the failed-read record and the warning.
    if (failure != nullptr) *failure = failure_text("DescribeRouteTables", error);
    return std::nullopt;
  }
}

// The level and reason of a route-table count. A failed check proves no
// absence of routes, so it keeps the level that routes would give.
struct Dependencies {
  BlastRadiusLevel level;
  std::string reason;
};

// Three cases. An absent count gives HIGH, because a failed check cannot show there are no routes.
// A count above zero gives HIGH with the count in the reason, for example 2 gives "Referenced by 2
// route table(s)". Zero gives MEDIUM.
Dependencies dependencies_of(std::optional<std::int64_t> route_tables) {
  if (!route_tables) {
    return {BlastRadiusLevel::HIGH, "Route table check failed; references could not be ruled out"};
  }
  if (*route_tables > 0) {
    return {BlastRadiusLevel::HIGH, "Referenced by " + std::to_string(*route_tables) + " route table(s)"};
  }
  return {BlastRadiusLevel::MEDIUM, "Not referenced in any route tables"};
}

class IdleNATGateway final : public DescribedRule<IdleNATGateway> {
 public:
  // The ApiCallDescriptor entries list every call scan and examine can make, in order. kFixedCall
  // and kPerResourceCall read back as "fixed" and "per_resource" in the metadata test. If the
  // permissions table has no entry for this rule id, .at throws std::out_of_range.
  static RuleDescriptor describe() {
    return {
        .rule_id = "AWS-NGW-001",
        .resource_type = "ec2:nat-gateway",
        .category = Category::IDLE,
        .cloud = Cloud::AWS,
        .required_permissions = RULE_PERMISSIONS.at("AWS-NGW-001"),
        .api_calls =
            {
                ApiCallDescriptor("sts", "get_caller_identity", kFixedCall, 1, "Resolve account ID"),
                ApiCallDescriptor("ec2", "describe_nat_gateways", kFixedCall, 1,
                                  "Paginated list of available NAT gateways"),
                ApiCallDescriptor("cloudwatch", "get_metric_statistics", kPerResourceCall, 1,
                                  "BytesOutToDestination metric per NAT gateway"),
                ApiCallDescriptor("cloudwatch", "get_metric_statistics", kPerResourceCall, 1,
                                  "ActiveConnectionCount metric per NAT gateway"),
                ApiCallDescriptor("ec2", "describe_route_tables", kPerResourceCall, 1,
                                  "Check if any route tables reference the NAT gateway"),
            },
    };
  }

  std::vector<Finding> scan(const AwsSessionInterface& session, const std::string& region,
                            const std::string& tenant_id, const ScanOptions& options) const override;
  Remediation generate_remediation(const Finding& finding) const override;
  // HIGH while a route table routes to the gateway or the check failed,
  // MEDIUM otherwise. Client creation errors propagate.
  BlastRadiusLevel assess_blast_radius(const AwsSessionInterface& session, const Json& resource,
                                       const std::string& region) const override {
    // The client is created before the id is read, so any error from creating it escapes this
    // method instead of being turned into a level.
    auto ec2 = session.client("ec2", in_region(region));
    // A non-object resource, or one without NatGatewayId, yields an empty id. That empty string is
    // still sent as the filter value, and the blast-radius test checks that it is.
    const std::string ngw_id = resource.is_object() ? optional_text(resource, "NatGatewayId") : "";
    // No failure pointer is passed, so a failed check here is neither logged nor recorded; it only
    // raises the level to HIGH.
    return dependencies_of(_route_tables_reference_ngw(*ec2, ngw_id)).level;
  }

 private:
  // Holds references to locals owned by scan, so a Context must not outlive the scan call that
  // builds it.
  struct Context {
    const AwsSessionInterface& session;
    aws::sdk::Client& ec2;
    aws::CloudWatchMetricsCollector& metrics;
    const std::string& region;
    const std::string& tenant_id;
    const std::string& account_id;
    const ScanOptions& options;
    TimePoint scan_time;
  };
  std::optional<Finding> examine(const Json& gateway, const Context& context) const;
};

// ---- scan -------------------------------------------------------------------

std::vector<Finding> IdleNATGateway::scan(const AwsSessionInterface& session, const std::string& region,
                                          const std::string& tenant_id, const ScanOptions& options) const {
  // Taken once, so the age check, both metric windows and every finding's scanned_at use the same
  // instant.
  const TimePoint scan_time = options.effective_scan_time();
  auto ec2 = session.client("ec2", in_region(region));
  auto sts = session.client("sts", in_region(region));
  // The account is resolved before any gateway is listed. An sts error, like an error while
  // listing, leaves scan as an exception; the tests expect both to end the scan.
  const std::string account_id = caller_account(*sts);
  // One collector serves every gateway in this scan and region.
  aws::CloudWatchMetricsCollector metrics(session, region);
  const Context context{session, *ec2, metrics, region, tenant_id, account_id, options, scan_time};

  std::vector<Finding> findings;
  // A 1-based count across all pages. The test expects a record without an id to be reported as
  // "#8", its position among all gateways listed.
  std::size_t position = 0;
  for (const Json& page :
       ec2->paginate("describe_nat_gateways", Json{{"Filter", single_filter("state", "available")}})) {
    for (const Json& gateway : optional_list(page, "NatGateways")) {
      ++position;
      // In the scan test, a gateway whose examination throws, such as one missing NatGatewayId, is
      // recorded in options.skipped with its reason, and the loop moves on to the next gateway.
      auto finding = examine_or_skip(options, logger(), rule_id(), region, gateway, "NatGatewayId", position,
                                     [&] { return examine(gateway, context); });
      if (finding) findings.push_back(std::move(*finding));
    }
  }
  return findings;
}

// One finding for a gateway under the byte limit; none when it is exempt,
// parked or busy, or when a metric could not be read (then it is skipped).
std::optional<Finding> IdleNATGateway::examine(const Json& gateway, const Context& context) const {
  // Throws when the id is missing; the surrounding examine_or_skip turns that into a skipped
  // record.
  const std::string ngw_id = required_text(gateway, "NatGatewayId");
  // Gateways younger than the 14-day window are passed over. In the tests, gateways with no
  // CreateTime at all are still reported.
  if (!lived_through_window(optional_time(gateway, "CreateTime"), context.scan_time, _LOOKBACK_DAYS))
    return std::nullopt;
  // The tags are extracted once and reused for the exemption checks, the finding's tags and the
  // ownership signal.
  const Json tags = _extract_tags(optional_list(gateway, "Tags"));
  const ExemptionCheckerInterface* checker = context.options.exemption_checker;
  // Both tag checks run before any metric read, so exempt and parked gateways cost no CloudWatch
  // calls, as the scan test counts.
  if (checker != nullptr && checker->is_exempt(to_tag_map(tags), context.scan_time)) return std::nullopt;
  if (checker != nullptr && checker->is_parked(to_tag_map(tags))) return std::nullopt;

  const std::vector<aws::Dimension> dimensions = {{"NatGatewayId", ngw_id}};
  aws::MetricQuery bytes_query;
  bytes_query.statistics = std::vector<std::string>{"Sum"};
  // One datapoint per day, each carrying that day's Sum, across the 14-day window.
  bytes_query.period_seconds = 86400;
  bytes_query.lookback_days = _LOOKBACK_DAYS;
  bytes_query.scan_time = context.scan_time;
  const aws::MetricSeries bytes = context.metrics.fetch_metric_statistics(
      std::string(kNamespace), "BytesOutToDestination", dimensions, bytes_query);
  // A failed bytes read ends the examination before the connection read, so a throttled gateway
  // costs one metric call and is named with the failure reason in the skipped list.
  if (!bytes.ok()) {
    skip_resource(context.options, logger(), rule_id(), context.region, ngw_id,
                  failure_text("GetMetricStatistics BytesOutToDestination", *bytes.error));
    return std::nullopt;
  }
  // The integer 0 until a datapoint carries a "Sum".
  Json total = 0;
  double total_bytes = 0.0;
  for (const Json& datapoint : bytes.datapoints) {
    const auto sum = datapoint.find("Sum");
    // A datapoint without a Sum, or with a null Sum, adds nothing.
    if (sum == datapoint.end() || sum->is_null()) continue;
    // A non-numeric Sum throws TypeError out of examine rather than being ignored.
    if (!sum->is_number()) throw TypeError("Sum must be a number");
    total_bytes += sum->get<double>();
    total = total_bytes;
  }
  // Gateways at or above the limit stop here. They make no connection read and no route check.
  if (total_bytes >= static_cast<double>(_LOW_BYTES_THRESHOLD)) return std::nullopt;

  // Requests the Average and Maximum statistics; only the maximum is used below.
  const aws::AverageAndMax connections = context.metrics.fetch_average_and_max(
      std::string(kNamespace), "ActiveConnectionCount", dimensions, _LOOKBACK_DAYS, context.scan_time);
  if (!connections.ok()) {
    skip_resource(context.options, logger(), rule_id(), context.region, ngw_id,
                  failure_text("GetMetricStatistics ActiveConnectionCount", *connections.error));
    return std::nullopt;
  }
  // A missing maximum, meaning no datapoints, counts the same as a maximum of zero.
  const bool no_connections = !connections.maximum || *connections.maximum == 0.0;

  // The weights sum to 1.0. An idle gateway scores 0.4×1 + 0.4×1 + 0.2×1 = 1.0. A gateway with
  // 200000 bytes and connections scores 0.4×(1 − 200000/1048576) ≈ 0.324, plus 0, plus 0.2, about
  // 0.524; the tests expect HIGH for the first and MEDIUM for the second.
  const Confidence confidence = ConfidenceEngine().evaluate({
      {.name = "low_bytes_out",
       .value = total,
       .weight = 0.4,
       .score = std::max(0.0, 1.0 - total_bytes / static_cast<double>(_LOW_BYTES_THRESHOLD))},
      {.name = "no_active_connections",
       .value = no_connections,
       .weight = 0.4,
       .score = no_connections ? 1.0 : 0.0},
      {.name = "observation_days",
       .value = _LOOKBACK_DAYS,
       .weight = 0.2,
       .score = std::min(_LOOKBACK_DAYS / 14.0, 1.0)},
  });

  // A failed check keeps the finding at HIGH and makes the run partial.
  std::string probe_failure;
  const std::optional<std::int64_t> route_tables =
      _route_tables_reference_ngw(context.ec2, ngw_id, &probe_failure);
  if (!route_tables)
    record_failed_read(context.options, logger(), rule_id(), context.region, ngw_id, probe_failure);
  const Dependencies dependencies = dependencies_of(route_tables);

  const ListPrice hourly = _get_ngw_hourly_price(context.region);
  // For example 0.045 × 730 = 32.85 in us-east-1, or 0.048 × 730 for the snapshot price the tests
  // use in eu-west-1.
  const double monthly = hourly.usd * _HOURS_PER_MONTH;
  std::optional<double> adjusted;
  // With no estimator the adjusted value stays empty. With the test estimator's 0.3 discount,
  // 32.85 becomes 22.995.
  if (context.options.cost_estimator != nullptr)
    adjusted = context.options.cost_estimator->apply_discount(monthly);

  // The tests compare the dumped JSON text, so the order of these keys and the way each number is
  // formatted are part of what the tests check.
  Json evidence = Json::object();
  evidence["ngw_id"] = ngw_id;
  evidence["subnet_id"] = optional_text(gateway, "SubnetId");
  evidence["vpc_id"] = optional_text(gateway, "VpcId");
  evidence["total_bytes_out_14d"] = total;
  // Rounded to two places, so 200000 / 1048576 ≈ 0.1907 is stored as 0.19.
  evidence["total_mb_out_14d"] = py_round(total_bytes / 1048576.0, 2);
  // Null when the connection metric returned no datapoints.
  evidence["max_active_connections"] = connections.maximum ? Json(*connections.maximum) : Json(nullptr);
  // Null when the route check failed, which is different from a count of zero.
  evidence["route_tables_referencing"] = route_tables ? Json(*route_tables) : Json(nullptr);
  evidence["lookback_days"] = _LOOKBACK_DAYS;
  evidence[EvidenceKeys::BLAST_RADIUS_REASON] = dependencies.reason;
  evidence[EvidenceKeys::COST_ESTIMATE_QUALITY] = EvidenceKeys::QUALITY_APPROXIMATE;
  // In the price test, the fallback price adds "price_source": "built-in table, us-east-1", and a
  // snapshot price adds no such key.
  hourly.note_source(evidence);

  // The scan does not attach a remediation to the finding; the tests expect remediation and
  // cumulative_waste_usd to be empty.
  return Finding({
      .tenant_id = context.tenant_id,
      .cloud = Cloud::AWS,
      .account_id = context.account_id,
      .region = context.region,
      .resource_id = ngw_id,
      .resource_type = resource_type(),
      .rule_id = rule_id(),
      .category = category(),
      .confidence = confidence,
      .evidence = std::move(evidence),
      .tags = tags,
      .blast_radius = dependencies.level,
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
# Resource: {{ngw_id}}
# Est. Monthly Waste: ${{waste}}
#
set -euo pipefail

NGW_ID="{{ngw_id}}"
REGION="{{region}}"

# Abort if any route tables still reference this NAT Gateway
RT_COUNT=$(aws ec2 describe-route-tables \
  --filters "Name=route.nat-gateway-id,Values=$NGW_ID" \
  --region="$REGION" \
  --query 'length(RouteTables)' --output text)
if [ "$RT_COUNT" != "0" ] && [ -n "$RT_COUNT" ]; then
  echo "ERROR: $RT_COUNT route table(s) still reference $NGW_ID."
  echo "Remove those routes before deleting this NAT Gateway."
  aws ec2 describe-route-tables \
    --filters "Name=route.nat-gateway-id,Values=$NGW_ID" \
    --region="$REGION" \
    --query 'RouteTables[].RouteTableId' --output text
  exit 1
fi

# Approval gate
echo "About to DELETE NAT Gateway $NGW_ID in $REGION"
echo "WARNING: This will break outbound internet for private subnets using this NGW"
read -p "Type YES to confirm: " CONFIRM
if [ "$CONFIRM" != "YES" ]; then
  echo "Aborted."
  exit 0
fi

aws ec2 delete-nat-gateway --nat-gateway-id="$NGW_ID" --region="$REGION"
echo "Deleted NAT Gateway $NGW_ID at $(date -u +%Y-%m-%dT%H:%M:%SZ)"
)txt";

// ngw_address turns the id into an address-safe name: "nat-0abc12" becomes
// aws_nat_gateway.idle_nat_0abc12. The removed block with destroy = true tells Terraform to
// destroy that resource.
constexpr std::string_view kTerraform = R"txt(# Corvane Remediation — {{rule_id}}
# Resource: {{ngw_id}}

removed {
  from = aws_nat_gateway.idle_{{ngw_address}}

  lifecycle {
    destroy = true
  }
}
)txt";

// Runs only when triggered manually, and the delete step waits for approval by network-team, for
// up to 48h. The CLI values are wrapped in escaped quotes inside the YAML string.
constexpr std::string_view kOpenOps = R"txt(name: "remediate-{{ngw_id}}"
trigger: manual
steps:
  - notify:
      channel: slack
      message: |
        Idle NAT Gateway {{ngw_id}} in {{region}}
        Monthly waste: ${{waste}}
        WARNING: Removing may break private subnet internet access
  - approve:
      timeout: 48h
      approvers: [network-team]
  - execute:
      action: "aws ec2 delete-nat-gateway --nat-gateway-id=\"{{ngw_id}}\" --region=\"{{region}}\""
)txt";

// Throws ValueError for a resource id that would have to be cut.
Remediation IdleNATGateway::generate_remediation(const Finding& finding) const {
  // Each kind of value is cleaned in its own way. identifier turns nat-1;x $(reboot) `id` "q" into
  // nat-1x reboot id q, address gives nat_1x_reboot_id_q, and waste renders an empty estimate as
  // N/A. A 300-character id throws ValueError.
  const ArtifactValues values = {
      {"rule_id", ArtifactValue::text(rule_id())},
      {"ngw_id", ArtifactValue::identifier(finding.resource_id)},
      {"ngw_address", ArtifactValue::address(finding.resource_id)},
      {"region", ArtifactValue::text(finding.region)},
      {"waste", ArtifactValue::waste(finding.estimated_monthly_waste_usd)},
  };
  // Deleting is never marked as automatable, and every artifact needs a confirmation or approval
  // step. Rollback means recreating the gateway and pointing the routes at the new one.
  return Remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = render_artifact(kBashScript, values),
      .terraform = render_artifact(kTerraform, values),
      .openops = render_artifact(kOpenOps, values),
      .preconditions = {"No route tables reference this NAT Gateway",
                        "Private subnets have alternative outbound path or no longer need internet"},
      .estimated_effort_minutes = 15,
      .rollback_steps = {"Recreate NAT Gateway in the same subnet",
                         "Update route tables to point to new NAT Gateway"},
      .reversible = true,
      .risk_summary = "Outbound connectivity loss for private subnets until recreated",
  };
}

}  // namespace
}  // namespace corvane::rules::idle

// Registers the rule so that load_rule can find it in the built plug-in by the id "AWS-NGW-001".
CORVANE_RULE_PLUGIN(corvane::rules::idle::IdleNATGateway)
