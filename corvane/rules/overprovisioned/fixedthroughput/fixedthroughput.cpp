// AWS-DDB-002: DynamoDB tables in provisioned mode whose read or write
// capacity Application Auto Scaling does not manage.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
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
#include "corvane/rules/dynamodb_prices.h"
#include "corvane/rules/overprovisioned/proposal_inputs.h"
#include "corvane/rules/overprovisioned/scalable_targets.h"
#include "corvane/rules/paged_reads.h"
#include "corvane/rules/region_skips.h"
#include "corvane/rules/registry.h"
#include "corvane/rules/rule_helpers.h"

namespace corvane::rules::overprovisioned {
namespace {

// Created once on first call and shared by every scan in the process; a function-local static is
// initialized only once even when several threads call this at the same time.
spdlog::logger& logger() {
  static const auto instance = log::get("corvane.rules.overprovisioned.fixedthroughput");
  return *instance;
}

constexpr double _WASTE_FRACTION = 0.3;

// Compared exactly against each target's ScalableDimension in _check_autoscaling, and spelled the
// same way as the dimension the remediation templates build from {{Kind}}, so any change here must
// also be made there.
constexpr std::string_view kReadDimension = "dynamodb:table:ReadCapacityUnits";
constexpr std::string_view kWriteDimension = "dynamodb:table:WriteCapacityUnits";
// Copied verbatim into every finding's evidence; the scan test compares the whole evidence text,
// so changing it breaks that test.
constexpr std::string_view kBlastRadiusReason =
    "Enabling autoscaling is non-disruptive and allows capacity to scale with demand";

// The whole number of capacity units under `key` of ProvisionedThroughput:
// KeyError when absent, TypeError when not a whole number, ValueError when
// negative (the record is malformed).
std::int64_t capacity_units(const Json& throughput, const char* key) {
  // A key that is present but null counts as absent, so both cases raise the same KeyError.
  const auto it = throughput.find(key);
  if (it == throughput.end() || it->is_null()) throw KeyError(std::string("'") + key + "'");
  // Reals such as 10.0, text and booleans are rejected here rather than being truncated or
  // coerced.
  if (!it->is_number_integer()) throw TypeError(std::string(key) + " must be a whole number");
  // Unsigned values are clamped at INT64_MAX, so the cast to signed can never wrap round to a
  // negative number.
  if (it->is_number_unsigned())
    return static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), INT64_MAX));
  // Only a signed value can be negative, so this path is the only one that needs the range check.
  const std::int64_t units = it->get<std::int64_t>();
  if (units < 0)
    throw ValueError(std::string(key) + " " + std::to_string(units) + " is not a capacity AWS returns");
  return units;
}

// The rule_id(), resource_type(), category() and api_calls() accessors used below and read back by
// the tests return the values from describe().
class DynamoDBWithoutAutoscaling final : public DescribedRule<DynamoDBWithoutAutoscaling> {
 public:
  // Per-resource calls are counted once per table: describe_table for each listed name, and tags
  // and targets only for the tables that get that far.
  static RuleDescriptor describe() {
    return {
        .rule_id = "AWS-DDB-002",
        .resource_type = "dynamodb:table",
        .category = Category::OVERPROVISIONED,
        .cloud = Cloud::AWS,
        .required_permissions = RULE_PERMISSIONS.at("AWS-DDB-002"),
        .api_calls =
            {
                ApiCallDescriptor("sts", "get_caller_identity", kFixedCall, 1, "Resolve account ID"),
                ApiCallDescriptor("dynamodb", "list_tables", kFixedCall, 1,
                                  "Paginated list of DynamoDB tables"),
                ApiCallDescriptor("dynamodb", "describe_table", kPerResourceCall, 1, "Describe per table"),
                ApiCallDescriptor("dynamodb", "list_tags_of_resource", kPerResourceCall, 1,
                                  "Tag fetch per provisioned table"),
                ApiCallDescriptor("application-autoscaling", "describe_scalable_targets", kPerResourceCall, 1,
                                  "Check autoscaling targets per provisioned table"),
            },
    };
  }

  std::vector<Finding> scan(const AwsSessionInterface& session, const std::string& region,
                            const std::string& tenant_id, const ScanOptions& options) const override;
  Remediation generate_remediation(const Finding& finding) const override;
  // MEDIUM for every table; reads nothing.
  BlastRadiusLevel assess_blast_radius(const AwsSessionInterface&, const Json&,
                                       const std::string&) const override {
    return BlastRadiusLevel::MEDIUM;
  }

