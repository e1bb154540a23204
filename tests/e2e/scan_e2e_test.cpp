// The corvane executable, run as a user runs it, against the demo estate
// served by the fake AWS endpoint on loopback.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "corvane/base/errors.h"
#include "corvane/base/json.h"
#include "corvane/base/pyfloat.h"
#include "corvane/core/base_rule.h"
#include "corvane/core/dry_run.h"
#include "corvane/output/formatters.h"
#include "corvane/output/manifest.h"
#include "corvane/output/reader_figures.h"
#include "corvane/pricing/api_costs.h"
#include "corvane/rules/plugin_loader.h"
#include "corvane/rules/registry.h"
#include "tests/fakeaws/fake_aws.h"
#include "tests/support/files.h"
#include "tests/support/pages.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch.h"
#include "tests/support/text.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

constexpr const char* kAccessKey = "AKIADEMOESTATE000001";
constexpr const char* kSecretKey = "demo-secret-for-the-local-fake-only";

using Outcome = testing::RunResult;
using testing::lines_of;
using testing::read_text_file;

// Runs corvane with `args` in an environment made only of `env` (no
// inherited credentials, no instance metadata), capturing both streams.
Outcome run_corvane(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  return testing::run_program(CORVANE_EXE, args, env);
}

// The one "corvane: error: " line of `err`, which must be its last line, or
// the last but one before a "Run 'corvane ... --help' for usage." hint (log
// lines of the start-up step may come before it); "" otherwise.
std::string error_line(const std::string& err) {
  auto lines = lines_of(err);
  if (!lines.empty() && lines.back().starts_with("Run 'corvane") &&
      lines.back().ends_with(" --help' for usage."))
    lines.pop_back();
  std::string found;
  for (const auto& line : lines) {
    if (line.rfind("corvane: error: ", 0) != 0) continue;
    if (!found.empty()) return "";
    found = line;
  }
  return !lines.empty() && lines.back() == found ? found : "";
}

// (rule id, resource id) of each finding object.
std::multiset<std::pair<std::string, std::string>> finding_keys(const std::vector<Json>& findings) {
  std::multiset<std::pair<std::string, std::string>> keys;
  for (const auto& f : findings)
    keys.emplace(f["rule_id"].get<std::string>(), f["resource_id"].get<std::string>());
  return keys;
}

class ScanEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fake_ = new fakeaws::FakeAws(testing::read_json_file(DEMO_ESTATE));
    fake_->start();
  }
  static void TearDownTestSuite() {
    fake_->stop();
    delete fake_;
    fake_ = nullptr;
  }

  void SetUp() override {
    scratch_ = testing::fresh_scratch_dir("e2e");
    fake_->clear_requests();
  }
  void TearDown() override { fs::remove_all(scratch_); }

  // A clean environment: HOME without AWS files, no instance metadata.
  std::vector<std::string> base_env() const { return testing::clean_env(scratch_); }
  // The demo account's static keys and the fake's address.
  std::vector<std::string> demo_env() const {
    return testing::fake_aws_env(scratch_, fake_->endpoint_url(), "us-east-1", {kAccessKey, kSecretKey});
  }

  Outcome corvane(const std::vector<std::string>& args) { return run_corvane(args, demo_env()); }

  // A JSON scan of the demo estate, saved as `name` in the scratch folder.
  Json scan_to_file(const std::string& name) {
    const Outcome run = corvane({"scan", "--format", "json", "--output", (scratch_ / name).string()});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");  // the output went to the file
    return testing::read_json_file(scratch_ / name);
  }

  static fakeaws::FakeAws* fake_;
  fs::path scratch_;
};

fakeaws::FakeAws* ScanEndToEnd::fake_ = nullptr;

TEST_F(ScanEndToEnd, JsonEnvelopeVerifiesAndEveryFindingHashReproduces) {
  const Outcome run = corvane({"scan", "--format", "json", "--tenant", "acme", "--scan-profile", "deep"});
  ASSERT_EQ(run.status, 0) << run.err;
  const Json document = parse_json(run.out);

  EXPECT_EQ(document["tenant_id"], "acme");
  EXPECT_EQ(document["scan_profile"], "deep");
  EXPECT_EQ(document["regions"], Json::array({"us-east-1"}));
  EXPECT_EQ(document["failed_rules"], Json::array()) << run.err;
  const auto envelope = output::ScanEnvelope::from_dict(document, /*verify=*/true);
  EXPECT_EQ(envelope.integrity_checksum, output::compute_integrity_checksum(envelope.findings));
  EXPECT_EQ(document["finding_count"].get<std::int64_t>(),
            static_cast<std::int64_t>(envelope.findings.size()));

  for (const auto& object : document["findings"]) {
    Json without_hash = object;
    without_hash.erase("finding_hash");
    const Finding rebuilt = Finding::from_dict(without_hash);
    EXPECT_EQ(rebuilt.finding_hash, object["finding_hash"]) << object["resource_id"];
    EXPECT_EQ(object["account_id"], "111111111111");
    EXPECT_EQ(object["tenant_id"], "acme");
    EXPECT_FALSE(object["priority_label"].is_null());  // scored before the envelope was made
  }
  // Progress and the summary are on standard error; the secret is nowhere.
  EXPECT_NE(run.err.find("Scan complete: "), std::string::npos);
  EXPECT_EQ(run.out.find(kSecretKey), std::string::npos);
  EXPECT_EQ(run.err.find(kSecretKey), std::string::npos);
}

