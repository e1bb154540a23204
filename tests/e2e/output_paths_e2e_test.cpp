// Where the corvane executable writes, run as a user runs it: what stands at
// an output path is written through or replaced whole, never an input; a
// failed write to standard output is an error; a stop signal leaves no
// unfinished file behind.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvane/base/json.h"
#include "corvane/core/finding.h"
#include "corvane/output/manifest.h"
#include "tests/fakeaws/fake_aws.h"
#include "tests/support/files.h"
#include "tests/support/findings.h"
#include "tests/support/run_program.h"
#include "tests/support/run_until.h"
#include "tests/support/text.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

using testing::read_text_file;
using testing::RunResult;

// Every name under `folder` with its bytes ("<fifo>", "<device>" and
// "-> target" for what is not a regular file), so that a file replaced,
// changed, created or left behind shows.
std::map<std::string, std::string> contents(const fs::path& folder) {
  std::map<std::string, std::string> all;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = entry.path().lexically_relative(folder).string();  // links not followed
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    if (S_ISLNK(st.st_mode)) {
      all[name] = "-> " + fs::read_symlink(entry.path()).string();
    } else if (S_ISFIFO(st.st_mode)) {
      all[name] = "<fifo>";
    } else if (S_ISCHR(st.st_mode)) {
      all[name] =
          "<device " + std::to_string(::major(st.st_rdev)) + "," + std::to_string(::minor(st.st_rdev)) + ">";
    } else if (S_ISREG(st.st_mode)) {
      all[name] = read_text_file(entry.path());
    } else {
      all[name] = "<folder>";
    }
  }
  return all;
}

// The last line of `err` that starts "corvane: error: ", or "".
std::string error_line(const std::string& err) {
  std::string found;
  for (const auto& line : testing::lines_of(err))
    if (line.starts_with("corvane: error: ")) found = line;
  return found;
}

// The last line of `err`, or "" when it said nothing.
std::string last_line(const std::string& err) {
  const auto lines = testing::lines_of(err);
  return lines.empty() ? "" : lines.back();
}

// A character device that discards writes (null) or refuses them for want
// of space (full), at `path`. Run as root the test makes its own node, so
// that a fault could only ever replace that copy, never the system's
// /dev/null; anyone else cannot replace /dev's, and uses it.
std::optional<fs::path> device(const fs::path& path, bool full) {
  if (::geteuid() != 0) return fs::path(full ? "/dev/full" : "/dev/null");
  if (::mknod(path.c_str(), S_IFCHR | 0666, ::makedev(1, full ? 7 : 3)) != 0) return std::nullopt;
  return path;
}

constexpr const char* kBucket = "corvane-history";

// What `run` returns, run with every file the programs it starts write
// limited to `bytes` (RLIMIT_FSIZE, inherited; SIGXFSZ ignored, so that a
// write past it fails with "File too large"): a disk that fills, without
// touching the machine's own.
template <typename Run>
auto with_file_size_limit(rlim_t bytes, Run run) {
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  small.rlim_cur = bytes;
  const auto previous = ::signal(SIGXFSZ, SIG_IGN);
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto result = run();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previous);
  return result;
}

class OutputPaths : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Json estate = testing::read_json_file(DEMO_ESTATE);
    estate["buckets"] = {{kBucket, Json::object()}};  // the S3 scan history
    fake_ = new fakeaws::FakeAws(estate);
    fake_->start();
    suite_ = fs::temp_directory_path() / ("corvane-outputs-" + std::to_string(::getpid()));
    fs::remove_all(suite_);
    fs::create_directories(suite_);
    // One scan makes the scan file and a history database holding it.
    const RunResult run = testing::run_program(
        CORVANE_EXE,
        {"scan", "--output", (suite_ / "scan.json").string(), "--db", (suite_ / "h.db").string()},
        env_for(suite_));
    ASSERT_EQ(run.status, 0) << run.err;
  }
  static void TearDownTestSuite() {
    fake_->stop();
    delete fake_;
    fake_ = nullptr;
    fs::remove_all(suite_);
  }

  void SetUp() override {
    scratch_ = suite_ / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(scratch_);
    fs::create_directories(scratch_);
    fs::copy_file(suite_ / "scan.json", scratch_ / "scan.json");
    fs::copy_file(suite_ / "h.db", scratch_ / "h.db");
    fs::copy_file(SHIPPED_SNAPSHOT, scratch_ / "p.json");
    fake_->clear_requests();
  }
  void TearDown() override { fs::remove_all(scratch_); }

  static std::vector<std::string> env_for(const fs::path& home) {
    return testing::fake_aws_env(home, fake_->endpoint_url());
  }
  std::vector<std::string> env() const { return env_for(scratch_); }

  // `args` with "@" at the start of an argument standing for the scratch folder.
  std::vector<std::string> in_scratch(std::vector<std::string> args) const {
    for (auto& arg : args)
      if (arg.starts_with("@")) arg = (scratch_ / arg.substr(1)).string();
    return args;
  }
  RunResult corvane(const std::vector<std::string>& args) const {
    return testing::run_program(CORVANE_EXE, in_scratch(args), env());
  }
  RunResult corvane_writing_to(const std::vector<std::string>& args, int out_fd) const {
    return testing::run_program_writing_to(CORVANE_EXE, in_scratch(args), env(), out_fd);
  }

  static fakeaws::FakeAws* fake_;
  static fs::path suite_;
  fs::path scratch_;
};

