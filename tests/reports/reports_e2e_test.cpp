// `corvane report` through the built executable, and the rendered pages in
// headless Chromium: they load without a console error or an outside
// request, and a hostile resource id shows as text, never as markup.
#include <unistd.h>

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "corvane/base/atomic_file.h"
#include "corvane/output/manifest.h"
#include "corvane/output/narrative.h"
#include "corvane/output/partial_scan.h"
#include "tests/support/files.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// A resource id that is a script element; every report must show it as text and never as markup.
constexpr const char* kHostile = "<script>alert(1)</script>";
// PDF string delimiters, a backslash and a character outside Latin-1.
constexpr const char* kPdfHostile = "i-0a) Tj ET (\\ \xE6\x9D\xB1";

// Only the id, category, waste and account vary between findings. Tenant, region, rule, resource
// type and priority are fixed.
Finding finding(const std::string& id, CategoryValue category, double waste, const std::string& account) {
  return Finding({.tenant_id = "acme",
                  .cloud = Cloud::AWS,
                  .account_id = account,
                  .region = "eu-west-1",
                  .resource_id = id,
                  .resource_type = "ec2:volume",
                  .rule_id = "AWS-EBS-001",
                  .category = category,
                  .confidence = Confidence::HIGH,
                  .blast_radius = BlastRadiusLevel::LOW,
                  .estimated_monthly_waste_usd = waste,
                  .priority_label = "P2"});
}

// 3 accounts, 60 findings, one of them with a hostile id.
Json sixty_findings() {
  std::vector<Finding> findings;
  // Categories cycle with i % 4, giving each of the four categories 15 of the 60 findings, as in
  // "Orphaned Resources (15)" below.
  const char* categories[] = {"orphaned", "idle", "overprovisioned", "modernization"};
  // Finding 7 gets the script id and finding 8 the PDF-breaking id. Waste is 3.5 × (i+1), summing
  // to 3.5 × 1830 = $6,405 a month and 6405 × 12 = $76,860 a year, the figures the PDFs must show.
  // The account cycles with i % 3 through 111111111111, 222222222222 and 333333333333.
  for (int i = 0; i < 60; ++i)
    findings.push_back(finding(i == 7   ? std::string(kHostile)
                               : i == 8 ? std::string(kPdfHostile)
                                        : "vol-" + std::to_string(1000 + i),
                               categories[i % 4], 3.5 * (i + 1),
                               std::to_string(111111111111LL * (1 + i % 3))));
  output::ScanEnvelopeOptions options;
  // One summary per account. The second account's name is an HTML bold tag, which the HTML reports
  // must escape. Summary totals are set independently of the findings.
  for (int a = 1; a <= 3; ++a)
    options.account_summaries.push_back(Json{{"account_id", std::to_string(111111111111LL * a)},
                                             {"account_name", a == 2 ? "<b>prod</b>" : "dev"},
                                             {"finding_count", 20},
                                             {"monthly_waste_usd", 100.0 * a},
                                             {"failed_rule_count", 0}});
  // The dict includes the integrity_checksum that the reports print and that the tamper check
  // below relies on.
  return output::ScanEnvelope("acme", "aws", {"eu-west-1", "us-east-1"}, "deep", std::move(findings), options)
      .to_dict();
}

class ReportsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::fresh_scratch_dir("reports");
    scan_ = dir_ / "scan.json";
    // Every test starts from the same saved sixty-finding scan.
    write_file_atomically(scan_, py_dumps(sixty_findings(), {.indent = 2}));
  }
  void TearDown() override { fs::remove_all(dir_); }

  testing::RunResult corvane(const std::vector<std::string>& args) {
    // Each run sees the scratch directory as its home and only the system bin directories on its
    // PATH.
    return testing::run_program(CORVANE_EXE, args, {"HOME=" + dir_.string(), "PATH=/usr/bin:/bin"});
  }

  fs::path dir_, scan_;
};

