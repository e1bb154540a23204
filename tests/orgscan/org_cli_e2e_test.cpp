// `corvane scan --org`, run as a user runs it, against the six-account
// organization served by the fake AWS endpoint, with the loaded rules.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#include "corvane/base/compensated_sum.h"
#include "corvane/base/json.h"
#include "corvane/base/pyfloat.h"
#include "tests/fakeaws/fake_aws.h"
#include "tests/support/files.h"
#include "tests/support/pages.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch.h"
#include "tests/support/text.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

using Outcome = testing::RunResult;

class OrgCliE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.start();
    scratch_ = testing::fresh_scratch_dir("orgcli");
  }
  void TearDown() override {
    fake_.stop();
    fs::remove_all(scratch_);
  }

  // Runs corvane with `args` in an environment made only of the management
  // account's keys, the fake's address and a HOME without AWS files.
  Outcome corvane(const std::vector<std::string>& args) { return corvane(args, fake_); }
  Outcome corvane(const std::vector<std::string>& args, const fakeaws::FakeAws& fake) {
    return testing::run_program(
        CORVANE_EXE, args,
        testing::fake_aws_env(scratch_, fake.endpoint_url(), "us-east-1",
                              {"AKIAORGSCANMGMT00001", "orgscan-management-secret-never-shown"}));
  }

  fakeaws::FakeAws fake_{testing::read_json_file(fs::path(ORGSCAN_FIXTURE_DIR) / "org-estate.json")};
  fs::path scratch_;
};

TEST_F(OrgCliE2E, ScansTheOrganizationIntoOneEnvelope) {
  const Outcome run = corvane({"scan", "--org", "--rules", "AWS-EBS-001", "--external-id", "org-ext-7",
                               "--exclude-accounts", "222222222223", "--workers", "3", "--format", "json"});
  ASSERT_EQ(run.status, 3) << run.err;  // written, but the legacy account could not be scanned
  const Json envelope = parse_json(run.out);
  // --workers bounds the requests in flight across accounts, AssumeRole
  // included, and so the connections to the one host.
  EXPECT_LE(fake_.max_concurrent_requests(), 3u);
  EXPECT_LE(fake_.connections_accepted(), 3u);

  EXPECT_EQ(envelope["org_management_account_id"], "111111111111");
  EXPECT_EQ(
      envelope["failed_accounts"],
      parse_json(R"([{"account_id": "222222222224", "account_name": "legacy", "error": "Cannot assume role )"
                 R"(arn:aws:iam::222222222224:role/CorvaneReadOnly. Ensure the role exists and trusts )"
                 R"(the management account."}])"));
  std::map<std::string, std::int64_t> counts;
  for (const auto& summary : envelope["account_summaries"])
    counts[summary["account_id"].get<std::string>()] = summary["finding_count"].get<std::int64_t>();
  // Neither the excluded sandbox nor the legacy account whose role is refused.
  EXPECT_EQ(counts.size(), 4u) << envelope["account_summaries"].dump();
  EXPECT_FALSE(counts.contains("222222222223"));
  EXPECT_FALSE(counts.contains("222222222224"));

  // Each finding carries its account's name from the organization listing.
  std::map<std::string, std::string> names;
  for (const auto& summary : envelope["account_summaries"])
    names[summary["account_id"].get<std::string>()] = summary["account_name"].get<std::string>();
  for (const auto& finding : envelope["findings"])
    EXPECT_EQ(finding["account_name"], names.at(finding["account_id"].get<std::string>())) << finding.dump();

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
  // The failed account's line, with the AWS error and where to look, comes
  // before the totals and the failures line that refer to it.
  const auto failed_line = run.err.find("Scanning 222222222224 (legacy)... FAILED: ");
  const auto totals = run.err.find("Organization scan complete: ");
  ASSERT_NE(failed_line, std::string::npos) << run.err;
  EXPECT_LT(failed_line, totals) << run.err;
  const std::string line = run.err.substr(failed_line, run.err.find('\n', failed_line) - failed_line);
  EXPECT_NE(line.find("AWS error: "), std::string::npos) << line;
  EXPECT_NE(line.find("AccessDenied"), std::string::npos) << line;
  EXPECT_NE(line.find("Check the role name (--role-name) and the external id (--external-id)."),
            std::string::npos)
      << line;
  EXPECT_NE(run.err.find("1 account(s) failed (see warnings above)\n"
                         "Partial result: 1 account(s) not scanned; the totals leave them out\n"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.err.find("orgscan-management-secret-never-shown"), std::string::npos);
  EXPECT_EQ(run.err.find("\x1b["), std::string::npos);  // not a terminal: no styles

  std::set<std::string> external_ids;
  for (const auto& role : fake_.assumed_roles()) external_ids.insert(role.external_id.value_or(""));
  EXPECT_EQ(external_ids, (std::set<std::string>{"org-ext-7"}));

  // The console counts as the reports do: each account's line is its
  // resources once, at their largest figure, and the completion line is
  // the headline below it; every total of this partial scan is a lower bound.
  // A resource is its account, region, type and id; over several accounts
  // the headline is the sum of the accounts' figures, each to the cent.
  using Resource = std::tuple<std::string, std::string, std::string>;  // region, type, id
  std::map<std::string, std::map<Resource, double>> largest;           // account -> resource -> figure
  for (const auto& f : envelope["findings"]) {
    double& kept = largest[f["account_id"].get<std::string>()]
                          [Resource{f["region"].get<std::string>(), f["resource_type"].get<std::string>(),
                                    f["resource_id"].get<std::string>()}];
    if (f["estimated_monthly_waste_usd"].is_number())
      kept = std::max(kept, f["estimated_monthly_waste_usd"].get<double>());
  }
  const auto money = [](double amount) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", amount);
    std::string digits = text;
    for (int i = static_cast<int>(digits.find('.')) - 3; i > 0; i -= 3)
      digits.insert(static_cast<std::size_t>(i), ",");
    return "$" + digits;
  };
  std::vector<double> accounts;
  for (const auto& [account, figures] : largest) {
    std::vector<double> own_figures;
    for (const auto& [resource, figure] : figures) own_figures.push_back(figure);
    const double own = compensated_sum(own_figures);
    accounts.push_back(py_round(own, 2));
    const auto at = run.err.find("Scanning " + account + " (");
    ASSERT_NE(at, std::string::npos) << account;
    const std::string line = run.err.substr(at, run.err.find('\n', at) - at);
    EXPECT_TRUE(line.ends_with(money(own) + "/mo)")) << line;
  }
  const double headline = compensated_sum(accounts);
  EXPECT_NE(run.err.find(" accounts (at least " + money(headline) + "/mo)\n"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("Each resource counted once: at least " + money(headline) + "/mo"),
            std::string::npos)
      << run.err;
}

