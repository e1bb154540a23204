// The dashboard command in this process, given the scan file as the command
// reads it: its checks and messages, the private serving directory, the
// port warning, the address, and a stop request (SIGINT, SIGTERM) in every
// phase, each leaving nothing behind. What the command's reader refuses
// never reaches the browser (tests/e2e/readers_e2e_test.cpp).
#include "corvane/cli/dashview.h"

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvane/cli/dashview_server.h"
#include "corvane/cli/dashview_test_support.h"
#include "corvane/cli/remediate.h"
#include "corvane/output/manifest.h"
#include "tests/support/env_guard.h"

namespace corvane::cli::dashview {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class DashboardCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing_support::fresh_directory("dashview-command");
    temp_ = dir_ / "tmp";
    dist_ = dir_ / "dist";
    fs::create_directories(temp_);
    fs::create_directories(dist_ / "assets");
    testing_support::write(dist_ / "index.html", "<html>the index</html>");
    testing_support::write(dist_ / "assets" / "app.js", "1;");
    testing_support::write(dist_ / "demo_output.json", "{\"shipped\": true}");
    fs::permissions(dist_, fs::perms(0755));
    scan_ = dir_ / "scan.json";
    scan_text_ = output::ScanEnvelope("acme", "aws", {"us-east-1"}, "quick", {}).to_dict().dump();
    testing_support::write(scan_, scan_text_);
    fs::permissions(scan_, fs::perms(0644));
    env_.set("TMPDIR", temp_.string());
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The scan file's text as the command reads it: the reader of report, verified.
  static std::string read_as_the_command(const fs::path& scan) {
    std::string text = read_scan_text(scan);
    static_cast<void>(verified_envelope_of(text, scan));
    return text;
  }
  BrowserOptions options(const fs::path& scan) const {
    return {.input_file = scan.string(),
            .port = testing_support::free_port(),
            .no_open = true,
            .version = "9.9.9",
            .dashboard_dist = dist_,
            .scan_text = read_as_the_command(scan)};
  }
  // Runs the command; `stop_at` raises `signal` when that phase is reached.
  int run(BrowserOptions opts, std::optional<Phase> stop_at = std::nullopt, int signal = SIGINT) {
    if (stop_at && !opts.on_phase)
      opts.on_phase = [stop_at, signal](Phase phase, const PhaseState&) {
        if (phase == *stop_at) ::raise(signal);
      };
    return run_browser(opts, console_);
  }
  // The text of the error that stops the command.
  std::string failure(BrowserOptions opts) {
    try {
      run(std::move(opts));
    } catch (const std::exception& e) {
      return e.what();
    }
    ADD_FAILURE() << "no error";
    return "";
  }
  bool nothing_left() const { return fs::is_empty(temp_); }

  std::string scan_text_;
  fs::path dir_, temp_, dist_, scan_;
  testing::EnvGuard env_;
  std::ostringstream err_;
  Console console_{err_, CORVANE_THEME, false};
};

// Without the application nothing is made. (A scan file the command's reader
// refuses never gets here.)
TEST_F(DashboardCommand, MissingApplicationIsNamedAndLeavesNothingBehind) {
  fs::remove(dist_ / "index.html");
  EXPECT_EQ(failure(options(scan_)),
            "Dashboard assets not found. Run scripts/bundle_dashboard.sh to build and bundle the dashboard.");
  EXPECT_EQ(err_.str(), "");
  EXPECT_TRUE(nothing_left());
}

// An empty TMPDIR counts as not set: the next variable (else /tmp) names the area.
TEST_F(DashboardCommand, AnEmptyTmpdirFallsBackToTheNextVariable) {
  env_.set("TMPDIR", "");
  env_.set("TMP", temp_.string());
  fs::path made;
  auto opts = options(scan_);
  opts.on_phase = [&made](Phase phase, const PhaseState& state) {
    if (phase != Phase::kDirectoryMade) return;
    made = state.directory;
    ::raise(SIGINT);
  };
  EXPECT_EQ(run(opts), 0);
  EXPECT_EQ(made.parent_path(), temp_);
  EXPECT_TRUE(nothing_left());
}

TEST_F(DashboardCommand, AStopInEveryPhaseShutsDownAndRemovesTheDirectory) {
  for (const int signal : {SIGINT, SIGTERM}) {
    for (const Phase phase : {Phase::kDirectoryMade, Phase::kFilesCopied, Phase::kPortChosen, Phase::kServing,
                              Phase::kBrowserAsked}) {
      SCOPED_TRACE(::testing::Message() << "signal " << signal << ", phase " << static_cast<int>(phase));
      err_.str("");
      bool seen = false;
      auto opts = options(scan_);
      opts.on_phase = [&](Phase at, const PhaseState& state) {
        EXPECT_TRUE(fs::is_directory(state.directory));
        if (at == phase) {
          seen = true;
          ::raise(signal);
        }
      };
      EXPECT_EQ(run(opts), 0);
      EXPECT_TRUE(seen);
      EXPECT_THAT(err_.str(), ::testing::EndsWith("\nShutting down...\n"));
      if (phase >= Phase::kServing) {
        EXPECT_THAT(err_.str(), HasSubstr("Press Ctrl+C to stop\n\nShutting down...\n"));
      }
      EXPECT_TRUE(nothing_left());
    }
  }
}

