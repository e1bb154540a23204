#include "corvane/cli/account_scanner.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <stdexcept>

namespace corvane::cli {
namespace {

// Answers STS GetCallerIdentity with `answer` and records the regions asked.
class FakeSts : public aws::sdk::Client {
 public:
  FakeSts(Json answer, std::string region) : answer_(std::move(answer)), region_(std::move(region)) {}
  const std::string& service_name() const override { return service_; }
  const std::string& region() const override { return region_; }
  Json call(const std::string& operation, const Json&) override {
    if (operation != "get_caller_identity") throw std::logic_error("unexpected " + operation);
    return answer_;
  }
  bool can_paginate(const std::string&) const override { return false; }
  aws::sdk::PaginatorSpec paginator_spec(const std::string&) const override { return {}; }
  std::string generate_presigned_url(const std::string&, const Json&, int) override { return ""; }

 private:
  Json answer_;
  std::string service_ = "sts";
  std::string region_;
};

class FakeSession : public AwsSessionInterface {
 public:
  explicit FakeSession(std::optional<std::string> region, Json identity = Json{{"Account", "123456789012"}})
      : region_(std::move(region)), identity_(std::move(identity)) {}
  std::unique_ptr<aws::sdk::Client> client(const std::string& service,
                                           const aws::sdk::ClientOptions& options) const override {
    clients.push_back(service + "@" + options.region_name.value_or(region_.value_or("")));
    return std::make_unique<FakeSts>(identity_, options.region_name.value_or(""));
  }
  const std::optional<std::string>& region_name() const override { return region_; }
  mutable std::vector<std::string> clients;

 private:
  std::optional<std::string> region_;
  Json identity_;
};

// What one rule run saw.
struct RuleRun {
  std::string rule_id, region, tenant, account;
  TimePoint scan_time;
};

// A rule that records its runs and yields one finding per run, or throws in
// the regions listed in `fail_in`.
class RecordingRule : public BaseRule {
 public:
  RecordingRule(std::string id, bool global, std::vector<RuleRun>& runs, std::set<std::string> fail_in = {})
      : runs_(runs), fail_in_(std::move(fail_in)) {
    descriptor_.rule_id = std::move(id);
    descriptor_.resource_type = "ec2:volume";
    descriptor_.is_global = global;
  }
  const RuleDescriptor& descriptor() const override { return descriptor_; }
  std::vector<Finding> scan(const AwsSessionInterface&, const std::string& region,
                            const std::string& tenant_id, const ScanOptions& options) const override {
    runs_.push_back({rule_id(), region, tenant_id, options.account_id, options.effective_scan_time()});
    if (fail_in_.count(region)) throw std::runtime_error("AccessDenied in " + region);
    FindingData data;
    data.tenant_id = tenant_id;
    data.cloud = Cloud::AWS;
    data.account_id = options.account_id;
    data.region = region;
    data.resource_id = "vol-" + region;
    data.resource_type = "ec2:volume";
    data.rule_id = rule_id();
    data.category = Category::ORPHANED;
    data.confidence = Confidence::HIGH;
    data.blast_radius = BlastRadiusLevel::LOW;
    return {Finding(std::move(data))};
  }
  Remediation generate_remediation(const Finding&) const override { return {}; }
  BlastRadiusLevel assess_blast_radius(const AwsSessionInterface&, const Json&,
                                       const std::string&) const override {
    return BlastRadiusLevel::LOW;
  }

