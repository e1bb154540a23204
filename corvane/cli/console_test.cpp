/*
 * Checks markup rendering, escaping and SGR translation, then Console's line writing and live
 * area, Progress's plain and terminal output, and PaceTimeColumn's texts, by writing into string
 * streams and comparing exact bytes, escape sequences included. Clocks are injected lambdas over
 * local variables, so every time in an expected row is set by the test rather than by waiting. The
 * end_process test runs in a death-test child, where _exit may end the process while another
 * thread keeps drawing.
 */
#include "corvane/cli/console.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

namespace corvane::cli {
namespace {

TEST(MarkupTest, RendersPlainAndAnsi) {
  // Each markup is rendered twice: plain, where tags vanish, and ANSI, where every style switch
  // starts with a full reset and a nested style is drawn as the outer and inner parameters
  // together, then as the outer alone again.
  struct Case {
    const char* markup;
    const char* plain;
    const char* ansi;
  };
  const Case cases[] = {
      {"no tags", "no tags", "no tags"},
      {"[error]FAILED[/error]: x", "FAILED: x", "\x1b[0m\x1b[31mFAILED\x1b[0m: x"},
      {"[accent.bold]Done[/accent.bold]", "Done", "\x1b[0m\x1b[1;38;2;172;232;73mDone\x1b[0m"},
      {"[heading]a [muted]b[/muted] c[/heading]", "a b c",
       "\x1b[0m\x1b[1ma \x1b[0m\x1b[1;2mb\x1b[0m\x1b[1m c\x1b[0m"},
      {"[warning]open to the end", "open to the end", "\x1b[0m\x1b[33mopen to the end\x1b[0m"},
      {"[info]x[/]y", "xy", "\x1b[0m\x1b[36mx\x1b[0my"},
      // Brackets that name no style of the theme are text.
      {"[3/12] Scanning [bold] [/nope] [", "[3/12] Scanning [bold] [/nope] [",
       "[3/12] Scanning [bold] [/nope] ["},
      {"\\[error] and \\\\", "[error] and \\", "[error] and \\"},
  };
  for (const auto& c : cases) {
    // The markup is streamed into the failure message, so a failing case names itself.
    EXPECT_EQ(render_markup(c.markup, CORVANE_THEME, false), c.plain) << c.markup;
    EXPECT_EQ(render_markup(c.markup, CORVANE_THEME, true), c.ansi) << c.markup;
  }
}

// Whatever the outside text holds (real style tags, stray closers, a trailing backslash, brackets
// already escaped), once escaped it must neither open nor close a style: the success style stays
// on for exactly that text and only the real closer ends it.
TEST(MarkupTest, EscapedOutsideTextShowsAsWritten) {
  const std::string outside[] = {
      "[error]fake[/error]",
      "acct [/success] evil",
      "trailing backslash\\",
      "\\[muted]",
      "[/]",
      "[[x]]",
      "AccessDenied: User arn:aws:iam::1:user/[x] is not authorized",
  };
  for (const auto& text : outside) {
    for (const bool ansi : {false, true}) {
      const std::string markup = "[success]" + escape(text) + "[/success] after";
      const std::string shown = render_markup(markup, CORVANE_THEME, ansi);
      if (ansi) {
        // One reset and the success style before the text, one reset after it, and the trailing
        // words unstyled.
        EXPECT_EQ(shown, "\x1b[0m\x1b[38;2;172;232;73m" + text + "\x1b[0m after") << text;
      } else {
        EXPECT_EQ(shown, text + " after") << text;
      }
    }
  }
}

TEST(MarkupTest, StyleTextsBecomeSgrParameters) {
  EXPECT_EQ(sgr_parameters("bold #ACE849"), "1;38;2;172;232;73");
  EXPECT_EQ(sgr_parameters("bold red"), "1;31");
  EXPECT_EQ(sgr_parameters("dim"), "2");
  EXPECT_EQ(sgr_parameters("cyan"), "36");
  // An unknown word and a colour with a non-hex digit are both dropped, which leaves the empty
  // text.
  EXPECT_EQ(sgr_parameters("sparkly #12345G"), "");
}

// Four threads print 200 lines each through one plain console. 800 whole lines, each with the tags
// stripped, show that no line was split or merged with another.
TEST(ConsoleTest, PrintsOneLinePerCallWithoutInterleaving) {
  std::ostringstream out;
  Console console(out, CORVANE_THEME, false);
  EXPECT_FALSE(console.is_terminal());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&console, t] {
      for (int i = 0; i < 200; ++i) console.print("[success]thread " + std::to_string(t) + " line[/success]");
    });
  for (auto& thread : threads) thread.join();
  std::istringstream lines(out.str());
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    // "thread " is 7 characters, the digit 1 and " line" 5, so 13 in all; any interleaving changes
    // the length or the tail.
    EXPECT_TRUE(line.size() == 13 && line.rfind("thread ", 0) == 0 && line.substr(8) == " line") << line;
  }
  EXPECT_EQ(count, 800);
}

