// AWS-BEDROCK-003: custom and imported Bedrock models at least 30 days old
// with at most 10 invocations in 30 days. Deleting one cannot be undone, so
// a model is reported only on reads that succeeded: a failed tag or
// invocation read skips it, named, and the run is partial.
#include <cmath>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/base/log.h"
#include "corvane/base/pyfloat.h"
#include "corvane/core/base_rule.h"
#include "corvane/providers/aws/cloudwatch.h"
#include "corvane/remediation/artifact_text.h"
#include "corvane/remediation/aws_names.h"
#include "corvane/remediation/exact_names.h"
#include "corvane/rules/advisory.h"
#include "corvane/rules/bedrock_rules.h"
#include "corvane/rules/registry.h"
#include "corvane/rules/rule_helpers.h"

namespace corvane::rules::orphaned {
namespace {

// Built on first call as a function-local static, then shared by every log line this rule writes,
// so the logger lookup runs once per process.
spdlog::logger& logger() {
  static const auto instance = log::get("corvane.rules.orphaned.straymodel");
  return *instance;
}

// One value drives both the CloudWatch window in _sum_invocations and the "lookback_days" evidence
// field, so the two cannot disagree.
constexpr long long _LOOKBACK_DAYS = 30;
// The age check is `age < 30`, so a model exactly 30.0 days old is still judged; one at 29.9 days
// returns no finding before any tag or metric read.
constexpr double _MIN_AGE_DAYS = 30;
// HIGH needs zero invocations and an age strictly above 60. A model at 60.0 days with no
// invocations gets MEDIUM; one at 60 days and one second gets HIGH.
constexpr double _HIGH_AGE_DAYS = 60;
// Models with 1 to 10 invocations are reported as LOW. A model with 11 gives no finding at all.
constexpr std::int64_t _LOW_INVOCATION_CEILING = 10;

// Copied verbatim into every finding's evidence under the blast-radius reason key.
constexpr std::string_view kReason =
    "Custom models represent sunk training cost — the fine-tuning job that produced them cannot be replayed "
    "without the original training data. Deletion is irreversible. Verify the original training artefacts "
    "(JSONL files, evaluation data) are archived and no downstream application references this model before "
    "deleting.";

// The model id of an ARN (the text after its last "/"), "unknown" for an
// empty ARN.
std::string _extract_model_id(const std::string& arn) {
  return arn.empty() ? "unknown" : aws::_strip_arn(arn);
}

// Model ARNs of AWS's form for `kind` ("custom" or "imported"): the
// identifier the delete commands take.
bool is_model_arn(const std::string& arn, const std::string& kind) {
  // std::regex_match must match the whole string, so any trailing quote, space or shell text makes
  // the ARN fail. Custom ids may hold ".", "_", ":", "/" and "-", up to 1011 characters. Imported
  // ids must be exactly 12 lowercase letters or digits. The account must be exactly 12 digits.
  static const std::regex kCustom(
      "arn:aws(-[a-z]+)*:bedrock:[a-z0-9-]{1,20}:[0-9]{12}:custom-model/[A-Za-z0-9._:/-]{1,1011}");
  static const std::regex kImported(
      "arn:aws(-[a-z]+)*:bedrock:[a-z0-9-]{1,20}:[0-9]{12}:imported-model/[a-z0-9]{12}");
  if (kind == "custom") return std::regex_match(arn, kCustom);
  if (kind == "imported") return std::regex_match(arn, kImported);
  // Any kind other than the two exact lowercase words matches nothing, so generate_remediation
  // writes no script for it.
  return false;
}

// A rule whose metadata comes from the static describe(). The scan judges each model through
// _evaluate, which builds the finding and then asks generate_remediation for its proposal.
class UnusedCustomBedrockModel final : public DescribedRule<UnusedCustomBedrockModel> {
 public:
  // The CloudWatch call is declared per resource because _sum_invocations issues one read for the
  // model's ARN and one more for each throughput serving it. The three listings are declared as
  // fixed calls.
  static RuleDescriptor describe() {
    return {
        .rule_id = "AWS-BEDROCK-003",
        .resource_type = "bedrock:custom-model",
        .category = Category::ORPHANED,
        .cloud = Cloud::AWS,
        .required_permissions = permissions_or_none("AWS-BEDROCK-003"),
        .api_calls =
            {
                ApiCallDescriptor("bedrock", "list_custom_models", kFixedCall, 1,
                                  "Enumerate custom models (fine-tunes) in the region"),
                ApiCallDescriptor("bedrock", "list_imported_models", kFixedCall, 1,
                                  "Enumerate imported models in the region"),
                ApiCallDescriptor("bedrock", "list_provisioned_model_throughputs", kFixedCall, 1,
                                  "Provisioned throughputs through which custom models are invoked"),
                ApiCallDescriptor("cloudwatch", "get_metric_statistics", kPerResourceCall, 1,
                                  "Invocations (Sum) per model over 30 days"),
            },
    };
  }

