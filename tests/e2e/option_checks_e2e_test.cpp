// What the commands answer to bad option values and misspelt options: exit 2
// with one sentence in words that names the option, before any request
// reaches AWS; and the runtime refusals among them (every account
// excluded) with exit 1. The built executable against the fake AWS endpoint.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "corvane/base/json.h"
#include "tests/fakeaws/fake_aws.h"
#include "tests/support/files.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

const testing::FakeKeys kOrgKeys = {"AKIAORGSCANMGMT00001", "orgscan-management-secret-never-shown"};
constexpr const char* kEveryOrgAccount =
    "111111111111,222222222221,222222222222,222222222223,222222222224,222222222225";

class OptionChecks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    demo_ = std::make_unique<fakeaws::FakeAws>(testing::read_json_file(DEMO_ESTATE));
    demo_->start();
    org_ = std::make_unique<fakeaws::FakeAws>(
        testing::read_json_file(fs::path(ORGSCAN_FIXTURE_DIR) / "org-estate.json"));
    org_->start();
  }
  static void TearDownTestSuite() {
    demo_.reset();
    org_.reset();
  }

  void SetUp() override { scratch_ = testing::fresh_scratch_dir("options"); }
  void TearDown() override { fs::remove_all(scratch_); }

  static inline std::unique_ptr<fakeaws::FakeAws> demo_;
  static inline std::unique_ptr<fakeaws::FakeAws> org_;
  fs::path scratch_;
};

