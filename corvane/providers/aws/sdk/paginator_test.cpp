// Lazy page iteration over a stub client that serves scripted pages.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "corvane/providers/aws/sdk/client.h"
#include "corvane/providers/aws/sdk/model.h"

namespace corvane::aws::sdk {
namespace {

// Serves pages from a function of the request parameters; records every call.
class StubClient : public Client {
 public:
  explicit StubClient(std::function<Json(const Json&)> serve) : serve_(std::move(serve)) {}
  const std::string& service_name() const override { return name_; }
  const std::string& region() const override { return region_; }
  Json call(const std::string& operation, const Json& params) override {
    operations.push_back(operation);
    sent.push_back(params);
    return serve_(params);
  }
  bool can_paginate(const std::string&) const override { return true; }
  PaginatorSpec paginator_spec(const std::string&) const override { return spec; }
  std::string generate_presigned_url(const std::string&, const Json&, int) override { return ""; }

  PaginatorSpec spec{{"NextToken"}, {"NextToken"}, std::nullopt, "MaxResults", {"Items"}};
  std::vector<std::string> operations;
  std::vector<Json> sent;

 private:
  std::function<Json(const Json&)> serve_;
  std::string name_ = "stub";
  std::string region_ = "us-east-1";
};

// Three pages: tokens "" -> "t1" -> "t2" -> none.
Json three_pages(const Json& params) {
  const std::string token = params.value("NextToken", "");
  if (token.empty()) return {{"Items", {1, 2}}, {"Owner", "first"}, {"NextToken", "t1"}};
  if (token == "t1") return {{"Items", {3}}, {"Owner", "second"}, {"NextToken", "t2"}};
  return {{"Items", Json::array()}, {"Owner", "last"}};
}

TEST(Paginator, WalksPagesLazilyPassingTokensAndTheCallersParameters) {
  StubClient client(three_pages);
  Paginator pages = client.paginate("list_items", {{"Filter", "x"}});
  auto it = pages.begin();
  EXPECT_EQ(client.sent.size(), 1u);  // only the first page so far
  std::vector<Json> seen;
  for (; it != pages.end(); ++it) seen.push_back(*it);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2]["Owner"], "last");
  ASSERT_EQ(client.sent.size(), 3u);
  EXPECT_EQ(client.sent[0], Json({{"Filter", "x"}}));
  EXPECT_EQ(client.sent[1], Json({{"Filter", "x"}, {"NextToken", "t1"}}));
  EXPECT_EQ(client.sent[2], Json({{"Filter", "x"}, {"NextToken", "t2"}}));
  EXPECT_EQ(client.operations, (std::vector<std::string>(3, "list_items")));

  // A second walk starts again from the first page.
  std::size_t again = 0;
  for (const auto& page : pages) again += page.is_object() ? 1 : 0;
  EXPECT_EQ(again, 3u);
  EXPECT_EQ(client.sent[3], Json({{"Filter", "x"}}));
}

TEST(Paginator, FullResultConcatenatesResultKeysAndDropsTokens) {
  StubClient client(three_pages);
  EXPECT_EQ(client.paginate("list_items").build_full_result(),
            Json::parse(R"({"Items": [1, 2, 3], "Owner": "last"})"));

  // A result key no page carries stays absent; an empty list on any page is there.
  StubClient empty([](const Json&) { return Json{{"Owner", "o"}}; });
  EXPECT_EQ(empty.paginate("list_items").build_full_result(), Json::parse(R"({"Owner": "o"})"));
  StubClient first_empty([](const Json& p) {
    if (!p.contains("NextToken")) return Json{{"Items", Json::array()}, {"NextToken", "t1"}};
    return Json{{"Owner", "o"}};
  });
  EXPECT_EQ(first_empty.paginate("list_items").build_full_result(),
            Json::parse(R"({"Items": [], "Owner": "o"})"));

  // ListObjectsV2 without a delimiter: Contents merged, no CommonPrefixes made
  // up; a last page that still names a token ends on IsTruncated.
  StubClient objects([](const Json& p) {
    if (!p.contains("ContinuationToken"))
      return Json::parse(
          R"({"IsTruncated": true, "Contents": [{"Key": "a"}], "KeyCount": 1, "NextContinuationToken": "c1"})");
    return Json::parse(
        R"({"IsTruncated": false, "Contents": [{"Key": "b"}], "KeyCount": 1, "NextContinuationToken": "c2"})");
  });
  objects.spec = *ServiceModel::load("s3").paginator("list_objects_v2");
  EXPECT_EQ(objects.paginate("list_objects_v2", {{"Bucket", "bk"}}).build_full_result(),
            Json::parse(R"({"IsTruncated": false, "Contents": [{"Key": "a"}, {"Key": "b"}], "KeyCount": 1})"));
  EXPECT_EQ(objects.sent.size(), 2u);
}

