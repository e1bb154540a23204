// AWS-SM-003: SageMaker Studio apps left in service past a staleness
// threshold, priced by their instance type.
#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <regex>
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
#include "corvane/remediation/aws_names.h"
#include "corvane/rules/listed_price.h"
#include "corvane/rules/registry.h"
#include "corvane/rules/rule_helpers.h"

namespace corvane::rules::orphaned {
namespace {

// The logger is made on first use and kept for the process by the function-local static.
spdlog::logger& logger() {
  static const auto instance = log::get("corvane.rules.orphaned.staleapp");
  return *instance;
}

// Hours an app must have been in service before it is reported, unless the rule's "stale_hours"
// threshold overrides it.
constexpr double _STALE_HOURS_THRESHOLD = 24;
// Turns an hourly price into a monthly one. For example, ml.t3.medium at 0.05 per hour × 730 =
// 36.5 a month.
constexpr double _HOURS_PER_MONTH = 730;

// The only app types examine reports, and the only ones generate_remediation accepts for a
// command.
const std::set<std::string>& billable_app_types() {
  static const std::set<std::string> types = {"JupyterServer", "KernelGateway", "JupyterLab", "CodeEditor"};
  return types;
}

// us-east-1 Studio list prices, USD per instance-hour: they stand in only
// for a type the pricing snapshot does not price in the region.
const std::map<std::string, double>& studio_hourly_price() {
  // Only the second argument of listed_unit_price comes from this table; a type missing here gets
  // no listed price from it.
  static const std::map<std::string, double> prices = {
      {"ml.t3.medium", 0.05},    {"ml.t3.large", 0.1},     {"ml.m5.large", 0.115},  {"ml.m5.xlarge", 0.23},
      {"ml.m5.2xlarge", 0.461},  {"ml.c5.large", 0.102},   {"ml.c5.xlarge", 0.204}, {"ml.g4dn.xlarge", 0.736},
      {"ml.g4dn.2xlarge", 0.94}, {"ml.p3.2xlarge", 3.825},
  };
  return prices;
}

// The free instance type of a classic Studio JupyterServer app: it runs no
// billed instance.
constexpr std::string_view kSystemInstanceType = "system";

// Evidence "owner_kind": which of the two names "user_profile_or_space"
// holds, so the proposal names it with the right option.
constexpr std::string_view kOwnerUserProfile = "user_profile";
constexpr std::string_view kOwnerSpace = "space";

// Stored as the blast radius reason of every finding, matching the LOW level set on each finding.
constexpr std::string_view kReason =
    "Deleting a running app closes the user's notebook session; unsaved work in the kernel is lost but "
    "persistent files remain";

// SageMaker's own name forms: domain ids "d-" and up to 61 lower-case
// letters and digits (hyphens between); user profile, space and app names 1
// to 63 letters and digits, hyphens between.
bool is_domain_id(const std::string& id) {
  // regex_match must cover the whole id. Each repetition ends in a lower-case letter or digit, so
  // the id never ends in a hyphen and upper case is refused. For example, "d-abc123" matches and
  // "d-ABC" does not.
  static const std::regex kForm("d-(-*[a-z0-9]){1,61}");
  return std::regex_match(id, kForm);
}
bool is_studio_name(const std::string& name) {
  // Matches 1 to 63 letters or digits, with hyphens only between them. For example, "data-sci"
  // matches, while "-x", "x-" and "" do not.
  static const std::regex kForm("[a-zA-Z0-9](-*[a-zA-Z0-9]){0,62}");
  return std::regex_match(name, kForm);
}

// The rule's metadata comes from describe(); scan and generate_remediation hold the logic.
class StaleSageMakerStudioApp final : public DescribedRule<StaleSageMakerStudioApp> {
 public:
  // describe_app is declared per resource because examine calls it once for each running, billable
  // app past the threshold that has a user profile or space.
  static RuleDescriptor describe() {
    return {
        .rule_id = "AWS-SM-003",
        .resource_type = "sagemaker:app",
        .category = Category::ORPHANED,
        .cloud = Cloud::AWS,
        .required_permissions = RULE_PERMISSIONS.at("AWS-SM-003"),
        .api_calls =
            {
                ApiCallDescriptor("sts", "get_caller_identity", kFixedCall, 1, "Resolve account ID"),
                ApiCallDescriptor("sagemaker", "list_apps", kFixedCall, 1,
                                  "Paginated list of all Studio apps"),
                ApiCallDescriptor("sagemaker", "describe_app", kPerResourceCall, 1,
                                  "Fetch ResourceSpec (instance type) per app"),
            },
    };
  }

