// `corvane scan --org`, run as a user runs it, against the six-account
// organization served by the fake AWS endpoint, with the loaded rules.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "corvane/base/json.h"
#include "tests/fakeaws/fake_aws.h"
#include "tests/support/files.h"
#include "tests/support/run_program.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

using Outcome = testing::RunResult;

class OrgCliE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.start();
    scratch_ = fs::temp_directory_path() / ("corvane-orgcli-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(scratch_);
    fs::create_directories(scratch_);
  }
  void TearDown() override {
    fake_.stop();
    fs::remove_all(scratch_);
  }

  // Runs corvane with `args` in an environment made only of the management
  // account's keys, the fake's address and a HOME without AWS files.
  Outcome corvane(const std::vector<std::string>& args) {
    return testing::run_program(
        CORVANE_EXE, args,
        {"HOME=" + scratch_.string(), "PATH=/usr/bin:/bin", "AWS_EC2_METADATA_DISABLED=true",
         "AWS_CONFIG_FILE=" + (scratch_ / "no-config").string(),
         "AWS_SHARED_CREDENTIALS_FILE=" + (scratch_ / "no-credentials").string(),
         "AWS_ACCESS_KEY_ID=AKIAORGSCANMGMT00001",
         "AWS_SECRET_ACCESS_KEY=orgscan-management-secret-never-shown",
         "AWS_ENDPOINT_URL=" + fake_.endpoint_url(), "AWS_REGION=us-east-1"});
  }

  fakeaws::FakeAws fake_{testing::read_json_file(fs::path(ORGSCAN_FIXTURE_DIR) / "org-estate.json")};
  fs::path scratch_;
};

TEST_F(OrgCliE2E, ScansTheOrganizationIntoOneEnvelope) {
  const Outcome run = corvane({"scan", "--org", "--rules", "AWS-EBS-001", "--external-id", "org-ext-7",
                               "--exclude-accounts", "222222222223", "--workers", "3", "--format", "json"});
  ASSERT_EQ(run.status, 0) << run.err;
  const Json envelope = parse_json(run.out);

  EXPECT_EQ(envelope["org_management_account_id"], "111111111111");
  std::map<std::string, std::int64_t> counts;
  for (const auto& summary : envelope["account_summaries"])
    counts[summary["account_id"].get<std::string>()] = summary["finding_count"].get<std::int64_t>();
  // Neither the excluded sandbox nor the legacy account whose role is refused.
  EXPECT_EQ(counts.size(), 4u) << envelope["account_summaries"].dump();
  EXPECT_FALSE(counts.contains("222222222223"));
  EXPECT_FALSE(counts.contains("222222222224"));

  std::set<std::string> resources;
  for (const auto& finding : envelope["findings"]) {
    resources.insert(finding["account_id"].get<std::string>() + "/" +
                     finding["resource_id"].get<std::string>());
    EXPECT_NE(finding["resource_id"], "vol-mgmt-exempt");  // exempt until 2099
    EXPECT_NE(finding["resource_id"], "vol-pay-parked");   // backup = Yes
  }
  EXPECT_TRUE(resources.contains("111111111111/vol-mgmt-idle")) << envelope["findings"].dump();
  EXPECT_TRUE(resources.contains("222222222222/vol-ana-idle"));
  for (const auto& [account, count] : counts) {
    std::int64_t found = 0;
    for (const auto& r : resources) found += r.rfind(account + "/", 0) == 0 ? 1 : 0;
    EXPECT_EQ(found, count) << account;
  }

  EXPECT_NE(run.err.find("Excluded 1 account(s)"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("Organization scan: 5 accounts, 1 rules"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("Scanning 222222222224 (legacy)... FAILED: Cannot assume role "
                         "arn:aws:iam::222222222224:role/CorvaneReadOnly."),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("Scanning 222222222225 (media [error]prod[/error])..."), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("1 account(s) failed (see warnings above)"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("warning: account 222222222224 (legacy) was not scanned: Cannot assume role"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.err.find("orgscan-management-secret-never-shown"), std::string::npos);
  EXPECT_EQ(run.err.find("\x1b["), std::string::npos);  // not a terminal: no styles

  std::set<std::string> external_ids;
  for (const auto& role : fake_.assumed_roles()) external_ids.insert(role.external_id.value_or(""));
  EXPECT_EQ(external_ids, (std::set<std::string>{"org-ext-7"}));
}

TEST_F(OrgCliE2E, RefusesBadOrganizationOptionsBeforeCallingAws) {
  const std::vector<std::vector<std::string>> cases = {
      {"scan", "--org", "--workers", "0"},
      {"scan", "--org", "--exclude-accounts", "12345"},
      {"scan", "--org", "--role-name", " "},
  };
  const std::vector<std::string> messages = {
      "corvane: error: --workers must be at least 1, not 0",
      "corvane: error: --exclude-accounts takes 12-digit AWS account ids, not 12345",
      "corvane: error: --role-name must not be empty",
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Outcome run = corvane(cases[i]);
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.err.find(messages[i]), std::string::npos) << run.err;
  }
  EXPECT_TRUE(fake_.requests().empty());
}

}  // namespace
}  // namespace corvane
