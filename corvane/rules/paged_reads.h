// Paged reads for rules: every page of an operation, never the first alone.
// Header-only.
#pragma once

#include <string>
#include <string_view>

#include "corvane/base/json.h"
#include "corvane/providers/aws/sdk/client.h"
#include "corvane/providers/aws/sdk/errors.h"
#include "corvane/rules/rule_helpers.h"

namespace corvane::rules {

// Every entry under `result_key` over all pages of `operation`, in order. A
// probe limited by ids or filters is paged too: AWS may still split its
// answer, and a filtered first page may even be empty. A failed page (a later
// one included), a token already sent or a reply whose `result_key` is no
// list throws as the request would: the answer is then unknown.
inline Json paged_list(aws::sdk::Client& client, const std::string& operation, const Json& params,
                       const char* result_key) {
  Json entries = Json::array();
  for (const Json& page : client.paginate(operation, params))
    for (const Json& entry : optional_list(page, result_key)) entries.push_back(entry);
  return entries;
}

// paged_list for a read a resource's judgement rests on: a failed page (or
// a page loop) throws ResourceReadError naming `operation`, so the resource
// is skipped; a page that is not a list stays a malformed record.
inline Json paged_for_resource(aws::sdk::Client& client, const std::string& method, const Json& params,
                               const char* result_key, std::string_view operation) {
  try {
    return paged_list(client, method, params, result_key);
  } catch (const aws::sdk::SdkError& error) {
    throw ResourceReadError(operation, error);
  }
}

// The first page of `operation` (sent with `params`) that `answers`, or the
// last page when none does. For a probe that asks for one item: an empty
// page that carries a next token is not the end of the listing, so the pages
// that follow are read until one answers or none is left, while a first page
// that answers costs one request. Errors pass through as paged_list's do; a
// token already sent throws PaginationError.
template <typename Answers>
Json first_page_that(aws::sdk::Client& client, const std::string& operation, const Json& params,
                     Answers&& answers) {
  Json last;
  for (const Json& page : client.paginate(operation, params)) {
    if (answers(page)) return page;
    last = page;
  }
  return last;
}

}  // namespace corvane::rules
