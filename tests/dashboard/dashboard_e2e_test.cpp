// `corvane dashboard` through the built executable: it serves a private copy
// of the scan to this machine's browser only, and SIGINT, SIGTERM or SIGHUP while it
// waits shuts it down with status 0 and removes its directory. Then the page
// in headless Chromium: the demo scan's figures, with and without the
// figures the command serves, every total beside the headline agreeing with
// it, a partial scan, the page's own count against the program's, a hostile
// scan that stays text, values that are no scan, and a 20,000-finding scan.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvane/base/atomic_file.h"
#include "corvane/cli/dashview_test_support.h"
#include "corvane/core/category_names.h"
#include "corvane/core/quick_win.h"
#include "corvane/output/manifest.h"
#include "corvane/output/partial_scan.h"
#include "corvane/output/reader_figures.h"
#include "tests/dashboard/dashboard_process.h"
#include "tests/dashboard/headless_browser.h"
#include "tests/fakeaws/fake_aws.h"
#include "tests/support/files.h"
#include "tests/support/findings.h"
#include "tests/support/run_program.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
namespace support = cli::dashview::testing_support;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class DashboardEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = support::fresh_directory("dashboard-e2e");
    temp_ = dir_ / "tmp";
    fs::create_directories(temp_);
    env_ = {"HOME=" + dir_.string(), "PATH=/usr/bin:/bin", "TMPDIR=" + temp_.string()};
  }
  // A browser helper killed a moment ago may still be writing into its
  // profile; the scratch folder goes once it is done. A folder left behind is
  // no failure of what the test checks.
  void TearDown() override {
    std::error_code error;
    for (int attempt = 0; attempt < 100; ++attempt) {
      if (fs::remove_all(dir_, error); !error) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::cerr << "left behind: " << dir_ << " (" << error.message() << ")\n";
  }

  // The one serving directory the command made, or an empty path.
  fs::path serving_directory() const {
    for (const auto& entry : fs::directory_iterator(temp_))
      if (entry.path().filename().string().rfind("corvane-browser-", 0) == 0) return entry.path();
    return {};
  }

  fs::path dir_, temp_;
  std::vector<std::string> env_;
};