fakeaws::FakeAws* OutputPaths::fake_ = nullptr;
fs::path OutputPaths::suite_;

TEST_F(OutputPaths, AFifoStaysAFifoAndItsReaderGetsTheReport) {
  const fs::path fifo = scratch_ / "ff";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opened before the writer, without blocking: poll then waits for the
  // writer's data and its close, or for the word that the program has ended
  // (had it replaced the FIFO, no writer would ever come).
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  int ended[2];
  ASSERT_EQ(::pipe2(ended, O_CLOEXEC), 0);
  std::string received;
  std::thread reading([&] {
    char buffer[65536];
    for (bool last = false;;) {
      pollfd fds[2] = {{reader, POLLIN, 0}, {ended[0], POLLIN, 0}};
      if (!last && ::poll(fds, 2, -1) < 0) continue;
      last = last || (fds[1].revents & POLLIN) != 0;
      const ssize_t n = ::read(reader, buffer, sizeof buffer);
      if (n > 0) received.append(buffer, static_cast<std::size_t>(n));
      if (n == 0 || (n < 0 && last)) break;
    }
  });
  const RunResult run = corvane({"report", "@scan.json", "--format", "html", "--output", "@ff"});
  ::close(ended[1]);
  reading.join();
  ::close(ended[0]);
  ::close(reader);

  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(received, ::testing::StartsWith("<!DOCTYPE html>"));
  EXPECT_THAT(received, ::testing::HasSubstr("</html>"));
  EXPECT_EQ(contents(scratch_).at("ff"), "<fifo>");
  EXPECT_EQ(contents(scratch_).size(), 4u);  // scan.json, h.db, p.json and ff: nothing beside it
}