TEST_F(ReportsEndToEnd, BothFormatsRenderTheScanWithItsFigures) {
  for (const std::string format : {"html", "executive-html"}) {
    const fs::path page = dir_ / (format + ".html");
    const auto run = corvane({"report", scan_.string(), "--format", format, "--output", page.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string html = testing::read_text_file(page);
    const Json scan = testing::read_json_file(scan_);
    // Each page must carry the scan's integrity checksum.
    EXPECT_NE(html.find(scan["integrity_checksum"].get<std::string>()), std::string::npos);
    // The escaped id is expected with a word-break tag inside the closing tag, and the raw tag
    // must not appear anywhere.
    EXPECT_NE(html.find("&lt;script&gt;alert(1)&lt;/<wbr>script&gt;"), std::string::npos);
    EXPECT_EQ(html.find(kHostile), std::string::npos);
    EXPECT_EQ(html.find("<b>prod</b>"), std::string::npos);
    EXPECT_NE(html.find("Orphaned Resources"), std::string::npos);
  }
  // A damaged file is refused; nothing is written.
  std::string text = testing::read_text_file(scan_);
  const std::string checksum = testing::read_json_file(scan_)["integrity_checksum"];
  // Overwrites the stored checksum with a same-length run of zeros, so it no longer matches the
  // content. The report command must then exit with 1 and leave no output file behind.
  text.replace(text.find(checksum), checksum.size(), std::string(64, '0'));
  const fs::path tampered = dir_ / "tampered.json";
  write_file_atomically(tampered, text);
  const fs::path page = dir_ / "never.html";
  EXPECT_EQ(corvane({"report", tampered.string(), "--format", "html", "--output", page.string()}).status, 1);
  EXPECT_FALSE(fs::exists(page));
}

TEST_F(ReportsEndToEnd, PagesLoadInAHeadlessBrowserWithoutErrorsOrOutsideRequests) {
  const char* chromium = "/usr/bin/chromium";
  if (access(chromium, X_OK) != 0) GTEST_SKIP() << "chromium is not installed (scripts/setup.sh installs it)";
  for (const std::string format : {"html", "executive-html"}) {
    const fs::path page = dir_ / (format + ".html");
    ASSERT_EQ(corvane({"report", scan_.string(), "--format", format, "--output", page.string()}).status, 0);
    // Every host name resolves to not-found, so any outside request fails and surfaces on stderr
    // as ERR_NAME_NOT_RESOLVED. Logging to stderr surfaces page console messages, and --dump-dom
    // prints the DOM after load.
    const auto run = testing::run_program(
        chromium,
        {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--user-data-dir=" + (dir_ / ("profile-" + format)).string(), "--enable-logging=stderr", "--v=0",
         "--host-resolver-rules=MAP * ~NOTFOUND", "--dump-dom", "file://" + page.string()},
        {"HOME=" + dir_.string(), "PATH=/usr/bin:/bin"});
    ASSERT_EQ(run.status, 0) << run.err;
    // The hostile id is text in the live document: no script element exists.
    EXPECT_EQ(run.out.find("<script"), std::string::npos);
    EXPECT_NE(run.out.find("&lt;script&gt;alert(1)&lt;/<wbr>script&gt;"), std::string::npos);
    EXPECT_NE(run.out.find("</html>"), std::string::npos);
    EXPECT_EQ(run.err.find("CONSOLE"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("ERR_NAME_NOT_RESOLVED"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("Failed to load resource"), std::string::npos) << run.err;
  }
}

// The PDF reports, read back with poppler's pdfinfo and pdftotext and checked
// by qpdf: structure, page count and the texts a reader sees.
TEST_F(ReportsEndToEnd, PdfReportsPassQpdfAndShowTheirTexts) {
  // The whole test is skipped if any one of the three tools is missing.
  for (const char* tool : {"/usr/bin/pdfinfo", "/usr/bin/pdftotext", "/usr/bin/qpdf"}) {
    if (access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed (scripts/setup.sh installs it)";
  }
  struct Case {
    std::string format;
    std::string pages;  // "" when the count depends on the layout
    std::vector<std::string> texts;
  };
  const std::vector<Case> cases = {
      {"onepager",
       "1",
       {"Cloud Waste Executive Summary", "Client: acme | 3 accounts | 2 regions | Date:", "~$76,860 / year",
        "(~$6,405.00 / month)", "60", "Waste by Category", "Orphaned Resources (15)",
        "Modernization Opportunities (15)",
        "Recommended Next Steps", "Brennick"}},
      {"pdf",
       "",
       {"Corvane Cloud Waste Report", "Accounts: 111111111111, 222222222222, 333333333333 (3)",
        "ESTIMATED ANNUAL SAVINGS", "~$76,860", "01 Executive Summary", "02 Waste Breakdown",
        "Account Breakdown", "Scan spans 3 AWS accounts.", "03 Priority Queue", "i-0a) Tj ET (\\ ?",
        "... and 35 additional findings not shown.", "04 Methodology", "Detection Coverage", "Definitions"}},
  };
  const std::vector<std::string> env = {"HOME=" + dir_.string(), "PATH=/usr/bin:/bin"};
  for (const auto& c : cases) {
    const fs::path file = dir_ / (c.format + ".pdf");
    const auto run = corvane({"report", scan_.string(), "--format", c.format, "--output", file.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    // qpdf --check exits 0 only when the PDF structure is sound.
    const auto check = testing::run_program("/usr/bin/qpdf", {"--check", file.string()}, env);
    EXPECT_EQ(check.status, 0) << c.format << check.out << check.err;
    const auto info = testing::run_program("/usr/bin/pdfinfo", {file.string()}, env);
    ASSERT_EQ(info.status, 0) << info.err;
    const auto pages_at = info.out.find("Pages:");
    ASSERT_NE(pages_at, std::string::npos) << info.out;
    // Takes the text after the six-character "Pages:" label up to the end of the line; the next
    // line strips the leading spaces.
    const std::string pages = info.out.substr(pages_at + 6, info.out.find('\n', pages_at) - pages_at - 6);
    const std::string page_count = pages.substr(pages.find_first_not_of(' '));
    if (!c.pages.empty()) {
      EXPECT_EQ(page_count, c.pages) << c.format;
    }
    auto text = testing::run_program("/usr/bin/pdftotext", {"-layout", file.string(), "-"}, env).out;
    // Columns are laid out with runs of spaces; one space is enough here.
    for (size_t p = text.find("  "); p != std::string::npos; p = text.find("  ", p)) text.erase(p, 1);
    for (const auto& t : c.texts)
      EXPECT_NE(text.find(t), std::string::npos) << c.format << ": " << t << "\n" << text;
    if (c.format == "pdf") {
      EXPECT_NE(text.find("Page " + page_count + "/" + page_count), std::string::npos);
      // A table continued on a new page repeats its header there.
      int continued = 0;
      // Pages from the second onward that show "Detects " hold coverage rows; each of them must
      // also show the "Rule ID" header, and above those rows.
      for (int p = 2; p <= std::stoi(page_count); ++p) {
        const std::string n = std::to_string(p);
        const std::string page =
            testing::run_program("/usr/bin/pdftotext", {"-f", n, "-l", n, file.string(), "-"}, env).out;
        if (page.find("Detects ") == std::string::npos) continue;
        ++continued;
        EXPECT_NE(page.find("Rule ID"), std::string::npos) << "page " << p << "\n" << page;
        EXPECT_LT(page.find("Rule ID"), page.find("Detects ")) << "page " << p;
      }
      EXPECT_GE(continued, 2);  // the coverage table runs over more than one page
    }
  }
}

// Whitespace runs as one space: PDF lines and HTML layout wrap the notice.
std::string squeezed(const std::string& text) {
  // Every whitespace run becomes one space, leading whitespace is dropped and a single trailing
  // space may remain, so wrapped text matches the notice.
  std::string out;
  for (const char c : text) {
    const bool space = c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\f';
    if (!space) out += c;
    else if (!out.empty() && out.back() != ' ') out += ' ';
  }
  return out;
}

// An organization scan with a refused member account and a failed rule run;
// and a scan whose every rule run failed, saved with the narrative an
// earlier version wrote for it ("Run (Optimised)").
std::vector<std::pair<std::string, output::ScanEnvelope>> partial_scans() {
  // The sixty-finding scan, given one refused member account and one failed rule run.
  output::ScanEnvelope org = output::ScanEnvelope::from_dict(sixty_findings());
  org.failed_accounts = {Json{{"account_id", "444444444444"}, {"account_name", "Sandbox"},
                              {"error", "AccessDenied: not authorized to perform sts:AssumeRole"}}};
  org.failed_rules = {Json{{"rule_id", "AWS-EC2-001"}, {"region", "eu-west-1"}, {"error", "AccessDenied"},
                           {"account_id", "222222222222"}}};
  output::ScanEnvelopeOptions options;
  // Five failed rule runs, so the short notice lists three of them and then "+2 more".
  for (const char* rule : {"AWS-EBS-001", "AWS-SNAP-001", "AWS-AMI-001", "AWS-EIP-001", "AWS-EC2-001"})
    options.failed_rules.push_back(Json{{"rule_id", rule}, {"region", "us-east-1"}, {"error", "AccessDenied"}});
  output::ScanEnvelope failed("acme", "aws", {"us-east-1"}, "quick", {}, options);
  // The narrative of an empty, complete scan does claim a maturity level, as the next line
  // asserts. It is stored in the all-failed envelope, and the reports must not repeat that claim.
  Json old_narrative = output::generate_narrative(output::ScanEnvelope("acme", "aws", {"us-east-1"}, "quick", {}))
                           .to_dict();
  EXPECT_NE(old_narrative["maturity_assessment"].get<std::string>().find("Maturity Level: Run"), std::string::npos);
  failed.narrative = old_narrative;
  return {{"org", std::move(org)}, {"all-failed", std::move(failed)}};
}

// Each report and the narrative name what the scan could not evaluate, in
// the notice's own words; a scan that evaluated nothing claims no maturity.
TEST_F(ReportsEndToEnd, APartialScanIsNamedInEveryReportAndTheNarrative) {
  // Tool availability decides how each report is read: without pdftotext the PDFs are left out of
  // the comparison, and without Chromium the HTML is read as the raw file.
  const bool pdf_tools = access("/usr/bin/pdftotext", X_OK) == 0;
  const char* chromium = "/usr/bin/chromium";
  const bool browser = access(chromium, X_OK) == 0;
  const std::vector<std::string> env = {"HOME=" + dir_.string(), "PATH=/usr/bin:/bin"};
  for (const auto& [name, envelope] : partial_scans()) {
    SCOPED_TRACE(name);
    const fs::path scan = dir_ / (name + ".json");
    write_file_atomically(scan, py_dumps(envelope.to_dict(), {.indent = 2}));
    // Both envelopes are partial, so the notice is expected to be present before it is
    // dereferenced.
    const std::string notice = *output::partial_scan_notice(envelope);
    if (name == "org") {
      EXPECT_NE(notice.find("1 account and 1 rule run could not be evaluated"), std::string::npos) << notice;
      EXPECT_NE(notice.find("444444444444 (Sandbox)"), std::string::npos) << notice;
    } else {
      EXPECT_NE(notice.find("AWS-EBS-001 in us-east-1, AWS-SNAP-001 in us-east-1, AWS-AMI-001 in us-east-1, +2 more"),
                std::string::npos)
          << notice;
    }

    std::map<std::string, std::string> shown;  // what a reader gets, by where
    for (const std::string format : {"pdf", "onepager", "html", "executive-html"}) {
      const bool is_pdf = format == "pdf" || format == "onepager";
      const fs::path file = dir_ / (name + "-" + format + (is_pdf ? ".pdf" : ".html"));
      const auto run = corvane({"report", scan.string(), "--format", format, "--output", file.string()});
      ASSERT_EQ(run.status, 0) << run.err;
      if (is_pdf) {
        if (pdf_tools) shown[format] = testing::run_program("/usr/bin/pdftotext", {file.string(), "-"}, env).out;
      } else if (browser) {
        shown[format] = testing::run_program(
                            chromium,
                            {"--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                             "--user-data-dir=" + (dir_ / ("profile-" + name + format)).string(),
                             "--host-resolver-rules=MAP * ~NOTFOUND", "--dump-dom", "file://" + file.string()},
                            env)
                            .out;
      } else {
        shown[format] = testing::read_text_file(file);
      }
    }
    const auto told = corvane({"narrative", scan.string()});
    ASSERT_EQ(told.status, 0) << told.err;
    shown["narrative"] = told.out;

    for (const auto& [where, text] : shown) {
      // The narrative must list every failed run and account in full. Every other output must hold
      // the short notice, compared after squeezing because layout wraps it.
      if (where == "narrative") {
        // The narrative gives the notice in full: every run, none left out.
        EXPECT_NE(text.find(*output::partial_scan_statement(envelope) + " Not evaluated:\n"), std::string::npos)
            << text;
        EXPECT_EQ(text.find(" more"), std::string::npos) << text;
        for (const Json& run : envelope.failed_rules)
          EXPECT_NE(text.find("  - " + run["rule_id"].get<std::string>() + " in " + run["region"].get<std::string>()),
                    std::string::npos)
              << run << "\n" << text;
        for (const Json& account : envelope.failed_accounts)
          EXPECT_NE(text.find("  - Account " + account["account_id"].get<std::string>()), std::string::npos) << text;
      } else {
        EXPECT_NE(squeezed(text).find(notice), std::string::npos) << where << "\n" << text;
      }
      // The one-pager is left out of the maturity checks; all other outputs of the all-failed scan
      // must say maturity was not assessed.
      if (name == "all-failed" && where != "onepager") {
        EXPECT_EQ(text.find("Maturity Level"), std::string::npos) << where;
        EXPECT_EQ(text.find("strong governance"), std::string::npos) << where;
        EXPECT_NE(squeezed(text).find("Not assessed: the scan is partial"), std::string::npos) << where;
      }
    }
  }
}

// A complete scan's reports carry no notice at all.
TEST_F(ReportsEndToEnd, ACompleteScanCarriesNoPartialNotice) {
  // Without --output, the report is written to standard output, which is where the test reads it.
  for (const std::string format : {"html", "executive-html"}) {
    const auto run = corvane({"report", scan_.string(), "--format", format});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.find("Partial scan"), std::string::npos);
    EXPECT_EQ(run.out.find("class=\"partial\""), std::string::npos);
  }
  const auto told = corvane({"narrative", scan_.string()});
  EXPECT_EQ(told.out.find("Partial scan"), std::string::npos);
}

}  // namespace
}  // namespace corvane