TEST_F(DashboardEndToEnd, ServesUntilStoppedAndLeavesNothingBehind) {
  const fs::path scan = dir_ / "june & july.json";
  support::write(scan, output::ScanEnvelope("acme", "aws", {"us-east-1"}, "quick", {}).to_dict().dump());
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    testing::DashboardProcess dashboard(
        CORVANE_EXE,
        {"dashboard", scan.string(), "--no-open", "--port", std::to_string(support::free_port())}, env_);
    ASSERT_TRUE(dashboard.serving()) << dashboard.err();
    EXPECT_THAT(dashboard.address(), HasSubstr("?embedded=1&name=june%20%26%20july.json&token="));

    const fs::path served = serving_directory();
    ASSERT_FALSE(served.empty());
    struct stat st {};
    ASSERT_EQ(::stat(served.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((served / "demo_output.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const std::string host = "Host: 127.0.0.1:" + std::to_string(dashboard.port()) + "\r\n\r\n";
    const std::string page = support::http(dashboard.port(), "GET /?embedded=1 HTTP/1.1\r\n" + host);
    EXPECT_THAT(page, StartsWith("HTTP/1.0 200 OK"));
    EXPECT_EQ(support::body_of(page), testing::read_text_file(fs::path(CORVANE_BUILD_SHARE) / "index.html"));
    const std::string scan_request = "GET /demo_output.json?token=" + dashboard.token() + " HTTP/1.1\r\n";
    EXPECT_EQ(support::body_of(support::http(dashboard.port(), scan_request + host)),
              testing::read_text_file(scan));
    EXPECT_THAT(support::http(dashboard.port(), "GET /demo_output.json HTTP/1.1\r\n" + host),
                StartsWith("HTTP/1.0 403"));
    EXPECT_THAT(support::http(dashboard.port(), scan_request + "Host: rebound.example:" +
                                                    std::to_string(dashboard.port()) + "\r\n\r\n"),
                StartsWith("HTTP/1.0 403"));

    EXPECT_EQ(dashboard.stop(signal), 0);
    EXPECT_THAT(dashboard.err(), EndsWith("Press Ctrl+C to stop\n\nShutting down...\n"));
    EXPECT_TRUE(fs::is_empty(temp_));
  }
}

// The page in a headless browser, against the real command.
class DashboardInBrowser : public DashboardEndToEnd {
 protected:
  void SetUp() override {
    if (access(testing::kChromium, X_OK) != 0)
      GTEST_SKIP() << "chromium is not installed (scripts/setup.sh --tests installs it)";
    DashboardEndToEnd::SetUp();
  }

  std::unique_ptr<testing::DashboardProcess> serve(const fs::path& scan) {
    auto dashboard = std::make_unique<testing::DashboardProcess>(
        CORVANE_EXE,
        std::vector<std::string>{"dashboard", scan.string(), "--no-open", "--port",
                                 std::to_string(support::free_port())},
        env_);
    EXPECT_TRUE(dashboard->serving()) << dashboard->err();
    return dashboard;
  }

  // Screenshots are kept beside the build for a person to look at.
  static void keep(const std::string& png, const std::string& name) {
    const fs::path dir = fs::path(CORVANE_TEST_SCREENSHOTS);
    fs::create_directories(dir);
    write_file_atomically(dir / name, png);
  }

  // Leaves the page before its server stops, so that no late request of the
  // page (the icon) meets a closed server; then stops the server.
  static int leave_and_stop(testing::HeadlessBrowser& browser, testing::DashboardProcess& dashboard,
                            int signal) {
    browser.open("about:blank");
    return dashboard.stop(signal);
  }

  // Every figure on the headline's screen, as text: the cards, the overlap
  // line, the banner, both breakdowns with their total rows and the failed runs.
  static Json headline_screen(testing::HeadlessBrowser& browser) {
    return browser.evaluate(R"((() => {
      const rows = (selector) => [...document.querySelectorAll(selector)].map((r) => [...r.cells].map((c) => c.textContent));
      const shown = (id) => (document.getElementById(id).hidden ? "" : document.getElementById(id).textContent);
      return {
        cards: Object.fromEntries([...document.querySelectorAll("[data-card]")].map((c) =>
          [c.dataset.card, [...c.children].map((e) => e.textContent)])),
        overlap: shown("overlap-line"), banner: shown("partial-banner"),
        accounts: rows("#by-account tbody tr"), accounts_total: rows("#by-account tfoot tr")[0],
        categories: rows("#by-category tbody tr"), categories_total: rows("#by-category tfoot tr")[0],
        failed: rows("#failed-runs tbody tr"),
      };
    })())");
  }

  // The page's dollars in cents: "at least $1,234.56, 2 not priced" ->
  // 123456, "-$832.68" -> -83268; a figure that is absent adds nothing.
  static long long cents(std::string text) {
    if (text.rfind("at least ", 0) == 0) text.erase(0, 9);
    text = text.substr(0, text.find(", "));
    const bool negative = text.rfind("-", 0) == 0;
    if (negative) text.erase(0, 1);
    if (text.empty() || text[0] != '$') return 0;
    long long value = 0;
    for (const char c : text)
      if (c >= '0' && c <= '9') value = value * 10 + (c - '0');
    return negative ? -value : value;
  }

  // A share as the page writes it, in tenths of a percent: "-41.4%" -> -414.
  static long long tenths(const std::string& text) {
    const long long value = whole(text);
    return text.rfind("-", 0) == 0 ? -value : value;
  }

  // A count as the page writes it: "20,000" -> 20000.
  static long long whole(const std::string& text) {
    long long value = 0;
    for (const char c : text)
      if (c >= '0' && c <= '9') value = value * 10 + (c - '0');
    return value;
  }

  // No figure on the headline's screen disagrees with it: the accounts add
  // up to the monthly card, resources and dollars; the categories, each its
  // findings' sum, and the counted-once line add up to it too, and their
  // shares to 100.0%; both total rows read as the card does.
  static void expect_agrees_with_headline(const Json& screen, long long resources) {
    const std::string monthly = screen["cards"]["monthly"][1];
    long long dollars = 0, counted = 0;
    for (const auto& row : screen["accounts"]) {
      dollars += cents(row[4].get<std::string>());
      counted += whole(row[3].get<std::string>());
    }
    EXPECT_EQ(dollars, cents(monthly)) << screen["accounts"].dump();
    EXPECT_EQ(counted, resources);
    EXPECT_EQ(screen["accounts_total"][3], monthly);
    EXPECT_EQ(whole(screen["accounts_total"][2].get<std::string>()), resources);

    long long category_dollars = 0, shares = 0;
    for (const auto& row : screen["categories"]) {
      category_dollars += cents(row[2].get<std::string>());
      shares += tenths(row[3].get<std::string>());
    }
    EXPECT_EQ(category_dollars, cents(monthly)) << screen["categories"].dump();
    EXPECT_EQ(shares, 1000) << screen["categories"].dump();
    const std::string total = screen["categories_total"][2];
    EXPECT_EQ(total.substr(0, total.find(", ")), monthly);
    EXPECT_EQ(screen["categories_total"][3], "100.0%");
  }

  // The address of the page as a hosted copy opens it: the scan without the
  // figures the command serves beside it.
  static std::string without_figures(const std::string& address) { return address + "&source=scan.json"; }

  // Nothing went wrong in the page, and it asked only the dashboard's server.
  static void expect_clean(const testing::HeadlessBrowser& browser, int port) {
    EXPECT_THAT(browser.problems(), ::testing::IsEmpty());
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);
    for (const auto& url : browser.requested_urls())
      EXPECT_TRUE(url.rfind(origin + "/", 0) == 0 || url.rfind(origin + "?", 0) == 0) << url;
  }
};

// "$1,234.56", as the page writes dollars.
std::string dollars(double amount) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", amount);
  std::string digits = text;
  const auto dot = digits.find('.');
  for (int i = static_cast<int>(dot) - 3; i > 0; i -= 3) digits.insert(static_cast<std::size_t>(i), ",");
  return "$" + digits;
}

