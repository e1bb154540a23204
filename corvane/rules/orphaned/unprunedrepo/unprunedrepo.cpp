// AWS-ECR-001: ECR repositories of the region without a lifecycle policy.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/base/log.h"
#include "corvane/base/pyfloat.h"
#include "corvane/core/base_rule.h"
#include "corvane/core/confidence.h"
#include "corvane/providers/aws/permissions.h"
#include "corvane/providers/aws/sdk/errors.h"
#include "corvane/remediation/artifact_text.h"
#include "corvane/remediation/aws_names.h"
#include "corvane/rules/price_source.h"
#include "corvane/rules/registry.h"
#include "corvane/rules/rule_helpers.h"
#include "corvane/rules/tag_lists.h"

namespace corvane::rules::orphaned {
namespace {

// Returns one logger for the whole rule, created on first use through a function-local static, so
// every repository's warnings go to the same named channel.
spdlog::logger& logger() {
  static const auto instance = log::get("corvane.rules.orphaned.unprunedrepo");
  return *instance;
}

// US dollars per GB-month of image data, the same in every region.
constexpr double _ECR_COST_PER_GB = 0.1;

// 2^30 bytes, so "GB" here is a binary gigabyte: 5 × 2^30 bytes of images gives size_gb exactly
// 5.0 and, at 0.1 per GB, a monthly figure of 0.5.
constexpr double kBytesPerGb = 1073741824.0;

// Stored in every finding's evidence as the blast-radius reason, alongside the constant LOW level
// this rule always reports.
constexpr std::string_view kReason =
    "Adding a lifecycle policy prunes old images; active images referenced by running containers are not "
    "affected";

// The creation time as evidence text: a date-time in ISO 8601 form, any
// other non-empty text as it is, else null.
Json creation_text(const Json& repo) {
  const std::string created = optional_text(repo, "createdAt");
  if (created.empty()) return nullptr;
  try {
    // Parsing and re-formatting normalises a valid date-time, as in "2024-03-01T12:00:00+00:00";
    // only text parse_iso rejects with invalid_argument is passed through raw.
    return iso_format(parse_iso(created));
  } catch (const std::invalid_argument&) {
    return created;
  }
}

// Flags regional ECR repositories that have no lifecycle policy, pricing their stored images as
// monthly waste, and proposes a policy that expires untagged images after 14 days.
class ECRNoLifecyclePolicy final : public DescribedRule<ECRNoLifecyclePolicy> {
 public:
  // The required permissions come from the shared RULE_PERMISSIONS table, or an empty list if it
  // has no entry for this id; api_calls describes the call cost per scan, and the test pins both
  // lists exactly.
  static RuleDescriptor describe() {
    return {
        .rule_id = "AWS-ECR-001",
        .resource_type = "ecr:repository",
        .category = Category::ORPHANED,
        .cloud = Cloud::AWS,
        .required_permissions =
            RULE_PERMISSIONS.contains("AWS-ECR-001") ? RULE_PERMISSIONS.at("AWS-ECR-001") : PermissionList{},
        .api_calls =
            {
                ApiCallDescriptor("sts", "get_caller_identity", kFixedCall, 1),
                ApiCallDescriptor("ecr", "describe_repositories", kFixedCall, 1,
                                  "Paginated; returns all ECR repositories in the region"),
                ApiCallDescriptor("ecr", "list_tags_for_resource", kPerResourceCall, 1,
                                  "1 call per repository for exemption/ownership check"),
                ApiCallDescriptor("ecr", "get_lifecycle_policy", kPerResourceCall, 1,
                                  "1 call per repository to check for lifecycle policy"),
                ApiCallDescriptor("ecr", "describe_images", kPerResourceConditionalCall, 1,
                                  "Paginated; 1+ calls per repository without a lifecycle policy to "
                                  "calculate image count and total size"),
            },
    };
  }

  std::vector<Finding> scan(const AwsSessionInterface& session, const std::string& region,
                            const std::string& tenant_id, const ScanOptions& options) const override;
  Remediation generate_remediation(const Finding& finding) const override;
  // Fixed at LOW whatever the session, resource or region, matching the blast_radius every finding
  // of this rule carries.
  BlastRadiusLevel assess_blast_radius(const AwsSessionInterface&, const Json&,
                                       const std::string&) const override {
    return BlastRadiusLevel::LOW;
  }

