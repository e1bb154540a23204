// The organization-wide scan over the real AWS client against the fake AWS
// endpoint: six accounts, one role that cannot be assumed, one that wants an
// external id, and volumes that are exempt, expired, parked or badly tagged.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include "corvane/base/log.h"
#include "corvane/exemptions/exemption_checker.h"
#include "corvane/providers/aws/multi_account.h"
#include "corvane/providers/aws/session.h"
#include "tests/fakeaws/fake_aws.h"
#include "tests/support/env_guard.h"
#include "tests/support/files.h"
#include "tests/support/sessions.h"

namespace corvane::aws {
namespace {

constexpr const char* kManagement = "111111111111";
constexpr const char* kLegacy = "222222222224";
constexpr double kPricePerGb = 0.08;

// Read again on each call. FakeAws is built from this estate, so the accounts, roles and volumes
// that the assertions name come from the fixture.
Json estate() { return testing::read_json_file(std::string(ORGSCAN_FIXTURE_DIR) + "/org-estate.json"); }

// Flattens a resource's list of Key/Value tags into a map. A resource without Tags gives an empty
// map, a missing Key or Value becomes "", and a repeated Key keeps its last Value.
TagMap tags_of(const Json& resource) {
  TagMap tags;
  if (resource.contains("Tags"))
    for (const auto& tag : resource["Tags"]) tags[tag.value("Key", "")] = tag.value("Value", "");
  return tags;
}

// A small per-account scanner: every volume of each region is a finding,
// unless it is exempt or parked; an expired exemption is marked.
AccountScan scan_volumes(const AccountScanRequest& request, TimePoint scan_time) {
  AccountScan out;
  // Falls back to us-east-1 when the request carries no regions, so a volume listing is always
  // made.
  for (const auto& region : request.regions.value_or(std::vector<std::string>{"us-east-1"})) {
    // Progress goes out once per region under a fixed rule label, before the describe call is
    // made.
    if (request.on_rule_progress) request.on_rule_progress("TEST-VOLUMES", region);
    sdk::ClientOptions options;
    options.region_name = region;
    // The client comes from the request's session, so each listing reaches the fake under the
    // account that session belongs to; the readers check below depends on this.
    const Json reply = request.session.client("ec2", options)->call("describe_volumes", Json::object());
    for (const auto& volume : reply.value("Volumes", Json::array())) {
      const TagMap tags = tags_of(volume);
      const auto* checker = request.exemption_checker;
      // Exempt and parked volumes yield no finding at all. Without a checker, every volume is a
      // finding.
      if (checker && (checker->is_exempt(tags, scan_time) || checker->is_parked(tags))) continue;
      FindingData data{.tenant_id = request.tenant_id,
                       .cloud = Cloud::AWS,
                       .account_id = request.account.account_id,
                       .region = region,
                       .resource_id = volume.value("VolumeId", ""),
                       .resource_type = "ec2:volume",
                       .rule_id = "AWS-EBS-001",
                       .category = Category::ORPHANED,
                       .confidence = Confidence::HIGH,
                       .blast_radius = BlastRadiusLevel::LOW};
      data.account_name = request.account.account_name;
      // A volume with no Size counts as 0 GB and so has zero waste.
      data.estimated_monthly_waste_usd = volume.value("Size", 0) * kPricePerGb;
      // An expired exemption does not drop the finding. It is kept and flagged in evidence, and
      // the test expects the flag on vol-pay-expired alone.
      if (checker && checker->is_expired_exemption(tags, scan_time)) data.evidence["exempt_expired"] = true;
      out.findings.emplace_back(std::move(data));
    }
  }
  return out;
}

class OrgScanE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.start();
    // Member sessions are made by the SDK from the role's credentials; this
    // sends them to the fake endpoint too.
    env_.set("AWS_ENDPOINT_URL", fake_.endpoint_url());
  }
  void TearDown() override { fake_.stop(); }

