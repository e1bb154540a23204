// AWS-SM-004: completed SageMaker training jobs of the look-back window that
// ran on demand, where managed Spot training would have cost far less.
// Advisory only: the job is over, so no monthly waste.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/base/log.h"
#include "corvane/base/pyfloat.h"
#include "corvane/core/base_rule.h"
#include "corvane/core/confidence.h"
#include "corvane/providers/aws/permissions.h"
#include "corvane/rules/listed_price.h"
#include "corvane/rules/registry.h"
#include "corvane/rules/rule_helpers.h"

namespace corvane::rules::modernization {
namespace {

// Flags completed SageMaker training jobs from the look-back window that ran without managed Spot
// training, and estimates what each cost on demand and what Spot would have saved. scan lists
// completed jobs created inside the window, page by page, and passes each summary to examine
// together with a Context of per-scan values. examine describes the job, drops Spot jobs, reads
// tags to drop exempt jobs, prices the job and builds the finding. Prices come from the cost
// estimator's snapshot first and from the built-in us-east-1 table otherwise. generate_remediation
// returns the same fixed advice for every finding.
spdlog::logger& logger() {
  static const auto instance = log::get("corvane.rules.modernization.spottraining");
  return *instance;
}

constexpr double _LOOKBACK_DAYS = 30;
constexpr double _SPOT_SAVINGS_PCT = 0.7;
// US dollars per instance-hour of on-demand training in us-east-1: they stand
// in only for a type the pricing snapshot's "sagemaker_training" section does
// not price in the region. A type neither prices is left absent rather than
// guessed.
const std::map<std::string, double, std::less<>>& training_hourly_price() {
  // Function-local static, built once on first use. Lookups are exact string matches, so
  // "ML.M5.XLARGE" finds nothing here.
  static const std::map<std::string, double, std::less<>> prices = {
      {"ml.m5.large", 0.138},     {"ml.m5.xlarge", 0.275},     {"ml.m5.2xlarge", 0.55},
      {"ml.m5.4xlarge", 1.1},     {"ml.m5.12xlarge", 3.3},     {"ml.c5.xlarge", 0.238},
      {"ml.c5.2xlarge", 0.476},   {"ml.c5.4xlarge", 0.952},    {"ml.c5.9xlarge", 2.142},
      {"ml.g4dn.xlarge", 0.736},  {"ml.g4dn.2xlarge", 0.94},   {"ml.g5.xlarge", 1.408},
      {"ml.g5.2xlarge", 1.515},   {"ml.p3.2xlarge", 4.284},    {"ml.p3.8xlarge", 14.688},
      {"ml.p3.16xlarge", 28.152}, {"ml.p4d.24xlarge", 37.688},
  };
  return prices;
}

// Written verbatim into each finding's evidence under the blast-radius reason key.
constexpr std::string_view kBlastRadiusReason =
    "Advisory only — existing job is complete; recommendation applies to future training jobs. Spot training "
    "requires checkpointing support.";

// The whole percentage Spot saves: 70.
constexpr std::int64_t spot_savings_percent() {
  // Adding 0.5 before the truncating cast rounds to the nearest whole number, so a product landing
  // just below 70 still yields 70 rather than 69: 0.7 × 100 + 0.5 = 70.5, which casts to 70.
  return static_cast<std::int64_t>(_SPOT_SAVINGS_PCT * 100 + 0.5);
}

// Rule plug-in registered at the end of the file. describe() supplies the id, resource type,
// category, permissions and declared calls that the tests read back through rule_id() and its
// siblings.
class OnDemandTrainingJobAdvisory final : public DescribedRule<OnDemandTrainingJobAdvisory> {
 public:
  static RuleDescriptor describe() {
    // list_tags is declared per-resource conditional because examine only reaches the tag read for
    // a job that was described, is not Spot, and has a valid count and valid times. The Spot job
    // in the tests gets no tag call.
    return {
        .rule_id = "AWS-SM-004",
        .resource_type = "sagemaker:training-job",
        .category = Category::MODERNIZATION,
        .cloud = Cloud::AWS,
        .required_permissions = RULE_PERMISSIONS.at("AWS-SM-004"),
        .api_calls =
            {
                ApiCallDescriptor("sts", "get_caller_identity", kFixedCall, 1, "Resolve account ID"),
                ApiCallDescriptor("sagemaker", "list_training_jobs", kFixedCall, 1,
                                  "Paginated list of training jobs in lookback window"),
                ApiCallDescriptor("sagemaker", "describe_training_job", kPerResourceCall, 1,
                                  "Fetch instance config and spot flag per job"),
                ApiCallDescriptor("sagemaker", "list_tags", kPerResourceConditionalCall, 1,
                                  "Tags per job that ran without Spot"),
            },
    };
  }