TEST_F(ScanEndToEnd, TheDemoEstateYieldsItsWastefulResourcesAndNotTheOthers) {
  struct Expectation {
    std::string rule_id;
    std::set<std::string> found;      // wasteful
    std::set<std::string> not_found;  // in use, parked or exempt
  };
  const std::vector<Expectation> expectations = {
      {"AWS-EBS-001",
       {"vol-0a1b2c3d4e5f60001", "vol-0a1b2c3d4e5f60002"},
       {"vol-0a1b2c3d4e5f60003", "vol-0a1b2c3d4e5f60004", "vol-0a1b2c3d4e5f60005"}},
      {"AWS-SNAP-001", {"snap-0a1b2c3d4e5f60002"}, {"snap-0a1b2c3d4e5f60001", "snap-0a1b2c3d4e5f60004"}},
      {"AWS-AMI-001", {"ami-0a1b2c3d4e5f60001"}, {"ami-0a1b2c3d4e5f60002"}},
      {"AWS-NGW-001", {"nat-0a1b2c3d4e5f60001"}, {"nat-0a1b2c3d4e5f60002"}},
      {"AWS-ELB-001",
       {"arn:aws:elasticloadbalancing:us-east-1:111111111111:loadbalancer/app/promo-2025-alb/"
        "0a1b2c3d4e5f6001"},
       {"arn:aws:elasticloadbalancing:us-east-1:111111111111:loadbalancer/app/web-alb/0a1b2c3d4e5f6002"}},
      {"AWS-EC2-001", {"i-0a1b2c3d4e5f60002"}, {"i-0a1b2c3d4e5f60001", "i-0a1b2c3d4e5f60003"}},
      {"AWS-LAMBDA-001",
       {"arn:aws:lambda:us-east-1:111111111111:function:nightly-report-legacy"},
       {"arn:aws:lambda:us-east-1:111111111111:function:checkout-api"}},
      {"AWS-SM-002", {"churn-model-v1"}, {"fraud-scoring"}},
      {"AWS-S3-001", {"demo-orphaned-exports"}, {"demo-app-assets", "demo-media-uploads"}},
      {"AWS-S3-003", {"demo-media-uploads"}, {"demo-app-assets", "demo-orphaned-exports"}},
      {"AWS-ECR-001", {"demo/legacy-api"}, {"demo/web"}},
      {"AWS-EC2-005", {"i-0a1b2c3d4e5f60001"}, {"i-0a1b2c3d4e5f60004"}},
      {"AWS-LAMBDA-003",
       {"arn:aws:lambda:us-east-1:111111111111:function:checkout-api"},
       {"arn:aws:lambda:us-east-1:111111111111:function:image-resizer"}},
      {"AWS-ECS-002",
       {"arn:aws:ecs:us-east-1:111111111111:task-definition/storefront:14"},
       {"arn:aws:ecs:us-east-1:111111111111:task-definition/search:3"}},
      {"AWS-SM-004", {"churn-retrain-2026-12"}, {"fraud-train-spot"}},
      {"AWS-SM-001", {"research-notebook"}, {"training-notebook"}},
      {"AWS-S3-005", {"corvane-demo-old-exports"}, {"corvane-demo-web-assets"}},
      {"AWS-DDB-001", {"legacy-sessions"}, {"orders"}},
      {"AWS-RS-002", {"analytics-archive"}, {"bi-warehouse"}},
      {"AWS-CWL-001", {"/aws/lambda/retired-import-job"}, {"/aws/lambda/checkout-api"}},
      {"AWS-SG-001", {"sg-0a1b2c3d4e5f60002"}, {"sg-0a1b2c3d4e5f60001", "sg-0a1b2c3d4e5f60003"}},
      {"AWS-EIP-001", {"eipalloc-0a1b2c3d4e5f60001"}, {"eipalloc-0a1b2c3d4e5f60002"}},
      {"AWS-SECRETS-001",
       {"arn:aws:secretsmanager:us-east-1:111111111111:secret:demo/legacy-smtp-AbCdEf"},
       {"arn:aws:secretsmanager:us-east-1:111111111111:secret:demo/checkout-db-AbCdEf"}},
      {"AWS-DDB-002", {"orders-legacy"}, {"sessions"}},
      {"AWS-ECS-001",
       {"arn:aws:ecs:us-east-1:111111111111:service/web/storefront"},
       {"arn:aws:ecs:us-east-1:111111111111:service/web/search"}},
      {"AWS-CWL-002", {"/aws/lambda/retired-import-job"}, {"/aws/lambda/checkout-api"}},
      {"AWS-CT-001", {"demo-app-trail"}, {"demo-org-trail"}},
      {"AWS-S3-002", {"corvane-demo-old-exports"}, {"corvane-demo-web-assets"}},
      {"AWS-S3-004", {"corvane-demo-old-exports"}, {"corvane-demo-web-assets", "demo-app-assets"}},
      {"AWS-SM-003",
       {"d-demo0studio01/data-science/JupyterServer/default"},
       {"d-demo0studio01/data-science/KernelGateway/closed-kernel"}},
      {"AWS-BEDROCK-003", {"demo0custom1"}, {"demo0import1"}},
  };
  load_rule_plugins(PLUGIN_DIR);
  const std::vector<std::string> loaded = registry().rule_ids();
  const Json document = scan_to_file("scan.json");
  EXPECT_EQ(document["failed_rules"], Json::array());
  for (const auto& e : expectations) {
    if (std::find(loaded.begin(), loaded.end(), e.rule_id) == loaded.end())
      continue;  // that rule's plug-in is not built
    std::set<std::string> reported;
    for (const auto& finding : document["findings"])
      if (finding["rule_id"] == e.rule_id) reported.insert(finding["resource_id"].get<std::string>());
    for (const auto& id : e.found) EXPECT_TRUE(reported.count(id)) << e.rule_id << " missed " << id;
    for (const auto& id : e.not_found) EXPECT_FALSE(reported.count(id)) << e.rule_id << " reported " << id;
  }
}

TEST_F(ScanEndToEnd, CsvAndNdjsonCarryTheSameFindingsAsJson) {
  const Json document = scan_to_file("scan.json");
  const auto expected = finding_keys(document["findings"].get<std::vector<Json>>());

  const Outcome csv = corvane({"scan", "--format", "CSV"});
  ASSERT_EQ(csv.status, 0) << csv.err;
  ASSERT_GE(csv.out.size(), 2u);
  EXPECT_EQ(csv.out.substr(csv.out.size() - 2), "\r\n");
  auto rows = lines_of(csv.out.substr(0, csv.out.size() - 2), "\r\n");
  std::string header;
  for (const auto& column : output::CsvFormatter::COLUMNS)
    header += (header.empty() ? "" : ",") + std::string(column);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0], header);
  std::multiset<std::pair<std::string, std::string>> csv_keys;
  for (std::size_t i = 1; i < rows.size(); ++i) {
    // The demo estate's ids hold no commas or quotes, so a plain split is exact.
    const auto cells = lines_of(rows[i], ",");
    ASSERT_EQ(cells.size(), 21u) << rows[i];
    csv_keys.emplace(cells[7], cells[5]);
  }
  EXPECT_EQ(csv_keys, expected);

  const Outcome ndjson = corvane({"scan", "--format", "ndjson"});
  ASSERT_EQ(ndjson.status, 0) << ndjson.err;
  ASSERT_EQ(ndjson.out.back(), '\n');
  const auto lines = lines_of(ndjson.out.substr(0, ndjson.out.size() - 1));
  ASSERT_GE(lines.size(), 2u);
  const Json metadata = parse_json(lines.front());
  const Json summary = parse_json(lines.back());
  EXPECT_EQ(metadata["type"], "metadata");
  EXPECT_EQ(summary["type"], "summary");
  std::vector<Json> findings;
  std::vector<std::string> hashes;
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    findings.push_back(parse_json(lines[i]));
    EXPECT_EQ(findings.back()["type"], "finding");
    hashes.push_back(findings.back()["finding_hash"]);
  }
  EXPECT_EQ(finding_keys(findings), expected);
  EXPECT_EQ(summary["total_findings"].get<std::size_t>(), findings.size());
  EXPECT_EQ(metadata["integrity_checksum"], output::internal::checksum_of_hashes(hashes));
  EXPECT_EQ(summary["is_partial"], false);
}

TEST_F(ScanEndToEnd, DryRunPrintsThePlannersPlanAndCallsNothing) {
  load_rule_plugins(PLUGIN_DIR);
  std::vector<PlannedRule> planned;
  for (const auto& rule_class : registry().get_all()) planned.push_back(planned_rule(*rule_class));
  const std::vector<std::string> regions = {"eu-west-1", "us-east-1"};

  const DryRunPlanner plain(planned, regions, std::nullopt, "audit");
  const Outcome dry = corvane(
      {"scan", "--dry-run", "--region", "eu-west-1", "--region", "us-east-1", "--scan-profile", "audit"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(dry.out, plain.plan().to_json() + "\n");

  const DryRunPlanner priced(planned, regions, std::nullopt, "quick", CALLMETER.cost_model());
  const Outcome estimate =
      corvane({"scan", "--estimate-cost", "--region", "eu-west-1", "--region", "us-east-1"});
  ASSERT_EQ(estimate.status, 0) << estimate.err;
  EXPECT_EQ(estimate.out, priced.plan().to_json() + "\n");

  EXPECT_TRUE(fake_->requests().empty());
}

// The lines a terminal shows once `raw` has been written to it: carriage
// returns, line feeds (which a terminal's output processing makes CR LF),
// cursor-up, erase-line and erase-below are applied; styles show nothing.
std::vector<std::string> screen_of(const std::string& raw) {
  std::vector<std::string> screen(1);
  std::size_t row = 0;
  std::size_t col = 0;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '\x1b' && i + 1 < raw.size() && raw[i + 1] == '[') {
      std::size_t j = i + 2;
      std::size_t n = 0;
      bool counted = false;
      while (j < raw.size() && (std::isdigit(static_cast<unsigned char>(raw[j])) || raw[j] == ';')) {
        if (raw[j] != ';' && !counted) n = n * 10 + std::size_t(raw[j] - '0');
        if (raw[j] == ';') counted = true;
        ++j;
      }
      if (j >= raw.size()) break;
      if (raw[j] == 'A') row -= std::min(row, n == 0 ? 1 : n);
      if (raw[j] == 'J') {
        screen[row].resize(std::min(col, screen[row].size()));
        screen.resize(row + 1);
      }
      if (raw[j] == 'K') screen[row].clear();
      i = j;
      continue;
    }
    if (c == '\r') {
      col = 0;
    } else if (c == '\n') {
      col = 0;
      if (++row == screen.size()) screen.emplace_back();
    } else {
      std::string& line = screen[row];
      if (line.size() < col) line.resize(col, ' ');
      if (col < line.size()) {
        line[col] = c;
      } else {
        line.push_back(c);
      }
      ++col;
    }
  }
  while (!screen.empty() && screen.back().empty()) screen.pop_back();
  return screen;
}