// Each case: the command line ({dir} the scratch folder, which holds a
// saved scan file scan.json), extra environment, the exit code, the
// sentence on standard error (doctor's failed check: on standard output),
// and whether no request may reach the endpoint.
TEST_F(OptionChecks, BadValuesAndMisspeltOptionsAreRefusedInOneSentenceBeforeAnyRequest) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string said;
    bool no_request = true;
    std::vector<std::string> env = {};
    bool org = false;
  };
  const std::vector<Case> cases = {
      // Numbers: decimal, in range, one sentence for every numeric option.
      {{"scan", "--workers", "50000"}, 2, "--workers takes a whole number from 1 to 64, not '50000'"},
      {{"scan", "--workers", ""}, 2, "--workers takes a whole number from 1 to 64, not ''"},
      {{"scan", "--workers", "0x10"}, 2, "--workers takes a whole number from 1 to 64, not '0x10'"},
      {{"scan", "--workers", "abc"}, 2, "--workers takes a whole number from 1 to 64, not 'abc'"},
      {{"scan", "--workers", "0"}, 2, "--workers takes a whole number from 1 to 64, not '0'"},
      {{"scan", "--discount-factor", ""}, 2, "--discount-factor takes a number from 0 to 1, not ''"},
      {{"scan", "--discount-factor", "1e-1"}, 2, "--discount-factor takes a number from 0 to 1, not '1e-1'"},
      {{"scan", "--discount-factor", "1.5"}, 2, "--discount-factor takes a number from 0 to 1, not '1.5'"},
      {{"scan", "--cur-lookback-days", "7d"},
       2,
       "--cur-lookback-days takes a whole number from 1 to 2147483647, not '7d'"},
      {{"history", "list", "--db", "{dir}/h.db", "--limit", "99999999999999999999"},
       2,
       "--limit takes a whole number from 0 to 9223372036854775807, not '99999999999999999999'"},
      {{"history", "show", "s", "--db", "{dir}/h.db", "--offset", "-1"},
       2,
       "--offset takes a whole number from 0 to 9223372036854775807, not '-1'"},
      {{"history", "link", "k.json", "--s3-store-bucket", "b", "--expires-in", "604801"},
       2,
       "--expires-in takes a whole number from 1 to 604800, not '604801'"},
      {{"dashboard", "{dir}/scan.json", "--no-open", "--port", "70000"},
       2,
       "--port takes a whole number from 1 to 65535, not '70000'"},
      // Names AWS would refuse, refused up front as iam-policy refuses them.
      {{"scan", "--s3-store", "--s3-store-bucket", "Bad_Bucket"},
       2,
       "--s3-store-bucket takes an S3 bucket name, not 'Bad_Bucket': an S3 bucket name is 3 to 63 lower-case "
       "letters, digits, dots and hyphens, beginning and ending with a letter or digit"},
      {{"scan", "--org", "--role-name", "bad role"},
       2,
       "--role-name takes an IAM role name, not 'bad role': an IAM role name is 1 to 64 letters, digits and "
       "+ = "
       ", . @ _ -"},
      {{"scan", "--org", "--external-id", "x"},
       2,
       "--external-id takes an external id, not 'x': an external id is 2 to 1224 letters, digits and + = , . "
       "@ : "
       "/ _ -"},
      {{"iam-policy", "--s3-store"}, 2, "--s3-store needs --s3-store-bucket BUCKET"},
      {{"iam-policy", "--member-role", "--management-account", "111111111111", "--role-name", "bad role"},
       2,
       "--role-name takes an IAM role name, not 'bad role'"},
      // A CUR option is refused without the table it reads, whatever its value.
      {{"scan", "--cur-lookback-days", "30"},
       2,
       "--cur-table and the other --cur-* options need --cur-database"},
      {{"doctor", "--cur-lookback-days", "31"},
       2,
       "--cur-table and the other --cur-* options need --cur-database"},
      {{"scan", "--cur-region", "us-east-1"}, 2, "--cur-table and the other --cur-* options need --cur-database"},
      {{"doctor", "--cur-region", "us-east-1"},
       2,
       "--cur-table and the other --cur-* options need --cur-database"},
      // The parser's complaints in words.
      {{"scan", "--outptu", "{dir}/o.json"}, 2, "unknown option --outptu: did you mean --output?"},
      {{"report", "{dir}/scan.json", "--fromat", "html"},
       2,
       "unknown option --fromat: did you mean --format?"},
      {{"scan", "--zzzzzz"}, 2, "unknown option --zzzzzz\n"},
      // A command name is read as option names are: a slip is named.
      {{"scna"}, 2, "unknown command 'scna': did you mean scan?\n"},
      {{"--quiet", "histroy", "list"}, 2, "unknown command 'histroy': did you mean history?\n"},
      {{"remed", "{dir}/scan.json"}, 2, "unknown command 'remed': did you mean remediate?\n"},
      {{"frobnicate"}, 2, "unknown command 'frobnicate' (commands: scan, "},
      {{"report", "{dir}/scan.json", "{dir}/other.json"}, 2, "unexpected argument '{dir}/other.json'"},
      {{"scan", "--tenant", "a", "--tenant", "b"}, 2, "--tenant was given more than once"},
      // doctor: nothing is reported before a usage error.
      {{"doctor", "--rules", "AWS-NOPE-001"}, 2, "Unknown rule id: AWS-NOPE-001"},
      // Every account excluded: nothing is left to scan, and that is said.
      {{"scan", "--org", "--rules", "AWS-EBS-001", "--exclude-accounts", kEveryOrgAccount},
       1,
       "No account is left to scan: --exclude-accounts names every active account of the organization",
       false,
       {},
       true},
  };

  std::ofstream(scratch_ / "scan.json") << R"({"tenant_id": "default", "findings": []})";
  for (const auto& c : cases) {
    const auto placed = [&](std::string text) {
      for (auto at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}"))
        text.replace(at, 5, scratch_.string());
      return text;
    };
    std::vector<std::string> args;
    for (const auto& arg : c.args) args.push_back(placed(arg));
    SCOPED_TRACE(args.front() + " " + (args.size() > 1 ? args[1] + " " + args.back() : ""));

    fakeaws::FakeAws& fake = c.org ? *org_ : *demo_;
    fake.clear_requests();
    auto env = testing::fake_aws_env(scratch_, fake.endpoint_url(), "us-east-1",
                                     c.org ? kOrgKeys : testing::FakeKeys{});
    env.insert(env.end(), c.env.begin(), c.env.end());
    const auto run = testing::run_program(CORVANE_EXE, args, env);

    EXPECT_EQ(run.status, c.status) << run.err << run.out;
    EXPECT_NE(run.err.find("corvane: error: " + placed(c.said)), std::string::npos) << run.err;
    if (c.status == 2) {
      EXPECT_NE(run.err.find(" --help' for usage."), std::string::npos) << run.err;
      EXPECT_EQ(run.out, "");  // doctor's checks line included
    }
    for (const char* parser_words : {"Could not convert", "were not expected", "was not expected", "At Most",
                                     "is required", "ValidationError", "[Option"})
      EXPECT_EQ(run.err.find(parser_words), std::string::npos) << run.err;
    if (c.no_request) {
      EXPECT_EQ(fake.requests().size(), 0u);
    }
  }
}