// A proposal as `corvane remediate` would attach it, for the detail view.
Json volume_proposal(const std::string& volume) {
  Remediation r;
  r.cli_script =
      "#!/bin/bash\n# PROPOSED REMEDIATION -- generated by Corvane\nset -euo pipefail\n"
      "aws ec2 create-snapshot --volume-id \"" +
      volume +
      "\" --description \"corvane backup\"\n"
      "aws ec2 delete-volume --volume-id \"" +
      volume + "\"\n";
  r.terraform =
      "# PROPOSED REMEDIATION -- generated by Corvane\n# terraform state rm aws_ebs_volume.orphan\n";
  r.preconditions = {"Volume is in 'available' state", "Volume is not the source of active snapshots in use"};
  r.rollback_steps = {"Restore volume from snapshot if one exists"};
  r.estimated_effort_minutes = 10;
  r.risk_summary = "Permanent data loss if volume contains unsnapshotted data";
  Json out = r.to_dict();
  out["explanation"] = "This script will delete orphaned EBS volume " + volume + ".";
  return out;
}

TEST_F(DashboardInBrowser, TheDemoScanShowsItsTotalsQuickWinsAndEveryFinding) {
  fakeaws::FakeAws fake(testing::read_json_file(DEMO_ESTATE));
  fake.start();
  auto scan_env = testing::fake_aws_env(dir_, fake.endpoint_url());
  scan_env.push_back("TMPDIR=" + temp_.string());
  const fs::path scan_file = dir_ / "demo-scan.json";
  const auto scan = testing::run_program(
      CORVANE_EXE, {"scan", "--format", "json", "--output", scan_file.string()}, scan_env);
  fake.stop();
  ASSERT_EQ(scan.status, 0) << scan.err;
  Json envelope = testing::read_json_file(scan_file);
  ASSERT_FALSE(envelope["findings"].empty());
  // The volume carries a proposal, as after `corvane remediate`, so its detail shows one.
  std::size_t volume = 0;
  while (volume < envelope["findings"].size() && envelope["findings"][volume]["rule_id"] != "AWS-EBS-001")
    ++volume;
  ASSERT_LT(volume, envelope["findings"].size());
  envelope["findings"][volume]["remediation"] =
      volume_proposal(envelope["findings"][volume]["resource_id"].get<std::string>());
  // And findings on each edge of the quick-win test.
  const auto edge = [&](const std::string& id, double waste, long long effort, const char* confidence,
                        const char* rule) {
    FindingData data = testing::unattached_volume(id);
    data.estimated_monthly_waste_usd = waste;
    data.confidence = confidence;
    data.rule_id = rule;
    if (effort >= 0) data.remediation = Remediation{.estimated_effort_minutes = effort};
    envelope["findings"].push_back(Finding(std::move(data)).to_dict());
  };
  edge("vol-edge-waste-5", 5.0, -1, "HIGH", "AWS-EBS-001");
  edge("vol-edge-waste-4.99", 4.99, -1, "HIGH", "AWS-EBS-001");
  edge("vol-edge-effort-30", 20.0, 30, "HIGH", "AWS-EBS-001");
  edge("vol-edge-effort-31", 20.0, 31, "HIGH", "AWS-EBS-001");
  edge("vol-edge-medium", 20.0, -1, "MEDIUM", "AWS-EBS-001");
  edge("sg-edge-hygiene", 50.0, -1, "HIGH", "AWS-SG-001");
  edge("ri-edge-advisory", 50.0, -1, "HIGH", "AWS-RI-001");
  edge("rs-edge-advisory", 50.0, 10, "HIGH", "AWS-RS-001");  // a proposal without any script
  // The checksum of the findings as they now are, as a scan would have written it.
  envelope.erase("integrity_checksum");
  envelope.erase("manifest_hash");
  const auto read_back = output::ScanEnvelope::from_dict(envelope, /*verify=*/false);
  envelope = read_back.to_dict();
  for (auto& f : envelope["findings"])  // saved without a class: the page classes it as the program does
    if (f["resource_id"] == "vol-edge-effort-30") f["finding_class"] = nullptr;
  const Json& first = envelope["findings"][volume];
  write_file_atomically(scan_file, py_dumps(envelope, {.indent = 2}));
  const auto quick_wins = std::count_if(read_back.findings.begin(), read_back.findings.end(),
                                        [](const Finding& f) { return is_quick_win(f); });
  EXPECT_GE(quick_wins, 3);

  const auto dashboard = serve(scan_file);
  ASSERT_TRUE(dashboard->serving());
  testing::HeadlessBrowser browser(dir_ / "browser");
  browser.open(dashboard->address());
  ASSERT_EQ(browser.wait_until_settled(), "ready");
  const std::string dom = browser.dom();
  const auto card = [&](const std::string& key) {
    return browser.evaluate("document.querySelector('[data-card=\"" + key + "\"] .card-value').textContent")
        .get<std::string>();
  };
  // The headline counts each resource once, says so, and shares the reports' spend share and absent marker.
  const auto figures = output::reader_figures(read_back);
  ASSERT_GT(figures.shared_resource_count, 0);
  EXPECT_EQ(card("monthly"), dollars(figures.monthly_waste_usd));
  EXPECT_EQ(card("spend"), output::spend_share_text(figures).value_or("none"));
  EXPECT_EQ(browser.evaluate("document.getElementById('overlap-line').textContent"),
            output::overlap_line(figures).value_or("none"));
  EXPECT_NE(dom.find(output::kNotPriced), std::string::npos);
  EXPECT_TRUE(browser.evaluate("document.getElementById('not-evaluated').hidden").get<bool>());
  const Json served = headline_screen(browser);
  expect_agrees_with_headline(served, figures.resource_count);
  EXPECT_EQ(card("findings"), std::to_string(read_back.findings.size()));
  EXPECT_EQ(card("quick-wins"), std::to_string(quick_wins));
  for (const auto& f : envelope["findings"])
    EXPECT_NE(dom.find(f["resource_id"].get<std::string>()), std::string::npos) << f["resource_id"];
  EXPECT_EQ(browser.evaluate("document.querySelectorAll('#findings-body tr').length").get<std::size_t>(),
            std::min<std::size_t>(50, read_back.findings.size()));
  keep(browser.screenshot(true), "dashboard-summary.png");

  // The detail of the finding with the proposal.
  browser.evaluate("document.querySelector('#findings-body tr[data-index=\"" + std::to_string(volume) +
                   "\"]').click()");
  EXPECT_EQ(browser.evaluate("document.getElementById('detail-title').textContent"), first["resource_id"]);
  EXPECT_EQ(browser.evaluate("document.querySelector('#detail pre.code').textContent"),
            first["remediation"]["cli_script"]);
  keep(browser.screenshot(), "dashboard-detail.png");
  // Evidence keys read as words (the key itself is the cell's title).
  EXPECT_EQ(browser.evaluate("[...document.querySelector('#detail-body table.kv').querySelectorAll('th')]"
                             ".filter((th) => th.textContent.includes('_') || th.title === '').length"),
            0);
  browser.evaluate("document.querySelector('#detail-body table.kv').scrollIntoView()");
  keep(browser.screenshot(), "dashboard-evidence.png");

  const auto open_detail = [&](const std::string& resource_id) {
    std::size_t index = 0;
    while (index < envelope["findings"].size() && envelope["findings"][index]["resource_id"] != resource_id)
      ++index;
    browser.evaluate("document.getElementById('detail').hidden = true; document.querySelector("
                     "'#findings-body tr[data-index=\"" + std::to_string(index) + "\"]').click()");
    return browser.evaluate("document.getElementById('detail-body').textContent").get<std::string>();
  };
  // A proposal without a script promises none.
  const std::string advisory = open_detail("rs-edge-advisory");
  EXPECT_EQ(advisory.find("This script will"), std::string::npos) << advisory;
  EXPECT_NE(advisory.find("An advisory: no script or template comes with it."), std::string::npos) << advisory;
  keep(browser.screenshot(), "dashboard-advisory.png");
  // A quick win without a proposal and the quick-win card say the same.
  const std::string hint = browser.evaluate("document.getElementById('qw-hint').textContent").get<std::string>();
  EXPECT_EQ(hint.find("ready proposal"), std::string::npos) << hint;
  EXPECT_NE(hint.find("15 when the scan carries no proposal"), std::string::npos) << hint;
  const std::string quick = open_detail("vol-edge-waste-5");
  EXPECT_NE(quick.find("as a quick win it counts the usual 15-minute effort"), std::string::npos) << quick;

  // Without the figures the command serves, as a hosted copy opens it, the
  // page computes the same screen from the scan alone.
  browser.open(without_figures(dashboard->address()));
  ASSERT_EQ(browser.wait_until_settled(), "ready");
  EXPECT_EQ(headline_screen(browser), served);
  keep(browser.screenshot(true), "dashboard-summary-hosted.png");
  EXPECT_EQ(leave_and_stop(browser, *dashboard, SIGINT), 0);
  expect_clean(browser, dashboard->port());
}

