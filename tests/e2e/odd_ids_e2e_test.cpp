// A resource id that holds an escape sequence and shell separators, as a
// damaged or hostile estate could send it: no proposal names it in a command
// in any form, no proposal file holds a control character, no HTML page holds
// the raw escape, and CSV on a terminal writes it out while a CSV file, a
// redirect and a pipe keep it. The built executable against the fake AWS endpoint.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "corvane/base/json.h"
#include "tests/fakeaws/fake_aws.h"
#include "tests/support/files.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch.h"
#include "tests/support/text.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCleanId = "vol-0a1b2c3d4e5f60001";
const std::string kOddId = "vol-0a1b\x1b[2J;touch PWNED;";

// `value` with every text equal to kCleanId replaced by kOddId.
Json with_odd_id(Json value) {
  if (value.is_string() && value.get<std::string>() == kCleanId) return kOddId;
  if (value.is_array() || value.is_object())
    for (auto& item : value) item = with_odd_id(item);
  return value;
}

bool is_comment(const std::string& line) {
  const auto lead = line.find_first_not_of(" \t");
  return lead == std::string::npos || line[lead] == '#';
}

// The first byte below 0x20 other than a line feed, or DEL; npos when none.
std::size_t control_character_at(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte < 0x20 && text[i] != '\n') || byte == 0x7F) return i;
  }
  return std::string::npos;
}

class OddIds : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fake_ = std::make_unique<fakeaws::FakeAws>(with_odd_id(testing::read_json_file(DEMO_ESTATE)));
    fake_->start();
  }
  static void TearDownTestSuite() { fake_.reset(); }

  void SetUp() override { scratch_ = testing::fresh_scratch_dir("oddids"); }
  void TearDown() override { fs::remove_all(scratch_); }

  testing::RunResult corvane(const std::vector<std::string>& args) {
    return testing::run_program(CORVANE_EXE, args, testing::fake_aws_env(scratch_, fake_->endpoint_url()));
  }

  // The orphaned-volume scan of the estate, saved as scan.json; the odd
  // volume is among its findings.
  fs::path saved_scan() {
    const fs::path file = scratch_ / "scan.json";
    const auto run = corvane({"scan", "--rules", "AWS-EBS-001", "--output", file.string()});
    EXPECT_EQ(run.status, 0) << run.err;
    bool found = false;
    const Json scan = testing::read_json_file(file);
    for (const auto& finding : scan["findings"]) found = found || finding["resource_id"] == kOddId;
    EXPECT_TRUE(found) << "the odd volume was not reported";
    return file;
  }

  static inline std::unique_ptr<fakeaws::FakeAws> fake_;
  fs::path scratch_;
};

TEST_F(OddIds, AProposalForAnIdTheSanitiserWouldChangeHoldsCommentsOnly) {
  const fs::path scan = saved_scan();
  std::map<std::string, std::string> resource_of;  // finding id -> resource id
  const Json document = testing::read_json_file(scan);
  for (const auto& finding : document["findings"])
    resource_of[finding["finding_id"].get<std::string>()] = finding["resource_id"].get<std::string>();

  const fs::path out = scratch_ / "proposals";
  const auto run = corvane({"remediate", scan.string(), "--out", out.string()});
  ASSERT_EQ(run.status, 0) << run.err;

  int odd_files = 0;
  int clean_files = 0;
  for (const auto& entry : fs::directory_iterator(out)) {
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    const std::string text = testing::read_text_file(entry.path());
    EXPECT_EQ(control_character_at(text), std::string::npos);
    const bool odd = resource_of.at(name.substr(0, name.find('.'))) == kOddId;
    bool has_command = false;
    for (const std::string& line : testing::lines_of(text)) {
      if (is_comment(line)) continue;
      has_command = true;
      for (const char* form : {"PWNED", "0a1b2J", "0a1b_2J", "touch"})
        EXPECT_EQ(line.find(form), std::string::npos) << line;
    }
    if (entry.path().extension() == ".sh") {
      EXPECT_EQ(std::system(("bash -n '" + entry.path().string() + "'").c_str()), 0);
    }
    if (odd) {
      ++odd_files;
      EXPECT_FALSE(has_command) << text;
      EXPECT_NE(
          text.find(
              "# No command is written: the resource id holds characters that cannot be used safely.\n"),
          std::string::npos)
          << text;
    } else {
      ++clean_files;
      EXPECT_TRUE(has_command) << text;  // the other volumes keep their proposals
    }
  }
  EXPECT_EQ(odd_files, 3);  // script, Terraform, workflow
  EXPECT_GT(clean_files, 0);
}

