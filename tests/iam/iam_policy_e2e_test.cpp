// `corvane iam-policy` run as a user runs it, and the demo estate scanned
// while the fake endpoint enforces the policy it generated: a call the
// policy does not allow is refused there as AWS would refuse it.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "corvane/base/json.h"
#include "tests/fakeaws/fake_aws.h"
#include "tests/fakeaws/iam_policy.h"
#include "tests/support/files.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// The account whose `iam_policy` each enforcing test sets. The org test also uses it as the
// management account, and the member role test expects it inside the trust principal's ARN.
constexpr const char* kAccount = "111111111111";
// Only the org test uses this, adding it to the estate as the member account that is reached
// through the role.
constexpr const char* kMember = "222222222222";
// The first test looks for the bucket's object ARN as a literal string, so renaming this bucket
// means changing that expected string too.
constexpr const char* kBucket = "corvane-scan-history";
// The report bucket granted by the `--cur` policy; `server_side` builds the report ARNs it checks
// from this name.
constexpr const char* kCurBucket = "cur-reports";
// The results ARN further down is spelled out from this location by hand, so the two must change
// together.
constexpr const char* kCurResults = "s3://athena-results/corvane/";
constexpr const char* kVolume = "vol-0a1b2c3d4e5f60001";  // the demo estate's unattached volume

// Only these three codes count as the endpoint refusing a call under the policy; a request failing
// with any other code never shows in `refusals()`.
bool is_refusal(const std::string& code) {
  return code == "AccessDenied" || code == "AccessDeniedException" || code == "UnauthorizedOperation";
}

// "account service.operation (code)" of every refused request.
std::vector<std::string> refusals(const fakeaws::FakeAws& fake) {
  std::vector<std::string> out;
  for (const auto& r : fake.requests())
    if (is_refusal(r.error_code))
      out.push_back(r.account + " " + r.service + "." + r.operation + " (" + r.error_code + ")");
  return out;
}

// Each line ends with a newline: no lines give "", which is what the never-refused tests compare
// against, and one refusal gives "acct svc.op (code)\n", as in the EIP test.
std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

// `fake_` stays null until `serve()` makes it, so `corvane()` is only valid after `serve()`;
// `offline()` runs need no endpoint at all.
class IamPolicyEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { scratch_ = testing::fresh_scratch_dir("iam-e2e"); }
  void TearDown() override {
    // The null check is needed because the offline-only tests never call `serve()`.
    if (fake_) fake_->stop();
    fs::remove_all(scratch_);
  }

  // Holds only the scratch-based clean environment, so no credentials or endpoint reach the
  // program.
  std::vector<std::string> base_env() const { return testing::clean_env(scratch_); }

  // corvane without credentials or an endpoint: iam-policy needs neither.
  testing::RunResult offline(const std::vector<std::string>& args) const {
    return testing::run_program(CORVANE_EXE, args, base_env());
  }

  // The policy `corvane iam-policy args` prints.
  Json generated(const std::vector<std::string>& args) const {
    // Prepends the subcommand and expects exit 0, so every caller gets a policy that the program
    // itself accepted for those flags.
    std::vector<std::string> full = {"iam-policy"};
    full.insert(full.end(), args.begin(), args.end());
    const auto run = offline(full);
    EXPECT_EQ(run.status, 0) << run.err;
    return parse_json(run.out);
  }

  // Serves `estate` in place of what was served before.
  void serve(const Json& estate) {
    // The old endpoint is destroyed before the new one is made, so a test that serves twice (plain
    // policy after CUR policy) never has two endpoints alive.
    fake_.reset();
    fake_ = std::make_unique<fakeaws::FakeAws>(estate);
    fake_->start();
  }

  testing::RunResult corvane(const std::vector<std::string>& args) const {
    // Points the program at the current endpoint, where `iam_policy` in the served estate is
    // enforced.
    return testing::run_program(CORVANE_EXE, args, testing::fake_aws_env(scratch_, fake_->endpoint_url()));
  }

  // Read afresh on each call, so each test edits its own copy of the estate.
  static Json demo_estate() { return testing::read_json_file(DEMO_ESTATE); }

  std::unique_ptr<fakeaws::FakeAws> fake_;
  fs::path scratch_;
};

