// The settings the AWS CLI honours and our client honours too: a CA bundle
// for TLS-inspecting proxies, the attempt count and retry mode, and the time
// a credential_process may take.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "corvane/providers/aws/sdk/credentials/providers.h"
#include "corvane/providers/aws/sdk/errors.h"
#include "corvane/providers/aws/sdk/session.h"
#include "corvane/providers/aws/sdk/test_server.h"
#include "corvane/providers/aws/sdk/transport.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch.h"

namespace corvane::aws::sdk {
namespace {

namespace fs = std::filesystem;
using testing::EnvGuard;

// A scratch folder removed with the fixture.
class Scratch {
 public:
  Scratch() { dir_ = corvane::testing::fresh_scratch_dir("client-settings"); }
  ~Scratch() { fs::remove_all(dir_); }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
};

// A certificate authority of the test's own and a certificate for 127.0.0.1
// it signed, made with the openssl command.
struct TestCa {
  fs::path ca_cert, server_cert, server_key;
};

TestCa make_test_ca(const fs::path& dir) {
  const auto openssl = [&](std::vector<std::string> args) {
    const auto run = corvane::testing::run_program("/usr/bin/openssl", args, {"PATH=/usr/bin:/bin"});
    ASSERT_EQ(run.status, 0) << run.err;
  };
  TestCa ca{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  const std::string ca_key = (dir / "ca.key").string();
  openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca.ca_cert.string(), "-days",
           "2", "-subj", "/CN=Corvane test CA"});
  std::ofstream(dir / "ext.cnf") << "subjectAltName=IP:127.0.0.1\n";
  openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", ca.server_key.string(), "-out",
           (dir / "server.csr").string(), "-subj", "/CN=127.0.0.1"});
  openssl({"x509", "-req", "-in", (dir / "server.csr").string(), "-CA", ca.ca_cert.string(), "-CAkey", ca_key,
           "-CAcreateserial", "-out", ca.server_cert.string(), "-days", "2", "-extfile", (dir / "ext.cnf").string()});
  return ca;
}

