// AWS-SECRETS-001: Secrets Manager secrets not read for 90 days, or never.
// Reads secret metadata only (ListSecrets); never a secret value.
#include <algorithm>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/base/log.h"
#include "corvane/base/pyfloat.h"
#include "corvane/core/base_rule.h"
#include "corvane/core/confidence.h"
#include "corvane/providers/aws/permissions.h"
#include "corvane/rules/price_source.h"
#include "corvane/rules/registry.h"
#include "corvane/rules/rule_helpers.h"
#include "corvane/rules/tag_lists.h"

namespace corvane::rules::orphaned {
namespace {

spdlog::logger& logger() {
  static const auto instance = log::get("corvane.rules.orphaned.dormantsecret");
  return *instance;
}

// US dollars per secret per month, whether it is read or not.
constexpr double _SECRET_COST_PER_MONTH = 0.4;
constexpr double _ACCESS_LOOKBACK_DAYS = 90;
constexpr std::int64_t kLookbackDaysEvidence = 90;
constexpr double kLongUnusedDays = 180;

constexpr std::string_view kReason =
    "Deleting a secret that is still referenced by applications will cause authentication failures. Secret "
    "names "
    "cannot be reused for 7 days after deletion.";

// Presence of any of these keys, whatever the value, makes a secret owned.
constexpr std::string_view kOwnerKeys[] = {"Owner", "owner", "Team", "team", "CreatedBy", "created-by"};

// The time a date field holds as ISO 8601 text, read as UTC when it has no
// zone; nothing when absent or null. ValueError naming the field when it is
// no date.
std::optional<TimePoint> date_of(const Json& secret, const char* key) {
  const std::string text = optional_text(secret, key);
  if (text.empty()) return std::nullopt;
  try {
    return parse_iso(text);
  } catch (const std::invalid_argument&) {
    throw ValueError(std::string(key) + " '" + text + "' is not a date");
  }
}

// Secret names AWS accepts: 1 to 512 of letters, digits and "/_+=.@-".
bool is_secret_name(const std::string& name) {
  static const std::regex kName("[A-Za-z0-9/_+=.@-]{1,512}");
  return std::regex_match(name, kName);
}

class UnusedSecret final : public DescribedRule<UnusedSecret> {
 public:
  static RuleDescriptor describe() {
    return {
        .rule_id = "AWS-SECRETS-001",
        .resource_type = "secretsmanager:secret",
        .category = Category::ORPHANED,
        .cloud = Cloud::AWS,
        .required_permissions = RULE_PERMISSIONS.contains("AWS-SECRETS-001")
                                    ? RULE_PERMISSIONS.at("AWS-SECRETS-001")
                                    : PermissionList{"secretsmanager:ListSecrets"},
        .api_calls =
            {
                ApiCallDescriptor("sts", "get_caller_identity", kFixedCall, 1, "Resolve account ID"),
                ApiCallDescriptor("secretsmanager", "list_secrets", kFixedCall, 1,
                                  "Paginated list of all secrets (includes LastAccessedDate)"),
            },
    };
  }

  std::vector<Finding> scan(const AwsSessionInterface& session, const std::string& region,
                            const std::string& tenant_id, const ScanOptions& options) const override;
  Remediation generate_remediation(const Finding& finding) const override;
  BlastRadiusLevel assess_blast_radius(const AwsSessionInterface&, const Json&,
                                       const std::string&) const override {
    return BlastRadiusLevel::HIGH;
  }