// corvane with `command_line` (after the executable) under script(1), which
// gives it a terminal; the terminal's output is the result's `out`.
Outcome on_a_terminal(const std::string& command_line, std::vector<std::string> env) {
  env.push_back("TERM=xterm");
  return testing::run_program("/usr/bin/script",
                              {"-qec", std::string(CORVANE_EXE) + " " + command_line, "/dev/null"}, env);
}

TEST(TerminalScreen, AppliesTheMovesALiveDisplayUses) {
  EXPECT_EQ(screen_of("a\r\nlive 1\r\x1b[Jlog\r\nlive 2\r\x1b[J\x1b[1mdone\x1b[0m\r\n"),
            (std::vector<std::string>{"a", "log", "done"}));
  EXPECT_EQ(screen_of("x\r\nrow 1\r\nrow 2\x1b[1A\r\x1b[Jy\r\n"), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(screen_of("abc\r\x1b[2Kd"), (std::vector<std::string>{"d"}));
}

TEST_F(ScanEndToEnd, OnATerminalTheLiveLineNamesTheRunningRuleAndIsGoneAfterTheScan) {
  const fs::path saved = scratch_ / "scan.json";
  const Outcome run = on_a_terminal("scan --workers 1 --format json --output " + saved.string(), demo_env());
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("\x1b["), std::string::npos);  // styled, not plain
  // The live line named each run as it ran, counting the runs finished before it.
  load_rule_plugins(PLUGIN_DIR);
  const auto rules = registry().get_all();  // one region: one run per rule, in registry order
  const std::string runs = std::to_string(rules.size());
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const std::string frame =
        "Scanning " + rules[i]->rule_id + " in us-east-1 " + std::to_string(i) + "/" + runs;
    EXPECT_NE(run.out.find(frame), std::string::npos) << frame << "\n" << run.out;
  }
  EXPECT_NE(run.out.find("0s elapsed"), std::string::npos);  // the time column, first frame
  EXPECT_EQ(run.out.find(" more "), std::string::npos);      // one run at a time

  // With several workers it names each run as it starts and how many others
  // are going, and counts every run once it has ended. The first four rule
  // requests wait for each other, so five runs have started before any ends,
  // however loaded the machine: the first five runs (AWS-EC2-003, AWS-RS-001,
  // AWS-LAMBDA-003, AWS-EC2-005, AWS-ECS-002) begin with four distinct reads,
  // the two EC2 rules sharing their listing of running instances, and the
  // fourth is the fifth run's.
  fakeaws::Fault four;
  four.kind = fakeaws::FaultKind::kGather;
  four.service = "!sts";  // the scan's own identity check comes first, alone
  four.gather = 4;
  fake_->add_fault(four);
  const Outcome parallel =
      on_a_terminal("scan --workers 5 --format json --output " + saved.string(), demo_env());
  ASSERT_EQ(parallel.status, 0) << parallel.out << parallel.err;
  for (const auto& rule : rules) {
    const std::string named = "Scanning " + rule->rule_id + " in us-east-1 ";
    EXPECT_NE(parallel.out.find(named), std::string::npos) << named << "\n" << parallel.out;
  }
  EXPECT_NE(parallel.out.find(" in us-east-1 and 4 more 0/" + runs), std::string::npos) << parallel.out;
  EXPECT_NE(parallel.out.find("Scanning " + runs + "/" + runs), std::string::npos) << parallel.out;
  EXPECT_EQ(screen_of(parallel.out).size(), 4u) << parallel.out;

  // The shipped snapshot has no training prices: said once, above the total.
  const auto screen = screen_of(run.out);
  ASSERT_EQ(screen.size(), 4u) << run.out;
  EXPECT_NE(screen[0].find("Brennick"), std::string::npos);
  EXPECT_NE(screen[0].find("Corvane v"), std::string::npos);
  EXPECT_EQ(screen[1], "Scanning account 111111111111 in 1 region(s) with " + runs + " rule(s)");
  EXPECT_EQ(screen[2].rfind("warning: SageMaker training jobs in us-east-1 (ml.p3.2xlarge) have no price in the "
                            "pricing snapshot: ",
                            0),
            0u)
      << screen[2];
  const auto envelope = output::ScanEnvelope::from_dict(testing::read_json_file(saved), /*verify=*/true);
  EXPECT_EQ(
      screen[3].rfind("Scan complete: " + std::to_string(envelope.findings.size()) + " finding(s), $", 0), 0u)
      << screen[3];
}

// A stop signal on a terminal: the live line goes, "Interrupted: nothing
// was changed" is said last, the exit status is `exit_status`, and an earlier output file is left
// as it was. Every wait is for what the terminal shows, bounded only as a
// safeguard.
void expect_stop_ends_the_scan(fakeaws::FakeAws& fake, std::vector<std::string> env, const fs::path& saved,
                               int signal, int exit_status) {
  fakeaws::Fault slow;
  slow.kind = fakeaws::FaultKind::kLatency;
  slow.service = "ec2";
  slow.latency = std::chrono::milliseconds(300);
  fake.add_fault(slow);
  std::ofstream(saved) << "earlier";

  env.push_back("TERM=xterm");
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {CORVANE_EXE, "scan", "--workers", "1", "--output", saved.string()};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int terminal = -1;
  const pid_t child = ::forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  std::string shown;
  bool interrupted = false;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < give_up) {
    pollfd ready{terminal, POLLIN, 0};
    if (::poll(&ready, 1, 1000) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(terminal, buffer, sizeof buffer);
    if (n <= 0) break;  // the terminal closed: the program is gone
    shown.append(buffer, static_cast<std::size_t>(n));
    if (!interrupted && shown.find("Scanning AWS-") != std::string::npos) {
      ::kill(child, signal);
      interrupted = true;
    }
  }
  ::close(terminal);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  fake.clear_faults();
  ASSERT_TRUE(interrupted) << shown;
  ASSERT_TRUE(WIFEXITED(status)) << shown;
  EXPECT_EQ(WEXITSTATUS(status), exit_status) << shown;
  const auto screen = screen_of(shown);
  ASSERT_FALSE(screen.empty());
  EXPECT_EQ(screen.back(), "Interrupted: nothing was changed") << shown;
  for (const auto& line : screen) EXPECT_EQ(line.find("Scanning AWS-"), std::string::npos) << line;
  EXPECT_EQ(testing::read_text_file(saved), "earlier");
}