// A partial scan's panel lists every failed account and rule run with its
// region, error and what a refusal asks to grant; the headline is a lower
// bound.
TEST_F(DashboardInBrowser, APartialScanListsEveryFailedRunInItsPanel) {
  output::ScanEnvelopeOptions options;
  const std::string refused =
      "Cannot assume role arn:aws:iam::333333333333:role/CorvaneReadOnly. Ensure the role exists and trusts "
      "the "
      "management account.";
  options.failed_accounts = {
      Json{{"account_id", "333333333333"}, {"account_name", "Sandbox"}, {"error", refused}}};
  for (const char* region : {"us-east-1", "eu-west-1", "us-west-2", "ap-south-1", "sa-east-1"})
    options.failed_rules.push_back(Json{{"rule_id", "AWS-RS-002"},
                                        {"region", region},
                                        {"account_id", "111111111111"},
                                        {"error", "An error occurred (AccessDenied) when calling the DescribeClusters "
                                                  "operation: not authorized"}});
  options.failed_rules.push_back(
      Json{{"rule_id", "AWS-ELB-001"}, {"region", "us-east-1"}, {"error", "HTTP 500 from elasticloadbalancing"}});
  options.spend_context_pct = 2.5;
  // Two findings on one volume count it once, at $40.00; a second account;
  // a finding without a figure adds nothing.
  const auto finding = [](const std::string& id, std::optional<double> waste, const char* rule, Category category,
                          const char* account) {
    FindingData data = testing::unattached_volume(id);
    data.estimated_monthly_waste_usd = waste;
    data.rule_id = rule;
    data.category = category;
    data.account_id = account;
    return Finding(std::move(data));
  };
  std::vector<Finding> findings = {
      finding("vol-1", 40.0, "AWS-EBS-001", Category::ORPHANED, "123456789012"),
      finding("vol-1", 12.5, "AWS-EBS-002", Category::MODERNIZATION, "123456789012"),
      finding("vol-2", 7.25, "AWS-EBS-001", Category::ORPHANED, "210987654321"),
      finding("vol-3", std::nullopt, "AWS-EBS-001", Category::ORPHANED, "210987654321")};
  const output::ScanEnvelope partial("acme", "aws", {"us-east-1"}, "deep", std::move(findings), options);
  const fs::path scan_file = dir_ / "partial.json";
  write_file_atomically(scan_file, py_dumps(partial.to_dict(), {.indent = 2}));

  const auto dashboard = serve(scan_file);
  ASSERT_TRUE(dashboard->serving());
  testing::HeadlessBrowser browser(dir_ / "browser");
  browser.open(dashboard->address());
  ASSERT_EQ(browser.wait_until_settled(), "ready");
  EXPECT_FALSE(browser.evaluate("document.getElementById('not-evaluated').hidden").get<bool>());
  const auto rows = browser.evaluate(
      "[...document.querySelectorAll('#failed-runs tbody tr')].map(r => [...r.cells].map(c => "
      "c.textContent))");
  ASSERT_EQ(rows.size(), 7u);
  // A refused member account names what to grant, as a refused rule run does.
  EXPECT_EQ(rows[0], Json::array({"Whole account", "\u2014", "333333333333 (Sandbox)", refused,
                                  "sts:AssumeRole on arn:aws:iam::333333333333:role/CorvaneReadOnly, and the "
                                  "role's trust of the management account"}));
  for (std::size_t i = 1; i < 6; ++i) {
    EXPECT_EQ(rows[i][0], "AWS-RS-002");
    EXPECT_EQ(rows[i][1], options.failed_rules[i - 1]["region"]);
    EXPECT_EQ(rows[i][2], "111111111111");  // figures.json's `account`
    EXPECT_EQ(rows[i][3], options.failed_rules[i - 1]["error"]);
    EXPECT_EQ(rows[i][4], "redshift:DescribeClusters");
  }
  EXPECT_EQ(rows[6], Json::array({"AWS-ELB-001", "us-east-1", "\u2014", "HTTP 500 from elasticloadbalancing", "\u2014"}));
  // The headline, the share and the totals beside them are lower bounds
  // that agree: $47.25 on 3 resources.
  const Json served = headline_screen(browser);
  EXPECT_EQ(served["cards"]["monthly"][1], "at least $47.25");
  EXPECT_EQ(served["cards"]["spend"][1], "at least 2.0%");  // 2.5% of the findings' $59.75, scaled to $47.25
  EXPECT_EQ(served["overlap"], "4 findings on 3 resources; 1 resource with several findings counted once");
  expect_agrees_with_headline(served, 3);
  // A failed run that names no account may be any account's.
  EXPECT_EQ(served["accounts"][0][4], "at least $40.00");
  EXPECT_EQ(served["accounts_total"][3], "at least $47.25");
  // The account not scanned leaves no category whole: each row is a lower bound.
  ASSERT_EQ(served["categories"].size(), 3u);  // two categories, then the counted-once line
  for (std::size_t i = 0; i < 2; ++i)
    EXPECT_TRUE(served["categories"][i][2].get<std::string>().starts_with("at least $")) << served["categories"][i];
  keep(browser.screenshot(true), "dashboard-partial.png");

  // A hosted copy has no figures beside the scan: it computes the same
  // screen, and lists the same runs, accounts included, without the column
  // of IAM actions only the program knows.
  browser.open(without_figures(dashboard->address()));
  ASSERT_EQ(browser.wait_until_settled(), "ready");
  const Json hosted = headline_screen(browser);
  keep(browser.screenshot(true), "dashboard-partial-hosted.png");
  Json without_actions = served;
  for (auto& row : without_actions["failed"]) row.erase(4);
  EXPECT_EQ(hosted, without_actions);
  EXPECT_EQ(browser.evaluate("document.querySelectorAll('#failed-runs th').length"), 4);
  EXPECT_EQ(leave_and_stop(browser, *dashboard, SIGINT), 0);
  expect_clean(browser, dashboard->port());
}

