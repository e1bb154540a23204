// The estate the history tests scan: one account whose us-east-1 holds
// unattached gp2 volumes, and a bucket for the S3 scan history.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "corvane/base/isotime.h"
#include "corvane/base/json.h"

namespace corvane::testing {

struct Volume {
  std::string id;
  int age_days;  // days since it was made (and left unattached)
};

struct EstateKeys {
  std::string access_key;
  std::string secret_key;
};

// Account 111111111111 with `keys`, its volumes `volumes`, and the empty bucket `bucket`.
inline Json volume_estate(const std::vector<Volume>& volumes, const EstateKeys& keys,
                          const std::string& bucket) {
  Json listed = Json::array();
  for (const auto& v : volumes)
    listed.push_back({{"VolumeId", v.id},
                      {"VolumeType", "gp2"},
                      {"Size", 100},
                      {"State", "available"},
                      {"CreateTime", iso_format(utc_now() - std::chrono::hours(24 * v.age_days))}});
  return Json{{"accounts",
               {{"111111111111",
                 {{"credentials", {{"access_key", keys.access_key}, {"secret_key", keys.secret_key}}},
                  {"regions",
                   {{"us-east-1",
                     {{"ec2",
                       {{"describe_volumes",
                         Json::array({Json{{"match",
                                            {{"Filters", {{{"Name", "status"}, {"Values", {"available"}}}}}}},
                                           {"reply", {{"Volumes", listed}}}},
                                      Json{{"reply", {{"Volumes", Json::array()}}}}})}}}}}}}}}}},
              {"buckets", {{bucket, Json::object()}}}};
}

}  // namespace corvane::testing