// A device or a link at the output path: each stays what it was, and the
// report lands where a shell's redirection would put it.
TEST_F(OutputPaths, ADeviceStaysADeviceAndALinkKeepsPointingAtTheReport) {
  const auto null_device = device(scratch_ / "nul", /*full=*/false);
  if (!null_device) GTEST_SKIP() << "cannot make a device node here";
  fs::create_directory(scratch_ / "kept");
  { std::ofstream(scratch_ / "kept" / "report.html") << "earlier"; }
  fs::create_symlink(scratch_ / "kept" / "report.html", scratch_ / "link.html");
  const auto before = contents(scratch_);

  RunResult run = corvane({"report", "@scan.json", "--format", "html", "--output", null_device->string()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(contents(scratch_), before);
  struct stat st {};
  ASSERT_EQ(::lstat(null_device->c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));

  run = corvane({"report", "@scan.json", "--format", "html", "--output", "@link.html"});
  EXPECT_EQ(run.status, 0) << run.err;
  auto after = contents(scratch_);

  EXPECT_EQ(after.at("link.html"), "-> " + (scratch_ / "kept" / "report.html").string());
  EXPECT_THAT(after.at("kept/report.html"), ::testing::StartsWith("<!DOCTYPE html>"));
  after.erase("kept/report.html");
  auto expected = before;
  expected.erase("kept/report.html");
  EXPECT_EQ(after, expected);  // no temporary file beside either
}

TEST_F(OutputPaths, AnOutputThatIsAnInputIsRefusedBeforeAnythingIsTouched) {
  fs::create_directory(scratch_ / "sub");
  fs::create_hard_link(scratch_ / "scan.json", scratch_ / "same-scan.json");
  const int same = ::open((scratch_ / "scan.json").c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  ASSERT_GE(same, 0);
  struct Case {
    std::vector<std::string> args;
    int out_fd = -2;  // standard output: captured when -2
  };
  const std::vector<Case> cases = {
      {{"report", "@scan.json", "--format", "html", "--output", "@scan.json"}},
      {{"report", "@scan.json", "--format", "pdf", "--output", "@sub/../scan.json"}},
      {{"report", "@scan.json", "--format", "onepager", "--output", "@same-scan.json"}},
      {{"scan", "--db", "@h.db", "--output", "@h.db"}},
      {{"scan", "--pricing-snapshot", "@p.json", "--output", "@p.json"}},
      {{"scan", "--baseline", "@scan.json", "--format", "csv", "--output", "@same-scan.json"}},
      {{"scan", "--baseline", "@scan.json", "--db", "@scan.json"}},
      // Standard output appended to the very file read.
      {{"narrative", "@scan.json"}, same},
      {{"report", "@scan.json", "--format", "html"}, same},
      {{"scan", "--baseline", "@scan.json"}, same},
  };
  const auto before = contents(scratch_);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const RunResult run = c.out_fd == -2 ? corvane(c.args) : corvane_writing_to(c.args, c.out_fd);
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_THAT(error_line(run.err), ::testing::HasSubstr(" is the same file as "));
    EXPECT_EQ(contents(scratch_), before);
  }
  ::close(same);
  // Nothing was scanned: no request reached AWS.
  EXPECT_EQ(fake_->requests().size(), 0u);
}

TEST_F(OutputPaths, AFailedWriteToStandardOutputIsAnErrorNamingIt) {
  const auto full = device(scratch_ / "full", /*full=*/true);
  if (!full) GTEST_SKIP() << "cannot make a device node here";
  const int full_fd = ::open(full->c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full_fd, 0);
  const std::string no_space = "corvane: error: Cannot write to standard output: No space left on device";
  struct Case {
    std::vector<std::string> args;
    int out_fd;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"rules"}, full_fd, no_space},
      {{"rules", "--help"}, full_fd, no_space},
      {{"scan"}, full_fd, no_space},
      {{"scan", "--format", "csv"}, full_fd, no_space},
      {{"scan", "--format", "ndjson"}, full_fd, no_space},
      {{"report", "@scan.json", "--format", "executive-html"}, full_fd, no_space},
      {{"narrative", "@scan.json"}, full_fd, no_space},
      {{"iam-policy"}, full_fd, no_space},
      {{"history", "list", "--db", "@h.db"}, full_fd, no_space},
      {{"doctor"}, full_fd, no_space},
      // Started with standard output closed (`>&-`).
      {{"rules"}, -1, "corvane: error: Cannot write to standard output: Bad file descriptor"},
      {{"iam-policy", "--cfn"}, -1, "corvane: error: Cannot write to standard output: Bad file descriptor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const RunResult run = corvane_writing_to(c.args, c.out_fd);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(error_line(run.err), c.error) << run.err;
  }
  ::close(full_fd);
}

// `corvane rules | head`: the reader gone, the command ends quietly, whether
// SIGPIPE ends it or (ignored by whoever started it) the write fails.
TEST_F(OutputPaths, APipeWhoseReaderHasGoneEndsTheCommandQuietly) {
  for (const bool ignored : {false, true}) {
    SCOPED_TRACE(ignored ? "SIGPIPE ignored" : "SIGPIPE default");
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ::close(ends[0]);
    // An ignored signal stays ignored in the child.
    const auto previous = ::signal(SIGPIPE, ignored ? SIG_IGN : SIG_DFL);
    const RunResult run = corvane_writing_to({"rules"}, ends[1]);
    ::signal(SIGPIPE, previous);
    ::close(ends[1]);
    EXPECT_EQ(run.status, 128 + SIGPIPE) << run.err;
    EXPECT_EQ(error_line(run.err), "") << run.err;
  }
}

TEST_F(OutputPaths, AnUnusableOutputPathIsAUsageErrorAndNothingIsMade) {
  { std::ofstream(scratch_ / "plain") << "a file, not a folder"; }
  const std::vector<std::vector<std::string>> cases = {
      {"report", "@scan.json", "--format", "html", "--output", "@missing/report.html"},
      {"report", "@scan.json", "--format", "pdf", "--output", "@sub"},
      {"scan", "--output", "@missing/scan.json"},
      {"scan", "--db", "@missing/h.db"},
      {"scan", "--dry-run", "--output", "@plain/plan.json"},
      {"remediate", "@scan.json", "--out", "@plain/fixes"},
      {"remediate", "@scan.json", "--out", "@plain"},
  };
  fs::create_directory(scratch_ / "sub");
  const auto before = contents(scratch_);
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const RunResult run = corvane(args);
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_THAT(error_line(run.err), ::testing::StartsWith("corvane: error: Cannot write ")) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(contents(scratch_), before);
  }
  EXPECT_EQ(fake_->requests().size(), 0u);
}

// corvane run until the signal is sent (testing::run_until).
testing::Stopped run_until(const std::vector<std::string>& args, const std::vector<std::string>& env,
                           int signal, const std::string& line, const fs::path& folder = {},
                           std::vector<std::string> created = {},
                           const std::function<void()>& after_signal = {}) {
  return testing::run_until(CORVANE_EXE, args, env, signal, line, folder, std::move(created), after_signal);
}

// A scan file of many findings, so that rendering its report takes a while.
fs::path large_scan_file(const fs::path& folder, int findings) {
  std::vector<Finding> all;
  for (int i = 0; i < findings; ++i) {
    auto data = testing::unattached_volume("vol-" + std::to_string(100000000 + i));
    data.estimated_monthly_waste_usd = 8.0 + i % 50;
    all.emplace_back(std::move(data));
  }
  const output::ScanEnvelope envelope("default", "aws", {"us-east-1"}, "quick", std::move(all));
  const fs::path path = folder / "big.json";
  std::ofstream(path) << envelope.to_dict().dump();
  return path;
}

