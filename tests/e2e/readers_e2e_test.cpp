// What every reader of a JSON file does with one it cannot use: an input
// without end (a device, a pipe fed for ever) refused at once, a scan file
// refused alike by every command that reads one (the dashboard included,
// before it serves), a pricing snapshot refused when it loads for a price or
// a date it cannot hold, and each said in words naming the file, never in
// the parser's. The built executables against the fake AWS endpoint.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "corvane/base/json.h"
#include "corvane/output/manifest.h"
#include "tests/fakeaws/fake_aws.h"
#include "tests/support/files.h"
#include "tests/support/findings.h"
#include "tests/support/pages.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Long enough for a loaded machine; a reader without end never gets there
// without running out of the memory bound first.
constexpr std::chrono::seconds kBound{30};

struct BoundedRun {
  testing::RunResult run;
  bool in_time = false;  // ended by itself before the bound
};

// Runs `program` as run_program does, but ends it when it has not ended
// within `bound` (the wait is for the child's pidfd, not a sleep). Its
// address space is bounded too, so that a reader without end fails soon
// instead of taking the machine's memory.
BoundedRun run_bounded(const fs::path& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& env, std::chrono::seconds bound = kBound) {
  BoundedRun result;
  const int out_fd = testing::internal::anonymous_file();
  const int err_fd = testing::internal::anonymous_file();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  std::vector<std::string> argv_text = {program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<std::string> env_text = env;
  std::vector<char*> argv = testing::internal::c_array(argv_text),
                     envp = testing::internal::c_array(env_text);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    result.run.err = "cannot run " + program.string();
    ::close(out_fd);
    ::close(err_fd);
    return result;
  }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  const rlimit memory{8ul << 30, 8ul << 30};
  ::prlimit(pid, RLIMIT_AS, &memory, nullptr);
#endif
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  pollfd ended{pidfd, POLLIN, 0};
  const auto deadline = Clock::now() + bound;
  int ready = 0;
  while (pidfd >= 0 && ready == 0 && Clock::now() < deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    ready = ::poll(&ended, 1, static_cast<int>(std::max<long>(left.count(), 1)));
    if (ready < 0 && errno == EINTR) ready = 0;
  }
  result.in_time = ready > 0;
  if (!result.in_time) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (pidfd >= 0) ::close(pidfd);
  result.run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.run.out = testing::internal::read_all(out_fd);
  result.run.err = testing::internal::read_all(err_fd);
  ::close(out_fd);
  ::close(err_fd);
  return result;
}

// A FIFO fed for ever while it lives: the start of a scan file, then zero
// bytes without end. Each reader that opens it gets the feed from its start.
class EndlessFifo {
 public:
  explicit EndlessFifo(const fs::path& path) : path_(path) {
    if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("cannot make " + path.string());
    feeder_ = std::thread([this] { feed(); });
  }
  ~EndlessFifo() {
    stop_ = true;
    // A feeder waiting for a reader is let through by one.
    const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK);
    feeder_.join();
    if (fd >= 0) ::close(fd);
  }
  EndlessFifo(const EndlessFifo&) = delete;
  EndlessFifo& operator=(const EndlessFifo&) = delete;

 private:
  void feed() {
    const std::string start = "{\"tenant_id\": \"";
    const std::string zeros(1 << 16, '\0');
    while (!stop_) {
      const int fd = ::open(path_.c_str(), O_WRONLY);  // waits for a reader
      if (fd < 0) return;
      bool open = ::write(fd, start.data(), start.size()) > 0;
      while (open && !stop_) open = ::write(fd, zeros.data(), zeros.size()) > 0;  // EPIPE once it is gone
      ::close(fd);
    }
  }

  fs::path path_;
  std::atomic<bool> stop_{false};
  std::thread feeder_;
};

// A parser's own words, which no message may carry.
void expect_no_parser_words(const std::string& text) {
  for (const char* words : {"json.exception", "syntax error", "parse error", "last read", "bad_alloc"})
    EXPECT_EQ(text.find(words), std::string::npos) << words << " in: " << text;
}

