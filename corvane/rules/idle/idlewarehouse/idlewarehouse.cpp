// AWS-RS-002: available Redshift clusters whose CPU and database connections
// stayed near zero over 14 days of daily statistics.
#include <algorithm>
#include <cstdint>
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
#include "corvane/rules/advisory.h"
#include "corvane/rules/listed_price.h"
#include "corvane/rules/redshift_prices.h"
#include "corvane/rules/registry.h"
#include "corvane/rules/rule_helpers.h"

namespace corvane::rules::idle {
namespace {

// Warnings of its own only about prices and skipped clusters.
spdlog::logger& logger() {
  // The logger is created on first use and then shared by every later call. skip() and the price
  // lookup in _evaluate_cluster write to it.
  static const auto instance = log::get("corvane.rules.idle.idlewarehouse");
  return *instance;
}

// Both metric reads span this many daily periods, and the sample-density check measures datapoints
// against it. Seven datapoints give a coverage of 0.5, and six give 0.429.
constexpr int _LOOKBACK_DAYS = 14;
// Both thresholds are exclusive upper bounds on a mean. A mean CPU of exactly 5.0, or a mean of
// exactly 1.0 connections, makes the cluster busy, while 4.99 and 0.99 still count as idle.
constexpr double _CPU_IDLE_THRESHOLD = 5.0;
constexpr double _CONNECTIONS_THRESHOLD = 1.0;
// The monthly waste is the hourly node price times this fixed number of hours, whatever the
// calendar month.
constexpr double _HOURS_PER_MONTH = 730.0;
// One datapoint per day, in seconds, so each metric returns at most 14 datapoints over the
// lookback.
constexpr long long kDailyPeriod = 86400;
constexpr std::string_view kNamespace = "AWS/Redshift";

constexpr std::string_view kBlastRadiusReason =
    "Redshift clusters hold analytical data. Deletion loses cluster configuration and requires data reload.";

// A scan lists every cluster in the region and filters them by status and tags. It reads CPU, and
// reads connections only when CPU is low. Each finding it builds carries its own advisory
// proposal.
class IdleRedshiftCluster final : public DescribedRule<IdleRedshiftCluster> {
 public:
  // scan() makes these calls in this order. The account lookup and the listing happen once per
  // scan, and the two CloudWatch reads happen per cluster, the second only past the CPU gate.
  // Permissions are looked up by rule id.
  static RuleDescriptor describe() {
    return {
        .rule_id = "AWS-RS-002",
        .resource_type = "redshift:cluster",
        .category = Category::IDLE,
        .cloud = Cloud::AWS,
        .required_permissions = permissions_or_none("AWS-RS-002"),
        .api_calls =
            {
                ApiCallDescriptor("sts", "get_caller_identity", kFixedCall, 1, "Resolve account ID"),
                ApiCallDescriptor("redshift", "describe_clusters", kFixedCall, 1,
                                  "Paginated list of all Redshift clusters"),
                ApiCallDescriptor("cloudwatch", "get_metric_statistics", kPerResourceCall, 1,
                                  "CPUUtilization metric per cluster over 14-day lookback"),
                ApiCallDescriptor("cloudwatch", "get_metric_statistics", kPerResourceCall, 1,
                                  "DatabaseConnections metric per cluster over 14-day lookback"),
            },
    };
  }

  std::vector<Finding> scan(const AwsSessionInterface& session, const std::string& region,
                            const std::string& tenant_id, const ScanOptions& options) const override;
  Remediation generate_remediation(const Finding& finding) const override;
  // HIGH for every cluster; reads nothing.
  BlastRadiusLevel assess_blast_radius(const AwsSessionInterface&, const Json&,
                                       const std::string&) const override {
    return BlastRadiusLevel::HIGH;
  }