// Off a terminal a row is written once per advance, never at add_task. The Progress is destroyed
// inside the block, so whatever its end writes is already in `out` at the final check.
TEST(ProgressTest, PlainLinesOffATerminal) {
  std::ostringstream out;
  Console console(out, CORVANE_THEME, false);
  double now = 100.0;
  {
    Progress progress(console, {std::make_shared<SafeTimeRemainingColumn>()}, [&now] { return now; });
    const auto task = progress.add_task("[heading]Rules[/heading]", 10.0);
    EXPECT_EQ(out.str(), "");  // nothing drawn until work is done
    // Clock at 100 for add_task and 105 for the first advance: 5 seconds elapsed with 1 of 10
    // done.
    now = 105.0;
    progress.advance(task);
    now = 110.0;
    // The new description replaces the old one; "[3/10]" names no style, so it stays text.
    progress.advance(task, 2.0, "Rules [3/10]");
    const auto snapshot = progress.snapshot(task);
    EXPECT_EQ(snapshot.completed, 3.0);
    // 7 units are left, at 3 units per 10 seconds.
    EXPECT_DOUBLE_EQ(*snapshot.time_remaining, 7.0 / (3.0 / 10.0));
  }
  EXPECT_EQ(out.str(), "Rules 1/10 5s elapsed\nRules [3/10] 3/10 ~30s remaining\n");
}

TEST(ProgressTest, RedrawsInPlaceOnATerminalAndErasesItselfAtStop) {
  std::ostringstream out;
  Console console(out, CORVANE_THEME, true);
  double now = 0.0;
  Progress progress(console, {std::make_shared<SafeTimeRemainingColumn>()}, [&now] { return now; });
  progress.add_task("a", std::nullopt);
  progress.add_task("b", 4.0);
  // Ids follow the order of add_task, so advance(1) moves "b". Clearing `out` after both add_task
  // drawings leaves only the advance's redraw and stop's erase.
  out.str("");
  now = 61.0;
  progress.advance(1, 1.0);
  progress.stop();
  progress.advance(1, 1.0);  // after stop: counted, not drawn
  EXPECT_EQ(progress.snapshot(1).completed, 2.0);
  // Two rows are joined by one newline with none after the last, so erasing them moves the cursor
  // up one row and clears to the end of the screen. Row "a" has no total and shows only its count.
  // Stop writes just the erase, and the advance after it writes nothing.
  EXPECT_EQ(out.str(),
            "\x1b[1A\r\x1b[J"
            "a 0 \x1b[0m\x1b[2m1m 1s elapsed\x1b[0m\n"
            "b 1/4 \x1b[0m\x1b[2m~3m 30s remaining\x1b[0m"
            "\x1b[1A\r\x1b[J");
  EXPECT_THROW(progress.advance(7), std::out_of_range);
}

// Time columns move while no work is done: the rows are drawn again on a
// period. Each redraw reads the clock, so the test waits for clock reads,
// not for time.
TEST(ProgressTest, RefreshesOnATerminalUntilStopped) {
  std::ostringstream out;
  Console console(out, CORVANE_THEME, true);
  std::mutex mutex;
  std::condition_variable read;
  int reads = 0;
  // The clock counts its own calls and wakes the waiting test at each one. Reads past `before` can
  // only come from the refresher, so three of them show it is drawing.
  Progress progress(console, {std::make_shared<PaceTimeColumn>()}, [&] {
    const std::lock_guard<std::mutex> lock(mutex);
    ++reads;
    read.notify_all();
    return double(reads);
  });
  progress.add_task("Scanning", 4.0);
  int before = 0;
  {
    const std::lock_guard<std::mutex> lock(mutex);
    before = reads;
  }
  progress.refresh_every(std::chrono::milliseconds(1));
  {
    std::unique_lock<std::mutex> lock(mutex);
    // The 30-second limit only keeps a refresher that never draws from hanging the test.
    ASSERT_TRUE(read.wait_for(lock, std::chrono::seconds(30), [&] { return reads >= before + 3; }));
  }
  progress.stop();
  const std::string drawn = out.str();
  EXPECT_NE(drawn.find("Scanning 0/4 "), std::string::npos) << drawn;
  // A single row is erased by a carriage return and a clear alone, with no cursor-up.
  EXPECT_TRUE(drawn.ends_with("\r\x1b[J")) << drawn;  // erased at stop, not drawn after it

  // Off a terminal nothing refreshes.
  std::ostringstream plain_out;
  Console plain(plain_out, CORVANE_THEME, false);
  // No columns and no clock. Off a terminal, neither add_task, refresh_every nor stop writes a
  // byte.
  Progress quiet(plain, {});
  quiet.add_task("x", 1.0);
  quiet.refresh_every(std::chrono::milliseconds(1));
  quiet.stop();
  EXPECT_EQ(plain_out.str(), "");
}