  std::shared_ptr<SafeBoto3Session> management_session() {
    return testing::static_key_session("AKIAORGSCANMGMT00001", "orgscan-management-secret-never-shown",
                                       "us-east-1");
  }

  // Each call gets a fresh console writing into the caller's stream, so the two runs never mix
  // their output. console_ is a member because options keeps only a raw pointer to it. The scanner
  // assumes the CorvaneReadOnly role in members and hands each account to scan_volumes.
  MultiAccountScanResult run(int workers, std::ostringstream& lines) {
    console_ = std::make_unique<cli::Console>(lines, cli::CORVANE_THEME, false);
    MultiAccountOptions options;
    options.exemption_checker = &checker_;
    options.external_id = "org-ext-7";
    options.max_workers = workers;
    options.console = console_.get();
    // A fixed scan time makes it deterministic which exemption tags count as live and which as
    // expired.
    const TimePoint scan_time = parse_iso("2026-06-01T00:00:00+00:00");
    const MultiAccountScanner scanner(
        management_session(), "CorvaneReadOnly", {},
        [scan_time](const AccountScanRequest& request) { return scan_volumes(request, scan_time); }, options);
    return scanner.scan(std::vector<std::string>{"us-east-1"});
  }

  fakeaws::FakeAws fake_{estate()};
  testing::EnvGuard env_;  // restores AWS_ENDPOINT_URL when the test ends
  ExemptionChecker checker_;
  std::unique_ptr<cli::Console> console_;
};

