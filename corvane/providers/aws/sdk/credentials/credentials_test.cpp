/*
 * Tests how credentials are found: environment variables, the merged config and credentials files,
 * shell-style command splitting and credential_process, refresh before expiry, role profiles, MFA
 * prompts, refused sources, the container endpoint and instance metadata. EnvGuard isolates the
 * process environment and TempDir holds the files the tests write. LoopbackServer serves the HTTP
 * endpoints, and ChainOptions::sts_factory swaps in a local Client, so no outside service is
 * reached. Many tests also check that error messages contain no secret text or script output.
 */
#include "corvane/providers/aws/sdk/credentials/providers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "corvane/providers/aws/sdk/errors.h"
#include "corvane/providers/aws/sdk/test_server.h"

namespace corvane::aws::sdk::credentials {
namespace {

namespace fs = std::filesystem;
using testing::EnvGuard;
using testing::LoopbackServer;

// Each instance gets its own directory under the system temp path, named from the process id and a
// counter shared by all instances. Two instances in one process never share a path. Destruction
// removes the directory and everything in it.
class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() /
            ("corvane-creds-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  // Parent directories are created first, so names such as "bin dir/creds.sh" work. The temporary
  // ofstream is flushed and closed at the end of its statement, before permissions are set.
  // owner_all replaces the mode with owner read, write and execute only.
  fs::path write(const std::string& name, const std::string& text, bool executable = false) {
    fs::path file = path_ / name;
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
    if (executable) fs::permissions(file, fs::perms::owner_all);
    return file;
  }
  const fs::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

TEST(Credentials, EnvironmentKeys) {
  EnvGuard env;
  env.clear_aws();
  // With no AWS variables set, the result is an empty optional rather than an error, so the chain
  // can go on to the next source.
  EXPECT_FALSE(from_environment());
  env.set("AWS_ACCESS_KEY_ID", "AKIDENV");
  // A key id without a secret throws. A partial set counts as a mistake, not as credentials that
  // are absent.
  EXPECT_THROW(from_environment(), NoCredentialsError);
  env.set("AWS_SECRET_ACCESS_KEY", "secret");
  env.set("AWS_SESSION_TOKEN", "token");
  auto creds = from_environment();
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->access_key, "AKIDENV");
  EXPECT_EQ(creds->secret_key, "secret");
  EXPECT_EQ(creds->token, "token");
  // Removing the key id while the secret stays set also throws. The message must not contain the
  // secret's value, "secret".
  env.set("AWS_ACCESS_KEY_ID", std::nullopt);
  try {
    from_environment();
    FAIL();
  } catch (const NoCredentialsError& error) {
    EXPECT_EQ(std::string(error.what()).find("secret"), std::string::npos);
  }
}

TEST(Credentials, SharedFilesMergeConfigAndCredentials) {
  // The first text is the credentials file and the second is the config file. Both parsers must
  // accept CRLF line ends and lines starting with '#' or ';'.
  Profiles profiles = Profiles::from_texts(
      "# keys\n[default]\naws_access_key_id = AKIDDEFAULT\naws_secret_access_key=s1\n"
      "[dev]\r\naws_access_key_id = AKIDDEV\r\n; note\r\naws_secret_access_key = s2\r\n",
      "[default]\nregion = eu-west-1\n[profile dev]\nregion=ap-south-1\ns3 =\n  max_concurrent_requests = 5\n"
      "[dev]\nregion = wrong\n[sso-session x]\nregion = nope\n");
  EXPECT_EQ(profiles.value("default", "region"), "eu-west-1");
  EXPECT_EQ(profiles.value("default", "aws_access_key_id"), "AKIDDEFAULT");
  EXPECT_EQ(profiles.value("dev", "region"), "ap-south-1");  // "[dev]" in config is not profile dev
  EXPECT_EQ(profiles.value("dev", "aws_secret_access_key"), "s2");
  // The indented line under "s3 =" belongs to that nested block, so it is not a top-level setting
  // of profile dev.
  EXPECT_FALSE(profiles.value("dev", "max_concurrent_requests"));
  // "[sso-session x]" is a section of another kind, so neither "x" nor the full header text counts
  // as a profile name.
  EXPECT_FALSE(profiles.contains("x"));
  EXPECT_FALSE(profiles.contains("sso-session x"));
}

TEST(Credentials, SplitsCommandLinesLikeAShell) {
  struct Case {
    const char* line;
    std::vector<std::string> words;
  } cases[] = {
      {"/usr/bin/tool --profile x", {"/usr/bin/tool", "--profile", "x"}},
      {"  a   b  ", {"a", "b"}},
      {"'/opt/my tool/bin' \"arg with \\\"quotes\\\"\"", {"/opt/my tool/bin", "arg with \"quotes\""}},
      {"a\\ b c''d", {"a b", "cd"}},
      {"echo $HOME; rm -rf /", {"echo", "$HOME;", "rm", "-rf", "/"}},
      {"''", {""}},
  };
  // Single quotes are literal and double quotes allow backslash escapes. A backslash outside
  // quotes escapes a space. Adjacent pieces join, so c''d becomes "cd", and '' alone gives one
  // empty word. ';' and '$' stay plain text.
  for (const auto& c : cases) EXPECT_EQ(split_command_line(c.line), c.words) << c.line;
  // A quote left open is refused rather than closed at the end of the line.
  EXPECT_THROW(split_command_line("a 'b"), std::invalid_argument);
  EXPECT_THROW(split_command_line("a \"b"), std::invalid_argument);
}

TEST(Credentials, CredentialProcessRunsWithoutAShell) {
  TempDir dir;
  // The script sits in a directory whose name has a space and exits 3 unless its first argument is
  // exactly "two words". A successful call therefore proves both quoted words reached it intact.
  fs::path good =
      dir.write("bin dir/creds.sh",
                "#!/bin/sh\n[ \"$1\" = \"two words\" ] || exit 3\n"
                "echo '{\"Version\": 1, \"AccessKeyId\": \"AKIDPROC\", \"SecretAccessKey\": \"procsecret\", "
                "\"SessionToken\": \"proctoken\", \"Expiration\": \"2030-01-01T00:00:00Z\"}'\n",
                true);
  Credentials creds = run_credential_process("'" + good.string() + "' 'two words'");
  EXPECT_EQ(creds.access_key, "AKIDPROC");
  EXPECT_EQ(creds.secret_key, "procsecret");
  EXPECT_EQ(creds.token, "proctoken");
  ASSERT_TRUE(creds.expiration);
  // The Expiration text is parsed into an absolute time point, compared here as seconds since the
  // epoch.
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*creds.expiration), 1893456000);