// A custom model whose id the sanitiser changes: no deletion script, and
// its OpenOps note stands as the rule writes it, in comments only, saying
// why no command is written; in the scan file and from remediate alike.
TEST_F(OddIds, ACustomModelWhoseIdTheSanitiserChangesKeepsItsNote) {
  Json estate = testing::read_json_file(DEMO_ESTATE);
  Json& model =
      estate["accounts"]["111111111111"]["regions"]["us-east-1"]["bedrock"]["list_custom_models"][0]["reply"]
            ["modelSummaries"][0];
  model["modelArn"] = model["modelArn"].get<std::string>() + "$(reboot)";
  fakeaws::FakeAws odd_model(estate);
  odd_model.start();
  const fs::path scan = scratch_ / "models.json";
  const auto run = testing::run_program(CORVANE_EXE,
                                        {"scan", "--rules", "AWS-BEDROCK-003", "--output", scan.string()},
                                        testing::fake_aws_env(scratch_, odd_model.endpoint_url()));
  ASSERT_EQ(run.status, 0) << run.err;
  std::string finding_id;
  std::string note;
  const Json document = testing::read_json_file(scan);
  for (const auto& finding : document["findings"]) {
    if (finding["resource_id"].get<std::string>().find("$(reboot)") == std::string::npos) continue;
    finding_id = finding["finding_id"].get<std::string>();
    EXPECT_TRUE(finding["remediation"]["cli_script"].is_null());
    note = finding["remediation"]["openops"].get<std::string>();
  }
  ASSERT_FALSE(finding_id.empty()) << "the custom model was not reported";
  for (const char* line : {"# Unused Bedrock custom model\n", "# Model: support-bot-ft-2025 (", "\n# Age: ",
                           "\n# Action: Archive training artefacts, then delete.\n",
                           "\n# No command is written: the resource id holds characters that cannot be used "
                           "safely.\n"})
    EXPECT_NE(note.find(line), std::string::npos) << line << "\n" << note;
  for (const std::string& line : testing::lines_of(note)) EXPECT_TRUE(line.starts_with("# ")) << line;
  EXPECT_EQ(note.find("$("), std::string::npos) << note;

  const fs::path out = scratch_ / "proposals";
  const auto remediate = testing::run_program(CORVANE_EXE, {"remediate", scan.string(), "--out", out.string()},
                                              testing::fake_aws_env(scratch_, odd_model.endpoint_url()));
  ASSERT_EQ(remediate.status, 0) << remediate.err;
  EXPECT_EQ(testing::read_text_file(out / (finding_id + ".openops.yaml")), note);
  EXPECT_FALSE(fs::exists(out / (finding_id + ".sh")));
}

// Each case: the command, where its text lands (a file in the scratch
// folder, or standard output when empty), and how the id must read there.
TEST_F(OddIds, PagesAndTerminalShowTheEscapeWrittenOutAndFilesKeepTheData) {
  const fs::path scan = saved_scan();
  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::string file;
    std::string holds;
  };
  const std::vector<Case> cases = {
      {"full HTML report",
       {"report", scan.string(), "--format", "html", "--output", (scratch_ / "report.html").string()},
       "report.html",
       "&#27;"},
      {"executive HTML report",
       {"report", scan.string(), "--format", "executive-html", "--output",
        (scratch_ / "executive-report.html").string()},
       "executive-report.html",
       "&#27;"},
      {"CSV on standard output redirected to a file",
       {"scan", "--rules", "AWS-EBS-001", "--format", "csv"},
       "",
       kOddId},
      {"CSV in a file",
       {"scan", "--rules", "AWS-EBS-001", "--format", "csv", "--output", (scratch_ / "x.csv").string()},
       "x.csv",
       kOddId},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto run = corvane(c.args);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err.find('\x1b'), std::string::npos);
    const std::string text = c.file.empty() ? run.out : testing::read_text_file(scratch_ / c.file);
    EXPECT_NE(text.find(c.holds), std::string::npos) << text.substr(0, 2000);
    if (c.holds != kOddId) {
      EXPECT_EQ(text.find('\x1b'), std::string::npos);
    }
  }

  // A pipe gets the data as a file does, the escape byte kept.
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  std::string piped;
  std::thread reading([&] {
    char buffer[4096];
    for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;)
      piped.append(buffer, static_cast<std::size_t>(n));
  });
  const auto through_pipe =
      testing::run_program_writing_to(CORVANE_EXE, {"scan", "--rules", "AWS-EBS-001", "--format", "csv"},
                                      testing::fake_aws_env(scratch_, fake_->endpoint_url()), ends[1]);
  ::close(ends[1]);
  reading.join();
  ::close(ends[0]);
  ASSERT_EQ(through_pipe.status, 0) << through_pipe.err;
  EXPECT_NE(piped.find(kOddId), std::string::npos) << piped.substr(0, 2000);

  // A terminal shows it written out, never the raw escape.
  std::vector<std::string> env = testing::fake_aws_env(scratch_, fake_->endpoint_url());
  env.push_back("TERM=xterm");
  const auto shown = testing::run_program(
      "/usr/bin/script",
      {"-qec", std::string(CORVANE_EXE) + " scan -q --no-color --rules AWS-EBS-001 --format csv",
       "/dev/null"},
      env);
  ASSERT_EQ(shown.status, 0) << shown.out << shown.err;
  EXPECT_NE(shown.out.find("vol-0a1b\\u001b[2J;touch PWNED;"), std::string::npos)
      << shown.out.substr(0, 2000);
  EXPECT_EQ(shown.out.find('\x1b'), std::string::npos) << shown.out.substr(0, 2000);
}

}  // namespace
}  // namespace corvane