 private:
  RuleDescriptor descriptor_;
  std::vector<RuleRun>& runs_;
  std::set<std::string> fail_in_;
};

TEST(AccountScanner, RunsEveryRuleInEveryRegionAndAccountWideRulesOnceInTheFirst) {
  std::vector<RuleRun> runs;
  FakeSession session(std::string("eu-west-1"));
  AWSScanner scanner(session,
                     {std::make_shared<RecordingRule>("AWS-EBS-001", false, runs),
                      std::make_shared<RecordingRule>("AWS-CT-001", true, runs)},
                     nullptr, nullptr, "acme");
  std::vector<std::pair<std::string, std::string>> progress;
  AccountScanOptions options;
  options.scan_time = parse_iso("2026-03-01T12:00:00+00:00");
  const auto outcome = scanner.scan_with_status(
      std::vector<std::string>{"us-west-2", "ap-south-1", "us-west-2"},
      [&](const std::string& rule, const std::string& region) { progress.emplace_back(rule, region); },
      options);

  const std::vector<std::pair<std::string, std::string>> expected = {
      {"AWS-EBS-001", "us-west-2"}, {"AWS-CT-001", "us-west-2"}, {"AWS-EBS-001", "ap-south-1"}};
  EXPECT_EQ(progress, expected);
  ASSERT_EQ(runs.size(), 3u);
  for (const auto& run : runs) {
    EXPECT_EQ(run.tenant, "acme");
    EXPECT_EQ(run.account, "123456789012");  // from STS
    EXPECT_EQ(run.scan_time, *options.scan_time);
  }
  EXPECT_EQ(outcome.regions, (std::vector<std::string>{"us-west-2", "ap-south-1"}));
  EXPECT_EQ(outcome.account_id, "123456789012");
  ASSERT_EQ(outcome.findings.size(), 3u);
  EXPECT_EQ(outcome.findings[2].region, "ap-south-1");
  EXPECT_TRUE(outcome.failed_rules.empty());
  // STS is asked once, in the first region.
  EXPECT_EQ(session.clients, (std::vector<std::string>{"sts@us-west-2"}));
}

TEST(AccountScanner, ARuleFailureIsRecordedAndTheScanGoesOn) {
  std::vector<RuleRun> runs;
  FakeSession session(std::string("us-east-1"));
  AWSScanner scanner(session, {std::make_shared<RecordingRule>("AWS-EBS-001", false, runs,
                                                               std::set<std::string>{"eu-west-1"}),
                               std::make_shared<RecordingRule>("AWS-SNAP-001", false, runs)});
  AccountScanOptions options;
  options.account_id = "999999999999";
  const auto outcome =
      scanner.scan_with_status(std::vector<std::string>{"eu-west-1", "us-east-1"}, nullptr, options);

  EXPECT_EQ(runs.size(), 4u);
  ASSERT_EQ(outcome.failed_rules.size(), 1u);
  EXPECT_EQ(outcome.failed_rules[0], (RuleFailure{"AWS-EBS-001", "eu-west-1", "AccessDenied in eu-west-1"}));
  EXPECT_EQ(outcome.failed_rules[0].to_dict().dump(),
            R"({"rule_id":"AWS-EBS-001","region":"eu-west-1","error":"AccessDenied in eu-west-1"})");
  EXPECT_EQ(outcome.findings.size(), 3u);
  EXPECT_TRUE(session.clients.empty());  // the account id was given: no STS call
  for (const auto& finding : outcome.findings) EXPECT_EQ(finding.account_id, "999999999999");
}

TEST(AccountScanner, RegionsDefaultToTheSessionsThenUsEast1) {
  struct Case {
    std::optional<std::string> session_region;
    std::optional<std::vector<std::string>> requested;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {std::string("eu-central-1"), std::nullopt, {"eu-central-1"}},
      {std::string("eu-central-1"), std::vector<std::string>{}, {"eu-central-1"}},
      {std::nullopt, std::nullopt, {"us-east-1"}},
      {std::string(""), std::nullopt, {"us-east-1"}},
      {std::nullopt, std::vector<std::string>{"sa-east-1", "", "sa-east-1"}, {"sa-east-1"}},
  };
  for (const auto& c : cases) {
    FakeSession session(c.session_region);
    AWSScanner scanner(session, {});
    EXPECT_EQ(scanner.resolve_regions(c.requested), c.expected);
  }
}

TEST(AccountScanner, AnAccountThatCannotBeIdentifiedIsNotScanned) {
  std::vector<RuleRun> runs;
  FakeSession session(std::string("us-east-1"), Json{{"UserId", "x"}});
  AWSScanner scanner(session, {std::make_shared<RecordingRule>("AWS-EBS-001", false, runs)});
  EXPECT_THROW(scanner.scan_with_status(), std::runtime_error);
  EXPECT_TRUE(runs.empty());
}

}  // namespace
}  // namespace corvane::cli
