// AWS-ELASTICACHE-001: ElastiCache clusters running for 90 days or more
// whose node type no active reserved cache node of the region covers.
// Advisory only.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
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
#include "corvane/rules/listed_price.h"
#include "corvane/rules/registry.h"
#include "corvane/rules/rule_helpers.h"

namespace corvane::rules::commitment {
namespace {

spdlog::logger& logger() {
  static const auto instance = log::get("corvane.rules.commitment_mismatch.unreservedcache");
  return *instance;
}

constexpr double _MIN_AGE_DAYS = 90;
constexpr double kFullAgeDays = 180;
constexpr double _RESERVED_SAVINGS_FRACTION = 0.3;
constexpr double kHoursPerMonth = 730;
// US dollars per node-hour on demand in us-east-1. They stand in only for a
// node type the pricing snapshot's "elasticache_node" section does not price
// in the region; a type neither prices gets no waste figure rather than a
// guessed one.
const std::map<std::string, double, std::less<>>& hourly_prices() {
  static const std::map<std::string, double, std::less<>> prices = {
      {"cache.t3.micro", 0.017}, {"cache.t3.small", 0.034},  {"cache.t3.medium", 0.068},
      {"cache.m5.large", 0.154}, {"cache.m5.xlarge", 0.308}, {"cache.m5.2xlarge", 0.616},
      {"cache.r5.large", 0.206}, {"cache.r5.xlarge", 0.412}, {"cache.r5.2xlarge", 0.824},
  };
  return prices;
}

constexpr std::string_view kBlastRadiusReason =
    "Purchasing reserved nodes is a commitment decision. No resource changes needed.";

// True when "Owner", else "owner", else "team" holds a non-empty value.
bool has_owner_tag(const Json& tags) {
  for (const char* key : {"Owner", "owner", "team"}) {
    const auto it = tags.find(key);
    if (it != tags.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) return true;
  }
  return false;
}

class ElastiCacheClustersWithoutReservedNodes final
    : public DescribedRule<ElastiCacheClustersWithoutReservedNodes> {
 public:
  static RuleDescriptor describe() {
    return {
        .rule_id = "AWS-ELASTICACHE-001",
        .resource_type = "elasticache:cluster",
        .category = Category::COMMITMENT_MISMATCH,
        .cloud = Cloud::AWS,
        .required_permissions = permissions_or_none("AWS-ELASTICACHE-001"),
        .api_calls =
            {
                ApiCallDescriptor("elasticache", "describe_reserved_cache_nodes", kFixedCall, 1,
                                  "Paginated list of active reserved cache nodes"),
                ApiCallDescriptor("elasticache", "describe_cache_clusters", kFixedCall, 1,
                                  "Paginated list of all cache clusters"),
                ApiCallDescriptor("elasticache", "list_tags_for_resource", kPerResourceCall, 1,
                                  "Tag fetch per flagged cluster"),
            },
    };
  }

  std::vector<Finding> scan(const AwsSessionInterface& session, const std::string& region,
                            const std::string& tenant_id, const ScanOptions& options) const override;
  Remediation generate_remediation(const Finding& finding) const override;
  // MEDIUM for every cluster: a purchase decision, nothing changes. Reads nothing.
  BlastRadiusLevel assess_blast_radius(const AwsSessionInterface&, const Json&,
                                       const std::string&) const override {
    return BlastRadiusLevel::MEDIUM;
  }

 private:
  struct Context {
    aws::sdk::Client& elasticache;
    const std::set<std::string>& reserved_types;
    const std::string& region;
    const std::string& tenant_id;
    const ScanOptions& options;
    TimePoint scan_time;
  };
  std::optional<Finding> examine(const Json& cluster, const Context& context) const;
};

// ---- scan -------------------------------------------------------------------

// Logs `warning` and records the listing that failed, so the region is not
// taken for one without clusters to report.
void listing_failed(const ScanOptions& options, std::string_view warning, const std::string& what,
                    std::string_view operation, const std::exception& error) {
  logger().warn("{}", warning);
  if (options.skipped != nullptr) options.skipped->add(what, failure_text(operation, error));
}

bool is_listing_failure(const std::exception& error) {
  return dynamic_cast<const aws::sdk::SdkError*>(&error) != nullptr || is_malformed_record(error);
}

std::vector<Finding> ElastiCacheClustersWithoutReservedNodes::scan(const AwsSessionInterface& session,
                                                                   const std::string& region,
                                                                   const std::string& tenant_id,
                                                                   const ScanOptions& options) const {
  const TimePoint scan_time = options.effective_scan_time();
  auto elasticache = session.client("elasticache", in_region(region));

  // A single active reservation of a node type covers every cluster of that type.
  std::set<std::string> reserved_types;
  try {
    for (const Json& page : elasticache->paginate("describe_reserved_cache_nodes", Json::object())) {
      for (const Json& node : optional_list(page, "ReservedCacheNodes")) {
        if (optional_text(node, "State") == "active")
          reserved_types.insert(optional_text(node, "CacheNodeType"));
      }
    }
  } catch (const std::exception& error) {
    if (!is_listing_failure(error)) throw;
    listing_failed(
        options, "AWS-ELASTICACHE-001: Could not describe reserved cache nodes — skipping reservation check",
        "elasticache:reserved-cache-nodes", "DescribeReservedCacheNodes", error);
    return {};
  }

  std::vector<Json> clusters;
  try {
    for (const Json& page :
         elasticache->paginate("describe_cache_clusters", Json{{"ShowCacheNodeInfo", false}})) {
      for (const Json& cluster : optional_list(page, "CacheClusters")) clusters.push_back(cluster);
    }
  } catch (const std::exception& error) {
    if (!is_listing_failure(error)) throw;
    listing_failed(options, "AWS-ELASTICACHE-001: Could not describe cache clusters — skipping",
                   "elasticache:cache-clusters", "DescribeCacheClusters", error);
    return {};
  }

  const Context context{*elasticache, reserved_types, region, tenant_id, options, scan_time};
  std::vector<Finding> findings;
  std::size_t position = 0;
  for (const Json& cluster : clusters) {
    ++position;
    auto finding = examine_or_skip(options, logger(), rule_id(), region, cluster, "CacheClusterId", position,
                                   [&] { return examine(cluster, context); });
    if (finding) findings.push_back(std::move(*finding));
  }
  return findings;
}

// One finding for a running cluster of 90 days or more whose node type no
// active reservation covers, or none. A cluster created after the scan time
// (organization scans run long) is younger than 90 days: no finding. Throws
// for a malformed record: a creation time that is no date, no node type, a
// node count that is no whole number or below 0.
std::optional<Finding> ElastiCacheClustersWithoutReservedNodes::examine(const Json& cluster,
                                                                        const Context& context) const {
  if (!cluster.is_object()) throw TypeError("CacheClusters entries must be records");
  const std::string status = optional_text(cluster, "CacheClusterStatus");
  if (status != "available" && status != "modifying") return std::nullopt;
  const std::string created = optional_text(cluster, "CacheClusterCreateTime");
  if (created.empty()) return std::nullopt;
  const double age = age_days(parse_iso(created), context.scan_time);
  if (age < _MIN_AGE_DAYS) return std::nullopt;
  const std::string node_type = required_text(cluster, "CacheNodeType");
  if (context.reserved_types.contains(node_type)) return std::nullopt;

  const std::string cluster_id = optional_text(cluster, "CacheClusterId", "unknown");
  const std::int64_t nodes = cluster.contains("NumCacheNodes") && !cluster["NumCacheNodes"].is_null()
                                 ? optional_count(cluster, "NumCacheNodes")
                                 : 1;
  if (nodes < 0) throw ValueError("NumCacheNodes " + std::to_string(nodes) + " is negative");

  // Tags only decide the owner: a cluster whose tags could not be read is
  // reported with no owner known, and the failed read makes the run partial.
  Json tags = Json::object();
  const std::string arn = optional_text(cluster, "ARN");
  if (!arn.empty()) {
    try {
      tags = _extract_tags(optional_list(
          context.elasticache.call("list_tags_for_resource", Json{{"ResourceName", arn}}), "TagList"));
    } catch (const std::exception& error) {
      if (!is_listing_failure(error)) throw;
      record_failed_read(context.options, logger(), rule_id(), context.region, cluster_id,
                         failure_text("ListTagsForResource", error));
      tags = Json::object();
    }
  }
  const bool owned = has_owner_tag(tags);

  std::optional<double> hourly, saving;
  const auto table = hourly_prices().find(node_type);
  const ListedPrice price = listed_unit_price(
      context.options.cost_estimator,
      {"elasticache_node", node_type, table == hourly_prices().end() ? std::nullopt : std::optional(table->second),
       "ElastiCache node type " + node_type},
      context.region, logger());
  if (price.amount) {
    hourly = price.amount;
    saving = py_round(static_cast<double>(nodes) * *hourly * kHoursPerMonth * _RESERVED_SAVINGS_FRACTION, 2);
  }

  const Confidence confidence = ConfidenceEngine().evaluate({
      {.name = "no_reservation", .value = 1, .weight = 0.5, .score = 1.0},
      {.name = "cluster_age_days", .value = age, .weight = 0.3, .score = age >= kFullAgeDays ? 1.0 : 0.6},
      {.name = "ownership", .value = owned ? 1 : 0, .weight = 0.2, .score = owned ? 1.0 : 0.5},
  });

  Json evidence = Json::object();
  evidence["cluster_id"] = cluster_id;
  evidence["cache_node_type"] = node_type;
  evidence["engine"] = optional_text(cluster, "Engine", "unknown");
  evidence["engine_version"] = optional_text(cluster, "EngineVersion", "unknown");
  evidence["num_cache_nodes"] = nodes;
  evidence["cluster_age_days"] = py_round(age, 1);
  evidence["has_reservation"] = false;
  evidence["hourly_price_per_node_usd"] = hourly ? Json(*hourly) : Json(nullptr);
  evidence["lookback_days"] = py_round(age, 0);
  evidence[EvidenceKeys::BLAST_RADIUS_REASON] = kBlastRadiusReason;
  evidence[EvidenceKeys::COST_ESTIMATE_QUALITY] = EvidenceKeys::QUALITY_APPROXIMATE;
  note_price_source(evidence, price.source, node_type);

  return with_proposal(*this,
                       {
                           .tenant_id = context.tenant_id,
                           .cloud = Cloud::AWS,
                           .account_id = context.options.account_id,
                           .region = context.region,
                           .resource_id = cluster_id,
                           .resource_type = resource_type(),
                           .rule_id = rule_id(),
                           .category = category(),
                           .confidence = confidence,
                           .evidence = std::move(evidence),
                           .tags = tags,
                           .blast_radius = BlastRadiusLevel::MEDIUM,
                           .ownership_signal = owned ? OwnershipSignal::OWNED : OwnershipSignal::UNKNOWN,
                           .scanned_at = iso_format(context.scan_time),
                       },
                       saving);
}

// ---- remediation ------------------------------------------------------------

constexpr std::string_view kAdvice = R"txt(# ElastiCache Reserved Node Opportunity
# Cluster:    {{cluster_id}}
# Node type:  {{node_type}}  ({{nodes}} node(s))
# Engine:     {{engine}}
# Cluster age: {{age}} days
#
# Actions to evaluate:
#   1. Purchase a 1-year reserved cache node for this node type
#      (approx. 30-40% savings over on-demand)
#   2. Consider a 3-year term for even greater savings if the
#      workload is expected to run long-term
#   3. Right-size the node type before committing
)txt";

Remediation ElastiCacheClustersWithoutReservedNodes::generate_remediation(const Finding& finding) const {
  const Json& evidence = finding.evidence;
  const ArtifactValues values = {
      {"cluster_id", ArtifactValue::text(evidence_id(evidence, "cluster_id"))},
      {"node_type", ArtifactValue::text(evidence_id(evidence, "cache_node_type"))},
      {"engine", ArtifactValue::text(evidence_id(evidence, "engine"))},
      {"nodes", evidence_number(evidence, "num_cache_nodes", 1)},
      {"age", evidence_number(evidence, "cluster_age_days", "?")},
  };
  return advisory_alert(
      render_artifact(kAdvice, values),
      {"Review workload forecast for 1-3 year commitment",
       "Compare reserved node pricing across payment options (no-upfront, partial-upfront, all-upfront)",
       "Check if cluster node type is still appropriate (right-size before reserving)"},
      30,
      "Purchasing reserved nodes is a commitment decision. No resource changes. AWS offers 1-year and 3-year "
      "terms.");
}

}  // namespace
}  // namespace corvane::rules::commitment

CORVANE_RULE_PLUGIN(corvane::rules::commitment::ElastiCacheClustersWithoutReservedNodes)
