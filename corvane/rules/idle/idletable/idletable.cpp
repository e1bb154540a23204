// AWS-DDB-001: active DynamoDB tables that consumed no read and no write
// capacity in 30 days.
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
#include "corvane/remediation/artifact_text.h"
#include "corvane/rules/advisory.h"
#include "corvane/rules/dynamodb_prices.h"
#include "corvane/rules/paged_reads.h"
#include "corvane/rules/registry.h"
#include "corvane/rules/rule_helpers.h"

namespace corvane::rules::idle {
namespace {

// Flags DynamoDB tables that are ACTIVE but consumed no read and no write capacity over a 30-day
// CloudWatch window, and writes a comment-only advisory for them. scan resolves the account and
// lists tables page by page. It hands each name to _evaluate_table through examine_or_skip, with a
// Context holding references to the scan's clients and options. _evaluate_table describes the
// table and reads its tags for exemption and parking. It then queries read and write consumption
// in turn, stopping at the first sign of use or failure. A table that gets through is scored,
// aged, priced by billing mode and made a Finding, which generate_remediation later renders into
// the advisory.
spdlog::logger& logger() {
  static const auto instance = log::get("corvane.rules.idle.idletable");
  return *instance;
}

// The window is shared by both metric queries, the age check and the evidence, so changing it
// moves all three at once; the "_30d" evidence keys keep their names.
constexpr int _LOOKBACK_DAYS = 30;
// This is 2^30, so dividing a byte size by it gives GiB for storage pricing: 10737418240 bytes
// come out as 10.0.
constexpr double kBytesPerGib = 1073741824.0;

// Every finding carries this text under BLAST_RADIUS_REASON.
constexpr std::string_view kBlastRadiusReason =
    "DynamoDB tables contain production data. Deletion is permanent and irreversible.";

// Keeps no state between calls: scan builds everything a run needs locally, which is why every
// method can be const.
class IdleDynamoDBTable final : public DescribedRule<IdleDynamoDBTable> {
 public:
  // The per-resource entries count one call each, although a table may need several tag pages and
  // skips its write query once reads show use.
  static RuleDescriptor describe() {
    return {
        .rule_id = "AWS-DDB-001",
        .resource_type = "dynamodb:table",
        .category = Category::IDLE,
        .cloud = Cloud::AWS,
        .required_permissions = permissions_or_none("AWS-DDB-001"),
        .api_calls =
            {
                ApiCallDescriptor("sts", "get_caller_identity", kFixedCall, 1, "Resolve account ID"),
                ApiCallDescriptor("dynamodb", "list_tables", kFixedCall, 1,
                                  "Paginated list of DynamoDB tables"),
                ApiCallDescriptor("dynamodb", "describe_table", kPerResourceCall, 1,
                                  "Describe per table for billing mode and capacity"),
                ApiCallDescriptor("dynamodb", "list_tags_of_resource", kPerResourceCall, 1,
                                  "Tag fetch per active table"),
                ApiCallDescriptor("cloudwatch", "get_metric_statistics", kPerResourceCall, 1,
                                  "ConsumedReadCapacityUnits sum per table (30-day window)"),
                ApiCallDescriptor("cloudwatch", "get_metric_statistics", kPerResourceCall, 1,
                                  "ConsumedWriteCapacityUnits sum per table (30-day window)"),
            },
    };
  }

  // Findings come back in listing order. A per-table failure becomes a skip, but a failure in the
  // account lookup or the listing itself leaves the call.
  std::vector<Finding> scan(const AwsSessionInterface& session, const std::string& region,
                            const std::string& tenant_id, const ScanOptions& options) const override;
  Remediation generate_remediation(const Finding& finding) const override;
  // HIGH for every table: deleting one loses its data for good. Reads nothing.
  BlastRadiusLevel assess_blast_radius(const AwsSessionInterface&, const Json&,
                                       const std::string&) const override {
    return BlastRadiusLevel::HIGH;
  }