  std::vector<Finding> scan(const AwsSessionInterface& session, const std::string& region,
                            const std::string& tenant_id, const ScanOptions& options) const override;
  Remediation generate_remediation(const Finding& finding) const override;
  // LOW for every job: it is over. Reads nothing.
  BlastRadiusLevel assess_blast_radius(const AwsSessionInterface&, const Json&,
                                       const std::string&) const override {
    return BlastRadiusLevel::LOW;
  }

 private:
  // Per-scan values bundled for examine. Its members are references to scan's locals and
  // arguments, so a Context must not outlive the scan call that built it.
  struct Context {
    aws::sdk::Client& sagemaker;
    const std::string& region;
    const std::string& tenant_id;
    const std::string& account_id;
    const ScanOptions& options;
    // Fixed once per scan. The exemption check and each finding's scanned_at use this same
    // instant.
    TimePoint scan_time;
    // The validated window, already set to 30 if the threshold was refused. It is written back
    // into each finding's evidence.
    double lookback_days;
  };
  double lookback_days(const ScanOptions& options) const;
  std::optional<Finding> examine(const Json& summary, const Context& context) const;
};

// ---- scan -------------------------------------------------------------------

// The "lookback_days" threshold, else 30. A window of no days, or one
// reaching back past any job, is refused with a warning and 30 is used.
double OnDemandTrainingJobAdvisory::lookback_days(const ScanOptions& options) const {
  // Read from this rule's own thresholds, keyed by its id. No other window setting in ScanOptions
  // is consulted.
  const double configured = options.threshold(rule_id(), "lookback_days", _LOOKBACK_DAYS);
  // -3 and 0 are refused and fall to 30. Values such as 1.5 and 7 are kept as given, fractional
  // days included.
  if (std::isfinite(configured) && configured > 0.0 && configured <= 3650.0) return configured;
  // day_count renders the default as the whole number 30 in the warning, the same form the
  // evidence uses.
  logger().warn("{}: lookback_days threshold must be more than 0 and at most 3650 days, got {}; using {}",
                rule_id(), py_repr(configured), day_count(_LOOKBACK_DAYS).dump());
  return _LOOKBACK_DAYS;
}

std::vector<Finding> OnDemandTrainingJobAdvisory::scan(const AwsSessionInterface& session,
                                                       const std::string& region,
                                                       const std::string& tenant_id,
                                                       const ScanOptions& options) const {
  // The window is measured back from this instant rather than from the clock at each call.
  const TimePoint scan_time = options.effective_scan_time();
  const double lookback = lookback_days(options);
  auto sagemaker = session.client("sagemaker", in_region(region));
  auto sts = session.client("sts", in_region(region));
  // Resolved once, before any job is read; every finding carries it.
  const std::string account_id = caller_account(*sts);
  const Context context{*sagemaker, region, tenant_id, account_id, options, scan_time, lookback};

  // Days become whole microseconds, rounded. For example, 30 days is 2,592,000,000,000 µs, so a
  // scan at 2026-01-15T00:00 asks for jobs created after 2025-12-16T00:00; 1.5 days gives
  // 2026-01-13T12:00.
  const auto window = std::chrono::microseconds(static_cast<std::int64_t>(std::llround(lookback * 86400e6)));
  // Filtering to Completed on the server means jobs in any other status never reach examine.
  const Json request{{"CreationTimeAfter", iso_format(scan_time - window)}, {"StatusEquals", "Completed"}};
  std::vector<Finding> findings;
  // One-based index of the summary across all pages, not reset per page. It is passed along with
  // the summary to examine_or_skip.
  std::size_t position = 0;
  for (const Json& page : sagemaker->paginate("list_training_jobs", request)) {
    for (const Json& summary : optional_list(page, "TrainingJobSummaries")) {
      ++position;
      // A job whose examination throws is recorded as skipped under its TrainingJobName instead of
      // ending the scan. The tests show this for a failed description and for reversed training
      // times.
      auto finding = examine_or_skip(options, logger(), rule_id(), region, summary, "TrainingJobName",
                                     position, [&] { return examine(summary, context); });
      // examine returns nothing for Spot and exempt jobs. Only real findings are kept, in listing
      // order.
      if (finding) findings.push_back(std::move(*finding));
    }
  }
  return findings;
}

// The seconds the job was billed: "BillableTimeInSeconds", else the training
// time from start to end, else 0. ValueError for a negative span.
double billable_seconds(const Json& job) {
  // A present, non-null count wins even when it is 0. So a job billed 0 seconds is priced at 0
  // even though its start and end are an hour apart.
  if (job.contains("BillableTimeInSeconds") && !job["BillableTimeInSeconds"].is_null()) {
    const std::int64_t billed = optional_count(job, "BillableTimeInSeconds");
    if (billed < 0) throw ValueError("BillableTimeInSeconds " + std::to_string(billed) + " is negative");
    return static_cast<double>(billed);
  }
  const std::string start = optional_text(job, "TrainingStartTime");
  const std::string end = optional_text(job, "TrainingEndTime");
  // If either time is missing, for instance a start with no end, there is no span to measure: the
  // result is 0 seconds, priced at 0.
  if (start.empty() || end.empty()) return 0.0;
  // The time points differ in microseconds, hence the division: a span of 3,599,500,000 µs is
  // 3599.5 seconds.
  const double seconds = static_cast<double>((parse_iso(end) - parse_iso(start)).count()) / 1e6;
  // Thrown here rather than clamped, so the job is skipped by name with this message instead of
  // being reported with a negative cost.
  if (seconds < 0) throw ValueError("TrainingEndTime is before TrainingStartTime");
  return seconds;
}

// One finding for a completed job that ran without Spot; none for a Spot or
// exempt job. A failed description is ResourceReadError: the job cannot be
// judged. Tags that could not be read exempt nothing.
std::optional<Finding> OnDemandTrainingJobAdvisory::examine(const Json& summary,
                                                            const Context& context) const {
  const std::string name = required_text(summary, "TrainingJobName");
  const std::string arn = required_text(summary, "TrainingJobArn");
  Json job;
  try {
    job = context.sagemaker.call("describe_training_job", Json{{"TrainingJobName", name}});
  } catch (const aws::sdk::SdkError& error) {
    // Wrapped so the skip reason names the API, as in "DescribeTrainingJob failed
    // (ThrottlingException)". The job is then left out rather than judged on no data.
    throw ResourceReadError("DescribeTrainingJob", error);
  }
  // A missing flag defaults to false. The next check lets null through too, and null is not true,
  // so a job with a null flag is treated as on demand.
  const Json spot = job.value("EnableManagedSpotTraining", Json(false));
  if (!spot.is_boolean() && !spot.is_null()) throw TypeError("EnableManagedSpotTraining must be a boolean");
  // Returns before any tag read, so a Spot job costs no ListTags call.
  if (spot == true) return std::nullopt;

  Json config = job.value("ResourceConfig", Json::object());
  // A null ResourceConfig is treated like a missing one, giving type "unknown" and one instance.
  if (config.is_null()) config = Json::object();
  if (!config.is_object()) throw TypeError("ResourceConfig must be a map");
  const std::string instance_type = optional_text(config, "InstanceType", "unknown");
  // A missing or null count means one instance.
  const std::int64_t instance_count = config.contains("InstanceCount") && !config["InstanceCount"].is_null()
                                          ? optional_count(config, "InstanceCount")
                                          : 1;
  // Zero or negative counts throw, so the job is skipped rather than priced at zero or below.
  if (instance_count < 1) throw ValueError("InstanceCount " + std::to_string(instance_count) + " is below 1");
  const double seconds = billable_seconds(job);
  // 5400 seconds is 1.5 hours. Hours stay unrounded for pricing.
  const double hours = seconds / 3600.0;

  // All pages of tags are gathered before extraction. A failed read is captured in the TagRead
  // instead of thrown, so the job can still be reported.
  const TagRead tag_read = read_tags("ListTags", [&] {
    Json tag_list = Json::array();
    for (const Json& page : context.sagemaker.paginate("list_tags", Json{{"ResourceArn", arn}})) {
      for (const Json& tag : optional_list(page, "Tags")) tag_list.push_back(tag);
    }
    return _extract_tags(tag_list);
  });
  const ExemptionCheckerInterface* checker = context.options.exemption_checker;
  // Runs before the finding is built. An exempt job is dropped even though its tags were read,
  // which is why it still shows a ListTags call.
  if (checker != nullptr && checker->is_exempt(to_tag_map(tag_read.tags()), context.scan_time))
    return std::nullopt;
  // Given the job name and region so that a failed tag read can be logged and recorded against
  // this job. The finding then carries an empty tag object.
  const Json& tags = tag_read.for_finding(context.options, logger(), rule_id(), context.region, name);

  // The snapshot's price for the region, else the built-in table's; a type
  // neither prices gets no figure at all.
  Json cost = nullptr, saving = nullptr;
  const auto table = training_hourly_price().find(instance_type);
  // With a snapshot pricing ml.p3.2xlarge at 5.0 in us-east-1, two instances for 1.5 hours cost
  // 15.0 and save 10.5. Without that snapshot entry, the table's 4.284 applies.
  const ListedPrice price = listed_unit_price(
      context.options.cost_estimator,
      {"sagemaker_training", instance_type,
       table == training_hourly_price().end() ? std::nullopt : std::optional(table->second),
       "SageMaker training " + instance_type},
      context.region, logger());
  if (price.amount) {
    // Worked example from the table: 4.284 × 2 × 1.5 = 12.852, rounded to 12.85.
    const double on_demand = py_round(*price.amount * static_cast<double>(instance_count) * hours, 2);
    cost = on_demand;
    // The saving is taken from the rounded cost: 12.85 × 0.7 = 8.995 gives 8.99, whereas the
    // unrounded 12.852 would give 9.0.
    saving = py_round(on_demand * _SPOT_SAVINGS_PCT, 2);
  }

  // An owner key counts even with an empty value: tags {"owner": ""} make the job owned.
  const bool has_owner = has_owner_key(tags);
  // The missing-Spot signal is always true and weighted 0.7; ownership carries the rest. As the
  // tests show, an unowned job comes out HIGH and an owned one MEDIUM.
  const Confidence confidence = ConfidenceEngine().evaluate({
      {.name = "no_spot_training", .value = true, .weight = 0.7, .score = 1.0},
      {.name = "ownership", .value = !has_owner, .weight = 0.3, .score = has_owner ? 0.3 : 1.0},
  });

  Json evidence = Json::object();
  evidence["training_job_name"] = name;
  evidence["training_job_arn"] = arn;
  evidence["instance_type"] = instance_type;
  evidence["instance_count"] = instance_count;
  // Truncated toward zero, not rounded: 3599.5 seconds is written as 3599.
  evidence["billable_seconds"] = static_cast<std::int64_t>(std::trunc(seconds));
  // Zero time is written as the integer 0. Otherwise hours are rounded to two places: 3599.5 s
  // gives 1.0 and 72 s gives 0.02.
  evidence["billable_hours"] = seconds == 0.0 ? Json(0) : Json(py_round(hours, 2));
  // Always false here, because Spot jobs returned earlier; a job with a null flag is also reported
  // as false.
  evidence["enable_managed_spot_training"] = false;
  // Both stay null when no price was found, as for type "unknown".
  evidence["estimated_on_demand_cost_usd"] = cost;
  evidence["estimated_spot_savings_usd"] = saving;
  evidence["spot_savings_pct"] = spot_savings_percent();
  evidence["lookback_days"] = day_count(context.lookback_days);
  evidence[EvidenceKeys::BLAST_RADIUS_REASON] = kBlastRadiusReason;
  evidence[EvidenceKeys::COST_ESTIMATE_QUALITY] = EvidenceKeys::QUALITY_APPROXIMATE;
  // The tests show three outcomes: a table price adds "price_source": "built-in table, us-east-1",
  // no price adds "unpriced_type" naming the type, and a snapshot price adds neither.
  note_price_source(evidence, price.source, instance_type);

  // No monthly waste figure is set, since the job is over. The tests see these findings classed as
  // "hygiene", with no remediation attached.
  return Finding({
      .tenant_id = context.tenant_id,
      .cloud = Cloud::AWS,
      .account_id = context.account_id,
      .region = context.region,
      .resource_id = name,
      .resource_type = resource_type(),
      .rule_id = rule_id(),
      .category = category(),
      .confidence = confidence,
      .evidence = std::move(evidence),
      .tags = tags,
      .blast_radius = BlastRadiusLevel::LOW,
      .ownership_signal = has_owner ? OwnershipSignal::OWNED : OwnershipSignal::UNOWNED,
      .scanned_at = iso_format(context.scan_time),
  });
}

// ---- remediation ------------------------------------------------------------

Remediation OnDemandTrainingJobAdvisory::generate_remediation(const Finding&) const {
  // Ignores the finding: every job gets the same advice, which is not automatable and needs
  // approval.
  return Remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .preconditions = {"Training code supports checkpointing and resuming from checkpoints",
                        "Model training tolerates 2-minute interruption notice",
                        "S3 checkpoint path is configured in the estimator"},
      .estimated_effort_minutes = 60,
      .rollback_steps = {"Revert EnableManagedSpotTraining=False on affected estimators if interruption rate "
                         "proves unworkable"},
      .reversible = true,
      .risk_summary =
          "Add EnableManagedSpotTraining=True and MaxWaitTimeInSeconds to future training job configs. "
          "Expect ~" +
          std::to_string(spot_savings_percent()) +
          "% compute savings. Jobs can be interrupted; ensure the training script checkpoints "
          "progress.",
  };
}

}  // namespace
}  // namespace corvane::rules::modernization

// Registers the rule so it can be loaded from the built plug-in by its id, as the tests do with
// load_rule.
CORVANE_RULE_PLUGIN(corvane::rules::modernization::OnDemandTrainingJobAdvisory)