// An HTTPS server on 127.0.0.1 answering every POST with `body`.
class TlsServer {
 public:
  TlsServer(const TestCa& ca, std::string body)
      : server_(ca.server_cert.c_str(), ca.server_key.c_str()), body_(std::move(body)) {
    server_.Post(".*", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(body_, "text/xml");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~TlsServer() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::SSLServer server_;
  std::string body_;
  std::thread thread_;
  int port_ = 0;
};

constexpr const char* kCallerIdentity =
    "<GetCallerIdentityResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><GetCallerIdentityResult>"
    "<Account>111111111111</Account><Arn>arn:aws:iam::111111111111:user/t</Arn><UserId>AIDA</UserId>"
    "</GetCallerIdentityResult></GetCallerIdentityResponse>";

void static_keys(EnvGuard& env) {
  env.clear_aws();
  env.set("AWS_ACCESS_KEY_ID", "AKIDTEST");
  env.set("AWS_SECRET_ACCESS_KEY", "secret");
  env.set("AWS_REGION", "us-east-1");
}

TEST(ClientSettings, ACaBundleFromTheEnvironmentOrTheProfileLetsTlsThroughAPrivateCa) {
  Scratch scratch;
  const TestCa ca = make_test_ca(scratch.dir());
  if (HasFatalFailure()) return;
  TlsServer server(ca, kCallerIdentity);

  EnvGuard env;
  static_keys(env);
  const auto call = [&](const Session& session) {
    ClientOptions options;
    options.endpoint_url = server.url();
    options.max_attempts = 1;
    return session.client("sts", options)->call("get_caller_identity", Json::object());
  };
  // The system store does not know the test's CA.
  EXPECT_THROW(call(Session()), EndpointConnectionError);

  env.set("AWS_CA_BUNDLE", ca.ca_cert.string());
  EXPECT_EQ(call(Session())["Account"], "111111111111");

  env.set("AWS_CA_BUNDLE", std::nullopt);
  std::ofstream(scratch.dir() / "config") << "[default]\nca_bundle = " << ca.ca_cert.string() << "\n";
  env.set("AWS_CONFIG_FILE", (scratch.dir() / "config").string());
  EXPECT_EQ(call(Session())["Account"], "111111111111");

  // The transport alone, given the file.
  HttpRequest request;
  request.method = "POST";
  request.endpoint = server.url();
  request.path = "/";
  EXPECT_THROW(Transport().send(request), EndpointConnectionError);
  TransportOptions trusting;
  trusting.ca_bundle = ca.ca_cert.string();
  EXPECT_EQ(Transport(trusting).send(request).status, 200);

  // A readable file that holds no certificate is named, not left to curl's
  // "path? access rights?".
  const auto not_pem = scratch.dir() / "not-a-bundle.pem";
  std::ofstream(not_pem) << "no certificate here\n";
  TransportOptions unusable;
  unusable.ca_bundle = not_pem.string();
  try {
    Transport(unusable).send(request);
    ADD_FAILURE() << "no error";
  } catch (const EndpointConnectionError& error) {
    EXPECT_NE(std::string(error.what()).find("the CA certificate bundle " + not_pem.string() + " "),
              std::string::npos)
        << error.what();
  }
}

TEST(ClientSettings, AttemptsFollowMaxAttemptsAndTheRetryMode) {
  testing::LoopbackServer server;
  std::atomic<int> requests{0};
  server.server().Post(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    res.status = 503;
  });
  server.start();

  Scratch scratch;
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> env;
    std::string config;  // the default profile's lines
    int attempts;
  };
  const std::vector<Case> cases = {
      {"default", {}, "", 3},
      {"AWS_MAX_ATTEMPTS", {{"AWS_MAX_ATTEMPTS", "5"}}, "", 5},
      {"profile max_attempts", {}, "max_attempts = 4\n", 4},
      {"environment before profile", {{"AWS_MAX_ATTEMPTS", "2"}}, "max_attempts = 4\n", 2},
      {"legacy mode", {{"AWS_RETRY_MODE", "legacy"}}, "", 5},
      {"profile legacy mode", {}, "retry_mode = legacy\n", 5},
      {"adaptive is standard", {{"AWS_RETRY_MODE", "adaptive"}}, "", 3},
      {"legacy with max_attempts", {{"AWS_RETRY_MODE", "legacy"}, {"AWS_MAX_ATTEMPTS", "1"}}, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EnvGuard env;
    static_keys(env);
    std::ofstream(scratch.dir() / "config") << "[default]\n" << c.config;
    env.set("AWS_CONFIG_FILE", (scratch.dir() / "config").string());
    for (const auto& [name, value] : c.env) env.set(name, value);
    requests = 0;
    ClientOptions options;
    options.endpoint_url = server.url();
    options.sleeper = [](std::chrono::milliseconds) {};
    EXPECT_ANY_THROW(Session().client("sts", options)->call("get_caller_identity", Json::object()));
    EXPECT_EQ(requests.load(), c.attempts);
  }
}

TEST(ClientSettings, BadSettingsAreRefusedByName) {
  Scratch scratch;
  struct Case {
    std::string variable, value, config, named;
  };
  const std::vector<Case> cases = {
      {"AWS_MAX_ATTEMPTS", "0", "", "AWS_MAX_ATTEMPTS must be a whole number of at least 1, not '0'"},
      {"AWS_MAX_ATTEMPTS", "three", "", "AWS_MAX_ATTEMPTS must be a whole number of at least 1, not 'three'"},
      {"AWS_MAX_ATTEMPTS", "5x", "", "not '5x'"},
      {"", "", "max_attempts = -1\n", "max_attempts in profile 'default' must be a whole number of at least 1"},
      {"AWS_RETRY_MODE", "fast", "", "AWS_RETRY_MODE must be standard, legacy or adaptive, not 'fast'"},
      {"", "", "retry_mode = quick\n", "retry_mode in profile 'default' must be standard, legacy or adaptive"},
      {"AWS_CA_BUNDLE", "/nonexistent/ca.pem", "", "AWS_CA_BUNDLE must name a readable PEM file, not "},
      {"", "", "ca_bundle = /nonexistent/ca.pem\n", "ca_bundle in profile 'default' must name a readable PEM file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.named);
    EnvGuard env;
    static_keys(env);
    std::ofstream(scratch.dir() / "config") << "[default]\n" << c.config;
    env.set("AWS_CONFIG_FILE", (scratch.dir() / "config").string());
    if (!c.variable.empty()) env.set(c.variable, c.value);
    try {
      Session session;
      ADD_FAILURE() << "accepted";
    } catch (const SdkError& error) {
      EXPECT_EQ(error.kind(), "InvalidConfigError");
      EXPECT_NE(std::string(error.what()).find(c.named), std::string::npos) << error.what();
    }
  }
}

TEST(ClientSettings, ACredentialProcessThatNeverAnswersIsStoppedAndNamedByItsFirstWordOnly) {
  try {
    credentials::run_credential_process("sh -c 'exec sleep 30' s3cr3t-looking-argument",
                                        std::chrono::milliseconds(100));
    ADD_FAILURE() << "no error";
  } catch (const SdkError& error) {
    const std::string text = error.what();
    EXPECT_NE(text.find("'sh' did not finish within 100 ms and was stopped"), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace corvane::aws::sdk
