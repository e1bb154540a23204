// The five wire protocols over one small hand-made model: both directions
// round-trip, errors in each layout, broken bodies.
#include "corvane/providers/aws/sdk/protocol/protocol.h"

#include <gtest/gtest.h>

#include "corvane/providers/aws/sdk/errors.h"

namespace corvane::aws::sdk {
namespace {

// Every value type once, in a structure, a wrapped and a flattened list and a map.
Json body_members() {
  // Each member is an inline shape. An empty shape holds a string, as Name's value in body_values
  // shows. Ids names its items Id, Tags uses the named TagList shape and goes on the wire as
  // TagSet, and Flat drops the list wrapper. Input and output share these members, so one values
  // object fits either direction.
  return Json::parse(R"({
    "Name": {},
    "Count": {"type": "integer"},
    "Size": {"type": "long"},
    "Ratio": {"type": "double"},
    "Enabled": {"type": "boolean"},
    "Since": {"type": "timestamp"},
    "Data": {"type": "blob"},
    "Ids": {"type": "list", "member": {"locationName": "Id"}},
    "Tags": {"shape": "TagList", "locationName": "TagSet"},
    "Flat": {"type": "list", "member": {"type": "integer"}, "flattened": true},
    "Labels": {"type": "map", "key": {}, "value": {}},
    "Nested": {"type": "structure", "members": {
      "Inner": {"type": "integer"},
      "Deep": {"type": "list", "member": {"type": "structure", "members": {"V": {}}}}}}
  })");
}

// Builds a two-operation model for one protocol name. For rest- protocols, Bucket and Key become
// required instead of Name, and members are bound to the URI, query string, headers, header map
// and status code. DoThing's request URI lets Key+ span slashes and adds a fixed ?thing query key.
Json make_model(const std::string& protocol) {
  // rfind at position 0 is a prefix test: it is true only for rest-json and rest-xml.
  const bool rest = protocol.rfind("rest-", 0) == 0;
  Json input = {{"type", "structure"}, {"required", {"Name"}}, {"members", body_members()}};
  Json output = {{"type", "structure"}, {"members", body_members()}};
  if (rest) {
    input["required"] = {"Bucket", "Key"};
    auto& in = input["members"];
    in["Bucket"] = {{"location", "uri"}, {"locationName", "Bucket"}};
    in["Key"] = {{"location", "uri"}, {"locationName", "Key"}};
    in["Prefix"] = {{"location", "querystring"}, {"locationName", "prefix"}};
    in["Filters"] = {{"location", "querystring"},
                     {"locationName", "filter"},
                     {"type", "list"},
                     {"member", Json::object()}};
    in["Max"] = {{"location", "querystring"}, {"locationName", "max-items"}, {"type", "integer"}};
    in["Token"] = {{"location", "header"}, {"locationName", "x-token"}};
    in["IfSince"] = {{"location", "header"}, {"locationName", "If-Modified-Since"}, {"type", "timestamp"}};
    in["Meta"] = {{"location", "headers"},
                  {"locationName", "x-amz-meta-"},
                  {"type", "map"},
                  {"key", Json::object()},
                  {"value", Json::object()}};
    auto& out = output["members"];
    out["Status"] = {{"location", "statusCode"}, {"type", "integer"}};
    out["ETag"] = {{"location", "header"}, {"locationName", "ETag"}};
    out["Modified"] = {{"location", "header"}, {"locationName", "Last-Modified"}, {"type", "timestamp"}};
    // Output Meta reuses the input's header-map shape, so x-amz-meta- headers map to the same
    // member in both directions.
    out["Meta"] = in["Meta"];
  }
  // Only the query protocol gets a resultWrapper, the element that wraps its reply's result.
  if (protocol == "query") output["resultWrapper"] = "DoThingResult";
  Json op = {{"input", input}, {"output", output}};
  if (rest) op["http"] = {{"method", "POST"}, {"requestUri", "/{Bucket}/{Key+}?thing"}};
  // OtherThing is also POST and routes on /{Bucket} alone. Only the ?thing key and the longer path
  // tell the two operations apart, so resolve_operation has a wrong match to avoid.
  Json other = {{"input", {{"type", "structure"}, {"members", {{"Id", Json::object()}}}}}};
  if (rest) other["http"] = {{"method", "POST"}, {"requestUri", "/{Bucket}"}};
  Json metadata = {{"apiVersion", "2020-01-01"},
                   {"protocol", protocol},
                   {"endpointPrefix", "thing"},
                   {"xmlNamespace", "http://thing.amazonaws.com/doc/2020-01-01/"}};
  // Only json needs these: together they build the X-Amz-Target header and the content type, as
  // JsonCarriesTargetAndEpochTimestamps checks.
  if (protocol == "json") {
    metadata["jsonVersion"] = "1.1";
    metadata["targetPrefix"] = "Thing_20200101";
  }
  return {{"metadata", metadata},
          {"operations", {{"DoThing", op}, {"OtherThing", other}}},
          {"shapes",
           {{"TagList", {{"type", "list"}, {"member", {{"shape", "Tag"}, {"locationName", "item"}}}}},
            {"Tag",
             {{"type", "structure"}, {"members", {{"Key", Json::object()}, {"Value", Json::object()}}}}}}}};
}

// Edge values for every encoding. Name mixes characters that URL and query encoding must escape,
// plus a non-ASCII letter. Count is zero and must survive. Size exceeds 2^31-1. Since has a
// fractional second. One tag lacks Value and one label is empty. <&> must be XML-escaped.
Json body_values() {
  return Json::parse(R"({
    "Name": "a b&c=d/\u00e9+%",
    "Count": 0,
    "Size": 5000000000,
    "Ratio": 0.1,
    "Enabled": false,
    "Since": "2026-01-15T10:30:00.250000+00:00",
    "Data": "aGVsbG8gd29ybGQ=",
    "Ids": ["i-1", "i-2"],
    "Tags": [{"Key": "env", "Value": "prod"}, {"Key": "team"}],
    "Flat": [3, 4],
    "Labels": {"x": "1", "y": ""},
    "Nested": {"Inner": -7, "Deep": [{"V": "<&>"}]}
  })");
}