 private:
  // Bundles scan's clients, arguments and results for _evaluate_table. Every reference points at a
  // local or a parameter of scan, so a Context must not outlive that call.
  struct Context {
    aws::sdk::Client& dynamodb;
    aws::sdk::Client& autoscaling;
    const std::string& region;
    const std::string& tenant_id;
    const std::string& account_id;
    const ScanOptions& options;
    // Held by value so that every finding of one scan and its exemption check use the same
    // instant.
    TimePoint scan_time;
  };
  std::optional<Finding> _evaluate_table(const std::string& table_name, const Context& context) const;
  // Both flags start false, so a table with no targets at all reports both dimensions as missing.
  struct Autoscaling {
    bool has_read = false;
    bool has_write = false;
  };
  // Static because it reads no member state; it only needs the autoscaling client.
  static Autoscaling _check_autoscaling(aws::sdk::Client& autoscaling, const std::string& resource_id);
};

// ---- scan -------------------------------------------------------------------

std::vector<Finding> DynamoDBWithoutAutoscaling::scan(const AwsSessionInterface& session,
                                                      const std::string& region, const std::string& tenant_id,
                                                      const ScanOptions& options) const {
  // Read once so that every finding of this scan carries the same scanned_at value.
  const TimePoint scan_time = options.effective_scan_time();
  auto dynamodb = session.client("dynamodb", in_region(region));
  auto autoscaling = session.client("application-autoscaling", in_region(region));
  auto sts = session.client("sts", in_region(region));
  // The account is resolved once per scan, before any table is listed, and stamped on every
  // finding.
  const std::string account_id = caller_account(*sts);
  // Built only after all three clients and the account exist, because it holds references to them.
  const Context context{*dynamodb, *autoscaling, region, tenant_id, account_id, options, scan_time};

  // Gathers the tables skipped in this region and, through report() after the loop, issues one
  // warning naming their count, their names and the reason.
  RegionSkips skips(options, logger(), rule_id(), region, "tables");
  std::vector<Finding> findings;
  // A 1-based index that runs across all pages; it is handed to examine_or together with the
  // record.
  std::size_t position = 0;
  // Follows every list_tables page; the fixture spreads its seventeen names over five pages.
  for (const Json& page : dynamodb->paginate("list_tables", Json::object())) {
    for (const Json& name : optional_list(page, "TableNames")) {
      ++position;
      // Wraps the raw name so that examine_or can label a skipped entry by its TableName even when
      // the name is not text.
      const Json record{{"TableName", name}};
      // Any error thrown inside the first lambda becomes a skip entry through the second lambda
      // instead of ending the scan; the tests show malformed tables and failed target reads
      // skipped this way while other tables are still reported.
      auto finding = examine_or(
          record, "TableName", position,
          [&]() -> std::optional<Finding> {
            // The check sits inside the lambda so that a non-text name is skipped like any other
            // malformed record, instead of failing in get<std::string>.
            if (!name.is_string()) throw TypeError("TableNames must be a list of text");
            return _evaluate_table(name.get<std::string>(), context);
          },
          [&](const std::string& label, const std::string& reason) { skips.add(label, reason); });
      if (finding) findings.push_back(std::move(*finding));
    }
  }
  // Reported only after every page, so one region produces at most one skip warning.
  skips.report();
  return findings;
}

