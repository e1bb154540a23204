// AWS-RDS-001: available RDS instances whose CPU stays low over 14 days, with
// the next smaller class of their family as the target.
#include <algorithm>
#include <array>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/base/errors.h"
#include "corvane/base/log.h"
#include "corvane/base/pyfloat.h"
#include "corvane/core/base_rule.h"
#include "corvane/core/confidence.h"
#include "corvane/providers/aws/cloudwatch.h"
#include "corvane/providers/aws/permissions.h"
#include "corvane/remediation/artifact_text.h"
#include "corvane/rules/overprovisioned/hourly_price.h"
#include "corvane/rules/overprovisioned/proposal_inputs.h"
#include "corvane/rules/registry.h"
#include "corvane/rules/rule_helpers.h"

namespace corvane::rules::overprovisioned {
namespace {

// The logger is looked up on the first call only, and that same instance serves every later call
// from this plug-in.
spdlog::logger& logger() {
  static const auto instance = log::get("corvane.rules.overprovisioned.oversizeddb");
  return *instance;
}

// The built-in on-demand prices of 21 classes in us-east-1, US dollars per
// instance-hour, used for any region the snapshot does not price.
const HourlyPriceTable& _RDS_HOURLY_PRICES() {
  // Built once, on the first call, so no other static depends on it being ready first. A class not
  // listed here, such as any 8xlarge or larger, has no fallback price.
  static const HourlyPriceTable table = {
      {"db.t3.micro", 0.017},    {"db.t3.small", 0.034},    {"db.t3.medium", 0.068}, {"db.t3.large", 0.136},
      {"db.t3.xlarge", 0.272},   {"db.t3.2xlarge", 0.544},  {"db.m5.large", 0.171},  {"db.m5.xlarge", 0.342},
      {"db.m5.2xlarge", 0.684},  {"db.m5.4xlarge", 1.368},  {"db.m6i.large", 0.171}, {"db.m6i.xlarge", 0.342},
      {"db.m6i.2xlarge", 0.684}, {"db.m6i.4xlarge", 1.368}, {"db.r5.large", 0.25},   {"db.r5.xlarge", 0.5},
      {"db.r5.2xlarge", 1.0},    {"db.r5.4xlarge", 2.0},    {"db.r6i.large", 0.25},  {"db.r6i.xlarge", 0.5},
      {"db.r6i.2xlarge", 1.0},
  };
  return table;
}

// The plug-in's own loader of the shipped snapshot, made at first use.
const pricing::SnapshotLoader& _get_rds_snapshot() {
  // plan_resize is handed this function rather than the loader. The loader is built only when
  // something calls the function, and that one loader serves every later call.
  static const pricing::SnapshotLoader loader;
  return loader;
}

// RDS size names, smallest first: no "nano" and no "metal".
constexpr std::array<std::string_view, 11> _RDS_SIZES = {"micro",    "small",    "medium",  "large",
                                                         "xlarge",   "2xlarge",  "4xlarge", "8xlarge",
                                                         "12xlarge", "16xlarge", "24xlarge"};

// The class one rung down in the same family ("db.m5.xlarge" gives
// "db.m5.large"); absent for the lowest rung and for text that is not
// "db" "." family "." size with a size on the ladder.
std::optional<std::string> _get_next_rds_size_down(std::string_view instance_class) {
  // Parsing works on views of the input. For "db.m5.xlarge", first is 2 and the prefix before it
  // is "db", so the check passes.
  const std::size_t first = instance_class.find('.');
  if (first == std::string_view::npos || instance_class.substr(0, first) != "db") return std::nullopt;
  const std::size_t second = instance_class.find('.', first + 1);
  // A third dot rejects the text, so "db.m5.xlarge.x" gives nothing rather than a size of
  // "xlarge.x".
  if (second == std::string_view::npos || instance_class.find('.', second + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view family = instance_class.substr(first + 1, second - first - 1);
  const std::string_view size = instance_class.substr(second + 1);
  // The search starts at rung 1 because "micro" has no rung below it. "xlarge" matches at rung 4
  // and returns rung 3, "large". The family is never checked, so "db.m5.large" yields
  // "db.m5.medium", a class the price table does not hold.
  for (std::size_t rung = 1; rung < _RDS_SIZES.size(); ++rung) {
    if (_RDS_SIZES[rung] == size)
      return "db." + std::string(family) + "." + std::string(_RDS_SIZES[rung - 1]);
  }
  return std::nullopt;
}

// What the rule prices DB instance classes from.
const HourlyPriceBook& rds_price_book() {
  // Built once. It pairs the fallback table above with the text used when the shipped snapshot
  // cannot be loaded.
  static const HourlyPriceBook book{"rds_instance", _RDS_HOURLY_PRICES(),
                                    "Failed to load pricing snapshot for RDS lookup"};
  return book;
}

// The tag map of an RDS "TagList": a missing "Key" or "Value" reads as "";
// TypeError for a list or entry of the wrong kind.
Json _extract_rds_tags(const Json& tag_list) {
  // A non-array throws here, and so does a non-object entry partway through the list. No partial
  // map is ever returned.
  if (!tag_list.is_array()) throw TypeError("TagList must be a list");
  Json tags = Json::object();
  for (const Json& entry : tag_list) {
    if (!entry.is_object()) throw TypeError("TagList entries must be objects");
    const std::string key = optional_text(entry, "Key");
    // A repeated Key keeps the last Value. Several entries without a Key all land on the single ""
    // key.
    tags[key] = optional_text(entry, "Value");
  }
  return tags;
}

// Written into the evidence of each finding as its blast-radius reason.
constexpr std::string_view kBlastRadiusReason = "Database resize affects all connected applications";
// One window serves both CloudWatch reads, and the same figure is reported as lookback_days in the
// evidence.
constexpr long long kLookbackDays = 14;

// DescribedRule receives the class itself. The test reads the id, resource type and call list back
// through the base, so describe() is the one place to change them.
class OversizedRDSInstance final : public DescribedRule<OversizedRDSInstance> {
 public:
  // The test compares the api_calls order and texts entry by entry. The two get_metric_statistics
  // entries stand for the CPU and connection reads that examine makes for each unexempt available
  // instance.
  static RuleDescriptor describe() {
    return {
        .rule_id = "AWS-RDS-001",
        .resource_type = "rds:db-instance",
        .category = Category::OVERPROVISIONED,
        .cloud = Cloud::AWS,
        .required_permissions = RULE_PERMISSIONS.at("AWS-RDS-001"),
        .api_calls =
            {
                ApiCallDescriptor("sts", "get_caller_identity", kFixedCall, 1, "Resolve account ID"),
                ApiCallDescriptor("rds", "describe_db_instances", kFixedCall, 1,
                                  "Paginated list of DB instances"),
                ApiCallDescriptor("rds", "list_tags_for_resource", kPerResourceCall, 1,
                                  "Tag fetch per DB instance"),
                ApiCallDescriptor("cloudwatch", "get_metric_statistics", kPerResourceCall, 1,
                                  "CPU utilization per instance (14-day window)"),
                ApiCallDescriptor("cloudwatch", "get_metric_statistics", kPerResourceCall, 1,
                                  "DatabaseConnections per instance (14-day window)"),
            },
    };
  }

  std::vector<Finding> scan(const AwsSessionInterface& session, const std::string& region,
                            const std::string& tenant_id, const ScanOptions& options) const override;
  Remediation generate_remediation(const Finding& finding) const override;
  // The session and region are unused. Any object record scores HIGH, and anything else, such as
  // an array, throws TypeError.
  BlastRadiusLevel assess_blast_radius(const AwsSessionInterface&, const Json& resource,
                                       const std::string&) const override {
    if (!resource.is_object()) throw TypeError("resource must be a DB instance record");
    return BlastRadiusLevel::HIGH;
  }

 private:
  // Returns nullopt for "no finding". Anything it throws is left to examine_or_skip in scan.
  std::optional<Finding> examine(const Json& db, aws::sdk::Client& rds, aws::CloudWatchMetricsCollector& cw,
                                 const std::string& region, const std::string& tenant_id,
                                 const std::string& account_id, const ScanOptions& options,
                                 TimePoint scan_time) const;
};

// ---- scan -------------------------------------------------------------------

std::vector<Finding> OversizedRDSInstance::scan(const AwsSessionInterface& session, const std::string& region,
                                                const std::string& tenant_id,
                                                const ScanOptions& options) const {
  // Taken once, so every metric window and every scanned_at of this run share one instant.
  const TimePoint scan_time = options.effective_scan_time();
  auto rds = session.client("rds", in_region(region));
  auto sts = session.client("sts", in_region(region));
  // The account id is resolved once, before listing, and is stamped on every finding.
  const std::string account_id = caller_account(*sts);
  // One collector serves every instance of the scan.
  aws::CloudWatchMetricsCollector cw(session, region);

  std::vector<Finding> findings;
  // Counts records from 1 across all pages, not per page. The count goes to examine_or_skip
  // together with the name of the id field.
  std::size_t position = 0;
  for (const Json& page : rds->paginate("describe_db_instances", Json::object())) {
    for (const Json& db : optional_list(page, "DBInstances")) {
      // A throw from examine does not end the scan; it becomes a skipped record. In the test,
      // db-noarn is recorded as "missing field 'DBInstanceArn'".
      auto finding = examine_or_skip(
          options, logger(), rule_id(), region, db, "DBInstanceIdentifier", ++position,
          [&] { return examine(db, *rds, cw, region, tenant_id, account_id, options, scan_time); });
      if (finding) findings.push_back(std::move(*finding));
    }
  }
  return findings;
}

// One finding for an available instance whose average CPU stays below 10 %,
// or none. Its tags are read first, for every available instance: one whose
// tags cannot be read is judged without them, and skipped and named (it may
// be exempt) only where it would be reported.
std::optional<Finding> OversizedRDSInstance::examine(const Json& db, aws::sdk::Client& rds,
                                                     aws::CloudWatchMetricsCollector& cw,
                                                     const std::string& region, const std::string& tenant_id,
                                                     const std::string& account_id,
                                                     const ScanOptions& options, TimePoint scan_time) const {
  // Both required fields are read before the status check. A stopped instance that lacks its ARN
  // therefore still throws and is recorded as skipped.
  const std::string db_id = required_text(db, "DBInstanceIdentifier");
  // A missing class or engine reads as "unknown". An "unknown" class has no dot, so it has no rung
  // below and yields no target.
  const std::string db_class = optional_text(db, "DBInstanceClass", "unknown");
  const std::string engine = optional_text(db, "Engine", "unknown");
  const std::string arn = required_text(db, "DBInstanceArn");
  // A stopped or changing instance is never reported: no read is spent on it,
  // and none that fails can make the run partial for it.
  if (optional_text(db, "DBInstanceStatus") != "available") return std::nullopt;
  // The lambda runs inside read_tags, so a refused ListTagsForResource call is held in tag_read
  // instead of leaving examine. In the test, db-tagfail still gets both of its metric reads.
  const TagRead tag_read = read_tags("ListTagsForResource", [&] {
    return _extract_rds_tags(
        optional_list(rds.call("list_tags_for_resource", Json{{"ResourceName", arn}}), "TagList"));
  });
  // Exempt and parked instances stop here, before any CloudWatch read. That is why the test sees
  // nine tag reads but metric reads for only eight instances.
  if (exempt_or_parked(options.exemption_checker, tag_read, scan_time)) return std::nullopt;

  const std::vector<aws::Dimension> dimensions = {{"DBInstanceIdentifier", db_id}};
  // Both reads happen before either is checked. An instance with high CPU therefore still costs a
  // connections read, as db-busy shows in the test.
  const aws::AverageAndMax cpu =
      cw.fetch_average_and_max("AWS/RDS", "CPUUtilization", dimensions, kLookbackDays, scan_time);
  const aws::AverageAndMax connections =
      cw.fetch_average_and_max("AWS/RDS", "DatabaseConnections", dimensions, kLookbackDays, scan_time);
  // Either figure weighs in the confidence: one that could not be read
  // leaves the instance unjudged rather than judged on half the evidence.
  for (const aws::AverageAndMax* read : {&cpu, &connections}) {
    if (!read->ok()) {
      skip_resource(options, logger(), rule_id(), region, db_id, metric_failure_text(*read->error));
      return std::nullopt;
    }
  }
  // With no datapoints the average is empty and there is no finding. The negated test also turns
  // away exactly 10.0 and NaN, so an average of 9.99 is reported and 10.0 is not.
  if (!cpu.average || !(*cpu.average < 10.0)) return std::nullopt;
  const Json& tags = tag_read.for_finding(options, logger(), rule_id(), region, db_id);

  const double average = *cpu.average;
  // Each score falls linearly to 0 at its limit. An average of 2.0 scores 1 - 2/10 = 0.8, and an
  // average of 9.99 scores 0.001.
  std::vector<ConfidenceSignal> signals = {{.name = "cpu_avg_utilization",
                                            .value = average,
                                            .weight = 0.4,
                                            .score = std::max(0.0, 1.0 - average / 10.0)}};
  // Maximum CPU is scored against 30, so a maximum of 12 gives 0.6. With no maximum the signal is
  // left out rather than scored as zero.
  if (cpu.maximum) {
    signals.push_back({.name = "cpu_max_utilization",
                       .value = *cpu.maximum,
                       .weight = 0.3,
                       .score = std::max(0.0, 1.0 - *cpu.maximum / 30.0)});
  }
  // Peak connections are scored against 10: a peak of 2 gives 0.8, and 10 or more gives 0.
  if (connections.maximum) {
    signals.push_back({.name = "low_connections",
                       .value = *connections.maximum,
                       .weight = 0.3,
                       .score = std::max(0.0, 1.0 - *connections.maximum / 10.0)});
  }
  // When only the CPU average is present (db-knife in the test), that one signal decides alone.
  // db-edge, scoring 0.001, 0.6 and 0.8 at weights 0.4, 0.3 and 0.3, comes out LOW.
  const Confidence confidence = ConfidenceEngine().evaluate(signals);

  // The candidate can still come back as no target: db.m5.medium has no price, so db-m5large gets
  // none. For db-edge, the monthly waste of 124.83 matches (0.342 - 0.171) x 730 taken from the
  // table above.
  const Resize resize = plan_resize(_get_rds_snapshot, rds_price_book(), region, logger(), db_class,
                                    _get_next_rds_size_down(db_class));
  const std::optional<double>& monthly = resize.monthly_waste;
  std::optional<double> adjusted;
  // An adjusted figure needs both a monthly figure and an estimator. The test's estimator, built
  // with 0.3, turns 124.83 into 87.381, which is 0.7 of it.
  if (monthly && options.cost_estimator != nullptr)
    adjusted = options.cost_estimator->apply_discount(*monthly);

  // An absent value becomes JSON null, so every finding's evidence carries the same keys.
  const auto rounded = [](const std::optional<double>& value, int places) {
    return value ? Json(py_round(*value, places)) : Json(nullptr);
  };
  Json evidence = Json::object();
  evidence["db_instance_class"] = db_class;
  evidence["db_engine"] = engine;
  // Never null here, because the average was checked above.
  evidence["avg_cpu_pct"] = py_round(average, 2);
  evidence["max_cpu_pct"] = rounded(cpu.maximum, 2);
  evidence["avg_connections"] = rounded(connections.average, 1);
  evidence["max_connections"] = rounded(connections.maximum, 1);
  evidence["lookback_days"] = kLookbackDays;
  evidence["recommended_instance_class"] = resize.target ? Json(*resize.target) : Json(nullptr);
  evidence[EvidenceKeys::BLAST_RADIUS_REASON] = kBlastRadiusReason;
  evidence[EvidenceKeys::COST_ESTIMATE_QUALITY] = EvidenceKeys::QUALITY_APPROXIMATE;
  // Called only when a monthly figure exists. db-knife, which has no target, gets no price note.
  if (monthly) note_price_source(evidence, resize.current_price);

  // No remediation is attached here; generate_remediation builds one later from this evidence.
  // Ownership is judged on the tags as for_finding returned them.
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
      .estimated_monthly_waste_usd = monthly,
      .adjusted_monthly_waste_usd = adjusted,
      .ownership_signal = has_owner_key(tags) ? OwnershipSignal::OWNED : OwnershipSignal::UNOWNED,
      .scanned_at = iso_format(scan_time),
  });
}

// ---- remediation ------------------------------------------------------------

// Every value stands in double quotes, as "--opt=value" so that none can read
// as an option. The change waits for the maintenance window.
constexpr std::string_view kBashScript = R"txt(#!/bin/bash
# Corvane — {{rule_id}}: Resize {{db_id}}
# Current: {{current}} -> Recommended: {{recommended}}
set -euo pipefail

STATUS=$(aws rds describe-db-instances --db-instance-identifier="{{db_id}}" --region="{{region}}" --query 'DBInstances[0].DBInstanceStatus' --output text)
if [ "$STATUS" != "available" ]; then
  echo "RDS {{db_id}} is $STATUS, not available. Aborting."
  exit 1
fi

read -p "Resize {{db_id}} to {{recommended}}? This will cause a brief outage. Type YES: " CONFIRM
if [ "$CONFIRM" != "YES" ]; then echo "Aborted."; exit 0; fi

aws rds modify-db-instance --db-instance-identifier="{{db_id}}" --db-instance-class="{{recommended}}" --no-apply-immediately --region="{{region}}"
# WARNING: This applies during the next maintenance window.
# Add --apply-immediately instead only if you accept a brief outage NOW.
echo "Resize scheduled for {{db_id}} to {{recommended}} (next maintenance window)"
)txt";

// Comment lines only. It says what to edit in Terraform and changes nothing by itself.
constexpr std::string_view kTerraform = R"txt(# Corvane — {{rule_id}}: {{db_id}}
# Resize from {{current}} to {{recommended}}
# Update the instance_class attribute in your Terraform config:
# resource "aws_db_instance" "..." {
#   instance_class = "{{recommended}}"
# }
)txt";

