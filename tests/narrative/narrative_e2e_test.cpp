// The executive narrative through the corvane executable: the deterministic
// one in every scan, the model-written one with --ai-narrative against a fake
// Messages server on loopback, the fallback, and `corvane narrative`.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "corvane/output/manifest.h"
#include "corvane/output/narrative.h"
#include "corvane/providers/aws/sdk/test_server.h"
#include "tests/fakeaws/fake_aws.h"
#include "tests/support/files.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

constexpr const char* kApiKey = "sk-ant-e2e-never-shown-0042";

constexpr const char* kReplyText =
    R"({"headline": "Model headline", "opening": "Model opening", "category_breakdown": "C",
        "top_finding": "T", "maturity_assessment": "M", "recommendations": ["Do this"],
        "pricing_caveat": "P"})";

class NarrativeEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fake_ = new fakeaws::FakeAws(testing::read_json_file(DEMO_ESTATE));
    fake_->start();
  }
  static void TearDownTestSuite() {
    fake_->stop();
    delete fake_;
  }
  void SetUp() override { scratch_ = testing::fresh_scratch_dir("narrative"); }
  void TearDown() override { fs::remove_all(scratch_); }

  std::vector<std::string> env(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> e = testing::fake_aws_env(scratch_, fake_->endpoint_url());
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }

  static fakeaws::FakeAws* fake_;
  fs::path scratch_;
};
fakeaws::FakeAws* NarrativeEndToEnd::fake_ = nullptr;

TEST_F(NarrativeEndToEnd, EveryScanCarriesTheDeterministicNarrative) {
  const fs::path file = scratch_ / "scan.json";
  const auto scan = testing::run_program(CORVANE_EXE, {"scan", "--output", file.string()}, env());
  ASSERT_NE(scan.status, 1) << scan.err;
  const Json document = testing::read_json_file(file);
  const auto envelope = output::ScanEnvelope::from_dict(document);
  const output::ExecutiveNarrative expected = output::generate_narrative(envelope);
  EXPECT_EQ(document["narrative"], expected.to_dict());

  const auto printed = testing::run_program(CORVANE_EXE, {"narrative", file.string()}, env());
  EXPECT_EQ(printed.status, 0) << printed.err;
  EXPECT_EQ(printed.out, expected.full_text() + "\n");
}

TEST_F(NarrativeEndToEnd, AiNarrativeComesFromTheModelAndFallsBackWithAWarning) {
  aws::sdk::testing::LoopbackServer server;
  std::mutex lock;
  std::vector<std::string> keys, bodies;
  server.server().Post("/v1/messages", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard guard(lock);
    keys.push_back(req.get_header_value("x-api-key"));
    bodies.push_back(req.body);
    Json block = Json::object();
    block["type"] = "text";
    block["text"] = kReplyText;
    res.set_content(Json{{"content", Json::array({block})}}.dump(), "application/json");
  });
  server.start();

  const fs::path file = scratch_ / "ai.json";
  const auto ai = testing::run_program(
      CORVANE_EXE, {"scan", "--ai-narrative", "--output", file.string()},
      env({std::string("ANTHROPIC_API_KEY=") + kApiKey, "ANTHROPIC_BASE_URL=" + server.url()}));
  ASSERT_NE(ai.status, 1) << ai.err;
  const Json document = testing::read_json_file(file);
  EXPECT_EQ(document["narrative"]["headline"], "Model headline");
  EXPECT_EQ(document["narrative"]["recommendations"], Json::array({"Do this"}));
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0], kApiKey);
  EXPECT_EQ(bodies[0].find(kApiKey), std::string::npos);
  EXPECT_EQ(bodies[0].find("111111111111"), std::string::npos);  // the demo account
  EXPECT_EQ(ai.err.find(kApiKey), std::string::npos);
  EXPECT_EQ(testing::read_text_file(file).find(kApiKey), std::string::npos);

  // The saved model narrative is what `corvane narrative` prints.
  const auto printed = testing::run_program(CORVANE_EXE, {"narrative", file.string()}, env());
  EXPECT_EQ(printed.out.rfind("Model headline\n\nModel opening\n\n", 0), 0u);

  const int port = server.port();
  server.stop();
  const auto refused =
      testing::run_program(CORVANE_EXE, {"scan", "--ai-narrative", "--output", file.string()},
                           env({std::string("ANTHROPIC_API_KEY=") + kApiKey,
                                "ANTHROPIC_BASE_URL=http://127.0.0.1:" + std::to_string(port)}));
  ASSERT_NE(refused.status, 1) << refused.err;
  EXPECT_NE(
      refused.err.find("warning: AI narrative failed (Network unreachable \u2014 cannot connect to Anthropic "
                       "API); using the deterministic narrative"),
      std::string::npos)
      << refused.err;
  EXPECT_EQ(refused.err.find(kApiKey), std::string::npos);
  const Json fallback = testing::read_json_file(file);
  EXPECT_EQ(fallback["narrative"],
            output::generate_narrative(output::ScanEnvelope::from_dict(fallback)).to_dict());

  const auto no_key =
      testing::run_program(CORVANE_EXE, {"narrative", "--ai-narrative", file.string()}, env());
  EXPECT_EQ(no_key.status, 0);
  EXPECT_NE(no_key.err.find("--ai-narrative needs ANTHROPIC_API_KEY"), std::string::npos);
}

