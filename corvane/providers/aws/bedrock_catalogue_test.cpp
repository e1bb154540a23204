/*
 * Checks the catalogue tables for consistency and pins down the behaviour of the lookup functions
 * and the unavailable-error classifier with case tables. Each table-driven test loops over inputs
 * and expected results, streaming the input into the failure message so that a broken case names
 * itself. The error tests build SDK exceptions directly, both client errors carrying a code and
 * message and bare error kinds, and check which ones count as regional absence.
 */
#include "corvane/providers/aws/bedrock_catalogue.h"

#include <gtest/gtest.h>

#include "corvane/base/errors.h"
#include "corvane/providers/aws/sdk/errors.h"

namespace corvane::aws {
namespace {

// Three versions of one family, newest to oldest, plus an id from a different family for
// cross-family checks.
const std::string kSonnetNew = "anthropic.claude-3-5-sonnet-20241022-v2:0";
const std::string kSonnetMid = "anthropic.claude-3-5-sonnet-20240620-v1:0";
const std::string kSonnetOld = "anthropic.claude-3-sonnet-20240229-v1:0";
const std::string kHaiku = "anthropic.claude-3-haiku-20240307-v1:0";

// Wraps a bare id in a foundation-model ARN, so each test can check that ARN input resolves like
// the bare id.
std::string arn(const std::string& id) { return "arn:aws:bedrock:eu-central-1::foundation-model/" + id; }

// Walks every table once, failing on any repeated family key or model id and checking that
// classify_family maps each id back to its own key.
TEST(BedrockCatalogue, EveryModelIdStandsInExactlyOneFamily) {
  std::set<std::string> seen_ids;
  std::set<std::string> seen_keys;
  std::vector<std::string> vendors;
  for (const auto& [vendor, table] : _ALL_FAMILIES) {
    vendors.push_back(vendor);
    for (const auto& [key, versions] : *table) {
      EXPECT_TRUE(seen_keys.insert(key).second) << key;
      for (const auto& id : versions) {
        EXPECT_TRUE(seen_ids.insert(id).second) << id;
        EXPECT_EQ(classify_family(id), key);
      }
    }
  }
  EXPECT_EQ(vendors, (std::vector<std::string>{"claude", "nova", "llama", "mistral"}));
  // Twelve ids across all tables; adding or removing a model means updating this count.
  EXPECT_EQ(seen_ids.size(), 12u);
  // Pins the newest-first order of the first family, which newer_versions depends on.
  EXPECT_EQ(CLAUDE_FAMILIES[0].second, (std::vector<std::string>{kSonnetNew, kSonnetMid, kSonnetOld}));
  // Every top-tier id must be a catalogued id, so the two sets cannot drift apart.
  for (const auto& id : TOP_TIER_MODELS) EXPECT_TRUE(seen_ids.count(id)) << id;
}

TEST(BedrockCatalogue, StripArnAndClassifyFamily) {
  EXPECT_EQ(_strip_arn(""), "");
  EXPECT_EQ(_strip_arn(arn(kHaiku)), kHaiku);
  EXPECT_EQ(_strip_arn("a/b/c"), "c");
  // A trailing slash yields an empty id rather than the whole input.
  EXPECT_EQ(_strip_arn("ends/"), "");
  EXPECT_EQ(_strip_arn(kHaiku), kHaiku);

  // The null cases cover an unknown id, a capitalised vendor prefix, an extra suffix and an ARN
  // with nothing after the slash: matching is exact.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {kHaiku, "claude-haiku"},
      {arn(kHaiku), "claude-haiku"},
      {"arn:aws:bedrock:us-west-2::foundation-model/" + kHaiku, "claude-haiku"},
      {"mistral.mistral-large-2407-v1:0", "mistral-large"},
      {"amazon.nova-micro-v1:0", "nova-micro"},
      {"", std::nullopt},
      {"anthropic.claude-instant-v1", std::nullopt},
      {"Anthropic.claude-3-haiku-20240307-v1:0", std::nullopt},
      {kHaiku + ":200k", std::nullopt},
      {"arn:aws:bedrock:us-east-1::foundation-model/", std::nullopt},
  };
  for (const auto& [input, family] : cases) EXPECT_EQ(classify_family(input), family) << input;
}

// Each case gives a model, the set of available ids and the expected newer ids, newest first.
TEST(BedrockCatalogue, NewerVersionsAreTheAvailableNewerOnesNewestFirst) {
  struct Case {
    std::string model;
    std::set<std::string> available;
    std::vector<std::string> expected;
  };
  const std::set<std::string> everything = {kSonnetNew, kSonnetMid, kSonnetOld, kHaiku,
                                            "amazon.nova-lite-v1:0"};
  // Older versions never appear, unavailable newer ones are dropped, the newest version and
  // single-version families give nothing, and an id from another family is never offered.
  for (const auto& c : std::vector<Case>{
           {kSonnetOld, everything, {kSonnetNew, kSonnetMid}},
           {arn(kSonnetOld), {kSonnetMid}, {kSonnetMid}},
           {kSonnetMid, everything, {kSonnetNew}},  // never the older one
           {kSonnetMid, {kSonnetOld}, {}},
           {kSonnetOld, {}, {}},
           {kSonnetNew, everything, {}},
           {"amazon.nova-pro-v1:0", everything, {}},
           {kHaiku,
            {"anthropic.claude-3-5-haiku-20241022-v1:0", kSonnetNew},
            {"anthropic.claude-3-5-haiku-20241022-v1:0"}},
           {"unknown.model-v1", everything, {}},
           {"arn:aws:bedrock:us-east-1::foundation-model/", everything, {}},
       }) {
    EXPECT_EQ(newer_versions(c.model, c.available), c.expected) << c.model;
  }
}

TEST(BedrockCatalogue, TopTier) {
  // Each top-tier id must qualify both bare and wrapped in an ARN.
  for (const std::string id :
       {"anthropic.claude-3-opus-20240229-v1:0", kSonnetNew.c_str(), kSonnetMid.c_str(), kSonnetOld.c_str(),
        "amazon.nova-pro-v1:0", "meta.llama3-70b-instruct-v1:0", "mistral.mistral-large-2407-v1:0"}) {
    EXPECT_TRUE(is_top_tier(id)) << id;
    EXPECT_TRUE(is_top_tier(arn(id))) << id;
  }
  for (const std::string id :
       {"anthropic.claude-3-5-haiku-20241022-v1:0", kHaiku.c_str(), "amazon.nova-lite-v1:0",
        "amazon.nova-micro-v1:0", "meta.llama3-8b-instruct-v1:0", "unknown", ""}) {
    EXPECT_FALSE(is_top_tier(id)) << id;
  }
  // Guards against an id silently added to or removed from the set.
  EXPECT_EQ(TOP_TIER_MODELS.size(), 7u);
}

// Builds a client error whose response carries the given code and message; the status, request id
// and operation name stay fixed for every case.
sdk::ClientError service_error(const std::string& code, const std::string& message) {
  return sdk::ClientError(code, message, 400, "req-1", "ListProvisionedModelThroughputs");
}

// The code must match exactly while the message is matched case-insensitively; access-denied and
// throttling codes stay false even when their text would match.
TEST(BedrockUnavailableError, ServiceErrorsByCodeAndMessage) {
  struct Case {
    std::string code;
    std::string message;
    bool unavailable;
  };
  for (const auto& c : std::vector<Case>{
           {"ValidationException", "The model is NOT AVAILABLE in this account", true},
           {"ValidationException", "This Region is not supported for the operation", true},
           {"ValidationException", "Bedrock is not enabled in REGION ap-south-2", true},
           {"ValidationException", "Invalid region name: mars-1", false},
           {"ValidationException", "The operation is not supported", false},
           {"validationexception", "The model is not available", false},
           {"AccessDeniedException", "The model is not available in this region, not supported", false},
           {"ThrottlingException", "Region not enabled", false},
           {"UnknownEndpointError", "anything at all", true},
           {"EndpointConnectionError", "", false},
           {"", "", false},
       }) {
    EXPECT_EQ(is_bedrock_unavailable_error(service_error(c.code, c.message)), c.unavailable)
        << c.code << ": " << c.message;
  }
}

// Error kinds without a response: only the two regional kinds count, and plain standard or library
// errors never do.
TEST(BedrockUnavailableError, ErrorKinds) {
  EXPECT_TRUE(is_bedrock_unavailable_error(sdk::UnknownEndpointError("bedrock", "ap-east-9")));
  EXPECT_TRUE(is_bedrock_unavailable_error(sdk::UnknownServiceError("bedrock")));
  // A failed connection is no proof that the service is absent.
  EXPECT_FALSE(
      is_bedrock_unavailable_error(sdk::EndpointConnectionError("https://bedrock.eu-west-1.amazonaws.com")));
  // A differently named kind does not match, whatever its text.
  EXPECT_FALSE(is_bedrock_unavailable_error(sdk::SdkError("UnknownEndpointErrorX", "UnknownEndpointError")));
  EXPECT_FALSE(is_bedrock_unavailable_error(sdk::ResponseParserError("truncated")));
  EXPECT_FALSE(is_bedrock_unavailable_error(std::runtime_error("UnknownEndpointError")));
  EXPECT_FALSE(is_bedrock_unavailable_error(PermissionError("not available in region, not supported")));
}

}  // namespace
}  // namespace corvane::aws
