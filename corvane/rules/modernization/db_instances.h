// What the RDS modernization rules share: the walk over a region's DB
// instances and the tag map of one, read from ListTagsForResource (never
// from the listing). Header-only.
#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvane/base/json.h"
#include "corvane/core/base_rule.h"
#include "corvane/providers/aws/sdk/client.h"
#include "corvane/rules/rule_helpers.h"

namespace corvane::rules::modernization {

// The tags of `db` (one DescribeDBInstances record) through the guarded
// `rds` client. A record without "DBInstanceArn", a refused read or a reply
// that is no tag list gives a failed TagRead ("ListTagsForResource failed
// (AccessDenied)"): the instance is judged without tags.
inline TagRead db_instance_tags(aws::sdk::Client& rds, const Json& db) {
  return read_tags("ListTagsForResource", [&] {
    const std::string arn = required_text(db, "DBInstanceArn");
    return _extract_tags(
        optional_list(rds.call("list_tags_for_resource", Json{{"ResourceName", arn}}), "TagList"));
  });
}

// The findings `examine(db, rds, account_id)` makes of every DB instance of
// `region`, in listing order (all pages, no filter: any status, engine or
// cluster). STS names the account first. A record whose examination throws
// is skipped and recorded under its identifier when examine_or_skip says so;
// a failed client, STS call or listing page ends the scan with its error.
template <class Examine>
std::vector<Finding> examine_db_instances(const AwsSessionInterface& session, const std::string& region,
                                          const ScanOptions& options, spdlog::logger& logger,
                                          const std::string& rule_id, Examine&& examine) {
  auto rds = session.client("rds", in_region(region));
  auto sts = session.client("sts", in_region(region));
  const std::string account_id = caller_account(*sts);

  std::vector<Finding> findings;
  std::size_t position = 0;
  for (const Json& page : rds->paginate("describe_db_instances")) {
    for (const Json& db : optional_list(page, "DBInstances")) {
      ++position;
      if (auto finding = examine_or_skip(options, logger, rule_id, region, db, "DBInstanceIdentifier",
                                         position, [&] { return examine(db, *rds, account_id); })) {
        findings.push_back(std::move(*finding));
      }
    }
  }
  return findings;
}

}  // namespace corvane::rules::modernization
