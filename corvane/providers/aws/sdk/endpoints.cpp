/*
 * Builds a service's endpoint URL and signing region from a region name, overrides and partition
 * rules, and rewrites path-style S3 requests to virtual-hosted style. resolve_endpoint checks the
 * region, then takes the first override found, else joins prefix, region and DNS suffix;
 * apply_s3_addressing acts only on the non-custom endpoints it yields.
 */
#include "corvane/providers/aws/sdk/endpoints.h"

#include <cctype>
#include <cstdlib>
#include <regex>

#include "corvane/providers/aws/sdk/errors.h"

namespace corvane::aws::sdk {
namespace {

// An unset and an empty variable are treated alike: neither overrides anything.
std::optional<std::string> env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

std::string strip_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// The partition's home region, where global services live.
std::string home_region(const std::string& region) {
  if (region.rfind("cn-", 0) == 0) return "cn-northwest-1";
  if (region.rfind("us-gov-", 0) == 0) return "us-gov-west-1";
  return "us-east-1";
}

}  // namespace

bool is_valid_region(const std::string& region) {
  // Two lowercase letters, one or more "-word" parts, then "-digits": "us-gov-west-1" passes,
  // while "east-1" and "us-east-1.evil.com" fail.
  static const std::regex kRegion("^[a-z]{2}(-[a-z]+)+-[0-9]+$");
  return std::regex_match(region, kRegion);
}

std::string dns_suffix(const std::string& region) {
  return region.rfind("cn-", 0) == 0 ? "amazonaws.com.cn" : "amazonaws.com";
}

std::string endpoint_env_name(const std::string& service_id) {
  std::string name = "AWS_ENDPOINT_URL_";
  for (char c : service_id)
    name += c == ' ' || c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

Endpoint resolve_endpoint(const std::string& endpoint_prefix, const std::string& service_id,
                          const std::string& region, const std::optional<std::string>& endpoint_url) {
  // The region is checked before any override, so a malformed region throws even when an explicit
  // endpoint_url is given.
  if (!is_valid_region(region)) throw UnknownEndpointError(endpoint_prefix, region);
  std::optional<std::string> custom = endpoint_url;
  if (!custom && !service_id.empty()) custom = env(endpoint_env_name(service_id));
  if (!custom) custom = env("AWS_ENDPOINT_URL");
  // An override signs for the requested region, even for a global service.
  if (custom) return Endpoint{strip_slashes(*custom), region, true};

  const std::string suffix = dns_suffix(region);
  if (endpoint_prefix == "organizations" || endpoint_prefix == "ce") {
    // The suffix follows the home region: organizations in cn-north-1 gives
    // organizations.cn-northwest-1.amazonaws.com.cn, signed for cn-northwest-1.
    const std::string home = home_region(region);
    return Endpoint{"https://" + endpoint_prefix + "." + home + "." + dns_suffix(home), home, false};
  }
  if (endpoint_prefix == "s3" && region == "us-east-1")
    return Endpoint{"https://s3.amazonaws.com", region, false};
  return Endpoint{"https://" + endpoint_prefix + "." + region + "." + suffix, region, false};
}

bool is_virtual_hostable_bucket(const std::string& bucket) {
  static const std::regex kLabel("^[a-z0-9][a-z0-9-]{1,61}[a-z0-9]$");
  return std::regex_match(bucket, kLabel);
}

void apply_s3_addressing(HttpRequest& request, const std::string& bucket, const Endpoint& endpoint) {
  if (endpoint.custom || !is_virtual_hostable_bucket(bucket)) return;
  const std::string prefix = "/" + bucket;
  if (request.path.rfind(prefix, 0) != 0) return;
  std::string rest = request.path.substr(prefix.size());
  if (!rest.empty() && rest.front() != '/') return;  // "/bucketx/..." is another bucket
  auto scheme_end = endpoint.url.find("://");
  if (scheme_end == std::string::npos) return;
  request.endpoint =
      endpoint.url.substr(0, scheme_end + 3) + bucket + "." + endpoint.url.substr(scheme_end + 3);
  request.path = rest.empty() ? "/" : rest;
}

std::string bucket_location_region(const std::string& location_constraint) {
  if (location_constraint.empty()) return "us-east-1";
  if (location_constraint == "EU") return "eu-west-1";
  return location_constraint;
}

}  // namespace corvane::aws::sdk