  // A shell metacharacter is an argument, not a command.
  fs::path marker = dir.path() / "marker";
  // With no shell involved, the words are the script, "x;", "touch" and the marker path. $1 is
  // "x;", so the script exits 3 and touch never runs.
  EXPECT_THROW(run_credential_process("'" + good.string() + "' x; touch " + marker.string()), SdkError);
  EXPECT_FALSE(fs::exists(marker));

  fs::path failing = dir.write(
      "fail.sh",
      "#!/bin/sh\necho '{\"AccessKeyId\": \"AKIDLEAK\", \"SecretAccessKey\": \"LEAKED\"}'\nexit 2\n", true);
  fs::path wrong_version = dir.write(
      "v2.sh", "#!/bin/sh\necho '{\"Version\": 2, \"AccessKeyId\": \"a\", \"SecretAccessKey\": \"b\"}'\n",
      true);
  fs::path not_json = dir.write("text.sh", "#!/bin/sh\necho LEAKED\n", true);
  // The commands are a nonzero exit after valid JSON, Version 2, output that is not JSON, a
  // missing file and an empty command. Each must fail as CredentialRetrievalError without echoing
  // "LEAKED" from the output.
  for (const std::string& command : {failing.string(), wrong_version.string(), not_json.string(),
                                     (dir.path() / "missing").string(), std::string("")}) {
    try {
      run_credential_process(command);
      FAIL() << command;
    } catch (const SdkError& error) {
      EXPECT_EQ(error.kind(), "CredentialRetrievalError");
      EXPECT_EQ(std::string(error.what()).find("LEAKED"), std::string::npos) << error.what();
    }
  }
}

