/*
 * Checks the writers against fixed expected text, mostly the output Python's json module gives,
 * and checks parse_json against nlohmann's own parser on texts chosen to reach both of its reading
 * paths. nested builds deep bracket nestings, and kinds records every value's type down the tree,
 * which dump() alone would not show for signed and unsigned integers. The error-wording cases feed
 * json_error_words with errors thrown by parse_json and by the library itself.
 */
#include "corvane/base/json.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/base/json_words.h"

namespace corvane {
namespace {

// parse_json must keep 0 and 0.0 as different kinds and keep key order, which compact_dumps then
// shows unchanged.
TEST(Json, KeepsInsertionOrderAndIntegersApartFromReals) {
  const Json j = parse_json(R"({"z": 0, "a": 0.0, "m": [1, 1.0]})");
  EXPECT_EQ(compact_dumps(j), R"({"z":0,"a":0.0,"m":[1,1.0]})");
  EXPECT_TRUE(j["z"].is_number_integer());
  EXPECT_TRUE(j["a"].is_number_float());
}

// Wraps inner in depth openers and depth closers. nested(2, "[", "]") gives "[[1]]", and the
// object opener "{\"a\":" gives {"a":{"a":1}}.
std::string nested(int depth, const char* open, const char* close, const std::string& inner = "1") {
  std::string text;
  for (int i = 0; i < depth; ++i) text += open;
  text += inner;
  for (int i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(ParseJson, RefusesNestingDeeperThanTheLimitWithoutBuildingIt) {
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  // The mixed case is 128 × 2 levels plus the inner [1], 257 in all. The unclosed case shows the
  // limit fires before any closer is needed. The string case puts 1000 brackets and an escaped
  // quote inside a string, so none of them count.
  const Case cases[] = {
      {"arrays at the limit", nested(256, "[", "]"), true},
      {"arrays one past", nested(257, "[", "]"), false},
      {"objects one past", nested(257, "{\"a\":", "}"), false},
      {"mixed one past", nested(128, "[{\"k\":", "}]", "[1]"), false},
      {"80,000 arrays", nested(80000, "[", "]"), false},
      {"unclosed 100,000", std::string(100000, '['), false},
      {"brackets inside strings", "[" + std::string("\"") + std::string(1000, '[') + "\\\"{\"]", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.accepted) {
      EXPECT_NO_THROW(parse_json(c.text));
      continue;
    }
    try {
      parse_json(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const Json::parse_error& e) {
      EXPECT_NE(std::string(e.what()).find("JSON nested deeper than 256 levels"), std::string::npos)
          << e.what();
    }
  }
}

// Each value's kind, all the way down: unsigned and signed integers apart.
std::string kinds(const Json& value) {
  // The number is value_t's enumerator, followed by each member's key and kinds in brackets.
  // Comparing these strings tells 1 unsigned from 1 signed.
  std::string out = std::to_string(static_cast<int>(value.type()));
  if (value.is_structured()) {
    out += '(';
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (value.is_object()) out += it.key() + ':';
      out += kinds(it.value()) + ',';
    }
    out += ')';
  }
  return out;
}

// Whatever reads the text, parse_json gives what nlohmann's parser gives:
// the same values, key order and number kinds, or the same error.
TEST(ParseJson, GivesNlohmannsValueOrError) {
  // About 4000 objects of roughly 40 bytes each, well past 64 KiB, so this text goes through
  // simdjson's per-call parser rather than the thread-local one.
  std::string large = "[";
  for (int i = 0; i < 4000; ++i) large += R"({"id": )" + std::to_string(i) + R"(, "v": 0.1, "s": "\u00e9x"},)";
  large += "null]";
  // Covers both routes for -0, repeated keys, integers at and beyond the 64-bit edges, reals that
  // overflow or underflow, lone surrogates, raw control and invalid bytes, a byte-order mark,
  // empty and blank text, and malformed syntax.
  const std::vector<std::string> texts = {
      R"({"z": 0, "a": 0.0, "m": [1, 1.0, -1, 1e2, 1E-2, 2.5e+3], "n": null, "t": true, "f": false})",
      R"({"k": 1, "other": [], "k": {"x": 2}})",
      R"([-0, 0, -0.0, 0.0, -0e0])",
      R"(["-0", "a-0", "2026-01-05"])",
      R"([18446744073709551615, 18446744073709551616, -9223372036854775808, -9223372036854775809])",
      R"([123456789012345678901234567890, 1.7976931348623157e308, 5e-324, 1e-400])",
      R"([1e400])",
      R"(["\ud83d\ude00", "\u00e9\u0000\n\t\"\\\/", "caf\u00c3\u00a9", "日本"])",
      R"(["\ud800"])",
      R"(["\udc00x"])",
      "[\"a\x01\"]",
      "[\"\xff\"]",
      "\xEF\xBB\xBF{\"bom\": 1}",
      "",
      " \t\r\n ",
      "[1,]",
      "{\"a\": 1,}",
      "[1] x",
      "[01]",
      "[1.]",
      "[.5]",
      "[+1]",
      "[NaN, Infinity]",
      "true",
      "  \"text\"  ",
      "-12.5",
      "{\"a\" 1}",
      large,
  };
  // The expected result comes from Json::parse directly, and parse_json must produce the same type
  // tree and dump, or exactly the same error message.
  for (const auto& text : texts) {
    SCOPED_TRACE(text.substr(0, 80));
    std::string want;
    std::string got;
    try {
      const Json j = Json::parse(text);
      want = kinds(j) + " " + j.dump();
    } catch (const std::exception& e) {
      want = std::string("error ") + e.what();
    }
    try {
      const Json j = parse_json(text);
      got = kinds(j) + " " + j.dump();
    } catch (const std::exception& e) {
      got = std::string("error ") + e.what();
    }
    EXPECT_EQ(got, want);
  }
}

// Errors reach people without the library's codes, with where the parser
// stopped at the end.
TEST(JsonErrorWords, SaysWhatIsWrongAndWhereInWords) {
  // Returns "parsed" when no exception is thrown, so an accepted text fails the comparison with
  // its expected words.
  const auto words_for = [](const std::string& text) {
    try {
      (void)parse_json(text);
    } catch (const std::exception& e) {
      return json_error_words(e);
    }
    return std::string("parsed");
  };
  struct Case {
    std::string text;
    std::string words;
  };
  // These cases cover the three kinds of rewording: an end-of-input error with its place, the
  // depth refusal, and a number overflow, which nlohmann reports as out_of_range rather than as a
  // parse error.
  const std::vector<Case> cases = {
      {"", "JSON that ends before it is complete (line 1, column 1)"},
      {"{\n  \"tenant_id\": oops\n}\n", "not JSON at line 2, column 16"},
      {std::string(300, '['), "JSON nested deeper than 256 levels"},
      {"{\"waste\": -1e999}", "a number too large to hold (-1e999)"},
  };
  for (const auto& c : cases) EXPECT_EQ(words_for(c.text), c.words) << c.text;

  // A type_error loses only its library prefix. A runtime_error is not a library exception, so its
  // text passes through even though it looks like one.
  try {
    (void)Json(1).get<std::string>();
    ADD_FAILURE() << "no exception";
  } catch (const std::exception& e) {
    EXPECT_EQ(json_error_words(e), "type must be string, but is number");
  }
  EXPECT_EQ(json_error_words(std::runtime_error("[json.exception.x] not the library's")),
            "[json.exception.x] not the library's");
}

TEST(CanonicalDumps, SortsEscapesAndWritesRealsAsPython) {
  Json j = Json::object();
  j["b"] = 1;
  j["B"] = "é\t\x7f/";
  j["a"] = Json::object({{"y", 1e-05}, {"x", 1e16}});
  j["n"] = nullptr;
  j["r"] = 123.0;
  j["s"] = "\xF0\x9F\x98\x80";  // U+1F600
  EXPECT_EQ(
      canonical_dumps(j),
      R"({"B":"\u00e9\t\u007f/","a":{"x":1e+16,"y":1e-05},"b":1,"n":null,"r":123.0,"s":"\ud83d\ude00"})");
  EXPECT_EQ(canonical_dumps(Json::array({std::nan(""), INFINITY, -INFINITY, Json::object()})),
            "[NaN,Infinity,-Infinity,{}]");
}

TEST(PyDumps, IndentedLayoutMatchesPython) {
  Json j = Json::object();
  j["plan"] = Json::array({Json::object({{"rule_id", "AWS-EBS-001"}, {"calls", 2}})});
  j["empty_list"] = Json::array();
  j["empty_obj"] = Json::object();
  j["cost"] = 0.0004;
  // json.dumps(j, indent=2)
  const char* expected = R"({
  "plan": [
    {
      "rule_id": "AWS-EBS-001",
      "calls": 2
    }
  ],
  "empty_list": [],
  "empty_obj": {},
  "cost": 0.0004
})";
  // indent 2 puts "," at line ends, and the empty list and object stay as [] and {} on one line.
  EXPECT_EQ(py_dumps(j, {.indent = 2}), expected);
}

TEST(PyDumps, DefaultSeparatorsSortKeysAndNonFiniteAsNull) {
  Json j = Json::object({{"b", std::nan("")}, {"a", Json::array({1, "x"})}});
  // By default the output is one line with ", " and ": ", keeps insertion order and writes NaN as
  // null.
  EXPECT_EQ(py_dumps(j), R"({"b": null, "a": [1, "x"]})");
  EXPECT_EQ(py_dumps(j, {.sort_keys = true}), R"({"a": [1, "x"], "b": null})");
  EXPECT_EQ(py_dumps(Json("é"), {.ensure_ascii = false}), "\"é\"");
}

TEST(AppendJsonString, InvalidUtf8BecomesReplacementCharacter) {
  std::string out;
  append_json_string(out, "a\xff");
  EXPECT_EQ(out, R"("a\ufffd")");
}

}  // namespace
}  // namespace corvane