TEST(Paginator, StopsOnAFalseMoreResultsFlag) {
  StubClient flagged([](const Json&) {
    return Json{{"Items", {1}}, {"IsTruncated", false}, {"NextToken", "t"}};
  });
  flagged.spec.more_results = "IsTruncated";
  EXPECT_EQ(flagged.paginate("list_items").build_full_result()["Items"], Json({1}));
  EXPECT_EQ(flagged.sent.size(), 1u);
}

TEST(Paginator, ATokenAlreadySentEndsThePaginationWithALoopErrorBeforeAnyPageRepeats) {
  // Each case serves page n (counting from 0) with the token `next(n)`.
  const struct {
    const char* name;
    std::function<Json(int)> next;
    Json start;  // the StartingToken, or null
    std::size_t requests;
  } cases[] = {
      {"the same token again", [](int) { return Json("same"); }, nullptr, 2},
      {"a cycle back to an early token",
       [](int n) { return Json(n == 2 ? "t1" : "t" + std::to_string(n + 1)); }, nullptr, 3},
      {"the starting token echoed", [](int) { return Json("t0"); }, "t0", 1},
      {"more pages than any listing has", [](int n) { return Json("t" + std::to_string(n + 1)); }, nullptr,
       static_cast<std::size_t>(kMaxPages)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int served = 0;
    StubClient client([&](const Json&) {
      return Json{{"Items", {served}}, {"NextToken", c.next(served++)}};
    });
    client.spec.operation_name = "ListItems";
    Json params = Json::object();
    if (!c.start.is_null()) params["PaginationConfig"] = {{"StartingToken", c.start}};
    std::vector<int> items;
    try {
      for (const Json& page : client.paginate("list_items", params)) items.push_back(page["Items"][0]);
      ADD_FAILURE() << "no error";
    } catch (const PaginationError& e) {
      EXPECT_STREQ(e.what(), "pagination loop in ListItems");
    }
    EXPECT_EQ(client.sent.size(), c.requests);
    // Every page handed out was a new one.
    EXPECT_EQ(items.size() + 1, c.requests);
    std::set<std::string> tokens;
    for (const Json& sent : client.sent) EXPECT_TRUE(tokens.insert(sent.value("NextToken", "")).second);
  }
}

TEST(Paginator, ASpecWithoutTokensGivesOnePage) {
  StubClient client([](const Json&) { return Json{{"Items", {1, 2}}, {"NextToken", "ignored"}}; });
  client.spec = PaginatorSpec{{}, {}, std::nullopt, std::nullopt, {"Items"}};
  EXPECT_EQ(client.paginate("describe_items").build_full_result(),
            Json({{"Items", {1, 2}}, {"NextToken", "ignored"}}));
  EXPECT_EQ(client.sent.size(), 1u);
}

TEST(Paginator, PaginationConfigSetsPageSizeCapsItemsAndIsNeverSent) {
  StubClient client(three_pages);
  Json result = client.paginate("list_items", {{"PaginationConfig", {{"PageSize", 2}, {"MaxItems", 2}}}})
                    .build_full_result();
  EXPECT_EQ(result["Items"], Json({1, 2}));
  ASSERT_EQ(client.sent.size(), 1u);
  EXPECT_EQ(client.sent[0], Json({{"MaxResults", 2}}));

  StubClient resumed(three_pages);
  resumed.paginate("list_items", {{"PaginationConfig", {{"StartingToken", "t1"}, {"MaxItems", 5}}}})
      .build_full_result();
  EXPECT_EQ(resumed.sent.at(0), Json({{"NextToken", "t1"}}));
}

TEST(Paginator, S3MarkersFallBackToTheLastKeyAndTravelTogether) {
  const ServiceModel& s3 = ServiceModel::load("s3");
  // ListObjects: no NextMarker without a delimiter, so the last key is the marker.
  StubClient objects([](const Json& p) {
    if (!p.contains("Marker"))
      return Json::parse(R"({"IsTruncated": true, "Contents": [{"Key": "a"}, {"Key": "b"}]})");
    return Json::parse(R"({"IsTruncated": false, "Contents": [{"Key": "c"}]})");
  });
  objects.spec = *s3.paginator("list_objects");
  Json all = objects.paginate("list_objects", {{"Bucket", "bk"}}).build_full_result();
  EXPECT_EQ(objects.sent.at(1), Json({{"Bucket", "bk"}, {"Marker", "b"}}));
  EXPECT_EQ(all["Contents"].size(), 3u);
  EXPECT_EQ(all["IsTruncated"], false);

  StubClient uploads([](const Json& p) {
    if (!p.contains("KeyMarker"))
      return Json::parse(R"({"IsTruncated": true, "Uploads": [{"UploadId": "u1"}],
                             "NextKeyMarker": "k1", "NextUploadIdMarker": "u1"})");
    return Json::parse(
        R"({"IsTruncated": false, "Uploads": [{"UploadId": "u2"}], "CommonPrefixes": [{"Prefix": "p/"}]})");
  });
  uploads.spec = *s3.paginator("list_multipart_uploads");
  Json merged = uploads.paginate("list_multipart_uploads", {{"Bucket", "bk"}}).build_full_result();
  EXPECT_EQ(uploads.sent.at(1), Json({{"Bucket", "bk"}, {"KeyMarker", "k1"}, {"UploadIdMarker", "u1"}}));
  EXPECT_EQ(merged["Uploads"], Json::parse(R"([{"UploadId": "u1"}, {"UploadId": "u2"}])"));
  EXPECT_EQ(merged["CommonPrefixes"], Json::parse(R"([{"Prefix": "p/"}])"));
  EXPECT_FALSE(merged.contains("NextKeyMarker"));
}