// The parameter is a protocol name. SetUp builds a fresh model per test, and op_ points into
// model_, so it is valid only while model_ lives.
class ProtocolRoundTrip : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    model_ = std::make_unique<ServiceModel>("thing", make_model(GetParam()), Json::object());
    // The operation is looked up by its snake_case form, do_thing, though the model names it
    // DoThing.
    op_ = model_->operation("do_thing");
    ASSERT_NE(op_, nullptr);
  }
  bool rest() const { return GetParam().rfind("rest-", 0) == 0; }
  std::unique_ptr<ServiceModel> model_;
  const OperationModel* op_ = nullptr;
};

// For rest protocols, every HTTP-bound member also gets a value; spaces, slashes and plus signs
// test each location's encoding.
TEST_P(ProtocolRoundTrip, RequestComesBackAsTheParameters) {
  const Protocol& p = protocol_for(GetParam());
  Json params = body_values();
  if (rest()) {
    params["Bucket"] = "my bucket";
    params["Key"] = "dir/sub dir/file+1.txt";
    params["Prefix"] = "logs/2026 01";
    params["Filters"] = {"a", "b"};
    params["Max"] = 50;
    params["Token"] = "tok en";
    params["IfSince"] = "2025-12-31T23:59:59+00:00";
    params["Meta"] = {{"owner", "me"}};
  }
  HttpRequest request = p.serialize_request(*model_, *op_, params);
  // The built request alone must select DoThing over OtherThing.
  EXPECT_EQ(p.resolve_operation(*model_, request), op_);
  EXPECT_EQ(p.parse_request(*model_, *op_, request), params) << request.body;
  if (rest()) {
    // Bucket and Key are percent-encoded with Key's slashes kept, and the ?thing key from the URI
    // is not part of the path.
    EXPECT_EQ(request.path, "/my%20bucket/dir/sub%20dir/file%2B1.txt");
    // Header timestamps use the HTTP date form, not ISO 8601.
    EXPECT_EQ(request.header("If-Modified-Since"), "Wed, 31 Dec 2025 23:59:59 GMT");
    // Each map entry is written under the x-amz-meta- prefix followed by its key.
    EXPECT_EQ(request.header("x-amz-meta-owner"), "me");
  }
}

TEST_P(ProtocolRoundTrip, ReplyComesBackAsTheResult) {
  const Protocol& p = protocol_for(GetParam());
  Json result = body_values();
  if (rest()) {
    // Status is the statusCode member, so it must reach response.status and be read back from
    // there.
    result["Status"] = 200;
    result["ETag"] = "\"abc\"";
    result["Modified"] = "2026-02-01T00:00:00+00:00";
    result["Meta"] = {{"owner", "me"}};
  }
  HttpResponse response = p.serialize_response(*model_, *op_, result);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(p.parse_response(*model_, *op_, response), result) << response.body;
}