 private:
  // Evaluates one repository record and returns at most one finding; its exceptions are left for
  // examine_or_skip in scan to handle.
  std::optional<Finding> _evaluate_repo(const Json& repo, aws::sdk::Client& ecr, const std::string& region,
                                        const std::string& tenant_id, const std::string& account_id,
                                        TimePoint scan_time, const ScanOptions& options) const;
};

// ---- scan -------------------------------------------------------------------

std::vector<Finding> ECRNoLifecyclePolicy::scan(const AwsSessionInterface& session, const std::string& region,
                                                const std::string& tenant_id,
                                                const ScanOptions& options) const {
  // Taken once, so every finding's scanned_at and every exemption check in this scan use the same
  // instant.
  const TimePoint scan_time = options.effective_scan_time();
  auto ecr = session.client("ecr", in_region(region));
  auto sts = session.client("sts", in_region(region));
  // The account id is resolved once per scan before any listing; an STS failure here ends the
  // scan.
  const std::string account_id = caller_account(*sts);

  // A listing that cannot even start is no empty region: the run fails.
  std::optional<aws::sdk::Paginator> pages;
  try {
    pages.emplace(ecr->paginate("describe_repositories"));
  } catch (const std::exception&) {
    logger().warn("AWS-ECR-001: Could not describe ECR repositories — skipping");
    // Rethrowing keeps the original exception, so the caller sees the real failure rather than an
    // empty result for the region.
    throw;
  }

  std::vector<Finding> findings;
  // Counts repositories across all pages, 1-based, and is handed to examine_or_skip with each
  // record.
  std::size_t position = 0;
  for (const Json& page : *pages) {
    for (const Json& repo : optional_list(page, "repositories")) {
      // As the tests show, a ResourceReadError from one repository becomes a skipped item, such as
      // "DescribeImages failed (ThrottlingException)", and the scan goes on with the next record.
      auto finding = examine_or_skip(
          options, logger(), rule_id(), region, repo, "repositoryName", ++position,
          [&] { return _evaluate_repo(repo, *ecr, region, tenant_id, account_id, scan_time, options); });
      if (finding) findings.push_back(std::move(*finding));
    }
  }
  return findings;
}

// A finding for a repository without lifecycle policy, or none when it is
// exempt or has one. A policy or image read the service refuses throws
// ResourceReadError: the repository cannot be judged on a guess. Tags that
// could not be read exempt nothing.
std::optional<Finding> ECRNoLifecyclePolicy::_evaluate_repo(
    const Json& repo, aws::sdk::Client& ecr, const std::string& region, const std::string& tenant_id,
    const std::string& account_id, TimePoint scan_time, const ScanOptions& options) const {
  // A non-object entry is rejected before any per-repository call is made.
  if (!repo.is_object()) throw TypeError("repositories entries must be objects");
  // A missing name falls back to "unknown", and the policy and image calls below are then made
  // under that name, while the tag call uses the ARN.
  const std::string name = optional_text(repo, "repositoryName", "unknown");
  const std::string arn = optional_text(repo, "repositoryArn", "unknown");
  const std::string uri = optional_text(repo, "repositoryUri");

  // Tags are read first because an exemption ends the evaluation before the policy read;
  // tag_map_with_blanks keeps a tag without a value as empty text.
  const TagRead tag_read = read_tags("ListTagsForResource", [&] {
    return tag_map_with_blanks(
        optional_list(ecr.call("list_tags_for_resource", Json{{"resourceArn", arn}}), "tags"));
  });
  const ExemptionCheckerInterface* checker = options.exemption_checker;
  // An exempt repository returns here, so it costs only the tag call, with no policy or image
  // reads.
  if (checker != nullptr && checker->is_exempt(to_tag_map(tag_read.tags()), scan_time)) return std::nullopt;

  try {
    // Any successful reply means a policy exists; its content is not examined.
    ecr.call("get_lifecycle_policy", Json{{"repositoryName", name}});
    return std::nullopt;  // it has a policy
  } catch (const aws::sdk::ClientError& error) {
    // Only LifecyclePolicyNotFoundException means "no policy"; any other error code, such as
    // AccessDeniedException, makes the repository unjudgeable rather than reporting it.
    if (error.code() != "LifecyclePolicyNotFoundException")
      throw ResourceReadError("GetLifecyclePolicy", error);
  }

  // A partial image total would understate the waste: all pages or none.
  std::int64_t image_count = 0;
  std::int64_t total_bytes = 0;
  try {
    for (const Json& page : ecr.paginate("describe_images", Json{{"repositoryName", name}})) {
      for (const Json& image : optional_list(page, "imageDetails")) {
        // A missing size counts as zero, while a negative one is rejected, so the total can only
        // grow with each image.
        const std::int64_t size = optional_count(image, "imageSizeInBytes");
        if (size < 0)
          throw ValueError("imageSizeInBytes " + std::to_string(size) + " is not a size AWS returns");
        ++image_count;
        total_bytes += size;
      }
    }
  } catch (const aws::sdk::ClientError& error) {
    // A ClientError on any page, including a later one after earlier pages were counted, discards
    // the partial counts.
    throw ResourceReadError("DescribeImages", error);
  }
  // Tags are fetched for the finding only after all reads have succeeded; a refused tag read
  // yields an empty object and is recorded as a failed read.
  const Json& tags = tag_read.for_finding(options, logger(), rule_id(), region, name);

  const double size_gb = static_cast<double>(total_bytes) / kBytesPerGb;
  // Rounded to cents: 5 GiB gives 0.5, and 53687091 bytes gives about 0.00499999, which rounds to
  // 0.0 and so yields no estimate below.
  const double monthly = py_round(size_gb * _ECR_COST_PER_GB, 2);
  std::optional<double> estimated, adjusted;
  // Zero or rounded-away waste leaves both figures null, as for an empty repository, so no price
  // source is noted either.
  if (monthly > 0) {
    estimated = monthly;
    // Only an estimator can produce the adjusted figure; in the tests, a 0.2 discount turns 0.5
    // into 0.4, and an estimator without a factor leaves it null.
    if (options.cost_estimator != nullptr) adjusted = options.cost_estimator->apply_discount(monthly);
  }

  // Signals are weighted 0.5, 0.3 and 0.2, with size saturating at 5 GB and count at 50 images; 5
  // GB with 2 images scores 1.0, 1.0 and 0.04, which the tests record as 0.808, or HIGH.
  const Confidence confidence = ConfidenceEngine().evaluate({
      {.name = "no_lifecycle_policy", .value = true, .weight = 0.5, .score = 1.0},
      {.name = "total_size_gb", .value = size_gb, .weight = 0.3, .score = std::min(1.0, size_gb / 5.0)},
      {.name = "image_count",
       .value = image_count,
       .weight = 0.2,
       .score = std::min(1.0, static_cast<double>(image_count) / 50.0)},
  });

  Json evidence = Json::object();
  evidence["repository_name"] = name;
  evidence["repository_uri"] = uri;
  evidence["image_count"] = image_count;
  // Rounded to two places, and still a double, so an empty repository shows 0.0 rather than 0.
  evidence["total_size_gb"] = py_round(size_gb, 2);
  evidence["created_at"] = creation_text(repo);
  evidence["has_lifecycle_policy"] = false;
  evidence["lookback_days"] = 0;
  evidence[EvidenceKeys::BLAST_RADIUS_REASON] = kReason;
  evidence[EvidenceKeys::COST_ESTIMATE_QUALITY] = EvidenceKeys::QUALITY_APPROXIMATE;
  // An empty repository has no figure, so nothing to source.
  if (estimated) note_price_source(evidence, kBuiltInTableUsEast1);

  // The ownership signal depends only on has_owner_key over the finding tags; an "Owner" key with
  // empty text counts as owned, while refused tags (an empty object) count as unowned.
  return Finding({
      .tenant_id = tenant_id,
      .cloud = Cloud::AWS,
      .account_id = account_id,
      .region = region,
      .resource_id = name,
      .resource_type = resource_type(),
      .rule_id = rule_id(),
      .category = category(),
      .confidence = confidence,
      .evidence = std::move(evidence),
      .tags = tags,
      .blast_radius = BlastRadiusLevel::LOW,
      .estimated_monthly_waste_usd = estimated,
      .adjusted_monthly_waste_usd = adjusted,
      .ownership_signal = has_owner_key(tags) ? OwnershipSignal::OWNED : OwnershipSignal::UNOWNED,
      .scanned_at = iso_format(scan_time),
  });
}

// ---- remediation ------------------------------------------------------------

// Values stand in double quotes in every command; the proposal is made only
// for a repository and region AWS could have named.
constexpr std::string_view kBashScript = R"txt(#!/bin/bash
# Corvane — {{rule_id}}: Add lifecycle policy to {{repository}}
set -euo pipefail

POLICY='{"rules":[{"rulePriority":1,"description":"Expire untagged images after 14 days","selection":{"tagStatus":"untagged","countType":"sinceImagePushed","countUnit":"days","countNumber":14},"action":{"type":"expire"}}]}'

read -p "Add lifecycle policy to {{repository}}? Type YES: " CONFIRM
if [ "$CONFIRM" != "YES" ]; then echo "Aborted."; exit 0; fi

aws ecr put-lifecycle-policy --repository-name "{{repository}}" --lifecycle-policy-text "$POLICY" --region "{{region}}"
echo "Lifecycle policy added to {{repository}}"
)txt";

// Every line is a Terraform comment, so the artifact only shows the resource; repository_label is
// the address form of the name, for example team_web_app_2 for team/web.app-2.
constexpr std::string_view kTerraform = R"txt(# Corvane — {{rule_id}}: {{repository}}
# Add lifecycle policy to ECR repository:
# resource "aws_ecr_lifecycle_policy" "{{repository_label}}" {
#   repository = "{{repository}}"
#   policy     = jsonencode({
#     rules = [{
#       rulePriority = 1
#       description  = "Expire untagged images after 14 days"
#       selection = {
#         tagStatus   = "untagged"
#         countType   = "sinceImagePushed"
#         countUnit   = "days"
#         countNumber = 14
#       }
#       action = { type = "expire" }
#     }]
#   })
# }
)txt";