// The accounts that could be scanned give the same findings as a run that
// leaves the refused account out; only the partial marks differ.
TEST_F(OrgCliE2E, ARefusedRoleLeavesTheOtherAccountsCompleteAndTheResultPartial) {
  const auto scan = [&](const std::string& excluded) {
    const Outcome run = corvane({"scan", "--org", "--rules", "AWS-EBS-001", "--external-id", "org-ext-7",
                                 "--exclude-accounts", excluded, "--format", "ndjson"});
    std::vector<Json> lines;
    for (const auto& line : testing::lines_of(run.out)) lines.push_back(parse_json(line));
    return std::pair{run, lines};
  };
  const auto [partial_run, partial] = scan("222222222223");
  const auto [complete_run, complete] = scan("222222222223,222222222224");
  EXPECT_EQ(partial_run.status, 3) << partial_run.err;
  EXPECT_EQ(complete_run.status, 0) << complete_run.err;
  ASSERT_GE(partial.size(), 2u);
  ASSERT_GE(complete.size(), 2u);

  EXPECT_EQ(partial.back()["is_partial"], true);
  EXPECT_EQ(partial.back()["failed_accounts"].size(), 1u);
  EXPECT_EQ(partial.back()["failed_accounts"][0]["account_id"], "222222222224");
  EXPECT_EQ(complete.back()["is_partial"], false);
  EXPECT_EQ(complete.back()["failed_accounts"], Json::array());
  EXPECT_EQ(partial.back()["total_monthly_waste_usd"], complete.back()["total_monthly_waste_usd"]);

  const auto findings = [](const std::vector<Json>& lines) {
    std::set<std::string> out;
    for (const auto& line : lines)
      if (line["type"] == "finding")
        out.insert(line["finding_hash"].get<std::string>() + " " +
                   line["estimated_monthly_waste_usd"].dump());
    return out;
  };
  EXPECT_FALSE(findings(complete).empty());
  EXPECT_EQ(findings(partial), findings(complete));
}

