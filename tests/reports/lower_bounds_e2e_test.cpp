// What a scan that could not see everything reads like in every artefact,
// through the built executable against the fake AWS endpoint: a category
// that lost a rule run or an account says "at least", never "at least ~";
// over several accounts the top finding names its account; the one-pager
// says what to grant for the largest gap and where the rest is.
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/base/json.h"
#include "tests/fakeaws/fake_aws.h"
#include "tests/support/files.h"
#include "tests/support/pages.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch.h"
#include "tests/support/text.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

class LowerBounds : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testing::fresh_scratch_dir("lowerbounds"); }
  void TearDown() override {
    fake_.reset();
    fs::remove_all(dir_);
  }

  void serve(const Json& estate) {
    fake_ = std::make_unique<fakeaws::FakeAws>(estate);
    fake_->start();
  }

  testing::RunResult corvane(const std::vector<std::string>& args, const testing::FakeKeys& keys = {}) {
    return testing::run_program(CORVANE_EXE, args,
                                testing::fake_aws_env(dir_, fake_->endpoint_url(), "us-east-1", keys));
  }

  // The report of `scan` in `format` as a reader reads it: a PDF's text with
  // its table rows on one line each, an HTML page's live document.
  std::optional<std::string> report(const fs::path& scan, const std::string& format) {
    const bool pdf = format == "pdf" || format == "onepager";
    const fs::path file = dir_ / (format + (pdf ? ".pdf" : ".html"));
    const auto run = corvane({"report", scan.string(), "--format", format, "--output", file.string()});
    EXPECT_EQ(run.status, 0) << run.err;
    if (!pdf) return testing::live_document("file://" + file.string(), dir_);
    if (::access(testing::kPdfToText, X_OK) != 0) return std::nullopt;
    return testing::run_program(testing::kPdfToText, {"-layout", file.string(), "-"},
                                {"HOME=" + dir_.string(), "PATH=/usr/bin:/bin"})
        .out;
  }

  std::unique_ptr<fakeaws::FakeAws> fake_;
  fs::path dir_;
};

// The line of `text` that starts, after blanks, with `label`; "" when none.
std::string line_of(const std::string& text, const std::string& label) {
  for (const auto& line : testing::lines_of(text)) {
    const auto from = line.find_first_not_of(' ');
    if (from != std::string::npos && line.compare(from, label.size(), label) == 0) return line;
  }
  return "";
}