TEST(Credentials, RefreshesBeforeExpiryAndKeepsValidOnesWhenRefreshFails) {
  auto t0 = std::chrono::system_clock::from_time_t(1700000000);
  auto now = t0;
  int fetches = 0;
  bool fail = false;
  // The first lambda builds credentials that expire one hour after the current simulated time. The
  // second lambda is the clock, so the test controls what "now" is.
  RefreshingProvider provider(
      [&] {
        if (fail) throw NoCredentialsError("refresh failed");
        ++fetches;
        return Credentials{"AKID" + std::to_string(fetches), "s", "t", now + std::chrono::hours(1)};
      },
      [&] { return now; });
  // The first fetch gives AKID1, which expires at t0+60min.
  EXPECT_EQ(provider.get().access_key, "AKID1");
  now = t0 + std::chrono::minutes(44);
  EXPECT_EQ(provider.get().access_key, "AKID1");  // 16 minutes left: kept
  now = t0 + std::chrono::minutes(46);
  EXPECT_EQ(provider.get().access_key, "AKID2");  // 14 minutes left: refreshed
  // The refresh at minute 46 moved the expiry to minute 106. Between them, 16 minutes left kept
  // the credentials and 14 triggered a refresh, so the refresh margin lies in that range.
  fail = true;
  now = t0 + std::chrono::minutes(46 + 50);
  EXPECT_EQ(provider.get().access_key, "AKID2");  // refresh failed, still valid
  // At minute 96 the failed refresh still left 10 valid minutes, so AKID2 was served. At 107 it
  // has expired and the refresh error reaches the caller.
  now = t0 + std::chrono::minutes(46 + 61);
  EXPECT_THROW(provider.get(), NoCredentialsError);  // expired and no refresh
}

// An STS stand-in that records what it is asked and hands out role credentials.
class FakeSts : public Client {
 public:
  // The source's access key is recorded when the client is built. The factory calls source->get()
  // to build it, so the source profile's credentials are resolved before any AssumeRole call.
  explicit FakeSts(std::vector<Json>* calls, std::vector<std::string>* source_keys, Credentials source)
      : calls_(calls), source_keys_(source_keys) {
    source_keys_->push_back(source.access_key);
  }
  // One member string answers both service_name and region, because the interface returns const
  // references.
  const std::string& service_name() const override { return name_; }
  const std::string& region() const override { return name_; }
  Json call(const std::string& operation, const Json& params) override {
    EXPECT_EQ(operation, "assume_role");
    calls_->push_back(params);
    // Each call gets the same reply, with an Expiration that has an offset, and records its
    // parameters for the test to inspect.
    return {{"Credentials",
             {{"AccessKeyId", "ASIAROLE"},
              {"SecretAccessKey", "rolesecret"},
              {"SessionToken", "roletoken"},
              {"Expiration", "2030-01-01T00:00:00+00:00"}}}};
  }
  bool can_paginate(const std::string&) const override { return false; }
  PaginatorSpec paginator_spec(const std::string&) const override { return {}; }
  std::string generate_presigned_url(const std::string&, const Json&, int) override { return ""; }

 private:
  std::string name_ = "sts";
  std::vector<Json>* calls_;
  std::vector<std::string>* source_keys_;
};

