// Bash pieces for proposals that add a rule to a bucket's lifecycle
// configuration. PutBucketLifecycleConfiguration replaces the whole
// configuration, so a script must know how many rules the bucket already
// has before it puts one, and must never take a failed read for "none".
// The pieces expect the bucket's name in the shell variable BUCKET and use
// only the AWS CLI (its own --query), no other interpreter. Header-only.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace corvane {

// Lines that set EXISTING to the number of the bucket's lifecycle rules
// whose ID is not `own_rule_id` (a rule the proposal itself puts, so running
// it again replaces only that one). Only NoSuchLifecycleConfiguration counts
// as 0; any other failed read, or an answer that is not a count, stops the
// script with exit status 1 and the CLI's message. `own_rule_id` is the
// proposal's fixed rule id: letters, digits, "-" and "_" only
// (std::logic_error otherwise).
inline std::string lifecycle_rule_count_lines(std::string_view own_rule_id) {
  for (const char ch : own_rule_id) {
    const bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                       ch == '-' || ch == '_';
    if (!plain) throw std::logic_error("lifecycle rule id must be letters, digits, '-' or '_'");
  }
  const std::string rule_id(own_rule_id);
  return "# Only NoSuchLifecycleConfiguration means \"no rules\"; any other failed read stops here.\n"
         "if ! EXISTING=$(aws s3api get-bucket-lifecycle-configuration --bucket \"$BUCKET\" --query "
         "\"length(Rules[?ID!='" +
         rule_id +
         "'])\" --output text 2>&1); then\n"
         "  case \"$EXISTING\" in\n"
         "    *NoSuchLifecycleConfiguration*) EXISTING=0 ;;\n"
         "    *) echo \"ERROR: Could not read the lifecycle configuration of $BUCKET: $EXISTING\" >&2; exit "
         "1 ;;\n"
         "  esac\n"
         "fi\n"
         "case \"$EXISTING\" in\n"
         "  ''|*[!0-9]*) echo \"ERROR: Could not count the lifecycle rules of $BUCKET: $EXISTING\" >&2; exit "
         "1 ;;\n"
         "esac\n";
}

// Lines that set LIFECYCLE to `configuration_lines` (the JSON document, each
// line ending with a line feed) through a quoted here-document, so nothing
// in it is expanded and no file is written.
inline std::string lifecycle_document_lines(std::string_view configuration_lines) {
  return "LIFECYCLE=$(cat << 'LIFECYCLE'\n" + std::string(configuration_lines) + "LIFECYCLE\n)\n";
}

// The put of the configuration in LIFECYCLE on the bucket in BUCKET.
inline constexpr std::string_view kPutLifecycleLine =
    "aws s3api put-bucket-lifecycle-configuration --bucket \"$BUCKET\" --lifecycle-configuration "
    "\"$LIFECYCLE\"\n";

}  // namespace corvane