// The approve step, with its 48-hour timeout, takes the place of the CLI script's typed YES. The
// execute step runs the same modify command but without the status check.
constexpr std::string_view kOpenOps = R"txt(name: "resize-rds-{{db_id}}"
steps:
  - notify:
      message: "Oversized RDS {{db_id}} ({{current}}) — recommend {{recommended}}, avg CPU {{avg_cpu_pct}}%"
  - approve:
      timeout: 48h
  - execute:
      action: |
        aws rds modify-db-instance --db-instance-identifier="{{db_id}}" --db-instance-class="{{recommended}}" --no-apply-immediately --region="{{region}}"
)txt";

// Without a smaller class that exists there is nothing to run: a note only.
constexpr std::string_view kAdvisory = R"txt(# Corvane — {{rule_id}}: {{db_id}} ({{current}}) in {{region}}
# Average CPU {{avg_cpu_pct}}% over the look-back window, but no smaller
# instance class with a known price was found. Choose a smaller class by hand
# and check that it supports {{engine}} before resizing.
)txt";

Remediation OversizedRDSInstance::generate_remediation(const Finding& finding) const {
  // A missing key gives "unknown" and a null value gives "", as the tests show. Only "" takes the
  // advisory path below.
  const ArtifactValue recommended =
      ArtifactValue::text(evidence_text(finding.evidence, "recommended_instance_class", "unknown"));
  // A missing engine reads as the word "engine", which then appears inside the precondition text.
  const ArtifactValue engine = ArtifactValue::text(evidence_text(finding.evidence, "db_engine", "engine"));
  const ArtifactValues values = {
      {"rule_id", ArtifactValue::text(rule_id())},
      {"db_id", ArtifactValue::identifier(finding.resource_id)},
      {"region", ArtifactValue::text(finding.region)},
      {"current", ArtifactValue::text(evidence_text(finding.evidence, "db_instance_class", "unknown"))},
      {"recommended", recommended},
      {"engine", engine},
      {"avg_cpu_pct", ArtifactValue::number(evidence_member(finding.evidence, "avg_cpu_pct"), "?")},
  };
  // These fields are the same on both paths. The branch below only adds artifacts and one
  // precondition.
  Remediation proposal{
      .safe_to_automate = false,
      .requires_approval = true,
      .preconditions = {"RDS instance is in available state",
                        "Application tolerates brief downtime during resize",
                        "Multi-AZ deployment provides failover during modification"},
      .estimated_effort_minutes = 45,
      .rollback_steps = {"Modify RDS instance back to original instance class"},
      .reversible = true,
      .risk_summary = "Brief failover if Multi-AZ; verify connections before proceeding",
  };
  // The advisory text goes into openops, and cli_script and terraform stay empty. Nothing runnable
  // is offered without a target.
  if (recommended.str().empty()) {
    proposal.openops = render_artifact(kAdvisory, values);
    proposal.preconditions.push_back("A smaller instance class that supports " + engine.str() +
                                     " is chosen by hand");
    return proposal;
  }
  // All three artifacts are rendered from the same values map, so they name the same target and
  // region.
  proposal.cli_script = render_artifact(kBashScript, values);
  proposal.terraform = render_artifact(kTerraform, values);
  proposal.openops = render_artifact(kOpenOps, values);
  proposal.preconditions.push_back("Target class " + recommended.str() + " supports " + engine.str());
  return proposal;
}

}  // namespace
}  // namespace corvane::rules::overprovisioned

// Registers the rule so that load_rule in the test can find it in the plug-in file by
// "AWS-RDS-001".
CORVANE_RULE_PLUGIN(corvane::rules::overprovisioned::OversizedRDSInstance)