TEST_F(ScanEndToEnd, CtrlCEndsTheScanWithoutALiveLineAndKeepsTheEarlierOutput) {
  expect_stop_ends_the_scan(*fake_, demo_env(), scratch_ / "scan.json", SIGINT, 130);
}

TEST_F(ScanEndToEnd, SigtermEndsTheScanTheSameWayWithItsOwnStatus) {
  expect_stop_ends_the_scan(*fake_, demo_env(), scratch_ / "scan.json", SIGTERM, 128 + SIGTERM);
}

TEST_F(ScanEndToEnd, OnATerminalAWarningDuringTheScanShowsOnceOnItsOwnLine) {
  fakeaws::Fault refused;
  refused.kind = fakeaws::FaultKind::kAccessDenied;
  refused.service = "ec2";
  refused.operation = "describe_images";
  fake_->add_fault(refused);
  const Outcome run =
      on_a_terminal("scan --format json --output " + (scratch_ / "scan.json").string(), demo_env());
  fake_->clear_faults();
  ASSERT_EQ(run.status, 3) << run.out;  // partial: a rule run failed

  const auto screen = screen_of(run.out);
  std::vector<std::string> warnings;
  for (const auto& line : screen)
    if (line.find("warning corvane.") != std::string::npos || line.find("warning: ") != std::string::npos)
      warnings.push_back(line);
  ASSERT_FALSE(warnings.empty()) << run.out;
  for (const auto& warning : warnings) {
    EXPECT_EQ(warning.rfind("warning", 0), 0u) << warning;  // not glued to a live line
    EXPECT_EQ(std::count(screen.begin(), screen.end(), warning), 1) << warning;
  }
  EXPECT_EQ(screen.back().rfind("Scan partial: ", 0), 0u) << run.out;
}

TEST_F(ScanEndToEnd, ColourIsOffWithNoColorOrNoColorFlagOrADumbTerminal) {
  struct Case {
    std::string what;
    std::vector<std::string> env;
    std::string flag;
  };
  const Case cases[] = {
      {"NO_COLOR=1", {"NO_COLOR=1", "TERM=xterm"}, ""},
      {"NO_COLOR empty", {"NO_COLOR=", "TERM=xterm"}, ""},
      {"--no-color", {"TERM=xterm"}, " --no-color"},
      {"TERM=dumb", {"TERM=dumb"}, ""},
  };
  for (const auto& c : cases) {
    auto env = demo_env();
    env.insert(env.end(), c.env.begin(), c.env.end());
    const std::string command_line = std::string(CORVANE_EXE) + " scan --format json --output " +
                                     (scratch_ / "scan.json").string() + c.flag;
    const Outcome run = testing::run_program("/usr/bin/script", {"-qec", command_line, "/dev/null"}, env);
    ASSERT_EQ(run.status, 0) << c.what << ": " << run.out;
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << c.what << ": " << run.out;
    EXPECT_NE(run.out.find("Scan complete: "), std::string::npos) << c.what;
  }
}

TEST_F(ScanEndToEnd, TheScanSendsOnlyReadRequests) {
  const Outcome run = corvane({"scan", "--format", "json"});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto requests = fake_->requests();
  ASSERT_FALSE(requests.empty());  // at least the caller identity
  for (const auto& request : requests) {
    const std::string& op = request.operation;
    const bool reads = op.rfind("describe_", 0) == 0 || op.rfind("list_", 0) == 0 ||
                       op.rfind("get_", 0) == 0 || op.rfind("head_", 0) == 0;
    EXPECT_TRUE(reads) << request.service << "." << op;
    EXPECT_EQ(request.account, "111111111111");
  }
  // The scan and every rule run share the session's one caller identity.
  std::size_t identities = 0;
  for (const auto& request : requests) identities += request.operation == "get_caller_identity";
  EXPECT_EQ(identities, 1u);
}

// What a finding says of its resource, without what changes from scan to
// scan or with the other findings of the batch (ids, hashes, times,
// cumulative waste, priority).
Json what_a_finding_says(const Json& finding) {
  Json said = Json::object();
  for (const char* key : {"rule_id", "region", "resource_id", "resource_type", "confidence", "evidence", "tags",
                          "blast_radius", "estimated_monthly_waste_usd", "pricing_basis", "ownership_signal"})
    said[key] = finding[key];
  return said;
}

std::multiset<std::string> findings_said(const Json& envelope) {
  std::multiset<std::string> said;
  for (const auto& finding : envelope["findings"]) said.insert(canonical_dumps(what_a_finding_says(finding)));
  return said;
}

// A read several rule runs make is sent once per scan: no request repeats
// another's account, region, service, operation and parameters unless that
// one failed. And sharing changes no finding: every rule scanned alone (so
// sharing nothing with other rules) finds what the scan of all of them does.
TEST_F(ScanEndToEnd, EachReadIsSentOnceAndTheFindingsAreEachRuleScannedAlone) {
  const Outcome run = corvane({"scan", "--format", "json", "--region", "us-east-1,eu-west-1", "--workers", "8"});
  ASSERT_EQ(run.status, 0) << run.err;
  std::set<std::string> sent, failed;
  std::size_t repeats = 0, bucket_listings = 0;
  for (const auto& request : fake_->requests()) {
    const std::string key = request.account + " " + request.region + " " + request.service + "." +
                            request.operation + " " + canonical_dumps(request.params);
    if (!sent.insert(key).second && failed.count(key) == 0) {
      ++repeats;
      ADD_FAILURE() << "sent again: " << key;
    }
    if (request.status >= 400) failed.insert(key); else failed.erase(key);
    bucket_listings += request.operation == "list_buckets";
  }
  EXPECT_EQ(repeats, 0u);
  EXPECT_EQ(bucket_listings, 2u);  // one a region, which five rules read

  const Json all = parse_json(run.out);
  EXPECT_GT(all["findings"].size(), 30u);

  // Values that grow with the clock (hours running, days unused) may step
  // between scans: the scan of all rules before and after the single ones
  // must agree for the comparison to hold, else it is tried again.
  load_rule_plugins(PLUGIN_DIR);
  const std::vector<std::string> rule_ids = registry().rule_ids();
  std::multiset<std::string> before, alone, after;
  for (int attempt = 0; attempt < 3; ++attempt) {
    before = findings_said(parse_json(corvane({"scan", "--format", "json", "--region", "us-east-1,eu-west-1",
                                               "--workers", "8"}).out));
    alone.clear();
    for (const auto& rule_id : rule_ids) {
      const Outcome single =
          corvane({"scan", "--format", "json", "--region", "us-east-1,eu-west-1", "--rules", rule_id});
      ASSERT_EQ(single.status, 0) << rule_id << "\n" << single.err;
      for (auto& said : findings_said(parse_json(single.out))) alone.insert(said);
    }
    after = findings_said(parse_json(corvane({"scan", "--format", "json", "--region", "us-east-1,eu-west-1",
                                              "--workers", "8"}).out));
    if (before == after) break;
  }
  ASSERT_EQ(before, after) << "a clock-derived value stepped in every attempt";
  EXPECT_EQ(alone, before);
}