TEST(Credentials, ChainOrderAndRoleProfiles) {
  EnvGuard env;
  env.clear_aws();
  std::vector<Json> calls;
  std::vector<std::string> source_keys;
  std::vector<std::string> regions;
  ChainOptions options;
  options.profiles = Profiles::from_texts(
      "[default]\naws_access_key_id = AKIDFILE\naws_secret_access_key = filesecret\n"
      "[base]\naws_access_key_id = AKIDBASE\naws_secret_access_key = basesecret\n",
      "[profile role]\nrole_arn = arn:aws:iam::111122223333:role/Reader\nsource_profile = base\n"
      "external_id = ext-1\nrole_session_name = me\nduration_seconds = 900\nregion = eu-west-2\n"
      "[profile loop-a]\nrole_arn = arn:aws:iam::1:role/A\nsource_profile = loop-b\n"
      "[profile loop-b]\nrole_arn = arn:aws:iam::1:role/B\nsource_profile = loop-a\n"
      "[profile odd]\nrole_arn = arn:aws:iam::1:role/A\ncredential_source = Somewhere\n"
      "[profile empty]\nregion = us-east-1\n");
  // The factory records the region it is given, so the test can check which profile's region the
  // STS client uses.
  options.sts_factory = [&](std::shared_ptr<CredentialProvider> source, const std::string& region) {
    regions.push_back(region);
    return std::make_unique<FakeSts>(&calls, &source_keys, source->get());
  };

  // Shared file keys when the environment has none; environment keys first otherwise.
  EXPECT_EQ(ChainProvider(options).get().access_key, "AKIDFILE");
  // Environment keys now beat the default profile's file keys, because the profile was not chosen
  // explicitly.
  env.set("AWS_ACCESS_KEY_ID", "AKIDENV");
  env.set("AWS_SECRET_ACCESS_KEY", "envsecret");
  EXPECT_EQ(ChainProvider(options).get().access_key, "AKIDENV");
  // A profile the caller chose explicitly wins over the environment.
  ChainOptions chosen = options;
  chosen.profile = "role";
  chosen.profile_explicit = true;
  // Profile role takes its source credentials from profile base. The factory's source then holds
  // base's keys, and the call goes to eu-west-2, the role profile's own region.
  Credentials role = ChainProvider(chosen).get();
  EXPECT_EQ(role.access_key, "ASIAROLE");
  EXPECT_EQ(role.token, "roletoken");
  ASSERT_TRUE(role.expiration);
  ASSERT_EQ(calls.size(), 1u);
  // Each profile setting becomes an AssumeRole parameter. role_session_name becomes
  // RoleSessionName and external_id becomes ExternalId; duration_seconds becomes DurationSeconds,
  // sent as the number 900, not as text.
  EXPECT_EQ(calls[0], (Json{{"RoleArn", "arn:aws:iam::111122223333:role/Reader"},
                            {"RoleSessionName", "me"},
                            {"DurationSeconds", 900},
                            {"ExternalId", "ext-1"}}));
  EXPECT_EQ(source_keys, std::vector<std::string>{"AKIDBASE"});
  EXPECT_EQ(regions, std::vector<std::string>{"eu-west-2"});

  // loop-a and loop-b name each other as source_profile, and odd names a credential_source the
  // code does not know. Both are refused when the provider is built, before any get().
  for (const char* bad : {"loop-a", "odd"}) {
    try {
      profile_provider(options, bad);
      FAIL() << bad;
    } catch (const SdkError& error) {
      EXPECT_EQ(error.kind(), "InvalidConfigError") << bad;
    }
  }
  // A profile with no credential settings gives a null provider, so the chain can fall through.
  EXPECT_EQ(profile_provider(options, "empty"), nullptr);

  // Nothing anywhere: NoCredentialsError.
  env.clear_aws();
  // Nothing is in the environment and the chosen profile has no credentials, so every source
  // yields nothing.
  ChainOptions nothing;
  nothing.profile = "empty";
  nothing.profiles = options.profiles;
  EXPECT_THROW(ChainProvider(nothing).get(), NoCredentialsError);
}

TEST(Credentials, MfaRoleProfilesSendTheSerialAndTheCodeAskedFor) {
  EnvGuard env;
  env.clear_aws();
  std::vector<Json> calls;
  std::vector<std::string> source_keys;
  ChainOptions options;
  options.profiles = Profiles::from_texts(
      "[base]\naws_access_key_id = AKIDBASE\naws_secret_access_key = basesecret\n",
      "[profile admin]\nrole_arn = arn:aws:iam::111122223333:role/Admin\nsource_profile = base\n"
      "role_session_name = me\nmfa_serial = arn:aws:iam::111122223333:mfa/alice\n");
  options.sts_factory = [&](std::shared_ptr<CredentialProvider> source, const std::string&) {
    return std::make_unique<FakeSts>(&calls, &source_keys, source->get());
  };
  std::vector<std::string> asked;
  // The callback receives the profile name and the mfa_serial value. Its answer becomes TokenCode,
  // sent beside SerialNumber.
  options.mfa_code = [&asked](const std::string& profile, const std::string& serial) {
    asked.push_back(profile + " " + serial);
    return std::string("123456");
  };
  options.profile = "admin";
  EXPECT_EQ(ChainProvider(options).get().access_key, "ASIAROLE");
  EXPECT_EQ(asked, std::vector<std::string>{"admin arn:aws:iam::111122223333:mfa/alice"});
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (Json{{"RoleArn", "arn:aws:iam::111122223333:role/Admin"},
                            {"RoleSessionName", "me"},
                            {"SerialNumber", "arn:aws:iam::111122223333:mfa/alice"},
                            {"TokenCode", "123456"}}));

  // A reader that cannot ask ends the chain with its own message.
  options.mfa_code = [](const std::string&, const std::string&) -> std::string {
    throw SdkError("InvalidConfigError", "no terminal");
  };
  // The reader throws before AssumeRole is built, so calls stays empty and the reader's own
  // SdkError reaches the caller.
  calls.clear();
  EXPECT_THROW(ChainProvider(options).get(), SdkError);
  EXPECT_TRUE(calls.empty());
}