// One finding for an active provisioned table with capacity whose read or
// write dimension has no scalable target; none when a gate stops it, it is
// exempt or parked, or both dimensions scale. Throws ResourceReadError when
// the description, the tags or the scalable targets could not be read, and
// the malformed-record errors for a description lacking what is judged.
std::optional<Finding> DynamoDBWithoutAutoscaling::_evaluate_table(const std::string& table_name,
                                                                   const Context& context) const {
  Json described;
  try {
    // Sent once for each listed name, including tables that a later gate drops.
    described = context.dynamodb.call("describe_table", Json{{"TableName", table_name}});
  } catch (const aws::sdk::ClientError& error) {
    // Deleted since it was listed: nothing left to judge.
    if (error.code() == "ResourceNotFoundException") {
      // Logged at debug level only: a table deleted after it was listed is neither a finding nor a
      // skip.
      logger().debug("describe_table failed for {}: {}", table_name, error.what());
      return std::nullopt;
    }
    // Any other client error is wrapped with the operation's name, so the caller records it as a
    // failed read of DescribeTable.
    throw ResourceReadError("DescribeTable", error);
  } catch (const std::exception& error) {
    // Errors that are not client errors are wrapped the same way, so nothing from the call escapes
    // unlabeled.
    throw ResourceReadError("DescribeTable", error);
  }
  const auto table_it = described.find("Table");
  // A reply without a Table object is treated as malformed and is skipped by the caller.
  if (table_it == described.end() || !table_it->is_object()) throw KeyError("'Table'");
  const Json& table = *table_it;

  // A missing TableStatus throws, and the test's skip reason reads "missing field 'TableStatus'";
  // a status other than ACTIVE, such as a table still being created, produces no finding.
  if (required_text(table, "TableStatus") != "ACTIVE") return std::nullopt;
  // A missing BillingModeSummary becomes an empty record and a missing BillingMode defaults to
  // PROVISIONED, so only an explicit PAY_PER_REQUEST ends the check here.
  const Json summary = table.value("BillingModeSummary", Json::object());
  if (!summary.is_object()) throw TypeError("BillingModeSummary must be a record");
  if (optional_text(summary, "BillingMode", "PROVISIONED") == "PAY_PER_REQUEST") return std::nullopt;
  // Defaults to null, so an absent ProvisionedThroughput returns on the next line without raising
  // an error.
  const Json throughput = table.value("ProvisionedThroughput", Json());
  if (throughput.is_null()) return std::nullopt;  // no capacity to scale
  if (!throughput.is_object()) throw TypeError("ProvisionedThroughput must be a record");
  const std::int64_t rcu = capacity_units(throughput, "ReadCapacityUnits");
  const std::int64_t wcu = capacity_units(throughput, "WriteCapacityUnits");
  // Only a table with both values at zero is dropped; a table with 1 read unit and 0 write units
  // is still judged.
  if (rcu == 0 && wcu == 0) return std::nullopt;

  const std::string table_arn = required_text(table, "TableArn");
  // The ARN is needed next to list the tags, so an empty ARN is rejected here, before any tag call
  // is made.
  if (table_arn.empty()) throw ValueError("TableArn is empty");
  const std::int64_t item_count = optional_count(table, "ItemCount");
  if (item_count < 0)
    throw ValueError("ItemCount " + std::to_string(item_count) + " is not a count AWS returns");

  // Every page: a parked or exempt tag may stand on any of them.
  const TagRead tag_read = read_tags("ListTagsOfResource", [&] {
    return _extract_tags(
        paged_list(context.dynamodb, "list_tags_of_resource", Json{{"ResourceArn", table_arn}}, "Tags"));
  });
  // Runs before the autoscaling read, so exempt and parked tables never cause a
  // DescribeScalableTargets call. The tests show that a failed tag read does not stop a table
  // here.
  if (exempt_or_parked(context.options.exemption_checker, tag_read, context.scan_time)) return std::nullopt;

  // Application Auto Scaling names a table's resource as "table/<name>".
  const Autoscaling scaling = _check_autoscaling(context.autoscaling, "table/" + table_name);
  if (scaling.has_read && scaling.has_write) return std::nullopt;

  // Called only once every gate has passed, so a table whose tag read failed is warned about and
  // recorded as a failed read only if it would be reported. Such a table carries empty tags.
  const Json& tags = tag_read.for_finding(context.options, logger(), rule_id(), context.region, table_name);
  // Only the presence of an owner key matters: in the scan test, "events" carries an empty owner
  // value and is still counted as owned.
  const bool untagged = !has_owner_key(tags);
  const std::int64_t total_capacity = rcu + wcu;
  const bool both_missing = !scaling.has_read && !scaling.has_write;
  // More than 100 units scores 1.0, 11 to 100 scores 0.6, and 10 or fewer scores 0.3. For example,
  // 101 gives 1.0, 100 gives 0.6 and 10 gives 0.3.
  const double capacity_score = total_capacity > 100 ? 1.0 : total_capacity > 10 ? 0.6 : 0.3;
  // The three weights add up to 1.0. The scan test's confidence levels match the weighted sum of
  // the scores: 0.79 is MEDIUM and 0.8 is HIGH.
  const Confidence confidence = ConfidenceEngine().evaluate({
      {.name = "no_autoscaling", .value = both_missing, .weight = 0.5, .score = both_missing ? 1.0 : 0.6},
      {.name = "high_capacity", .value = total_capacity, .weight = 0.3, .score = capacity_score},
      {.name = "ownership", .value = untagged, .weight = 0.2, .score = untagged ? 1.0 : 0.3},
  });

  // Each unit at its own rate: the snapshot's for the region, else the us-east-1 list price.
  const ListedPrice provisioned =
      provisioned_capacity_monthly(context.options.cost_estimator, context.region, rcu, wcu, logger());
  // Both stay empty when no price is found, so the finding then carries no waste figures.
  std::optional<double> monthly_waste, adjusted;
  // Rounded to four places, for example 2.98935 becomes 2.9894 for a table with 100 read units and
  // 1 write unit.
  if (provisioned.amount) monthly_waste = py_round(*provisioned.amount * _WASTE_FRACTION, 4);
  // The monthly waste is computed even without an estimator, but the adjusted figure needs one;
  // the tests show it also stays empty when the estimator has no discount.
  if (monthly_waste && context.options.cost_estimator != nullptr) {
    adjusted = context.options.cost_estimator->apply_discount(*monthly_waste);
  }

  // The scan test compares this object's dump verbatim in this key order, so adding, removing or
  // reordering keys breaks that test.
  Json evidence = Json::object();
  evidence["table_name"] = table_name;
  evidence["table_arn"] = table_arn;
  // Written as fixed text: every table that reaches this point was judged provisioned, including
  // tables whose billing mode was defaulted above.
  evidence["billing_mode"] = "PROVISIONED";
  evidence["read_capacity_units"] = rcu;
  evidence["write_capacity_units"] = wcu;
  evidence["has_read_autoscaling"] = scaling.has_read;
  evidence["has_write_autoscaling"] = scaling.has_write;
  evidence["item_count"] = item_count;
  evidence["lookback_days"] = 0;
  evidence[EvidenceKeys::BLAST_RADIUS_REASON] = kBlastRadiusReason;
  evidence[EvidenceKeys::COST_ESTIMATE_QUALITY] = EvidenceKeys::QUALITY_ROUGH;
  // Per the tests, this adds a price_source entry only when the fallback list price was used.
  note_price_source(evidence, provisioned.source, "dynamodb provisioned capacity");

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
      .blast_radius = BlastRadiusLevel::MEDIUM,
      .estimated_monthly_waste_usd = monthly_waste,
      .adjusted_monthly_waste_usd = adjusted,
      .ownership_signal = untagged ? OwnershipSignal::UNOWNED : OwnershipSignal::OWNED,
      .scanned_at = iso_format(context.scan_time),
  });
}

