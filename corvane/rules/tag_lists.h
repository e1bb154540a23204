// The tag map of a tag list whose elements may lack "Key" or "Value" (ECR,
// Secrets Manager): header-only and stateless.
#pragma once

#include "corvane/base/errors.h"
#include "corvane/base/json.h"
#include "corvane/rules/rule_helpers.h"

namespace corvane::rules {

// Each element's "Key" to its "Value", the empty text standing in for either
// when missing; a later key replaces an earlier one. TypeError when
// `tag_list` is not a list of objects or a key or value is not text.
inline Json tag_map_with_blanks(const Json& tag_list) {
  if (!tag_list.is_array()) throw TypeError("tags must be a list");
  Json tags = Json::object();
  for (const Json& entry : tag_list) {
    if (!entry.is_object()) throw TypeError("tags entries must be objects");
    tags[optional_text(entry, "Key")] = optional_text(entry, "Value");
  }
  return tags;
}

}  // namespace corvane::rules