// The action is one single-quoted YAML value; '' is its quote character.
constexpr std::string_view kOpenOps = R"txt(name: "add-lifecycle-{{repository}}"
steps:
  - notify:
      message: "ECR repository {{repository}} has no lifecycle policy"
  - approve:
      timeout: 48h
  - execute:
      action: 'aws ecr put-lifecycle-policy --repository-name "{{repository}}" --region "{{region}}" --lifecycle-policy-text ''...'''
)txt";

// For a finding whose repository or region AWS could not have named.
constexpr std::string_view kNotice = R"txt(name: "review-lifecycle-policy"
steps:
  - notify:
      message: "ECR lifecycle finding names no valid repository and region ({{repository}} in {{region}}); no command was written, check the repository by hand"
)txt";

// Builds the remediation from the finding's evidence and region only, without any AWS call.
Remediation ECRNoLifecyclePolicy::generate_remediation(const Finding& finding) const {
  // Stays "unknown" when the evidence is not an object or has no repository_name; a present but
  // non-text value throws TypeError instead.
  std::string repository = "unknown";
  if (finding.evidence.is_object()) {
    if (const auto it = finding.evidence.find("repository_name"); it != finding.evidence.end()) {
      if (!it->is_string()) throw TypeError("repository_name must be text");
      repository = it->get<std::string>();
    }
  }
  // "text" values are substituted as they stand, while "address" values are rewritten into a
  // Terraform-resource-name form.
  const ArtifactValues values = {
      {"rule_id", ArtifactValue::text(rule_id())},
      {"repository", ArtifactValue::text(repository)},
      {"repository_label", ArtifactValue::address(repository)},
      {"region", ArtifactValue::text(finding.region)},
  };
  // These flags hold only when the name and region pass the checks below; otherwise the tests show
  // a result with no CLI or Terraform text, safe_to_automate false and requires_approval true.
  Remediation proposal{
      .safe_to_automate = true,
      .requires_approval = false,
      .preconditions = {"Review which images are still in use before applying policy",
                        "Ensure CI/CD pipelines tag images appropriately"},
      .estimated_effort_minutes = 10,
      .rollback_steps = {"Delete the lifecycle policy with aws ecr delete-lifecycle-policy"},
      .reversible = true,
      .risk_summary = "Low risk — only prunes untagged images older than 14 days",
  };
  // When both names are valid, the first three templates are filled in; otherwise only kNotice is,
  // which has no execute step.
  return with_artifacts(std::move(proposal),
                        is_ecr_repository_name(repository) && is_region_name(finding.region),
                        {kBashScript, kTerraform, kOpenOps, kNotice}, values);
}

}  // namespace
}  // namespace corvane::rules::orphaned

// Registers the rule for plug-in loading; the tests obtain it by id through load_rule.
CORVANE_RULE_PLUGIN(corvane::rules::orphaned::ECRNoLifecyclePolicy)
