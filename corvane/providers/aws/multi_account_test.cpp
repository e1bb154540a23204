#include "corvane/providers/aws/multi_account.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "corvane/base/errors.h"
#include "corvane/base/log.h"
#include "corvane/providers/aws/session.h"

namespace corvane::aws {
namespace {

constexpr const char* kManagement = "100000000000";

// An organization in memory: STS answers for the account whose session makes
// the client, AssumeRole hands out credentials naming the member account.
// Thread-safe.
struct FakeOrg {
  Json accounts = Json::array();
  std::set<std::string> refused_roles;  // account ids whose role cannot be assumed
  bool identity_fails = false;          // every caller-identity call of the management account
  bool identity_fails_in_us_east_1 = false;

  std::mutex mutex;
  std::vector<Json> assume_role_params;

  void add(const std::string& id, const std::string& name) {
    accounts.push_back({{"Id", id}, {"Name", name}, {"Status", "ACTIVE"}});
  }
};

class FakeClient : public sdk::Client {
 public:
  FakeClient(std::shared_ptr<FakeOrg> org, std::string service, std::string region, std::string account)
      : org_(std::move(org)),
        service_(std::move(service)),
        region_(std::move(region)),
        account_(std::move(account)) {}
  const std::string& service_name() const override { return service_; }
  const std::string& region() const override { return region_; }
  Json call(const std::string& operation, const Json& params) override {
    if (operation == "get_caller_identity") {
      if (account_ == kManagement &&
          (org_->identity_fails || (org_->identity_fails_in_us_east_1 && region_ == "us-east-1")))
        throw std::runtime_error("Unable to locate credentials");
      return {{"Account", account_}};
    }
    if (operation == "assume_role") {
      const std::string arn = params.at("RoleArn");
      const std::string member = arn.substr(13, 12);
      {
        const std::lock_guard<std::mutex> lock(org_->mutex);
        org_->assume_role_params.push_back(params);
      }
      if (org_->refused_roles.contains(member))
        throw std::runtime_error("AccessDenied: not allowed [really]");
      return {{"Credentials", {{"AccessKeyId", member}, {"SecretAccessKey", "s"}, {"SessionToken", "t"}}}};
    }
    if (operation == "list_accounts") return {{"Accounts", org_->accounts}};
    throw std::logic_error("unexpected " + operation);
  }
  bool can_paginate(const std::string& operation) const override { return operation == "list_accounts"; }
  sdk::PaginatorSpec paginator_spec(const std::string&) const override {
    return {{"NextToken"}, {"NextToken"}, std::nullopt, "MaxResults", {"Accounts"}};
  }
  std::string generate_presigned_url(const std::string&, const Json&, int) override { return ""; }

