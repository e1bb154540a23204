// The least-privilege IAM material of a scan: the scan policy, the member
// role's trust and permission policies, and the single-account
// CloudFormation template. Every action comes from the permission table and
// groups of grantbook. Pure functions: no AWS call, no file, no state; safe
// to call from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "corvane/base/json.h"
#include "corvane/providers/aws/permissions.h"

namespace corvane::iam {

// What Athena needs of S3 beside its own actions: reading the report's
// objects, and writing each query's results to the output location.
extern const PermissionList CUR_REPORT_S3_PERMISSIONS;
extern const PermissionList CUR_RESULTS_S3_PERMISSIONS;

// The choices of a scan that decide its policy. Every field has the default
// a plain scan needs.
struct PolicyOptions {
  // Absent or empty: every rule of RULE_PERMISSIONS. Ids without an entry are
  // skipped silently.
  std::optional<std::vector<std::string>> rule_ids;
  bool include_pricing = true;
  bool include_ingestion = false;
  bool include_cur = false;
  bool include_bucketvault = false;
  bool include_org = false;
  bool include_tagging = false;
  bool include_bedrock = false;
  // The scan-history bucket; required (a valid S3 bucket name) with
  // include_bucketvault, ignored otherwise.
  std::optional<std::string> bucketvault_bucket;
  // With include_cur: the report's bucket and the query output location
  // ("s3://bucket/prefix/"). Each one given adds its own scoped S3 statement;
  // one left out adds nothing.
  std::optional<std::string> cur_report_bucket;
  std::optional<std::string> cur_output_location;
};

// A new policy document {"Version", "Statement"}: the read statement
// "CorvaneScanReadOnly" (sorted actions, Resource "*"), then the bucket
// statement "CorvaneScanHistoryBucket" with include_bucketvault, then the
// CUR S3 statements that were asked for. Throws ValueError: a history
// bucket that is absent or empty (the exact text of kMissingBucketMessage),
// or any bucket or output location that S3 would not accept as a name.
Json generate_iam_policy(const PolicyOptions& options = {});

inline constexpr const char* kMissingBucketMessage =
    "include_bucketvault=True requires bucketvault_bucket to be a non-empty bucket name. The S3 statement "
    "is scoped to that bucket so s3:PutObject/s3:GetObject/s3:ListBucket are never paired with Resource: "
    "'*'. Pass --s3-store-bucket NAME (or omit --s3-store).";

// The object as JSON with two-space indentation, ", " and ": " separators,
// ASCII with lower-case \u escapes and no final line feed. Throws TypeError
// when `policy` is not an object.
std::string format_policy_json(const Json& policy);

// {"role_name", "trust_policy", "permissions_policy"} of the member-account
// role: trusted by the management account's sessions named
// _CORVANE_SESSION_NAME (and, when `external_id` is given, carrying it);
// permitted what a scan with pricing, ingestion and CUR needs. Throws
// ValueError for an account id that is not 12 digits, a role name outside
// IAM's form or an external id outside STS's form.
Json generate_member_role_policy(const std::string& management_account_id,
                                 const std::string& role_name = "CorvaneReadOnly",
                                 const std::optional<std::string>& external_id = std::nullopt);

// The CloudFormation template (YAML) of a single-account read-only role
// named `role_name` by default, granting what generate_iam_policy grants
// for `options` (include_org is ignored: the template never grants it).
// Throws what generate_iam_policy throws, and ValueError for a role name
// outside IAM's form.
std::string generate_single_account_cfn(const PolicyOptions& options = {},
                                        const std::string& role_name = "CorvaneReadOnly");

// What each name check below asks, as the refusals say it.
inline constexpr const char* kBucketNameForm =
    "an S3 bucket name is 3 to 63 lower-case letters, digits, dots and hyphens, beginning and ending with a "
    "letter or digit";
inline constexpr const char* kRoleNameForm = "an IAM role name is 1 to 64 letters, digits and + = , . @ _ -";
inline constexpr const char* kExternalIdForm =
    "an external id is 2 to 1224 letters, digits and + = , . @ : / _ -";

// Name checks, also used by the command line to refuse bad input early.
// Lower-case letters, digits, dots and hyphens, 3 to 63 characters, starting
// and ending with a letter or digit.
bool is_valid_bucket_name(const std::string& name);
// Exactly 12 ASCII digits.
bool is_valid_account_id(const std::string& id);
// IAM's role-name form: 1 to 64 of letters, digits and + = , . @ _ -.
bool is_valid_role_name(const std::string& name);
// STS's ExternalId form: 2 to 1224 of letters, digits and + = , . @ : / _ -.
bool is_valid_external_id(const std::string& id);

}  // namespace corvane::iam
