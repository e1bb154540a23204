#include "corvane/providers/aws/sdk/session.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "corvane/providers/aws/sdk/errors.h"
#include "corvane/providers/aws/sdk/model_client.h"
#include "corvane/providers/aws/sdk/test_server.h"

namespace corvane::aws::sdk {
namespace {

namespace fs = std::filesystem;
using testing::EnvGuard;

// Shared files in a temporary directory, pointed at by the environment.
class SharedFiles {
 public:
  SharedFiles(EnvGuard& env, const std::string& credentials, const std::string& config) {
    dir_ = fs::temp_directory_path() / ("corvane-session-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    std::ofstream(dir_ / "credentials") << credentials;
    std::ofstream(dir_ / "config") << config;
    env.set("AWS_SHARED_CREDENTIALS_FILE", (dir_ / "credentials").string());
    env.set("AWS_CONFIG_FILE", (dir_ / "config").string());
  }
  ~SharedFiles() { fs::remove_all(dir_); }

 private:
  fs::path dir_;
};

TEST(Session, ResolvesRegionExplicitThenEnvironmentThenProfile) {
  EnvGuard env;
  env.clear_aws();
  SharedFiles files(env, "[default]\naws_access_key_id = AKIDFILE\naws_secret_access_key = s\n",
                    "[default]\nregion = eu-west-1\n[profile other]\nregion = ap-south-1\n");
  EXPECT_EQ(Session().region_name(), "eu-west-1");
  EXPECT_EQ(Session({.profile_name = "other"}).region_name(), "ap-south-1");
  env.set("AWS_DEFAULT_REGION", "us-west-1");
  EXPECT_EQ(Session().region_name(), "us-west-1");
  env.set("AWS_REGION", "us-west-2");
  EXPECT_EQ(Session().region_name(), "us-west-2");
  EXPECT_EQ(Session({.region_name = "eu-north-1"}).region_name(), "eu-north-1");
  EXPECT_EQ(Session({.region_name = ""}).region_name(), "us-west-2");  // empty counts as none

  env.set("AWS_PROFILE", "other");
  EXPECT_EQ(Session().profile_name(), "other");
  // The chosen profile holds no keys, and the default profile's are not borrowed.
  EXPECT_THROW(Session().get_credentials(), NoCredentialsError);
}

TEST(Session, ProfilesAndCredentials) {
  EnvGuard env;
  env.clear_aws();
  SharedFiles files(env,
                    "[default]\naws_access_key_id = AKIDDEFAULT\naws_secret_access_key = s\n"
                    "[dev]\naws_access_key_id = AKIDDEV\naws_secret_access_key = s2\n",
                    "");
  EXPECT_EQ(Session().get_credentials().access_key, "AKIDDEFAULT");
  EXPECT_EQ(Session({.profile_name = "dev"}).get_credentials().access_key, "AKIDDEV");
  try {
    Session({.profile_name = "missing"});
    FAIL();
  } catch (const SdkError& error) {
    EXPECT_EQ(error.kind(), "ProfileNotFound");
    EXPECT_STREQ(error.what(), "The config profile (missing) could not be found");
  }
  // Temporary credentials handed over are used as they are, whatever the files say.
  Session given({.credentials = Credentials{"ASIAGIVEN", "gs", "gt", {}}});
  Credentials creds = given.get_credentials();
  EXPECT_EQ(creds.access_key, "ASIAGIVEN");
  EXPECT_EQ(creds.token, "gt");
  EXPECT_FALSE(given.region_name());
}

TEST(Session, MakesClientsOrSaysWhyNot) {
  EnvGuard env;
  env.clear_aws();
  Session session({.credentials = Credentials{"AKID", "s", "", {}}});
  EXPECT_THROW(session.client("ec2"), NoRegionError);
  EXPECT_THROW(session.client("no-such-service", {.region_name = "us-east-1"}), UnknownServiceError);
  EXPECT_THROW(session.client("ec2", {.region_name = "moon-base"}), UnknownEndpointError);

  auto s3 = session.client("s3", {.region_name = "eu-west-1"});
  EXPECT_EQ(s3->service_name(), "s3");
  EXPECT_EQ(s3->region(), "eu-west-1");
  EXPECT_TRUE(s3->can_paginate("list_objects_v2"));
  EXPECT_FALSE(s3->can_paginate("get_object"));
  EXPECT_THROW(s3->paginator_spec("get_object"), OperationNotPageableError);

  Session regional({.region_name = "us-east-1", .credentials = Credentials{"AKID", "s", "", {}}});
  auto cloudwatch = regional.client("cloudwatch");
  EXPECT_EQ(cloudwatch->region(), "us-east-1");
  EXPECT_EQ(dynamic_cast<ModelClient&>(*cloudwatch).endpoint().url,
            "https://monitoring.us-east-1.amazonaws.com");
  EXPECT_EQ(regional.client("s3", {.region_name = "ap-south-1"})->region(), "ap-south-1");

  // Clients may be made from many threads at once.
  std::vector<std::thread> threads;
  std::atomic<int> made{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      for (int j = 0; j < 10; ++j)
        if (regional.client(j % 2 ? "sts" : "ec2")) ++made;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(made, 80);
}

}  // namespace
}  // namespace corvane::aws::sdk