 private:
  std::shared_ptr<FakeOrg> org_;
  std::string service_, region_, account_;
};

std::shared_ptr<SafeBoto3Session> session_of(std::shared_ptr<FakeOrg> org, const std::string& account,
                                             std::optional<std::string> region) {
  return SafeBoto3Session::with_client_factory(
      [org, account, region](const std::string& service, const sdk::ClientOptions& options) {
        return std::make_unique<FakeClient>(org, service, options.region_name.value_or(region.value_or("")),
                                            account);
      },
      region);
}

Finding finding(const std::string& account, const std::string& resource, std::optional<double> waste) {
  FindingData data{.tenant_id = "default",
                   .cloud = Cloud::AWS,
                   .account_id = account,
                   .region = "us-east-1",
                   .resource_id = resource,
                   .resource_type = "ec2:volume",
                   .rule_id = "AWS-EBS-001",
                   .category = Category::ORPHANED,
                   .confidence = Confidence::HIGH,
                   .blast_radius = BlastRadiusLevel::LOW};
  data.estimated_monthly_waste_usd = waste;
  return Finding(std::move(data));
}

// What the injected per-account scanner does for one account.
struct Behaviour {
  std::vector<std::optional<double>> wastes;
  int failed_rules = 0;
  std::string throws;  // non-empty: the scan throws this message
  // The i-th finding's resource id; "res-<i>" past its end.
  std::vector<std::string> resources = {};
};

// A console that keeps plain lines, and can fail on a line holding a marker.
class RecordingConsole : public cli::Console {
 public:
  RecordingConsole() : cli::Console(sink_, cli::CORVANE_THEME, false) {}
  void print(std::string_view markup) override {
    if (!fail_on.empty() && markup.find(fail_on) != std::string_view::npos)
      throw std::runtime_error("console broke");
    cli::Console::print(markup);
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(sink_.str());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  void clear() { sink_.str(""); }
  std::string fail_on;

 private:
  std::ostringstream sink_;
};

class MultiAccountTest : public ::testing::Test {
 protected:
  MultiAccountTest() {
    org_->add(kManagement, "management");
    org_->add("200000000001", "alpha");
    org_->add("200000000002", "bravo");
    org_->add("200000000003", "charlie");
    behaviour_[kManagement] = {{10.0, 0.125}, 0, ""};
    behaviour_["200000000001"] = {{2.675}, 1, ""};
    behaviour_["200000000002"] = {{}, 2, ""};
    behaviour_["200000000003"] = {{1000.0, std::nullopt, 234.5}, 0, ""};
  }

  MultiAccountScanner scanner(int workers, MultiAccountOptions options = {}) {
    options.max_workers = workers;
    options.console = &console_;
    options.member_session_factory = [org = org_](const sdk::Credentials& credentials) {
      return session_of(org, credentials.access_key, std::nullopt);
    };
    AccountScanFn scan = [this](const AccountScanRequest& request) {
      // The findings name the account the session reads, so a wrong session shows.
      const std::string seen = request.session.client("sts")->call("get_caller_identity")["Account"];
      EXPECT_EQ(seen, request.account.account_id);
      if (request.on_rule_progress) request.on_rule_progress("AWS-EBS-001", "us-east-1");
      const Behaviour& b = behaviour_.at(request.account.account_id);
      if (!b.throws.empty()) throw std::runtime_error(b.throws);
      AccountScan out;
      for (std::size_t i = 0; i < b.wastes.size(); ++i)
        out.findings.push_back(
            finding(seen, i < b.resources.size() ? b.resources[i] : "res-" + std::to_string(i), b.wastes[i]));
      for (int i = 0; i < b.failed_rules; ++i)
        out.failed_rules.push_back({{"rule_id", "AWS-X-00" + std::to_string(i)}});
      return out;
    };
    return MultiAccountScanner(session_of(org_, kManagement, "eu-west-1"), "CorvaneReadOnly", {}, scan,
                               std::move(options));
  }