// Values at the ends of their ranges are taken as the number they spell.
TEST_F(OptionChecks, DecimalValuesInRangeAreTaken) {
  const auto run = [&](const std::vector<std::string>& args) {
    return testing::run_program(CORVANE_EXE, args, testing::fake_aws_env(scratch_, demo_->endpoint_url()));
  };
  for (const auto& workers : {"1", "64"}) {
    const auto dry = run({"scan", "--dry-run", "--workers", workers, "--discount-factor", ".5"});
    EXPECT_EQ(dry.status, 0) << workers << ": " << dry.err;
  }
  for (const auto& factor : {"0", "1", "0.3", "1."}) {
    const auto dry = run({"scan", "--dry-run", "--discount-factor", factor});
    EXPECT_EQ(dry.status, 0) << factor << ": " << dry.err;
  }

  // "016" is sixteen workers, not fourteen as an octal read would have it:
  // one rule in sixteen regions, whose listings wait until sixteen wait at
  // once, which only sixteen requests in flight together can bring about.
  fakeaws::FakeAws fake(testing::read_json_file(DEMO_ESTATE));
  fake.start();
  fakeaws::Fault sixteen;
  sixteen.kind = fakeaws::FaultKind::kGather;
  sixteen.service = "ec2";
  sixteen.operation = "describe_volumes";
  sixteen.gather = 16;
  sixteen.latency = std::chrono::seconds(30);  // bounds the wait should they never gather
  fake.add_fault(sixteen);
  const auto scan = testing::run_program(
      CORVANE_EXE,
      {"scan", "--rules", "AWS-EBS-001", "--workers", "016", "--region",
       "us-east-1,us-east-2,us-west-1,us-west-2,eu-west-1,eu-west-2,eu-west-3,eu-central-1,eu-north-1,"
       "ap-south-1,ap-northeast-1,ap-northeast-2,ap-southeast-1,ap-southeast-2,ca-central-1,sa-east-1"},
      testing::fake_aws_env(scratch_, fake.endpoint_url()));
  EXPECT_EQ(scan.status, 0) << scan.err;
  EXPECT_EQ(fake.max_concurrent_requests(), 16u);
}

// doctor calls STS in the region a scan would: a configured region that is
// no region fails the credentials check as it fails the scan.
TEST_F(OptionChecks, DoctorChecksTheCredentialsInTheRegionTheScanWouldUse) {
  const auto env = testing::fake_aws_env(scratch_, demo_->endpoint_url(), "mars!!");
  const auto scan = testing::run_program(CORVANE_EXE, {"scan", "--rules", "AWS-EBS-001"}, env);
  EXPECT_NE(scan.status, 0) << scan.err;
  const auto doctor = testing::run_program(CORVANE_EXE, {"doctor"}, env);
  EXPECT_EQ(doctor.status, 1) << doctor.err;
  EXPECT_NE(doctor.out.find("Credentials: FAILED"), std::string::npos) << doctor.out;
  EXPECT_EQ(doctor.out.find("Credentials: OK"), std::string::npos) << doctor.out;
}

}  // namespace
}  // namespace corvane
