// Where a service's requests go and under which region they are signed.
#pragma once

#include <optional>
#include <string>

#include "corvane/providers/aws/sdk/http.h"

namespace corvane::aws::sdk {

struct Endpoint {
  std::string url;             // "https://ec2.eu-west-1.amazonaws.com", no trailing slash
  std::string signing_region;  // the credential scope's region
  bool custom = false;         // given by the caller or the environment
};

// True for names shaped like AWS regions: "us-east-1", "eu-central-2",
// "us-gov-west-1", "cn-north-1".
bool is_valid_region(const std::string& region);

// "amazonaws.com", or "amazonaws.com.cn" for cn-* regions.
std::string dns_suffix(const std::string& region);

// The endpoint of a service (by its model's endpointPrefix and serviceId) in
// a region. An explicit `endpoint_url` wins, then AWS_ENDPOINT_URL_<SERVICE ID>
// (upper-cased, spaces as underscores), then AWS_ENDPOINT_URL. Global services
// (organizations, ce) go to their home region's endpoint and sign for it; sts
// is regional; s3 in us-east-1 is s3.amazonaws.com. Throws
// UnknownEndpointError when `region` is not a region name.
Endpoint resolve_endpoint(const std::string& endpoint_prefix, const std::string& service_id,
                          const std::string& region,
                          const std::optional<std::string>& endpoint_url = std::nullopt);

// "AWS_ENDPOINT_URL_COST_EXPLORER" for "Cost Explorer".
std::string endpoint_env_name(const std::string& service_id);

// Bucket names S3 can serve as a host name label (no dots, so TLS certificates match).
bool is_virtual_hostable_bucket(const std::string& bucket);

// Moves a path-style S3 request ("/bucket/key") to virtual-hosted style
// ("https://bucket.s3...amazonaws.com/key") when the bucket allows it and the
// endpoint is AWS's own; leaves custom endpoints path-style.
void apply_s3_addressing(HttpRequest& request, const std::string& bucket, const Endpoint& endpoint);

// GetBucketLocation's LocationConstraint as a region: absent or empty is
// us-east-1, "EU" is eu-west-1.
std::string bucket_location_region(const std::string& location_constraint);

}  // namespace corvane::aws::sdk
