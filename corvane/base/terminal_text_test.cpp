#include "corvane/base/terminal_text.h"

#include <string>

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(WithoutControlCharacters, RemovesWhatATerminalWouldActOnAndKeepsTheRest) {
  const struct {
    std::string what;
    std::string in;
    std::string out;
  } cases[] = {
      {"plain text", "vol-0abc: 12.5 USD", "vol-0abc: 12.5 USD"},
      {"line feed and tab kept", "a\tb\nc", "a\tb\nc"},
      {"window title (OSC ... BEL)", "id\x1b]0;owned\x07-1", "id-1"},
      {"OSC ended by ST", "a\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\b", "alinkb"},
      {"clear screen (CSI 2 J)", "\x1b[2Jvol-1", "vol-1"},
      {"colour with parameters", "\x1b[1;38;2;172;232;73mgreen\x1b[0m", "green"},
      {"cursor movement", "a\x1b[10;20Hb\x1b[?25lc", "abc"},
      {"two-character escape (reset)",
       "a\x1b"
       "cb",
       "ab"},
      {"device control string", "a\x1bPq#0;2;0;0;0\x1b\\b", "ab"},
      {"unterminated OSC swallows the rest", "a\x1b]0;title", "a"},
      {"lone ESC at the end", "a\x1b", "a"},
      {"other C0, CR and DEL",
       std::string("a\rb\x08"
                   "c\x7f"
                   "d\x00"
                   "e",
                   9),
       "abcde"},
      {"C1 CSI and NEL (UTF-8)",
       "a\xc2\x9b"
       "2Jb\xc2\x85"
       "c",
       "a2Jbc"},
      {"raw 8-bit CSI byte",
       "a\x9b"
       "2Jb",
       "a2Jb"},
      {"UTF-8 kept", "caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80 \xc2\xa0",
       "caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80 \xc2\xa0"},
      {"overlong and truncated sequences dropped",
       "a\xc0\xaf"
       "b\xe2\x80",
       "ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(without_control_characters(c.in), c.out);
  }
}

TEST(WithControlCharactersEscaped, WritesOutWhatATerminalWouldActOn) {
  const struct {
    std::string what;
    std::string in;
    std::string out;
  } cases[] = {
      {"plain text and UTF-8 kept", "vol-0abc caf\xc3\xa9", "vol-0abc caf\xc3\xa9"},
      {"line feed and tab kept", "a\tb\nc", "a\tb\nc"},
      {"escape sequence and separator", "vol-0a1b\x1b[2J;touch PWNED;", "vol-0a1b\\u001b[2J;touch PWNED;"},
      {"CR, NUL and DEL",
       std::string("a\rb\x00"
                   "c\x7f",
                   6),
       "a\\u000db\\u0000c\\u007f"},
      {"C1 CSI (UTF-8)",
       "a\xc2\x9b"
       "2J",
       "a\\u009b2J"},
      {"a byte that is not UTF-8",
       "a\x9b"
       "2J",
       "a\\x9b2J"},
  };
  for (const auto& c : cases) EXPECT_EQ(with_control_characters_escaped(c.in), c.out) << c.what;
}

}  // namespace
}  // namespace corvane