// Profiles that need SSO or web identity are refused with exact, actionable messages. The factory
// fails the test if it is reached, so each refusal must happen before any STS client is built.
TEST(Credentials, SourcesThisClientDoesNotSpeakAreRefusedByName) {
  EnvGuard env;
  env.clear_aws();
  ChainOptions options;
  options.profiles = Profiles::from_texts(
      "",
      "[profile dev]\nsso_session = corp\nsso_account_id = 111122223333\nsso_role_name = Dev\n"
      "[profile legacy-sso]\nsso_start_url = https://corp.awsapps.com/start\n"
      "[profile ci]\nrole_arn = arn:aws:iam::1:role/Ci\nweb_identity_token_file = /var/run/token\n"
      "[profile plain]\nregion = us-east-1\n");
  // The explicit return type lets this lambda return nullptr where a std::unique_ptr<Client> is
  // expected.
  options.sts_factory = [](std::shared_ptr<CredentialProvider>,
                           const std::string&) -> std::unique_ptr<Client> {
    ADD_FAILURE() << "no STS call expected";
    return nullptr;
  };
  struct Case {
    std::string profile;
    std::vector<std::pair<std::string, std::string>> env;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"dev",
       {},
       "profile 'dev' uses AWS IAM Identity Center (sso_session), which corvane does not support yet; "
       "export credentials with 'aws configure export-credentials --profile dev --format env' and retry"},
      {"legacy-sso",
       {},
       "profile 'legacy-sso' uses AWS IAM Identity Center (sso_start_url), which corvane does not support "
       "yet; export credentials with 'aws configure export-credentials --profile legacy-sso --format env' "
       "and retry"},
      {"ci",
       {},
       "profile 'ci' uses a web identity token (web_identity_token_file), which corvane does not support "
       "yet; export credentials with 'aws configure export-credentials --profile ci --format env' and retry"},
      {"plain",
       {{"AWS_ROLE_ARN", "arn:aws:iam::1:role/Pod"}, {"AWS_WEB_IDENTITY_TOKEN_FILE", "/var/run/token"}},
       "AWS_ROLE_ARN and AWS_WEB_IDENTITY_TOKEN_FILE ask for web identity credentials "
       "(AssumeRoleWithWebIdentity), which corvane does not support yet; get temporary credentials with "
       "'aws sts assume-role-with-web-identity' and export them as AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY "
       "and AWS_SESSION_TOKEN"},
  };
  for (const auto& c : cases) {
    // The environment is cleared in each pass, so the web identity variables set in the last case
    // affect only that case.
    env.clear_aws();
    for (const auto& [name, value] : c.env) env.set(name, value);
    ChainOptions chosen = options;
    chosen.profile = c.profile;
    try {
      ChainProvider(chosen).get();
      ADD_FAILURE() << c.profile;
    } catch (const SdkError& error) {
      EXPECT_EQ(error.kind(), "InvalidConfigError") << c.profile;
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
}

TEST(Credentials, ContainerEndpoint) {
  EnvGuard env;
  env.clear_aws();
  LoopbackServer server;
  std::string seen_authorization;
  server.server().Get("/v2/credentials/abc", [&](const httplib::Request& req, httplib::Response& res) {
    seen_authorization = req.get_header_value("Authorization");
    res.set_content(R"({"AccessKeyId":"ASIACONT","SecretAccessKey":"contsecret","Token":"conttoken",)"
                    R"("Expiration":"2030-01-01T00:00:00Z","RoleArn":"arn:aws:iam::1:role/task"})",
                    "application/json");
  });
  server.start();
  ChainOptions options;
  // container_host is the base that relative URIs are resolved against, here the loopback server.
  options.container_host = server.url();
  // With neither container URI variable set, the endpoint is not consulted and the result is
  // empty.
  EXPECT_FALSE(fetch_container_credentials(options));

  env.set("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/v2/credentials/abc");
  auto creds = fetch_container_credentials(options);
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->access_key, "ASIACONT");
  EXPECT_EQ(creds->token, "conttoken");
  EXPECT_EQ(ChainProvider(options).get().access_key, "ASIACONT");

  env.set("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", std::nullopt);
  // A full URI is used as given, and the authorization token variable's value is sent verbatim as
  // the Authorization header.
  env.set("AWS_CONTAINER_CREDENTIALS_FULL_URI", server.url() + "/v2/credentials/abc");
  env.set("AWS_CONTAINER_AUTHORIZATION_TOKEN", "Bearer pod-token");
  ASSERT_TRUE(fetch_container_credentials(options));
  EXPECT_EQ(seen_authorization, "Bearer pod-token");

  // Plain http only to loopback or the container host: the token must not go elsewhere.
  for (const char* url : {"http://example.com/creds", "http://10.0.0.1/creds", "http://127.0.0.1.evil.com/x",
                          "ftp://127.0.0.1/x"}) {
    env.set("AWS_CONTAINER_CREDENTIALS_FULL_URI", url);
    try {
      fetch_container_credentials(options);
      FAIL() << url;
    } catch (const SdkError& error) {
      EXPECT_EQ(error.kind(), "CredentialRetrievalError") << url;
      EXPECT_EQ(std::string(error.what()).find("pod-token"), std::string::npos);
    }
  }
}

