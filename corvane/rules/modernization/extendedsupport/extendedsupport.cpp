// AWS-RDS-003: RDS DB instances whose engine major version AWS bills under
// paid Extended Support, with the fee as the monthly waste.
#include <exception>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/base/log.h"
#include "corvane/base/pyfloat.h"
#include "corvane/core/base_rule.h"
#include "corvane/core/confidence.h"
#include "corvane/providers/aws/permissions.h"
#include "corvane/rules/modernization/db_instances.h"
#include "corvane/rules/registry.h"
#include "corvane/rules/rule_helpers.h"

namespace corvane::rules::modernization {
namespace {

spdlog::logger& logger() {
  static const auto instance = log::get("corvane.rules.modernization.extendedsupport");
  return *instance;
}

// A major version under paid Extended Support from the first day AWS bills it
// (UTC), with the major version to upgrade to. Standard support ends on a
// different day for each engine, so RDS and Aurora have rows of their own.
struct ExtendedSupportVersion {
  std::string_view engine;
  std::string_view major_version;
  std::string_view upgrade_target;
  std::string_view billed_from;
};

constexpr ExtendedSupportVersion kExtendedSupportVersions[] = {
    {"mysql", "5.7", "8.0", "2024-03-01"},  {"aurora-mysql", "5.7", "8.0", "2024-12-01"},
    {"postgres", "11", "15", "2024-04-01"}, {"aurora-postgresql", "11", "15", "2024-04-01"},
    {"postgres", "12", "16", "2025-03-01"}, {"aurora-postgresql", "12", "16", "2025-03-01"},
    {"postgres", "13", "17", "2026-03-01"}, {"aurora-postgresql", "13", "17", "2026-03-01"},
    {"mysql", "8.0", "8.4", "2026-08-01"},
};

// US dollars per vCPU and month (0.10 per vCPU-hour over 730 hours): the
// first-year rate of the large regions; the real fee varies by region and
// support year, so every estimate is approximate.
constexpr double kExtendedSupportPerVcpuMonthly = 73.0;

const std::map<std::string, int, std::less<>>& vcpu_estimates() {
  static const std::map<std::string, int, std::less<>> table = {
      {"db.t2.micro", 1},     {"db.t2.small", 1},     {"db.t2.medium", 2},   {"db.t2.large", 2},
      {"db.t2.xlarge", 4},    {"db.t2.2xlarge", 8},   {"db.t3.micro", 2},    {"db.t3.small", 2},
      {"db.t3.medium", 2},    {"db.t3.large", 2},     {"db.t3.xlarge", 4},   {"db.t3.2xlarge", 8},
      {"db.t4g.micro", 2},    {"db.t4g.small", 2},    {"db.t4g.medium", 2},  {"db.t4g.large", 2},
      {"db.m4.large", 2},     {"db.m4.xlarge", 4},    {"db.m4.2xlarge", 8},  {"db.m4.4xlarge", 16},
      {"db.m4.10xlarge", 40}, {"db.m4.16xlarge", 64}, {"db.m5.large", 2},    {"db.m5.xlarge", 4},
      {"db.m5.2xlarge", 8},   {"db.m5.4xlarge", 16},  {"db.m5.8xlarge", 32}, {"db.m5.12xlarge", 48},
      {"db.m6i.large", 2},    {"db.m6i.xlarge", 4},   {"db.m6i.2xlarge", 8}, {"db.r4.large", 2},
      {"db.r4.xlarge", 4},    {"db.r4.2xlarge", 8},   {"db.r5.large", 2},    {"db.r5.xlarge", 4},
      {"db.r5.2xlarge", 8},   {"db.r6i.large", 2},    {"db.r6i.xlarge", 4},  {"db.r6i.2xlarge", 8},
  };
  return table;
}

// The major version of a MySQL-family ("5.7" of "5.7.44") or
// PostgreSQL-family ("11" of "11.22") engine version; absent for other
// engines and for versions that do not start with digits.
std::optional<std::string> _get_major_version(const std::string& engine, const std::string& version) {
  static const std::regex mysql_major(R"(^(\d+\.\d+))");
  static const std::regex postgres_major(R"(^(\d+))");
  const std::regex* pattern = nullptr;
  if (engine == "mysql" || engine == "aurora-mysql") pattern = &mysql_major;
  if (engine == "postgres" || engine == "aurora-postgresql") pattern = &postgres_major;
  std::smatch match;
  if (pattern == nullptr || !std::regex_search(version, match, *pattern)) return std::nullopt;
  return match[1].str();
}

// The row of `engine` and `major` billed by `when`, or none.
const ExtendedSupportVersion* extended_support(const std::string& engine, const std::string& major,
                                               TimePoint when) {
  for (const auto& row : kExtendedSupportVersions) {
    if (row.engine == engine && row.major_version == major &&
        parse_iso(std::string(row.billed_from) + "T00:00:00+00:00") <= when) {
      return &row;
    }
  }
  return nullptr;
}

// The class's vCPU count from the table, else from its size: N times 4 for
// "<N>xlarge", 2 for large, 4 for xlarge, 2 otherwise.
int _estimate_vcpus(const std::string& instance_class) {
  if (const auto it = vcpu_estimates().find(instance_class); it != vcpu_estimates().end()) return it->second;
  static const std::regex sized(R"((\d+)xlarge)");
  std::smatch match;
  if (std::regex_search(instance_class, match, sized)) {
    const std::string digits = match[1].str();
    // A size beyond any real class is no vCPU count to bill by.
    if (digits.size() > 4) throw ValueError("instance class size out of range: " + instance_class);
    return 4 * std::stoi(digits);
  }
  if (instance_class.ends_with(".large")) return 2;
  if (instance_class.ends_with(".xlarge")) return 4;
  return 2;
}

class RDSExtendedSupport final : public DescribedRule<RDSExtendedSupport> {
 public:
  static RuleDescriptor describe() {
    return {
        .rule_id = "AWS-RDS-003",
        .resource_type = "rds:instance",
        .category = Category::MODERNIZATION,
        .cloud = Cloud::AWS,
        .required_permissions = RULE_PERMISSIONS.at("AWS-RDS-003"),
        .api_calls =
            {
                ApiCallDescriptor("sts", "get_caller_identity", kFixedCall, 1, "Resolve account ID"),
                ApiCallDescriptor("rds", "describe_db_instances", kFixedCall, 1,
                                  "Paginated list of DB instances"),
                ApiCallDescriptor("rds", "list_tags_for_resource", kPerResourceCall, 1,
                                  "Tag fetch per extended-support DB instance"),
            },
    };
  }