// Ctrl+C or SIGTERM while a large report is written: the command says
// "Interrupted: nothing was changed" and ends with the signal's status; the earlier report is
// whole and no temporary file is left beside it. The signal is sent once
// the temporary file exists, as inotify tells.
TEST_F(OutputPaths, AStopSignalDuringAReportLeavesTheEarlierFileAndNoTemporaryFile) {
  const fs::path big = large_scan_file(scratch_, 20000);
  const fs::path out = scratch_ / "out";
  fs::create_directory(out);
  { std::ofstream(out / "keep.html") << "the earlier report"; }
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal == SIGINT ? "SIGINT" : "SIGTERM");
    const testing::Stopped run =
        run_until({"report", big.string(), "--format", "html", "--output", (out / "keep.html").string()},
                  env(), signal, "", out, {".keep.html.tmp."});
    ASSERT_TRUE(run.signalled) << "the report ended before its temporary file was seen";
    EXPECT_EQ(run.status, 128 + signal) << run.err;
    EXPECT_EQ(last_line(run.err), "Interrupted: nothing was changed") << run.err;
    EXPECT_EQ(contents(out), (std::map<std::string, std::string>{{"keep.html", "the earlier report"}}));
  }
}

// A disk that fills while the proposals are written (a file size limit
// stands in for it): the command fails, and no script stands half-written.
TEST_F(OutputPaths, RemediateOnAFullDiskLeavesNoPartWrittenScript) {
  // Room for the error message, not for a script.
  const RunResult run = with_file_size_limit(600, [&] {
    return corvane({"remediate", "@scan.json", "--out", "@fixes"});
  });

  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_THAT(error_line(run.err), ::testing::HasSubstr("File too large")) << run.err;
  // What stands is whole: each file as a run with room writes it.
  const RunResult with_room = corvane({"remediate", "@scan.json", "--out", "@all"});
  ASSERT_EQ(with_room.status, 0) << with_room.err;
  const auto whole = contents(scratch_ / "all");
  ASSERT_FALSE(whole.empty());
  for (const auto& [name, text] : contents(scratch_ / "fixes")) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(whole.contains(name)) << "a temporary file is left";
    EXPECT_EQ(text, whole.at(name));
  }
}

// Every way an output can name an input, or another output, counts: the
// environment's snapshot, a file neither has made yet, a link to it.
TEST_F(OutputPaths, AnOutputThatIsAnInputIsRefusedHoweverEitherIsGiven) {
  fs::create_symlink(scratch_ / "n.db", scratch_ / "to-n.db");
  struct Case {
    std::vector<std::string> args;
    std::string error;
    std::vector<std::string> env;
  };
  const std::vector<Case> cases = {
      {{"scan", "--output", "@p.json"},
       "is the same file as CORVANE_PRICING_SNAPSHOT",
       {"CORVANE_PRICING_SNAPSHOT=" + (scratch_ / "p.json").string()}},
      {{"scan", "--db", "@n.db", "--output", "@n.db"}, " is the same file as --db "},
      {{"scan", "--db", "@to-n.db", "--format", "csv", "--output", "@n.db"}, " is the same file as --db "},
      {{"scan", "--output", ""}, "--output needs a file path"},
      {{"report", "@scan.json", "--format", "html", "--output", ""}, "--output needs a file path"},
      {{"scan", "--db", ""}, "Cannot write --db: the path given is empty"},
  };
  const auto before = contents(scratch_);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> environment = env();
    environment.insert(environment.end(), c.env.begin(), c.env.end());
    const RunResult run = testing::run_program(CORVANE_EXE, in_scratch(c.args), environment);
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_THAT(error_line(run.err), ::testing::HasSubstr(c.error)) << run.err;
    EXPECT_EQ(contents(scratch_), before);
  }
  EXPECT_EQ(fake_->requests().size(), 0u);
}

// A link whose file is not there yet: the file is made where the link
// leads, through links of links too, and the links stay; a folder missing
// on the way is named up front.
TEST_F(OutputPaths, ALinkToAFileNotThereYetIsFollowedAndStaysALink) {
  fs::create_directory(scratch_ / "out");
  fs::create_symlink("out/x.json", scratch_ / "lnk");
  fs::create_symlink("out/r.html", scratch_ / "last");
  fs::create_symlink("last", scratch_ / "first");
  RunResult run = corvane({"scan", "--output", "@lnk"});
  ASSERT_EQ(run.status, 0) << run.err;
  run = corvane({"report", "@scan.json", "--format", "html", "--output", "@first"});
  ASSERT_EQ(run.status, 0) << run.err;
  auto after = contents(scratch_);
  EXPECT_EQ(after.at("lnk"), "-> out/x.json");
  EXPECT_EQ(after.at("first"), "-> last");
  EXPECT_EQ(after.at("last"), "-> out/r.html");
  EXPECT_EQ(parse_json(after.at("out/x.json")).at("tenant_id"), "default");
  EXPECT_THAT(after.at("out/r.html"), ::testing::StartsWith("<!DOCTYPE html>"));
  EXPECT_EQ(after.size(), 9u);  // scan.json, h.db, p.json, out, the two files, three links: nothing beside

  fs::create_symlink("gone/x.json", scratch_ / "astray");
  fs::create_symlink("nowhere", scratch_ / "fixes");
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"scan", "--output", "@astray"},
       "gone/x.json, and the folder " + (scratch_ / "gone").string() + " does not exist"},
      {{"report", "@scan.json", "--format", "pdf", "--output", "@astray"},
       "and the folder " + (scratch_ / "gone").string() + " does not exist"},
      {{"remediate", "@scan.json", "--out", "@fixes"}, "it is a link to nowhere, which does not exist"},
  };
  fake_->clear_requests();
  const auto before = contents(scratch_);
  for (const auto& [args, error] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    run = corvane(args);
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_THAT(error_line(run.err), ::testing::HasSubstr(error)) << run.err;
    EXPECT_EQ(contents(scratch_), before);
  }
  EXPECT_EQ(fake_->requests().size(), 0u);
}