 private:
  // This is the per-scan state handed to each cluster evaluation. The fields refer to scan()'s
  // arguments and locals, so a Context is valid only while that scan() call runs.
  struct Context {
    aws::CloudWatchMetricsCollector& metrics;
    const std::string& account_id;
    const std::string& region;
    const std::string& tenant_id;
    const ScanOptions& options;
    TimePoint scan_time;
  };
  std::optional<Finding> _evaluate_cluster(const Json& cluster, const Context& context) const;
  // Records the cluster and reason through skip_resource and returns nullopt, so an evaluation can
  // end with return skip(...).
  std::nullopt_t skip(const Context& context, const std::string& cluster_id,
                      const std::string& reason) const {
    skip_resource(context.options, logger(), rule_id(), context.region, cluster_id, reason);
    return std::nullopt;
  }
  // The daily datapoints of one metric, or the reason the read failed.
  aws::MetricSeries daily(const Context& context, const char* metric, std::vector<std::string> statistics,
                          const std::string& cluster_id) const;
};

// ---- scan -------------------------------------------------------------------

std::vector<Finding> IdleRedshiftCluster::scan(const AwsSessionInterface& session, const std::string& region,
                                               const std::string& tenant_id,
                                               const ScanOptions& options) const {
  // One time is fixed for the whole scan. Every CloudWatch window and every scanned_at come from
  // it, so all findings of a scan agree.
  const TimePoint scan_time = options.effective_scan_time();
  auto redshift = session.client("redshift", in_region(region));
  auto sts = session.client("sts", in_region(region));
  // The account id is resolved once and shared by every finding. If it fails, the scan ends before
  // anything is listed.
  const std::string account_id = caller_account(*sts);
  // One metrics collector serves every cluster in the region.
  aws::CloudWatchMetricsCollector metrics(session, region);
  const Context context{metrics, account_id, region, tenant_id, options, scan_time};

  std::vector<Finding> findings;
  // Counts clusters across all pages, starting at 1, so a cluster without an identifier can still
  // be named by its place in the listing. The tests show the thirteenth as "#13".
  std::size_t position = 0;
  // Pagination sits outside examine_or_skip. A failed listing therefore leaves scan() and ends the
  // whole scan, with no partial result.
  for (const Json& page : redshift->paginate("describe_clusters")) {
    for (const Json& cluster : optional_list(page, "Clusters")) {
      ++position;
      // Each evaluation runs inside examine_or_skip with the cluster's id field and position. A
      // cluster that yields no finding adds nothing.
      auto finding = examine_or_skip(options, logger(), rule_id(), region, cluster, "ClusterIdentifier",
                                     position, [&] { return _evaluate_cluster(cluster, context); });
      if (finding) findings.push_back(std::move(*finding));
    }
  }
  return findings;
}

aws::MetricSeries IdleRedshiftCluster::daily(const Context& context, const char* metric,
                                             std::vector<std::string> statistics,
                                             const std::string& cluster_id) const {
  aws::MetricQuery query;
  query.statistics = std::move(statistics);
  // A daily period over the 14-day lookback, anchored at the scan time. With the tests' scan time,
  // the start time sent is exactly 14 days earlier.
  query.period_seconds = kDailyPeriod;
  query.lookback_days = _LOOKBACK_DAYS;
  query.scan_time = context.scan_time;
  // The only dimension is the cluster identifier, so each call returns one cluster's series.
  return context.metrics.fetch_metric_statistics(std::string(kNamespace), metric,
                                                 {{"ClusterIdentifier", cluster_id}}, query);
}

// One finding for an available cluster that is idle on both metrics; none
// when it is busy, exempt or parked. A cluster whose metrics could not be
// read is skipped and named: a failed read is not an idle cluster.
std::optional<Finding> IdleRedshiftCluster::_evaluate_cluster(const Json& cluster,
                                                              const Context& context) const {
  // Throws when the identifier is missing. The tests show this ends as a skip named by position,
  // with the reason "missing field 'ClusterIdentifier'".
  const std::string cluster_id = required_text(cluster, "ClusterIdentifier");
  // Any status other than available returns before tags or metrics are read, so such clusters cost
  // no CloudWatch call.
  if (optional_text(cluster, "ClusterStatus") != "available") return std::nullopt;

  const Json tags = _extract_tags(optional_list(cluster, "Tags"));
  const ExemptionCheckerInterface* checker = context.options.exemption_checker;
  // Exempt and parked clusters also stop before any metric read. The exemption check also takes
  // the scan time, the parked check only the tags, and both are passed over when no checker is
  // configured.
  if (checker != nullptr && checker->is_exempt(to_tag_map(tags), context.scan_time)) return std::nullopt;
  if (checker != nullptr && checker->is_parked(to_tag_map(tags))) return std::nullopt;

  // CPU is read for every cluster that gets this far. Connections are read only for clusters that
  // pass the CPU gate below.
  const aws::MetricSeries cpu = daily(context, "CPUUtilization", {"Average", "Maximum"}, cluster_id);
  // A failed read becomes a skip whose reason names the call. It is never taken as an idle
  // cluster.
  if (!cpu.ok())
    return skip(context, cluster_id, failure_text("GetMetricStatistics CPUUtilization", *cpu.error));
  const std::vector<double> cpu_averages = statistic_values(cpu.datapoints, "Average");
  const std::vector<double> cpu_maximums = statistic_values(cpu.datapoints, "Maximum");
  // With no Average datapoint there is nothing to judge, so the cluster gets no finding and no
  // skip, and connections are not read.
  if (cpu_averages.empty()) return std::nullopt;
  const double mean_cpu = mean_of(cpu_averages);
  // When no Maximum came back, the reported maximum falls back to the mean of the averages.
  const double max_cpu =
      cpu_maximums.empty() ? mean_cpu : *std::max_element(cpu_maximums.begin(), cpu_maximums.end());
  // The gate uses the mean of the daily averages, not the maximum, so a daily maximum above 5 does
  // not keep a low-mean cluster out of the findings.
  if (mean_cpu >= _CPU_IDLE_THRESHOLD) return std::nullopt;

  const aws::MetricSeries connections = daily(context, "DatabaseConnections", {"Average"}, cluster_id);
  if (!connections.ok())
    return skip(context, cluster_id,
                failure_text("GetMetricStatistics DatabaseConnections", *connections.error));
  const std::vector<double> connection_averages = statistic_values(connections.datapoints, "Average");
  // Unlike CPU, an empty connection series counts as zero connections and lets the cluster
  // through. The density check below then sees zero datapoints.
  const double mean_connections = connection_averages.empty() ? 0.0 : mean_of(connection_averages);
  if (mean_connections >= _CONNECTIONS_THRESHOLD) return std::nullopt;

  const std::string node_type = optional_text(cluster, "NodeType", "unknown");
  // A missing or null NumberOfNodes counts as one node. Any count outside 1 to 1000 throws
  // ValueError out of this method instead of being priced.
  const std::int64_t nodes =
      cluster.value("NumberOfNodes", Json()).is_null() ? 1 : optional_count(cluster, "NumberOfNodes");
  if (nodes < 1 || nodes > 1000)
    throw ValueError("NumberOfNodes " + std::to_string(nodes) + " is not a node count");

  // Node count x node-hour price x hours, in that order.
  const ListedPrice price = listed_unit_price(
      context.options.cost_estimator,
      {"redshift_node", node_type, redshift_node_hourly_price(node_type), "Redshift node type " + node_type},
      context.region, logger());
  std::optional<double> waste, adjusted;
  // Example: 2 nodes × 3.26 × 730 = 4759.6, rounded to cents. Without a price amount the waste
  // stays empty, but the finding is still returned.
  if (price.amount) waste = py_round(static_cast<double>(nodes) * *price.amount * _HOURS_PER_MONTH, 2);
  // The discounted figure exists only when there is both a price and an estimator. The tests give
  // the estimator 0.2, and 4759.6 becomes 3807.68.
  if (waste && context.options.cost_estimator != nullptr)
    adjusted = context.options.cost_estimator->apply_discount(*waste);

  const OwnershipSignal ownership = _determine_ownership(tags);
  // Only mean CPU, mean connections and ownership feed the engine. In the tests, an unowned
  // cluster at 4.99 percent CPU stays HIGH, while an owned one at 3.0 percent comes out MEDIUM.
  Confidence confidence = ConfidenceEngine().evaluate({
      {.name = "low_cpu", .value = mean_cpu, .weight = 0.5, .score = mean_cpu < 2.0 ? 1.0 : 0.7},
      {.name = "low_connections",
       .value = mean_connections,
       .weight = 0.3,
       .score = mean_connections < 0.5 ? 1.0 : 0.7},
      {.name = "ownership",
       .value = ownership == OwnershipSignal::UNOWNED,
       .weight = 0.2,
       .score = ownership == OwnershipSignal::OWNED ? 0.5 : 1.0},
  });
  // The sparser of the two series decides the density count. Seven CPU averages with no connection
  // datapoints count as zero.
  const auto datapoints = static_cast<long long>(std::min(cpu_averages.size(), connection_averages.size()));
  const SignalQualityResult density = assess_sample_density(datapoints, _LOOKBACK_DAYS, 1);
  // Thin data only lowers HIGH to MEDIUM. A MEDIUM or LOW result is left unchanged.
  if (confidence == Confidence::HIGH && !density.is_sufficient) confidence = Confidence::MEDIUM;

  // Keys are inserted in this order, and the tests compare the dumped text. Reordering or renaming
  // keys changes the output they expect.
  Json evidence = Json::object();
  evidence["cluster_identifier"] = cluster_id;
  evidence["node_type"] = node_type;
  evidence["number_of_nodes"] = nodes;
  evidence["avg_cpu_pct"] = py_round(mean_cpu, 2);
  evidence["max_cpu_pct"] = py_round(max_cpu, 2);
  evidence["avg_connections"] = py_round(mean_connections, 2);
  // The two counts are kept apart so the evidence shows which series was thin.
  evidence["cpu_datapoints"] = static_cast<std::int64_t>(cpu_averages.size());
  evidence["connection_datapoints"] = static_cast<std::int64_t>(connection_averages.size());
  evidence[EvidenceKeys::SAMPLE_COVERAGE_RATIO] = py_round(density.coverage_ratio, 3);
  evidence[EvidenceKeys::SAMPLE_DENSITY_SUFFICIENT] = density.is_sufficient;
  evidence["lookback_days"] = _LOOKBACK_DAYS;
  evidence[EvidenceKeys::BLAST_RADIUS_REASON] = kBlastRadiusReason;
  evidence[EvidenceKeys::COST_ESTIMATE_QUALITY] = EvidenceKeys::QUALITY_APPROXIMATE;
  // The downgrade reason is added only when the density check returned one.
  if (!density.reason.empty()) evidence[EvidenceKeys::CONFIDENCE_DOWNGRADE_REASON] = density.reason;
  // In the tests, this adds price_source for a price from the built-in table and unpriced_type for
  // a type with no price. It adds neither when the estimator supplied the price.
  note_price_source(evidence, price.source, node_type);

  // The blast radius is set to HIGH here directly, matching assess_blast_radius without calling
  // it.
  Finding finding({
      .tenant_id = context.tenant_id,
      .cloud = Cloud::AWS,
      .account_id = context.account_id,
      .region = context.region,
      .resource_id = cluster_id,
      .resource_type = resource_type(),
      .rule_id = rule_id(),
      .category = category(),
      .confidence = confidence,
      .evidence = std::move(evidence),
      .tags = tags,
      .blast_radius = BlastRadiusLevel::HIGH,
      .estimated_monthly_waste_usd = waste,
      .adjusted_monthly_waste_usd = adjusted,
      .ownership_signal = ownership,
      .scanned_at = iso_format(context.scan_time),
  });
  // The proposal reads nothing of the finding and is not part of its hash.
  finding.remediation = stamp_proposal_headers(generate_remediation(finding));
  return finding;
}

// ---- remediation ------------------------------------------------------------

// Advisory only, the same for every cluster: no text to run.
Remediation IdleRedshiftCluster::generate_remediation(const Finding&) const {
  // There is no script, so nothing can be automated. Approval is required, and the action is
  // marked irreversible because the only rollback step relies on a final snapshot.
  return Remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = std::nullopt,
      .terraform = std::nullopt,
      .openops = std::nullopt,
      .preconditions = {"Review query history for periodic batch workloads",
                        "Check if cluster is used for DR/testing purposes",
                        "Consider Redshift Serverless as cost-effective alternative"},
      .estimated_effort_minutes = 60,
      .rollback_steps = {"Restore cluster from final snapshot if deleted in error"},
      .reversible = false,
      .risk_summary = "Cluster contains analytical data. Verify no active workloads before taking action.",
  };
}

}  // namespace
}  // namespace corvane::rules::idle

// Registers the class as the plug-in's rule. The tests load it from the plug-in file by its rule
// id.
CORVANE_RULE_PLUGIN(corvane::rules::idle::IdleRedshiftCluster)