// Which of the table's dimensions have a scalable target. One read (every
// page) answers for both; a failed page throws (scalable_targets_of), never
// "none".
DynamoDBWithoutAutoscaling::Autoscaling DynamoDBWithoutAutoscaling::_check_autoscaling(
    aws::sdk::Client& autoscaling, const std::string& resource_id) {
  // Starts with both flags false, so a table without targets reports both dimensions as missing.
  Autoscaling found;
  // One call filtered by namespace and resource id but not by dimension, so both dimensions come
  // back from the same read.
  for (const Json& target : scalable_targets_of(autoscaling, "dynamodb", resource_id)) {
    // A target with any other dimension sets neither flag.
    const std::string dimension = optional_text(target, "ScalableDimension");
    if (dimension == kReadDimension) found.has_read = true;
    if (dimension == kWriteDimension) found.has_write = true;
  }
  return found;
}

// ---- remediation ------------------------------------------------------------

// Each block is whole lines, each ending with a line feed; the script and the
// snippet drop the last one. Values stand inside double quotes.
constexpr std::string_view kBashHeader = R"txt(#!/bin/bash
# Corvane — {{rule_id}}: Enable autoscaling for {{table_name}}
# Region: {{region}}
set -euo pipefail

TABLE_NAME="{{table_name}}"
REGION="{{region}}"
ACCOUNT_ID=$(aws sts get-caller-identity --query Account --output text --region "$REGION")

)txt";

// Rendered once for each missing dimension, with kind and Kind set to read/Read or write/Write. It
// ends with an empty line, so the next block or the closing line follows after a blank line.
constexpr std::string_view kBashBlock = R"txt(# Register {{kind}} capacity as a scalable target
aws application-autoscaling register-scalable-target \
  --service-namespace dynamodb \
  --resource-id "table/$TABLE_NAME" \
  --scalable-dimension dynamodb:table:{{Kind}}CapacityUnits \
  --min-capacity {{min}} \
  --max-capacity {{max}} \
  --region "$REGION"