// Every protocol must write an error in its own layout and read it back into the same four fields.
// what() names the operation by its model name, DoThing.
TEST_P(ProtocolRoundTrip, ErrorsComeBackWithCodeMessageStatusAndRequestId) {
  const Protocol& p = protocol_for(GetParam());
  HttpResponse response =
      p.serialize_error(*model_, *op_, 400, "ThrottlingException", "Rate exceeded", "req-1");
  ClientError error = p.parse_error(*model_, *op_, response);
  EXPECT_EQ(error.code(), "ThrottlingException");
  EXPECT_EQ(error.error_message(), "Rate exceeded");
  EXPECT_EQ(error.http_status(), 400);
  EXPECT_EQ(error.request_id(), "req-1");
  EXPECT_STREQ(error.what(),
               "An error occurred (ThrottlingException) when calling the DoThing operation: Rate exceeded");
  // response() exposes the parsed error as JSON under Error.Code.
  EXPECT_EQ(error.response()["Error"]["Code"], "ThrottlingException");
}

TEST_P(ProtocolRoundTrip, BrokenBodiesGiveParserErrorsNotCrashes) {
  const Protocol& p = protocol_for(GetParam());
  HttpResponse good = p.serialize_response(*model_, *op_, body_values());
  // The cuts fall at a third, a half and two bytes short, and each must be reported as
  // ResponseParserError.
  for (std::size_t cut : {good.body.size() / 3, good.body.size() / 2, good.body.size() - 2}) {
    HttpResponse truncated = good;
    truncated.body = good.body.substr(0, cut);
    EXPECT_THROW(p.parse_response(*model_, *op_, truncated), ResponseParserError) << truncated.body;
  }
  // Cut anywhere: a parser error or a (partial) result, never another
  // exception; reading the same bytes as an error never throws.
  for (std::size_t cut = 1; cut < good.body.size(); ++cut) {
    HttpResponse truncated = good;
    truncated.body = good.body.substr(0, cut);
    try {
      p.parse_response(*model_, *op_, truncated);
    } catch (const ResponseParserError&) {
    } catch (const std::exception& e) {
      ADD_FAILURE() << "cut at " << cut << ": " << e.what();
    }
    // The same truncated bytes with a 500 status go through parse_error, which must fall back
    // rather than throw.
    truncated.status = 500;
    EXPECT_NO_THROW(p.parse_error(*model_, *op_, truncated)) << "cut at " << cut;
  }
  // Well-formed but holding the wrong type for an integer member.
  HttpResponse wrong = p.serialize_response(*model_, *op_, {{"Count", 1}});
  const bool json = GetParam().find("json") != std::string::npos;
  // json and rest-json write Count as a JSON pair and the others as an XML element. Matching the
  // closing '<' swaps exactly the value.
  const std::string good_count = json ? "\"Count\":1" : "<Count>1<";
  const auto at = wrong.body.find(good_count);
  ASSERT_NE(at, std::string::npos) << wrong.body;
  wrong.body.replace(at, good_count.size(), json ? "\"Count\":\"x\"" : "<Count>x<");
  EXPECT_THROW(p.parse_response(*model_, *op_, wrong), ResponseParserError) << wrong.body;
}

TEST_P(ProtocolRoundTrip, ParametersAreCheckedBeforeAnythingIsBuilt) {
  const Protocol& p = protocol_for(GetParam());
  // The smallest valid params. Rest requires Bucket and Key, the others require Name, so each case
  // fails only on its own change.
  Json base = rest() ? Json{{"Bucket", "b"}, {"Key", "k"}, {"Name", "n"}} : Json{{"Name", "n"}};
  struct Case {
    const char* what;
    Json change;
    const char* expected;
  };
  // Messages are matched as substrings. The nested case must name the path Tags[0].Key, with the
  // list index in brackets.
  const Case cases[] = {
      {"unknown member", {{"Nmae", "x"}}, "Unknown parameter in input: \"Nmae\""},
      {"text for an integer", {{"Count", "3"}}, "Invalid type for parameter Count"},
      {"nested wrong type", {{"Tags", {{{"Key", 1}}}}}, "Invalid type for parameter Tags[0].Key"},
      {"bad timestamp", {{"Since", "yesterday"}}, "Invalid type for parameter Since"},
  };
  for (const auto& c : cases) {
    Json params = base;
    // update adds or overwrites the case's keys on a copy of the valid base.
    params.update(c.change);
    try {
      p.serialize_request(*model_, *op_, params);
      ADD_FAILURE() << c.what << " was accepted";
    } catch (const ParamValidationError& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << c.what << ": " << e.what();
    }
  }
  Json missing = base;
  // Removes the member that this protocol family requires.
  missing.erase(rest() ? "Bucket" : "Name");
  EXPECT_THROW(p.serialize_request(*model_, *op_, missing), ParamValidationError);
}