TEST(Credentials, InstanceMetadataV2) {
  EnvGuard env;
  env.clear_aws();
  LoopbackServer server;
  const std::string token = "imds-session-token";
  // Both metadata GETs answer 401 unless they carry the session token from the PUT. A client that
  // skips the token step therefore gets nothing.
  auto authorized = [&](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("X-aws-ec2-metadata-token") != token) {
      res.status = 401;
      return false;
    }
    return true;
  };
  // The token request must ask for a lifetime of 21600 seconds.
  server.server().Put("/latest/api/token", [&](const httplib::Request& req, httplib::Response& res) {
    EXPECT_EQ(req.get_header_value("X-aws-ec2-metadata-token-ttl-seconds"), "21600");
    res.set_content(token, "text/plain");
  });
  server.server().Get("/latest/meta-data/iam/security-credentials/",
                      [&](const httplib::Request& req, httplib::Response& res) {
                        if (authorized(req, res)) res.set_content("scanner-role\n", "text/plain");
                      });
  server.server().Get("/latest/meta-data/iam/security-credentials/scanner-role",
                      [&](const httplib::Request& req, httplib::Response& res) {
                        if (authorized(req, res))
                          res.set_content(
                              R"({"Code":"Success","AccessKeyId":"ASIAIMDS","SecretAccessKey":"imdssecret",)"
                              R"("Token":"imdstoken","Expiration":"2030-01-01T00:00:00Z"})",
                              "application/json");
                      });
  server.start();
  ChainOptions options;
  options.imds_endpoint = server.url();
  // AWS_EC2_METADATA_DISABLED=false re-enables metadata for the rest of the test.
  EXPECT_FALSE(fetch_instance_credentials(options));  // disabled by the guard
  env.set("AWS_EC2_METADATA_DISABLED", "false");
  auto creds = fetch_instance_credentials(options);
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->access_key, "ASIAIMDS");
  EXPECT_EQ(creds->token, "imdstoken");
  EXPECT_EQ(ChainProvider(options).get().access_key, "ASIAIMDS");

  // The override variable wins; an unreachable service yields nothing.
  int closed;
  {
    // The server is started only to obtain a port and is stopped at the end of the block. The port
    // is then used as one with no listener.
    LoopbackServer probe;
    probe.start();
    closed = probe.port();
  }
  // The environment endpoint overrides options.imds_endpoint. A refused connection gives an empty
  // result, not an exception.
  env.set("AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://127.0.0.1:" + std::to_string(closed));
  EXPECT_FALSE(fetch_instance_credentials(options));
}