// Redshift and SageMaker refused: the idle category lost its rule runs and
// reads "at least" in every artefact; a category whose rules all ran stays
// a plain estimate.
TEST_F(LowerBounds, TwoServicesDeniedMakeTheIdleCategoryALowerBoundEverywhere) {
  Json estate = testing::read_json_file(DEMO_ESTATE);
  estate["faults"] = Json::array({{{"kind", "access_denied"}, {"service", "redshift"}},
                                  {{"kind", "access_denied"}, {"service", "sagemaker"}}});
  serve(estate);
  const fs::path scan = dir_ / "partial.json";
  const auto run = corvane({"scan", "--region", "us-east-1,eu-west-1", "--output", scan.string()});
  ASSERT_EQ(run.status, 3) << run.err;

  const auto narrative = corvane({"narrative", scan.string()});
  ASSERT_EQ(narrative.status, 0) << narrative.err;
  EXPECT_NE(line_of(narrative.out, "- Idle Resources").find("findings (at least $"), std::string::npos)
      << narrative.out;
  EXPECT_EQ(line_of(narrative.out, "- Overprovisioned Resources").find("at least"), std::string::npos)
      << narrative.out;
  EXPECT_NE(narrative.out.find(" idle resources ("), std::string::npos);
  EXPECT_NE(narrative.out.find(") wasting at least $"), std::string::npos) << narrative.out;
  EXPECT_EQ(narrative.out.find("at least ~"), std::string::npos);

  const auto pdf = report(scan, "pdf");
  if (!pdf) GTEST_SKIP() << "pdftotext is not installed";
  const std::string idle = line_of(*pdf, "Idle Resources");
  EXPECT_NE(idle.find("at least $"), std::string::npos) << idle;
  EXPECT_EQ(idle.find("~"), std::string::npos) << idle;
  EXPECT_EQ(line_of(*pdf, "Overprovisioned Resources").find("at least"), std::string::npos);
  EXPECT_EQ(pdf->find("at least ~"), std::string::npos);

  const auto onepager = report(scan, "onepager");
  ASSERT_TRUE(onepager);
  EXPECT_NE(line_of(*onepager, "Idle Resources").find("at least $"), std::string::npos) << *onepager;
  const std::string grant = line_of(*onepager, "Largest gap: grant ");
  EXPECT_TRUE(grant.find("grant redshift:") != std::string::npos ||
              grant.find("grant sagemaker:") != std::string::npos)
      << *onepager;
  EXPECT_NE(onepager->find("The executive report's appendix lists every one"), std::string::npos)
      << *onepager;
  EXPECT_EQ(onepager->find("corvane narrative"), std::string::npos);
  EXPECT_EQ(onepager->find("at least ~"), std::string::npos);

  for (const std::string format : {"html", "executive-html"}) {
    const auto page = report(scan, format);
    if (!page || page->empty()) GTEST_SKIP() << "chromium is not installed";
    const auto row = page->find(">Idle Resources<");
    ASSERT_NE(row, std::string::npos) << format;
    const std::string cells = page->substr(row, page->find("</tr>", row) - row);
    EXPECT_NE(cells.find(">at least $"), std::string::npos) << format << ": " << cells;
  }
}

// An organization scan with a refused member: every category lost an
// account; the top finding and the largest single item name their account;
// the one-pager names what the refused account needs.
TEST_F(LowerBounds, AnOrganizationScanNamesTheTopFindingsAccountAndWhatToGrant) {
  serve(testing::read_json_file(fs::path(ORGSCAN_FIXTURE_DIR) / "org-estate.json"));
  const fs::path scan = dir_ / "org.json";
  const auto run = corvane({"scan", "--org", "--rules", "AWS-EBS-001", "--external-id", "org-ext-7",
                            "--exclude-accounts", "222222222223", "--output", scan.string()},
                           {"AKIAORGSCANMGMT00001", "orgscan-management-secret-never-shown"});
  ASSERT_EQ(run.status, 3) << run.err;

  const auto narrative = corvane({"narrative", scan.string()});
  ASSERT_EQ(narrative.status, 0) << narrative.err;
  const std::string top = line_of(narrative.out, "The highest-impact finding is ");
  EXPECT_NE(top.find(") in account "), std::string::npos) << narrative.out;
  EXPECT_NE(line_of(narrative.out, "- Orphaned Resources").find("(at least $"), std::string::npos)
      << narrative.out;

  const auto pdf = report(scan, "pdf");
  if (!pdf) GTEST_SKIP() << "pdftotext is not installed";
  EXPECT_NE(pdf->find(") in account "), std::string::npos) << "the Top Finding";
  EXPECT_NE(line_of(*pdf, "Orphaned Resources").find("at least $"), std::string::npos);
  EXPECT_EQ(pdf->find("at least ~"), std::string::npos);

  const auto onepager = report(scan, "onepager");
  ASSERT_TRUE(onepager);
  EXPECT_NE(line_of(*onepager,
                    "Largest gap: grant sts:AssumeRole on arn:aws:iam::222222222224:role/CorvaneReadOnly."),
            "")
      << *onepager;
  EXPECT_EQ(onepager->find("at least ~"), std::string::npos);

  const auto html = report(scan, "html");
  if (!html || html->empty()) GTEST_SKIP() << "chromium is not installed";
  const auto item = html->find("Largest single item: ");
  ASSERT_NE(item, std::string::npos);
  EXPECT_NE(html->substr(item, html->find("</p>", item) - item).find(", account "), std::string::npos);
}

}  // namespace
}  // namespace corvane
