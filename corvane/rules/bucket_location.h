// The account's buckets of one region, for every S3 rule: the bucket
// listing covers the whole account, so each regional run keeps the buckets
// located in its own region (bucket_region of bucket_probes.h). Header-only.
#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <type_traits>
#include <vector>

#include <spdlog/spdlog.h>

#include "corvane/base/errors.h"
#include "corvane/base/json.h"
#include "corvane/providers/aws/sdk/client.h"
#include "corvane/rules/bucket_probes.h"
#include "corvane/rules/rule_helpers.h"

namespace corvane::rules {

// One bucket of the listing located in the scanned region.
struct RegionalBucket {
  std::string name;
  Json record;  // the ListBuckets entry
};

// The buckets of the ListBuckets listing (every page) whose location is
// `region`, in listing order. A failed listing (any page) logs the warning
// "Failed to list S3 buckets" and passes its error through (the run fails:
// every bucket of the region is unseen). A bucket without a "Name", or whose GetBucketLocation
// failed, cannot be placed: it is skipped through skip_resource, named, in
// every regional run.
inline std::vector<RegionalBucket> buckets_in_region(aws::sdk::Client& s3, const std::string& region,
                                                     const std::string& rule_id, const ScanOptions& options,
                                                     spdlog::logger& logger) {
  Json listed = Json::array();
  try {
    for (const Json& page : s3.paginate("list_buckets"))
      for (const Json& bucket : optional_list(page, "Buckets")) listed.push_back(bucket);
  } catch (const std::exception& error) {
    logger.warn("Failed to list S3 buckets: {}", error.what());
    throw;
  }
  std::vector<RegionalBucket> buckets;
  std::size_t position = 0;
  for (const Json& bucket : listed) {
    ++position;
    std::string name;
    try {
      name = required_text(bucket, "Name");
    } catch (const std::exception& error) {
      skip_resource(options, logger, rule_id, region, record_label(bucket, "Name", position),
                    malformed_text(error));
      continue;
    }
    std::string located;
    try {
      located = read_bucket_region(s3, name);
    } catch (const ResourceReadError& error) {
      skip_resource(options, logger, rule_id, region, name, error.what());
      continue;
    } catch (const std::exception& error) {
      if (!is_malformed_record(error)) throw;
      skip_resource(options, logger, rule_id, region, name, malformed_text(error));
      continue;
    }
    if (located == region) buckets.push_back({std::move(name), bucket});
  }
  return buckets;
}

// The findings `examine(name)` (or `examine(bucket)`, given the
// RegionalBucket with its listing entry) gives for the buckets of `region`, in
// listing order. A bucket `examine` cannot judge (a failed read, a malformed
// reply) is skipped and named through examine_or_skip; the rest go on.
template <typename Examine>
std::vector<Finding> examine_regional_buckets(aws::sdk::Client& s3, const std::string& region,
                                              const std::string& rule_id, const ScanOptions& options,
                                              spdlog::logger& logger, Examine&& examine) {
  std::vector<Finding> findings;
  std::size_t position = 0;
  for (const RegionalBucket& bucket : buckets_in_region(s3, region, rule_id, options, logger)) {
    auto finding = examine_or_skip(options, logger, rule_id, region, bucket.record, "Name", ++position, [&] {
      if constexpr (std::is_invocable_v<Examine&, const RegionalBucket&>)
        return examine(bucket);
      else
        return examine(bucket.name);
    });
    if (finding) findings.push_back(std::move(*finding));
  }
  return findings;
}

}  // namespace corvane::rules