 private:
  std::optional<Finding> _evaluate_secret(const Json& secret, const std::string& region,
                                          const std::string& tenant_id, const std::string& account_id,
                                          TimePoint scan_time, const ScanOptions& options) const;
};

// ---- scan -------------------------------------------------------------------

std::vector<Finding> UnusedSecret::scan(const AwsSessionInterface& session, const std::string& region,
                                        const std::string& tenant_id, const ScanOptions& options) const {
  const TimePoint scan_time = options.effective_scan_time();
  auto secretsmanager = session.client("secretsmanager", in_region(region));
  auto sts = session.client("sts", in_region(region));
  const std::string account_id = caller_account(*sts);

  // A listing that fails on any page leaves the region unjudged: the run
  // fails rather than look clean.
  std::vector<Finding> findings;
  std::size_t position = 0;
  try {
    for (const Json& page : secretsmanager->paginate("list_secrets")) {
      for (const Json& secret : optional_list(page, "SecretList")) {
        auto finding = examine_or_skip(options, logger(), rule_id(), region, secret, "ARN", ++position, [&] {
          return _evaluate_secret(secret, region, tenant_id, account_id, scan_time, options);
        });
        if (finding) findings.push_back(std::move(*finding));
      }
    }
  } catch (const aws::sdk::SdkError& error) {
    logger().warn("AWS-SECRETS-001: Could not list Secrets Manager secrets — skipping: {}", error.what());
    throw;
  }
  return findings;
}

// A finding for a live secret not read for _ACCESS_LOOKBACK_DAYS or never,
// or none. A LastAccessedDate that is no date makes the record malformed:
// "never accessed" is the strongest signal and cannot rest on it.
std::optional<Finding> UnusedSecret::_evaluate_secret(const Json& secret, const std::string& region,
                                                      const std::string& tenant_id,
                                                      const std::string& account_id, TimePoint scan_time,
                                                      const ScanOptions& options) const {
  if (!secret.is_object()) throw TypeError("SecretList entries must be objects");
  if (const auto deleted = secret.find("DeletedDate"); deleted != secret.end() && !deleted->is_null())
    return std::nullopt;

  const std::string name = optional_text(secret, "Name", "unknown");
  const std::string arn = optional_text(secret, "ARN", "unknown");
  // A secret younger than the window was not there to be read for all of it.
  std::optional<TimePoint> created_at;
  try {
    created_at = date_of(secret, "CreatedDate");
  } catch (const ValueError&) {
    // Kept as text in the evidence; its age is unknown.
  }
  if (!lived_through_window(created_at, scan_time, _ACCESS_LOOKBACK_DAYS)) return std::nullopt;
  const Json tags = tag_map_with_blanks(optional_list(secret, "Tags"));
  const ExemptionCheckerInterface* checker = options.exemption_checker;
  if (checker != nullptr && checker->is_exempt(to_tag_map(tags), scan_time)) {
    logger().debug("Skipping exempt secret {}", name);
    return std::nullopt;
  }

  const std::optional<TimePoint> last_access = date_of(secret, "LastAccessedDate");
  std::optional<double> days_since_access;
  if (last_access) days_since_access = age_days(*last_access, scan_time);
  if (days_since_access && *days_since_access < _ACCESS_LOOKBACK_DAYS) return std::nullopt;

  Json created = "";
  if (const std::string text = optional_text(secret, "CreatedDate"); !text.empty()) {
    try {
      created = iso_format(parse_iso(text));
    } catch (const std::invalid_argument&) {
      created = text;
    }
  }
  const auto rotation = secret.find("RotationEnabled");
  const bool rotation_enabled = rotation != secret.end() && rotation->is_boolean() && rotation->get<bool>();

  std::optional<double> adjusted;
  if (options.cost_estimator != nullptr)
    adjusted = options.cost_estimator->apply_discount(_SECRET_COST_PER_MONTH);

  const bool owned = std::any_of(std::begin(kOwnerKeys), std::end(kOwnerKeys),
                                 [&](std::string_view key) { return tags.contains(std::string(key)); });
  const double access_score = !days_since_access || *days_since_access > kLongUnusedDays ? 1.0 : 0.7;
  const Confidence confidence = ConfidenceEngine().evaluate({
      {.name = "no_recent_access", .value = true, .weight = 0.5, .score = access_score},
      {.name = "rotation_disabled",
       .value = !rotation_enabled,
       .weight = 0.2,
       .score = rotation_enabled ? 0.3 : 1.0},
      {.name = "ownership", .value = !owned, .weight = 0.3, .score = owned ? 0.3 : 1.0},
  });

  Json evidence = Json::object();
  evidence["secret_name"] = name;
  evidence["secret_arn"] = arn;
  evidence["last_accessed_date"] = last_access ? Json(iso_format(*last_access)) : Json(nullptr);
  evidence["days_since_access"] = days_since_access ? Json(py_round(*days_since_access, 1)) : Json(nullptr);
  evidence["created_date"] = created;
  evidence["rotation_enabled"] = rotation_enabled;
  evidence["lookback_days"] = kLookbackDaysEvidence;
  evidence[EvidenceKeys::BLAST_RADIUS_REASON] = kReason;
  evidence[EvidenceKeys::COST_ESTIMATE_QUALITY] = EvidenceKeys::QUALITY_EXACT;
  note_price_source(evidence, kBuiltInTableUsEast1);

  return Finding({
      .tenant_id = tenant_id,
      .cloud = Cloud::AWS,
      .account_id = account_id,
      .region = region,
      .resource_id = arn,
      .resource_type = resource_type(),
      .rule_id = rule_id(),
      .category = category(),
      .confidence = confidence,
      .evidence = std::move(evidence),
      .tags = tags,
      .blast_radius = BlastRadiusLevel::HIGH,
      .estimated_monthly_waste_usd = _SECRET_COST_PER_MONTH,
      .adjusted_monthly_waste_usd = adjusted,
      .ownership_signal = owned ? OwnershipSignal::OWNED : OwnershipSignal::UNOWNED,
      .scanned_at = iso_format(scan_time),
  });
}

// ---- remediation ------------------------------------------------------------

// Advisory: checks and a rollback step, nothing to run. The restore command
// a person may paste names the secret in double quotes, and only a name AWS
// could have given.
Remediation UnusedSecret::generate_remediation(const Finding& finding) const {
  std::string name = "unknown";
  if (finding.evidence.is_object()) {
    if (const auto it = finding.evidence.find("secret_name"); it != finding.evidence.end() && it->is_string())
      name = it->get<std::string>();
  }
  const std::string rollback =
      is_secret_name(name)
          ? "Restore the secret within the 7-30 day recovery window using: aws secretsmanager restore-secret "
            "--secret-id \"" +
                name + "\""
          : "Restore the secret within the 7-30 day recovery window with aws secretsmanager restore-secret "
            "(the "
            "finding names no valid secret)";
  return Remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .preconditions = {"Search codebase for references to this secret name/ARN",
                        "Verify no Lambda functions or ECS tasks reference this secret",
                        "Check CloudTrail for recent GetSecretValue API calls"},
      .estimated_effort_minutes = 20,
      .rollback_steps = {rollback},
      .reversible = true,
      .risk_summary =
          "Secret deletion breaks any application referencing it. AWS has a 7-30 day recovery window.",
  };
}

}  // namespace
}  // namespace corvane::rules::orphaned

CORVANE_RULE_PLUGIN(corvane::rules::orphaned::UnusedSecret)