// Runs every TEST_P above once per protocol name.
INSTANTIATE_TEST_SUITE_P(AllProtocols, ProtocolRoundTrip,
                         ::testing::Values("ec2", "query", "json", "rest-json", "rest-xml"),
                         [](const auto& info) {
                           std::string name = info.param;
                           // Test names must be identifiers, so dashes are removed; rest-json
                           // becomes restjson.
                           std::erase(name, '-');
                           return name;
                         });

// The same params go through two protocols. Query names list items by their locationName
// (Ids.Id.N, TagSet.item.N), while ec2 numbers them directly (Ids.N, TagSet.N). Both write maps as
// entry.N.key and entry.N.value.
TEST(ProtocolWireForms, QueryAndEc2NameListMembersTheirOwnWay) {
  const Json params = {
      {"Name", "n"}, {"Ids", {"a", "b"}}, {"Tags", {{{"Key", "k"}}}}, {"Labels", {{"x", "1"}}}};
  ServiceModel query("thing", make_model("query"), Json::object());
  const std::string q =
      protocol_for("query").serialize_request(query, *query.operation("do_thing"), params).body;
  EXPECT_EQ(q,
            "Action=DoThing&Version=2020-01-01&Name=n&Ids.Id.1=a&Ids.Id.2=b&TagSet.item.1.Key=k"
            "&Labels.entry.1.key=x&Labels.entry.1.value=1");
  ServiceModel ec2("thing", make_model("ec2"), Json::object());
  const std::string e = protocol_for("ec2").serialize_request(ec2, *ec2.operation("do_thing"), params).body;
  EXPECT_EQ(e,
            "Action=DoThing&Version=2020-01-01&Name=n&Ids.1=a&Ids.2=b&TagSet.1.Key=k"
            "&Labels.entry.1.key=x&Labels.entry.1.value=1");
}

TEST(ProtocolWireForms, JsonCarriesTargetAndEpochTimestamps) {
  ServiceModel model("thing", make_model("json"), Json::object());
  HttpRequest r = protocol_for("json").serialize_request(
      model, *model.operation("do_thing"), {{"Name", "n"}, {"Since", "2026-01-15T10:30:00+00:00"}});
  EXPECT_EQ(r.header("x-amz-target"), "Thing_20200101.DoThing");
  EXPECT_EQ(r.header("Content-Type"), "application/x-amz-json-1.1");
  // Since goes out as epoch seconds: 2026-01-15T10:30:00Z is 1768473000, written without a
  // fraction.
  EXPECT_EQ(r.body, R"({"Name":"n","Since":1768473000})");
  // The reply holds the wrong number kinds on purpose: a fractional epoch, an integer for a double
  // and a whole float for an integer.
  HttpResponse reply{200, {}, R"({"Since": 1768473000.5, "Ratio": 2, "Count": 3.0})"};
  // Reading coerces each value to its shape: 3.0 becomes 3, 2 becomes 2.0, and the .5 second
  // becomes .500000 in the timestamp.
  EXPECT_EQ(protocol_for("json").parse_response(model, *model.operation("do_thing"), reply),
            Json::parse(R"({"Count": 3, "Ratio": 2.0, "Since": "2026-01-15T10:30:00.500000+00:00"})"));
  // The float kind of Ratio is checked on its own, beyond what the equality above asserts.
  EXPECT_TRUE(protocol_for("json")
                  .parse_response(model, *model.operation("do_thing"), reply)["Ratio"]
                  .is_number_float());
}