// A scan of several accounts: one resource name in two accounts reads as two
// resources in the quick wins and the findings table, each naming its
// account (its name, else its id); a scan of one account names none.
TEST_F(DashboardInBrowser, ResourcesOfOneNameInTwoAccountsReadAsTwo) {
  const auto notebook = [](const char* account, const char* name) {
    FindingData data = testing::unattached_volume("research-notebook");
    data.rule_id = "AWS-SM-001";
    data.category = Category::IDLE;
    data.estimated_monthly_waste_usd = 36.5;
    data.account_id = account;
    data.account_name = name;
    return Finding(std::move(data));
  };
  struct Case {
    std::vector<Finding> findings;
    std::vector<std::string> accounts;  // the table's account cells, in its order
    bool named;                         // the quick wins name the account
  };
  const std::vector<Case> cases = {
      {{notebook("111111111111", "prod"), notebook("222222222222", "research"), notebook("444444444444", "")},
       {"444444444444", "prod", "research"},
       true},
      {{notebook("111111111111", "prod")}, {"111111111111"}, false},
  };
  for (const auto& c : cases) {
    const output::ScanEnvelope scan("acme", "aws", {"us-east-1"}, "deep", c.findings, {});
    const fs::path scan_file = dir_ / "accounts.json";
    write_file_atomically(scan_file, py_dumps(scan.to_dict(), {.indent = 2}));
    const auto dashboard = serve(scan_file);
    ASSERT_TRUE(dashboard->serving());
    testing::HeadlessBrowser browser(dir_ / "browser");
    browser.open(dashboard->address());
    ASSERT_EQ(browser.wait_until_settled(), "ready");
    const Json wins =
        browser.evaluate("[...document.querySelectorAll('#quick-wins li')].map(li => li.textContent)");
    const Json rows = browser.evaluate(
        "[...document.querySelectorAll('#findings-body tr')].map(r => [...r.cells].map(c => c.textContent))");
    ASSERT_EQ(wins.size(), c.findings.size());
    ASSERT_EQ(rows.size(), c.findings.size());
    std::vector<std::string> accounts;
    for (std::size_t i = 0; i < wins.size(); ++i) {
      EXPECT_EQ(wins[i].get<std::string>().find(" \u00b7 account ") != std::string::npos, c.named) << wins[i];
      for (std::size_t j = 0; j < i; ++j) {
        EXPECT_NE(wins[i], wins[j]);
        EXPECT_NE(rows[i], rows[j]);
      }
    }
    const int account_column = browser.evaluate(
        "[...document.querySelectorAll('#findings thead th')].findIndex(th => "
        "th.textContent.startsWith('Account'))");
    ASSERT_GE(account_column, 0);
    for (const auto& row : rows) accounts.push_back(row[account_column]);
    std::sort(accounts.begin(), accounts.end());
    EXPECT_EQ(accounts, c.accounts);
    if (c.named) keep(browser.screenshot(true), "dashboard-accounts.png");
    EXPECT_EQ(leave_and_stop(browser, *dashboard, SIGINT), 0);
    expect_clean(browser, dashboard->port());
  }
}