  std::vector<Finding> scan(const AwsSessionInterface& session, const std::string& region,
                            const std::string& tenant_id, const ScanOptions& options) const override;
  Remediation generate_remediation(const Finding& finding) const override;
  // Returns HIGH whatever the inputs, matching the blast_radius that _evaluate writes into every
  // finding.
  BlastRadiusLevel assess_blast_radius(const AwsSessionInterface&, const Json&,
                                       const std::string&) const override {
    return BlastRadiusLevel::HIGH;
  }

 private:
  // Bundles per-scan state for _evaluate and _sum_invocations. Every member except scan_time is a
  // reference into scan()'s locals or arguments, so a Context must not outlive the scan() call
  // that built it.
  struct Context {
    aws::sdk::Client& bedrock;
    aws::CloudWatchMetricsCollector& cw;
    const std::string& region;
    const std::string& tenant_id;
    TimePoint scan_time;
    const ScanOptions& options;
    // Custom model ARN -> ARNs of the provisioned throughputs serving it.
    const std::map<std::string, std::vector<std::string>>& throughputs;
  };

  std::optional<std::vector<Json>> _list_models(aws::sdk::Client& bedrock, const std::string& region,
                                                const ScanOptions& options, const char* method,
                                                const char* operation) const;
  std::optional<Finding> _evaluate(const Json& entry, const Context& context, const std::string& kind) const;
  std::optional<std::int64_t> _sum_invocations(const std::vector<std::string>& model_ids,
                                               const std::string& arn, const Context& context) const;
};

// ---- scan -------------------------------------------------------------------

std::vector<Finding> UnusedCustomBedrockModel::scan(const AwsSessionInterface& session,
                                                    const std::string& region, const std::string& tenant_id,
                                                    const ScanOptions& options) const {
  // A single instant is used for every model's age, every metric window and the findings'
  // scanned_at.
  const TimePoint scan_time = options.effective_scan_time();
  std::unique_ptr<aws::sdk::Client> bedrock;
  try {
    bedrock = session.client("bedrock", in_region(region));
  } catch (const std::exception& error) {
    // A region without Bedrock is a clean empty run and is not recorded. Any other client failure
    // records the region as skipped, so its models count as unjudged rather than absent.
    if (bedrock::is_bedrock_unavailable_error(error)) {
      logger().debug("AWS-BEDROCK-003: Skipping {}: Bedrock unavailable", region);
      return {};
    }
    logger().warn("AWS-BEDROCK-003: Bedrock client not available in {} ({})", region, error_type_name(error));
    if (options.skipped != nullptr) options.skipped->add(region, failure_text("Bedrock client", error));
    return {};
  }

  // Both listings always run. A failure in one (nullopt) does not stop the other, so imported
  // models are still judged when the custom listing is refused.
  auto custom = _list_models(*bedrock, region, options, "list_custom_models", "ListCustomModels");
  auto imported = _list_models(*bedrock, region, options, "list_imported_models", "ListImportedModels");
  // Returns before listing throughputs or building the CloudWatch collector when neither list has
  // models. Listing failures were already recorded inside _list_models.
  if ((!custom || custom->empty()) && (!imported || imported->empty())) return {};

  // Custom models are invoked through provisioned throughputs, whose
  // invocations CloudWatch records under the throughput's ARN: without the
  // throughputs no custom model can be called unused.
  std::map<std::string, std::vector<std::string>> throughputs;
  // Throughputs are listed only when custom models exist, because only custom models are ever
  // looked up in the map.
  if (custom && !custom->empty()) {
    try {
      for (const Json& summary : bedrock::list_provisioned_throughputs(*bedrock)) {
        const bedrock::Throughput pt = bedrock::read_throughput(summary, "");
        const std::string model_arn = optional_text(summary, "modelArn");
        // A summary without a modelArn is dropped. Several throughputs serving one model all
        // accumulate under that model's ARN.
        if (!model_arn.empty()) throughputs[model_arn].push_back(pt.arn);
      }
    } catch (const aws::sdk::SdkError& error) {
      // Only service replies and unreachable endpoints are handled here. Any other SdkError is
      // rethrown and fails the whole run.
      const bool service_error = dynamic_cast<const aws::sdk::ClientError*>(&error) != nullptr ||
                                 dynamic_cast<const aws::sdk::EndpointConnectionError*>(&error) != nullptr;
      if (!service_error) throw;
      logger().warn(
          "AWS-BEDROCK-003: list_provisioned_model_throughputs failed in {} ({}); custom models are "
          "not judged",
          region, error_type_name(error));
      // A 1-based position is kept so record_label can name an entry that lacks a modelArn.
      std::size_t position = 0;
      for (const Json& entry : *custom) {
        skip_resource(options, logger(), rule_id(), region, record_label(entry, "modelArn", ++position),
                      failure_text("ListProvisionedModelThroughputs", error));
      }
      // Clearing `custom` makes the judging loop skip every custom model. Each one was just
      // recorded as skipped, while imported models are still judged.
      custom.reset();
    }
  }

  // A single collector is shared by all models of both kinds in this region.
  aws::CloudWatchMetricsCollector cw(session, region);
  const Context context{*bedrock, cw, region, tenant_id, scan_time, options, throughputs};
  std::vector<Finding> findings;
  // The position keeps counting from the custom models into the imported ones, so each entry's
  // label number is unique within the run.
  std::size_t position = 0;
  // Custom models are judged first, then imported ones, and findings come back in that order.
  for (const auto& [models, kind] : {std::pair{&custom, "custom"}, std::pair{&imported, "imported"}}) {
    if (!*models) continue;
    for (const Json& entry : **models) {
      auto finding = examine_or_skip(options, logger(), rule_id(), region, entry, "modelArn", ++position,
                                     [&] { return _evaluate(entry, context, kind); });
      if (finding) findings.push_back(std::move(*finding));
    }
  }
  return findings;
}

// Every summary of one model listing, paged. Absent when it could not be
// read: Bedrock not offered in the region (debug line, a clean run), or
// another error reply or an unreachable endpoint (warning, and the region is
// recorded as skipped: its models are unjudged, not absent). Other errors
// (a malformed reply) pass through and fail the run.
std::optional<std::vector<Json>> UnusedCustomBedrockModel::_list_models(aws::sdk::Client& bedrock,
                                                                        const std::string& region,
                                                                        const ScanOptions& options,
                                                                        const char* method,
                                                                        const char* operation) const {
  try {
    // list_all follows pagination until the last page and returns the concatenated
    // "modelSummaries".
    return bedrock::list_all(bedrock, method, "modelSummaries", operation);
  } catch (const aws::sdk::SdkError& error) {
    const bool service_error = dynamic_cast<const aws::sdk::ClientError*>(&error) != nullptr ||
                               dynamic_cast<const aws::sdk::EndpointConnectionError*>(&error) != nullptr;
    if (!service_error) throw;
    // An unavailable region leaves no skip record, unlike the other failures handled below.
    if (bedrock::is_bedrock_unavailable_error(error)) {
      logger().debug("AWS-BEDROCK-003: Skipping {}: Bedrock unavailable", region);
      return std::nullopt;
    }
    // The warning names the SDK method, while the skip reason names the API operation.
    logger().warn("AWS-BEDROCK-003: {} failed in {} ({})", method, region, error_type_name(error));
    if (options.skipped != nullptr) options.skipped->add(region, failure_text(operation, error));
    return std::nullopt;
  }
}

// The invocations over the look-back of every id in `model_ids` (the model's
// ARN and the throughputs serving it), truncated once to a whole number. No
// datapoints count 0: the metric has none when nothing was invoked. Absent
// when a read failed: the model is skipped, named by `arn`.
std::optional<std::int64_t> UnusedCustomBedrockModel::_sum_invocations(
    const std::vector<std::string>& model_ids, const std::string& arn, const Context& context) const {
  // The same query is reused for each id: daily Sum datapoints over the look-back, ending at the
  // scan time.
  aws::MetricQuery query;
  query.statistics = std::vector<std::string>{"Sum"};
  query.period_seconds = 86400;
  query.lookback_days = _LOOKBACK_DAYS;
  query.scan_time = context.scan_time;
  double total = 0.0;
  // Each id costs one GetMetricStatistics call. If any read fails, the whole model is skipped and
  // any partial total is discarded.
  for (const std::string& model_id : model_ids) {
    const aws::MetricSeries series =
        context.cw.fetch_metric_statistics("AWS/Bedrock", "Invocations", {{"ModelId", model_id}}, query);
    if (!series.ok()) {
      skip_resource(context.options, logger(), rule_id(), context.region, arn,
                    failure_text("GetMetricStatistics", *series.error));
      return std::nullopt;
    }
    // Totals add across ids. For example, the ARN with 0 plus a throughput with 12 gives 12, which
    // is above the ceiling, so no finding.
    total += sum_of(series.datapoints, "Sum");
  }
  // NaN, infinity or a negative total throws instead of being counted, which fails the model
  // rather than reporting it.
  if (!std::isfinite(total) || total < 0.0)
    throw ValueError("Invocations sum " + py_repr(total) + " is not a count");
  // Truncation, not rounding: a total of 10.9 becomes 10 and is still reported as LOW.
  return static_cast<std::int64_t>(std::trunc(total));
}

// A finding for one listed model, with its stamped proposal, or none.
std::optional<Finding> UnusedCustomBedrockModel::_evaluate(const Json& entry, const Context& context,
                                                           const std::string& kind) const {
  // A summary that is not an object, or has no ARN or creationTime, throws. These are not skips.
  if (!entry.is_object()) throw TypeError("modelSummaries entries must be objects");
  std::string arn = optional_text(entry, "modelArn");
  if (arn.empty()) arn = optional_text(entry, "modelId");
  // Tags, invocations and deletion all need the ARN.
  if (arn.empty()) throw KeyError("'modelArn'");
  std::string name = optional_text(entry, "modelName");
  // Falls back to importedModelName, the name field of imported listings. The name may still end
  // up empty.
  if (name.empty()) name = optional_text(entry, "importedModelName");
  const std::string model_id = _extract_model_id(arn);

  const std::string created_text = optional_text(entry, "creationTime");
  if (created_text.empty()) throw KeyError("'creationTime'");
  TimePoint created;
  try {
    // Only std::invalid_argument from the parser is converted into a ValueError that quotes the
    // bad text.
    created = parse_iso(created_text);
  } catch (const std::invalid_argument&) {
    throw ValueError("creationTime '" + created_text + "' is not a date");
  }
  const double age = age_days(created, context.scan_time);
  // Age is checked before any API call, so a young model costs no tag or metric read.
  if (age < _MIN_AGE_DAYS) return std::nullopt;

  // The tag read is kept even when it failed. Its failure is reported later by for_finding, only
  // for models that become findings.
  const TagRead tag_read = bedrock::tag_read(context.bedrock, arn);
  const ExemptionCheckerInterface* checker = context.options.exemption_checker;
  // The exemption is checked before the metric read, so an exempt model never costs a CloudWatch
  // call.
  if (checker != nullptr && checker->is_exempt(to_tag_map(tag_read.tags()), context.scan_time))
    return std::nullopt;

  // The model's own ARN always comes first. generate_remediation and the evidence rely on index 0
  // being the model.
  std::vector<std::string> invoked_as = {arn};
  const auto served = context.throughputs.find(arn);
  // Imported models are never matched against throughputs, even if the map happens to hold their
  // ARN.
  if (kind == "custom" && served != context.throughputs.end())
    invoked_as.insert(invoked_as.end(), served->second.begin(), served->second.end());
  const std::optional<std::int64_t> invocations = _sum_invocations(invoked_as, arn, context);
  if (!invocations) return std::nullopt;

  Confidence confidence;
  // Outcomes: 0 invocations and over 60 days gives HIGH; 0 invocations at 60 days or less gives
  // MEDIUM; 1 to 10 gives LOW; more than 10 gives no finding.
  if (*invocations == 0 && age > _HIGH_AGE_DAYS) {
    confidence = Confidence::HIGH;
  } else if (*invocations == 0) {
    confidence = Confidence::MEDIUM;
  } else if (*invocations <= _LOW_INVOCATION_CEILING) {
    confidence = Confidence::LOW;
  } else {
    return std::nullopt;
  }
  // Called only once a finding is certain. A failed tag read is named through the options here,
  // and the finding carries whatever tags this returns.
  const Json& tags = tag_read.for_finding(context.options, logger(), rule_id(), context.region, model_id);

  Json evidence = Json::object();
  evidence["model_arn"] = arn;
  evidence["model_id"] = model_id;
  evidence["model_name"] = name;
  evidence["model_kind"] = kind;
  evidence["base_model_arn"] = optional_text(entry, "baseModelArn");
  evidence["creation_time"] = iso_format(created);
  // Rounded to one decimal for display only. Every threshold above was compared against the
  // unrounded age.
  evidence["age_days"] = py_round(age, 1);
  evidence["invocations_last_30d"] = *invocations;
  evidence["lookback_days"] = _LOOKBACK_DAYS;
  evidence[EvidenceKeys::BLAST_RADIUS_REASON] = kReason;
  evidence[EvidenceKeys::COST_ESTIMATE_QUALITY] = EvidenceKeys::QUALITY_ROUGH;
  // Lists only the throughputs: invoked_as without its first element, the model ARN.
  if (invoked_as.size() > 1)
    evidence["provisioned_throughput_arns"] =
        Json(std::vector<std::string>(invoked_as.begin() + 1, invoked_as.end()));

  // estimated_monthly_waste_usd stays empty and ownership is judged from the tags returned by
  // for_finding. An empty account id is written as "unknown".
  Finding finding({
      .tenant_id = context.tenant_id,
      .cloud = Cloud::AWS,
      .account_id = context.options.account_id.empty() ? "unknown" : context.options.account_id,
      .region = context.region,
      .resource_id = model_id,
      .resource_type = resource_type(),
      .rule_id = rule_id(),
      .category = category(),
      .confidence = confidence,
      .evidence = std::move(evidence),
      .tags = tags,
      .blast_radius = BlastRadiusLevel::HIGH,
      .estimated_monthly_waste_usd = std::nullopt,
      .pricing_basis = "bedrock-custom-model-storage",
      .ownership_signal = bedrock::has_owner_tag(tags) ? OwnershipSignal::OWNED : OwnershipSignal::UNOWNED,
      .scanned_at = iso_format(context.scan_time),
  });
  // The proposal is built from the finished finding, so it reads the same evidence any later
  // caller would see.
  finding.remediation = stamp_proposal_headers(generate_remediation(finding));
  return finding;
}

// ---- remediation ------------------------------------------------------------

// The model is named by its ARN, which both delete commands take, and only
// an ARN of AWS's form for the model's kind; kind, age and invocations are
// fixed words and numbers, never outside text.
constexpr std::string_view kBashScript = R"txt(#!/bin/bash
# Corvane — {{rule_id}}: Delete {{kind}} Bedrock model
# Model: {{model_name}} ({{model_id}})
# Age: {{age}} days | Invocations (30d): {{invocations}}
#
# WARNING: Deletion is effectively irreversible. The fine-tuning job
# that produced this model cannot be replayed without the original
# training data. Re-creating the model requires re-training and
# re-validating from scratch. Confirm evaluation artefacts,
# training JSONL, and downstream application references before
# proceeding.
set -euo pipefail

MODEL_ID="{{model_arn}}"
REGION="{{region}}"

read -p "Delete {{kind}} model $MODEL_ID (IRREVERSIBLE)? Type DELETE: " CONFIRM
if [ "$CONFIRM" != "DELETE" ]; then echo "Aborted."; exit 0; fi

aws bedrock {{delete_command}} \
    --model-identifier "$MODEL_ID" --region "$REGION"
echo "Deleted {{kind}} model $MODEL_ID."
)txt";

// Rendered into openops in every branch of generate_remediation. It is plain comment lines and
// never holds a command.
constexpr std::string_view kNote = R"txt(# Unused Bedrock {{kind}} model
# Model: {{model_name}} ({{model_id}})
# Age: {{age}} days, Invocations (30d): {{invocations}}
# Action: Archive training artefacts, then delete.
)txt";