class Readers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::signal(SIGPIPE, SIG_IGN);  // the FIFO's feeder meets readers that leave
    demo_ = std::make_unique<fakeaws::FakeAws>(testing::read_json_file(DEMO_ESTATE));
    demo_->start();
  }
  static void TearDownTestSuite() { demo_.reset(); }

  void SetUp() override { scratch_ = testing::fresh_scratch_dir("readers"); }
  void TearDown() override { fs::remove_all(scratch_); }

  std::vector<std::string> env() const { return testing::fake_aws_env(scratch_, demo_->endpoint_url()); }

  fs::path write(const std::string& name, const std::string& text) {
    std::ofstream(scratch_ / name, std::ios::binary) << text;
    return scratch_ / name;
  }

  // A scan of the demo estate, saved.
  fs::path saved_scan() {
    const fs::path file = scratch_ / "scan.json";
    const auto run = testing::run_program(
        CORVANE_EXE, {"scan", "--rules", "AWS-EBS-001,AWS-EIP-001", "--output", file.string()}, env());
    EXPECT_EQ(run.status, 0) << run.err;
    return file;
  }

  // The shipped snapshot with `change` made to it, as `name`.
  fs::path snapshot_with(const std::string& name, const std::function<void(Json&)>& change) {
    Json snapshot = testing::read_json_file(SHIPPED_SNAPSHOT);
    change(snapshot);
    return write(name, snapshot.dump());
  }

  std::string placed(std::string text) const {
    for (auto at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}"))
      text.replace(at, 5, scratch_.string());
    return text;
  }

  static inline std::unique_ptr<fakeaws::FakeAws> demo_;
  fs::path scratch_;
};