// The page's own count of a scan (what a hosted copy shows) is the
// program's figures.json to the digit: resources once at their largest
// figure, ties rounded to even, the discounted totals, the spend share
// derived from the stored one, partial or not.
TEST_F(DashboardInBrowser, ThePageCountsAScanAsTheProgramDoes) {
  const fs::path empty = dir_ / "empty.json";
  write_file_atomically(empty, py_dumps(output::ScanEnvelope("acme", "aws", {"us-east-1"}, "deep", {}).to_dict()));
  const auto dashboard = serve(empty);
  ASSERT_TRUE(dashboard->serving());
  testing::HeadlessBrowser browser(dir_ / "browser");
  browser.open(dashboard->address());
  ASSERT_EQ(browser.wait_until_settled(), "ready");

  const auto volume = [](const std::string& id, std::optional<double> waste, std::optional<double> adjusted = {},
                         const char* account = "123456789012", const char* region = "us-east-1",
                         const char* rule = "AWS-EBS-001") {
    FindingData data = testing::unattached_volume(id);
    data.rule_id = rule;
    data.estimated_monthly_waste_usd = waste;
    data.adjusted_monthly_waste_usd = adjusted;
    data.account_id = account;
    data.region = region;
    return Finding(std::move(data));
  };
  struct Case {
    const char* name;
    std::vector<Finding> findings;
    output::ScanEnvelopeOptions options;
  };
  output::ScanEnvelopeOptions shared_spend, discounted, failed, failed_account;
  shared_spend.spend_context_pct = 13.84;
  discounted.discount_factor = 0.8;
  discounted.spend_context_pct = 0.05;
  failed.failed_rules = {Json{{"rule_id", "AWS-RS-002"}, {"region", "us-east-1"}, {"error", "denied"}}};
  failed.spend_context_pct = 3.0;
  failed_account.failed_accounts = {Json{{"account_id", "333333333333"}, {"error", "AssumeRole refused"}}};
  // A failed run of a rule that has findings: its category alone is a lower bound.
  output::ScanEnvelopeOptions failed_with_findings;
  failed_with_findings.failed_rules = {
      Json{{"rule_id", "AWS-EC2-004"}, {"region", "eu-west-1"}, {"error", "denied"}}};
  const auto old_host = [](const std::string& id, double waste) {
    FindingData data = testing::unattached_volume(id);
    data.rule_id = "AWS-EC2-004";
    data.category = Category::MODERNIZATION;
    data.estimated_monthly_waste_usd = waste;
    return Finding(std::move(data));
  };
  std::vector<Case> cases = {
      {"no findings", {}, {}},
      {"one resource, two findings, the larger counts",
       {volume("vol-1", 10.125), volume("vol-1", 30.375, {}, "123456789012", "us-east-1", "AWS-EBS-002"), volume("vol-2", 0.125)},
       shared_spend},
      {"the same id in two accounts and two regions",
       {volume("vol-1", 1.005), volume("vol-1", 2.675, {}, "210987654321"), volume("vol-1", 3.0, {}, "123456789012", "eu-west-1")},
       shared_spend},
      {"unpriced findings add nothing", {volume("vol-1", std::nullopt), volume("vol-2", std::nullopt), volume("vol-2", 4.5)}, {}},
      {"discounted", {volume("vol-1", 100.0, 80.0), volume("vol-1", 50.0, 90.0), volume("vol-2", 12.34, 9.87)}, discounted},
      {"a failed rule run", {volume("vol-1", 99.99), volume("vol-1", 0.01, {}, "123456789012", "us-east-1", "AWS-EBS-002")}, failed},
      {"a failed account", {}, failed_account},
      {"a failed run of a rule with findings",
       {volume("vol-1", 5.0), old_host("i-1", 3.0)},
       failed_with_findings},
  };
  for (std::size_t i = 0; i < 40; ++i)  // many figures whose cents a careless sum would move
    cases[1].findings.push_back(volume("vol-many-" + std::to_string(i % 25), 0.1 * static_cast<double>(i) + 0.005));
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const output::ScanEnvelope envelope("acme", "aws", {"us-east-1"}, "deep", std::move(c.findings), c.options);
    const std::string text = py_dumps(envelope.to_dict());
    const auto read_back = output::ScanEnvelope::from_dict(parse_json(text), false);
    EXPECT_EQ(browser.evaluate("CorvaneScan.readerFigures(" + text + ")"), output::reader_figures_json(read_back));
  }

  // A DynamoDB table and an ElastiCache cluster of one account and region
  // named alike are two resources.
  FindingData table = testing::unattached_volume("sessions");
  table.resource_type = "dynamodb:table";
  table.estimated_monthly_waste_usd = 28.47;
  FindingData cluster = table;
  cluster.resource_type = "elasticache:cluster";
  cluster.estimated_monthly_waste_usd = 67.45;
  const output::ScanEnvelope alike("acme", "aws", {"us-east-1"}, "deep", {Finding(table), Finding(cluster)});
  const Json figures = browser.evaluate("CorvaneScan.readerFigures(" + py_dumps(alike.to_dict()) + ")");
  EXPECT_EQ(figures["resource_count"], 2);
  EXPECT_EQ(figures["shared_resource_count"], 0);
  EXPECT_EQ(figures["monthly_waste_usd"], 95.92);
  EXPECT_EQ(leave_and_stop(browser, *dashboard, SIGINT), 0);
  expect_clean(browser, dashboard->port());
}

