// Whether a name taken from a finding is one AWS could have given. A
// proposal places such names into commands; one that AWS could not have
// given (a tampered or damaged saved scan) gets no commands at all, since
// sanitising it would only name some other resource. Header-only and pure.
#pragma once

#include <regex>
#include <string>
#include <string_view>
#include <utility>

#include "corvane/base/errors.h"
#include "corvane/core/remediation.h"
#include "corvane/remediation/artifact_text.h"
#include "corvane/remediation/sanitize.h"

namespace corvane {

// AWS region names: "us-east-1", "eu-central-2", "us-gov-west-1", "cn-north-1".
inline bool is_region_name(std::string_view name) {
  static const std::regex kRegion("[a-z]{2}(-[a-z]+)+-[0-9]+");
  return std::regex_match(name.begin(), name.end(), kRegion);
}

// S3 bucket names: 3 to 63 lower-case letters, digits, "." and "-",
// beginning and ending with a letter or digit, no "..", not shaped like an
// IP address. Buckets made in us-east-1 before March 2018 may also hold
// upper-case letters and "_" and run to 255 characters; those still begin
// with a letter or digit.
inline bool is_bucket_name(std::string_view name) {
  static const std::regex kCurrent("[a-z0-9][a-z0-9.-]{1,61}[a-z0-9]");
  static const std::regex kIpAddress("[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+");
  static const std::regex kLegacy("[A-Za-z0-9][A-Za-z0-9._-]{2,254}");
  if (std::regex_match(name.begin(), name.end(), kCurrent))
    return name.find("..") == std::string_view::npos &&
           !std::regex_match(name.begin(), name.end(), kIpAddress);
  return std::regex_match(name.begin(), name.end(), kLegacy);
}

// ECR repository names: 2 to 256 characters, lower-case letters and digits
// in components separated by ".", "_" or "-", and paths of such names joined
// by "/".
inline bool is_ecr_repository_name(std::string_view name) {
  static const std::regex kRepository("(?:[a-z0-9]+(?:[._-][a-z0-9]+)*/)*[a-z0-9]+(?:[._-][a-z0-9]+)*");
  return name.size() >= 2 && name.size() <= 256 && std::regex_match(name.begin(), name.end(), kRepository);
}

// ECS cluster and service names: 1 to 255 letters, digits, "_" and "-".
inline bool is_ecs_name(std::string_view name) {
  static const std::regex kName("[A-Za-z0-9_-]{1,255}");
  return std::regex_match(name.begin(), name.end(), kName);
}

// Lambda function names: 1 to 64 letters, digits, "_" and "-".
inline bool is_lambda_function_name(std::string_view name) {
  static const std::regex kName("[A-Za-z0-9_-]{1,64}");
  return std::regex_match(name.begin(), name.end(), kName);
}

// A name for a command a reader may paste from a proposal's text: `name` in
// double quotes when `valid`, else `placeholder` ("<cluster-name>") for the
// reader to fill in.
inline std::string command_word(const std::string& name, bool valid, std::string_view placeholder) {
  return valid ? "\"" + name + "\"" : std::string(placeholder);
}

// Elastic IP allocation ids: "eipalloc-" and 8 or 17 hexadecimal digits.
inline bool is_elastic_ip_allocation_id(std::string_view id) {
  static const std::regex kAllocation("eipalloc-([0-9a-f]{8}|[0-9a-f]{17})");
  return std::regex_match(id.begin(), id.end(), kAllocation);
}

// Security group ids: "sg-" and 8 or 17 hexadecimal digits.
inline bool is_security_group_id(std::string_view id) {
  static const std::regex kGroup("sg-([0-9a-f]{8}|[0-9a-f]{17})");
  return std::regex_match(id.begin(), id.end(), kGroup);
}

// Finding ids as Corvane makes them: a UUID in its 36-character text form.
inline bool is_uuid(std::string_view id) {
  static const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  return std::regex_match(id.begin(), id.end(), kUuid);
}

// DynamoDB table names: 3 to 255 letters, digits, "_", "-" and ".".
inline bool is_dynamodb_table_name(std::string_view name) {
  static const std::regex kTable("[A-Za-z0-9_.-]{3,255}");
  return std::regex_match(name.begin(), name.end(), kTable);
}

// `proposal` with nothing to run: no script and no Terraform, `notice` (an
// OpenOps workflow that only notifies) in place of the workflow, and a
// person's approval required. Preconditions, rollback steps and risk stay.
inline Remediation without_commands(Remediation proposal, std::string notice) {
  proposal.safe_to_automate = false;
  proposal.requires_approval = true;
  proposal.cli_script = std::nullopt;
  proposal.terraform = std::nullopt;
  proposal.openops = std::move(notice);
  return proposal;
}

// The templates of one proposal: the three artifacts, and the notice that
// stands alone when the finding's names are not ones AWS could have given.
struct ProposalTexts {
  std::string_view bash;
  std::string_view terraform;
  std::string_view openops;
  std::string_view notice;
};

// `proposal` with its three artifacts filled from `values` when
// `names_valid`; otherwise without_commands with the filled notice.
inline Remediation with_artifacts(Remediation proposal, bool names_valid, const ProposalTexts& texts,
                                  const ArtifactValues& values) {
  if (!names_valid) return without_commands(std::move(proposal), render_artifact(texts.notice, values));
  proposal.cli_script = render_artifact(texts.bash, values);
  proposal.terraform = render_artifact(texts.terraform, values);
  proposal.openops = render_artifact(texts.openops, values);
  return proposal;
}

}  // namespace corvane
