#include "corvane/output/coverage.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <regex>
#include <set>
#include <tuple>

#include "corvane/base/terminal_text.h"
#include "corvane/base/text.h"
#include "corvane/core/category_names.h"
#include "corvane/core/enums.h"
#include "corvane/output/partial_scan.h"
#include "corvane/rules/plugin_loader.h"
#include "corvane/rules/registry.h"

namespace corvane::output {

namespace {

const std::map<std::string, std::string> kRuleDescriptions = {
    {"AWS-AMI-001", "Detects AMIs with no running instances using them (orphaned image storage costs)."},
    {"AWS-BEDROCK-003",
     "Detects Bedrock custom/imported models with zero or minimal invocations over 30 days (orphaned hygiene "
     "with small storage tail)."},
    {"AWS-EBS-001", "Detects EBS volumes not attached to any EC2 instance (orphaned storage costs)."},
    {"AWS-ECR-001",
     "Detects ECR repositories without lifecycle policies, causing unbounded image storage costs."},
    {"AWS-EIP-001",
     "Detects Elastic IPs not associated with any running resource (idle allocation charges)."},
    {"AWS-S3-001", "Detects empty S3 buckets with no lifecycle policy (orphaned bucket charges)."},
    {"AWS-S3-003",
     "Detects S3 buckets with stale incomplete multipart uploads consuming storage (orphaned upload "
     "fragments)."},
    {"AWS-SECRETS-001",
     "Detects Secrets Manager secrets not accessed in 90+ days (orphaned credential costs)."},
    {"AWS-SG-001", "Detects security groups with no attached network interfaces (orphaned configuration)."},
    {"AWS-SM-003",
     "Detects SageMaker Studio apps (Jupyter/KernelGateway) running longer than 24 hours (forgotten "
     "sessions)."},
    {"AWS-SNAP-001", "Detects EBS snapshots whose source volume no longer exists (orphaned backup costs)."},
    {"AWS-CWL-001",
     "Detects CloudWatch Log Groups with no recent log events in 30+ days (idle storage costs)."},
    {"AWS-DDB-001",
     "Detects DynamoDB tables with no read/write activity in 30+ days (idle data store costs)."},
    {"AWS-EC2-001",
     "Detects EC2 instances stopped for more than 7 days (idle compute with EBS storage costs)."},
    {"AWS-ELB-001",
     "Detects load balancers with zero healthy targets and no recent traffic (idle networking costs)."},
    {"AWS-LAMBDA-001",
     "Detects Lambda functions not invoked in 30+ days (idle compute, potential provisioned concurrency "
     "waste)."},
    {"AWS-NGW-001",
     "Detects NAT Gateways with negligible outbound traffic over 14 days (idle networking costs)."},
    {"AWS-RS-002",
     "Detects idle Redshift clusters with consistently low CPU and connection counts over 14 days."},
    {"AWS-S3-005",
     "Detects non-empty S3 buckets with zero access requests for 30+ days (idle storage costs)."},
    {"AWS-SM-001",
     "Detects InService SageMaker notebook instances with sustained low CPU utilization over 7 days (idle ML "
     "compute)."},
    {"AWS-SM-002",
     "Detects InService SageMaker inference endpoints with zero invocations over 7 days (idle ML serving "
     "costs)."},
    {"AWS-BEDROCK-004",
     "Detects Bedrock on-demand invocations concentrated in a narrow time window \u2014 candidate for Batch "
     "Inference at up to 50% savings (advisory)."},
    {"AWS-CT-001",
     "Detects accounts with multiple CloudTrail trails that may be redundant (extra management event "
     "charges)."},
    {"AWS-CWL-002",
     "Detects active CloudWatch Log Groups with no retention policy (unbounded storage growth)."},
    {"AWS-DDB-002",
     "Detects provisioned-mode DynamoDB tables without autoscaling (overprovisioned capacity waste)."},
    {"AWS-EBS-002",
     "Detects EBS volumes with low IOPS utilization on provisioned-IOPS types (overprovisioned storage)."},
    {"AWS-EC2-002", "Detects EC2 instances with consistently low CPU utilization (overprovisioned compute)."},
    {"AWS-ECS-001",
     "Detects Fargate ECS services without application autoscaling (overprovisioned compute capacity)."},
    {"AWS-RDS-001", "Detects RDS instances with low CPU and connection counts (overprovisioned database)."},
    {"AWS-S3-002",
     "Detects large S3 buckets without lifecycle policies or Intelligent-Tiering (storage class "
     "optimization)."},
    {"AWS-S3-004",
     "Detects S3 buckets with versioning enabled but no lifecycle rule to expire noncurrent versions "
     "(unbounded version accumulation)."},
    {"AWS-BEDROCK-001",
     "Detects Bedrock Provisioned Throughput reservations with p95 utilisation below 80% over 14 days "
     "(under-utilised commitment)."},
    {"AWS-ELASTICACHE-001",
     "Detects on-demand ElastiCache clusters running 90+ days without reserved node coverage."},
    {"AWS-RI-001", "Detects Reserved Instances with utilization below 80% (underutilized commitment)."},
    {"AWS-RI-002",
     "Detects active Reserved Instances approaching expiration within a configurable warning window."},
    {"AWS-SP-001", "Detects Savings Plans with utilization below 80% (underutilized commitment)."},
    {"AWS-SP-002", "Detects eligible spend not covered by Savings Plans (commitment coverage gap)."},
    {"AWS-EC2-003", "Detects EC2 instances idle outside business hours that could use start/stop schedules."},
    {"AWS-RS-001",
     "Detects Redshift clusters without pause/resume schedules running during off-hours (schedule-blind "
     "compute)."},
    {"AWS-BEDROCK-002",
     "Detects Bedrock Provisioned Throughput locked to a superseded model version when a newer version is "
     "available in the region (advisory)."},
    {"AWS-BEDROCK-005",
     "Detects heavy concentration of Bedrock spend on top-tier models (Opus, Nova Pro, Llama 70B, Mistral "
     "Large) as a consultant conversation starter (advisory, no $ estimate)."},
    {"AWS-EBS-003",
     "Detects io1 EBS volumes that can be migrated to io2 for better durability at the same price."},
    {"AWS-EC2-004",
     "Detects running EC2 instances on older-generation families and recommends current-gen equivalents."},
    {"AWS-EC2-005",
     "Detects x86 EC2 instances where a Graviton (ARM64) equivalent exists for 20-40% better "
     "price-performance."},
    {"AWS-ECS-002",
     "Detects ECS task definitions using x86_64 where ARM64/Graviton is available for ~20% cost savings."},
    {"AWS-LAMBDA-003",
     "Detects Lambda functions using x86_64 where ARM64/Graviton is available for ~20% cost savings."},
    {"AWS-RDS-002",
     "Detects RDS instances on older-generation classes (db.t2, db.m3/m4, db.r3/r4) with current-gen "
     "equivalents."},
    {"AWS-RDS-003",
     "Detects RDS and Aurora instances on engine major versions billed under AWS Extended Support (MySQL "
     "5.7, "
     "MySQL 8.0 from August 2026, PostgreSQL 11 to 13), with the approximate fee."},
    {"AWS-SM-004",
     "Detects recent SageMaker training jobs that ran without Managed Spot Training (~70% compute savings "
     "opportunity)."},
};


const std::vector<std::string> kCategoryOrder = {
    "orphaned", "idle", "overprovisioned", "commitment_mismatch", "schedule_blindness", "modernization",
};

// Unknown categories sort after the six known ones.
constexpr std::size_t kUnknownCategoryPosition = 99;

std::size_t category_position(const std::string& category) {
  const auto it = std::find(kCategoryOrder.begin(), kCategoryOrder.end(), category);
  return it == kCategoryOrder.end() ? kUnknownCategoryPosition
                                    : static_cast<std::size_t>(it - kCategoryOrder.begin());
}

}  // namespace

Json RuleCoverageRow::to_dict() const {
  Json out = Json::object();
  out["rule_id"] = rule_id;
  out["category"] = category;
  out["category_label"] = category_label;
  out["resource_type"] = resource_type;
  out["description"] = description;
  return out;
}

namespace internal {

std::vector<RuleCoverageRow> coverage_rows(const std::vector<RuleFacts>& rules) {
  std::vector<RuleCoverageRow> rows;
  rows.reserve(rules.size());
  for (const auto& rule : rules) {
    const auto description = kRuleDescriptions.find(rule.rule_id);
    rows.push_back({rule.rule_id, rule.category,
                    category_display_name(rule.category),
                    rule.resource_type, description == kRuleDescriptions.end() ? "" : description->second});
  }
  // std::string compares bytes as unsigned: character-code order.
  std::stable_sort(rows.begin(), rows.end(), [](const RuleCoverageRow& a, const RuleCoverageRow& b) {
    return std::forward_as_tuple(category_position(a.category), a.rule_id) <
           std::forward_as_tuple(category_position(b.category), b.rule_id);
  });
  return rows;
}

std::vector<RuleCoverageRow> coverage_with(const std::function<void()>& ensure_rules_registered,
                                           const std::function<std::vector<RuleFacts>()>& read_registry) {
  ensure_rules_registered();
  return coverage_rows(read_registry());
}

}  // namespace internal

std::vector<RuleCoverageRow> get_rule_coverage_data() {
  return internal::coverage_with(
      [] { load_rule_plugins(default_plugin_dir()); },
      [] {
        std::vector<internal::RuleFacts> facts;
        for (const auto& rule : registry().get_all()) {
          facts.push_back({rule->rule_id, std::string(to_text(rule->category)), rule->resource_type});
        }
        return facts;
      });
}

namespace {

// `key`'s text in `entry` when it is a string, control characters left out.
std::string stored_text(const Json& entry, const char* key) {
  const auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? without_control_characters(it->get_ref<const std::string&>()) : "";
}

std::string account_text(const Json& entry) {
  const std::string name = stored_text(entry, "account_name");
  return stored_text(entry, "account_id") + (name.empty() ? "" : " (" + name + ")");
}

}  // namespace

std::string refused_action(const std::string& error, const std::vector<std::string>& permissions) {
  static const std::regex refusal(
      R"(An error occurred \((AccessDenied\w*|Unauthorized\w*)\) when calling the (\w+) operation)");
  std::smatch match;
  if (!std::regex_search(error, match, refusal)) return "";
  const std::string operation = match[2].str();
  for (const auto& action : permissions) {
    const auto colon = action.find(':');
    if (colon != std::string::npos && action.compare(colon + 1, std::string::npos, operation) == 0) return action;
  }
  return "";
}

namespace {

// refused_action_of_rule with the plug-ins already loaded.
std::string action_from_registry(const std::string& rule_id, const std::string& error) {
  try {
    return refused_action(error, registry().get(rule_id)->required_permissions);
  } catch (const std::exception&) {
    return "";  // a rule this installation does not have: no action to name
  }
}

}  // namespace

std::string refused_action_of_rule(const std::string& rule_id, const std::string& error) {
  load_rule_plugins(default_plugin_dir());
  return action_from_registry(rule_id, error);
}

Json FailedRunRow::to_dict() const {
  Json out = Json::object();
  out["rule_id"] = rule_id;
  out["region"] = region;
  out["account"] = account;
  out["error"] = error;
  out["iam_action"] = iam_action;
  return out;
}

std::vector<FailedRunRow> failed_run_rows(const std::vector<Json>& failed_accounts,
                                          const std::vector<Json>& failed_rules) {
  std::vector<FailedRunRow> rows;
  for (const Json& failed : failed_accounts)
    if (failed.is_object()) {
      const std::string error = stored_text(failed, "error");
      rows.push_back({"", "", account_text(failed), error, refused_role_action(error)});
    }
  if (failed_rules.empty()) return rows;
  load_rule_plugins(default_plugin_dir());
  for (const Json& failed : failed_rules) {
    if (!failed.is_object()) continue;
    FailedRunRow row{stored_text(failed, "rule_id"), stored_text(failed, "region"), account_text(failed),
                     stored_text(failed, "error"), ""};
    row.iam_action = action_from_registry(row.rule_id, row.error);
    rows.push_back(std::move(row));
  }
  return rows;
}

Json failed_runs_json(const std::vector<Json>& failed_accounts, const std::vector<Json>& failed_rules) {
  Json out = Json::array();
  for (const auto& row : failed_run_rows(failed_accounts, failed_rules)) out.push_back(row.to_dict());
  return out;
}

std::map<std::string, std::string> incomplete_rules(const std::vector<RuleCoverageRow>& rows,
                                                    const std::vector<Json>& failed_accounts,
                                                    const std::vector<Json>& failed_rules) {
  // A run in an account that was not scanned at all is that account's gap,
  // not the rule's.
  std::set<std::string> unscanned;
  for (const Json& failed : failed_accounts)
    if (failed.is_object()) unscanned.insert(stored_text(failed, "account_id"));
  std::map<std::string, std::vector<std::string>> places;
  for (const Json& failed : failed_rules) {
    if (!failed.is_object()) continue;
    const std::string account = stored_text(failed, "account_id");
    if (!account.empty() && unscanned.contains(account)) continue;
    places[stored_text(failed, "rule_id")].push_back(stored_text(failed, "region") +
                                                     (account.empty() ? "" : " (" + account + ")"));
  }
  std::map<std::string, std::string> marks;
  for (const auto& row : rows) {
    const auto where = places.find(row.rule_id);
    if (where == places.end()) continue;
    std::string text = "Did not run in: ";
    for (std::size_t i = 0; i < where->second.size(); ++i) text += (i ? ", " : "") + where->second[i];
    marks[row.rule_id] = text;
  }
  return marks;
}

std::vector<std::string> coverage_gap_lines(const std::vector<Json>& failed_accounts) {
  std::vector<std::string> lines;
  for (const Json& failed : failed_accounts) {
    if (!failed.is_object()) continue;
    const std::string error = stored_text(failed, "error");
    const std::string grant = refused_role_action(error);
    std::string line = "No rule ran in account " + account_text(failed) + ": it could not be scanned";
    if (!grant.empty())
      line += ". To cover it, grant " + grant + ".";
    else
      line += error.empty() ? "." : ": " + error + (error.ends_with('.') ? "" : ".");
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace corvane::output
