#include "corvane/base/json.h"

#include <cmath>

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(Json, KeepsInsertionOrderAndIntegersApartFromReals) {
  const Json j = parse_json(R"({"z": 0, "a": 0.0, "m": [1, 1.0]})");
  EXPECT_EQ(compact_dumps(j), R"({"z":0,"a":0.0,"m":[1,1.0]})");
  EXPECT_TRUE(j["z"].is_number_integer());
  EXPECT_TRUE(j["a"].is_number_float());
}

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
  EXPECT_EQ(py_dumps(j, {.indent = 2}), expected);
}

TEST(PyDumps, DefaultSeparatorsSortKeysAndNonFiniteAsNull) {
  Json j = Json::object({{"b", std::nan("")}, {"a", Json::array({1, "x"})}});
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