TEST_F(OrgScanE2E, FiveAccountsMergedOneFailedAlikeOnOneThreadAndOnFive) {
  std::map<int, std::set<std::string>> found;  // workers -> "account/resource"
  // The same organization scan runs serially and then with five workers; the findings of both runs
  // are compared at the end.
  for (const int workers : {1, 5}) {
    SCOPED_TRACE(workers);
    // Clears the recorded requests, so the readers set below reflects only this run.
    fake_.clear_requests();
    std::ostringstream lines;
    // Captures log records made during the run, for the warning check on the badly dated
    // exemption.
    log::Capture capture;
    const auto result = run(workers, lines);

    // Failed: the account whose role cannot be assumed, with the reason.
    ASSERT_EQ(result.failed_accounts.size(), 1u);
    EXPECT_EQ(result.failed_accounts[0].account_id, kLegacy);
    EXPECT_EQ(result.failed_accounts[0].account_name, "legacy");
    EXPECT_EQ(result.failed_accounts[0].error,
              "Cannot assume role arn:aws:iam::222222222224:role/CorvaneReadOnly. Ensure the role exists and "
              "trusts the management account.");
    EXPECT_TRUE(result.is_partial());

    // Merged: the other five, each summarised.
    std::map<std::string, std::string> summaries;
    // Summaries are compared as dumped JSON strings, so number formatting counts: sandbox, with no
    // findings, dumps 0 rather than 0.0.
    for (const auto& summary : result.account_results)
      summaries[summary.account_id] = summary.to_dict().dump();
    // The totals follow from these rows: 1+3+1+0+1 = 6 findings and 8.0+4.8+16.0+0+0.08 = $28.88,
    // the figures in the console's closing line.
    EXPECT_EQ(
        summaries,
        (std::map<std::string, std::string>{
            {"111111111111",
             R"({"account_id":"111111111111","account_name":"management","finding_count":1,"monthly_waste_usd":8.0,"failed_rule_count":0})"},
            {"222222222221",
             R"({"account_id":"222222222221","account_name":"payments","finding_count":3,"monthly_waste_usd":4.8,"failed_rule_count":0})"},
            {"222222222222",
             R"({"account_id":"222222222222","account_name":"analytics","finding_count":1,"monthly_waste_usd":16.0,"failed_rule_count":0})"},
            {"222222222223",
             R"({"account_id":"222222222223","account_name":"sandbox","finding_count":0,"monthly_waste_usd":0,"failed_rule_count":0})"},
            {"222222222225",
             R"({"account_id":"222222222225","account_name":"media [error]prod[/error]","finding_count":1,"monthly_waste_usd":0.08,"failed_rule_count":0})"},
        }));

    for (const auto& finding : result.findings) {
      found[workers].insert(finding.account_id + "/" + finding.resource_id);
      EXPECT_EQ(finding.evidence.contains("exempt_expired"), finding.resource_id == "vol-pay-expired")
          << finding.resource_id;
    }
    // The badly dated exemption is reported and warned about.
    EXPECT_TRUE(
        capture.contains(spdlog::level::warn, "Invalid exemption tag value 'forever' — expected ISO date"));

    // Roles: every member (not the management account), the one session
    // name, one hour, the external id.
    std::set<std::string> assumed;
    // Only member roles are assumed. The management account is read with its own session, so it
    // never appears in this set, and the legacy account's refused role is not expected here
    // either.
    for (const auto& role : fake_.assumed_roles()) {
      assumed.insert(role.account);
      EXPECT_EQ(role.role_session_name, "corvane-scanner");
      EXPECT_EQ(role.duration_seconds, 3600);
      EXPECT_EQ(role.external_id, "org-ext-7");
    }
    EXPECT_EQ(assumed,
              (std::set<std::string>{"222222222221", "222222222222", "222222222223", "222222222225"}));
    // Each volume listing was read by the account that holds it.
    std::set<std::string> readers;
    for (const auto& request : fake_.requests())
      if (request.operation == "describe_volumes") readers.insert(request.account);
    EXPECT_EQ(readers, (std::set<std::string>{kManagement, "222222222221", "222222222222", "222222222223",
                                              "222222222225"}));

    // Console: the failed role's line, the escaped name shown as written, the totals.
    const std::string text = lines.str();
    // rfind at position 0 checks that the text starts with this header. The count of six accounts
    // includes the one that failed.
    EXPECT_EQ(text.rfind("Organization scan: 6 accounts, 0 rules\n", 0), 0u) << text;
    EXPECT_NE(text.find("Scanning 222222222224 (legacy)... FAILED: Cannot assume role "
                        "arn:aws:iam::222222222224:role/CorvaneReadOnly."),
              std::string::npos)
        << text;
    // A name holding bracket tags that look like console styling must be printed exactly as
    // written.
    EXPECT_NE(text.find("Scanning 222222222225 (media [error]prod[/error])... 1 findings ($0.08/mo)\n"),
              std::string::npos)
        << text;
    // The total spans five accounts and says "at least", because the legacy account's volumes are
    // not counted.
    EXPECT_NE(text.find("\n\nOrganization scan complete: 6 findings across 5 accounts (at least $28.88/mo)\n"
                        "1 account(s) failed (see warnings above)\n"),
              std::string::npos)
        << text;
    // The management secret key must never reach the console.
    EXPECT_EQ(text.find("orgscan-management-secret-never-shown"), std::string::npos);
    // Only a single worker fixes the order of accounts, so the numbered progress lines are checked
    // in that case alone.
    if (workers == 1) {
      EXPECT_NE(text.find("[1/6] Scanning 111111111111 (management)... 1 findings ($8.00/mo)\n"
                          "[2/6] Scanning 222222222221 (payments)... 3 findings ($4.80/mo)\n"),
                std::string::npos)
          << text;
    }
  }
  // The worker count must not change which findings are produced.
  EXPECT_EQ(found[1], found[5]);
  EXPECT_EQ(found[1], (std::set<std::string>{"111111111111/vol-mgmt-idle", "222222222221/vol-pay-idle",
                                             "222222222221/vol-pay-expired", "222222222221/vol-pay-bad-date",
                                             "222222222222/vol-ana-idle", "222222222225/vol-media-idle"}));
}

}  // namespace
}  // namespace corvane::aws
