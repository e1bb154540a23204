// The ECS services of one region as the ECS rules walk them: every cluster,
// every service of a cluster, described ten at a time, and whether a service
// runs on Fargate. Header-only.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <exception>
#include <string>
#include <vector>

#include "corvane/base/errors.h"
#include "corvane/base/json.h"
#include "corvane/providers/aws/sdk/client.h"
#include "corvane/rules/rule_helpers.h"

namespace corvane::rules {

// Service ARNs one DescribeServices call describes (the most it accepts).
inline constexpr std::size_t kDescribeServicesBatch = 10;

// The text after the last "/" of a cluster ARN; the whole ARN without one.
inline std::string cluster_name_of(const std::string& cluster_arn) {
  const auto slash = cluster_arn.rfind('/');
  return slash == std::string::npos ? cluster_arn : cluster_arn.substr(slash + 1);
}

// The "services" of a DescribeServices answer: an empty list when absent;
// TypeError when it is not a list of objects.
inline Json described_services(const Json& reply) {
  const Json services = optional_list(reply, "services");
  for (const Json& service : services) {
    if (!service.is_object()) throw TypeError("services must be a list of service records");
  }
  return services;
}

// Calls `on_service(service, cluster_name, cluster_arn)` for every service
// of the region: clusters in ListClusters order (all pages), each cluster's
// service ARNs gathered from all its ListServices pages first, then described
// in batches of kDescribeServicesBatch in that order; services in answer
// order. A batch whose DescribeServices call fails, or whose answer is not a
// list of services, goes to `on_failed_batch(cluster_arn, batch, error)` and
// the walk goes on. A failed listing, and whatever the callbacks throw, ends
// the walk with that error. No cluster without services is described.
template <class OnService, class OnFailedBatch>
void for_each_described_service(aws::sdk::Client& ecs, OnService&& on_service,
                                OnFailedBatch&& on_failed_batch) {
  for (const Json& page : ecs.paginate("list_clusters", Json::object())) {
    for (const Json& arn_value : optional_list(page, "clusterArns")) {
      if (!arn_value.is_string()) throw TypeError("clusterArns must be a list of text");
      const std::string cluster_arn = arn_value.get<std::string>();
      const std::string cluster_name = cluster_name_of(cluster_arn);

      std::vector<Json> service_arns;
      for (const Json& services_page : ecs.paginate("list_services", Json{{"cluster", cluster_arn}})) {
        for (const Json& service_arn : optional_list(services_page, "serviceArns")) {
          service_arns.push_back(service_arn);
        }
      }
      for (std::size_t start = 0; start < service_arns.size(); start += kDescribeServicesBatch) {
        const std::size_t end = std::min(service_arns.size(), start + kDescribeServicesBatch);
        Json batch = Json::array();
        for (std::size_t i = start; i < end; ++i) batch.push_back(service_arns[i]);
        Json services;
        try {
          services = described_services(
              ecs.call("describe_services", Json{{"cluster", cluster_arn}, {"services", batch}}));
        } catch (const std::exception& error) {
          on_failed_batch(cluster_arn, batch, error);
          continue;
        }
        for (const Json& service : services) on_service(service, cluster_name, cluster_arn);
      }
    }
  }
}

// True when the service runs on Fargate: its launchType is "FARGATE", or a
// capacity provider of its strategy begins with "FARGATE" in any letter case
// (FARGATE, FARGATE_SPOT). TypeError for a strategy that is not a list of
// records, or a launch type or provider that is not text.
inline bool is_fargate_service(const Json& service) {
  if (optional_text(service, "launchType") == "FARGATE") return true;
  for (const Json& entry : optional_list(service, "capacityProviderStrategy")) {
    if (!entry.is_object()) throw TypeError("capacityProviderStrategy entries must be records");
    std::string provider = optional_text(entry, "capacityProvider");
    std::transform(provider.begin(), provider.end(), provider.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
    if (provider.rfind("FARGATE", 0) == 0) return true;
  }
  return false;
}

// The tag map of an ECS "tags" list, whose members are lower-case: each
// entry's "key" to its "value" (empty text for a missing one), a later
// duplicate replacing the value. TypeError when the list, an entry or a
// member has the wrong kind.
inline Json ecs_tags(const Json& tag_list) {
  if (!tag_list.is_array()) throw TypeError("tags must be a list");
  Json tags = Json::object();
  for (const Json& entry : tag_list) {
    if (!entry.is_object()) throw TypeError("tags entries must be records");
    tags[optional_text(entry, "key")] = optional_text(entry, "value");
  }
  return tags;
}

}  // namespace corvane::rules