// The scans kept in a findings database, as `history list` counts them.
std::size_t scans_in(const fs::path& corvane_db, const std::vector<std::string>& env) {
  const RunResult list =
      testing::run_program(CORVANE_EXE, {"history", "list", "--db", corvane_db.string()}, env);
  EXPECT_EQ(list.status, 0) << list.err;
  return list.status == 0 ? parse_json(list.out).size() : 0;
}

// A store that fails costs no other: the scan still goes to every other
// destination asked for, standard output included, and the error names the
// store that failed and where the scan is (exit 1). Each failure is one a
// user meets: a disk that fills (a file size limit stands in for it), a
// PutObject the bucket refuses, a standard output or an output device that
// takes nothing.
TEST_F(OutputPaths, AStoreThatFailsCostsNoOtherStore) {
  const auto full = device(scratch_ / "full", /*full=*/true);
  if (!full) GTEST_SKIP() << "cannot make a device node here";
  const std::string kept_scan = read_text_file(scratch_ / "scan.json");
  const std::size_t findings = parse_json(kept_scan).at("finding_count").get<std::size_t>();
  // Room for a scan file, not for a database that grows past what h.db holds.
  const auto db_room = fs::file_size(scratch_ / "h.db");
  ASSERT_GT(db_room, kept_scan.size() + 4096) << "h.db must be larger than a scan file";
  const std::string bucket = std::string("s3://") + kBucket;
  enum class Fault { kFullDisk, kFullDiskForAScanFile, kPutObjectRefused, kFullStandardOutput };
  struct Case {
    std::vector<std::string> args;
    Fault fault;
    std::string failed;                // what the error names ("@" for the scratch folder)
    std::vector<std::string> holding;  // where the scan is: "@file", "@h.db", "s3", "standard output"
  };
  const std::vector<Case> cases = {
      {{"scan", "-q", "--db", "@h.db"}, Fault::kFullDisk, "@h.db", {"standard output"}},
      {{"scan", "-q", "--db", "@h.db", "--output", "@s.json", "--s3-store", "--s3-store-bucket", kBucket},
       Fault::kFullDisk,
       "@h.db",
       {"@s.json", "s3"}},
      {{"scan", "-q", "--output", "@s.json", "--s3-store", "--s3-store-bucket", kBucket},
       Fault::kFullDiskForAScanFile,
       "Cannot write output file " + (scratch_ / "s.json").string() + ": File too large",
       {"s3"}},
      {{"scan", "-q", "--s3-store", "--s3-store-bucket", kBucket},
       Fault::kPutObjectRefused,
       bucket,
       {"standard output"}},
      {{"scan", "-q", "--s3-store", "--s3-store-bucket", kBucket, "--db", "@h.db", "--output", "@s.json"},
       Fault::kPutObjectRefused,
       bucket,
       {"@s.json", "@h.db"}},
      {{"scan", "-q", "--db", "@h.db", "--s3-store", "--s3-store-bucket", kBucket},
       Fault::kFullStandardOutput,
       "Cannot write to standard output: No space left on device",
       {"@h.db", "s3"}},
      {{"scan", "-q", "--db", "@h.db", "--output", full->string()},
       Fault::kFullStandardOutput,
       "Cannot write output file " + full->string() + ": No space left on device",
       {"@h.db"}},
  };
  const int full_fd = ::open(full->c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full_fd, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    fs::copy_file(suite_ / "h.db", scratch_ / "h.db", fs::copy_options::overwrite_existing);
    { std::ofstream(scratch_ / "s.json") << "the earlier scan"; }
    const auto before = contents(scratch_);
    fake_->clear_requests();
    if (c.fault == Fault::kPutObjectRefused) {
      fakeaws::Fault refused;
      refused.kind = fakeaws::FaultKind::kAccessDenied;
      refused.service = "s3";
      refused.operation = "put_object";
      fake_->add_fault(refused);
    }
    const RunResult run = [&] {
      switch (c.fault) {
        case Fault::kFullDisk:
          return with_file_size_limit(db_room, [&] { return corvane(c.args); });
        case Fault::kFullDiskForAScanFile:
          return with_file_size_limit(kept_scan.size() / 2, [&] { return corvane(c.args); });
        case Fault::kFullStandardOutput:
          return corvane_writing_to(c.args, full_fd);
        case Fault::kPutObjectRefused:
          break;
      }
      return corvane(c.args);
    }();
    fake_->clear_faults();
    EXPECT_EQ(run.status, 1) << run.err;

    // The error names what failed, then every place that holds the scan.
    const std::string error = error_line(run.err);
    EXPECT_THAT(error.substr(0, error.find(" (the scan itself is ")),
                ::testing::HasSubstr(in_scratch({c.failed})[0]))
        << run.err;
    const auto where = error.find(" (the scan itself is ");
    ASSERT_NE(where, std::string::npos) << run.err;
    for (const auto& place : c.holding) {
      const std::string named = place == "s3" ? bucket + "/" : in_scratch({place})[0];
      EXPECT_NE(error.find(named, where), std::string::npos) << named << " not named: " << run.err;
    }

    // Each other destination holds the scan; the one that failed is as it was.
    const auto holds = [&](const std::string& place) {
      return std::find(c.holding.begin(), c.holding.end(), place) != c.holding.end();
    };
    if (holds("standard output")) {
      EXPECT_EQ(parse_json(run.out).at("finding_count"), findings);
    }
    const auto after = contents(scratch_);
    if (holds("@s.json")) {
      EXPECT_EQ(parse_json(after.at("s.json")).at("finding_count"), findings);
    } else {
      EXPECT_EQ(after.at("s.json"), "the earlier scan");
    }
    EXPECT_EQ(scans_in(scratch_ / "h.db", env()), holds("@h.db") ? 2u : 1u);
    bool saved = false;  // the bucket took an object (the scan, its latest copy)
    for (const auto& request : fake_->requests())
      saved = saved || (request.operation == "put_object" && request.status == 200);
    EXPECT_EQ(saved, holds("s3"));
    if (holds("s3")) {
      const auto key = error.find(bucket + "/", where) + bucket.size() + 1;
      const RunResult show =
          corvane({"history", "show", error.substr(key, error.find(".json", key) + 5 - key),
                   "--s3-store-bucket", kBucket});
      ASSERT_EQ(show.status, 0) << show.err;
      EXPECT_EQ(parse_json(show.out).at("finding_count"), findings);
    }
    std::vector<std::string> left;  // a journal or a temporary file
    for (const auto& [name, text] : after)
      if (!before.contains(name)) left.push_back(name);
    EXPECT_THAT(left, ::testing::IsEmpty());
  }
  ::close(full_fd);
}

