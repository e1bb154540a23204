#include "corvane/base/stop_signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

extern char** environ;

namespace corvane {
namespace {

// Each case runs in a child process of its own: the receiving thread and
// the blocked signals are the whole process's, for the rest of its life.
class StopSignalsTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Waits for the receiving thread to end the process; a bound, not a pace.
[[noreturn]] void await_the_end() {
  std::this_thread::sleep_for(std::chrono::seconds(60));
  ::_exit(99);
}

TEST_F(StopSignalsTest, TheLatestActionRunsOnTheReceivingThreadAndAnEndedOneGivesWayToTheOneBefore) {
  EXPECT_EXIT(
      {
        receive_stop_signals_on_own_thread();
        const auto main_thread = std::this_thread::get_id();
        const StopAction outer([main_thread](int signal) {
          ::_exit(std::this_thread::get_id() == main_thread ? 98 : 40 + signal);
        });
        { const StopAction inner([](int) { ::_exit(97); }); }
        ::kill(::getpid(), SIGTERM);
        await_the_end();
      },
      ::testing::ExitedWithCode(40 + SIGTERM), "");
  EXPECT_EXIT(
      {
        receive_stop_signals_on_own_thread();
        const StopAction outer([](int) { ::_exit(97); });
        const StopAction inner([](int signal) { ::_exit(40 + signal); });
        ::kill(::getpid(), SIGINT);
        await_the_end();
      },
      ::testing::ExitedWithCode(40 + SIGINT), "");
}

// A closed terminal or a dropped connection (SIGHUP) is a stop like Ctrl+C;
// under nohup it stays ignored.
TEST_F(StopSignalsTest, AHangupIsAStopUnlessTheProcessStartedIgnoringIt) {
  EXPECT_EXIT(
      {
        receive_stop_signals_on_own_thread();
        const auto main_thread = std::this_thread::get_id();
        const StopAction action([main_thread](int signal) {
          ::_exit(std::this_thread::get_id() == main_thread ? 98 : 40 + signal);
        });
        ::kill(::getpid(), SIGHUP);
        await_the_end();
      },
      ::testing::ExitedWithCode(40 + SIGHUP), "");
  EXPECT_EXIT(
      {
        ::signal(SIGHUP, SIG_IGN);
        receive_stop_signals_on_own_thread();
        const StopAction action([](int signal) { ::_exit(40 + signal); });
        ::kill(::getpid(), SIGHUP);
        ::kill(::getpid(), SIGTERM);
        await_the_end();
      },
      ::testing::ExitedWithCode(40 + SIGTERM), "");
}

TEST_F(StopSignalsTest, WithoutAnActionTheSignalDoesWhatItWouldHaveDone) {
  // The default ends the process by the signal.
  EXPECT_EXIT(
      {
        receive_stop_signals_on_own_thread();
        ::kill(::getpid(), SIGTERM);
        await_the_end();
      },
      ::testing::KilledBySignal(SIGTERM), "");
  // An installed handler runs (the dashboard stops that way).
  EXPECT_EXIT(
      {
        struct sigaction action {};
        action.sa_handler = [](int signal) { ::_exit(40 + signal); };
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGINT, &action, nullptr);
        receive_stop_signals_on_own_thread();
        ::kill(::getpid(), SIGINT);
        await_the_end();
      },
      ::testing::ExitedWithCode(40 + SIGINT), "");
}

TEST_F(StopSignalsTest, ASignalIgnoredAtTheStartStaysIgnored) {
  EXPECT_EXIT(
      {
        ::signal(SIGINT, SIG_IGN);
        receive_stop_signals_on_own_thread();
        const StopAction action([](int signal) { ::_exit(40 + signal); });
        ::kill(::getpid(), SIGINT);  // taken first, were it taken at all
        ::kill(::getpid(), SIGTERM);
        await_the_end();
      },
      ::testing::ExitedWithCode(40 + SIGTERM), "");
}

// Exits with 0 when a child spawned with SpawnAttributes has no signal
// blocked, though every thread here has the stop signals blocked.
[[noreturn]] void spawn_and_report_the_childs_mask() {
  receive_stop_signals_on_own_thread();
  std::thread([] {
    sigset_t mask;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    if (sigismember(&mask, SIGINT) != 1 || sigismember(&mask, SIGTERM) != 1 ||
        sigismember(&mask, SIGHUP) != 1)
      ::_exit(96);
  }).join();
  const SpawnAttributes attributes;
  char grep[] = "grep", quiet[] = "-q", blocked_none[] = "^SigBlk:[[:space:]]*0*$", status[] = "/proc/self/status";
  char* argv[] = {grep, quiet, blocked_none, status, nullptr};
  pid_t child = 0;
  if (::posix_spawnp(&child, grep, nullptr, attributes.get(), argv, environ) != 0) ::_exit(95);
  int outcome = 0;
  if (::waitpid(child, &outcome, 0) != child || !WIFEXITED(outcome)) ::_exit(94);
  ::_exit(WEXITSTATUS(outcome));
}

TEST_F(StopSignalsTest, AChildStartsWithTheMaskTheProcessStartedWith) {
  EXPECT_EXIT(spawn_and_report_the_childs_mask(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace corvane
