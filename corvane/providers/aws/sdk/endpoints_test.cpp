/*
 * Checks endpoint resolution against fixed tables: built-in URLs and signing regions per
 * partition, rejection of malformed regions, the order in which the argument and environment
 * variables override, S3 virtual-hosted rewriting and legacy bucket locations. Tests that read the
 * environment set it through an EnvGuard first.
 */
#include "corvane/providers/aws/sdk/endpoints.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "corvane/providers/aws/sdk/errors.h"
#include "corvane/providers/aws/sdk/test_server.h"

namespace corvane::aws::sdk {
namespace {

using testing::EnvGuard;

TEST(Endpoints, ResolvesRegionalGlobalAndPartitionEndpoints) {
  EnvGuard env;
  // With no AWS_ENDPOINT_URL, and an empty service_id skipping the per-service variable, every
  // case below must resolve to a built-in endpoint.
  env.set("AWS_ENDPOINT_URL", std::nullopt);
  struct Case {
    const char* prefix;
    const char* region;
    const char* url;
    const char* signing_region;
  } cases[] = {
      {"ec2", "eu-west-1", "https://ec2.eu-west-1.amazonaws.com", "eu-west-1"},
      {"monitoring", "ap-southeast-2", "https://monitoring.ap-southeast-2.amazonaws.com", "ap-southeast-2"},
      {"api.sagemaker", "us-west-2", "https://api.sagemaker.us-west-2.amazonaws.com", "us-west-2"},
      {"ec2", "cn-north-1", "https://ec2.cn-north-1.amazonaws.com.cn", "cn-north-1"},
      {"sts", "eu-central-1", "https://sts.eu-central-1.amazonaws.com", "eu-central-1"},
      {"sts", "us-east-1", "https://sts.us-east-1.amazonaws.com", "us-east-1"},
      {"organizations", "eu-west-1", "https://organizations.us-east-1.amazonaws.com", "us-east-1"},
      {"organizations", "cn-north-1", "https://organizations.cn-northwest-1.amazonaws.com.cn",
       "cn-northwest-1"},
      {"ce", "ap-south-1", "https://ce.us-east-1.amazonaws.com", "us-east-1"},
      {"cost-optimization-hub", "us-east-1", "https://cost-optimization-hub.us-east-1.amazonaws.com",
       "us-east-1"},
      {"s3", "us-east-1", "https://s3.amazonaws.com", "us-east-1"},
      {"s3", "eu-west-3", "https://s3.eu-west-3.amazonaws.com", "eu-west-3"},
      {"ec2", "us-gov-west-1", "https://ec2.us-gov-west-1.amazonaws.com", "us-gov-west-1"},
  };
  // The cases cover regional hosts, the cn suffix, organizations and ce moved to their partition's
  // home region and signed there, sts kept regional even in us-east-1, and the bare
  // s3.amazonaws.com host only for s3 in us-east-1.
  for (const auto& c : cases) {
    Endpoint e = resolve_endpoint(c.prefix, "", c.region);
    EXPECT_EQ(e.url, c.url) << c.prefix << " " << c.region;
    EXPECT_EQ(e.signing_region, c.signing_region) << c.prefix << " " << c.region;
    EXPECT_FALSE(e.custom);
  }
  // Each fails the region pattern: empty, underscores, upper case, no dashes, path or host text
  // after the number, or a single word before it.
  for (const char* bad :
       {"", "us_east_1", "US-EAST-1", "useast1", "us-east-1/../x", "us-east-1.evil.com", "east-1"})
    EXPECT_THROW(resolve_endpoint("ec2", "EC2", bad), UnknownEndpointError) << bad;
}

TEST(Endpoints, OverridesInOrderOptionServiceVariableGlobalVariable) {
  EnvGuard env;
  // The trailing slash is expected to be stripped in the EC2 result below.
  env.set("AWS_ENDPOINT_URL", "http://127.0.0.1:4000/");
  env.set("AWS_ENDPOINT_URL_COST_EXPLORER", "http://127.0.0.1:4001");
  // With no per-service EC2 variable, EC2 falls through to AWS_ENDPOINT_URL.
  env.set("AWS_ENDPOINT_URL_EC2", std::nullopt);
  EXPECT_EQ(endpoint_env_name("Cost Explorer"), "AWS_ENDPOINT_URL_COST_EXPLORER");
  EXPECT_EQ(endpoint_env_name("Elastic Load Balancing v2"), "AWS_ENDPOINT_URL_ELASTIC_LOAD_BALANCING_V2");

  // The per-service variable beats the global one, and the custom endpoint signs for eu-west-1
  // rather than ce's home region us-east-1.
  Endpoint ce = resolve_endpoint("ce", "Cost Explorer", "eu-west-1");
  EXPECT_EQ(ce.url, "http://127.0.0.1:4001");
  EXPECT_EQ(ce.signing_region, "eu-west-1");
  EXPECT_TRUE(ce.custom);
  EXPECT_EQ(resolve_endpoint("ec2", "EC2", "eu-west-1").url, "http://127.0.0.1:4000");
  // An explicit endpoint_url beats both variables.
  EXPECT_EQ(resolve_endpoint("ec2", "EC2", "eu-west-1", std::string("http://localhost:9")).url,
            "http://localhost:9");
}

TEST(Endpoints, S3AddressingStyle) {
  Endpoint aws{"https://s3.eu-west-1.amazonaws.com", "eu-west-1", false};
  Endpoint custom{"http://127.0.0.1:9000", "eu-west-1", true};
  struct Case {
    const char* bucket;
    const char* path;
    const Endpoint* endpoint;
    const char* expected_endpoint;
    const char* expected_path;
  } cases[] = {
      {"my-bucket", "/my-bucket/dir/a%20b.txt", &aws, "https://my-bucket.s3.eu-west-1.amazonaws.com",
       "/dir/a%20b.txt"},
      {"my-bucket", "/my-bucket", &aws, "https://my-bucket.s3.eu-west-1.amazonaws.com", "/"},
      {"my.dotted.bucket", "/my.dotted.bucket/k", &aws, "https://s3.eu-west-1.amazonaws.com",
       "/my.dotted.bucket/k"},
      {"Upper_Case", "/Upper_Case/k", &aws, "https://s3.eu-west-1.amazonaws.com", "/Upper_Case/k"},
      {"my-bucket", "/my-bucket/k", &custom, "http://127.0.0.1:9000", "/my-bucket/k"},
  };
  // The cases: a key path moved to the bucket host, a bare bucket path becoming "/", a dotted and
  // an upper-case bucket left path-style, and a custom endpoint never rewritten.
  for (const auto& c : cases) {
    HttpRequest request;
    request.endpoint = c.endpoint->url;
    request.path = c.path;
    apply_s3_addressing(request, c.bucket, *c.endpoint);
    EXPECT_EQ(request.endpoint, c.expected_endpoint) << c.bucket;
    EXPECT_EQ(request.path, c.expected_path) << c.bucket;
  }
  // "ab" is one character short of the three-character minimum, and "-abc" starts with a hyphen.
  EXPECT_FALSE(is_virtual_hostable_bucket("ab"));
  EXPECT_FALSE(is_virtual_hostable_bucket("-abc"));
  EXPECT_TRUE(is_virtual_hostable_bucket("abc"));
}

TEST(Endpoints, BucketLocationLegacyValues) {
  EXPECT_EQ(bucket_location_region(""), "us-east-1");
  EXPECT_EQ(bucket_location_region("EU"), "eu-west-1");
  EXPECT_EQ(bucket_location_region("ap-northeast-1"), "ap-northeast-1");
}

}  // namespace
}  // namespace corvane::aws::sdk
