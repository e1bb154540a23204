/*
 * Tests AWSScanner against fake sessions and rules. FakeSession returns an STS fake and logs every
 * client it hands out as "service@region". RecordingRule and MixedRule stand in for rules;
 * MixedRule can be held by a Gate so that, on a pool, the first serial run ends last.
 * ListingSession counts EC2 requests per region to show how reads are shared and when they are
 * sent again. Seen reduces an outcome to strings so that a serial scan and a pool scan can be
 * compared exactly.
 */
#include "corvane/cli/account_scanner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>

#include "corvane/base/work_pool.h"
#include "corvane/providers/aws/sdk/errors.h"

namespace corvane::cli {
namespace {

// Answers STS GetCallerIdentity with `answer` and records the regions asked.
class FakeSts : public aws::sdk::Client {
 public:
  FakeSts(Json answer, std::string region) : answer_(std::move(answer)), region_(std::move(region)) {}
  const std::string& service_name() const override { return service_; }
  const std::string& region() const override { return region_; }
  // Any operation other than get_caller_identity throws, so a scanner that used this client for
  // anything else would fail the test loudly.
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
  // By default the identity carries "Account" "123456789012", which the tests expect when no
  // account id is given in the options.
  explicit FakeSession(std::optional<std::string> region, Json identity = Json{{"Account", "123456789012"}})
      : region_(std::move(region)), identity_(std::move(identity)) {}
  std::unique_ptr<aws::sdk::Client> client(const std::string& service,
                                           const aws::sdk::ClientOptions& options) const override {
    // The logged region is the one the scanner asked for, or the session's own when the options
    // leave it unset. That lets a test check which region STS was asked in.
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

// A finding of `rule_id` on `resource_id` in `region`.
Finding finding_of(const std::string& rule_id, const std::string& region, const std::string& resource_id,
                   const std::string& resource_type, const std::string& tenant_id, const std::string& account_id) {
  FindingData data;
  data.tenant_id = tenant_id;
  data.cloud = Cloud::AWS;
  data.account_id = account_id;
  data.region = region;
  data.resource_id = resource_id;
  data.resource_type = resource_type;
  data.rule_id = rule_id;
  data.category = Category::ORPHANED;
  data.confidence = Confidence::HIGH;
  data.blast_radius = BlastRadiusLevel::LOW;
  return Finding(std::move(data));
}

// A rule that records its runs and yields one finding per run, or throws in
// the regions listed in `fail_in`.
class RecordingRule : public BaseRule {
 public:
  // `runs` is a shared vector that the rule appends to from scan(). It is pushed to without a
  // lock, and the tests that use this rule pass no pool.
  RecordingRule(std::string id, bool global, std::vector<RuleRun>& runs, std::set<std::string> fail_in = {})
      : runs_(runs), fail_in_(std::move(fail_in)) {
    descriptor_.rule_id = std::move(id);
    descriptor_.resource_type = "ec2:volume";
    descriptor_.is_global = global;
  }
  const RuleDescriptor& descriptor() const override { return descriptor_; }
  std::vector<Finding> scan(const AwsSessionInterface&, const std::string& region,
                            const std::string& tenant_id, const ScanOptions& options) const override {
    // The run is recorded before any failure check, so failed runs also appear in `runs`.
    runs_.push_back({rule_id(), region, tenant_id, options.account_id, options.effective_scan_time()});
    // The throw comes before any finding is built, so a failing run yields no finding.
    if (fail_in_.count(region)) throw std::runtime_error("AccessDenied in " + region);
    // The resource id is "vol-" followed by the region, giving one distinct finding per successful
    // run.
    return {finding_of(rule_id(), region, "vol-" + region, "ec2:volume", tenant_id, options.account_id)};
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

// Runs that end in an order of their own choosing: the run `hold` (the
// first of a serial scan) waits until every other run has ended, so on a
// pool it ends last.
struct Gate {
  // This is the first run of the serial order in the pool test: the first rule in the first
  // region.
  std::string hold = "AWS-EBS-001@us-east-1";
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t ended = 0;
  std::size_t total = 0;

  // Called at the start of each run; `hold` waits (bounded, so a scanner
  // that never runs the others fails rather than hangs) until the others
  // have been reported finished, not merely returned from the rule.
  void enter(const std::string& run) {
    if (run != hold) return;
    std::unique_lock<std::mutex> guard(mutex);
    // ended + 1 == total means every other run has already called leave() from on_finished. The
    // wait is bounded at 20 seconds and its result is ignored, so a scanner that never runs the
    // others ends the test with a failed ordering check instead of a hang.
    changed.wait_for(guard, std::chrono::seconds(20), [&] { return ended + 1 == total; });
  }
  void leave() {
    const std::lock_guard<std::mutex> guard(mutex);
    ++ended;
    changed.notify_all();
  }
};

// Two findings a run; throws in `fail_in`, skips a resource in `skip_in`.
// Safe on several threads: it keeps nothing but the optional gate.
class MixedRule : public BaseRule {
 public:
  MixedRule(std::string id, bool global, std::set<std::string> fail_in, std::set<std::string> skip_in,
            Gate* gate)
      : fail_in_(std::move(fail_in)), skip_in_(std::move(skip_in)), gate_(gate) {
    descriptor_.rule_id = std::move(id);
    descriptor_.resource_type = "ec2:volume";
    descriptor_.is_global = global;
  }
  const RuleDescriptor& descriptor() const override { return descriptor_; }
  std::vector<Finding> scan(const AwsSessionInterface&, const std::string& region,
                            const std::string& tenant_id, const ScanOptions& options) const override {
    // The gate key is "rule@region", the same form the progress lists use.
    if (gate_ != nullptr) gate_->enter(rule_id() + "@" + region);
    // A throw here comes before any finding is made, so that run contributes only a failure.
    if (fail_in_.count(region)) throw std::runtime_error("Throttling in " + region);
    // One skip makes the run partial. Its failure error then reads "1 resource(s) skipped:
    // DescribeTags failed" while its two findings are kept.
    if (skip_in_.count(region) && options.skipped) options.skipped->add("vol-unread", "DescribeTags failed");
    std::vector<Finding> out;
    for (const char* suffix : {"a", "b"}) {
      FindingData data;
      data.tenant_id = tenant_id;
      data.cloud = Cloud::AWS;
      data.account_id = options.account_id;
      data.region = region;
      data.resource_id = rule_id() + "-" + region + "-" + suffix;
      data.resource_type = "ec2:volume";
      data.rule_id = rule_id();
      data.category = Category::ORPHANED;
      data.confidence = Confidence::HIGH;
      data.blast_radius = BlastRadiusLevel::LOW;
      // The scan time is stamped on each finding so the test can check that every run got the one
      // time the options gave.
      data.scanned_at = iso_format(options.effective_scan_time());
      out.emplace_back(std::move(data));
    }
    return out;
  }
  Remediation generate_remediation(const Finding&) const override { return {}; }
  BlastRadiusLevel assess_blast_radius(const AwsSessionInterface&, const Json&,
                                       const std::string&) const override {
    return BlastRadiusLevel::LOW;
  }

 private:
  RuleDescriptor descriptor_;
  std::set<std::string> fail_in_, skip_in_;
  Gate* gate_;
};

// What a scan gives, reduced to what must not depend on how it ran.
struct Seen {
  std::vector<std::string> findings;  // "rule/resource"
  std::vector<std::string> failures;  // the failed-rules entries as JSON
  std::vector<std::string> started, finished;

  // Only findings and failures come from the outcome. `started` and `finished` are left empty here
  // and filled by the test from its callbacks.
  static Seen of(const AccountScanOutcome& outcome) {
    Seen seen;
    for (const auto& finding : outcome.findings)
      seen.findings.push_back(finding.rule_id + "/" + finding.resource_id);
    for (const auto& failure : outcome.failed_rules) seen.failures.push_back(failure.to_dict().dump());
    return seen;
  }
};

// The same rules on a pool give the serial scan's outcome, in the serial
// order, although the first run ends last; progress announces the runs in
// serial order and every run's end is reported once.
TEST(AccountScanner, RunsOnAPoolGiveTheSerialOutcomeWhateverOrderTheyEndIn) {
  const std::vector<std::string> regions = {"us-east-1", "eu-west-1", "ap-south-1"};
  const auto scan = [&](WorkPool* pool) {
    Gate gate;
    // The gate is used only on a pool. In a serial scan the other runs cannot end before the held
    // first one returns, so holding it would only wait out the timeout.
    Gate* gate_or_none = pool != nullptr ? &gate : nullptr;
    FakeSession session(std::string("us-east-1"));
    AWSScanner scanner(session,
                       {std::make_shared<MixedRule>("AWS-EBS-001", false, std::set<std::string>{"eu-west-1"},
                                                    std::set<std::string>{}, gate_or_none),
                        std::make_shared<MixedRule>("AWS-RI-001", true, std::set<std::string>{},
                                                    std::set<std::string>{"us-east-1"}, gate_or_none),
                        std::make_shared<MixedRule>("AWS-SNAP-001", false, std::set<std::string>{},
                                                    std::set<std::string>{"eu-west-1"}, gate_or_none),
                        std::make_shared<MixedRule>("AWS-AMI-001", false, std::set<std::string>{"ap-south-1"},
                                                    std::set<std::string>{}, gate_or_none)},
                       nullptr, nullptr, "acme");
    // total 10: EBS, SNAP and AMI in each of the three regions make nine runs, and the
    // account-wide RI rule adds one in us-east-1.
    gate.total = 10;  // three rules in three regions, the account-wide one once
    std::mutex mutex;
    Seen progress;
    AccountScanOptions options;
    options.account_id = "123456789012";
    options.scan_time = parse_iso("2026-03-01T12:00:00+00:00");
    options.pool = pool;
    // on_finished is called from whichever worker ran the run, so it takes the test's mutex. It
    // also releases the gate by one.
    options.on_finished = [&](const std::string& rule, const std::string& region) {
      const std::lock_guard<std::mutex> guard(mutex);
      progress.finished.push_back(rule + "@" + region);
      if (gate_or_none != nullptr) gate_or_none->leave();
    };
    // The progress callback is also locked. The scanner already makes its calls one at a time, so
    // the lock here only guards `progress`, which is shared with on_finished.
    const auto outcome = scanner.scan_with_status(
        regions,
        [&](const std::string& rule, const std::string& region) {
          const std::lock_guard<std::mutex> guard(mutex);
          progress.started.push_back(rule + "@" + region);
        },
        options);
    Seen seen = Seen::of(outcome);
    seen.started = progress.started;
    seen.finished = progress.finished;
    for (const auto& finding : outcome.findings) EXPECT_EQ(finding.scanned_at, "2026-03-01T12:00:00+00:00");
    return seen;
  };

  const Seen serial = scan(nullptr);
  // Four threads give a margin: the held run occupies one worker, and the remaining three finish
  // the other nine runs before it is let go.
  WorkPool pool(4);
  const Seen parallel = scan(&pool);

  const std::vector<std::string> runs = {
      "AWS-EBS-001@us-east-1",   "AWS-RI-001@us-east-1",   "AWS-SNAP-001@us-east-1", "AWS-AMI-001@us-east-1",
      "AWS-EBS-001@eu-west-1",   "AWS-SNAP-001@eu-west-1", "AWS-AMI-001@eu-west-1",  "AWS-EBS-001@ap-south-1",
      "AWS-SNAP-001@ap-south-1", "AWS-AMI-001@ap-south-1"};
  // Serially, starts and ends follow the same order: region by region, with the account-wide RI
  // rule only in us-east-1.
  EXPECT_EQ(serial.started, runs);
  EXPECT_EQ(serial.finished, runs);
  EXPECT_EQ(parallel.started, runs);
  ASSERT_EQ(parallel.finished.size(), runs.size());
  // The held run's on_finished comes after every other run's, so it is the last entry. The start
  // list still matches the serial one.
  EXPECT_EQ(parallel.finished.back(), runs.front());  // the gate held the first run to the end
  EXPECT_EQ(std::multiset<std::string>(parallel.finished.begin(), parallel.finished.end()),
            std::multiset<std::string>(runs.begin(), runs.end()));

  // Findings and failures match the serial scan entry for entry even though the runs ended in a
  // different order.
  EXPECT_EQ(parallel.findings, serial.findings);
  EXPECT_EQ(parallel.failures, serial.failures);
  // Ten runs, of which EBS in eu-west-1 and AMI in ap-south-1 throw; the eight others give two
  // findings each, so 8 × 2 = 16.
  ASSERT_EQ(serial.findings.size(), 16u);  // two findings from each of the eight runs that did not throw
  EXPECT_EQ(serial.findings.front(), "AWS-EBS-001/AWS-EBS-001-us-east-1-a");
  EXPECT_EQ(serial.findings.back(), "AWS-SNAP-001/AWS-SNAP-001-ap-south-1-b");
  // The serial order holds: RI's skip in us-east-1 comes first, then eu-west-1's EBS throw and
  // SNAP skip, then ap-south-1's AMI throw. Skips and throws share one list.
  const std::vector<std::string> failures = {
      R"({"rule_id":"AWS-RI-001","region":"us-east-1","error":"1 resource(s) skipped: DescribeTags failed","account_id":"123456789012"})",
      R"({"rule_id":"AWS-EBS-001","region":"eu-west-1","error":"Throttling in eu-west-1","account_id":"123456789012"})",
      R"({"rule_id":"AWS-SNAP-001","region":"eu-west-1","error":"1 resource(s) skipped: DescribeTags failed","account_id":"123456789012"})",
      R"({"rule_id":"AWS-AMI-001","region":"ap-south-1","error":"Throttling in ap-south-1","account_id":"123456789012"})"};
  EXPECT_EQ(serial.failures, failures);
}

// A progress callback that throws starts no further run, on a pool as on
// the calling thread, and the error leaves the scan.
TEST(AccountScanner, AProgressCallbackThatThrowsStopsTheScan) {
  WorkPool pool(3);
  // The same expectations hold inline and on a three-thread pool.
  for (WorkPool* target : {static_cast<WorkPool*>(nullptr), &pool}) {
    SCOPED_TRACE(target == nullptr ? "serial" : "pool");
    FakeSession session(std::string("us-east-1"));
    // One regional rule in four regions gives four runs, so a scan that did not stop would
    // announce and finish four.
    AWSScanner scanner(session, {std::make_shared<MixedRule>("AWS-EBS-001", false, std::set<std::string>{},
                                                             std::set<std::string>{}, nullptr)});
    AccountScanOptions options;
    options.account_id = "123456789012";
    options.pool = target;
    std::atomic<int> finished{0};
    options.on_finished = [&](const std::string&, const std::string&) { ++finished; };
    int announced = 0;
    EXPECT_THROW(scanner.scan_with_status(
                     std::vector<std::string>{"us-east-1", "eu-west-1", "ap-south-1", "sa-east-1"},
                     [&](const std::string&, const std::string&) {
                       // The first announcement succeeds, so run 0 is claimed and runs. The second
                       // is claimed, but its announcement throws, which sets `stopped`, so that
                       // run never executes. Every later call sees `stopped` and returns.
                       if (++announced == 2) throw std::runtime_error("console gone");
                     },
                     options),
                 std::runtime_error);
    EXPECT_EQ(announced, 2);
    // On the pool, the throwing announcement and the `stopped` flag sit under one lock, so no
    // third run can be claimed in between. The count is one in both modes.
    EXPECT_EQ(finished.load(), 1);  // only the run announced before the error ran
  }
}

TEST(AccountScanner, RunsEveryRuleInEveryRegionAndAccountWideRulesOnceInTheFirst) {
  std::vector<RuleRun> runs;
  // The session's region is eu-west-1, but requested regions take precedence, so eu-west-1 is
  // never scanned.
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
    // No account id is given in the options, so it comes from FakeSession's default STS identity.
    EXPECT_EQ(run.account, "123456789012");  // from STS
    EXPECT_EQ(run.scan_time, *options.scan_time);
  }
  EXPECT_EQ(outcome.regions, (std::vector<std::string>{"us-west-2", "ap-south-1"}));
  EXPECT_EQ(outcome.account_id, "123456789012");
  ASSERT_EQ(outcome.findings.size(), 3u);
  // The third finding is EBS in ap-south-1, which shows that the region loop runs in requested
  // order after dedup.
  EXPECT_EQ(outcome.findings[2].region, "ap-south-1");
  EXPECT_TRUE(outcome.failed_rules.empty());
  // STS is asked once, in the first region.
  EXPECT_EQ(session.clients, (std::vector<std::string>{"sts@us-west-2"}));
}

TEST(AccountScanner, ARuleFailureIsRecordedAndTheScanGoesOn) {
  std::vector<RuleRun> runs;
  FakeSession session(std::string("us-east-1"));
  // EBS throws only in eu-west-1, and SNAP never throws.
  AWSScanner scanner(session, {std::make_shared<RecordingRule>("AWS-EBS-001", false, runs,
                                                               std::set<std::string>{"eu-west-1"}),
                               std::make_shared<RecordingRule>("AWS-SNAP-001", false, runs)});
  AccountScanOptions options;
  options.account_id = "999999999999";
  const auto outcome =
      scanner.scan_with_status(std::vector<std::string>{"eu-west-1", "us-east-1"}, nullptr, options);

  // All four runs happen despite the failure: two rules in two regions.
  EXPECT_EQ(runs.size(), 4u);
  ASSERT_EQ(outcome.failed_rules.size(), 1u);
  EXPECT_EQ(outcome.failed_rules[0], (RuleFailure{"AWS-EBS-001", "eu-west-1", "AccessDenied in eu-west-1", "999999999999"}));
  EXPECT_EQ(outcome.failed_rules[0].to_dict().dump(),
            R"({"rule_id":"AWS-EBS-001","region":"eu-west-1","error":"AccessDenied in eu-west-1","account_id":"999999999999"})");
  // Four runs minus the one that threw leaves three findings, each stamped with the given account.
  EXPECT_EQ(outcome.findings.size(), 3u);
  EXPECT_TRUE(session.clients.empty());  // the account id was given: no STS call
  for (const auto& finding : outcome.findings) EXPECT_EQ(finding.account_id, "999999999999");
}

// A session whose EC2 listing counts its requests per region: the answer
// names the request, or fails in the regions listed.
class ListingSession : public AwsSessionInterface {
 public:
  explicit ListingSession(std::set<std::string> fail_in = {}) : fail_in_(std::move(fail_in)) {}
  std::unique_ptr<aws::sdk::Client> client(const std::string&,
                                           const aws::sdk::ClientOptions& options) const override {
    // The service name is ignored. Every client is a Listing bound to the region asked for, and
    // the empty string when none is given.
    return std::make_unique<Listing>(*this, options.region_name.value_or(""));
  }
  const std::optional<std::string>& region_name() const override { return region_; }
  // Runs on a pool read the counts concurrently with the Listing increments, hence the lock.
  std::size_t sent(const std::string& region) const {
    const std::lock_guard<std::mutex> guard(mutex_);
    return sent_.count(region) ? sent_.at(region) : 0;
  }

 private:
  class Listing : public aws::sdk::Client {
   public:
    Listing(const ListingSession& session, std::string region) : session_(session), region_(std::move(region)) {}
    const std::string& service_name() const override { return service_; }
    const std::string& region() const override { return region_; }
    Json call(const std::string&, const Json&) override {
      std::size_t n;
      {
        const std::lock_guard<std::mutex> guard(session_.mutex_);
        // The counter is bumped before the failure check, so refused requests are counted too.
        // That is how the test sees that failures are re-asked.
        n = ++session_.sent_[region_];
      }
      if (session_.fail_in_.count(region_))
        throw aws::sdk::ClientError("UnauthorizedOperation", "denied", 403, "req", "DescribeInstances");
      // The answer carries the request's sequence number in its region, so "answer-1" means a rule
      // got the first request's reply.
      return Json{{"Request", n}};
    }
    bool can_paginate(const std::string&) const override { return false; }
    aws::sdk::PaginatorSpec paginator_spec(const std::string&) const override { return {}; }
    std::string generate_presigned_url(const std::string&, const Json&, int) override { return ""; }

   private:
    const ListingSession& session_;
    std::string region_, service_ = "ec2";
  };
  std::optional<std::string> region_ = std::string("us-east-1");
  std::set<std::string> fail_in_;
  mutable std::mutex mutex_;
  mutable std::map<std::string, std::size_t> sent_;
};

// A rule that lists the region's instances and reports which request answered.
class InstanceListingRule : public BaseRule {
 public:
  explicit InstanceListingRule(std::string id) { descriptor_.rule_id = std::move(id); }
  const RuleDescriptor& descriptor() const override { return descriptor_; }
  std::vector<Finding> scan(const AwsSessionInterface& session, const std::string& region,
                            const std::string& tenant_id, const ScanOptions& options) const override {
    aws::sdk::ClientOptions in_region;
    in_region.region_name = region;
    // `session` here is the scanner's shared-read wrapper, not ListingSession itself, so identical
    // listings in one region can be answered once.
    const Json listing = session.client("ec2", in_region)->call("describe_instances", Json::object());
    return {finding_of(rule_id(), region, "answer-" + listing["Request"].dump(), "ec2:instance", tenant_id,
                       options.account_id)};
  }
  Remediation generate_remediation(const Finding&) const override { return {}; }
  BlastRadiusLevel assess_blast_radius(const AwsSessionInterface&, const Json&,
                                       const std::string&) const override {
    return BlastRadiusLevel::LOW;
  }

 private:
  RuleDescriptor descriptor_;
};

// The runs of one scan share a listing they all read, per region, on a pool
// or one after the other; a failed listing fails every run that read it, in
// its region only, and is asked again by each; the next scan asks anew.
TEST(AccountScanner, RunsShareTheReadsTheyMakeAndEachRecordsAFailedOne) {
  std::vector<std::shared_ptr<const BaseRule>> rules;
  for (const char* id : {"AWS-EC2-001", "AWS-EC2-002", "AWS-EC2-003"})
    rules.push_back(std::make_shared<InstanceListingRule>(id));
  // 0 means no pool: the inline path. 4 exercises the shared reads under concurrency.
  for (const std::size_t threads : {0u, 4u}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    std::optional<WorkPool> pool;
    if (threads != 0) pool.emplace(threads);
    AccountScanOptions options;
    options.account_id = "123456789012";
    options.pool = pool ? &*pool : nullptr;

    ListingSession session(std::set<std::string>{"eu-west-1"});
    const AWSScanner scanner(session, rules);
    const auto outcome =
        scanner.scan_with_status(std::vector<std::string>{"us-east-1", "eu-west-1"}, nullptr, options);
    // Three rules list us-east-1, but only one request reaches the session, and all three findings
    // below carry answer-1.
    EXPECT_EQ(session.sent("us-east-1"), 1u);
    // Failures are not kept: each run asked (runs asking at once may share one).
    EXPECT_GE(session.sent("eu-west-1"), 1u);
    // Failed answers are not cached. Run one after another, each of the three rules asks again,
    // giving 3; on the pool, runs asking at the same moment may share one request, so anywhere
    // from 1 to 3.
    EXPECT_LE(session.sent("eu-west-1"), 3u);
    if (threads == 0) {
      EXPECT_EQ(session.sent("eu-west-1"), 3u);
    }
    ASSERT_EQ(outcome.findings.size(), 3u);
    for (const auto& finding : outcome.findings) {
      EXPECT_EQ(finding.region, "us-east-1");
      EXPECT_EQ(finding.resource_id, "answer-1");
    }
    // Each rule's eu-west-1 run fails with the SDK error text, listed in rule order.
    ASSERT_EQ(outcome.failed_rules.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(outcome.failed_rules[i].rule_id, rules[i]->rule_id());
      EXPECT_EQ(outcome.failed_rules[i].region, "eu-west-1");
      EXPECT_NE(outcome.failed_rules[i].error.find("UnauthorizedOperation"), std::string::npos);
    }

    scanner.scan_with_status(std::vector<std::string>{"us-east-1"}, nullptr, options);
    // A new scan sends the us-east-1 listing again: the count goes from 1 to 2 because no answer
    // was kept after the first scan.
    EXPECT_EQ(session.sent("us-east-1"), 2u);  // nothing outlives a scan
  }
}

TEST(AccountScanner, RegionsDefaultToTheSessionsThenUsEast1) {
  struct Case {
    std::optional<std::string> session_region;
    std::optional<std::vector<std::string>> requested;
    std::vector<std::string> expected;
  };
  // The cases cover: an absent or empty request falling back to the session's region; no region or
  // an empty one falling back to us-east-1; and blank and repeated requested names being dropped.
  const std::vector<Case> cases = {
      {std::string("eu-central-1"), std::nullopt, {"eu-central-1"}},
      {std::string("eu-central-1"), std::vector<std::string>{}, {"eu-central-1"}},
      {std::nullopt, std::nullopt, {"us-east-1"}},
      {std::string(""), std::nullopt, {"us-east-1"}},
      {std::nullopt, std::vector<std::string>{"sa-east-1", "", "sa-east-1"}, {"sa-east-1"}},
  };
  for (const auto& c : cases) {
    FakeSession session(c.session_region);
    // No rules are needed: resolve_regions reads only the session.
    AWSScanner scanner(session, {});
    EXPECT_EQ(scanner.resolve_regions(c.requested), c.expected);
  }
}

TEST(AccountScanner, AnAccountThatCannotBeIdentifiedIsNotScanned) {
  std::vector<RuleRun> runs;
  // The identity has no "Account", so caller_account_id throws. This happens before any run is
  // built, so the rule never runs.
  FakeSession session(std::string("us-east-1"), Json{{"UserId", "x"}});
  AWSScanner scanner(session, {std::make_shared<RecordingRule>("AWS-EBS-001", false, runs)});
  // With default arguments there are no regions, so STS is asked in the session's us-east-1.
  EXPECT_THROW(scanner.scan_with_status(), std::runtime_error);
  EXPECT_TRUE(runs.empty());
}

}  // namespace
}  // namespace corvane::cli
