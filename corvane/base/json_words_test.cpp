#include "corvane/base/json_words.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/base/json.h"

namespace corvane {
namespace {

// What follows a file's name when its text is not JSON: said in the user's
// terms, with where it went wrong, never in the parser's words.
TEST(JsonFault, SaysWhyATextIsNotJsonAndWhere) {
  struct Case {
    std::string text;
    std::string words;
  };
  const std::vector<Case> cases = {
      {"", "is empty"},
      {" \n\t\r\n", "holds only blank space"},
      {"{\"a\": [1, 2", "ends before its JSON does (line 1)"},
      {"{\n  \"a\": [1,\n   2,\n\n", "ends before its JSON does (line 3)"},
      {"{\"a\": \"unfinished", "ends before its JSON does (line 1)"},
      {"tru", "ends before its JSON does (line 1)"},
      {"{\n  \"tenant_id\": oops\n}\n", "is not JSON at line 2, column 16"},
      {"[1] x", "is not JSON at line 1, column 5"},
      {"{\"a\": 1}\n}", "is not JSON at line 2, column 1"},
      {"{\"a\": \"x\x01y\"}", "is not JSON at line 1, column 9"},
      {"\n\n  " + std::string(300, '['), "is JSON nested deeper than 256 levels (line 3, column 259)"},
  };
  for (const auto& c : cases) {
    try {
      (void)parse_json(c.text);
      ADD_FAILURE() << "parsed: " << c.text;
    } catch (const std::exception& e) {
      const std::string words = json_fault(c.text, e);
      EXPECT_EQ(words, c.words) << c.text;
      EXPECT_EQ(words.find("syntax error"), std::string::npos);
      EXPECT_EQ(words.find("json.exception"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace corvane