// An STS stand-in whose AssumeRole reply carries `token`.
class StsReplying : public Client {
 public:
  // The reply carries no Expiration, only the given session token, so the test can inject a value
  // into the token alone.
  explicit StsReplying(std::string token) : token_(std::move(token)) {}
  const std::string& service_name() const override { return name_; }
  const std::string& region() const override { return name_; }
  Json call(const std::string&, const Json&) override {
    return {{"Credentials", {{"AccessKeyId", "ASIAROLE"}, {"SecretAccessKey", "rolesecret"}, {"SessionToken", token_}}}};
  }
  bool can_paginate(const std::string&) const override { return false; }
  PaginatorSpec paginator_spec(const std::string&) const override { return {}; }
  std::string generate_presigned_url(const std::string&, const Json&, int) override { return ""; }

 private:
  std::string name_ = "sts";
  std::string token_;
};

// A key id, secret or session token holding a control character would break
// the request's headers apart: refused from every source before it is used,
// the message naming where it came from and holding no part of it.
TEST(Credentials, AControlCharacterInACredentialIsRefusedNamingItsSource) {
  // The raw value holds CR and LF followed by a header line, so it would split a request's headers
  // if it were used.
  const std::string injected = "VALUE\r\nX-Injected: yes";
  const std::string injected_json = "VALUE\\r\\nX-Injected: yes";  // as JSON text
  TempDir dir;
  // The helper prints JSON whose SessionToken decodes to the injected value. The script is run
  // with a "--secret-arg" argument that must not appear in any message.
  const fs::path helper = dir.write("bin/creds-helper",
                                    "#!/bin/sh\nprintf '%s\\n' '{\"Version\": 1, \"AccessKeyId\": \"AKIDPROC\", "
                                    "\"SecretAccessKey\": \"procsecret\", \"SessionToken\": \"" +
                                        injected_json + "\"}'\n",
                                    true);
  LoopbackServer server;
  // One reply serves both the container endpoint and the instance role, with the tainted value in
  // SecretAccessKey.
  const std::string metadata_reply = R"({"Code":"Success","AccessKeyId":"ASIAMETA","SecretAccessKey":")" +
                                     injected_json + R"(","Token":"t"})";
  server.server().Get("/creds", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(metadata_reply, "application/json");
  });
  server.server().Put("/latest/api/token", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("imds-session", "text/plain");
  });
  server.server().Get("/latest/meta-data/iam/security-credentials/",
                      [](const httplib::Request&, httplib::Response& res) { res.set_content("role", "text/plain"); });
  server.server().Get("/latest/meta-data/iam/security-credentials/role",
                      [&](const httplib::Request&, httplib::Response& res) {
                        res.set_content(metadata_reply, "application/json");
                      });
  server.start();

  // named is the text the message must contain. {credentials} and {config} stand for the paths of
  // the files written in each pass.
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> env;
    std::string credentials_file;
    std::string config_file;
    std::string profile = "default";
    std::string named;  // the source, as the message names it
  };
  const std::string keys = "[default]\naws_access_key_id = AKIDFILE\naws_secret_access_key = filesecret\n";
  // Each case taints one field in one source: environment variables, the legacy token variable,
  // either shared file, a role profile that sources itself, credential_process, the container
  // endpoint, instance metadata and an assumed role. The control characters include tab, ESC, DEL
  // and 0x01, as well as CR and LF.
  const Case cases[] = {
      {"the session token in the environment",
       {{"AWS_ACCESS_KEY_ID", "AKIDENV"}, {"AWS_SECRET_ACCESS_KEY", "s"}, {"AWS_SESSION_TOKEN", injected}},
       "", "", "default", "AWS_SESSION_TOKEN holds a control character"},
      {"the legacy token variable",
       {{"AWS_ACCESS_KEY_ID", "AKIDENV"}, {"AWS_SECRET_ACCESS_KEY", "s"}, {"AWS_SECURITY_TOKEN", injected}},
       "", "", "default", "AWS_SECURITY_TOKEN holds a control character"},
      {"the key id in the environment",
       {{"AWS_ACCESS_KEY_ID", "AKID\tVALUE"}, {"AWS_SECRET_ACCESS_KEY", "s"}},
       "", "", "default", "AWS_ACCESS_KEY_ID holds a control character"},
      {"the secret in the environment",
       {{"AWS_ACCESS_KEY_ID", "AKIDENV"}, {"AWS_SECRET_ACCESS_KEY", "VALUE\x1b[2J"}},
       "", "", "default", "AWS_SECRET_ACCESS_KEY holds a control character"},
      {"a secret in the credentials file",
       {},
       "[default]\naws_access_key_id = AKIDFILE\naws_secret_access_key = VALUE\rX-Injected: yes\n",
       "", "default", "aws_secret_access_key of profile 'default' in {credentials} holds a control character"},
      {"a session token in the config file",
       {},
       "", "[profile dev]\naws_access_key_id = AKIDFILE\naws_secret_access_key = s\naws_session_token = VALUE\x7f\n",
       "dev", "aws_session_token of profile 'dev' in {config} holds a control character"},
      {"a role profile's own keys",
       {},
       "", "[profile self]\nrole_arn = arn:aws:iam::1:role/R\nsource_profile = self\naws_access_key_id = AKID\x01VALUE\n"
       "aws_secret_access_key = s\n",
       "self", "aws_access_key_id of profile 'self' in {config} holds a control character"},
      {"credential_process",
       {},
       "", "[profile proc]\ncredential_process = " + helper.string() + " --secret-arg\n",
       "proc", "the SessionToken printed by '" + helper.string() + "' holds a control character"},
      {"the container endpoint",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", server.url() + "/creds"}},
       "", "", "default",
       "the SecretAccessKey sent by the container credentials endpoint (AWS_CONTAINER_CREDENTIALS_FULL_URI) "
       "holds a control character"},
      {"instance metadata",
       {{"AWS_EC2_METADATA_DISABLED", "false"}, {"AWS_EC2_METADATA_SERVICE_ENDPOINT", server.url()}},
       "", "", "default",
       "the SecretAccessKey sent by the EC2 instance metadata service (" + server.url() + ") holds a control "
       "character"},
      {"an assumed role",
       {},
       keys, "[profile role]\nrole_arn = arn:aws:iam::111122223333:role/Reader\nsource_profile = default\n",
       "role", "the SessionToken of AssumeRole of arn:aws:iam::111122223333:role/Reader holds a control character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EnvGuard env;
    env.clear_aws();
    // Metadata is off by default in each pass, so only the instance metadata case can reach that
    // service and fail on its reply.
    env.set("AWS_EC2_METADATA_DISABLED", "true");
    for (const auto& [name, value] : c.env) env.set(name, value);
    // Both files are rewritten in every pass; an empty case text gives an empty file.
    // Profiles::load then reads them through the two path variables set below.
    const fs::path credentials = dir.write("credentials", c.credentials_file);
    const fs::path config = dir.write("config", c.config_file);
    env.set("AWS_SHARED_CREDENTIALS_FILE", credentials.string());
    env.set("AWS_CONFIG_FILE", config.string());
    ChainOptions options;
    options.profile = c.profile;
    options.profiles = Profiles::load();
    options.imds_endpoint = server.url();
    // Every case's STS replies with the injected token, but only the assumed-role case gets as far
    // as calling it.
    options.sts_factory = [&](std::shared_ptr<CredentialProvider>, const std::string&) {
      return std::make_unique<StsReplying>(injected);
    };
    std::string named = c.named;
    // The placeholders become the real temp file paths, which are only known at run time.
    for (const auto& [placeholder, file] : {std::pair{"{credentials}", credentials}, std::pair{"{config}", config}})
      if (const auto at = named.find(placeholder); at != std::string::npos)
        named.replace(at, std::string(placeholder).size(), file.string());
    try {
      const Credentials got = ChainProvider(options).get();
      ADD_FAILURE() << "taken: " << got.access_key;
    } catch (const SdkError& error) {
      const std::string message = error.what();
      EXPECT_NE(message.find(named), std::string::npos) << message;
      // The message must hold no piece of the tainted value and no argument passed to the helper.
      for (const char* part : {"VALUE", "X-Injected", "--secret-arg"})
        EXPECT_EQ(message.find(part), std::string::npos) << message;
    }
  }
}

}  // namespace
}  // namespace corvane::aws::sdk::credentials