# Attach target-tracking scaling policy for {{kind}} capacity
aws application-autoscaling put-scaling-policy \
  --service-namespace dynamodb \
  --resource-id "table/$TABLE_NAME" \
  --scalable-dimension dynamodb:table:{{Kind}}CapacityUnits \
  --policy-name "{{table_name}}-{{kind}}-autoscaling" \
  --policy-type TargetTrackingScaling \
  --target-tracking-scaling-policy-configuration '{"TargetValue":70.0,"PredefinedMetricSpecification":{"PredefinedMetricType":"DynamoDB{{Kind}}CapacityUtilization"}}' \
  --region "$REGION"

)txt";

// Has no trailing line feed, so the finished script ends on its echo line.
constexpr std::string_view kBashClosing = R"txt(echo "Autoscaling enabled for {{table_name}}")txt";

// Ends with a blank line, which pop_back trims to a single line feed when no block follows.
constexpr std::string_view kTerraformHeader =
    R"txt(# Corvane — {{rule_id}}: Enable autoscaling for {{table_name}}
# Add the following resources to your Terraform configuration:

)txt";

constexpr std::string_view kTerraformBlock = R"txt(# resource "aws_appautoscaling_target" "ddb_{{kind}}" {
#   max_capacity       = {{max}}
#   min_capacity       = {{min}}
#   resource_id        = "table/{{table_name}}"
#   scalable_dimension = "dynamodb:table:{{Kind}}CapacityUnits"
#   service_namespace  = "dynamodb"
# }

# resource "aws_appautoscaling_policy" "ddb_{{kind}}" {
#   name               = "{{table_name}}-{{kind}}-autoscaling"
#   policy_type        = "TargetTrackingScaling"
#   resource_id        = "table/{{table_name}}"
#   scalable_dimension = "dynamodb:table:{{Kind}}CapacityUnits"
#   service_namespace  = "dynamodb"
#   target_tracking_scaling_policy_configuration {
#     predefined_metric_specification {
#       predefined_metric_type = "DynamoDB{{Kind}}CapacityUtilization"
#     }
#     target_value = 70
#   }
# }
)txt";

// has_read and has_write arrive as True or False text, and both dimensions are always listed here,
// even one that already scales.
constexpr std::string_view kOpenOpsHeader = R"txt(name: enable-autoscaling-{{table_name}}
steps:
  - notify:
      message: |
        DynamoDB table {{table_name}} has no autoscaling.
        Read: {{rcu}} RCU (autoscaling: {{has_read}})
        Write: {{wcu}} WCU (autoscaling: {{has_write}})
  - approve:
      timeout: 48h
)txt";

// Registers exactly one missing dimension and attaches its policy.
constexpr std::string_view kOpenOpsBlock = R"txt(  - execute:
      action: |
        aws application-autoscaling register-scalable-target \
          --service-namespace dynamodb \
          --resource-id "table/{{table_name}}" \
          --scalable-dimension dynamodb:table:{{Kind}}CapacityUnits \
          --min-capacity {{min}} \
          --max-capacity {{max}} \
          --region "{{region}}"
  - execute:
      action: |
        aws application-autoscaling put-scaling-policy \
          --service-namespace dynamodb \
          --resource-id "table/{{table_name}}" \
          --scalable-dimension dynamodb:table:{{Kind}}CapacityUnits \
          --policy-name "{{table_name}}-{{kind}}-autoscaling" \
          --policy-type TargetTrackingScaling \
          --target-tracking-scaling-policy-configuration '{"TargetValue":70.0,"PredefinedMetricSpecification":{"PredefinedMetricType":"DynamoDB{{Kind}}CapacityUtilization"}}' \
          --region "{{region}}"
)txt";

// For a finding whose table or region AWS could not have given.
constexpr std::string_view kNotice = R"txt(name: "review-dynamodb-autoscaling"
steps:
  - notify:
      message: "DynamoDB table finding names no valid table and region ({{table_name}} in {{region}}); no command was written, enable autoscaling by hand"
)txt";