 private:
  // Holds only references, and every referent lives in scan's frame, so a Context must not outlive
  // that call.
  struct Context {
    aws::sdk::Client& dynamodb;
    aws::CloudWatchMetricsCollector& metrics;
    const std::string& region;
    const std::string& tenant_id;
    const std::string& account_id;
    const ScanOptions& options;
    // Held by value: the single instant that ends every metric window, measures every age and
    // stamps scanned_at.
    TimePoint scan_time;
  };
  std::optional<Finding> _evaluate_table(const std::string& table_name, const Context& context) const;
  // Records the skip and returns nullopt, so an optional<Finding> function can end with "return
  // skip(...)".
  std::nullopt_t skip(const Context& context, const std::string& table, const std::string& reason) const {
    skip_resource(context.options, logger(), rule_id(), context.region, table, reason);
    return std::nullopt;
  }
};

// ---- scan -------------------------------------------------------------------

std::vector<Finding> IdleDynamoDBTable::scan(const AwsSessionInterface& session, const std::string& region,
                                             const std::string& tenant_id, const ScanOptions& options) const {
  // Fixed once per scan, so all tables share one window end.
  const TimePoint scan_time = options.effective_scan_time();
  auto dynamodb = session.client("dynamodb", in_region(region));
  aws::CloudWatchMetricsCollector metrics(session, region);
  auto sts = session.client("sts", in_region(region));
  // Resolved before listing and outside examine_or_skip, so a failure here ends the whole scan.
  const std::string account_id = caller_account(*sts);
  const Context context{*dynamodb, metrics, region, tenant_id, account_id, options, scan_time};

  std::vector<Finding> findings;
  std::size_t position = 0;
  // Errors from list_tables are not caught here and end the scan.
  for (const Json& page : dynamodb->paginate("list_tables", Json::object())) {
    for (const Json& name : optional_list(page, "TableNames")) {
      // Counts every entry across all pages, text or not, starting at 1.
      ++position;
      // A non-text entry has no name to show, so its record is empty.
      const Json record = name.is_string() ? Json{{"TableName", name}} : Json::object();
      auto finding =
          examine_or_skip(options, logger(), rule_id(), region, record, "TableName", position, [&] {
            // The throw happens inside the lambda so that examine_or_skip handles it like any
            // other per-table error.
            if (!name.is_string()) throw TypeError("TableNames entries must be text");
            return _evaluate_table(name.get<std::string>(), context);
          });
      // An empty result means the table was in use, not active, exempt, parked or skipped.
      if (finding) findings.push_back(std::move(*finding));
    }
  }
  return findings;
}

// The summed "Sum" of one consumed-capacity metric over the window: the
// integer 0 when CloudWatch holds no datapoint, else the real sum.
struct Consumed {
  Json total;
  std::optional<std::string> error;
};

Consumed consumed(aws::CloudWatchMetricsCollector& metrics, const char* metric, const std::string& table,
                  TimePoint scan_time) {
  aws::MetricQuery query;
  query.statistics = std::vector<std::string>{"Sum"};
  // Daily Sum buckets over 30 days: one query returns up to 30 datapoints, which are summed below.
  query.period_seconds = 86400;
  query.lookback_days = _LOOKBACK_DAYS;
  query.scan_time = scan_time;
  const aws::MetricSeries series =
      metrics.fetch_metric_statistics("AWS/DynamoDB", metric, {{"TableName", table}}, query);
  // On failure total is null, so callers must check error before reading total.
  if (!series.ok())
    return {Json(), failure_text(std::string("GetMetricStatistics ") + metric, *series.error)};
  // With no datapoint the total is the integer 0, which the evidence shows as 0, while datapoints
  // of 0.0 give 0.0.
  if (series.datapoints.empty()) return {Json(0), std::nullopt};
  return {Json(sum_of(series.datapoints, "Sum")), std::nullopt};
}

// One finding for an active table without consumed capacity; none when it is
// not active, exempt, parked or in use. A table whose description, tags or
// metrics could not be read is skipped and named.
std::optional<Finding> IdleDynamoDBTable::_evaluate_table(const std::string& table_name,
                                                          const Context& context) const {
  Json table;
  try {
    // Only SdkError becomes a named skip here; any other exception goes on to examine_or_skip.
    table = context.dynamodb.call("describe_table", Json{{"TableName", table_name}})
                .value("Table", Json::object());
  } catch (const aws::sdk::SdkError& error) {
    return skip(context, table_name, failure_text("DescribeTable", error));
  }
  if (!table.is_object()) throw TypeError("Table must be an object");
  // A missing status throws, and examine_or_skip turns that into a skip. Any status other than
  // ACTIVE, such as CREATING, ends here before tags or metrics are read.
  if (required_text(table, "TableStatus") != "ACTIVE") return std::nullopt;
  const std::string arn = optional_text(table, "TableArn");
  const std::int64_t item_count = optional_count(table, "ItemCount");
  const std::int64_t size_bytes = optional_count(table, "TableSizeBytes");
  // Negative values are thrown as ValueError, so the table is not reported.
  if (item_count < 0)
    throw ValueError("ItemCount " + std::to_string(item_count) + " is not a count AWS returns");
  if (size_bytes < 0)
    throw ValueError("TableSizeBytes " + std::to_string(size_bytes) + " is not a size AWS returns");
  const std::optional<TimePoint> created = optional_time(table, "CreationDateTime");
  const Json summary = table.value("BillingModeSummary", Json::object());
  // PROVISIONED is assumed when the summary is absent, is not an object or lacks BillingMode.
  const std::string billing_mode =
      summary.is_object() ? optional_text(summary, "BillingMode", "PROVISIONED") : "PROVISIONED";
  const Json throughput = table.value("ProvisionedThroughput", Json::object());
  // Without a throughput object both capacities are 0, so a provisioned table is then not charged.
  const std::int64_t read_units =
      throughput.is_object() ? optional_count(throughput, "ReadCapacityUnits") : 0;
  const std::int64_t write_units =
      throughput.is_object() ? optional_count(throughput, "WriteCapacityUnits") : 0;

  // Every page: a parked or exempt tag may stand on any of them.
  TagRead tag_read = TagRead::of(Json::object());
  // Without an ARN no tags are read; tag_read stays an empty object and the table counts as
  // untagged.
  if (!arn.empty()) {
    // A failed read is kept inside tag_read instead of being thrown, and the table goes on as
    // untagged.
    tag_read = read_tags("ListTagsOfResource", [&] {
      return _extract_tags(
          paged_list(context.dynamodb, "list_tags_of_resource", Json{{"ResourceArn", arn}}, "Tags"));
    });
  }
  // Checked before any metric query, so exempt or parked tables cost no CloudWatch call.
  if (exempt_or_parked(context.options.exemption_checker, tag_read, context.scan_time)) return std::nullopt;

  // Only a read that succeeded can show an idle table.
  const Consumed reads =
      consumed(context.metrics, "ConsumedReadCapacityUnits", table_name, context.scan_time);
  if (reads.error) return skip(context, table_name, *reads.error);
  // Any positive read total, even 0.5, ends the evaluation, and the write query is never made.
  if (reads.total.get<double>() > 0) return std::nullopt;
  const Consumed writes =
      consumed(context.metrics, "ConsumedWriteCapacityUnits", table_name, context.scan_time);
  // As with reads, a failed write query skips the table instead of counting it as idle.
  if (writes.error) return skip(context, table_name, *writes.error);
  if (writes.total.get<double>() > 0) return std::nullopt;

  // This runs only for tables already judged idle, so a failed tag read is reported only where it
  // could have changed a finding.
  const Json& tags = tag_read.for_finding(context.options, logger(), rule_id(), context.region, table_name);
  // A table without an owner key counts as untagged.
  const bool untagged = !has_owner_key(tags);
  // no_activity is always true here, since only idle tables get this far. ownership scores 1.0
  // when untagged and 0.3 when owned, so an owned table rates lower.
  Confidence confidence = ConfidenceEngine().evaluate({
      {.name = "no_activity", .value = true, .weight = 0.6, .score = 1.0},
      {.name = "ownership", .value = untagged, .weight = 0.4, .score = untagged ? 1.0 : 0.3},
  });
  const SignalQualityResult age = assess_resource_age(created, context.scan_time, _LOOKBACK_DAYS);
  // Only HIGH is lowered, and only to MEDIUM; MEDIUM and LOW stand whatever the table's age.
  if (confidence == Confidence::HIGH && !age.is_sufficient) confidence = Confidence::MEDIUM;

  // Provisioned tables pay for their capacity, on-demand ones for storage.
  const bool provisioned = billing_mode == "PROVISIONED";
  // A PROVISIONED table with 0 read and 0 write units is not charged, so it gets no price and no
  // waste. A PAY_PER_REQUEST table holding 500 bytes is charged.
  const bool charged = provisioned ? read_units > 0 || write_units > 0 : size_bytes > 0;
  ListedPrice price;
  if (charged && provisioned) {
    price = provisioned_capacity_monthly(context.options.cost_estimator, context.region, read_units,
                                         write_units, logger());
  } else if (charged) {
    // Storage is priced in GiB: 500 bytes are about 0.000000466 GiB.
    price = storage_monthly(context.options.cost_estimator, context.region,
                            static_cast<double>(size_bytes) / kBytesPerGib, logger());
  }
  std::optional<double> waste, adjusted;
  // Waste exists only when the price has an amount. Rounding to 4 places can give 0.0, which is
  // still a value and not empty.
  if (price.amount) waste = py_round(*price.amount, 4);
  // The discount needs both a waste and an estimator, and is applied to the rounded waste.
  if (waste && context.options.cost_estimator != nullptr)
    adjusted = context.options.cost_estimator->apply_discount(*waste);

  // Keys are dumped in the order they are assigned below, so reordering these lines changes the
  // serialized evidence.
  Json evidence = Json::object();
  evidence["table_name"] = table_name;
  evidence["table_arn"] = arn;
  evidence["billing_mode"] = billing_mode;
  evidence["item_count"] = item_count;
  evidence["table_size_bytes"] = size_bytes;
  evidence["total_read_consumed_30d"] = reads.total;
  evidence["total_write_consumed_30d"] = writes.total;
  evidence[EvidenceKeys::AGE_DAYS] = py_round(age.observed, 1);
  evidence[EvidenceKeys::AGE_COVERAGE_RATIO] = py_round(age.coverage_ratio, 3);
  evidence[EvidenceKeys::AGE_COVERAGE_SUFFICIENT] = age.is_sufficient;
  evidence["lookback_days"] = _LOOKBACK_DAYS;
  evidence[EvidenceKeys::BLAST_RADIUS_REASON] = kBlastRadiusReason;
  evidence[EvidenceKeys::COST_ESTIMATE_QUALITY] =
      provisioned ? EvidenceKeys::QUALITY_APPROXIMATE : EvidenceKeys::QUALITY_ROUGH;
  if (!age.reason.empty()) evidence[EvidenceKeys::CONFIDENCE_DOWNGRADE_REASON] = age.reason;
  // Capacity fields appear only for provisioned tables, even when both are 0.
  if (provisioned) {
    evidence["read_capacity_units"] = read_units;
    evidence["write_capacity_units"] = write_units;
  }
  // A price source is noted only for charged tables; uncharged tables have no price to source.
  if (charged) note_price_source(evidence, price.source, "dynamodb");

  // blast_radius matches what assess_blast_radius returns, and no remediation is attached here.
  return Finding({
      .tenant_id = context.tenant_id,
      .cloud = Cloud::AWS,
      .account_id = context.account_id,
      .region = context.region,
      .resource_id = table_name,
      .resource_type = resource_type(),
      .rule_id = rule_id(),
      .category = category(),
      .confidence = confidence,
      .evidence = std::move(evidence),
      .tags = tags,
      .blast_radius = BlastRadiusLevel::HIGH,
      .estimated_monthly_waste_usd = waste,
      .adjusted_monthly_waste_usd = adjusted,
      .ownership_signal = untagged ? OwnershipSignal::UNOWNED : OwnershipSignal::OWNED,
      .scanned_at = iso_format(context.scan_time),
  });
}

// ---- remediation ------------------------------------------------------------

// A note of comment lines only: deleting a table cannot be undone, so nothing
// in it runs. Values stand quoted, as the commands would need them.
constexpr std::string_view kAdvisory = R"txt(# DynamoDB Idle Table Advisory
# Table: {{table}}
# Billing mode: {{billing_mode}}
# Item count: {{item_count}}
# Actions to evaluate:
#   1. Create an on-demand backup: aws dynamodb create-backup --table-name="{{table}}" --backup-name="{{table}}-final-backup"
#   2. Verify no application code references this table
#   3. Check for DynamoDB Streams consumers
#   4. If safe to delete: aws dynamodb delete-table --table-name="{{table}}"
# WARNING: Table deletion is permanent. Data cannot be recovered without a backup.
)txt";

// True for a name DynamoDB accepts: 3 to 255 of A-Z, a-z, 0-9, "_", "-", ".".
bool is_table_name(std::string_view name) {
  // Bounds are inclusive: "ab" fails, "abc" passes, and 256 characters fail.
  if (name.size() < 3 || name.size() > 255) return false;
  // Checked byte by byte, so any byte outside the ASCII ranges fails, newlines and multibyte
  // characters included.
  for (const char ch : name) {
    const bool allowed = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                         ch == '_' || ch == '-' || ch == '.';
    if (!allowed) return false;
  }
  return true;
}

// Throws ValueError for a table name DynamoDB would not accept: it could
// carry a line that is no comment.
Remediation IdleDynamoDBTable::generate_remediation(const Finding& finding) const {
  const auto table_name = finding.evidence.find("table_name");
  // Evidence text wins over resource_id, but either one must pass is_table_name before it reaches
  // the note.
  const std::string table = table_name != finding.evidence.end() && table_name->is_string()
                                ? table_name->get<std::string>()
                                : finding.resource_id;
  if (!is_table_name(table)) throw ValueError("not a DynamoDB table name; no advisory is written for it");
  const auto mode = finding.evidence.find("billing_mode");
  // A missing key means PROVISIONED. A non-text value becomes "", which then shows as unknown.
  const std::string billing_mode =
      mode == finding.evidence.end() ? "PROVISIONED" : (mode->is_string() ? mode->get<std::string>() : "");
  // Any other text, including one that carries a newline, is written as "unknown", so it cannot
  // open a new line.
  const bool known_mode = billing_mode == "PROVISIONED" || billing_mode == "PAY_PER_REQUEST";
  const auto items = finding.evidence.find("item_count");
  const ArtifactValues values = {
      {"table", ArtifactValue::identifier(table)},
      {"billing_mode", ArtifactValue::text(known_mode ? billing_mode : "unknown")},
      {"item_count", ArtifactValue::number(items != finding.evidence.end() ? &*items : nullptr, "0")},
  };
  // Only the comment-only note is produced, with no script and no Terraform, and it needs
  // approval, because a deletion cannot be undone.
  return Remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = std::nullopt,
      .terraform = std::nullopt,
      .openops = render_artifact(kAdvisory, values),
      .preconditions = {"Create on-demand backup before deletion",
                        "Verify no application references this table",
                        "Check for DynamoDB Streams consumers"},
      .estimated_effort_minutes = 60,
      .rollback_steps = {"Restore table from on-demand backup: aws dynamodb restore-table-from-backup"},
      .reversible = false,
      .risk_summary = "Table deletion is permanent. Data cannot be recovered. Create a backup first.",
  };
}

}  // namespace
}  // namespace corvane::rules::idle

// Exports the rule from the plug-in so it can be loaded by its rule id.
CORVANE_RULE_PLUGIN(corvane::rules::idle::IdleDynamoDBTable)