  std::vector<Finding> scan(const AwsSessionInterface& session, const std::string& region,
                            const std::string& tenant_id, const ScanOptions& options) const override;
  Remediation generate_remediation(const Finding& finding) const override;
  // HIGH for every DB instance: a major version upgrade cannot be undone. Calls nothing.
  BlastRadiusLevel assess_blast_radius(const AwsSessionInterface&, const Json&,
                                       const std::string&) const override {
    return BlastRadiusLevel::HIGH;
  }

 private:
  std::optional<Finding> examine(const Json& db, aws::sdk::Client& rds, const std::string& region,
                                 const std::string& tenant_id, const std::string& account_id,
                                 TimePoint scan_time, const ExemptionCheckerInterface* checker) const;
};

// ---- scan -------------------------------------------------------------------

std::vector<Finding> RDSExtendedSupport::scan(const AwsSessionInterface& session, const std::string& region,
                                              const std::string& tenant_id,
                                              const ScanOptions& options) const {
  const TimePoint scan_time = options.effective_scan_time();
  return examine_db_instances(session, region, options, logger(), rule_id(),
                              [&](const Json& db, aws::sdk::Client& rds, const std::string& account_id) {
                                return examine(db, rds, region, tenant_id, account_id, scan_time,
                                               options.exemption_checker);
                              });
}

// One finding for a DB instance whose major version is billed under Extended
// Support at the scan time, or none. Tags are read only for those. Throws
// for a malformed record and for a failed tag read (see db_instance_tags).
std::optional<Finding> RDSExtendedSupport::examine(const Json& db, aws::sdk::Client& rds,
                                                   const std::string& region, const std::string& tenant_id,
                                                   const std::string& account_id, TimePoint scan_time,
                                                   const ExemptionCheckerInterface* checker) const {
  const std::string db_id = required_text(db, "DBInstanceIdentifier");
  const std::string engine = optional_text(db, "Engine", "unknown");
  const std::string engine_version = optional_text(db, "EngineVersion", "unknown");
  const std::string instance_class = optional_text(db, "DBInstanceClass", "unknown");

  const auto major = _get_major_version(engine, engine_version);
  if (!major) return std::nullopt;
  const ExtendedSupportVersion* support = extended_support(engine, *major, scan_time);
  if (support == nullptr) return std::nullopt;

  const Json tags = db_instance_tags(rds, db);
  if (checker != nullptr && checker->is_exempt(to_tag_map(tags), scan_time)) return std::nullopt;

  const int vcpus = _estimate_vcpus(instance_class);
  const bool known = vcpu_estimates().contains(instance_class);
  const double monthly_cost = vcpus * kExtendedSupportPerVcpuMonthly;
  const Json multi_az = db.contains("MultiAZ") ? db["MultiAZ"] : Json(false);
  if (!multi_az.is_boolean()) throw TypeError("MultiAZ must be true or false");
  const std::string target(support->upgrade_target);

  const Confidence confidence = ConfidenceEngine().evaluate({
      {.name = "extended_support_version", .value = true, .weight = 0.7, .score = 1.0},
      {.name = "vcpu_estimate", .value = vcpus, .weight = 0.3, .score = known ? 1.0 : 0.6},
  });

  Json evidence = Json::object();
  evidence["engine"] = engine;
  evidence["engine_version"] = engine_version;
  evidence["major_version"] = *major;
  evidence["upgrade_target"] = target;
  evidence["instance_class"] = instance_class;
  evidence["estimated_vcpus"] = vcpus;
  evidence["vcpu_estimate_method"] = known ? "known" : "heuristic";
  evidence["extended_support_cost_per_vcpu_monthly"] = kExtendedSupportPerVcpuMonthly;
  evidence["multi_az"] = multi_az;
  evidence[EvidenceKeys::BLAST_RADIUS_REASON] = "Major version upgrade (" + engine + " " + *major + " -> " +
                                                target +
                                                ") cannot be reversed. Application SQL must be tested first.";
  // The fee varies by region and support year, so no estimate is exact.
  evidence[EvidenceKeys::COST_ESTIMATE_QUALITY] = EvidenceKeys::QUALITY_APPROXIMATE;
  evidence["lookback_days"] = 0;

  return Finding({
      .tenant_id = tenant_id,
      .cloud = Cloud::AWS,
      .account_id = account_id,
      .region = region,
      .resource_id = db_id,
      .resource_type = resource_type(),
      .rule_id = rule_id(),
      .category = category(),
      .confidence = confidence,
      .evidence = std::move(evidence),
      .tags = tags,
      .blast_radius = BlastRadiusLevel::HIGH,
      .estimated_monthly_waste_usd = py_round(monthly_cost, 2),
      .ownership_signal = has_owner_key(tags) ? OwnershipSignal::OWNED : OwnershipSignal::UNOWNED,
      .scanned_at = iso_format(scan_time),
  });
}

// ---- remediation ------------------------------------------------------------

// The evidence value under `key` as plain text; "unknown" when absent.
std::string evidence_word(const Json& evidence, const char* key) {
  const auto it = evidence.find(key);
  if (it == evidence.end()) return "unknown";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// An advisory checklist: it names no resource, so nothing needs sanitising.
Remediation RDSExtendedSupport::generate_remediation(const Finding& finding) const {
  if (!finding.evidence.is_object()) throw TypeError("evidence must be a map");
  const std::string engine = evidence_word(finding.evidence, "engine");
  const std::string major = evidence_word(finding.evidence, "major_version");
  const std::string target = evidence_word(finding.evidence, "upgrade_target");
  return Remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .preconditions =
          {
              "Run RDS upgrade pre-check for " + engine + " " + major + " -> " + target,
              "Test application SQL against " + engine + " " + target + " in non-production",
              "Review AWS RDS version-specific deprecations and breaking changes",
              "Create manual snapshot before upgrade",
          },
      .estimated_effort_minutes = 60,
      .rollback_steps = {"RDS does not support major version downgrade",
                         "Restore from pre-upgrade snapshot if upgrade fails"},
      .reversible = false,
      .risk_summary =
          "Major version upgrade (" + engine + " " + major + " -> " + target +
          ") cannot be reversed. Application SQL must be tested. AWS charges Extended Support fees "
          "($0.10/vCPU-hour) until upgrade is completed.",
  };
}

}  // namespace
}  // namespace corvane::rules::modernization

CORVANE_RULE_PLUGIN(corvane::rules::modernization::RDSExtendedSupport)
