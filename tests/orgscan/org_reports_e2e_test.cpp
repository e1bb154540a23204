// The reports of `corvane scan --org` with a member whose role is refused,
// read as a reader reads them: the coverage table says the account not
// scanned once, above the table, with what to grant, and marks no rule for it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/fakeaws/fake_aws.h"
#include "tests/support/files.h"
#include "tests/support/pages.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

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

class OrgReportsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.start();
    scratch_ = testing::fresh_scratch_dir("orgreports");
  }
  void TearDown() override {
    fake_.stop();
    fs::remove_all(scratch_);
  }
  testing::RunResult corvane(const std::vector<std::string>& args) {
    return testing::run_program(
        CORVANE_EXE, args,
        testing::fake_aws_env(scratch_, fake_.endpoint_url(), "us-east-1",
                              {"AKIAORGSCANMGMT00001", "orgscan-management-secret-never-shown"}));
  }

  fakeaws::FakeAws fake_{testing::read_json_file(fs::path(ORGSCAN_FIXTURE_DIR) / "org-estate.json")};
  fs::path scratch_;
};

TEST_F(OrgReportsE2E, TheCoverageTableSaysTheRefusedAccountOnce) {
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