// /dev/zero, and a FIFO the test feeds for ever, given to every reader:
// each refuses it at once, naming it, and ends.
TEST_F(Readers, InputsWithoutEndAreRefusedAtOnce) {
  const EndlessFifo fifo(scratch_ / "fifo.json");
  struct Case {
    fs::path program;
    std::vector<std::string> args;
    int status;
    std::string said;  // on standard error (doctor: standard output)
    std::string absent = {};
  };
  const std::string zero = "/dev/zero is not JSON at line 1, column 1";
  const std::vector<Case> cases = {
      {CORVANE_EXE, {"narrative", "/dev/zero"}, 1, "Scan file " + zero},
      {CORVANE_EXE,
       {"narrative", "{dir}/fifo.json"},
       1,
       "Scan file {dir}/fifo.json is not JSON at line 1, column 16"},
      {CORVANE_EXE,
       {"report", "/dev/zero", "--format", "html", "--output", "{dir}/r.html"},
       1,
       "Scan file " + zero,
       "r.html"},
      {CORVANE_EXE, {"remediate", "/dev/zero", "--out", "{dir}/fixes"}, 1, "Scan file " + zero, "fixes"},
      {CORVANE_EXE, {"dashboard", "/dev/zero", "--no-open"}, 1, "Scan file " + zero},
      {CORVANE_EXE,
       {"scan", "--dry-run", "--region", "us-east-1", "--pricing-snapshot", "/dev/zero"},
       2,
       "--pricing-snapshot " + zero},
      {CORVANE_EXE,
       {"doctor", "--pricing-snapshot", "/dev/zero"},
       1,
       "Pricing snapshot: FAILED: --pricing-snapshot " + zero},
      {CORVANE_EXE,
       {"scan", "--dry-run", "--region", "us-east-1", "--baseline", "/dev/zero"},
       1,
       "Baseline " + zero},
      {REFRESH_EXE,
       {"--table", "/dev/zero", "--output", "{dir}/prices.json"},
       1,
       "price table " + zero,
       "prices.json"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args;
    for (const auto& arg : c.args) args.push_back(placed(arg));
    SCOPED_TRACE(args.front() + " " + args.back());
    const auto started = Clock::now();
    const BoundedRun bounded = run_bounded(c.program, args, env());
    ASSERT_TRUE(bounded.in_time) << "still reading after " << kBound.count() << " s";
    EXPECT_LT(Clock::now() - started, kBound);
    EXPECT_EQ(bounded.run.status, c.status) << bounded.run.err;
    EXPECT_NE((bounded.run.err + bounded.run.out).find(placed(c.said)), std::string::npos)
        << bounded.run.err << bounded.run.out;
    EXPECT_EQ(bounded.run.err.find("Serving"), std::string::npos);
    expect_no_parser_words(bounded.run.err + bounded.run.out);
    EXPECT_TRUE(c.absent.empty() || !fs::exists(scratch_ / c.absent)) << c.absent;
  }
}

// The refresh reads an earlier snapshot at --output only when it is a
// regular file: a device is written through (here it fails, full), never
// read; an earlier file that is not JSON is refused in words before any
// request (a usage error), left as it was.
TEST_F(Readers, TheRefreshReadsOnlyARegularFileAsTheEarlierSnapshot) {
  fakeaws::FakeAws pricing(testing::read_json_file(ESTATE));
  pricing.start();
  const auto pricing_env =
      testing::fake_aws_env(scratch_, pricing.endpoint_url(), "ap-south-1",
                            {"AKIAPRICINGE2E000001", "pricing-e2e-secret-for-the-fake-only"});
  const BoundedRun full = run_bounded(REFRESH_EXE, {"--table", TABLE, "--output", "/dev/full"}, pricing_env);
  ASSERT_TRUE(full.in_time) << "still reading /dev/full after " << kBound.count() << " s";
  EXPECT_EQ(full.run.status, 1) << full.run.err;
  EXPECT_NE(full.run.err.find("cannot write /dev/full: No space left on device"), std::string::npos)
      << full.run.err;
  expect_no_parser_words(full.run.err);

  const std::string earlier = "{\"prices\": {\"eip\": ";
  const fs::path old = write("old.json", earlier);
  const BoundedRun refused =
      run_bounded(REFRESH_EXE, {"--table", TABLE, "--output", old.string()}, pricing_env);
  EXPECT_EQ(refused.run.status, 2) << refused.run.err;
  EXPECT_NE(
      refused.run.err.find("refusing to replace " + old.string() + ": it ends before its JSON does (line 1)"),
      std::string::npos)
      << refused.run.err;
  expect_no_parser_words(refused.run.err);
  EXPECT_EQ(testing::read_text_file(old), earlier);
  pricing.stop();
}

// Whatever report refuses, the dashboard refuses before serving: the same
// message and exit code. Each case is a file report would not read.
TEST_F(Readers, TheDashboardRefusesWhatReportRefusesBeforeServing) {
  Json tampered = testing::read_json_file(saved_scan());
  tampered["integrity_checksum"] = std::string(64, '0');
  const std::vector<fs::path> files = {
      fs::path(SHIPPED_SNAPSHOT),
      write("list.json", "[]"),
      write("null.json", "null"),
      write("object.json", "{}"),
      write("tampered.json", tampered.dump()),
      write("deep.json", std::string(100000, '[') + std::string(100000, ']')),
      write("empty.json", ""),
      write("cut.json", "{\"a\": "),
      write("text.json", "hello"),
      write("latin1.json", "\"caf\xE9\""),
      scratch_,
  };
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.filename().string());
    const BoundedRun report =
        run_bounded(CORVANE_EXE,
                    {"report", file.string(), "--format", "html", "--output", placed("{dir}/r.html")}, env());
    const BoundedRun dashboard = run_bounded(CORVANE_EXE, {"dashboard", file.string(), "--no-open"}, env());
    ASSERT_TRUE(dashboard.in_time) << "the dashboard served " << dashboard.run.err;
    EXPECT_EQ(report.run.status, 1) << report.run.err;
    EXPECT_EQ(dashboard.run.status, report.run.status) << dashboard.run.err;
    EXPECT_EQ(dashboard.run.err, report.run.err);
    EXPECT_NE(dashboard.run.err.find(file.string()), std::string::npos) << dashboard.run.err;
    expect_no_parser_words(dashboard.run.err);
    EXPECT_FALSE(fs::exists(scratch_ / "r.html"));
  }
}

// Nothing at the path: the dashboard says so in its own words, before
// anything is served.
TEST_F(Readers, TheDashboardSaysAMissingFileIsNotFound) {
  for (const std::string name : {"missing.json", "no-folder/missing.json"}) {
    const std::string path = (scratch_ / name).string();
    const BoundedRun dashboard = run_bounded(CORVANE_EXE, {"dashboard", path, "--no-open"}, env());
    ASSERT_TRUE(dashboard.in_time) << "the dashboard served " << dashboard.run.err;
    EXPECT_EQ(dashboard.run.status, 1);
    EXPECT_EQ(dashboard.run.err, "corvane: error: File not found: " + path + "\n");
  }
}