TEST_F(IamPolicyEndToEnd, PrintsThePolicyTheTemplateOrTheMemberRole) {
  const auto plain = offline({"iam-policy"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  // Byte-for-byte against the checked-in default policy, and stderr must be empty, so any new
  // warning or reordering breaks this test.
  EXPECT_EQ(plain.out,
            testing::read_text_file(fs::path(SOURCE_DIR) / "corvane/iam/testdata/default_policy.json"));
  EXPECT_EQ(plain.err, "");

  const auto eip = offline({"iam-policy", "--rules", "AWS-EIP-001", "--no-pricing"});
  ASSERT_EQ(eip.status, 0) << eip.err;
  // With one rule and `--no-pricing`, only that rule's call plus regions, tags and caller identity
  // remain, expected in exactly this order.
  EXPECT_EQ(parse_json(eip.out)["Statement"][0]["Action"],
            Json::array({"ec2:DescribeAddresses", "ec2:DescribeRegions", "ec2:DescribeTags",
                         "sts:GetCallerIdentity"}));

  const auto cfn =
      offline({"iam-policy", "--cfn", "--role-name", "ScanRole", "--s3-store", "--s3-store-bucket", kBucket});
  ASSERT_EQ(cfn.status, 0) << cfn.err;
  // `rfind(..., 0) == 0` is a starts-with test: the template must open with its format version
  // line.
  EXPECT_EQ(cfn.out.rfind("AWSTemplateFormatVersion: '2010-09-09'\n", 0), 0u);
  // The role name becomes the default of a template parameter, matched with its indentation so it
  // isn't found elsewhere.
  EXPECT_NE(cfn.out.find("\n    Default: ScanRole\n"), std::string::npos);
  EXPECT_NE(cfn.out.find("\n                  - arn:aws:s3:::corvane-scan-history/*\n"), std::string::npos);

  const auto role = offline({"iam-policy", "--member-role", "--management-account", kAccount, "--role-name",
                             "ScanRole", "--external-id", "corvane-7f3a"});
  ASSERT_EQ(role.status, 0) << role.err;
  const Json result = parse_json(role.out);
  EXPECT_EQ(result["role_name"], "ScanRole");
  // The trust policy lets the management account's root assume the role, and only with the given
  // external id.
  EXPECT_EQ(result["trust_policy"]["Statement"][0]["Principal"]["AWS"], "arn:aws:iam::111111111111:root");
  EXPECT_EQ(result["trust_policy"]["Statement"][0]["Condition"]["StringEquals"]["sts:ExternalId"],
            "corvane-7f3a");
  // A pinned count: adding or removing any action in the member role's permissions changes it.
  EXPECT_EQ(result["permissions_policy"]["Statement"][0]["Action"].size(), 98u);
}

TEST_F(IamPolicyEndToEnd, CurWithoutItsLocationsSaysWhichGrantsAreMissing) {
  // `--cur` without locations still exits 0, with just one statement, and names on stderr each
  // grant it could not write.
  const auto bare = offline({"iam-policy", "--cur"});
  ASSERT_EQ(bare.status, 0) << bare.err;
  EXPECT_EQ(parse_json(bare.out)["Statement"].size(), 1u);
  EXPECT_NE(bare.err.find("warning: no --cur-bucket: the policy grants no read of the report's objects "
                          "(s3:GetBucketLocation, s3:GetObject, s3:ListBucket)"),
            std::string::npos)
      << bare.err;
  EXPECT_NE(bare.err.find("warning: no --cur-output-location: "), std::string::npos) << bare.err;

  const auto named = offline({"iam-policy", "--cur", "--cur-bucket", "cur-reports", "--cur-output-location",
                              "s3://athena-results/corvane/"});
  ASSERT_EQ(named.status, 0) << named.err;
  EXPECT_EQ(named.err, "");
  const Json statements = parse_json(named.out)["Statement"];
  // With both locations named there are three statements: the base one, the report bucket with its
  // objects, and the results bucket with only the `corvane/` prefix's objects.
  ASSERT_EQ(statements.size(), 3u);
  EXPECT_EQ(statements[1]["Resource"],
            Json::array({"arn:aws:s3:::cur-reports", "arn:aws:s3:::cur-reports/*"}));
  EXPECT_EQ(statements[2]["Resource"],
            Json::array({"arn:aws:s3:::athena-results", "arn:aws:s3:::athena-results/corvane/*"}));
}

// Each case must exit 2, print nothing on stdout, show the generic error prefix and contain its
// message; for a bad value the message is that value in single quotes.
TEST_F(IamPolicyEndToEnd, BadInputIsAUsageErrorNamingTheValueWithNothingOnStandardOutput) {
  // Said in the options' terms, as the scan says it.
  const std::string missing_bucket = "--s3-store needs --s3-store-bucket BUCKET";
  const struct {
    std::vector<std::string> args;
    std::string message;  // in the error line
  } cases[] = {
      {{"--s3-store"}, "corvane: error: " + missing_bucket},
      {{"--s3-store", "--s3-store-bucket", ""}, "corvane: error: " + missing_bucket},
      {{"--s3-store", "--s3-store-bucket", "*"}, "'*'"},
      {{"--s3-store", "--s3-store-bucket", "logs*"}, "'logs*'"},
      {{"--s3-store", "--s3-store-bucket", "My Bucket"}, "'My Bucket'"},
      {{"--cfn", "--s3-store", "--s3-store-bucket", "*"}, "'*'"},
      {{"--s3-store-bucket", kBucket}, "--s3-store-bucket is used with --s3-store"},
      {{"--member-role", "--management-account", "12345"}, "'12345'"},
      {{"--member-role", "--management-account", "1234567890123"}, "'1234567890123'"},
      {{"--member-role"}, "--member-role needs --management-account ID"},
      {{"--member-role", "--management-account", kAccount, "--role-name", "a:b"}, "'a:b'"},
      {{"--cfn", "--role-name", "ops\n  Evil: x"}, "'ops"},
      {{"--member-role", "--management-account", kAccount, "--external-id", "has space"}, "'has space'"},
      {{"--member-role", "--management-account", kAccount, "--rules", "AWS-EIP-001"},
       "--rules does not apply"},
      {{"--management-account", kAccount}, "--management-account is used with --member-role"},
      {{"--external-id", "x1"}, "--external-id is used with --member-role"},
      {{"--role-name", "ScanRole"}, "--role-name is used with --cfn or --member-role"},
      {{"--cfn", "--org"}, "--org does not apply to --cfn"},
      {{"--rules", "AWS-EIP-01"}, "Unknown rule id(s): AWS-EIP-01 "},
      {{"--rules", "AWS-EIP-001,AWS-NOPE-001,AWS-X-1"}, "Unknown rule id(s): AWS-NOPE-001, AWS-X-1 "},
      {{"--rules", ","}, "--rules needs at least one rule id"},
      {{"--cur-bucket", "cur-reports"}, "--cur-bucket is used with --cur"},
      {{"--cur", "--cur-output-location", "s3://athena-results/*"}, "'s3://athena-results/*'"},
      {{"--cur", "--cur-bucket", "Reports"}, "'Reports'"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"iam-policy"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto run = offline(args);
    // Names the failing case by its last argument, which is usually the offending value.
    const std::string shown = c.args.empty() ? "" : c.args.back();
    EXPECT_EQ(run.status, 2) << shown << "\n" << run.err;
    EXPECT_EQ(run.out, "") << shown;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << shown << "\n" << run.err;
    EXPECT_NE(run.err.find("corvane: error: "), std::string::npos) << shown;
  }
}

// The default generated policy is installed on the account and enforced by the endpoint. More than
// 50 requests shows the scan did real work, so "no refusals" is not passed by a scan that barely
// called anything.
TEST_F(IamPolicyEndToEnd, TheDemoScanUnderItsGeneratedPolicyIsNeverRefused) {
  Json estate = demo_estate();
  estate["accounts"][kAccount]["iam_policy"] = generated({});
  serve(estate);
  const auto run = corvane({"scan", "--format", "json"});
  // The refusals are checked before the status so they are reported even when the `ASSERT` below
  // stops the test.
  EXPECT_EQ(joined(refusals(*fake_)), "");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(parse_json(run.out)["failed_rules"], Json::array()) << run.err;
  EXPECT_GT(fake_->requests().size(), 50u);
}

TEST_F(IamPolicyEndToEnd, APolicyForOtherRulesIsRefusedWhereItFallsShort) {
  // The enforcement itself: a policy for one rule lets that rule through and
  // refuses the others' calls.
  Json estate = demo_estate();
  // A policy for `AWS-EIP-001` alone is served, so every other rule's calls fall outside it.
  estate["accounts"][kAccount]["iam_policy"] = generated({"--rules", "AWS-EIP-001"});
  serve(estate);
  const auto only_eip = corvane({"scan", "--rules", "AWS-EIP-001", "--format", "json"});
  ASSERT_EQ(only_eip.status, 0) << only_eip.err;
  EXPECT_EQ(parse_json(only_eip.out)["failed_rules"], Json::array());
  // Only the envelope's optional spend share, which that rule's policy does
  // not grant, is refused (and the scan goes on without it).
  EXPECT_EQ(joined(refusals(*fake_)),
            std::string(kAccount) + " ce.get_cost_and_usage (AccessDeniedException)\n");

  // Cleared so the next refusals belong only to the volume scan.
  fake_->clear_requests();
  const auto volumes = corvane({"scan", "--rules", "AWS-EBS-001", "--format", "json"});
  // Only a non-zero status is required; the exact code is left open.
  EXPECT_NE(volumes.status, 0);
  EXPECT_NE(
      joined(refusals(*fake_)).find(std::string(kAccount) + " ec2.describe_volumes (UnauthorizedOperation)"),
      std::string::npos)
      << joined(refusals(*fake_));
}

TEST_F(IamPolicyEndToEnd, TheHistoryStoreSavesListsAndDeletesUnderItsBucketStatement) {
  Json estate = demo_estate();
  estate["accounts"][kAccount]["iam_policy"] = generated({"--s3-store", "--s3-store-bucket", kBucket});
  estate["buckets"] = Json{{kBucket, Json::object()}, {"other-bucket", Json::object()}};
  // The history lives in eu-west-1, where the demo estate answers no S3
  // listing of its own, so the endpoint keeps the bucket's objects.
  Json& locations = estate["accounts"][kAccount]["regions"]["us-east-1"]["s3"]["get_bucket_location"];
  // Placed first in the match list so it is tried before the estate's existing location replies,
  // which would otherwise answer for this bucket.
  locations.insert(locations.begin(),
                   Json{{"match", {{"Bucket", kBucket}}}, {"reply", {{"LocationConstraint", "eu-west-1"}}}});
  serve(estate);
  const std::vector<std::string> store = {"--s3-store-bucket", kBucket, "--tenant", "acme"};
  auto scan =
      corvane({"scan", "--format", "json", "--s3-store", "--s3-store-bucket", kBucket, "--tenant", "acme"});
  ASSERT_EQ(scan.status, 0) << scan.err;
  auto listed = corvane({"history", "list", "--s3-store-bucket", kBucket, "--tenant", "acme"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  const Json scans = parse_json(listed.out);
  ASSERT_EQ(scans.size(), 1u) << listed.out;
  auto deleted = corvane({"history", "delete", scans[0]["s3_key"].get<std::string>(), "--s3-store-bucket",
                          kBucket, "--tenant", "acme"});
  EXPECT_EQ(deleted.status, 0) << deleted.err;
  EXPECT_EQ(joined(refusals(*fake_)), "");

  // The store asked its bucket's region, and deleted, with the grant.
  std::set<std::string> sent;
  // The set records each operation once per kind, so `count() == 1` below means it was sent at
  // least once to the history bucket.
  for (const auto& r : fake_->requests())
    if (r.service == "s3" && r.params.value("Bucket", "") == kBucket) sent.insert(r.operation);
  for (const char* operation :
       {"get_bucket_location", "put_object", "head_object", "list_objects_v2", "delete_object"})
    EXPECT_EQ(sent.count(operation), 1u) << operation;

  // The same grant does not reach another bucket: the delete's look-up is
  // refused there, and nothing is deleted.
  fake_->clear_requests();
  // `other-bucket` exists in the estate but is outside the statement, so the look-up before the
  // delete is refused.
  auto elsewhere = corvane(
      {"history", "delete", "scans/acme/x.json", "--s3-store-bucket", "other-bucket", "--tenant", "acme"});
  EXPECT_NE(elsewhere.status, 0);
  EXPECT_NE(joined(refusals(*fake_)).find(std::string(kAccount) + " s3.head_object (AccessDenied)"),
            std::string::npos)
      << joined(refusals(*fake_));
  // Proves the refused look-up stopped the delete: no `delete_object` went out at all.
  for (const auto& r : fake_->requests()) EXPECT_NE(r.operation, "delete_object");
}

// The demo estate with a CUR table in Athena: the table check, the total
// and the resource cost lookup answer, the lookup with one unattached volume.
Json with_cur_table(Json estate) {
  // Each canned reply is matched by substrings of the query: "LIMIT 1" for the table check,
  // "'Tax'" for the total, and "GROUP BY" for the per-resource lookup, whose one row is for
  // `kVolume`.
  estate["athena_queries"] = Json::array({
      {{"sql_contains", Json::array({"LIMIT 1"})}, {"rows", Json::array({Json::array({"1"})})}},
      {{"sql_contains", Json::array({"'Tax'"})}, {"rows", Json::array({Json::array({"600"})})}},
      {{"sql_contains", Json::array({"GROUP BY"})},
       {"rows", Json::array({Json::array(
                    {kVolume, "60.0", "30.0", "EBS:VolumeUsage.gp2", "OnDemand", "us-east-1"})})},
       {"rows_in_sql", true}},
  });
  return estate;
}

// The finding of `rule_id` on `resource_id` in a scan envelope.
Json finding_of(const Json& envelope, const std::string& rule_id, const std::string& resource_id) {
  // The first matching finding wins; with none it returns an empty `Json()`, so expectations on it
  // fail.
  for (const auto& f : envelope["findings"])
    if (f["rule_id"] == rule_id && f["resource_id"] == resource_id) return f;
  return Json();
}

// Requests of `service`.`operation` the endpoint answered without an error.
std::size_t answered(const fakeaws::FakeAws& fake, const std::string& service, const std::string& operation) {
  // Refused or failed requests are not counted, so a count shows calls that actually went through.
  std::size_t n = 0;
  for (const auto& r : fake.requests())
    n += r.service == service && r.operation == operation && r.error_code.empty() ? 1 : 0;
  return n;
}

TEST_F(IamPolicyEndToEnd, TheDemoScanWithCurCostsUnderTheCurPolicyIsNeverRefused) {
  const std::vector<std::string> cur_scan = {
      "scan",      "--format",     "json",      "--cur-database",
      "cur_db",    "--cur-table",  "cur_table", "--cur-output-location",
      kCurResults, "--cur-region", "us-east-1"};
  Json estate = with_cur_table(demo_estate());
  const Json policy = generated({"--cur", "--cur-bucket", kCurBucket, "--cur-output-location", kCurResults});
  estate["accounts"][kAccount]["iam_policy"] = policy;
  serve(estate);
  const auto run = corvane(cur_scan);
  EXPECT_EQ(joined(refusals(*fake_)), "");
  ASSERT_EQ(run.status, 0) << run.err;
  const Json envelope = parse_json(run.out);
  EXPECT_EQ(envelope["failed_rules"], Json::array()) << run.err;
  // The three queries went through the check and their costs were applied.
  EXPECT_EQ(answered(*fake_, "athena", "start_query_execution"), 3u);
  // "1 of" says the CUR priced one resource, the single row in the lookup.
  EXPECT_NE(run.err.find("Actual costs from the CUR: 1 of "), std::string::npos) << run.err;
  const Json volume = finding_of(envelope, "AWS-EBS-001", kVolume);
  EXPECT_EQ(volume["pricing_basis"], "cur-amortized") << volume.dump();
  EXPECT_EQ(volume["estimated_monthly_waste_usd"], 30.44);

  // Athena reads the report and writes each query's results with the
  // caller's rights, inside AWS, where this endpoint cannot see them. What
  // it would touch for these queries, by its documentation, is granted; the
  // same on another prefix of the results bucket is not.
  Json document = {{"accounts", {{kAccount, {{"iam_policy", policy}}}}}};
  const auto grant = fakeaws::take_iam_policies(document).at(kAccount);
  // Must match `kCurResults` turned into an ARN.
  const std::string results = "arn:aws:s3:::athena-results/corvane/";  // kCurResults
  const std::string report = std::string("arn:aws:s3:::") + kCurBucket;
  const struct {
    const char* action;
    std::string resource;
    bool allowed;
  } server_side[] = {
      {"s3:GetBucketLocation", report, true},
      {"s3:ListBucket", report, true},
      {"s3:GetObject", report + "/cur/cur_table/year=2026/month=12/part-0.parquet", true},
      {"s3:GetBucketLocation", "arn:aws:s3:::athena-results", true},
      {"s3:PutObject", results + "q-1.csv", true},
      {"s3:PutObject", results + "q-1.csv.metadata", true},
      {"s3:GetObject", results + "q-1.csv", true},
      {"s3:AbortMultipartUpload", results + "q-1.csv", true},
      {"s3:PutObject", "arn:aws:s3:::athena-results/other/q-1.csv", false},
      {"s3:PutObject", report + "/q-1.csv", false},
  };
  for (const auto& access : server_side)
    EXPECT_EQ(fakeaws::policy_allows(grant, access.action, access.resource), access.allowed)
        << access.action << " " << access.resource;

  // Under a policy without the CUR group the queries are refused and the
  // scan says its costs are incomplete.
  Json plain = with_cur_table(demo_estate());
  // The same CUR estate under the default policy, which has no CUR group.
  plain["accounts"][kAccount]["iam_policy"] = generated({});
  serve(plain);
  const auto refused = corvane(cur_scan);
  // Exit 3 is a partial result: the scan still prints an envelope, and `CUR-ENRICHMENT` is its
  // failed rule.
  EXPECT_EQ(refused.status, 3) << refused.err;
  EXPECT_NE(joined(refusals(*fake_))
                .find(std::string(kAccount) + " athena.start_query_execution (AccessDeniedException)"),
            std::string::npos)
      << joined(refusals(*fake_));
  EXPECT_EQ(parse_json(refused.out)["failed_rules"][0]["rule_id"], "CUR-ENRICHMENT") << refused.out;
}

TEST_F(IamPolicyEndToEnd, TheDemoScanIngestingNativeRecommendationsUnderTheIngestionPolicyIsNeverRefused) {
  const std::vector<std::string> ingest_scan = {"scan", "--format", "json", "--ingest",
                                                "compute-optimizer,cost-hub"};
  Json estate = demo_estate();
  estate["accounts"][kAccount]["iam_policy"] = generated({"--ingestion"});
  serve(estate);
  const auto run = corvane(ingest_scan);
  EXPECT_EQ(joined(refusals(*fake_)), "");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(parse_json(run.out)["failed_rules"], Json::array()) << run.err;
  // At least once each, since these calls may repeat; the cost hub listing is expected exactly
  // once.
  for (const char* operation : {"get_ec2_instance_recommendations", "get_ebs_volume_recommendations",
                                "get_lambda_function_recommendations"})
    EXPECT_GE(answered(*fake_, "compute-optimizer", operation), 1u) << operation;
  EXPECT_EQ(answered(*fake_, "cost-optimization-hub", "list_recommendations"), 1u);
  // Two recommendations merged into findings shows the ingested data was used, not just fetched.
  EXPECT_NE(run.err.find("Ingested: 2 merged, "), std::string::npos) << run.err;

  // Without the ingestion group both sources are refused and named.
  Json plain = demo_estate();
  plain["accounts"][kAccount]["iam_policy"] = generated({});
  serve(plain);
  const auto refused = corvane(ingest_scan);
  // Exit 3 with the two sources themselves as failed rules, named as `--ingest` names them.
  EXPECT_EQ(refused.status, 3) << refused.err;
  const Json partial = parse_json(refused.out);
  std::set<std::string> failed;
  for (const auto& f : partial["failed_rules"]) failed.insert(f["rule_id"].get<std::string>());
  EXPECT_EQ(failed, (std::set<std::string>{"compute-optimizer", "cost-hub"})) << refused.out;
  EXPECT_NE(joined(refusals(*fake_))
                .find(std::string(kAccount) +
                      " cost-optimization-hub.list_recommendations (AccessDeniedException)"),
            std::string::npos)
      << joined(refusals(*fake_));
}

TEST_F(IamPolicyEndToEnd, AnOrganizationScanUnderTheOrgPolicyAndTheMemberRolePolicy) {
  // The member role's policy is the same for every scan: it also covers the
  // native recommendations each member reads with its own session.
  const struct {
    std::string what;
    std::vector<std::string> policy_flags;  // of the management account's policy
    std::vector<std::string> scan_flags;
  } cases[] = {
      {"plain", {"--org"}, {}},
      {"ingestion and CUR",
       {"--org", "--ingestion", "--cur", "--cur-bucket", kCurBucket, "--cur-output-location", kCurResults},
       {"--ingest", "compute-optimizer,cost-hub", "--cur-database", "cur_db", "--cur-table", "cur_table",
        "--cur-output-location", kCurResults}},
  };
  // Generated once for both cases, since the member role's policy does not depend on the scan's
  // flags.
  const Json role =
      generated({"--member-role", "--management-account", kAccount, "--external-id", "corvane-demo-7f3a"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The CUR table is served even in the plain case; it is queried only when the scan flags ask
    // for it.
    Json estate = with_cur_table(demo_estate());
    Json& management = estate["accounts"][kAccount];
    management["iam_policy"] = generated(c.policy_flags);
    Json member = Json::object();
    member["name"] = "member";
    member["role"] = Json{{"name", "CorvaneReadOnly"}, {"external_id", "corvane-demo-7f3a"}};
    // The member answers the same regional calls as the management account, under the member
    // role's permissions.
    member["regions"] = management["regions"];
    member["iam_policy"] = role["permissions_policy"];
    // The member is reached through the role named here with the matching external id, which the
    // scan passes by `--external-id`.
    estate["accounts"][kMember] = member;
    estate["organization"] = Json{{"management_account", kAccount}};
    serve(estate);

    std::vector<std::string> args = {"scan",     "--org", "--external-id", "corvane-demo-7f3a",
                                     "--format", "json"};
    args.insert(args.end(), c.scan_flags.begin(), c.scan_flags.end());
    const auto run = corvane(args);
    EXPECT_EQ(joined(refusals(*fake_)), "");
    ASSERT_EQ(run.status, 0) << run.err;
    const Json envelope = parse_json(run.out);
    EXPECT_EQ(envelope["failed_accounts"], Json::array()) << run.err;
    EXPECT_EQ(envelope["failed_rules"], Json::array()) << run.err;
    std::set<std::string> accounts, ingested, queried;
    // Collects which accounts sent any request, any cost hub request, and any Athena request.
    for (const auto& r : fake_->requests()) {
      accounts.insert(r.account);
      if (r.service == "cost-optimization-hub") ingested.insert(r.account);
      if (r.service == "athena") queried.insert(r.account);
    }
    // Both accounts were scanned, and no other account was touched.
    EXPECT_EQ(accounts, (std::set<std::string>{kAccount, kMember}));
    if (!c.scan_flags.empty()) {
      EXPECT_EQ(ingested, (std::set<std::string>{kAccount, kMember}));
      // Only the management account queries Athena, while both accounts ingest recommendations
      // with their own sessions.
      EXPECT_EQ(queried, (std::set<std::string>{kAccount}));  // the report is the payer's
      EXPECT_NE(run.err.find("Actual costs from the CUR: "), std::string::npos) << run.err;
      EXPECT_EQ(answered(*fake_, "athena", "start_query_execution"), 3u);
    }
  }
}

}  // namespace
}  // namespace corvane