// `corvane scan --db pp.db | head -c 10`: the reader leaves, and the scan
// is in the database all the same.
TEST_F(OutputPaths, AReaderThatLeavesEarlyCostsNoStore) {
  for (const bool ignored : {false, true}) {
    SCOPED_TRACE(ignored ? "SIGPIPE ignored" : "SIGPIPE default");
    const fs::path db = scratch_ / (ignored ? "ignored.db" : "default.db");
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ::close(ends[0]);
    const auto previous = ::signal(SIGPIPE, ignored ? SIG_IGN : SIG_DFL);
    const RunResult run = corvane_writing_to({"scan", "--db", db.string()}, ends[1]);
    ::signal(SIGPIPE, previous);
    ::close(ends[1]);
    EXPECT_EQ(run.status, 128 + SIGPIPE) << run.err;
    EXPECT_EQ(error_line(run.err), "") << run.err;
    EXPECT_EQ(scans_in(db, env()), 1u);
  }
}

// A reader's transaction on a findings database while this lives: a writer
// there begins and makes its journal, but its commit waits (the store's busy
// timeout) until end().
class DatabaseReader {
 public:
  explicit DatabaseReader(const fs::path& path) {
    if (::sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
        ::sqlite3_exec(db_, "BEGIN; SELECT count(*) FROM scans;", nullptr, nullptr, nullptr) != SQLITE_OK)
      ADD_FAILURE() << "cannot read " << path << ": " << ::sqlite3_errmsg(db_);
  }
  ~DatabaseReader() { end(); }
  DatabaseReader(const DatabaseReader&) = delete;
  DatabaseReader& operator=(const DatabaseReader&) = delete;

  void end() {
    if (db_ == nullptr) return;
    ::sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    ::sqlite3_close(db_);
    db_ = nullptr;
  }

 private:
  sqlite3* db_ = nullptr;
};

const char* signal_name(int signal) {
  return signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : signal == SIGHUP ? "SIGHUP" : "?";
}