  std::shared_ptr<FakeOrg> org_ = std::make_shared<FakeOrg>();
  std::map<std::string, Behaviour> behaviour_;
  RecordingConsole console_;
};

std::vector<std::string> sorted(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The lines after their "[k/n] " label, which counts completed accounts.
std::vector<std::string> without_labels(std::vector<std::string> lines) {
  for (auto& line : lines) line.erase(0, line.find("] ") + 2);
  return lines;
}

TEST_F(MultiAccountTest, MergesEveryAccountTheSameWayOnePoolOrOneThread) {
  const std::vector<std::string> account_lines = {
      "[1/4] Scanning 100000000000 (management)... 2 findings ($10.12/mo)",
      "[2/4] Scanning 200000000001 (alpha)... 1 findings (at least $2.67/mo)",
      "[3/4] Scanning 200000000002 (bravo)... 0 findings (at least $0.00/mo)",
      "[4/4] Scanning 200000000003 (charlie)... 3 findings ($1,234.50/mo)",
  };
  for (const int workers : {1, 2, 5}) {
    SCOPED_TRACE(workers);
    console_.fail_on.clear();
    std::mutex progress_mutex;
    int progress_calls = 0;
    const auto result = scanner(workers).scan(std::nullopt, [&](const std::string&, const std::string&) {
      const std::lock_guard<std::mutex> lock(progress_mutex);
      ++progress_calls;
    });
    EXPECT_EQ(progress_calls, 4);

    ASSERT_EQ(result.account_results.size(), 4u);
    EXPECT_TRUE(result.failed_accounts.empty());
    EXPECT_EQ(result.findings.size(), 6u);
    EXPECT_EQ(result.failed_rules.size(), 3u);
    EXPECT_TRUE(result.is_partial());  // rule failures alone make it partial

    std::map<std::string, Json> summaries;
    for (const auto& summary : result.account_results) summaries[summary.account_id] = summary.to_dict();
    EXPECT_EQ(
        summaries[kManagement].dump(),
        R"({"account_id":"100000000000","account_name":"management","finding_count":2,"monthly_waste_usd":10.12,"failed_rule_count":0})");
    EXPECT_EQ(summaries["200000000001"]["monthly_waste_usd"], 2.67);  // 2.675 lies just below the half
    EXPECT_EQ(
        summaries["200000000002"].dump(),
        R"({"account_id":"200000000002","account_name":"bravo","finding_count":0,"monthly_waste_usd":0,"failed_rule_count":2})");
    EXPECT_EQ(summaries["200000000003"]["finding_count"], 3);

    // Each account's findings stay together and in its own order.
    for (std::size_t i = 0; i + 1 < result.findings.size(); ++i) {
      if (result.findings[i].account_id == result.findings[i + 1].account_id) {
        EXPECT_LT(result.findings[i].resource_id, result.findings[i + 1].resource_id);
      }
    }
    if (workers == 1) {
      EXPECT_EQ(result.account_results[0].account_id, kManagement);
      EXPECT_EQ(result.account_results[3].account_id, "200000000003");
    }

    // Only the three members assumed a role; the management account used its own session.
    {
      const std::lock_guard<std::mutex> lock(org_->mutex);
      ASSERT_EQ(org_->assume_role_params.size(), 3u);
      for (const auto& params : org_->assume_role_params) {
        EXPECT_NE(params["RoleArn"].get<std::string>().find(":role/CorvaneReadOnly"), std::string::npos);
        EXPECT_FALSE(params.contains("ExternalId"));
      }
      org_->assume_role_params.clear();
    }

    auto lines = console_.lines();
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], "Organization scan: 4 accounts, 0 rules");
    std::vector<std::string> middle(lines.begin() + 1, lines.begin() + 5);
    if (workers == 1) {
      EXPECT_EQ(middle, account_lines);
    } else {
      EXPECT_EQ(sorted(without_labels(middle)), without_labels(account_lines));
    }
    EXPECT_THAT(middle,
                ::testing::ElementsAre(::testing::StartsWith("[1/4] "), ::testing::StartsWith("[2/4] "),
                                       ::testing::StartsWith("[3/4] "), ::testing::StartsWith("[4/4] ")));
    EXPECT_EQ(lines[5], "");
    // Rule runs failed in two accounts: their lines and the total are lower
    // bounds. The total is the lines' figures added, each to the cent
    // ($10.12 + $2.67 + $0.00 + $1,234.50), not the unrounded $1,247.30.
    EXPECT_EQ(lines[6], "Organization scan complete: 6 findings across 4 accounts (at least $1,247.29/mo)");
    console_.clear();
  }
}

// The rule runs of every account share one pool of max_workers threads, so
// the limit holds across accounts; with one worker there is no pool and
// everything runs on the calling thread.
// A resource with several findings counts once, at its largest figure, in
// its account's line and in the total, as the reports' account rows and
// headline count it; the summary keeps the findings' sum.
TEST_F(MultiAccountTest, TheConsoleCountsEachResourceOnceLikeTheReports) {
  behaviour_[kManagement] = {{10.0, 4.0, 0.25}, 0, "", {"cluster", "cluster", "vol"}};
  behaviour_["200000000001"] = {{2.5}, 0, ""};
  behaviour_["200000000002"] = {{}, 0, ""};
  behaviour_["200000000003"] = {{7.0, std::nullopt}, 0, "", {"db", "db"}};
  const auto result = scanner(1).scan(std::nullopt, {});
  ASSERT_FALSE(result.is_partial());
  EXPECT_EQ(result.account_results[0].to_dict()["monthly_waste_usd"], 14.25);
  EXPECT_THAT(console_.lines(),
              ::testing::ElementsAre("Organization scan: 4 accounts, 0 rules",
                                     "[1/4] Scanning 100000000000 (management)... 3 findings ($10.25/mo)",
                                     "[2/4] Scanning 200000000001 (alpha)... 1 findings ($2.50/mo)",
                                     "[3/4] Scanning 200000000002 (bravo)... 0 findings ($0.00/mo)",
                                     "[4/4] Scanning 200000000003 (charlie)... 2 findings ($7.00/mo)", "",
                                     "Organization scan complete: 6 findings across 4 accounts ($19.75/mo)"));
}

TEST_F(MultiAccountTest, RuleRunsOfAllAccountsShareOneLimit) {
  constexpr std::size_t kRunsPerAccount = 6;  // 4 accounts: 24 runs, whole waves of 1 or 3
  for (const int workers : {1, 3}) {
    SCOPED_TRACE(workers);
    // Runs pass in waves of `workers`: each waits until its wave is full, so
    // runs overlap whenever the pool lets them, and a pool that let more
    // through would show more running at once.
    std::mutex mutex;
    std::condition_variable changed;
    int running = 0, most = 0;
    std::size_t arrived = 0, runs = 0;
    const auto caller = std::this_thread::get_id();
    AccountScanFn scan = [&](const AccountScanRequest& request) {
      EXPECT_EQ(request.rule_pool == nullptr, workers == 1);
      if (request.rule_pool != nullptr) {
        EXPECT_EQ(request.rule_pool->size(), std::size_t(workers));
      }
      run_each(request.rule_pool, kRunsPerAccount, [&](std::size_t) {
        std::unique_lock<std::mutex> guard(mutex);
        if (workers == 1) {
          EXPECT_EQ(std::this_thread::get_id(), caller);
        }
        most = std::max(most, ++running);
        const std::size_t wave = arrived++ / std::size_t(workers);
        changed.notify_all();
        EXPECT_TRUE(changed.wait_for(guard, std::chrono::seconds(20),
                                     [&] { return arrived >= (wave + 1) * std::size_t(workers); }));
        --running;
        ++runs;
      });
      return AccountScan{};
    };
    MultiAccountOptions options;
    options.max_workers = workers;
    options.console = &console_;
    options.member_session_factory = [org = org_](const sdk::Credentials& credentials) {
      return session_of(org, credentials.access_key, std::nullopt);
    };
    const MultiAccountScanner scanner(session_of(org_, kManagement, "eu-west-1"), "CorvaneReadOnly", {}, scan,
                                      options);
    const auto result = scanner.scan();
    EXPECT_EQ(result.account_results.size(), 4u);
    EXPECT_EQ(runs, 4 * kRunsPerAccount);
    EXPECT_EQ(most, workers);
    console_.clear();
  }
}

TEST_F(MultiAccountTest, FailedAccountsAreRecordedAndTheOthersGoOn) {
  org_->refused_roles.insert("200000000001");
  behaviour_["200000000003"].throws = "Rate exceeded [throttled]";
  org_->accounts[1]["Name"] = "[error]alpha[/error]";  // outside text shows as written
  for (const int workers : {1, 5}) {
    SCOPED_TRACE(workers);
    log::Capture capture;
    MultiAccountOptions options;
    options.external_id = "ext-9";
    const auto result = scanner(workers, options).scan();

    ASSERT_EQ(result.failed_accounts.size(), 2u);
    std::map<std::string, FailedAccount> failed;
    for (const auto& f : result.failed_accounts) failed[f.account_id] = f;
    EXPECT_EQ(failed["200000000001"].account_name, "[error]alpha[/error]");
    EXPECT_EQ(failed["200000000001"].error,
              "Cannot assume role arn:aws:iam::200000000001:role/CorvaneReadOnly. Ensure the role exists and "
              "trusts "
              "the management account.");
    EXPECT_EQ(failed["200000000003"].error, "Rate exceeded [throttled]");
    EXPECT_EQ(
        failed["200000000003"].to_dict().dump(),
        R"({"account_id":"200000000003","account_name":"charlie","error":"Rate exceeded [throttled]"})");

    // Nothing of the failed accounts was merged.
    ASSERT_EQ(result.account_results.size(), 2u);
    EXPECT_EQ(result.findings.size(), 2u);
    for (const auto& f : result.findings) EXPECT_EQ(f.account_id, kManagement);
    EXPECT_TRUE(result.is_partial());

    // Both failed accounts have a FAILED line before the totals that count
    // them; the refused role's line shows the AWS error and where to look.
    const auto lines = console_.lines();
    ASSERT_EQ(lines.size(), 8u);
    std::vector<std::string> account_lines(lines.begin() + 1, lines.begin() + 5);
    EXPECT_THAT(account_lines,
                ::testing::ElementsAre(::testing::StartsWith("[1/4] "), ::testing::StartsWith("[2/4] "),
                                       ::testing::StartsWith("[3/4] "), ::testing::StartsWith("[4/4] ")));
    EXPECT_THAT(without_labels(account_lines),
                ::testing::UnorderedElementsAre(
                    "Scanning 100000000000 (management)... 2 findings ($10.12/mo)",
                    "Scanning 200000000001 ([error]alpha[/error])... FAILED: Cannot assume role "
                    "arn:aws:iam::200000000001:role/CorvaneReadOnly. Ensure the role exists and trusts the "
                    "management account. AWS error: AccessDenied: not allowed [really]. Check the role name "
                    "(--role-name) and the external id (--external-id).",
                    "Scanning 200000000002 (bravo)... 0 findings (at least $0.00/mo)",
                    "Scanning 200000000003 (charlie)... FAILED: Rate exceeded [throttled]"));
    EXPECT_EQ(lines[lines.size() - 2],
              "Organization scan complete: 2 findings across 2 accounts (at least $10.12/mo)");
    EXPECT_EQ(lines.back(), "2 account(s) failed (see warnings above)");
    EXPECT_TRUE(capture.contains(spdlog::level::err,
                                 "Unexpected error scanning 200000000003: Rate exceeded [throttled]"));
    std::size_t errors = 0;
    for (const auto& record : capture.records()) errors += record.level == spdlog::level::err ? 1 : 0;
    EXPECT_EQ(errors, 1u);  // the refused role is not logged

    {
      const std::lock_guard<std::mutex> lock(org_->mutex);
      for (const auto& params : org_->assume_role_params) EXPECT_EQ(params["ExternalId"], "ext-9");
      org_->assume_role_params.clear();
    }
    console_.clear();
  }
}

TEST_F(MultiAccountTest, AnAccountMergesAsOneUnitOrNotAtAll) {
  // The console fails while alpha's line is printed under the lock: none of
  // alpha's findings, rule failures or summary may stay behind.
  console_.fail_on = "(alpha)";
  for (const int workers : {1, 4}) {
    log::Capture capture;
    const auto result = scanner(workers).scan();
    ASSERT_EQ(result.failed_accounts.size(), 1u);
    EXPECT_EQ(result.failed_accounts[0].account_id, "200000000001");
    EXPECT_EQ(result.failed_accounts[0].error, "console broke");
    EXPECT_EQ(result.account_results.size(), 3u);
    for (const auto& s : result.account_results) EXPECT_NE(s.account_id, "200000000001");
    for (const auto& f : result.findings) EXPECT_NE(f.account_id, "200000000001");
    EXPECT_EQ(result.findings.size(), 5u);
    EXPECT_EQ(result.failed_rules.size(), 2u);  // bravo's two, not alpha's one
  }
}

TEST_F(MultiAccountTest, ExclusionsAreByAccountId) {
  MultiAccountOptions options;
  options.exclude_accounts = {"200000000002", "charlie", "999999999999"};
  auto result = scanner(3, options).scan();
  EXPECT_EQ(result.account_results.size(), 3u);
  auto lines = console_.lines();
  EXPECT_EQ(lines[0], "Excluded 1 account(s)");
  EXPECT_EQ(lines[1], "Organization scan: 3 accounts, 0 rules");

  // Ids that match nothing print no exclusion line.
  console_.clear();
  options.exclude_accounts = {"charlie"};
  result = scanner(3, options).scan();
  EXPECT_EQ(console_.lines()[0], "Organization scan: 4 accounts, 0 rules");

  // Everything excluded: an empty, complete result.
  console_.clear();
  options.exclude_accounts = {kManagement, "200000000001", "200000000002", "200000000003"};
  result = scanner(5, options).scan();
  EXPECT_FALSE(result.is_partial());
  EXPECT_TRUE(result.findings.empty());
  EXPECT_EQ(console_.lines(), (std::vector<std::string>{
                                  "Excluded 4 account(s)", "Organization scan: 0 accounts, 0 rules", "",
                                  "Organization scan complete: 0 findings across 0 accounts ($0.00/mo)"}));
}

TEST_F(MultiAccountTest, ManagementIdentityDecidesTheSessions) {
  // The session asks its caller identity once: the answer of the credential
  // check (default region) serves the us-east-1 step too, so a later
  // regional failure cannot hide the management account, which is scanned
  // through the management session (3 roles assumed, not 4).
  org_->identity_fails_in_us_east_1 = true;
  const auto result = scanner(2).scan();
  EXPECT_EQ(result.account_results.size(), 4u);
  EXPECT_EQ(org_->assume_role_params.size(), 3u);

  // No credentials at all: the scan ends before printing anything.
  org_->identity_fails = true;
  console_.clear();
  EXPECT_THROW(scanner(2).scan(), std::runtime_error);
  EXPECT_TRUE(console_.lines().empty());
}

TEST_F(MultiAccountTest, PoolBelowOneIsRefusedAfterTheHeader) {
  for (const int workers : {0, -3}) {
    console_.clear();
    try {
      scanner(workers).scan();
      FAIL() << "no error";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "max_workers must be greater than 0");
    }
    EXPECT_EQ(console_.lines(), (std::vector<std::string>{"Organization scan: 4 accounts, 0 rules"}));
  }
  EXPECT_TRUE(org_->assume_role_params.empty());
}

TEST(MultiAccountHelpersTest, MoneyAndWaste) {
  const std::pair<double, const char*> money[] = {
      {0.0, "0.00"},          {0.125, "0.12"},       {2.675, "2.67"},
      {1234.5, "1,234.50"},   {999.995, "1,000.00"}, {1234567.891, "1,234,567.89"},
      {-1234.5, "-1,234.50"}, {100.0, "100.00"},
  };
  for (const auto& [amount, text] : money) EXPECT_EQ(format_money(amount), text) << amount;

  EXPECT_EQ(waste_sum({}), 0.0);
  // Compensated: a plain running sum would lose the 1.0.
  EXPECT_EQ(waste_sum({finding("1", "a", 1e16), finding("1", "b", 1.0), finding("1", "c", -1e16)}), 1.0);
  EXPECT_EQ(waste_sum({finding("1", "a", std::nullopt), finding("1", "b", 0.5), finding("1", "c", 0.25)}),
            0.75);
}

}  // namespace
}  // namespace corvane::aws