TEST_F(DashboardInBrowser, AHostileScanStaysTextAndWhatIsNoScanIsRefused) {
  const std::string title_payload = "document.title='pwned'";
  const std::string hostile_id = "<img src=x onerror=\"" + title_payload + "\">";
  FindingData data = testing::unattached_volume(hostile_id);
  data.tags = {{"Name", "</script><script>" + title_payload + "</script>"}};
  data.evidence["note"] = "<svg onload=\"" + title_payload + "\"></svg>";
  data.account_name = "<b onmouseover=\"" + title_payload + "\">prod</b>";
  data.estimated_monthly_waste_usd = 42.0;
  Remediation proposal;
  proposal.cli_script = "#!/bin/bash\n# <script>" + title_payload + "</script>\n";
  data.remediation = proposal;
  output::ScanEnvelopeOptions options;
  options.narrative =
      Json{{"headline", "<img src=x onerror=\"" + title_payload + "\">"},
           {"recommendations", Json::array({"<iframe src=javascript:" + title_payload + ">"})}};
  options.failed_accounts = {Json{{"account_id", "444444444444"},
                                  {"account_name", "<img src=x onerror=alert(1)>"},
                                  {"error", "AccessDenied"}}};
  const output::ScanEnvelope envelope("acme", "aws", {"us-east-1"}, "quick", {Finding(data)}, options);
  const fs::path hostile = dir_ / "<img src=x onerror=alert(1)>.json";
  write_file_atomically(hostile, py_dumps(envelope.to_dict(), {.indent = 2}));

  testing::HeadlessBrowser browser(dir_ / "browser");
  {
    const auto dashboard = serve(hostile);
    ASSERT_TRUE(dashboard->serving());
    browser.open(dashboard->address());
    ASSERT_EQ(browser.wait_until_settled(), "ready");
    browser.evaluate("document.querySelector('#findings-body tr').click()");
    EXPECT_EQ(browser.evaluate("document.title"), "Corvane dashboard");
    // The partial-scan banner in the reports' words.
    EXPECT_EQ(browser.evaluate("document.getElementById('partial-banner').textContent"),
              *output::partial_scan_notice(envelope));
    EXPECT_EQ(browser.evaluate("document.getElementById('detail-title').textContent"), hostile_id);
    EXPECT_EQ(browser.evaluate(
                  "document.querySelectorAll('img, svg, iframe, [onerror], [onload], [onmouseover]').length"),
              0);
    EXPECT_EQ(browser.evaluate("document.scripts.length"), 2);
    const std::string text = browser.evaluate("document.body.innerText").get<std::string>();
    for (const std::string& shown :
         {hostile_id, data.tags["Name"].get<std::string>(), std::string("<img src=x onerror=alert(1)>.json")})
      EXPECT_NE(text.find(shown), std::string::npos) << shown;
    keep(browser.screenshot(true), "dashboard-hostile.png");
    EXPECT_EQ(leave_and_stop(browser, *dashboard, SIGTERM), 0);
    expect_clean(browser, dashboard->port());
  }

  // What is no scan is refused by the command, as report refuses it: nothing is served.
  const std::string no_checksum = " carries no integrity checksum; it cannot be verified";
  const std::string no_object = " is not a scan file: scan envelope must be a JSON object";
  for (const auto& [content, said] : std::vector<std::pair<std::string, std::string>>{
           {"[1, 2]", no_object},
           {"42", no_object},
           {"null", no_object},
           {"{\"tenant_id\": \"acme\"}", no_checksum},
           {"{\"tenant_id\": \"a\", \"provider\": \"aws\", \"regions\": [], \"scan_profile\": \"quick\", "
            "\"findings\": [7]}",
            no_checksum}}) {
    const fs::path file = dir_ / "not-a-scan.json";
    support::write(file, content);
    testing::DashboardProcess dashboard(
        CORVANE_EXE,
        {"dashboard", file.string(), "--no-open", "--port", std::to_string(support::free_port())}, env_);
    EXPECT_FALSE(dashboard.serving()) << content;
    EXPECT_EQ(dashboard.err(), "corvane: error: Scan file " + file.string() + said + "\n") << content;
    EXPECT_EQ(dashboard.stop(SIGTERM), 1) << content;
  }
  EXPECT_THAT(browser.problems(), ::testing::IsEmpty());
}

