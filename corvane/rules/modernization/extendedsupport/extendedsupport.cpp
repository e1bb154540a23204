// AWS-RDS-003: RDS DB instances whose engine major version AWS bills under
// paid Extended Support, with the fee as the monthly waste.
#include <chrono>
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
#include "corvane/rules/price_source.h"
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
// AWS raises the per-vCPU rate in the third support year, except for Aurora
// MySQL, which keeps the first-year rate throughout.
struct ExtendedSupportVersion {
  std::string_view engine;
  std::string_view major_version;
  std::string_view upgrade_target;
  std::string_view billed_from;
  bool third_year_rate = true;
};

constexpr ExtendedSupportVersion kExtendedSupportVersions[] = {
    {"mysql", "5.7", "8.0", "2024-03-01"},  {"aurora-mysql", "5.7", "8.0", "2024-12-01", false},
    {"postgres", "11", "15", "2024-04-01"}, {"aurora-postgresql", "11", "15", "2024-04-01"},
    {"postgres", "12", "16", "2025-03-01"}, {"aurora-postgresql", "12", "16", "2025-03-01"},
    {"postgres", "13", "17", "2026-03-01"}, {"aurora-postgresql", "13", "17", "2026-03-01"},
    {"mysql", "8.0", "8.4", "2026-08-01"},
};

// US dollars per vCPU and month: 0.10 per vCPU-hour over 730 hours in the
// first two support years, 0.20 from the third; the us-east-1 list rates. The
// real fee varies by region, so every estimate is approximate.
constexpr double kExtendedSupportPerVcpuMonthly = 73.0;
constexpr double kThirdYearPerVcpuMonthly = 146.0;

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

// The first day AWS bills the row's version, `years` later (UTC midnight).
TimePoint billing_day(const ExtendedSupportVersion& row, int years = 0) {
  const TimePoint start = parse_iso(std::string(row.billed_from) + "T00:00:00+00:00");
  const std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(start)};
  return TimePoint(std::chrono::sys_days(day + std::chrono::years(years)));
}

// The row of `engine` and `major` billed by `when`, or none.
const ExtendedSupportVersion* extended_support(std::string_view engine, std::string_view major,
                                               TimePoint when) {
  for (const auto& row : kExtendedSupportVersions) {
    if (row.engine == engine && row.major_version == major && billing_day(row) <= when) return &row;
  }
  return nullptr;
}

// The version to upgrade to: the row's target, or, while that target is
// itself billed under Extended Support at `when` (MySQL 8.0 from August
// 2026), the target's own target.
std::string upgrade_target(const ExtendedSupportVersion& row, TimePoint when) {
  std::string_view target = row.upgrade_target;
  while (const ExtendedSupportVersion* billed = extended_support(row.engine, target, when))
    target = billed->upgrade_target;
  return std::string(target);
}

// The support year `when` falls in: 1 from the first billed day, 2 a year
// later, 3 from two years on (and later years bill as the third).
int support_year(const ExtendedSupportVersion& row, TimePoint when) {
  if (when >= billing_day(row, 2)) return 3;
  if (when >= billing_day(row, 1)) return 2;
  return 1;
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
                                 TimePoint scan_time, const ScanOptions& options) const;
};

// ---- scan -------------------------------------------------------------------

std::vector<Finding> RDSExtendedSupport::scan(const AwsSessionInterface& session, const std::string& region,
                                              const std::string& tenant_id,
                                              const ScanOptions& options) const {
  const TimePoint scan_time = options.effective_scan_time();
  return examine_db_instances(session, region, options, logger(), rule_id(),
                              [&](const Json& db, aws::sdk::Client& rds, const std::string& account_id) {
                                return examine(db, rds, region, tenant_id, account_id, scan_time, options);
                              });
}