TEST(Paginator, NestedTokensAndResultKeys) {
  StubClient client([](const Json& p) {
    if (!p.contains("Marker"))
      return Json::parse(R"({"EngineDefaults": {"Family": "f", "Marker": "m1", "Parameters": [{"N": 1}]}})");
    return Json::parse(R"({"EngineDefaults": {"Family": "f", "Parameters": [{"N": 2}]}})");
  });
  client.spec = *ServiceModel::load("rds").paginator("describe_engine_default_parameters");
  EXPECT_EQ(client.paginate("describe_engine_default_parameters").build_full_result(),
            Json::parse(R"({"EngineDefaults": {"Family": "f", "Parameters": [{"N": 1}, {"N": 2}]}})"));
  EXPECT_EQ(client.sent.at(1)["Marker"], "m1");
}

TEST(SearchPage, ReadsPathsIndexesAndAlternatives) {
  const Json page = Json::parse(R"({"A": {"B": [{"K": "x"}, {"K": "y"}]}, "Empty": "", "N": 0})");
  const std::pair<const char*, Json> cases[] = {
      {"A.B[0].K", "x"}, {"A.B[-1].K", "y"}, {"A.B[5].K", nullptr}, {"Missing || A.B[-1].K", "y"},
      {"Empty || N", 0}, {"A.C", nullptr},   {"N.X", nullptr},
  };
  for (const auto& [expression, expected] : cases)
    EXPECT_EQ(search_page(page, expression), expected) << expression;
}

}  // namespace
}  // namespace corvane::aws::sdk
