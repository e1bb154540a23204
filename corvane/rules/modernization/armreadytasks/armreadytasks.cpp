// AWS-ECS-002: task definitions of Fargate services that are not on ARM64,
// whose Graviton platform costs about a fifth less. Advisory only.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/base/log.h"
#include "corvane/core/base_rule.h"
#include "corvane/core/confidence.h"
#include "corvane/providers/aws/permissions.h"
#include "corvane/remediation/aws_names.h"
#include "corvane/rules/ecs_services.h"
#include "corvane/rules/registry.h"
#include "corvane/rules/rule_helpers.h"

namespace corvane::rules::modernization {
namespace {

// Built on the first call and kept for the process; scan, the skip callbacks and
// TagRead::for_finding all log through this one logger.
spdlog::logger& logger() {
  static const auto instance = log::get("corvane.rules.modernization.armreadytasks");
  return *instance;
}

// Stored in every finding's evidence under BLAST_RADIUS_REASON; the scan test compares the dumped
// evidence as text, so any edit here must be matched there.
constexpr std::string_view kBlastRadiusReason =
    "Architecture change from X86_64 to ARM64. Container images must be rebuilt for ARM.";

// A scalar as text: a text itself, a number in its digits.
std::string as_text(const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

// describe() gives fixed metadata, scan() walks the region's services and hands each new Fargate
// task definition to _evaluate_task_definition, and generate_remediation() works from a finding's
// evidence alone, with no AWS call.
class ECSTasksNotUsingGraviton final : public DescribedRule<ECSTasksNotUsingGraviton> {
 public:
  // The order of api_calls is part of the contract: the test compares the whole list, with
  // kFixedCall and kPerResourceCall read back as "fixed" and "per_resource". Permissions are
  // looked up by the rule ID.
  static RuleDescriptor describe() {
    return {
        .rule_id = "AWS-ECS-002",
        .resource_type = "ecs:task-definition",
        .category = Category::MODERNIZATION,
        .cloud = Cloud::AWS,
        .required_permissions = RULE_PERMISSIONS.at("AWS-ECS-002"),
        .api_calls =
            {
                ApiCallDescriptor("sts", "get_caller_identity", kFixedCall, 1, "Resolve account ID"),
                ApiCallDescriptor("ecs", "list_clusters", kFixedCall, 1, "Paginated list of ECS clusters"),
                ApiCallDescriptor("ecs", "list_services", kPerResourceCall, 1,
                                  "Paginated service list per cluster"),
                ApiCallDescriptor("ecs", "describe_services", kPerResourceCall, 1,
                                  "Describe services in batches of 10 per cluster"),
                ApiCallDescriptor(
                    "ecs", "describe_task_definition", kPerResourceCall, 1,
                    "Describe task definition per unique Fargate service (deduplicated by task def ARN)"),
                ApiCallDescriptor("ecs", "list_tags_for_resource", kPerResourceCall, 1,
                                  "Tag fetch per Fargate service"),
            },
    };
  }

  // At most one finding per task definition ARN. Findings come in the order their services are
  // walked.
  std::vector<Finding> scan(const AwsSessionInterface& session, const std::string& region,
                            const std::string& tenant_id, const ScanOptions& options) const override;
  // Builds advice text from finding.evidence only: cluster_name, service_name and task_definition.
  Remediation generate_remediation(const Finding& finding) const override;
  // HIGH for every task definition: the containers change architecture. Reads nothing.
  BlastRadiusLevel assess_blast_radius(const AwsSessionInterface&, const Json&,
                                       const std::string&) const override {
    // Matches the blast_radius that _evaluate_task_definition writes into each finding, so the
    // assessed and the recorded level never differ.
    return BlastRadiusLevel::HIGH;
  }

 private:
  // Bundles one scan's inputs so _evaluate_task_definition takes one argument. Every member but
  // scan_time is a reference to scan()'s parameters or locals, so a Context must not outlive the
  // scan call that built it.
  struct Context {
    aws::sdk::Client& ecs;
    const std::string& region;
    const std::string& tenant_id;
    // Resolved once through STS before any service is walked and copied into every finding.
    const std::string& account_id;
    const ScanOptions& options;
    // A copy. The same instant decides exemption expiry and is written as scanned_at, so all
    // findings of one scan agree.
    TimePoint scan_time;
  };
  std::optional<Finding> _evaluate_task_definition(const std::string& task_def_arn,
                                                   const std::string& service_name,
                                                   const std::string& service_arn,
                                                   const std::string& cluster_name,
                                                   const Context& context) const;
};

// ---- scan -------------------------------------------------------------------

std::vector<Finding> ECSTasksNotUsingGraviton::scan(const AwsSessionInterface& session,
                                                    const std::string& region, const std::string& tenant_id,
                                                    const ScanOptions& options) const {
  // Taken from the options rather than the clock; the tests pass a fixed time and expect it back
  // verbatim in scanned_at.
  const TimePoint scan_time = options.effective_scan_time();
  auto ecs = session.client("ecs", in_region(region));
  auto sts = session.client("sts", in_region(region));
  const std::string account_id = caller_account(*sts);
  // Built only after account_id exists, since it holds a reference to that local.
  const Context context{*ecs, region, tenant_id, account_id, options, scan_time};

  std::vector<Finding> findings;
  // A task definition is judged once per region, through the first Fargate
  // service met that uses it, and counts as seen before it is judged.
  std::set<std::string> seen;
  // Counts every described service, Fargate or not and judged or not, and is passed to
  // examine_or_skip. A service walked after two EC2-backed ones gets position 3.
  std::size_t position = 0;
  // The first callback runs once per described service with its cluster's name. The second runs
  // once per DescribeServices batch that failed; per the tests, batches hold at most ten ARNs.
  for_each_described_service(
      *ecs,
      [&](const Json& service, const std::string& cluster_name, const std::string&) {
        ++position;
        // Failures while reading the service's own fields are named by its serviceArn. Failures
        // while reading its task definition go to the inner call and are named by that ARN.
        auto finding =
            examine_or_skip(options, logger(), rule_id(), region, service, "serviceArn", position, [&] {
              std::optional<Finding> none;
              // Per the tests, EC2-backed services and a lower-case "fargate" launch type stop
              // here, before any task definition is read.
              if (!is_fargate_service(service)) return none;
              const std::string task_def_arn = optional_text(service, "taskDefinition");
              // insert() returns false for a duplicate, so a task definition shared by two
              // services is described once. The finding carries the first service's name and
              // cluster.
              if (task_def_arn.empty() || !seen.insert(task_def_arn).second) return none;
              const std::string service_name = optional_text(service, "serviceName", "unknown");
              // May be empty. _evaluate_task_definition then skips the tag read and judges the
              // task definition as untagged.
              const std::string service_arn = optional_text(service, "serviceArn");
              // What goes wrong from here is the task definition's, and is named by it.
              return examine_or_skip(options, logger(), rule_id(), region, service, "taskDefinition",
                                     position, [&] {
                                       return _evaluate_task_definition(task_def_arn, service_name,
                                                                        service_arn, cluster_name, context);
                                     });
            });
        // Empty results (not Fargate, already seen, ARM64, exempt, parked or skipped) add nothing.
        if (finding) findings.push_back(std::move(*finding));
      },
      // Services a failed batch hides cannot be judged: each is named.
      [&](const std::string&, const Json& batch, const std::exception& error) {
        // Per the tests, this reads e.g. "DescribeServices failed (ThrottlingException)" and is
        // the reason given for each ARN in the batch.
        const std::string reason = failure_text("DescribeServices", error);
        // A non-string entry in the batch is still recorded, under "?".
        for (const Json& arn : batch)
          skip_resource(options, logger(), rule_id(), region, arn.is_string() ? arn.get<std::string>() : "?",
                        reason);
      });
  return findings;
}

// One finding for a task definition that is not ARM64, through the service
// that uses it; none when it is ARM64 or the service is exempt or parked.
// Throws ResourceReadError when the task definition cannot be read, and the
// record errors of a malformed answer. Tags that cannot be read exempt and
// park nothing.
std::optional<Finding> ECSTasksNotUsingGraviton::_evaluate_task_definition(const std::string& task_def_arn,
                                                                           const std::string& service_name,
                                                                           const std::string& service_arn,
                                                                           const std::string& cluster_name,
                                                                           const Context& context) const {
  Json described;
  try {
    // Any SDK error, whether refused access or an unparsable reply, becomes a ResourceReadError.
    // The tests see reasons such as "DescribeTaskDefinition failed (AccessDeniedException)" and
    // "(ResponseParserError)".
    described = context.ecs.call("describe_task_definition", Json{{"taskDefinition", task_def_arn}});
  } catch (const aws::sdk::SdkError& error) {
    throw ResourceReadError("DescribeTaskDefinition", error);
  }
  Json task_definition = described.value("taskDefinition", Json::object());
  // A missing or null record is read as an empty one: architecture X86_64, and a label taken from
  // the ARN.
  if (task_definition.is_null()) task_definition = Json::object();
  if (!task_definition.is_object()) throw TypeError("taskDefinition must be a map");
  Json platform = task_definition.value("runtimePlatform", Json::object());
  if (platform.is_null()) platform = Json::object();
  if (!platform.is_object()) throw TypeError("runtimePlatform must be a map");
  // A missing or null architecture counts as X86_64, so a task definition that names none is
  // reported.
  Json architecture = platform.value("cpuArchitecture", Json("X86_64"));
  if (architecture.is_null()) architecture = "X86_64";
  // Exact, case-sensitive match. "arm64" or any other value yields a finding that records that
  // value as current_architecture.
  if (architecture == "ARM64") return std::nullopt;

  // Stands when there is no service ARN: no call is made, there are no tags and so no owner, and
  // nothing is exempted.
  TagRead tag_read = TagRead::of(Json::object());
  if (!service_arn.empty()) {
    // The tags read are the service's, not the task definition's. Per the tests, a refused read
    // still yields a finding with empty tags.
    tag_read = read_tags("ListTagsForResource", [&] {
      return ecs_tags(optional_list(
          context.ecs.call("list_tags_for_resource", Json{{"resourceArn", service_arn}}), "tags"));
    });
  }
  // Exempt or parked task definitions give no finding. Tags that could not be read exempt nothing,
  // so the scan goes on to report.
  if (exempt_or_parked(context.options.exemption_checker, tag_read, context.scan_time)) return std::nullopt;
  // A failed tag read is recorded here under the task definition ARN; the test expects the reason
  // "ListTagsForResource failed (AccessDeniedException), exemption not checked".
  const Json& tags = tag_read.for_finding(context.options, logger(), rule_id(), context.region, task_def_arn);

  const bool has_owner = has_owner_key(tags);
  // Availability always scores 1.0 at weight 0.6. Ownership, at weight 0.4, scores 1.0 without an
  // owner key and 0.3 with one; per the tests, that moves the result from HIGH to MEDIUM.
  const Confidence confidence = ConfidenceEngine().evaluate({
      {.name = "graviton_available", .value = true, .weight = 0.6, .score = 1.0},
      {.name = "ownership", .value = !has_owner, .weight = 0.4, .score = has_owner ? 0.3 : 1.0},
  });

  // "web:12" from family and revision; the family alone without a revision.
  const Json family = task_definition.contains("family") && !task_definition["family"].is_null()
                          ? task_definition["family"]
                          : Json(task_def_arn.substr(task_def_arn.rfind('/') + 1));
  // A revision that is null, "" or 0 counts as absent. {"family":"web","revision":0} gives the
  // label "web".
  const Json revision = task_definition.value("revision", Json(""));
  const bool has_revision = !revision.is_null() && revision != Json("") && revision != Json(0);
  // as_text writes a number in its digits and a string without quotes, so family "web" and
  // revision 12 give "web:12". With no family and no '/' in the ARN, rfind returns npos, npos+1
  // wraps to 0, and the whole ARN becomes the family.
  const std::string label = has_revision ? as_text(family) + ":" + as_text(revision) : as_text(family);
  const Json cpu = task_definition.value("cpu", Json(""));
  const Json memory = task_definition.value("memory", Json(""));

  // The scan test compares this object's dump as text, so both the keys and the order they are
  // written in are pinned.
  Json evidence = Json::object();
  evidence["cluster_name"] = cluster_name;
  evidence["service_name"] = service_name;
  evidence["task_definition_arn"] = task_def_arn;
  evidence["task_definition"] = label;
  evidence["current_architecture"] = architecture;
  evidence["recommended_architecture"] = "ARM64";
  evidence["cpu"] = cpu.is_null() ? Json("") : cpu;
  evidence["memory"] = memory.is_null() ? Json("") : memory;
  // Kept as text, not a number; it matches the figure in risk_summary.
  evidence["estimated_savings_pct"] = "~20%";
  // Images are never inspected, so every finding says compatibility is unknown.
  evidence["compatibility_unknown"] = true;
  evidence[EvidenceKeys::BLAST_RADIUS_REASON] = kBlastRadiusReason;
  evidence[EvidenceKeys::COST_ESTIMATE_QUALITY] = EvidenceKeys::QUALITY_APPROXIMATE;
  // Nothing over time is read; the finding rests on the current task definition only.
  evidence["lookback_days"] = 0;

  // Advisory only: no waste in dollars, and no remediation attached; the tests expect remediation
  // to be empty until generate_remediation is called separately.
  return Finding({
      .tenant_id = context.tenant_id,
      .cloud = Cloud::AWS,
      .account_id = context.account_id,
      .region = context.region,
      .resource_id = task_def_arn,
      .resource_type = resource_type(),
      .rule_id = rule_id(),
      .category = category(),
      .confidence = confidence,
      .evidence = std::move(evidence),
      .tags = tags,
      .blast_radius = BlastRadiusLevel::HIGH,
      .estimated_monthly_waste_usd = 0.0,
      .ownership_signal = has_owner ? OwnershipSignal::OWNED : OwnershipSignal::UNOWNED,
      .scanned_at = iso_format(context.scan_time),
  });
}

// ---- remediation ------------------------------------------------------------

// An evidence value as text, "unknown" when the key is missing.
std::string evidence_text_or_unknown(const Json& evidence, const char* key) {
  const auto it = evidence.find(key);
  // A missing key gives "unknown". A present value goes through as_text, so a number prints in its
  // digits and an empty string stays empty.
  return it == evidence.end() ? std::string("unknown") : as_text(*it);
}

Remediation ECSTasksNotUsingGraviton::generate_remediation(const Finding& finding) const {
  // Checked first, since find() on the evidence assumes a map.
  if (!finding.evidence.is_object()) throw TypeError("evidence must be a map");
  // "unknown" is itself a valid ECS name, so per the tests it is quoted into the command rather
  // than replaced.
  const std::string cluster = evidence_text_or_unknown(finding.evidence, "cluster_name");
  const std::string service = evidence_text_or_unknown(finding.evidence, "service_name");
  // The rollback step is a command a reader may paste: names stand quoted,
  // and one AWS could not have made is left for the reader to fill in.
  return Remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .preconditions =
          {"Verify all container images used by this task definition have ARM64 variants",
           "Test service with an ARM64 task definition revision in a non-production environment",
           "Rebuild any native compiled dependencies (e.g., C extensions, shared libraries) for ARM"},
      .estimated_effort_minutes = 60,
      .rollback_steps =
          {"Update the ECS service to use the previous X86_64 task definition revision: aws ecs "
           "update-service --cluster " +
           command_word(cluster, is_ecs_name(cluster), "<cluster-name>") + " --service " +
           command_word(service, is_ecs_name(service), "<service-name>") +
           " --task-definition <previous-revision>"},
      .reversible = true,
      .risk_summary = "Architecture change on " +
                      evidence_text_or_unknown(finding.evidence, "task_definition") +
                      ". Container images must support ARM64. AWS reports ~20% cost reduction for "
                      "equivalent Fargate Graviton tasks.",
  };
}

}  // namespace
}  // namespace corvane::rules::modernization

// Exposes the class from the plug-in file; the tests load it from there by the ID "AWS-ECS-002".
CORVANE_RULE_PLUGIN(corvane::rules::modernization::ECSTasksNotUsingGraviton)