// A scan file or a baseline that cannot be used: why, in words naming it.
TEST_F(Readers, ScanFilesAndBaselinesAreRefusedInWordsNamingThem) {
  const fs::path scan = saved_scan();
  const std::string text = testing::read_text_file(scan);
  Json tampered = parse_json(text);
  tampered["integrity_checksum"] = std::string(64, '0');
  write("tampered.json", tampered.dump());
  write("cut.json", text.substr(0, 500));
  write("empty.json", "");
  write("object.json", "{}");
  write("list.json", "[{\"tenant_id\": \"default\"}]");
  write("null.json", "null");
  fs::copy_file(SHIPPED_SNAPSHOT, scratch_ / "prices.json");
  const auto cut_line = std::count(text.begin(), text.begin() + 500, '\n') + 1;
  const std::string no_object = " is not a scan file: scan envelope must be a JSON object";
  struct Case {
    std::vector<std::string> args;
    std::string said;
  };
  const std::vector<Case> cases = {
      {{"narrative", "{dir}/empty.json"}, "Scan file {dir}/empty.json is empty"},
      {{"narrative", "{dir}/cut.json"},
       "Scan file {dir}/cut.json ends before its JSON does (line " + std::to_string(cut_line) + ")"},
      {{"narrative", "{dir}/tampered.json"},
       "Scan file {dir}/tampered.json: Integrity checksum mismatch: stored=0000000000000000... recomputed="},
      {{"scan", "--dry-run", "--region", "us-east-1", "--baseline", "{dir}/object.json"},
       "Baseline {dir}/object.json is not a scan file: \"tenant_id\" is missing"},
      {{"scan", "--dry-run", "--region", "us-east-1", "--baseline", "{dir}/prices.json"},
       "Baseline {dir}/prices.json is not a scan file: \"tenant_id\" is missing"},
      {{"scan", "--dry-run", "--region", "us-east-1", "--baseline", "{dir}/empty.json"},
       "Baseline {dir}/empty.json is empty"},
      {{"scan", "--dry-run", "--region", "us-east-1", "--baseline", "{dir}/tampered.json"},
       "Baseline {dir}/tampered.json: Integrity checksum mismatch: stored=0000000000000000..."},
      // A JSON array or null is no scan file, for every reader alike.
      {{"narrative", "{dir}/list.json"}, "Scan file {dir}/list.json" + no_object},
      {{"narrative", "{dir}/null.json"}, "Scan file {dir}/null.json" + no_object},
      {{"report", "{dir}/list.json", "--format", "html", "--output", "{dir}/r.html"},
       "Scan file {dir}/list.json" + no_object},
      {{"report", "{dir}/null.json", "--format", "pdf", "--output", "{dir}/r.pdf"},
       "Scan file {dir}/null.json" + no_object},
      {{"remediate", "{dir}/list.json", "--out", "{dir}/fixes"}, "Scan file {dir}/list.json" + no_object},
      {{"scan", "--dry-run", "--region", "us-east-1", "--baseline", "{dir}/null.json"},
       "Baseline {dir}/null.json" + no_object},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args;
    for (const auto& arg : c.args) args.push_back(placed(arg));
    SCOPED_TRACE(args.front() + " " + args.back());
    const auto run = testing::run_program(CORVANE_EXE, args, env());
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("corvane: error: " + placed(c.said)), std::string::npos) << run.err;
    expect_no_parser_words(run.err);
  }
}