TEST_F(ScanEndToEnd, RemediateRefusesAScanFileWhoseFindingsNoLongerMatchTheChecksum) {
  const Json original = scan_to_file("scan.json");
  const fs::path out = scratch_ / "proposals";

  // Unedited: accepted; every script written is valid bash.
  const Outcome ok = corvane({"remediate", (scratch_ / "scan.json").string(), "--out", out.string()});
  ASSERT_EQ(ok.status, 0) << ok.err;
  // Every finding comes from a loaded rule, so each gets its proposal files.
  std::set<std::string> stems;
  for (const auto& entry : fs::directory_iterator(out)) {
    EXPECT_EQ(entry.path().parent_path(), out);
    const std::string name = entry.path().filename().string();
    stems.insert(name.substr(0, name.find('.')));
    if (entry.path().extension() != ".sh") continue;
    const std::string script = read_text_file(entry.path());
    EXPECT_NE(script.find(PROPOSAL_HEADER_BASH), std::string::npos) << name;
    const std::string check = "bash -n '" + entry.path().string() + "'";
    EXPECT_EQ(std::system(check.c_str()), 0) << name;
  }
  // An advisory with no script, snippet or workflow is named and writes nothing.
  std::set<std::string> ids;
  for (const auto& finding : original["findings"]) {
    const std::string id = finding["finding_id"].get<std::string>();
    if (ok.err.find("finding " + id + ": advisory proposal, no script") == std::string::npos) ids.insert(id);
  }
  EXPECT_EQ(stems, ids);

  // Edits that change the set of finding hashes: a forged finding added, a
  // finding removed, the checksum itself altered.
  std::vector<std::pair<std::string, Json>> edits;
  Json forged = original;
  Json extra = original["findings"].empty() ? Json{{"rule_id", "AWS-EBS-001"},
                                                   {"category", "orphaned"},
                                                   {"confidence", "HIGH"},
                                                   {"blast_radius", "LOW"}}
                                            : original["findings"][0];
  extra["resource_id"] = "vol-0forged000000000";
  extra["finding_hash"] = std::string(64, 'a');
  forged["findings"].push_back(extra);
  edits.emplace_back("forged finding", forged);
  if (!original["findings"].empty()) {
    Json removed = original;
    removed["findings"].erase(removed["findings"].size() - 1);
    edits.emplace_back("finding removed", removed);

    // The waste raised and the hash, but not the checksum, recomputed.
    Json rehashed = original;
    Json& first = rehashed["findings"][0];
    first["estimated_monthly_waste_usd"] = 99999.0;
    Json unhashed = first;
    unhashed.erase("finding_hash");
    first["finding_hash"] = Finding::from_dict(unhashed).compute_hash();
    edits.emplace_back("waste edited and rehashed", rehashed);
  }
  Json altered = original;
  std::string checksum = altered["integrity_checksum"];
  checksum[0] = checksum[0] == '0' ? '1' : '0';
  altered["integrity_checksum"] = checksum;
  edits.emplace_back("checksum altered", altered);

  for (const auto& [what, document] : edits) {
    const fs::path file = scratch_ / "edited.json";
    std::ofstream(file) << document.dump(2);
    const Outcome refused = corvane({"remediate", file.string(), "--out", (scratch_ / "refused").string()});
    EXPECT_NE(refused.status, 0) << what;
    EXPECT_EQ(
        error_line(refused.err)
            .rfind("corvane: error: Scan file " + file.string() + ": Integrity checksum mismatch: stored=",
                   0),
        0u)
        << what << ": " << refused.err;
    EXPECT_FALSE(fs::exists(scratch_ / "refused")) << what;
  }

  // A waste figure changed while every hash and the checksum stay as they
  // were is beyond what the checksum covers: it is not a tamper seal.
  if (!original["findings"].empty()) {
    Json edited = original;
    edited["findings"][0]["estimated_monthly_waste_usd"] = 99999.0;
    const fs::path file = scratch_ / "waste-only.json";
    std::ofstream(file) << edited.dump(2);
    const Outcome accepted = corvane({"remediate", file.string(), "--out", (scratch_ / "accepted").string()});
    EXPECT_EQ(accepted.status, 0) << accepted.err;
  }
}

// A finding whose rule refuses its proposal (a resource id too long to place
// in a script) is named and left out; every other proposal is written, and
// the exit status says the result is partial.
TEST_F(ScanEndToEnd, RemediateWritesEveryOtherProposalWhenItsRuleRefusesOne) {
  Json document = scan_to_file("scan.json");
  const std::set<std::string> scripted = {"AWS-EC2-001", "AWS-NGW-001", "AWS-SM-002", "AWS-ELB-001"};
  Json* refused = nullptr;
  for (Json& finding : document["findings"])
    if (refused == nullptr && scripted.contains(finding["rule_id"].get<std::string>())) refused = &finding;
  ASSERT_NE(refused, nullptr);
  ASSERT_GE(document["findings"].size(), 2u);
  (*refused)["resource_id"] = "i-" + std::string(300, '0');
  Json unhashed = *refused;
  unhashed.erase("finding_hash");
  (*refused)["finding_hash"] = Finding::from_dict(unhashed).compute_hash();
  std::vector<Finding> findings;
  for (const Json& finding : document["findings"]) findings.push_back(Finding::from_dict(finding));
  document["integrity_checksum"] = output::compute_integrity_checksum(findings);
  document["manifest_hash"] = document["integrity_checksum"];
  const fs::path file = scratch_ / "long-id.json";
  std::ofstream(file) << document.dump(2);

  const fs::path out = scratch_ / "proposals";
  const Outcome run = corvane({"remediate", file.string(), "--out", out.string()});
  EXPECT_EQ(run.status, 3) << run.err;
  const std::string refused_id = (*refused)["finding_id"].get<std::string>();
  EXPECT_NE(run.err.find("error: no proposal written for finding " + refused_id + " (" +
                         (*refused)["rule_id"].get<std::string>() + ", resource i-" + std::string(62, '0') +
                         "...): resource identifier is longer than 256 characters"),
            std::string::npos)
      << run.err;
  std::set<std::string> stems;
  for (const auto& entry : fs::directory_iterator(out)) {
    const std::string name = entry.path().filename().string();
    stems.insert(name.substr(0, name.find('.')));
  }
  // Advisories without a script, snippet or workflow are named and write nothing.
  std::set<std::string> expected;
  for (const auto& finding : document["findings"]) {
    const std::string id = finding["finding_id"].get<std::string>();
    if (run.err.find("finding " + id + ": advisory proposal, no script") == std::string::npos)
      expected.insert(id);
  }
  expected.erase(refused_id);
  EXPECT_EQ(stems, expected);
}