// A stop while the scan runs changes nothing, and leaves no database the
// scan would have made; a stop while the scan is being kept waits until
// every store holds it. The last line says which. Ctrl+C, SIGTERM and a
// hangup alike.
TEST_F(OutputPaths, AStopDuringAScanChangesNothingOrWaitsUntilEveryStoreHoldsTheScan) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal_name(signal));
    fs::copy_file(suite_ / "scan.json", scratch_ / "scan.json", fs::copy_options::overwrite_existing);
    fs::copy_file(suite_ / "h.db", scratch_ / "h.db", fs::copy_options::overwrite_existing);
    const std::string earlier = read_text_file(scratch_ / "scan.json");
    const auto before = contents(scratch_);
    testing::Stopped run =
        run_until(in_scratch({"scan", "--workers", "1", "--db", "@new.db", "--output", "@scan.json"}), env(),
                  signal, "  AWS-");
    ASSERT_TRUE(run.signalled) << run.err;
    EXPECT_EQ(run.status, 128 + signal) << run.err;
    EXPECT_EQ(last_line(run.err), "Interrupted: nothing was changed") << run.err;
    EXPECT_EQ(contents(scratch_), before);  // no new.db, scan.json as it was, no temporary file

    // Sent once the database's journal exists: the output is in place and
    // the scan is being stored. Its commit waits for a reader that ends only
    // after the signal is sent, so the signal lands while the scan is kept.
    DatabaseReader reader(scratch_ / "h.db");
    run = run_until(in_scratch({"scan", "--workers", "1", "--db", "@h.db", "--output", "@scan.json"}), env(),
                    signal, "", scratch_, {".scan.json.tmp.", "h.db-journal"}, [&reader] { reader.end(); });
    reader.end();
    ASSERT_TRUE(run.signalled) << run.err;
    EXPECT_EQ(run.status, 128 + signal) << run.err;
    EXPECT_EQ(last_line(run.err), "Interrupted after the results were kept in " +
                                      (scratch_ / "scan.json").string() + " and " +
                                      (scratch_ / "h.db").string())
        << run.err;
    EXPECT_NE(read_text_file(scratch_ / "scan.json"), earlier);
    EXPECT_EQ(parse_json(read_text_file(scratch_ / "scan.json")).at("tenant_id"), "default");
    EXPECT_EQ(scans_in(scratch_ / "h.db", env()), 2u);
    std::vector<std::string> left;
    for (const auto& [name, text] : contents(scratch_))
      if (!before.contains(name)) left.push_back(name);
    EXPECT_THAT(left, ::testing::IsEmpty());  // no journal, no temporary file
  }
}

// Whatever the workers are printing when a stop comes, its line is the last
// line: standard error is no terminal, eight workers start rule runs, and
// the stop comes on a rule's progress line, run after run.
TEST_F(OutputPaths, NothingIsPrintedAfterTheStopsLine) {
  const auto before = contents(scratch_);
  const int signals[] = {SIGINT, SIGTERM, SIGHUP};
  for (int i = 0; i < 45; ++i) {
    const int signal = signals[i % 3];
    const testing::Stopped run =
        run_until(in_scratch({"scan", "--workers", "8", "--output", "@scan.json"}), env(), signal, "  AWS-");
    ASSERT_TRUE(run.signalled) << run.err;
    ASSERT_EQ(run.status, 128 + signal) << run.err;
    ASSERT_EQ(last_line(run.err), "Interrupted: nothing was changed")
        << "run " << i << " (" << signal_name(signal) << "):\n"
        << run.err;
  }
  EXPECT_EQ(contents(scratch_), before);
}

// A hangup (a closed terminal, a dropped SSH session) is a stop as Ctrl+C
// is, in every command that writes: exit 129, the stop's line last, no
// temporary file. Each is sent on a moment the run must reach, while much
// is still to be written.
TEST_F(OutputPaths, AHangupStopsEveryCommandAsCtrlCDoes) {
  const fs::path big = large_scan_file(scratch_, 20000);
  fs::create_directory(scratch_ / "out");
  { std::ofstream(scratch_ / "out" / "r.html") << "the earlier report"; }
  struct Case {
    std::vector<std::string> args;
    std::string line;                  // sent on this line of standard error, or
    std::vector<std::string> created;  // once these are made in out/
    std::string last;
  };
  const std::vector<Case> cases = {
      {{"scan", "--workers", "1", "--output", "@out/s.json"},
       "  AWS-",
       {},
       "Interrupted: nothing was changed"},
      {{"report", big.string(), "--format", "html", "--output", "@out/r.html"},
       "",
       {".r.html.tmp."},
       "Interrupted: nothing was changed"},
      {{"remediate", big.string(), "--out", "@out/fixes"}, "", {"fixes"}, "Interrupted"},
  };
  const auto before = contents(scratch_ / "out");
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const testing::Stopped run = run_until(in_scratch(c.args), env(), SIGHUP, c.line,
                                           c.created.empty() ? fs::path() : scratch_ / "out", c.created);
    ASSERT_TRUE(run.signalled) << run.err;
    EXPECT_EQ(run.status, 129) << run.err;
    EXPECT_EQ(last_line(run.err), c.last) << run.err;
    std::vector<std::string> unfinished;
    for (const auto& [name, text] : contents(scratch_ / "out"))
      if (name.find(".tmp.") != std::string::npos) unfinished.push_back(name);
    EXPECT_THAT(unfinished, ::testing::IsEmpty());
    EXPECT_EQ(read_text_file(scratch_ / "out" / "r.html"), "the earlier report");
  }
}