TEST(ConsoleTest, LinesPrintedUnderALiveAreaGoAboveItOnTheirOwnLine) {
  std::ostringstream out;
  // Width 20 cuts a live row to 19 characters, as the wide row below shows.
  Console console(out, CORVANE_THEME, true, 20);
  console.show_live({"[muted]AWS-EBS-001[/muted] 0/3"});
  // print_text erases the one live row, writes its text unrendered on a line of its own, then
  // draws the row again below it.
  console.print_text("warning corvane.x: [not markup]");
  console.show_live({"a row far wider than twenty columns"});
  console.clear_live();
  // After clear_live the line is written with no erase or redraw around it.
  console.print("done");
  EXPECT_EQ(out.str(),
            "\x1b[0m\x1b[2mAWS-EBS-001\x1b[0m 0/3"
            "\r\x1b[J"
            "warning corvane.x: [not markup]\n"
            "\x1b[0m\x1b[2mAWS-EBS-001\x1b[0m 0/3"
            "\r\x1b[J"
            "a row far wider tha"
            "\r\x1b[J"
            "done\n");

  std::ostringstream plain;
  Console off_terminal(plain, CORVANE_THEME, false);
  // Off a terminal show_live and clear_live write nothing, and print renders plain.
  off_terminal.show_live({"never drawn"});
  off_terminal.print("[error]shown[/error]");
  off_terminal.clear_live();
  EXPECT_EQ(plain.str(), "shown\n");
}

// Ends the process through the console while another thread keeps drawing
// rows and printing lines under it.
[[noreturn]] void end_while_another_thread_draws() {
  Console console(std::cerr, CORVANE_THEME, true);
  std::atomic<bool> drawn{false};
  std::thread([&] {
    for (;;) {
      console.show_live({"one", "two"});
      console.print_text("late");
      drawn = true;
    }
  }).detach();
  while (!drawn) std::this_thread::yield();
  console.end_process("Interrupted", 130);
}

TEST(ConsoleTest, EndProcessErasesTheLiveAreaAndNothingIsDrawnAfterItsLine) {
  // The threadsafe style runs the child as a fresh execution of the test binary, as death tests
  // that start threads need.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The two live rows erased, the line written last.
  EXPECT_EXIT(end_while_another_thread_draws(), ::testing::ExitedWithCode(130),
              "two\x1b\\[1A\r\x1b\\[JInterrupted\n$");
}

TEST(PaceTimeColumnTest, ElapsedUntilWorkIsDoneThenTheTimeLeftWithoutAFloor) {
  struct Case {
    std::optional<double> total;
    double completed;
    std::optional<double> elapsed;
    std::optional<double> remaining;
    const char* text;
  };
  const Case cases[] = {
      {3.0, 0.0, 12.7, std::nullopt, "12s elapsed"},
      {3.0, 0.0, 65.0, std::nullopt, "1m 5s elapsed"},
      {3.0, 1.0, 2.0, 4.0, "~4s remaining"},
      {3.0, 2.0, 2.0, 0.2, "~1s remaining"},
      {100.0, 40.0, 60.0, 90.5, "~1m 31s remaining"},
      {std::nullopt, 5.0, 9.0, std::nullopt, "9s elapsed"},
      {3.0, 3.0, 9.0, 0.0, ""},
      {3.0, 0.0, std::nullopt, std::nullopt, ""},
  };
  const PaceTimeColumn column;
  for (const auto& c : cases) {
    ProgressTask task;
    task.total = c.total;
    task.completed = c.completed;
    task.elapsed = c.elapsed;
    task.time_remaining = c.remaining;
    const StyledText cell = column.render(task);
    EXPECT_EQ(cell.text, c.text) << c.text;
    // The style is "muted" exactly when there is text.
    EXPECT_EQ(cell.style, cell.text.empty() ? std::nullopt : std::optional<std::string>("muted")) << c.text;
  }
}

}  // namespace
}  // namespace corvane::cli