// One finding for a DB instance whose major version is billed under Extended
// Support at the scan time, or none. Tags are read only for those, after
// every check that needs no read. Throws
// for a malformed record; tags that could not be read exempt nothing.
std::optional<Finding> RDSExtendedSupport::examine(const Json& db, aws::sdk::Client& rds,
                                                   const std::string& region, const std::string& tenant_id,
                                                   const std::string& account_id, TimePoint scan_time,
                                                   const ScanOptions& options) const {
  const ExemptionCheckerInterface* checker = options.exemption_checker;
  const std::string db_id = required_text(db, "DBInstanceIdentifier");
  const std::string engine = optional_text(db, "Engine", "unknown");
  const std::string engine_version = optional_text(db, "EngineVersion", "unknown");
  const std::string instance_class = optional_text(db, "DBInstanceClass", "unknown");

  const auto major = _get_major_version(engine, engine_version);
  if (!major) return std::nullopt;
  const ExtendedSupportVersion* support = extended_support(engine, *major, scan_time);
  if (support == nullptr) return std::nullopt;

  const Json multi_az = db.contains("MultiAZ") ? db["MultiAZ"] : Json(false);
  if (!multi_az.is_boolean()) throw TypeError("MultiAZ must be true or false");

  const TagRead tag_read = db_instance_tags(rds, db);
  if (checker != nullptr && checker->is_exempt(to_tag_map(tag_read.tags()), scan_time)) return std::nullopt;
  const Json& tags = tag_read.for_finding(options, logger(), rule_id(), region, db_id);

  // Aurora Serverless bills the fee per ACU-hour: it has no vCPU count, and
  // the rule states no fee rather than invent one.
  const bool serverless = instance_class == "db.serverless";
  const int vcpus = serverless ? 0 : _estimate_vcpus(instance_class);
  const Json vcpu_figure = serverless ? Json(nullptr) : Json(vcpus);
  const bool known = vcpu_estimates().contains(instance_class);
  const int year = support_year(*support, scan_time);
  const double per_vcpu_monthly =
      year >= 3 && support->third_year_rate ? kThirdYearPerVcpuMonthly : kExtendedSupportPerVcpuMonthly;
  // A Multi-AZ standby is billed as well; an Aurora instance is listed, and
  // billed, on its own.
  const bool with_standby = multi_az.get<bool>() && !engine.starts_with("aurora-");
  const int billed_instances = with_standby ? 2 : 1;
  std::optional<double> monthly_cost;
  if (!serverless) monthly_cost = py_round(vcpus * billed_instances * per_vcpu_monthly, 2);
  const std::string target = upgrade_target(*support, scan_time);

  const Confidence confidence = ConfidenceEngine().evaluate({
      {.name = "extended_support_version", .value = true, .weight = 0.7, .score = 1.0},
      {.name = "vcpu_estimate", .value = vcpu_figure, .weight = 0.3, .score = known ? 1.0 : 0.6},
  });

  Json evidence = Json::object();
  evidence["engine"] = engine;
  evidence["engine_version"] = engine_version;
  evidence["major_version"] = *major;
  evidence["upgrade_target"] = target;
  evidence["instance_class"] = instance_class;
  evidence["estimated_vcpus"] = vcpu_figure;
  evidence["vcpu_estimate_method"] = serverless ? "serverless" : known ? "known" : "heuristic";
  evidence["extended_support_cost_per_vcpu_monthly"] = per_vcpu_monthly;
  evidence["multi_az"] = multi_az;
  evidence["support_year"] = year;
  evidence["billed_instances"] = billed_instances;
  evidence[EvidenceKeys::BLAST_RADIUS_REASON] = "Major version upgrade (" + engine + " " + *major + " -> " +
                                                target +
                                                ") cannot be reversed. Application SQL must be tested first.";
  // The fee varies by region and support year, so no estimate is exact.
  evidence[EvidenceKeys::COST_ESTIMATE_QUALITY] = EvidenceKeys::QUALITY_APPROXIMATE;
  evidence["lookback_days"] = 0;
  if (monthly_cost) note_price_source(evidence, kBuiltInTableUsEast1);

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
      .estimated_monthly_waste_usd = monthly_cost,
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
          "(approximately $0.10/vCPU-hour, $0.20 from the third year; varying by region) until upgrade is "
          "completed.",
  };
}

}  // namespace
}  // namespace corvane::rules::modernization

CORVANE_RULE_PLUGIN(corvane::rules::modernization::RDSExtendedSupport)