// A snapshot holding a price or a date no snapshot can hold is refused when
// it loads, naming where it stands and what it is: the scan before any
// request (2), doctor on its snapshot line (FAILED). A date in the future is
// said to be one.
TEST_F(Readers, ASnapshotIsRefusedWhenItLoadsForAPriceOrADateItCannotHold) {
  const auto gp2 = [](Json value) {
    return [value](Json& snapshot) { snapshot["prices"]["ec2_volume"]["gp2"]["us-east-1"] = value; };
  };
  const std::string at_gp2 = "has prices[\"ec2_volume\"][\"gp2\"][\"us-east-1\"] = ";
  const std::string no_price =
      ", which is no price: a price is a number of US dollars from 0 to below 10,000,000";
  const struct {
    fs::path file;
    std::string said;
  } cases[] = {
      {snapshot_with("negative.json", gp2(-3000.0)), at_gp2 + "-3000.0" + no_price},
      {snapshot_with("huge.json", gp2(1e300)), at_gp2 + "1e+300" + no_price},
      {snapshot_with("cheap.json", gp2("cheap")), at_gp2 + "\"cheap\"" + no_price},
      {snapshot_with("undated.json", [](Json& s) { s["generated_at"] = "yesterday"; }),
       "has \"generated_at\" = \"yesterday\", which is not a date"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.filename().string());
    demo_->clear_requests();
    const auto scan = testing::run_program(
        CORVANE_EXE, {"scan", "--rules", "AWS-EBS-001", "--pricing-snapshot", c.file.string()}, env());
    EXPECT_EQ(scan.status, 2) << scan.err;
    EXPECT_NE(scan.err.find("--pricing-snapshot " + c.file.string() + " " + c.said), std::string::npos)
        << scan.err;
    EXPECT_EQ((scan.out + scan.err).find("$-"), std::string::npos);
    EXPECT_TRUE(demo_->requests().empty()) << "an AWS call before the refusal";

    const auto by_variable = testing::run_program(CORVANE_EXE, {"scan", "--rules", "AWS-EBS-001"}, [&] {
      auto e = env();
      e.push_back("CORVANE_PRICING_SNAPSHOT=" + c.file.string());
      return e;
    }());
    EXPECT_EQ(by_variable.status, 2) << by_variable.err;
    EXPECT_NE(by_variable.err.find("CORVANE_PRICING_SNAPSHOT " + c.file.string() + " " + c.said),
              std::string::npos)
        << by_variable.err;

    const auto doctor =
        testing::run_program(CORVANE_EXE, {"doctor", "--pricing-snapshot", c.file.string()}, env());
    EXPECT_EQ(doctor.status, 1) << doctor.out << doctor.err;
    EXPECT_NE(doctor.out.find("Pricing snapshot: FAILED: --pricing-snapshot " + c.file.string() + " " + c.said),
              std::string::npos)
        << doctor.out;
  }

  const fs::path future =
      snapshot_with("future.json", [](Json& s) { s["generated_at"] = "2999-01-01T00:00:00Z"; });
  const auto doctor =
      testing::run_program(CORVANE_EXE, {"doctor", "--pricing-snapshot", future.string()}, env());
  EXPECT_EQ(doctor.status, 0) << doctor.out << doctor.err;
  EXPECT_NE(doctor.out.find("generated 2999-01-01T00:00:00Z (dated in the future)"), std::string::npos)
      << doctor.out;
  EXPECT_EQ(doctor.out.find("day(s) old), holds"), std::string::npos) << doctor.out;
}

// A finding's waste figure no scan can hold (edited by hand: the checksum
// covers the findings' identities, not their figures) is refused by every
// reader, naming the finding and the field; nothing reads "inf", nothing is
// written.
TEST_F(Readers, FiguresNoScanCanHoldAreRefusedByEveryReader) {
  const Json scan = testing::read_json_file(saved_scan());
  ASSERT_FALSE(scan["findings"].empty());
  const std::string id = scan["findings"][0]["finding_id"].get<std::string>();
  const std::string bound = ", which no bill holds: a waste figure is a number of US dollars from "
                            "-1,000,000,000 to 1,000,000,000";
  const struct {
    std::string field;
    std::string value;  // as the file writes it
    std::string said;
  } figures[] = {
      {"estimated_monthly_waste_usd", "1e308", "1e+308"},
      {"estimated_monthly_waste_usd", "-1000000000.01", "-1000000000.01"},
      {"cumulative_waste_usd", "1000000000.5", "1000000000.5"},
      {"adjusted_monthly_waste_usd", "-2000000000", "-2000000000.0"},
  };
  const struct {
    std::vector<std::string> args;
    std::string subject;
    std::string written = {};
  } readers[] = {
      {{"report", "{file}", "--format", "html", "--output", "{dir}/r.html"}, "Scan file", "r.html"},
      {{"report", "{file}", "--format", "executive-html", "--output", "{dir}/e.html"}, "Scan file", "e.html"},
      {{"report", "{file}", "--format", "pdf", "--output", "{dir}/r.pdf"}, "Scan file", "r.pdf"},
      {{"report", "{file}", "--format", "onepager", "--output", "{dir}/o.pdf"}, "Scan file", "o.pdf"},
      {{"report", "{file}", "--format", "html"}, "Scan file"},
      {{"narrative", "{file}"}, "Scan file"},
      {{"remediate", "{file}", "--out", "{dir}/fixes"}, "Scan file", "fixes"},
      {{"dashboard", "{file}", "--no-open"}, "Scan file"},
      {{"scan", "--dry-run", "--region", "us-east-1", "--baseline", "{file}"}, "Baseline"},
  };
  for (const auto& figure : figures) {
    Json edited = scan;
    edited["findings"][0][figure.field] = 4242.4242;
    std::string text = edited.dump(2);
    text.replace(text.find("4242.4242"), 9, figure.value);
    const fs::path file = write("edited.json", text);
    for (const auto& reader : readers) {
      std::vector<std::string> args;
      for (const auto& arg : reader.args) args.push_back(arg == "{file}" ? file.string() : placed(arg));
      SCOPED_TRACE(figure.field + " = " + figure.value + ": " + args.front() + " " + args.back());
      const BoundedRun bounded = run_bounded(CORVANE_EXE, args, env());
      ASSERT_TRUE(bounded.in_time) << "the dashboard served " << bounded.run.err;
      EXPECT_EQ(bounded.run.status, 1) << bounded.run.err;
      EXPECT_EQ(bounded.run.err, "corvane: error: " + reader.subject + " " + file.string() + ": finding " + id +
                                     " has \"" + figure.field + "\" = " + figure.said + bound + "\n");
      EXPECT_EQ(bounded.run.out, "");
      std::string seen = bounded.run.err;
      std::transform(seen.begin(), seen.end(), seen.begin(), [](unsigned char c) { return std::tolower(c); });
      EXPECT_EQ(seen.find("inf"), std::string::npos);
      EXPECT_TRUE(reader.written.empty() || !fs::exists(scratch_ / reader.written)) << reader.written;
    }
  }
  // At the bound itself, either way, a figure is still one.
  Json edge = scan;
  edge["findings"][0]["estimated_monthly_waste_usd"] = 1e9;
  edge["findings"][0]["adjusted_monthly_waste_usd"] = -1e9;
  const fs::path file = write("edge.json", edge.dump());
  const auto narrative = testing::run_program(CORVANE_EXE, {"narrative", file.string()}, env());
  EXPECT_EQ(narrative.status, 0) << narrative.err;
}

