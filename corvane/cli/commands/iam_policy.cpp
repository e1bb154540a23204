// `corvane iam-policy`: the least-privilege IAM policy of a scan (JSON), or
// with --cfn the single-account CloudFormation template (YAML), or with
// --member-role the member account role's trust and permission policies.
// Makes no AWS call.
#include <optional>
#include <string>
#include <vector>

#include "corvane/base/errors.h"
#include "corvane/cli/commands/command.h"
#include "corvane/cli/commands/common.h"
#include "corvane/iam/policy.h"

namespace corvane::cli {

namespace {

struct IamPolicySettings {
  std::optional<std::string> rules;
  bool no_pricing = false;
  bool ingestion = false;
  bool cur = false;
  bool org = false;
  bool tagging = false;
  bool bedrock = false;
  bool s3_store = false;
  std::optional<std::string> s3_bucket;
  std::optional<std::string> cur_bucket;
  std::optional<std::string> cur_output_location;
  bool cfn = false;
  std::string role_name = "CorvaneReadOnly";
  bool member_role = false;
  std::optional<std::string> management_account;
  std::optional<std::string> external_id;
};

std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const auto& item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

// Unknown ids would leave their rule's actions out, and the scan would then
// fail on AccessDenied.
std::vector<std::string> known_rule_ids(const std::string& text) {
  const auto ids = parse_rule_ids(text);
  std::vector<std::string> unknown;
  for (const auto& id : ids)
    if (!RULE_PERMISSIONS.contains(id)) unknown.push_back(id);
  if (!unknown.empty())
    throw UsageError("Unknown rule id(s): " + joined(unknown) + " (corvane rules lists the rule ids)");
  return ids;
}

void check_combinations(const IamPolicySettings& s, const CLI::App& cmd) {
  const auto given = [&cmd](const char* option) { return cmd.count(option) > 0; };
  if (s.member_role) {
    for (const char* option :
         {"--rules", "--no-pricing", "--ingestion", "--cur", "--org", "--tagging", "--bedrock", "--s3-store",
          "--s3-store-bucket", "--cur-bucket", "--cur-output-location", "--cfn"})
      if (given(option))
        throw UsageError(
            std::string(option) +
            " does not apply to --member-role (its policy is fixed: every rule, pricing, ingestion "
            "and CUR)");
    if (!s.management_account) throw UsageError("--member-role needs --management-account ID");
  }
  refuse_without(cmd, {"--management-account", "--external-id"}, s.member_role, "--member-role");
  if (s.cfn && s.org)
    throw UsageError("--org does not apply to --cfn: the template's role scans its own account");
  check_s3_store_options(s.s3_store, s.s3_bucket);
  refuse_without(cmd, {"--cur-bucket", "--cur-output-location"}, s.cur, "--cur");
  if (s.cur_bucket) check_bucket_option("--cur-bucket", *s.cur_bucket);
  refuse_without(cmd, {"--role-name"}, s.cfn || s.member_role, "--cfn or --member-role");
  check_role_name_option("--role-name", s.role_name);
  if (s.external_id) check_external_id_option("--external-id", *s.external_id);
}

iam::PolicyOptions policy_options(const IamPolicySettings& s) {
  iam::PolicyOptions options;
  if (s.rules) options.rule_ids = known_rule_ids(*s.rules);
  options.include_pricing = !s.no_pricing;
  options.include_ingestion = s.ingestion;
  options.include_cur = s.cur;
  options.include_bucketvault = s.s3_store;
  options.include_org = s.org;
  options.include_tagging = s.tagging;
  options.include_bedrock = s.bedrock;
  options.bucketvault_bucket = s.s3_bucket;
  options.cur_report_bucket = s.cur_bucket;
  options.cur_output_location = s.cur_output_location;
  return options;
}

// Athena reads the report and writes its results with the caller's rights:
// a grant left out makes every CUR query fail.
void warn_missing_cur_grants(const IamPolicySettings& s, std::ostream& err) {
  if (!s.cur) return;
  if (!s.cur_bucket)
    err << "warning: no --cur-bucket: the policy grants no read of the report's objects ("
        << joined(iam::CUR_REPORT_S3_PERMISSIONS)
        << "); add them for the report's bucket, or CUR queries fail\n";
  if (!s.cur_output_location)
    err << "warning: no --cur-output-location: the policy grants no use of the query output location ("
        << joined(iam::CUR_RESULTS_S3_PERMISSIONS) << "); add them for that location, or CUR queries fail\n";
}

int run_iam_policy(const IamPolicySettings& s, const CLI::App& cmd, std::ostream& out, std::ostream& err) {
  check_combinations(s, cmd);
  std::string text;
  try {
    if (s.member_role) {
      text = iam::format_policy_json(
                 iam::generate_member_role_policy(*s.management_account, s.role_name, s.external_id)) +
             "\n";
    } else if (s.cfn) {
      text = iam::generate_single_account_cfn(policy_options(s), s.role_name);
    } else {
      text = iam::format_policy_json(iam::generate_iam_policy(policy_options(s))) + "\n";
    }
  } catch (const ValueError& e) {
    throw UsageError(e.what());
  }
  warn_missing_cur_grants(s, err);
  out << text;
  out.flush();
  return kExitSuccess;
}

}  // namespace

Command add_iam_policy_command(CLI::App& parent) {
  auto s = std::make_shared<IamPolicySettings>();
  auto* cmd = parent.add_subcommand("iam-policy", "Print the least-privilege IAM policy a scan needs");
  cmd->add_option("--rules", s->rules, "Only these rule ids, comma-separated (default: every rule)");
  cmd->add_flag("--no-pricing", s->no_pricing, "Leave out the AWS Price List actions");
  cmd->add_flag("--ingestion", s->ingestion, "Add Compute Optimizer and Cost Optimization Hub ingestion");
  cmd->add_flag("--cur", s->cur, "Add the Athena and Glue actions of CUR enrichment");
  cmd->add_option("--cur-bucket", s->cur_bucket, "Bucket of the Cost and Usage Report (with --cur)");
  cmd->add_option("--cur-output-location", s->cur_output_location,
                  "Athena query output location, s3://bucket/prefix/ (with --cur)");
  cmd->add_flag("--org", s->org, "Add organization account listing and role assumption");
  cmd->add_flag("--tagging", s->tagging, "Add tag:GetResources (--skip-empty-regions)");
  cmd->add_flag("--bedrock", s->bedrock, "Add the Bedrock rules' actions");
  cmd->add_flag("--s3-store", s->s3_store, "Add the S3 scan history's statement, scoped to its bucket");
  cmd->add_option("--s3-store-bucket", s->s3_bucket, "Bucket of the S3 scan history (with --s3-store)");
  cmd->add_flag("--cfn", s->cfn, "Print a CloudFormation template of a single-account read-only role");
  cmd->add_option("--role-name", s->role_name, "Role name (--cfn, --member-role)")->capture_default_str();
  cmd->add_flag("--member-role", s->member_role,
                "Print the member-account role's trust and permission policies (organization scans)");
  cmd->add_option("--management-account", s->management_account,
                  "Account id of the organization's management account (--member-role)");
  cmd->add_option("--external-id", s->external_id, "External id the role's trust requires (--member-role)");
  return {cmd, [s, cmd](std::ostream& out, std::ostream& err) { return run_iam_policy(*s, *cmd, out, err); }};
}

}  // namespace corvane::cli