TEST(ProtocolErrors, EveryLayoutAndFallbackIsRead) {
  // One query-protocol model serves every case; each case picks the protocol by name.
  ServiceModel model("thing", make_model("query"), Json::object());
  const OperationModel& op = *model.operation("do_thing");
  struct Case {
    const char* protocol;
    HttpResponse response;
    const char* code;
    const char* message;
    const char* request_id;
  };
  // The cases cover query's ErrorResponse, ec2's Errors list with RequestID, S3's bare Error with
  // the id in a header, an empty 404, a __type whose prefix# is stripped, and an x-amzn-ErrorType
  // whose :suffix is stripped. They also cover two unreadable bodies that fall back to status and
  // reason phrase.
  const Case cases[] = {
      {"query",
       {400,
        {},
        "<ErrorResponse><Error><Type>Sender</Type><Code>Throttling</Code><Message>Slow down</Message>"
        "</Error><RequestId>r-1</RequestId></ErrorResponse>"},
       "Throttling",
       "Slow down",
       "r-1"},
      {"ec2",
       {403,
        {},
        "<Response><Errors><Error><Code>UnauthorizedOperation</Code><Message>No</Message></Error>"
        "</Errors><RequestID>r-2</RequestID></Response>"},
       "UnauthorizedOperation",
       "No",
       "r-2"},
      {"rest-xml",
       {404,
        {{"x-amz-request-id", "r-3"}},
        "<Error><Code>NoSuchBucket</Code><Message>Gone</Message></Error>"},
       "NoSuchBucket",
       "Gone",
       "r-3"},
      {"rest-xml", {404, {{"x-amz-request-id", "r-4"}}, ""}, "404", "Not Found", "r-4"},
      {"json",
       {400,
        {{"x-amzn-RequestId", "r-5"}},
        R"({"__type": "com.amazonaws.dynamodb.v20120810#ResourceNotFoundException", "message": "Missing"})"},
       "ResourceNotFoundException",
       "Missing",
       "r-5"},
      {"json",
       {400, {}, R"({"__type": "AccessDeniedException", "Message": "Denied"})"},
       "AccessDeniedException",
       "Denied",
       ""},
      {"rest-json",
       {404,
        {{"x-amzn-ErrorType", "ResourceNotFoundException:http://internal.amazon.com/"}},
        R"({"Type": "User", "Message": "Function not found"})"},
       "ResourceNotFoundException",
       "Function not found",
       ""},
      {"json", {503, {}, "<html>busy"}, "503", "Service Unavailable", ""},
      {"query", {500, {}, "<ErrorResponse><Error><Co"}, "500", "Internal Server Error", ""},
  };
  for (const auto& c : cases) {
    ClientError e = protocol_for(c.protocol).parse_error(model, op, c.response);
    EXPECT_EQ(e.code(), c.code) << c.protocol << " " << c.response.body;
    EXPECT_EQ(e.error_message(), c.message) << c.protocol << " " << c.response.body;
    EXPECT_EQ(e.request_id(), c.request_id) << c.protocol << " " << c.response.body;
    // The status must come from the HTTP reply whatever the body held.
    EXPECT_EQ(e.http_status(), c.response.status);
  }
}

// What a load balancer or proxy in front of AWS answers is no AWS error
// document: every protocol falls back to the HTTP status and its reason,
// keeping the request id a header carries.
TEST(ProtocolErrors, NonAwsBodiesFallBackToTheHttpStatus) {
  ServiceModel model("thing", make_model("query"), Json::object());
  const OperationModel& op = *model.operation("do_thing");
  // Each status is paired with its standard HTTP reason phrase.
  const std::pair<int, const char*> statuses[] = {{503, "Service Unavailable"}, {502, "Bad Gateway"}};
  // The bodies are empty, HTML, plain text, and JSON that parses but is no error document.
  const char* bodies[] = {
      "",
      "<html><head><title>503 Service Temporarily Unavailable</title></head>"
      "<body><center><h1>503 Service Temporarily Unavailable</h1></center></body></html>",
      "<!DOCTYPE html><html><body><p>busy<br></body></html>",
      "Service Unavailable",
      "{}",
      "[1, 2]",
  };
  for (const char* protocol : {"query", "ec2", "json", "rest-json", "rest-xml"}) {
    for (const auto& [status, reason] : statuses) {
      for (const char* body : bodies) {
        SCOPED_TRACE(std::string(protocol) + " " + std::to_string(status) + " " + body);
        // The request id comes only from x-amzn-RequestId, even for the xml protocols.
        HttpResponse response{status, {{"x-amzn-RequestId", "r-9"}, {"Content-Type", "text/html"}}, body};
        try {
          ClientError e = protocol_for(protocol).parse_error(model, op, response);
          EXPECT_EQ(e.code(), std::to_string(status));
          EXPECT_EQ(e.error_message(), reason);
          EXPECT_EQ(e.http_status(), status);
          EXPECT_EQ(e.request_id(), "r-9");
        } catch (const std::exception& e) {
          // Any exception is a failure, since parse_error must always yield a ClientError.
          ADD_FAILURE() << "threw " << e.what();
        }
      }
    }
  }
}

// This name is not among the five that protocol_for accepts.
TEST(ProtocolFor, UnknownNamesAreRefused) {
  EXPECT_THROW(protocol_for("smithy-rpc-v2-cbor"), std::invalid_argument);
}

}  // namespace
}  // namespace corvane::aws::sdk