// Findings of negative waste (a figure a scan may carry) on a resource that
// has a finding of positive waste: every figure of every artefact is written
// with one minus sign at most, the line that counts resources once included.
TEST_F(Readers, ANegativeWasteIsWrittenWithOneMinusSign) {
  FindingData negative = testing::unattached_volume("vol-0a1b2c3d4e5f60001");
  negative.estimated_monthly_waste_usd = -500.0;
  negative.priority_label = "P1";
  negative.priority_score = 0.9;
  FindingData upgrade = testing::unattached_volume("vol-0a1b2c3d4e5f60001");
  upgrade.rule_id = "AWS-EBS-003";
  upgrade.category = Category::MODERNIZATION;
  upgrade.estimated_monthly_waste_usd = 39.9;
  upgrade.priority_label = "P3";
  upgrade.priority_score = 0.4;
  const output::ScanEnvelope envelope("default", "aws", {"us-east-1"}, "quick",
                                      {Finding(negative), Finding(upgrade)});
  const fs::path file = write("negative.json", envelope.to_dict().dump(2));
  // A minus sign beside another around a "$": "-$-500.00", "$--500.00", "--$500.00".
  const std::regex twice(R"(-~?\$-|\$--|--~?\$)");
  std::vector<std::pair<std::string, std::string>> seen;  // (artefact, its text)
  for (const std::string format : {"html", "executive-html", "pdf", "onepager"}) {
    const bool pdf = format == "pdf" || format == "onepager";
    const fs::path out = scratch_ / (format + (pdf ? ".pdf" : ".html"));
    const auto run = testing::run_program(
        CORVANE_EXE, {"report", file.string(), "--format", format, "--output", out.string()}, env());
    ASSERT_EQ(run.status, 0) << format << ": " << run.err;
    if (!pdf) {
      seen.emplace_back(format, testing::read_text_file(out));
      continue;
    }
    const auto pages = testing::pdf_page_texts(out, scratch_);
    if (!pages) continue;  // pdftotext is not installed
    std::string text;
    for (const auto& page : *pages) text += page;
    seen.emplace_back(format, text);
  }
  const auto narrative = testing::run_program(CORVANE_EXE, {"narrative", file.string()}, env());
  ASSERT_EQ(narrative.status, 0) << narrative.err;
  seen.emplace_back("narrative", narrative.out);
  for (const auto& [artefact, text] : seen) {
    SCOPED_TRACE(artefact);
    std::smatch found;
    EXPECT_FALSE(std::regex_search(text, found, twice)) << found.str(0);
    // The figures are there: the finding's own, and the line that adds.
    EXPECT_NE(text.find("500.00"), std::string::npos);
  }
}

}  // namespace
}  // namespace corvane