// A table name or region AWS could not have given gets a notice without
// commands: no artifact is written for it.
Remediation DynamoDBWithoutAutoscaling::generate_remediation(const Finding& finding) const {
  const Json& evidence = finding.evidence;
  // When table_name is missing, the finding's resource id is used; the tests show that a null
  // table_name is not replaced this way and gets the notice.
  const std::string table_name = evidence_text(evidence, "table_name", finding.resource_id);
  // Names are validated, never cleaned. In the tests, names with shell characters, spaces or only
  // two letters, and a region carrying an extra flag, all fall through to the notice.
  const bool names_valid = is_dynamodb_table_name(table_name) && is_region_name(finding.region);
  // Only JSON integers and booleans count; anything else takes the default.
  const std::int64_t rcu = evidence_count(evidence, "read_capacity_units", 5);
  // As with reads, the tests show that a negative count such as -8 also takes the default of 5.
  const std::int64_t wcu = evidence_count(evidence, "write_capacity_units", 5);
  // Text such as "true" is not a flag and reads as false, so that dimension is treated as missing
  // and gets registered.
  const bool has_read = evidence_flag(evidence, "has_read_autoscaling");
  const bool has_write = evidence_flag(evidence, "has_write_autoscaling");

  // The values shared by every template; the per-dimension values are added on top of these in
  // block_values.
  const ArtifactValues common = {
      {"rule_id", ArtifactValue::text(rule_id())},
      {"table_name", ArtifactValue::text(table_name)},
      {"region", ArtifactValue::text(finding.region)},
      {"rcu", ArtifactValue::count(rcu)},
      {"wcu", ArtifactValue::count(wcu)},
      {"has_read", ArtifactValue::rendered(has_read ? "True" : "False")},
      {"has_write", ArtifactValue::rendered(has_write ? "True" : "False")},
  };
  // The values of one dimension's block: bounds a quarter and four times its units.
  const auto block_values = [&](std::string_view kind, std::string_view Kind, std::int64_t units) {
    ArtifactValues values = common;
    values.emplace_back("kind", ArtifactValue::rendered(std::string(kind)));
    values.emplace_back("Kind", ArtifactValue::rendered(std::string(Kind)));
    // A quarter of the units, rounded down, with a floor of 1: 100 gives 25, 8 gives 2, and 7 or 1
    // give 1.
    values.emplace_back("min", ArtifactValue::count(std::max<std::int64_t>(1, units / 4)));
    // Four times the units: 100 gives 400, 8 gives 32 and 1 gives 4.
    values.emplace_back("max", ArtifactValue::count(std::max(units, 4 * units)));
    return values;
  };

  // Never marked for automation, and always needs approval; the same fields are returned with or
  // without commands.
  Remediation proposal{
      .safe_to_automate = false,
      .requires_approval = true,
      .preconditions = {"Verify application can handle capacity fluctuations",
                        "Set appropriate min/max capacity values"},
      .estimated_effort_minutes = 20,
      .rollback_steps =
          {"Deregister scalable targets: aws application-autoscaling deregister-scalable-target",
           "Reset provisioned capacity to original values if needed"},
      .reversible = true,
      .risk_summary = "Adding autoscaling is non-disruptive. Capacity adjusts to demand.",
  };
  // Invalid names return before any command text is rendered. The notice still shows the names,
  // inside its message.
  if (!names_valid) return without_commands(std::move(proposal), render_artifact(kNotice, common));

  std::string script = render_artifact(kBashHeader, common);
  std::string terraform = render_artifact(kTerraformHeader, common);
  std::string openops = render_artifact(kOpenOpsHeader, common);
  // Appends the same dimension to all three artifacts, so the script, the Terraform and the
  // OpenOps steps always name the same dimensions in the same order.
  const auto add_dimension = [&](std::string_view kind, std::string_view Kind, std::int64_t units) {
    const ArtifactValues values = block_values(kind, Kind, units);
    script += render_artifact(kBashBlock, values);
    terraform += render_artifact(kTerraformBlock, values);
    openops += render_artifact(kOpenOpsBlock, values);
  };
  // The read block comes before the write block; the expected texts in the tests rely on this
  // order.
  if (!has_read) {
    add_dimension("read", "Read", rcu);
    terraform += "\n";  // the read block ends with an empty line, the write block does not
  }
  if (!has_write) add_dimension("write", "Write", wcu);
  // Added after the blocks, or straight after the header when both dimensions already scale.
  script += render_artifact(kBashClosing, common);
  // The string is never empty here. With no blocks it ends with one line feed, with the read block
  // only it ends with that block's line feed, and with the write block last it ends on "# }".
  terraform.pop_back();  // lines joined by line feeds: none after the last

  proposal.cli_script = std::move(script);
  proposal.terraform = std::move(terraform);
  // The OpenOps text is not trimmed and always ends with a line feed.
  proposal.openops = std::move(openops);
  return proposal;
}

}  // namespace
}  // namespace corvane::rules::overprovisioned

// Registers the rule in the plug-in, which the tests load by its id "AWS-DDB-002".
CORVANE_RULE_PLUGIN(corvane::rules::overprovisioned::DynamoDBWithoutAutoscaling)