TEST_F(DashboardCommand, ServesAPrivateCopyToThisMachineAndTheTokenHolderOnly) {
  auto opts = options(scan_);
  opts.input_file = scan_.string();
  bool checked = false;
  opts.on_phase = [&](Phase phase, const PhaseState& state) {
    if (phase != Phase::kServing) return;
    checked = true;
    // Stops the command however this check ends, a failed ASSERT included.
    struct StopOnExit {
      ~StopOnExit() { ::raise(SIGTERM); }
    } stop;
    struct stat st {};
    ASSERT_EQ(::stat(state.directory.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((state.directory / "demo_output.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(fs::exists(state.directory / "assets" / "app.js"));
    EXPECT_EQ(fs::path(state.directory).filename().string().rfind("corvane-browser-", 0), 0u);

    const std::string port = std::to_string(state.port);
    const auto token_at = state.address.find("&token=");
    ASSERT_NE(token_at, std::string::npos) << state.address;
    const std::string token = state.address.substr(token_at + 7);
    EXPECT_EQ(token.size(), 32u);
    EXPECT_EQ(state.address, "http://127.0.0.1:" + port + "?embedded=1&name=scan.json&token=" + token);
    const auto get = [&](const std::string& target, const std::string& host) {
      return testing_support::http(state.port, "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    };
    // The copy of the scan replaced the file of that name that came with the application.
    EXPECT_EQ(testing_support::body_of(get("/demo_output.json?token=" + token, "127.0.0.1:" + port)),
              scan_text_);
    EXPECT_THAT(get("/demo_output.json", "127.0.0.1:" + port), StartsWith("HTTP/1.0 403"));
    EXPECT_THAT(get("/demo_output.json?token=" + token, "rebound.example:" + port),
                StartsWith("HTTP/1.0 403"));
    EXPECT_THAT(testing_support::body_of(get("/", "localhost:" + port)), "<html>the index</html>");
  };
  EXPECT_EQ(run(opts), 0);
  EXPECT_TRUE(checked);
  const std::string lines = err_.str();
  EXPECT_THAT(lines,
              StartsWith(render_markup(branded_header("9.9.9", "dashboard browser"), CORVANE_THEME, false)));
  EXPECT_THAT(lines, HasSubstr("dashboard browser\nServing " + scan_.string() + " at http://127.0.0.1:"));
  EXPECT_THAT(lines, HasSubstr("\nPress Ctrl+C to stop\n\nShutting down...\n"));
  EXPECT_THAT(lines, Not(HasSubstr("Warning")));
  EXPECT_TRUE(nothing_left());
}

// A free port asked for gives no warning (above), whatever its number.
TEST_F(DashboardCommand, TheWarningNamesThePortAskedForAndTheOneUsed) {
  auto opts = options(scan_);
  // All ten busy: the error names the range, and nothing is left.
  const auto busy = testing_support::hold_consecutive_ports(10);
  ASSERT_EQ(busy.size(), 10u);
  const int start = testing_support::port_of(busy.front());
  opts.port = start;
  EXPECT_EQ(failure(opts),
            "No available port in range " + std::to_string(start) + "-" + std::to_string(start + 9));
  EXPECT_EQ(err_.str(), "");
  EXPECT_TRUE(nothing_left());

  // The first busy, the next free: the warning names both.
  err_.str("");
  ::close(busy[1]);
  int used = 0;
  opts.on_phase = [&](Phase phase, const PhaseState& state) {
    if (phase == Phase::kPortChosen) {
      used = state.port;
      ::raise(SIGINT);
    }
  };
  EXPECT_EQ(run(opts), 0);
  EXPECT_EQ(used, start + 1);
  EXPECT_THAT(err_.str(),
              StartsWith("Warning: Port " + std::to_string(start) + " is occupied, using " +
                         std::to_string(start + 1) + ". Dashboard localStorage history from port " +
                         std::to_string(start) + " will not be available.\n"));
  for (std::size_t i = 0; i < busy.size(); ++i)
    if (i != 1) ::close(busy[i]);
}

TEST(DashboardAddress, NamesTheFileByItsLastComponentPercentEncoded) {
  EXPECT_EQ(dashboard_address(6420, "scans/june.json", "t"),
            "http://127.0.0.1:6420?embedded=1&name=june.json&token=t");
  EXPECT_EQ(dashboard_address(6421, "/x/june & july.json", "t"),
            "http://127.0.0.1:6421?embedded=1&name=june%20%26%20july.json&token=t");
  EXPECT_EQ(dashboard_address(6420, "a#b.json", "t"),
            "http://127.0.0.1:6420?embedded=1&name=a%23b.json&token=t");
}

}  // namespace
}  // namespace corvane::cli::dashview
