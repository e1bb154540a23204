#include "corvane/providers/aws/sdk/model_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "corvane/providers/aws/sdk/credentials/providers.h"
#include "corvane/providers/aws/sdk/errors.h"
#include "corvane/providers/aws/sdk/protocol/protocol.h"
#include "corvane/providers/aws/sdk/sigv4.h"
#include "corvane/providers/aws/sdk/test_server.h"

namespace corvane::aws::sdk {
namespace {

const Credentials kCreds{"AKIDTESTCLIENT", "SECRETKEY/abc+def", "SESSIONTOKEN-xyz", {}};

// The request as the server received it, path still percent-encoded.
HttpRequest received(const httplib::Request& req, const std::string& endpoint) {
  HttpRequest request;
  request.method = req.method;
  request.endpoint = endpoint;
  request.path = req.target.substr(0, req.target.find('?'));
  auto q = req.target.find('?');
  if (q != std::string::npos) {
    std::string query = req.target.substr(q + 1);
    size_t start = 0;
    while (start <= query.size()) {
      size_t end = query.find('&', start);
      std::string pair = query.substr(start, end - start);
      if (!pair.empty()) {
        auto eq = pair.find('=');
        request.query.emplace_back(uri_decode(pair.substr(0, eq)),
                                   eq == std::string::npos ? "" : uri_decode(pair.substr(eq + 1)));
      }
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  for (const auto& [name, value] : req.headers) request.headers.emplace_back(name, value);
  request.body = req.body;
  return request;
}

// A scripted service: each request is checked for its signature, decoded
// with the model's protocol and answered by the next scripted step.
class FakeService {
 public:
  struct Reply {
    int status = 200;
    Json result = Json::object();
    std::string code, message;
    std::string raw_body;  // sent as it is when not empty
    std::vector<std::pair<std::string, std::string>> headers;
  };

  explicit FakeService(const std::string& service) : model_(ServiceModel::load(service)) {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    server_.server().Get(".*", handler);
    server_.server().Post(".*", handler);
    server_.server().Put(".*", handler);
    server_.server().Delete(".*", handler);
    server_.start();
  }

  void script(std::vector<Reply> replies) {
    std::lock_guard lock(mutex_);
    replies_.assign(replies.begin(), replies.end());
  }
  std::string url() const { return server_.url(); }
  int requests() const { return requests_; }
  std::vector<std::string> operations() {
    std::lock_guard lock(mutex_);
    return operations_;
  }
  std::vector<sigv4::VerifyResult> verifications() {
    std::lock_guard lock(mutex_);
    return verifications_;
  }
  std::vector<Json> params() {
    std::lock_guard lock(mutex_);
    return params_;
  }

 private:
  void handle(const httplib::Request& req, httplib::Response& res) {
    ++requests_;
    HttpRequest request = received(req, url());
    const Protocol& protocol = protocol_for(model_.protocol());
    auto lookup = [](const std::string& key) -> std::optional<std::string> {
      if (key == kCreds.access_key) return kCreds.secret_key;
      return std::nullopt;
    };
    std::lock_guard lock(mutex_);
    verifications_.push_back(sigv4::verify_request(request, lookup));
    const OperationModel* op = protocol.resolve_operation(model_, request);
    operations_.push_back(op ? op->name : "");
    if (op) params_.push_back(protocol.parse_request(model_, *op, request));
    Reply reply;
    if (!replies_.empty()) {
      reply = replies_.front();
      replies_.pop_front();
    }
    HttpResponse response;
    if (!reply.raw_body.empty() || !op) {
      response.status = reply.status;
      response.body = reply.raw_body;
    } else if (reply.status >= 300) {
      response = protocol.serialize_error(model_, *op, reply.status, reply.code, reply.message, "req-42");
    } else {
      response = protocol.serialize_response(model_, *op, reply.result);
    }
    res.status = response.status;
    std::string content_type = "text/plain";
    for (const auto& [name, value] : response.headers) {
      if (name == "Content-Type")
        content_type = value;
      else
        res.set_header(name, value);
    }
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    res.set_content(response.body, content_type);
  }

  const ServiceModel& model_;
  testing::LoopbackServer server_;
  std::mutex mutex_;
  std::deque<Reply> replies_;
  std::atomic<int> requests_{0};
  std::vector<std::string> operations_;
  std::vector<sigv4::VerifyResult> verifications_;
  std::vector<Json> params_;
};

struct Recorder {
  std::vector<std::chrono::milliseconds> sleeps;
  ClientOptions options(const std::string& endpoint) {
    ClientOptions o;
    o.endpoint_url = endpoint;
    o.sleeper = [this](std::chrono::milliseconds d) { sleeps.push_back(d); };
    o.retry_random = [] { return 0.5; };
    o.connect_timeout = std::chrono::milliseconds(500);
    return o;
  }
};

std::unique_ptr<ModelClient> make_client(const std::string& service, const std::string& region,
                                         const ClientOptions& options) {
  return std::make_unique<ModelClient>(service, ServiceModel::load(service), region, options,
                                       std::make_shared<credentials::StaticProvider>(kCreds));
}

TEST(ModelClient, SignsSendsAndParsesThroughTheModelsProtocol) {
  FakeService sts("sts");
  sts.script(
      {{200,
        {{"UserId", "AIDA1"}, {"Account", "123456789012"}, {"Arn", "arn:aws:iam::123456789012:user/me"}}}});
  Recorder recorder;
  auto client = make_client("sts", "eu-west-1", recorder.options(sts.url()));
  EXPECT_EQ(client->service_name(), "sts");
  EXPECT_EQ(client->region(), "eu-west-1");

  Json identity = client->call("get_caller_identity");
  EXPECT_EQ(identity.value("Account", ""), "123456789012");
  EXPECT_EQ(identity.value("Arn", ""), "arn:aws:iam::123456789012:user/me");
  ASSERT_EQ(sts.verifications().size(), 1u);
  sigv4::VerifyResult verified = sts.verifications()[0];
  EXPECT_TRUE(verified.ok()) << verified.detail;
  EXPECT_EQ(verified.region, "eu-west-1");
  EXPECT_EQ(verified.service, "sts");
  EXPECT_EQ(sts.operations(), std::vector<std::string>{"GetCallerIdentity"});

  // Unknown operations never reach the wire.
  EXPECT_THROW(client->call("delete_everything"), OperationNotFoundError);
  EXPECT_THROW(client->call("GetCallerIdentity"), OperationNotFoundError);
  EXPECT_EQ(sts.requests(), 1);
}

TEST(ModelClient, RetriesThrottlingAndServerErrorsWithBackoffThenGivesUp) {
  FakeService dynamodb("dynamodb");
  Recorder recorder;
  auto client = make_client("dynamodb", "us-east-1", recorder.options(dynamodb.url()));

  struct Case {
    const char* name;
    std::vector<FakeService::Reply> replies;
    int requests;
    std::vector<long> sleeps_ms;
    std::string thrown_code;  // empty: success
  };
  std::vector<Case> cases = {
      {"throttled twice then served",
       {{400, {}, "ThrottlingException", "Rate exceeded"},
        {400, {}, "ProvisionedThroughputExceededException", "slow"},
        {200, {{"TableNames", {"t1"}}}}},
       3,
       {500, 1000},
       ""},
      {"unreadable 503 then served",
       {{503, {}, "", "", "<html>busy</html>"}, {200, {{"TableNames", Json::array()}}}},
       2,
       {500},
       ""},
      {"throttled on every attempt",
       {{400, {}, "ThrottlingException", "a"},
        {400, {}, "ThrottlingException", "b"},
        {400, {}, "ThrottlingException", "c"}},
       3,
       {500, 1000},
       "ThrottlingException"},
      {"access denied is final", {{400, {}, "AccessDeniedException", "no"}}, 1, {}, "AccessDeniedException"},
  };
  for (const auto& c : cases) {
    dynamodb.script(c.replies);
    recorder.sleeps.clear();
    int before = dynamodb.requests();
    std::string thrown;
    try {
      client->call("list_tables");
    } catch (const ClientError& error) {
      thrown = error.code();
      EXPECT_EQ(error.request_id(), "req-42") << c.name;
    }
    EXPECT_EQ(thrown, c.thrown_code) << c.name;
    EXPECT_EQ(dynamodb.requests() - before, c.requests) << c.name;
    std::vector<long> slept;
    for (auto d : recorder.sleeps) slept.push_back(static_cast<long>(d.count()));
    EXPECT_EQ(slept, c.sleeps_ms) << c.name;
  }
  // Every attempt was signed afresh and verified.
  for (const auto& v : dynamodb.verifications()) EXPECT_TRUE(v.ok()) << v.detail;
}

TEST(ModelClient, UnreachableEndpointRetriesThenRaisesEndpointConnectionError) {
  int port;
  {
    testing::LoopbackServer probe;
    probe.start();
    port = probe.port();
  }
  Recorder recorder;
  auto client = make_client("ec2", "us-east-1", recorder.options("http://127.0.0.1:" + std::to_string(port)));
  EXPECT_THROW(client->call("describe_volumes"), EndpointConnectionError);
  EXPECT_EQ(recorder.sleeps.size(), 2u);
}

TEST(ModelClient, ErrorTextsNeverCarryCredentialsOrSignatures) {
  FakeService sts("sts");
  // Some services echo the canonical request, token included, in signature errors.
  std::string echoed =
      "The request signature we calculated does not match. Canonical request: x-amz-security-token:" +
      kCreds.token + " key " + kCreds.access_key + " secret " + kCreds.secret_key;
  sts.script({{403, {}, "SignatureDoesNotMatch", echoed}});
  Recorder recorder;
  auto client = make_client("sts", "us-east-1", recorder.options(sts.url()));
  try {
    client->call("get_caller_identity");
    FAIL() << "expected ClientError";
  } catch (const ClientError& error) {
    std::string texts = std::string(error.what()) + error.error_message() + error.response().dump();
    EXPECT_EQ(error.code(), "SignatureDoesNotMatch");
    EXPECT_EQ(error.http_status(), 403);
    for (const std::string& secret : {kCreds.token, kCreds.secret_key, kCreds.access_key})
      EXPECT_EQ(texts.find(secret), std::string::npos) << secret;
    EXPECT_EQ(texts.find("Signature="), std::string::npos);
  }
}

TEST(ModelClient, S3StaysPathStyleOnACustomEndpointAndPresignsVerifiableUrls) {
  FakeService s3("s3");
  s3.script({{200, {{"Name", "my-bucket"}, {"KeyCount", 0}, {"IsTruncated", false}}}});
  Recorder recorder;
  auto client = make_client("s3", "eu-west-1", recorder.options(s3.url()));
  client->call("list_objects_v2", {{"Bucket", "my-bucket"}, {"Prefix", "scans/a b"}});
  ASSERT_EQ(s3.operations().size(), 1u);
  EXPECT_EQ(s3.operations()[0], "ListObjectsV2");
  EXPECT_EQ(s3.params()[0].value("Bucket", ""), "my-bucket");
  EXPECT_EQ(s3.params()[0].value("Prefix", ""), "scans/a b");
  EXPECT_TRUE(s3.verifications()[0].ok()) << s3.verifications()[0].detail;

  std::string url = client->generate_presigned_url(
      "get_object", {{"Bucket", "my-bucket"}, {"Key", "dir/file 1.json"}}, 3600);
  EXPECT_EQ(url.rfind(s3.url() + "/my-bucket/dir/file%201.json?", 0), 0u) << url;
  EXPECT_NE(url.find("X-Amz-Expires=3600"), std::string::npos);
  EXPECT_NE(url.find("X-Amz-Security-Token="), std::string::npos);

  // The URL works on its own: the server accepts its query signature.
  s3.script({{200, Json::object()}});
  httplib::Client http("127.0.0.1", std::stoi(s3.url().substr(s3.url().rfind(':') + 1)));
  auto res = http.Get(url.substr(s3.url().size()).c_str());
  ASSERT_TRUE(res);
  ASSERT_EQ(s3.verifications().size(), 2u);
  EXPECT_TRUE(s3.verifications()[1].ok()) << s3.verifications()[1].detail;
  EXPECT_EQ(s3.verifications()[1].service, "s3");
  EXPECT_THROW(client->generate_presigned_url("get_object", {{"Bucket", "b"}, {"Key", "k"}}, 0),
               std::invalid_argument);
}

TEST(ModelClient, ABucketInAnotherRegionIsAskedAgainThereOnce) {
  FakeService s3("s3");
  FakeService::Reply moved{301, {}, "PermanentRedirect", "The bucket is in this region: eu-central-1."};
  moved.headers = {{"x-amz-bucket-region", "eu-central-1"}};
  s3.script({moved, {200, {{"Status", "Enabled"}}}, {200, {{"Status", "Enabled"}}}});
  Recorder recorder;
  auto client = make_client("s3", "us-east-1", recorder.options(s3.url()));
  EXPECT_EQ(client->call("get_bucket_versioning", {{"Bucket", "far-bucket"}}).value("Status", ""), "Enabled");
  // The bucket's region is remembered: the next call goes there at once.
  client->call("get_bucket_versioning", {{"Bucket", "far-bucket"}});
  auto v = s3.verifications();
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0].region, "us-east-1");
  EXPECT_EQ(v[1].region, "eu-central-1");
  EXPECT_EQ(v[2].region, "eu-central-1");
  for (const auto& r : v) EXPECT_TRUE(r.ok()) << r.detail;

  // A second redirect is not followed: the error surfaces.
  FakeService::Reply elsewhere = moved;
  elsewhere.headers = {{"x-amz-bucket-region", "ap-south-1"}};
  s3.script({moved, elsewhere});
  auto fresh = make_client("s3", "us-east-1", recorder.options(s3.url()));
  EXPECT_THROW(fresh->call("get_bucket_versioning", {{"Bucket", "wandering"}}), ClientError);
  EXPECT_EQ(s3.requests(), 5);
}

TEST(ModelClient, ResolvesTheServiceEndpointAndRejectsBadRegions) {
  testing::EnvGuard env;
  env.clear_aws();
  Recorder recorder;
  ClientOptions options = recorder.options("");
  options.endpoint_url.reset();
  EXPECT_EQ(make_client("ec2", "eu-west-1", options)->endpoint().url, "https://ec2.eu-west-1.amazonaws.com");
  EXPECT_EQ(make_client("cloudwatch", "eu-west-1", options)->endpoint().url,
            "https://monitoring.eu-west-1.amazonaws.com");
  EXPECT_EQ(make_client("elbv2", "eu-west-1", options)->endpoint().url,
            "https://elasticloadbalancing.eu-west-1.amazonaws.com");
  auto org = make_client("organizations", "eu-west-1", options);
  EXPECT_EQ(org->endpoint().url, "https://organizations.us-east-1.amazonaws.com");
  EXPECT_EQ(org->endpoint().signing_region, "us-east-1");
  EXPECT_THROW(make_client("ec2", "not a region", options), UnknownEndpointError);
  env.set("AWS_ENDPOINT_URL_COST_EXPLORER", "http://127.0.0.1:1");
  EXPECT_EQ(make_client("ce", "us-east-1", options)->endpoint().url, "http://127.0.0.1:1");
}

// A server that never finishes a reply, one way or another; released at the end.
struct StallingServer {
  std::atomic<bool> released{false};
  std::atomic<int> requests{0};
  testing::LoopbackServer server;