  std::vector<Finding> scan(const AwsSessionInterface& session, const std::string& region,
                            const std::string& tenant_id, const ScanOptions& options) const override;
  Remediation generate_remediation(const Finding& finding) const override;
  // The level is fixed: every app is LOW, whatever the session or evidence.
  BlastRadiusLevel assess_blast_radius(const AwsSessionInterface&, const Json&,
                                       const std::string&) const override {
    return BlastRadiusLevel::LOW;
  }

 private:
  // Everything examine needs for one scan. The references point at scan's own locals and
  // arguments, so a Context must not outlive the scan call that built it.
  struct Context {
    aws::sdk::Client& sagemaker;
    const std::string& region;
    const std::string& tenant_id;
    const std::string& account_id;
    const ScanOptions& options;
    TimePoint scan_time;
    double threshold;
  };

  std::optional<Finding> examine(const Json& app, const Context& context) const;
  std::optional<std::string> instance_type_of(const Json& app, const Context& context,
                                              std::string& failure) const;
  double stale_hours(const ScanOptions& options) const;
};

// ---- scan -------------------------------------------------------------------

std::vector<Finding> StaleSageMakerStudioApp::scan(const AwsSessionInterface& session,
                                                   const std::string& region, const std::string& tenant_id,
                                                   const ScanOptions& options) const {
  // The threshold and scan time are fixed once, before listing, so every app in the run is judged
  // against the same values.
  const double threshold = stale_hours(options);
  const TimePoint scan_time = options.effective_scan_time();
  auto sagemaker = session.client("sagemaker", in_region(region));
  auto sts = session.client("sts", in_region(region));
  // The account id is resolved through STS before any listing, and every finding carries it.
  const std::string account_id = caller_account(*sts);
  const Context context{*sagemaker, region, tenant_id, account_id, options, scan_time, threshold};

  std::vector<Finding> findings;
  // A 1-based count of apps across all pages. The first app on the second page continues from the
  // last one on the first.
  std::size_t position = 0;
  for (const Json& page : sagemaker->paginate("list_apps")) {
    for (const Json& app : optional_list(page, "Apps")) {
      // examine runs inside examine_or_skip. Only an app for which it yields a finding is added.
      auto finding = examine_or_skip(options, logger(), rule_id(), region, app, "AppName", ++position,
                                     [&] { return examine(app, context); });
      if (finding) findings.push_back(std::move(*finding));
    }
  }
  return findings;
}

// The "stale_hours" threshold; a value that is not a positive number of
// hours would report every app (or divide by zero), so it is refused with a
// warning and the default used.
double StaleSageMakerStudioApp::stale_hours(const ScanOptions& options) const {
  // The default is 24. A configured 0, a negative number, NaN or infinity all fall back to 24 with
  // the warning; 12 or 0.5 is used as given.
  const double configured = options.threshold(rule_id(), "stale_hours", _STALE_HOURS_THRESHOLD);
  if (std::isfinite(configured) && configured > 0.0) return configured;
  logger().warn("{}: stale_hours threshold must be a positive number of hours, got {}; using 24", rule_id(),
                py_repr(configured));
  return _STALE_HOURS_THRESHOLD;
}

// The app's instance type from DescribeApp, or nothing when it cannot be
// known: the call failed (`failure` then says why), the reply names no
// type, or the app has neither user profile nor space to describe it by.
std::optional<std::string> StaleSageMakerStudioApp::instance_type_of(const Json& app, const Context& context,
                                                                     std::string& failure) const {
  // The DescribeApp request echoes the listing entry's own identifiers; a missing one becomes an
  // empty string.
  const std::string app_name = optional_text(app, "AppName");
  Json params = Json::object();
  params["DomainId"] = optional_text(app, "DomainId");
  params["AppType"] = optional_text(app, "AppType");
  params["AppName"] = app_name;
  // A user profile is preferred over a space, the same choice examine makes for the owner. With
  // neither, no call is made and `failure` stays empty, so no failed read is recorded.
  if (const std::string profile = optional_text(app, "UserProfileName"); !profile.empty()) {
    params["UserProfileName"] = profile;
  } else if (const std::string space = optional_text(app, "SpaceName"); !space.empty()) {
    params["SpaceName"] = space;
  } else {
    return std::nullopt;
  }
  try {
    const Json reply = context.sagemaker.call("describe_app", params);
    // A reply that is not an object, or a ResourceSpec that is not one, counts as naming no type.
    // That is not a failure.
    const Json spec = reply.is_object() ? reply.value("ResourceSpec", Json::object()) : Json::object();
    const std::string type = spec.is_object() ? optional_text(spec, "InstanceType") : "";
    if (!type.empty()) return type;
  } catch (const std::exception& error) {
    // Only a thrown call fills `failure`. An empty type just returns nothing.
    failure = failure_text("DescribeApp", error);
  }
  return std::nullopt;
}

// A finding for an app in service for at least the threshold, or none.
std::optional<Finding> StaleSageMakerStudioApp::examine(const Json& app, const Context& context) const {
  // Throws for a non-object entry, which examine_or_skip receives.
  if (!app.is_object()) throw TypeError("Apps entries must be objects");
  const std::string app_type = optional_text(app, "AppType");
  const std::string status = optional_text(app, "Status");
  const std::string app_name = optional_text(app, "AppName");
  const std::string domain_id = optional_text(app, "DomainId");
  const std::string profile = optional_text(app, "UserProfileName");
  const std::string space = optional_text(app, "SpaceName");
  const std::string owner = !profile.empty() ? profile : space;
  const std::string_view owner_kind = !profile.empty() ? kOwnerUserProfile
                                      : !space.empty() ? kOwnerSpace
                                                       : std::string_view();

  // Apps not in service, or of an unbilled type, are dropped before CreationTime is read, so those
  // entries need no creation time.
  if (status != "InService" || !billable_app_types().contains(app_type)) return std::nullopt;
  const TimePoint created = parse_iso(required_text(app, "CreationTime"));
  // The duration's ticks are divided by 1e6 to give seconds, then by 3600. For example,
  // 129,600,000,000 ticks make 36 hours.
  const double hours = static_cast<double>((context.scan_time - created).count()) / 1e6 / 3600.0;
  // The comparison is inclusive: with a 24-hour threshold, an app up 23.9 hours is skipped and one
  // up exactly 24 hours is reported.
  if (hours < context.threshold) return std::nullopt;

  // A failed DescribeApp leaves the finding without a figure and the run
  // partial, naming the app.
  std::string describe_failure;
  const std::optional<std::string> instance_type = instance_type_of(app, context, describe_failure);
  // For example, "d-abc/alice/JupyterLab/default". With neither profile nor space the middle part
  // is empty: "d-abc//JupyterLab/default".
  const std::string resource_id = domain_id + "/" + owner + "/" + app_type + "/" + app_name;
  if (!describe_failure.empty())
    record_failed_read(context.options, logger(), rule_id(), context.region, resource_id, describe_failure);
  const CostEstimatorInterface* estimator = context.options.cost_estimator;
  std::optional<double> monthly;
  PriceSource source = PriceSource::kNone;
  // An optional without a value never equals "system", so this branch needs a known type. The free
  // system instance gets a zero figure from the snapshot source.
  if (instance_type == kSystemInstanceType) {
    monthly = 0.0;
    source = PriceSource::kSnapshot;
  } else if (instance_type) {
    // The table price is offered only when the type is listed; otherwise listed_unit_price gets no
    // table price for it.
    const auto table = studio_hourly_price().find(*instance_type);
    const ListedPrice price =
        listed_unit_price(estimator,
                          {"sagemaker_studio", *instance_type,
                           table == studio_hourly_price().end() ? std::nullopt : std::optional(table->second),
                           "SageMaker Studio " + *instance_type},
                          context.region, logger());
    // For example, ml.m5.large at 0.115 × 730 = 83.95. When no price is found the monthly figure
    // stays empty.
    if (price.amount) monthly = py_round(*price.amount * _HOURS_PER_MONTH, 2);
    source = price.source;
  }
  std::optional<double> adjusted;
  // A discounted figure exists only when there is both a monthly figure and an estimator. A system
  // app therefore gets the discount applied to 0.
  if (monthly && estimator != nullptr) adjusted = estimator->apply_discount(*monthly);

  // The running-time score saturates at three times the threshold. With 24 hours, 36 hours scores
  // 0.5 and 72 hours or more scores 1.0. The app-type signal is always full.
  const Confidence confidence = ConfidenceEngine().evaluate({
      {.name = "hours_running",
       .value = hours,
       .weight = 0.8,
       .score = std::min(1.0, hours / (3 * context.threshold))},
      {.name = "jupyter_or_kernel", .value = true, .weight = 0.2, .score = 1.0},
  });

  Json evidence = Json::object();
  evidence["app_type"] = app_type;
  evidence["app_name"] = app_name;
  evidence["domain_id"] = domain_id;
  evidence["user_profile_or_space"] = owner;
  // A failed or empty DescribeApp leaves a JSON null here.
  evidence["instance_type"] = instance_type ? Json(*instance_type) : Json(nullptr);
  // Hours are rounded to one decimal for display only; the threshold check and the confidence
  // above used the unrounded value.
  evidence["hours_running"] = py_round(hours, 1);
  evidence["stale_hours_threshold"] = day_count(context.threshold);
  evidence["creation_time"] = iso_format(created);
  evidence["lookback_days"] = 0;
  evidence[EvidenceKeys::BLAST_RADIUS_REASON] = kReason;
  evidence[EvidenceKeys::COST_ESTIMATE_QUALITY] = EvidenceKeys::QUALITY_APPROXIMATE;
  // An empty string when the app has neither owner; generate_remediation then finds no option and
  // writes no command.
  evidence["owner_kind"] = std::string(owner_kind);
  // The price source is recorded only when the instance type is known, which is also the only case
  // with a figure.
  if (instance_type) note_price_source(evidence, source, *instance_type);

  return Finding({
      .tenant_id = context.tenant_id,
      .cloud = Cloud::AWS,
      .account_id = context.account_id,
      .region = context.region,
      .resource_id = resource_id,
      .resource_type = resource_type(),
      .rule_id = rule_id(),
      .category = category(),
      .confidence = confidence,
      .evidence = std::move(evidence),
      .tags = Json::object(),
      .blast_radius = BlastRadiusLevel::LOW,
      .estimated_monthly_waste_usd = monthly,
      .adjusted_monthly_waste_usd = adjusted,
      .ownership_signal = OwnershipSignal::UNKNOWN,
      .scanned_at = iso_format(context.scan_time),
  });
}

// ---- remediation ------------------------------------------------------------

// Every value stands in double quotes; names are SageMaker's own forms, and
// an app of a shared space is named with --space-name.
constexpr std::string_view kBashScript = R"txt(#!/bin/bash
# Corvane — {{rule_id}}: {{app_name}}
set -euo pipefail

read -p "Delete SageMaker Studio app {{app_name}} ({{app_type}})? Type YES: " CONFIRM
if [ "$CONFIRM" != "YES" ]; then echo "Aborted."; exit 0; fi

aws sagemaker delete-app --domain-id "{{domain_id}}" {{owner_option}} "{{owner}}" --app-type "{{app_type}}" --app-name "{{app_name}}" --region "{{region}}"
echo "Delete requested for {{app_name}}. User will need to relaunch to resume work."
)txt";

// The Terraform artifact carries no resource, only a note pointing to the CLI.
constexpr std::string_view kTerraform = R"txt(# Corvane — {{rule_id}}: {{app_name}}
# SageMaker Studio apps are ephemeral session resources and typically
# not managed in Terraform. Prefer the AWS CLI for cleanup.
)txt";