// A scan file whose ids carry terminal escapes (a window title, a screen
// clear) and YAML-breaking text: what remediate prints holds no ESC, and
// every workflow it writes loads as YAML.
TEST_F(ScanEndToEnd, RemediateOfAHostileScanPrintsNoEscapesAndWritesParsableWorkflows) {
  const Json original = scan_to_file("scan.json");
  ASSERT_FALSE(original["findings"].empty());
  Json hostile = original;
  Json findings = Json::array();
  std::vector<std::string> hashes;
  const auto add = [&](Json finding, const std::string& id) {
    finding["finding_id"] = "f\x1b]0;owned\x07-" + id + "\x1b[2J";
    finding["resource_id"] = finding["resource_id"].get<std::string>() + ": x #y \x1b[2J";
    finding.erase("finding_hash");
    finding["finding_hash"] = Finding::from_dict(finding).compute_hash();
    hashes.push_back(finding["finding_hash"]);
    findings.push_back(std::move(finding));
  };
  for (const auto& finding : original["findings"]) add(finding, finding["finding_id"]);
  // One finding of a rule that writes no artifact, one of a rule not loaded.
  Json advisory = original["findings"][0];
  advisory["rule_id"] = "AWS-RS-001";
  advisory["category"] = "schedule_blindness";
  advisory["resource_type"] = "redshift:cluster";
  add(advisory, "advisory");
  Json unloaded = original["findings"][0];
  unloaded["rule_id"] = "AWS-ZZZ-999";
  add(unloaded, "unloaded");
  hostile["findings"] = findings;
  hostile["integrity_checksum"] = output::internal::checksum_of_hashes(hashes);
  hostile["manifest_hash"] = hostile["integrity_checksum"];
  const fs::path file = scratch_ / "hostile.json";
  std::ofstream(file) << hostile.dump(2);

  const fs::path out = scratch_ / "proposals";
  const Outcome run = corvane({"remediate", file.string(), "--out", out.string()});
  // Rules that check names refuse some of the hostile ids (named, exit 3);
  // every other proposal is written.
  ASSERT_EQ(run.status, 3) << run.err;
  EXPECT_NE(run.err.find("error: no proposal written for finding f-"), std::string::npos) << run.err;
  EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << run.out;
  EXPECT_EQ(run.err.find('\x1b'), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find('\x07'), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("finding f-advisory: advisory proposal"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("warning: finding f-unloaded: its rule is not loaded"), std::string::npos)
      << run.err;

  std::vector<std::string> args = {"-c", R"py(
import sys, yaml
for path in sys.argv[1:]:
    with open(path) as f:
        doc = yaml.safe_load(f)
    if doc is not None:
        assert isinstance(doc, dict) and isinstance(doc["name"], str), (path, doc)
)py"};
  for (const auto& entry : fs::directory_iterator(out))
    if (entry.path().string().ends_with(".openops.yaml")) args.push_back(entry.path().string());
  ASSERT_GT(args.size(), 2u);
  const Outcome yaml = testing::run_program("/usr/bin/python3", args, {"PATH=/usr/bin:/bin"});
  EXPECT_EQ(yaml.status, 0) << yaml.err;
}

// The demo estate carries resources with several findings (an idle Redshift
// cluster without a pause schedule, a DynamoDB table idle and without
// autoscaling) and findings without a figure. Every artefact a person reads
// shows one headline, each resource counted once, the line that says so and
// one spend share below 100%; a finding without a figure is "not priced" in
// every one of them, never "$0.00".
TEST_F(ScanEndToEnd, EveryArtefactShowsTheSameHeadlineEachResourceOnce) {
  const Outcome run = corvane({"scan", "--format", "json", "--output", (scratch_ / "demo.json").string()});
  ASSERT_EQ(run.status, 0) << run.err;
  const Json document = testing::read_json_file(scratch_ / "demo.json");
  const auto envelope = output::ScanEnvelope::from_dict(document);
  const auto figures = output::reader_figures(envelope);
  ASSERT_GT(figures.shared_resource_count, 0);
  ASSERT_LT(figures.monthly_waste_usd, envelope.total_monthly_waste_usd);
  ASSERT_TRUE(figures.spend_share_pct);
  EXPECT_LT(*figures.spend_share_pct, 100.0);
  const std::string monthly = format_money(figures.monthly_waste_usd);
  const std::string share = *output::spend_share_text(figures);
  const std::string overlap = *output::overlap_line(figures);
  std::vector<std::string> unpriced;
  for (const auto& f : envelope.findings)
    if (!f.estimated_monthly_waste_usd) unpriced.push_back(f.resource_id);
  ASSERT_FALSE(unpriced.empty()) << "the demo estate should hold a finding without a figure";

  EXPECT_NE(run.err.find("Scan complete: " + std::to_string(envelope.finding_count) + " finding(s), $" + monthly +
                         "/mo (" + overlap + ")"),
            std::string::npos)
      << run.err;
  const std::string opening = document["narrative"]["opening"];
  for (const std::string& text : {monthly, overlap, share + " of total cloud spend"})
    EXPECT_NE(opening.find(text), std::string::npos) << text << " in " << opening;

  // The narrative every report prints, and the reports' own figures.
  std::map<std::string, std::string> seen;
  for (const std::string format : {"pdf", "onepager"}) {
    const fs::path file = scratch_ / (format + ".pdf");
    const Outcome report = corvane({"report", (scratch_ / "demo.json").string(), "--format", format, "--output", file.string()});
    ASSERT_EQ(report.status, 0) << report.err;
    const auto pages = testing::pdf_page_texts(file, scratch_);
    if (!pages) GTEST_SKIP() << "pdftotext is not installed";
    for (const auto& page : *pages) seen[format] += page;
  }
  for (const std::string format : {"html", "executive-html"}) {
    const fs::path file = scratch_ / (format + ".html");
    const Outcome report = corvane({"report", (scratch_ / "demo.json").string(), "--format", format, "--output", file.string()});
    ASSERT_EQ(report.status, 0) << report.err;
    const auto dom = testing::live_document("file://" + file.string(), scratch_);
    if (!dom) GTEST_SKIP() << "chromium is not installed";
    seen[format] = *dom;
  }
  for (const auto& [format, text] : seen) {
    // pdftotext may break a long line where the PDF wraps it; the figures stand whole.
    std::string flat = text;
    std::replace(flat.begin(), flat.end(), '\n', ' ');
    // Long ids carry break points (<wbr>) in the HTML; the text reads without them.
    for (auto at = flat.find("<wbr>"); at != std::string::npos; at = flat.find("<wbr>", at)) flat.erase(at, 5);
    EXPECT_NE(flat.find(monthly), std::string::npos) << format;
    EXPECT_NE(flat.find(share), std::string::npos) << format;
    EXPECT_NE(flat.find(overlap), std::string::npos) << format;
    EXPECT_EQ(flat.find(format_money(envelope.total_monthly_waste_usd)), std::string::npos)
        << format << " prints the findings' sum as a total";
    // "~" only before an estimate, never before a zero.
    EXPECT_EQ(flat.find("~$0.00"), std::string::npos) << format;
    if (format == "onepager") continue;  // it lists categories, not findings
    EXPECT_NE(flat.find(output::kNotPriced), std::string::npos) << format;
    if (format == "pdf") continue;  // its queue shows the first 25
    // Each finding without a figure: its row says so, and never $0.00.
    for (const auto& id : unpriced) {
      const auto at = flat.find(">" + id);  // the cell that starts with it
      ASSERT_NE(at, std::string::npos) << format << " " << id;
      const std::string row = flat.substr(at, flat.find("</tr>", at) - at);
      EXPECT_NE(row.find(output::kNotPriced), std::string::npos) << format << " " << row;
      EXPECT_EQ(row.find("$0.00"), std::string::npos) << format << " " << row;
    }
  }
}

// A name recurs across services: the demo's idle DynamoDB table
// "legacy-sessions" beside an unreserved ElastiCache cluster of the same
// name. They are two resources on the console line and in its total.
TEST_F(ScanEndToEnd, ATableAndACacheClusterSharingANameAreTwoResources) {
  Json estate = testing::read_json_file(DEMO_ESTATE);
  estate["accounts"]["111111111111"]["regions"]["us-east-1"]["elasticache"] = parse_json(R"({
    "describe_reserved_cache_nodes": [{"reply": {"ReservedCacheNodes": []}}],
    "describe_cache_clusters": [{"reply": {"CacheClusters": [{
      "CacheClusterId": "legacy-sessions", "Engine": "redis", "EngineVersion": "7.1",
      "CacheClusterStatus": "available", "NumCacheNodes": 1, "CacheNodeType": "cache.m5.large",
      "CacheClusterCreateTime": "2023-03-13T13:13:13+00:00",
      "ARN": "arn:aws:elasticache:us-east-1:111111111111:cluster:legacy-sessions"}]}}],
    "list_tags_for_resource": [{"reply": {"TagList": []}}]
  })");
  fakeaws::FakeAws fake(estate);
  fake.start();
  const Outcome run = run_corvane({"scan", "--rules", "AWS-DDB-001,AWS-ELASTICACHE-001", "--format", "json"},
                                  testing::fake_aws_env(scratch_, fake.endpoint_url(), "us-east-1",
                                                        {kAccessKey, kSecretKey}));
  fake.stop();
  ASSERT_EQ(run.status, 0) << run.err;
  const Json document = parse_json(run.out);
  std::map<std::string, Json> by_type;  // the "legacy-sessions" findings
  for (const Json& f : document["findings"])
    if (f["resource_id"] == "legacy-sessions") by_type[f["resource_type"]] = f["estimated_monthly_waste_usd"];
  ASSERT_EQ(by_type.size(), 2u) << document["findings"].dump();
  const auto envelope = output::ScanEnvelope::from_dict(document);
  const auto figures = output::reader_figures(envelope);
  // Each finding is on a resource of its own: nothing shared, the total is
  // every figure, both of "legacy-sessions" included.
  EXPECT_EQ(figures.resource_count, envelope.finding_count);
  EXPECT_EQ(figures.shared_resource_count, 0);
  EXPECT_NEAR(figures.monthly_waste_usd, envelope.total_monthly_waste_usd, 1e-9);
  EXPECT_NE(run.err.find("Scan complete: " + std::to_string(envelope.finding_count) + " finding(s), $" +
                         format_money(figures.monthly_waste_usd) + "/mo"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.err.find("counted once"), std::string::npos) << run.err;
}

TEST_F(ScanEndToEnd, SpendShareComesFromCostExplorerAndIsAbsentWhenRefused) {
  // The estate's Cost Explorer total for the window is 8760 + 5840 dollars:
  // the whole account's bill, of which the waste is a part.
  const Outcome run = corvane({"scan", "--format", "json"});
  ASSERT_EQ(run.status, 0) << run.err;
  const Json document = parse_json(run.out);
  const double waste = document["total_monthly_waste_usd"].get<double>();
  ASSERT_GT(waste, 0.0);
  EXPECT_NEAR(document["spend_context_pct"].get<double>(), waste / 14600.0 * 100.0, 0.006);

  fakeaws::Fault denied;
  denied.kind = fakeaws::FaultKind::kAccessDenied;
  denied.service = "ce";
  fake_->add_fault(denied);
  const Outcome refused = corvane({"scan", "--format", "json"});
  fake_->clear_faults();
  // The output is written either way; the commitment rules, whose reads were
  // refused too, make the run partial.
  ASSERT_TRUE(refused.status == 0 || refused.status == 3) << refused.err;
  EXPECT_TRUE(parse_json(refused.out)["spend_context_pct"].is_null());
}

TEST_F(ScanEndToEnd, DoctorReportsCredentialsPermissionsPluginsAndPricing) {
  load_rule_plugins(PLUGIN_DIR);
  const Outcome run = corvane({"doctor"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("Credentials: OK, account 111111111111"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Pricing snapshot: "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(" rule(s) registered"), std::string::npos) << run.out;
  for (const auto& rule_class : registry().get_all())
    for (const auto& action : rule_class->required_permissions)
      EXPECT_NE(run.out.find("  " + action + "\n"), std::string::npos) << action;
  EXPECT_EQ(run.out.find(kSecretKey), std::string::npos);

  const Outcome without = run_corvane({"doctor"}, base_env());
  EXPECT_NE(without.status, 0);
  EXPECT_NE(without.out.find("Credentials: FAILED: Unable to locate credentials: tried, in order: environment "
                            "variables"),
            std::string::npos)
      << without.out;
  EXPECT_NE(without.out.find("EC2 instance metadata (IMDSv2)"), std::string::npos) << without.out;
  EXPECT_EQ(without.out.find("Credentials: OK"), std::string::npos) << without.out;
  // The age shown is the prices' own, with the file's date beside it.
  EXPECT_NE(run.out.find(", prices as of "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(", generated "), std::string::npos) << run.out;
}

TEST_F(ScanEndToEnd, RulesListsEveryLoadedRule) {
  load_rule_plugins(PLUGIN_DIR);
  const Outcome run = corvane({"rules"});
  EXPECT_EQ(run.status, 0) << run.err;
  const auto lines = lines_of(run.out);
  EXPECT_EQ(lines.size(), registry().get_all().size());
  for (const auto& rule_class : registry().get_all()) {
    const bool listed = std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.rfind(rule_class->rule_id + " ", 0) == 0;
    });
    EXPECT_TRUE(listed) << rule_class->rule_id;
  }
  for (const char* built :
       {"AWS-NGW-001", "AWS-ELB-001", "AWS-EC2-001", "AWS-LAMBDA-001", "AWS-SM-002", "AWS-EC2-003",
        "AWS-RS-001", "AWS-EC2-004", "AWS-RDS-002", "AWS-RDS-003", "AWS-EBS-003", "AWS-S3-001", "AWS-S3-003",
        "AWS-ECR-001", "AWS-SM-001", "AWS-S3-005", "AWS-DDB-001", "AWS-RS-002", "AWS-CWL-001", "AWS-SG-001",
        "AWS-EIP-001", "AWS-SECRETS-001", "AWS-DDB-002", "AWS-ECS-001", "AWS-CWL-002", "AWS-CT-001",
        "AWS-S3-002", "AWS-S3-004", "AWS-SM-003", "AWS-BEDROCK-003"}) {
    const bool listed = std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.rfind(std::string(built) + " ", 0) == 0;
    });
    EXPECT_TRUE(listed) << built;
  }
}

TEST_F(ScanEndToEnd, AReplyThatIsNotTheResultFailsThatRuleRunAsMalformed) {
  const struct {
    const char* what;
    std::string body;
  } cases[] = {
      {"empty 200", ""},
      {"an error document under 200",
       "<Response><Errors><Error><Code>Unavailable</Code><Message>m</Message></Error></Errors></Response>"},
      {"another operation's root", "<DescribeSnapshotsResponse/>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fakeaws::Fault fault;
    fault.kind = fakeaws::FaultKind::kBody;
    fault.service = "ec2";
    fault.operation = "describe_volumes";
    fault.body = c.body;
    fake_->add_fault(fault);
    const Outcome run = corvane({"scan", "--format", "json", "--rules", "AWS-EBS-001"});
    fake_->clear_faults();
    // The scan's one rule run failed: nothing was evaluated (exit 1), and
    // the output still records the failure.
    EXPECT_EQ(run.status, 1) << run.err;
    const Json document = parse_json(run.out);
    ASSERT_EQ(document["failed_rules"].size(), 1u) << run.out;
    const Json& failed = document["failed_rules"][0];
    EXPECT_EQ(failed["rule_id"], "AWS-EBS-001");
    EXPECT_EQ(failed["region"], "us-east-1");
    EXPECT_NE(failed["error"].get<std::string>().find("malformed reply from ec2 DescribeVolumes (HTTP 200)"),
              std::string::npos)
        << failed;
    EXPECT_EQ(document["findings"], Json::array());
  }
}

TEST_F(ScanEndToEnd, DeeplyNestedJsonIsAnErrorNotACrash) {
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // A scan file whose one finding carries 80,000 nested arrays in its evidence.
  Json envelope = scan_to_file("scan.json");
  ASSERT_FALSE(envelope["findings"].empty());
  envelope["findings"][0]["evidence"] = "NESTED";
  std::string text = py_dumps(envelope, {.indent = 2});
  text.replace(text.find("\"NESTED\""), 8, nested(80000));
  const fs::path file = scratch_ / "nested.json";
  std::ofstream(file) << text;
  const Outcome remediate = corvane({"remediate", file.string(), "--out", (scratch_ / "out").string()});
  EXPECT_EQ(remediate.status, 1) << remediate.err;
  EXPECT_NE(error_line(remediate.err).find("JSON nested deeper than 256 levels"), std::string::npos)
      << remediate.err;

  // A ListAccounts reply 100,000 levels deep.
  fakeaws::Fault deep;
  deep.kind = fakeaws::FaultKind::kBody;
  deep.service = "organizations";
  deep.operation = "list_accounts";
  deep.body = nested(100000);
  fake_->add_fault(deep);
  const Outcome org = corvane({"scan", "--org", "--format", "json"});
  fake_->clear_faults();
  EXPECT_EQ(org.status, 1) << org.err;
  EXPECT_EQ(org.out, "");
  EXPECT_NE(error_line(org.err).find("malformed reply from organizations ListAccounts (HTTP 200)"),
            std::string::npos)
      << org.err;
}

TEST_F(ScanEndToEnd, BadInputEndsWithOneLineErrorAnExitCodeAndNothingOnStandardOutput) {
  constexpr int kRuntime = 1;
  constexpr int kUsage = 2;
  struct Case {
    std::string what;
    std::vector<std::string> args;
    enum { kDemo, kNoCredentials, kNoRegion } env;
    int status;
    std::string error_start;
    std::string hint;  // the usage hint's command, "" when there is none
  };
  const std::vector<Case> cases = {
      {"unknown format",
       {"scan", "--format", "xml"},
       Case::kDemo,
       kUsage,
       "corvane: error: Unknown format: xml. Choose from: json, csv, ndjson",
       "corvane scan"},
      {"unknown rule id",
       {"scan", "--rules", "AWS-NOPE-001"},
       Case::kDemo,
       kUsage,
       "corvane: error: Unknown rule id: AWS-NOPE-001",
       "corvane scan"},
      {"discount above 1",
       {"scan", "--discount-factor", "1.5"},
       Case::kDemo,
       kUsage,
       "corvane: error: --discount-factor takes a number from 0 to 1, not '1.5'",
       "corvane scan"},
      {"negative discount",
       {"scan", "--discount-factor=-0.2"},
       Case::kDemo,
       kUsage,
       "corvane: error: --discount-factor takes a number from 0 to 1, not '-0.2'",
       "corvane scan"},
      {"unknown scan profile",
       {"scan", "--scan-profile", "full"},
       Case::kDemo,
       kUsage,
       "corvane: error: Unknown scan profile: full",
       "corvane scan"},
      {"no credentials",
       {"scan", "--region", "us-east-1"},
       Case::kNoCredentials,
       kRuntime,
       "corvane: error: Unable to locate credentials",
       ""},
      {"unwritable output",
       {"scan", "--output", "/nonexistent/dir/out.json"},
       Case::kDemo,
       kUsage,
       "corvane: error: Cannot write output file /nonexistent/dir/out.json",
       "corvane scan"},
      {"no region",
       {"scan"},
       Case::kNoRegion,
       kUsage,
       "corvane: error: No region given: pass --region or set AWS_REGION",
       "corvane scan"},
      {"missing scan file",
       {"remediate", "/nonexistent/scan.json", "--out", "x"},
       Case::kDemo,
       kRuntime,
       "corvane: error: Cannot read scan file /nonexistent/scan.json",
       ""},
      {"no command",
       {},
       Case::kDemo,
       kUsage,
       "corvane: error: a command is required (commands: scan, ",
       "corvane"},
      {"unknown command",
       {"scna", "--region", "us-east-1"},
       Case::kDemo,
       kUsage,
       "corvane: error: unknown command 'scna': did you mean scan?",
       "corvane"},
      {"unknown option",
       {"scan", "--regoin", "us-east-1"},
       Case::kDemo,
       kUsage,
       "corvane: error: unknown option --regoin: did you mean --region?",
       "corvane scan"},
      {"not a number",
       {"scan", "--workers", "many"},
       Case::kDemo,
       kUsage,
       "corvane: error: --workers takes a whole number from 1 to 64, not 'many'",
       "corvane scan"},
      {"no workers",
       {"scan", "--workers", "0"},
       Case::kDemo,
       kUsage,
       "corvane: error: --workers takes a whole number from 1 to 64, not '0'",
       "corvane scan"},
      {"option given twice",
       {"scan", "--tenant", "a", "--tenant", "b"},
       Case::kDemo,
       kUsage,
       "corvane: error: --tenant was given more than once",
       "corvane scan"},
      {"missing value", {"scan", "--format"}, Case::kDemo, kUsage, "corvane: error: ", "corvane scan"},
      {"missing argument",
       {"remediate", "--out", "x"},
       Case::kDemo,
       kUsage,
       "corvane: error: the scan file is missing",
       "corvane remediate"},
      {"region list with a bad name",
       {"scan", "--region", "us-east-1, eu-west"},
       Case::kDemo,
       kUsage,
       "corvane: error: --region takes AWS region names such as us-east-1, not 'eu-west'",
       "corvane scan"},
      {"plan as csv",
       {"scan", "--dry-run", "--format", "csv"},
       Case::kDemo,
       kUsage,
       "corvane: error: --dry-run and --estimate-cost write the plan as JSON",
       "corvane scan"},
      {"output named like a format",
       {"scan", "--output", "json"},
       Case::kDemo,
       kUsage,
       "corvane: error: --output names the file to write, not its format: use --format json",
       "corvane scan"},
      {"unknown history action",
       {"history", "lst", "--db", "x.db"},
       Case::kDemo,
       kUsage,
       "corvane: error: Unknown history action: lst",
       "corvane history"},
      {"history without a store",
       {"history", "list"},
       Case::kDemo,
       kUsage,
       "corvane: error: history needs exactly one store",
       "corvane history"},
      {"history show without a scan",
       {"history", "show", "--db", "x.db"},
       Case::kDemo,
       kUsage,
       "corvane: error: history show needs a SCAN",
       "corvane history"},
      {"history with a negative limit",
       {"history", "list", "--db", "x.db", "--limit", "-1"},
       Case::kDemo,
       kUsage,
       "corvane: error: --limit takes a whole number from 0 to 9223372036854775807, not '-1'",
       "corvane history"},
      {"S3 history without a bucket",
       {"scan", "--s3-store"},
       Case::kDemo,
       kUsage,
       "corvane: error: --s3-store needs --s3-store-bucket BUCKET",
       "corvane scan"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> env = c.env == Case::kNoCredentials ? base_env() : demo_env();
    if (c.env == Case::kNoRegion) std::erase(env, std::string("AWS_REGION=us-east-1"));
    const Outcome run = run_corvane(c.args, env);
    EXPECT_EQ(run.status, c.status) << c.what << ": " << run.err;
    EXPECT_EQ(run.out, "") << c.what;
    EXPECT_EQ(error_line(run.err).rfind(c.error_start, 0), 0u) << c.what << ": " << run.err;
    const auto lines = lines_of(run.err);
    const std::string hint = c.hint.empty() ? "" : "Run '" + c.hint + " --help' for usage.";
    EXPECT_EQ(!lines.empty() && lines.back() == hint, !c.hint.empty()) << c.what << ": " << run.err;
  }
  // Input checks come before any AWS call.
  for (const auto& request : fake_->requests()) ADD_FAILURE() << "called " << request.operation;
}

}  // namespace
}  // namespace corvane