  // `trickle`: a 200 whose body comes a byte every 50 ms; else nothing at all.
  explicit StallingServer(bool trickle) {
    server.server().Post(".*", [this, trickle](const httplib::Request&, httplib::Response& res) {
      ++requests;
      if (!trickle) {
        for (int i = 0; i < 400 && !released; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return;
      }
      res.set_chunked_content_provider("text/xml", [this](size_t, httplib::DataSink& sink) {
        for (int i = 0; i < 400 && !released; ++i) {
          if (!sink.write("<", 1)) return false;
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        sink.done();
        return true;
      });
    });
    server.start();
  }
  ~StallingServer() {
    released = true;
    server.stop();
  }
};

TEST(ModelClient, TricklingAndSilentServersEndEachAttemptAtItsDeadline) {
  for (const bool trickle : {true, false}) {
    SCOPED_TRACE(trickle ? "trickling" : "silent");
    StallingServer stalling(trickle);
    Recorder recorder;
    ClientOptions options = recorder.options(stalling.server.url());
    options.attempt_timeout = std::chrono::milliseconds(300);
    options.read_timeout = std::chrono::milliseconds(5000);
    options.max_attempts = 2;
    auto client = make_client("ec2", "us-east-1", options);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(client->call("describe_volumes"), ReadTimeoutError);  // connected, no whole reply
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(stalling.requests, 2);
    EXPECT_EQ(recorder.sleeps.size(), 1u);  // a timed-out attempt is retried like a lost connection
    // Two attempts of 300 ms, with room for a loaded machine; unbounded, each would last 20 s.
    EXPECT_LT(elapsed, std::chrono::seconds(5));
  }
}

TEST(ModelClient, AReplyBodyPastTheCapIsMalformedAndNotRetried) {
  FakeService ec2("ec2");
  ec2.script(
      {{.raw_body = "<DescribeVolumesResponse>" + std::string(4096, ' ') + "</DescribeVolumesResponse>"}});
  Recorder recorder;
  ClientOptions options = recorder.options(ec2.url());
  options.max_reply_bytes = 1024;
  try {
    make_client("ec2", "us-east-1", options)->call("describe_volumes");
    FAIL() << "read";
  } catch (const ResponseParserError& e) {
    EXPECT_EQ(e.detail(),
              "malformed reply from ec2 DescribeVolumes (HTTP 200): reply body larger than 1024 bytes");
  }
  EXPECT_EQ(ec2.requests(), 1);
}

}  // namespace
}  // namespace corvane::aws::sdk