// A stop while a report is put in place: the earlier report stands and the
// line says nothing was changed, or the new one stands and the line says
// it was kept; no temporary file either way. The temporary file is written
// whole in a moment, so a run may end before the signal comes: such a run
// tests nothing and is made again, until the signal lands (a bounded count).
TEST_F(OutputPaths, AStopWhileAReportIsWrittenLeavesWhatTheLastLineSays) {
  const fs::path big = large_scan_file(scratch_, 5000);
  const fs::path out = scratch_ / "out";
  fs::create_directory(out);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal_name(signal));
    testing::Stopped run;
    for (int attempt = 0; attempt < 20 && run.status <= 0; ++attempt) {
      { std::ofstream(out / "r.pdf") << "the earlier report"; }
      run = run_until({"report", big.string(), "--format", "pdf", "--output", (out / "r.pdf").string()},
                      env(), signal, "", out, {".r.pdf.tmp."});
      ASSERT_TRUE(run.signalled) << run.err;
      ASSERT_EQ(contents(out).size(), 1u) << "a temporary file is left";
    }
    const auto after = contents(out);
    ASSERT_EQ(run.status, 128 + signal) << "the signal never landed: " << run.err;
    const std::string last = last_line(run.err);
    if (after.at("r.pdf") == "the earlier report") {
      EXPECT_EQ(last, "Interrupted: nothing was changed");
    } else {
      EXPECT_EQ(last, "Interrupted after the results were kept in " + (out / "r.pdf").string());
      EXPECT_THAT(after.at("r.pdf"), ::testing::StartsWith("%PDF"));
    }
  }
}

// A name the file system would refuse, the output's own or that of the file
// made beside it (the temporary file, the database's journal), and a
// database path longer than a database is opened by: refused up front in
// words, before any request, with nothing made; an output that is a folder
// is called one.
TEST_F(OutputPaths, AnOutputTheFileSystemCannotNameIsAUsageErrorBeforeAnyRequest) {
  if (::pathconf(scratch_.c_str(), _PC_NAME_MAX) != 255)
    GTEST_SKIP() << "the cases are written for 255 bytes";
  // An absolute path of `bytes` bytes, through folders made for it.
  const auto long_path = [&](std::size_t bytes) {
    fs::path folder = scratch_;
    while (bytes - folder.native().size() > 201) folder /= std::string(200, 'b');
    fs::create_directories(folder);
    return (folder / std::string(bytes - folder.native().size() - 1, 'd')).string();
  };
  const std::string far_db = long_path(518);
  // A folder of 4050 bytes, through "x/.." steps: its proposals' names would not fit.
  fs::create_directory(scratch_ / "x");
  std::string deep_out = scratch_.string();
  while (deep_out.size() < 4045) deep_out += "/x/..";
  deep_out += "/fixes";
  const std::string limit = " bytes long, more than the 255 the file system takes for one name";
  fs::create_directory(scratch_ / "sub");
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"scan", "--output", "@" + std::string(300, 'n'), "--db", "@new.db"}, ": its name is 300" + limit},
      {{"scan", "--output", "@" + std::string(250, 'n')},
       ": the temporary file written beside it would need a name 262" + limit},
      {{"scan", "--dry-run", "--output", "@" + std::string(300, 'n')}, ": its name is 300" + limit},
      {{"scan", "--db", "@" + std::string(300, 'd')}, ": its name is 300" + limit},
      {{"scan", "--db", "@" + std::string(250, 'd')},
       ": the journal written beside it would need a name 258" + limit},
      {{"scan", "--db", far_db},
       "--db " + far_db +
           ": its full path is 518 bytes long, and a findings database can be opened only by one "
           "of at most 504 bytes"},
      {{"history", "list", "--db", far_db}, "its full path is 518 bytes long"},
      {{"report", "@scan.json", "--format", "html", "--output", "@" + std::string(300, 'n')},
       ": its name is 300" + limit},
      {{"report", "@scan.json", "--format", "pdf", "--output", "@sub/" + std::string(250, 'n')},
       ": the temporary file written beside it would need a name 262" + limit},
      {{"remediate", "@scan.json", "--out", "@" + std::string(300, 'o')}, ": its name is 300" + limit},
      {{"remediate", "@scan.json", "--out", deep_out},
       ": the temporary file written beside it would need a path "},
      {{"scan", "--output", "@sub"},
       "Cannot write output file " + (scratch_ / "sub").string() + ": it is a folder, not a file"},
      {{"report", "@scan.json", "--format", "html", "--output", "@sub"}, ": it is a folder, not a file"},
      {{"scan", "--db", "@sub"},
       "Cannot write --db " + (scratch_ / "sub").string() + ": it is a folder, not a file"},
  };
  const auto before = contents(scratch_);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const RunResult run = corvane(c.args);
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_THAT(error_line(run.err), ::testing::HasSubstr(c.error)) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(contents(scratch_), before);
  }
  EXPECT_EQ(fake_->requests().size(), 0u);

  // At the limits the names are taken, and the files made.
  const std::string near_db = long_path(504);
  const std::string longest = (scratch_ / std::string(243, 'n')).string();
  const RunResult run = corvane({"scan", "--db", near_db, "--output", longest});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(scans_in(near_db, env()), 1u);
  EXPECT_EQ(parse_json(read_text_file(longest)).at("tenant_id"), "default");
}

}  // namespace
}  // namespace corvane
