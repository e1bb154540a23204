// The tag map of an RDS DB instance, read as the modernization rules read
// it: from ListTagsForResource, never from the listing. Header-only.
#pragma once

#include <exception>
#include <stdexcept>

#include "corvane/base/json.h"
#include "corvane/providers/aws/sdk/client.h"
#include "corvane/rules/rule_helpers.h"

namespace corvane::rules::modernization {

// The tags of `db` (one DescribeDBInstances record) through the guarded
// `rds` client. Throws KeyError when the record has no "DBInstanceArn" or
// a tag entry lacks "Key" or "Value", TypeError for a reply of the wrong
// shape, and std::runtime_error with failure_text ("ListTagsForResource
// failed (AccessDenied)") when the read fails: a resource whose tags are
// unknown cannot be told exempt or owned, so the caller skips it.
inline Json db_instance_tags(aws::sdk::Client& rds, const Json& db) {
  const std::string arn = required_text(db, "DBInstanceArn");
  Json reply;
  try {
    reply = rds.call("list_tags_for_resource", Json{{"ResourceName", arn}});
  } catch (const std::exception& error) {
    throw std::runtime_error(failure_text("ListTagsForResource", error));
  }
  return _extract_tags(optional_list(reply, "TagList"));
}

}  // namespace corvane::rules::modernization