constexpr std::string_view kNoScriptLine =
    "# No deletion script was written: the finding names no model ARN a command can carry.\n";

// Reads the evidence field by field, falling back to defaults, so it also works on findings not
// built by _evaluate. Only a known kind, a matching ARN and a valid region name lead to a script.
Remediation UnusedCustomBedrockModel::generate_remediation(const Finding& finding) const {
  const Json& evidence = finding.evidence;
  // Missing kind defaults to "custom". A non-string kind becomes "", which is an unknown kind.
  const Json kind_value = evidence_value(evidence, "model_kind", "custom");
  const std::string kind = kind_value.is_string() ? kind_value.get<std::string>() : "";
  const bool known_kind = kind == "custom" || kind == "imported";
  const Json arn_value = evidence_value(evidence, "model_arn", "");
  const std::string arn = arn_value.is_string() ? arn_value.get<std::string>() : "";
  // A missing name renders as "unknown". A name that is not a string renders empty.
  const Json name_value = evidence_value(evidence, "model_name", "unknown");

  // Each text value is rendered through ArtifactValue: the tests show "my-model$(x)" printing as
  // "my-modelx". Numbers that are not numeric render as "?".
  const ArtifactValues values = {
      {"rule_id", ArtifactValue::text(rule_id())},
      {"kind", ArtifactValue::text(known_kind ? kind : "unknown")},
      {"model_name", ArtifactValue::text(name_value.is_string() ? name_value.get<std::string>() : "")},
      {"model_id", ArtifactValue::text(finding.resource_id)},
      {"model_arn", ArtifactValue::text(arn)},
      {"region", ArtifactValue::text(finding.region)},
      {"age", evidence_number(evidence, "age_days", 0)},
      {"invocations", evidence_number(evidence, "invocations_last_30d", 0)},
      {"delete_command",
       ArtifactValue::text(kind == "custom" ? "delete-custom-model" : "delete-imported-model")},
  };
  // The proposal is never automated and always needs approval, and all three branches share these
  // fields.
  Remediation proposal{
      .safe_to_automate = false,
      .requires_approval = true,
      .preconditions = {"Training data archived to durable storage (JSONL, evaluation sets)",
                        "Sunk training cost acknowledged and signed off",
                        "Evaluation artefacts saved (quality benchmarks, eval runs)",
                        "No downstream application references this model ID",
                        "Team owner notified and sign-off recorded"},
      .estimated_effort_minutes = 30,
      .rollback_steps = {"WARNING: Deletion is effectively irreversible. Re-creating requires re-running the "
                         "fine-tuning job with the original training data and re-validating from scratch."},
      .reversible = false,
      .risk_summary =
          "High risk: deletion cannot be undone. Verify training artefacts are archived and no "
          "application depends on the model ID before proceeding.",
  };
  const std::string note = render_artifact(kNote, values);
  // An id the sanitiser changes names another model or none: the note, which
  // never held a command, stands and says why no script is written.
  if (const std::string unsafe = changed_id_reason(finding); !unsafe.empty()) {
    proposal.openops = note + no_command_line(unsafe);
  } else if (known_kind && is_model_arn(arn, kind) && is_region_name(finding.region)) {
    proposal.cli_script = render_artifact(kBashScript, values);
    proposal.openops = note;
  } else {
    proposal.openops = note + std::string(kNoScriptLine);
  }
  return proposal;
}

}  // namespace
}  // namespace corvane::rules::orphaned

// The tests load this rule by id from the built plug-in file through load_rule.
CORVANE_RULE_PLUGIN(corvane::rules::orphaned::UnusedCustomBedrockModel)