// Shows hours_running as stored in the evidence, rounded to one decimal.
constexpr std::string_view kOpenOps = R"txt(name: "remediate-{{app_name}}"
trigger: manual
steps:
  - notify:
      channel: slack
      message: |
        Stale SageMaker Studio app {{app_name}} ({{app_type}}) in {{region}}
        Running for {{hours}} hours
  - approve:
      timeout: 24h
      approvers: [resource-owner]
  - execute:
      action: 'aws sagemaker delete-app --domain-id "{{domain_id}}" {{owner_option}} "{{owner}}" --app-type "{{app_type}}" --app-name "{{app_name}}" --region "{{region}}"'
)txt";

// Names a command could not carry (neither user profile nor space, or a
// finding whose values were altered): a notice alone.
constexpr std::string_view kNotice = R"txt(name: "review-studio-app"
steps:
  - notify:
      message: "Stale SageMaker Studio app {{app_name}} in {{region}} has no user profile or space a command can name; no command was written, delete it from the Studio console"
)txt";

// Every value is read back from the evidence, not from the scan, so a finding whose evidence was
// altered is judged by these same checks.
Remediation StaleSageMakerStudioApp::generate_remediation(const Finding& finding) const {
  const Json& evidence = finding.evidence;
  // A missing or null key gives "". A non-string gives its JSON text, for example 12 becomes "12".
  const auto text_of = [&](const char* key) -> std::string {
    if (!evidence.is_object()) return "";
    const auto it = evidence.find(key);
    if (it == evidence.end() || it->is_null()) return "";
    return it->is_string() ? it->get<std::string>() : it->dump();
  };
  // Returns the raw JSON node, or null when the key is absent. ArtifactValue::number is given "?"
  // as its other argument.
  const auto number_at = [&](const char* key) -> const Json* {
    if (!evidence.is_object()) return nullptr;
    const auto it = evidence.find(key);
    return it == evidence.end() ? nullptr : &*it;
  };
  const std::string domain_id = text_of("domain_id");
  const std::string app_type = text_of("app_type");
  const std::string app_name = text_of("app_name");
  const std::string owner = text_of("user_profile_or_space");
  const std::string owner_kind = text_of("owner_kind");
  // Any owner kind other than the two known ones gives no option. names_valid is then false.
  const std::string_view owner_option = owner_kind == kOwnerSpace         ? "--space-name"
                                        : owner_kind == kOwnerUserProfile ? "--user-profile-name"
                                                                          : "";

  const ArtifactValues values = {
      {"rule_id", ArtifactValue::text(rule_id())},
      {"domain_id", ArtifactValue::text(domain_id)},
      {"app_type", ArtifactValue::text(app_type)},
      {"app_name", ArtifactValue::text(app_name)},
      {"owner", ArtifactValue::text(owner)},
      {"owner_option", ArtifactValue::text(owner_option)},
      {"region", ArtifactValue::text(finding.region)},
      {"hours", ArtifactValue::number(number_at("hours_running"), "?")},
  };
  Remediation proposal{
      .safe_to_automate = false,
      .requires_approval = true,
      .preconditions = {"User is not actively running notebooks in this app",
                        "Unsaved kernel state has been checkpointed or discarded"},
      .estimated_effort_minutes = 5,
      .rollback_steps = {"User can re-open their Studio workspace and launch a new app",
                         "Persistent files in EFS/S3 are unaffected"},
      .reversible = true,
      .risk_summary =
          "Deleting an app ends the user's active kernel session. Unsaved work in notebook cells "
          "is lost; persistent files in Studio EFS survive.",
  };
  // Every name must have SageMaker's own form, the app type must be billable and the region a
  // region name. For example, a domain id "D-ABC" or an owner "a b" fails, and then kNotice is the
  // one meant to carry no command.
  const bool names_valid = !owner_option.empty() && is_domain_id(domain_id) && is_studio_name(owner) &&
                           is_studio_name(app_name) && billable_app_types().contains(app_type) &&
                           is_region_name(finding.region);
  return with_artifacts(std::move(proposal), names_valid, {kBashScript, kTerraform, kOpenOps, kNotice},
                        values);
}

}  // namespace
}  // namespace corvane::rules::orphaned

// Registers the rule as this plug-in's export, the one load_rule looks up by its rule id.
CORVANE_RULE_PLUGIN(corvane::rules::orphaned::StaleSageMakerStudioApp)