// A rule run that fails in one member account names that account, and the
// scan is partial though every account was scanned.
TEST_F(OrgCliE2E, AFailedRuleRunNamesItsAccount) {
  Json estate = testing::read_json_file(fs::path(ORGSCAN_FIXTURE_DIR) / "org-estate.json");
  estate["faults"] = parse_json(
      R"([{"kind": "access_denied", "service": "ec2", "operation": "describe_volumes", "account": "222222222222"}])");
  fakeaws::FakeAws fake(estate);
  fake.start();
  const Outcome run = corvane({"scan", "--org", "--rules", "AWS-EBS-001", "--external-id", "org-ext-7",
                               "--exclude-accounts", "222222222223,222222222224", "--format", "json"},
                              fake);
  EXPECT_EQ(run.status, 3) << run.err;
  const Json envelope = parse_json(run.out);
  ASSERT_EQ(envelope["failed_rules"].size(), 1u) << envelope["failed_rules"].dump();
  const Json& failure = envelope["failed_rules"][0];
  EXPECT_EQ(failure["rule_id"], "AWS-EBS-001");
  EXPECT_EQ(failure["region"], "us-east-1");
  EXPECT_EQ(failure["account_id"], "222222222222");
  EXPECT_EQ(envelope["failed_accounts"], Json::array());
  EXPECT_NE(run.err.find("warning: rule AWS-EBS-001 failed in us-east-1 of account 222222222222: "),
            std::string::npos)
      << run.err;
  EXPECT_NE(
      run.err.find("Partial result: 1 rule run(s) failed or skipped resources; the totals leave them out"),
      std::string::npos)
      << run.err;
}

TEST_F(OrgCliE2E, RefusesBadOrganizationOptionsBeforeCallingAws) {
  const std::vector<std::vector<std::string>> cases = {
      {"scan", "--org", "--workers", "0"},
      {"scan", "--org", "--exclude-accounts", "12345"},
      {"scan", "--org", "--role-name", " "},
  };
  const std::vector<std::string> messages = {
      "corvane: error: --workers takes a whole number from 1 to 64, not '0'",
      "corvane: error: --exclude-accounts takes 12-digit AWS account ids, not 12345",
      "corvane: error: --role-name takes an IAM role name, not ' '",
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Outcome run = corvane(cases[i]);
    EXPECT_EQ(run.status, 2);  // a usage error
    EXPECT_NE(run.err.find(messages[i]), std::string::npos) << run.err;
  }
  EXPECT_TRUE(fake_.requests().empty());
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Line breaks as spaces, so that a wrapped sentence reads whole.
std::string flat(std::string text) {
  for (char& c : text)
    if (c == '\n') c = ' ';
  return text;
}

// The reports of the scan with the refused member, read as a reader reads
// them: the coverage table says the account not scanned once, above the
// table, with what to grant, and marks no rule for it.
TEST_F(OrgCliE2E, TheCoverageTableSaysTheRefusedAccountOnce) {
  const fs::path scan = scratch_ / "scan.json";
  const auto run = corvane({"scan", "--org", "--rules", "AWS-EBS-001", "--external-id", "org-ext-7",
                            "--exclude-accounts", "222222222223", "--output", scan.string()});
  ASSERT_EQ(run.status, 3) << run.err;  // the legacy account's role is refused

  const std::string said =
      "No rule ran in account 222222222224 (legacy): it could not be scanned. To cover it, "
      "grant sts:AssumeRole on arn:aws:iam::222222222224:role/CorvaneReadOnly";
  const fs::path pdf = scratch_ / "report.pdf";
  ASSERT_EQ(corvane({"report", scan.string(), "--format", "pdf", "--output", pdf.string()}).status, 0);
  const auto pages = testing::pdf_page_texts(pdf, scratch_);
  if (!pages) GTEST_SKIP() << "pdftotext is not installed";
  std::string text;
  for (const auto& page : *pages) text += flat(page) + " ";
  EXPECT_EQ(occurrences(text, "every account not scanned"), 0u);
  EXPECT_EQ(occurrences(text, "Did not run in"), 0u);  // every rule ran in every account scanned
  EXPECT_EQ(occurrences(text, said), 1u) << text;

  const fs::path html = scratch_ / "report.html";
  ASSERT_EQ(corvane({"report", scan.string(), "--format", "html", "--output", html.string()}).status, 0);
  const std::string page = testing::read_text_file(html);
  EXPECT_EQ(occurrences(page, "every account not scanned"), 0u);
  EXPECT_EQ(occurrences(page, "<p class=\"incomplete\">" + said), 1u);
  // Rule ids and regions stay whole in the tables.
  EXPECT_NE(page.find("<td class=\"nw\">AWS-EBS-001</td>"), std::string::npos);
}

}  // namespace
}  // namespace corvane