// A model reply with terminal escapes (a window title, a screen clear): the
// scan file and every printed narrative hold none, and a file written
// before, whose stored narrative carries them, prints without them.
TEST_F(NarrativeEndToEnd, EscapesOfTheModelNeverReachTheFileOrTheTerminal) {
  Json hostile = parse_json(kReplyText);
  hostile["headline"] = "\x1b]0;owned\x07Model headline\x1b[2J";
  hostile["recommendations"] = Json::array({"\x1b[31mDo this\x1b[0m"});
  aws::sdk::testing::LoopbackServer server;
  server.server().Post("/v1/messages", [&](const httplib::Request&, httplib::Response& res) {
    Json block = Json::object();
    block["type"] = "text";
    block["text"] = hostile.dump();
    res.set_content(Json{{"content", Json::array({block})}}.dump(), "application/json");
  });
  server.start();
  const std::vector<std::string> model = {std::string("ANTHROPIC_API_KEY=") + kApiKey,
                                          "ANTHROPIC_BASE_URL=" + server.url()};

  const fs::path file = scratch_ / "ai.json";
  const auto ai =
      testing::run_program(CORVANE_EXE, {"scan", "--ai-narrative", "--output", file.string()}, env(model));
  ASSERT_NE(ai.status, 1) << ai.err;
  const Json document = testing::read_json_file(file);
  EXPECT_EQ(document["narrative"]["headline"], "Model headline");
  EXPECT_EQ(document["narrative"]["recommendations"], Json::array({"Do this"}));
  EXPECT_EQ(document["narrative"].dump().find("\\u001b"), std::string::npos);

  const auto printed = testing::run_program(CORVANE_EXE, {"narrative", file.string()}, env());
  const auto rewritten =
      testing::run_program(CORVANE_EXE, {"narrative", "--ai-narrative", file.string()}, env(model));
  // The narrative is not covered by the checksum: a file written before
  // this change may hold it raw.
  Json older = document;
  older["narrative"]["headline"] = hostile["headline"];
  const fs::path older_file = scratch_ / "older.json";
  std::ofstream(older_file) << older.dump(2);
  const auto printed_older = testing::run_program(CORVANE_EXE, {"narrative", older_file.string()}, env());
  for (const auto* run : {&printed, &rewritten, &printed_older}) {
    EXPECT_EQ(run->status, 0) << run->err;
    EXPECT_EQ(run->out.rfind("Model headline\n\nModel opening\n\n", 0), 0u) << run->out;
    EXPECT_EQ(run->out.find('\x1b'), std::string::npos) << run->out;
    EXPECT_EQ(run->out.find('\x07'), std::string::npos) << run->out;
  }
}

}  // namespace
}  // namespace corvane
