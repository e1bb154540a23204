// The shared test helpers that hold logic of their own: running a program
// with its streams captured, the scoped environment, files, scratch folders
// and lines.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "tests/support/env_guard.h"
#include "tests/support/files.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch.h"
#include "tests/support/text.h"

namespace corvane::testing {
namespace {

// Exercises the shared test helpers against real child processes, the real environment and the
// real file system. The tests cover run_program's capture of both streams, its exit status and its
// bare environment, EnvGuard's restoring, read_json_file's error message, fresh_scratch_dir's
// naming and clearing, and lines_of's splitting. Each test cleans up what it creates, such as
// scratch folders and variables, so that later tests start clean.
TEST(RunProgram, CapturesBothStreamsAndTheExitStatus) {
  const RunResult run = run_program("/bin/sh", {"-c", "printf 'out\\n'; printf 'err' >&2; exit 3"}, {});
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.out, "out\n");
  EXPECT_EQ(run.err, "err");
}

// Far more than a pipe holds, on both streams at once, with nothing read
// until the child has ended.
TEST(RunProgram, LargeOutputOnBothStreamsDoesNotStall) {
  // Each stream gets 20000 lines of 11 bytes (ten characters plus a newline), which is 220000
  // bytes, far more than a pipe buffer holds.
  const RunResult run = run_program(
      "/bin/sh",
      {"-c", "i=0; while [ $i -lt 20000 ]; do echo 0123456789; echo abcdefghij >&2; i=$((i+1)); done"},
      {"PATH=/usr/bin:/bin"});
  // Only the first 200 bytes of standard error go into a failure message, so a long error stays
  // readable.
  EXPECT_EQ(run.status, 0) << run.err.substr(0, 200);
  EXPECT_EQ(run.out.size(), 20000u * 11);
  EXPECT_EQ(run.err.size(), 20000u * 11);
}

TEST(RunProgram, TheChildSeesOnlyTheGivenEnvironmentAndNoInput) {
  EnvGuard env;
  env.set("CORVANE_RUN_PROGRAM_PROBE", "inherited");
  const RunResult run = run_program(
      "/bin/sh", {"-c", "echo \"[$CORVANE_RUN_PROGRAM_PROBE][$GIVEN]\"; cat; echo end"}, {"GIVEN=yes"});
  EXPECT_EQ(run.status, 0);
  // The empty first brackets show that the variable set in this process never reached the child.
  // "end" directly after shows that cat read no input.
  EXPECT_EQ(run.out, "[][yes]\nend\n");
}

TEST(RunProgram, ReportsASignalAndAProgramThatCannotStart) {
  // The shell kills itself with signal 9, so the status is 128 + 9 = 137.
  EXPECT_EQ(run_program("/bin/sh", {"-c", "kill -9 $$"}, {}).status, 128 + 9);

  const RunResult missing = run_program("/nonexistent/program", {}, {});
  EXPECT_EQ(missing.status, -1);
  EXPECT_EQ(missing.out, "");
  // Only the prefix of the message is checked; the text after the colon is not.
  EXPECT_NE(missing.err.find("cannot run /nonexistent/program: "), std::string::npos) << missing.err;
}

TEST(EnvGuard, RestoresSetAndUnsetVariablesInReverseOrder) {
  ::setenv("CORVANE_ENV_GUARD_A", "before", 1);
  ::unsetenv("CORVANE_ENV_GUARD_B");
  {
    EnvGuard env;
    env.set("CORVANE_ENV_GUARD_A", "first");
    // Restoring runs in reverse order, so the value saved by the first set, "before", is the one
    // put back last.
    env.set("CORVANE_ENV_GUARD_A", std::nullopt);  // the earlier value is what comes back
    env.set("CORVANE_ENV_GUARD_B", "new");
    EXPECT_EQ(std::getenv("CORVANE_ENV_GUARD_A"), nullptr);
    EXPECT_STREQ(std::getenv("CORVANE_ENV_GUARD_B"), "new");
  }
  EXPECT_STREQ(std::getenv("CORVANE_ENV_GUARD_A"), "before");
  EXPECT_EQ(std::getenv("CORVANE_ENV_GUARD_B"), nullptr);
  ::unsetenv("CORVANE_ENV_GUARD_A");
}

TEST(ReadFiles, AMissingFileIsAnErrorNamingIt) {
  try {
    read_json_file("/nonexistent/estate.json");
    // This line is reached only when no exception is thrown; an exception of another type escapes
    // and fails the test.
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "cannot read /nonexistent/estate.json");
  }
}

TEST(FreshScratchDir, IsAnEmptyFolderNamedForThePrefixAndTheTestEachTime) {
  namespace fs = std::filesystem;
  const fs::path dir = fresh_scratch_dir("support");
  EXPECT_EQ(dir, fs::temp_directory_path() / ("corvane-support-" + std::to_string(::getpid()) +
                                              "-IsAnEmptyFolderNamedForThePrefixAndTheTestEachTime"));
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_TRUE(fs::is_empty(dir));

  // What a previous run left behind is gone.
  std::ofstream(dir / "left-over.txt") << "x";
  // A second call in the same test gives the same path and empties it again.
  EXPECT_EQ(fresh_scratch_dir("support"), dir);
  EXPECT_TRUE(fs::is_empty(dir));
  fs::remove_all(dir);
}

TEST(LinesOf, SplitsOnTheSeparatorWithoutAnEmptyLastPiece) {
  EXPECT_EQ(lines_of(""), (std::vector<std::string>{}));
  EXPECT_EQ(lines_of("a\nb\n"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(lines_of("a\n\nb"), (std::vector<std::string>{"a", "", "b"}));
  // A separator of two characters advances the start past both of them.
  EXPECT_EQ(lines_of("a,b\r\nc\r\n", "\r\n"), (std::vector<std::string>{"a,b", "c"}));
}

}  // namespace
}  // namespace corvane::testing