// 20,000 findings: the page opens, filters, searches, sorts and pages
// without stalling. The times are measured in the page and printed, not
// asserted (the machine is shared).
TEST_F(DashboardInBrowser, TwentyThousandFindingsOpenFilterAndSort) {
  const char* categories[] = {"orphaned", "idle", "overprovisioned", "modernization"};
  std::vector<Finding> findings;
  findings.reserve(20000);
  std::size_t idle = 0;
  for (int i = 0; i < 20000; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "vol-%017d", i);
    FindingData data = testing::unattached_volume(id);
    data.category = categories[i % 4];
    data.account_id = std::to_string(100000000000LL + i % 40);
    data.region = i % 3 ? "eu-west-1" : "us-east-1";
    data.estimated_monthly_waste_usd = 0.5 + (i * 7919 % 100000) / 100.0;
    data.priority_label = "P" + std::to_string(1 + i % 4);
    data.tags = {{"Name", "volume " + std::to_string(i)}, {"team", i % 2 ? "data" : "web"}};
    idle += i % 4 == 1;
    findings.emplace_back(std::move(data));
  }
  const fs::path big = dir_ / "big-scan.json";
  write_file_atomically(big, py_dumps(output::ScanEnvelope("acme", "aws", {"us-east-1", "eu-west-1"}, "deep",
                                                           std::move(findings))
                                          .to_dict(),
                                      {.indent = 2}));

  const auto dashboard = serve(big);
  ASSERT_TRUE(dashboard->serving());
  testing::HeadlessBrowser browser(dir_ / "browser");
  browser.open(dashboard->address());
  ASSERT_EQ(browser.wait_until_settled(), "ready");
  const double ready_ms = browser.evaluate("performance.now()").get<double>();
  // 25 accounts by name and the other 15 in one row still add up to the headline.
  const Json screen = headline_screen(browser);
  expect_agrees_with_headline(screen, 20000);
  ASSERT_EQ(screen["accounts"].size(), 26u);
  EXPECT_EQ(screen["accounts"][25][0], "and 15 more accounts");
  // Each step runs in one task and returns its own duration and the pager's line.
  const auto step = [&](const std::string& action) {
    const Json result = browser.evaluate("(() => { const t0 = performance.now(); " + action +
                                         "; return {ms: performance.now() - t0, "
                                         "info: document.getElementById('page-info').textContent}; })()");
    return std::make_pair(result["ms"].get<double>(), result["info"].get<std::string>());
  };
  EXPECT_EQ(step("").second, "Showing 1\u201350 of 20,000");
  const auto category = step(
      "const s = document.getElementById('f-category'); s.value = 'idle'; "
      "s.dispatchEvent(new Event('change'))");
  EXPECT_EQ(category.second,
            "Showing 1\u201350 of " + std::to_string(idle).insert(1, ",") + " (filtered from 20,000)");
  const auto search = step(
      "const t = document.getElementById('f-text'); t.value = 'vol-00000000000001233'; "
      "t.dispatchEvent(new Event('input'))");
  EXPECT_EQ(search.second, "Showing 1\u20131 of 1 (filtered from 20,000)");
  const auto cleared = step("document.getElementById('f-reset').click()");
  EXPECT_EQ(cleared.second, "Showing 1\u201350 of 20,000");
  const auto by_resource = step(
      "[...document.querySelectorAll('#findings-head button')]"
      ".find((b) => b.textContent.startsWith('Resource')).click()");
  EXPECT_EQ(browser.evaluate("document.querySelector('#findings-body tr td:nth-child(2)').textContent"),
            "vol-00000000000000000");
  const auto by_waste = step(
      "[...document.querySelectorAll('#findings-head button')]"
      ".find((b) => b.textContent.startsWith('Monthly waste')).click()");
  const auto next_page = step("document.getElementById('page-next').click()");
  EXPECT_EQ(next_page.second, "Showing 51\u2013100 of 20,000");

  std::cout << "20,000 findings (" << fs::file_size(big) / 1000000.0 << " MB): ready after " << ready_ms
            << " ms; category filter " << category.first << " ms; text search " << search.first
            << " ms; clear " << cleared.first << " ms; sort by resource " << by_resource.first
            << " ms; sort by waste " << by_waste.first << " ms; next page " << next_page.first << " ms\n";
  EXPECT_EQ(leave_and_stop(browser, *dashboard, SIGINT), 0);
  expect_clean(browser, dashboard->port());
}

// The dashboard's category names are the program's one table.
TEST(DashboardScript, ShowsTheProgramsCategoryNames) {
  const std::string script = testing::read_text_file(fs::path(CORVANE_BUILD_SHARE) / "scan.js");
  for (const auto& [key, name] : category_display_names())
    EXPECT_NE(script.find(key + ": \"" + name + "\","), std::string::npos) << key << " -> " << name;
}

}  // namespace
}  // namespace corvane
