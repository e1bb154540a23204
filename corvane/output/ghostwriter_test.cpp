// The model-written narrative: the anonymised prompt, the reply parser, the
// failure texts over a scripted transport, and the libcurl transport against
// a fake Messages server on loopback.
#include "corvane/output/ghostwriter.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/base/errors.h"
#include "corvane/base/log.h"
#include "corvane/providers/aws/sdk/test_server.h"
#include "tests/support/not_http_server.h"

namespace corvane::output {
namespace {

using aws::sdk::testing::LoopbackServer;

constexpr const char* kKey = "sk-ant-test-0123456789";

Finding finding(const std::string& rule_id, Category category, std::optional<double> waste,
                const std::string& resource_id, std::optional<std::string> priority = std::nullopt) {
  return Finding({.tenant_id = "tenant-secret",
                  .cloud = Cloud::AWS,
                  .account_id = "999988887777",
                  .region = "ap-southeast-2",
                  .resource_id = resource_id,
                  .resource_type = "ec2:volume",
                  .rule_id = rule_id,
                  .category = category,
                  .confidence = Confidence::HIGH,
                  .tags = Json{{"Owner", "alice@example.com"}},
                  .blast_radius = BlastRadiusLevel::LOW,
                  .account_name = "payments-prod",
                  .estimated_monthly_waste_usd = waste,
                  .ownership_signal = OwnershipSignal::OWNED,
                  .priority_label = priority});
}

ScanEnvelope small_envelope(bool two_accounts) {
  std::vector<Finding> findings = {
      finding("AWS-EBS-001", Category::ORPHANED, 10.0, "vol-0secret1", "P1"),
      finding("AWS-NGW-001", Category::IDLE, 30.0,
              "arn:aws:ec2:ap-southeast-2:999988887777:natgateway/nat-1"),
      finding("AWS-EBS-001", Category::ORPHANED, 10.0, "vol-0secret3"),
      finding("AWS-SNAP-001", Category::ORPHANED, 0.5, "snap-0secret4"),
  };
  ScanEnvelopeOptions options;
  if (two_accounts) {
    options.account_summaries = {
        parse_json(R"({"account_id": "999988887777", "account_name": "payments-prod", "finding_count": 3,
                       "monthly_waste_usd": 40.123})"),
        parse_json(R"({"account_id": "111122223333", "account_name": "sandbox"})"),
    };
  }
  return ScanEnvelope("tenant-secret", "aws", {"eu-west-1"}, "quick", std::move(findings), options);
}

std::string payload_of(const std::string& user_prompt) {
  const std::string head =
      "Generate an executive audit narrative for the following Corvane scan results.\n\n";
  const auto end = user_prompt.find("\n\nReturn valid JSON with exactly these keys:\n{\n");
  EXPECT_EQ(user_prompt.rfind(head, 0), 0u);
  return user_prompt.substr(head.size(), end - head.size());
}

TEST(Ghostwriter, PromptCarriesOnlyAnonymisedAggregates) {
  const auto [system, user] = _build_prompt(small_envelope(false));
  EXPECT_EQ(system, SYSTEM_PROMPT);
  EXPECT_EQ(std::count(SYSTEM_PROMPT.begin(), SYSTEM_PROMPT.end(), '\n'), 40);
  EXPECT_EQ(payload_of(user), R"({
  "total_findings": 4,
  "total_monthly_waste_usd": 50.5,
  "total_annual_waste_usd": 606.0,
  "spend_context_pct": null,
  "provider": "aws",
  "regions": [
    "eu-west-1"
  ],
  "scan_profile": "quick",
  "categories": {
    "orphaned": {
      "count": 3,
      "monthly_waste_usd": 20.5
    },
    "idle": {
      "count": 1,
      "monthly_waste_usd": 30.0
    }
  },
  "priority_distribution": {
    "P1": 1,
    "P4": 3
  },
  "top_findings": [
    {
      "label": "Resource-1",
      "rule_id": "AWS-NGW-001",
      "category": "idle",
      "monthly_waste_usd": 30.0,
      "confidence": "HIGH"
    },
    {
      "label": "Resource-2",
      "rule_id": "AWS-EBS-001",
      "category": "orphaned",
      "monthly_waste_usd": 10.0,
      "confidence": "HIGH"
    },
    {
      "label": "Resource-3",
      "rule_id": "AWS-EBS-001",
      "category": "orphaned",
      "monthly_waste_usd": 10.0,
      "confidence": "HIGH"
    },
    {
      "label": "Resource-4",
      "rule_id": "AWS-SNAP-001",
      "category": "orphaned",
      "monthly_waste_usd": 0.5,
      "confidence": "HIGH"
    }
  ],
  "maturity_signals": {
    "categories_affected": 2,
    "has_orphaned_resources": true,
    "has_commitment_issues": false,
    "has_scheduling_gaps": false,
    "top_3_waste_concentration_pct": 99.0,
    "orphaned_ratio_pct": 75.0,
    "p1_ratio_pct": 25.0,
    "ownership_coverage_pct": 100.0,
    "recurring_drift_pct": null
  }
})");
  EXPECT_EQ(
      user.substr(user.find("\n\nReturn valid JSON")),
      "\n\nReturn valid JSON with exactly these keys:\n{\n"
      "  \"headline\": \"string -- one-line executive headline with dollar figure\",\n"
      "  \"opening\": \"string -- 2-3 sentence opening paragraph with key stats\",\n"
      "  \"category_breakdown\": \"string -- multi-line breakdown by category\",\n"
      "  \"top_finding\": \"string -- description of highest-impact finding (anonymized)\",\n"
      "  \"maturity_assessment\": \"string -- FinOps maturity assessment paragraph using Crawl/Walk/Run\",\n"
      "  \"recommendations\": [\"string -- actionable recommendation 1\", \"...up to 5\"],\n"
      "  \"pricing_caveat\": \"string -- pricing methodology caveat\"\n}");

  const auto [unused, multi] = _build_prompt(small_envelope(true));
  const Json payload = parse_json(payload_of(multi));
  EXPECT_EQ(payload["account_count"], 2);
  EXPECT_EQ(
      payload["accounts"].dump(),
      R"([{"label":"Account-1","finding_count":3,"monthly_waste_usd":40.12},{"label":"Account-2","finding_count":0,"monthly_waste_usd":0.0}])");
  EXPECT_NE(multi.find("  \"account_breakdown\": \"string -- per-account waste distribution (use Account-N "
                       "labels)\",\n"),
            std::string::npos);
  for (const std::string secret :
       {"999988887777", "111122223333", "payments-prod", "sandbox", "tenant-secret", "vol-0secret",
        "snap-0secret", "arn:aws", "alice", "Owner", "ap-southeast-2"}) {
    EXPECT_EQ(multi.find(secret), std::string::npos) << secret;
  }
}

TEST(Ghostwriter, EmptyEnvelopeDividesByOne) {
  const auto [system, user] = _build_prompt(ScanEnvelope("t", "aws", {}, "quick", {}, ScanEnvelopeOptions{}));
  const Json signals = parse_json(payload_of(user))["maturity_signals"];
  EXPECT_EQ(
      signals.dump(),
      R"({"categories_affected":0,"has_orphaned_resources":false,"has_commitment_issues":false,"has_scheduling_gaps":false,"top_3_waste_concentration_pct":0.0,"orphaned_ratio_pct":0.0,"p1_ratio_pct":0.0,"ownership_coverage_pct":0.0,"recurring_drift_pct":null})");
}

constexpr const char* kReply =
    R"({"headline": "H", "opening": "O", "category_breakdown": "C", "top_finding": "T",
        "maturity_assessment": "M", "recommendations": ["r1", 2, "r3"], "pricing_caveat": "P", "extra": 1})";

TEST(Ghostwriter, ParserAcceptsBareAndFencedReplies) {
  const ExecutiveNarrative bare = _parse_response(std::string("\n  ") + kReply + "  \n");
  EXPECT_EQ(bare.headline, "H");
  EXPECT_EQ(bare.recommendations, (std::vector<std::string>{"r1", "2", "r3"}));
  EXPECT_FALSE(bare.account_breakdown);
  EXPECT_EQ(_parse_response(std::string("```json\n") + kReply + "\n```"), bare);

  Json with_accounts = parse_json(kReply);
  with_accounts["account_breakdown"] = "A";
  EXPECT_EQ(_parse_response(with_accounts.dump()).account_breakdown, "A");
  with_accounts["account_breakdown"] = "";
  EXPECT_FALSE(_parse_response(with_accounts.dump()).account_breakdown);

  struct Bad {
    std::string text;
    std::string message;  // empty: not an AINarrativeError
  };
  const std::vector<Bad> bad = {
      {R"({"headline": "H"})",
       "AI response missing required fields: {'opening', 'category_breakdown', 'top_finding', "
       "'maturity_assessment', 'recommendations', 'pricing_caveat'}"},
      {R"({"headline": "H", "opening": "O", "category_breakdown": "C", "top_finding": "T",
          "maturity_assessment": "M", "recommendations": "one", "pricing_caveat": "P"})",
       "'recommendations' must be a list"},
      {"Here you go: " + std::string(kReply), ""},
      {std::string(kReply) + "\n```", ""},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.text);
    if (b.message.empty()) {
      EXPECT_THROW(_parse_response(b.text), nlohmann::json::parse_error);
    } else {
      try {
        _parse_response(b.text);
        ADD_FAILURE() << "no error";
      } catch (const AINarrativeError& e) {
        EXPECT_EQ(std::string(e.what()), b.message);
      }
    }
  }
  EXPECT_THROW(_parse_response("[1, 2]"), TypeError);
}

// Answers each post from a script and records what was sent.
class ScriptedTransport final : public MessagesTransport {
 public:
  struct Step {
    long status = 200;
    std::string body;
    int raise = 0;  // 1: time-out, 2: unreachable
  };
  explicit ScriptedTransport(std::deque<Step> steps) : steps_(std::move(steps)) {}
  void add(Step step) { steps_.push_back(std::move(step)); }
  MessagesReply post(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
                     const std::string& body, double timeout_seconds) override {
    urls.push_back(url);
    bodies.push_back(body);
    sent_headers = headers;
    timeouts.push_back(timeout_seconds);
    const Step step = steps_.front();
    steps_.pop_front();
    if (step.raise == 1) throw MessagesTimeout("Request timed out.");
    if (step.raise == 2) throw MessagesUnreachable("Connection error.");
    return {step.status, step.body};
  }
  std::vector<std::string> urls, bodies;
  std::vector<std::pair<std::string, std::string>> sent_headers;
  std::vector<double> timeouts;

 private:
  std::deque<Step> steps_;
};

std::string reply_body(const std::string& text) {
  Json block = Json::object();
  block["type"] = "text";
  block["text"] = text;
  return Json{{"content", Json::array({block})}}.dump();
}

TEST(Ghostwriter, FailuresCarryTheirTextsAndRateLimitIsRepeatedOnce) {
  const ScanEnvelope envelope = small_envelope(false);
  using Step = ScriptedTransport::Step;
  struct Case {
    const char* name;
    std::deque<Step> steps;
    std::string error;  // empty: success
    std::size_t requests;
  };
  const std::string limited = R"({"type":"error","error":{"type":"rate_limit_error"}})";
  const std::vector<Case> cases = {
      {"answer", {{200, reply_body(kReply)}}, "", 1},
      {"fenced answer", {{200, reply_body(std::string("```json\n") + kReply + "\n```")}}, "", 1},
      {"bad key", {{401, R"({"error":{"type":"authentication_error"}})"}}, "Invalid Anthropic API key", 1},
      {"limited then answered", {{429, limited}, {200, reply_body(kReply)}}, "", 2},
      {"limited twice",
       {{429, limited}, {429, limited}},
       "Rate limit retry failed: Error code: 429 - " + limited,
       2},
      {"limited then timed out",
       {{429, limited}, {0, "", 1}},
       "Rate limit retry failed: Request timed out.",
       2},
      {"timed out", {{0, "", 1}}, "Anthropic API request timed out", 1},
      {"unreachable", {{0, "", 2}}, "Network unreachable \u2014 cannot connect to Anthropic API", 1},
      {"server error", {{500, "boom"}}, "Anthropic API error: Error code: 500 - boom", 1},
      {"no content", {{200, R"({"content": []})"}}, "Empty response from Anthropic API", 1},
      {"empty text", {{200, reply_body("")}}, "Empty response from Anthropic API", 1},
      {"prose", {{200, reply_body("Sure! {}")}}, "Malformed JSON in API response: ", 1},
      {"array", {{200, reply_body("[]")}}, "Failed to parse API response: ", 1},
      {"missing field",
       {{200, reply_body(R"({"headline": "H", "opening": "O", "category_breakdown": "C",
          "top_finding": "T", "maturity_assessment": "M", "recommendations": []})")}},
       "AI response missing required fields: {'pricing_caveat'}",
       1},
      {"key echoed",
       {{400, std::string("bad key ") + kKey}},
       "Anthropic API error: Error code: 400 - bad key ***",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto transport = std::make_shared<ScriptedTransport>(c.steps);
    std::vector<double> pauses;
    GhostwriterOptions options;
    options.transport = transport;
    options.sleeper = [&](double s) { pauses.push_back(s); };
    log::Capture capture;
    try {
      const ExecutiveNarrative n = generate_ghostwriter(envelope, kKey, options);
      EXPECT_TRUE(c.error.empty()) << "no error";
      EXPECT_EQ(n.headline, "H");
    } catch (const AINarrativeError& e) {
      EXPECT_EQ(std::string(e.what()).substr(0, c.error.size()), c.error);
      EXPECT_EQ(std::string(e.what()).find(kKey), std::string::npos);
    }
    EXPECT_EQ(transport->bodies.size(), c.requests);
    const bool limited_first = c.steps.front().status == 429;
    EXPECT_EQ(pauses, limited_first ? std::vector<double>{2.0} : std::vector<double>{});
    EXPECT_EQ(capture.contains(spdlog::level::warn, "Rate limited by Anthropic API, retrying in 2s..."),
              limited_first);
    if (transport->bodies.size() == 2) {
      EXPECT_EQ(transport->bodies[0], transport->bodies[1]);
    }
  }
}

TEST(Ghostwriter, RequestCarriesTheModelSettingsAndKeyOnlyInItsHeader) {
  auto transport =
      std::make_shared<ScriptedTransport>(std::deque<ScriptedTransport::Step>{{200, reply_body(kReply)}});
  GhostwriterOptions options;
  options.transport = transport;
  options.base_url = "http://127.0.0.1:9/";
  generate_ghostwriter(small_envelope(false), kKey, options);
  EXPECT_EQ(transport->urls[0], "http://127.0.0.1:9/v1/messages");
  EXPECT_EQ(transport->timeouts[0], 30.0);
  const Json request = parse_json(transport->bodies[0]);
  EXPECT_EQ(request["model"], "claude-sonnet-4-20250514");
  EXPECT_EQ(request["max_tokens"], 2000);
  EXPECT_EQ(request["temperature"], 0.3);
  EXPECT_EQ(request["system"], SYSTEM_PROMPT);
  EXPECT_EQ(request["messages"].size(), 1u);
  EXPECT_EQ(request["messages"][0]["role"], "user");
  EXPECT_EQ(transport->bodies[0].find(kKey), std::string::npos);
  EXPECT_EQ(transport->sent_headers[0], (std::pair<std::string, std::string>{"x-api-key", kKey}));

  // Plain http beyond loopback would send the key in the clear, and a
  // user-info part hides the real host: refused before any request.
  for (const std::string url :
       {"http://api.example.com", "ftp://127.0.0.1", "api.anthropic.com", "http://127.0.0.1@10.255.255.1:9/",
        "http://127.example.com/", "http://127.0.0.1.example.com/", "http://localhost.example.com/",
        "http://u:p@127.0.0.1:9/", "https://api.anthropic.com@example.com/", "http://[::1]@10.0.0.1/",
        "http://[::2]/"}) {
    options.base_url = url;
    EXPECT_THROW(generate_ghostwriter(small_envelope(false), kKey, options), AINarrativeError) << url;
  }
  EXPECT_EQ(transport->bodies.size(), 1u);
  for (const std::string url :
       {"http://localhost:9", "http://[::1]:9/", "http://127.1.2.3:9", "https://x.test"}) {
    transport->add({200, reply_body(kReply)});
    options.base_url = url;
    EXPECT_NO_THROW(generate_ghostwriter(small_envelope(false), kKey, options)) << url;
  }
}

// The model's text is outside text: what it holds of terminal control is
// gone before the narrative is stored or printed; line breaks stay.
TEST(Ghostwriter, ControlCharactersOfTheReplyAreRemoved) {
  Json reply = parse_json(kReply);
  reply["headline"] = "\x1b]0;owned\x07Save \x1b[2J$40\r/mo\x07";
  reply["opening"] = "line one\nline\ttwo\xc2\x9b";
  reply["recommendations"] = Json::array({"\x1b[31mred\x1b[0m"});
  const ExecutiveNarrative n = _parse_response(reply.dump());
  EXPECT_EQ(n.headline, "Save $40/mo");
  EXPECT_EQ(n.opening, "line one\nline\ttwo");
  EXPECT_EQ(n.recommendations, std::vector<std::string>{"red"});
  EXPECT_EQ(n.full_text().find('\x1b'), std::string::npos);
}

TEST(Ghostwriter, CurlTransportAgainstALoopbackServer) {
  LoopbackServer server;
  std::mutex lock;
  std::condition_variable released;
  bool release = false;
  std::vector<std::string> keys;
  server.server().Post("/v1/messages", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard guard(lock);
    keys.push_back(req.get_header_value("x-api-key"));
    res.set_content(reply_body(kReply), "application/json");
  });
  server.server().Post("/slow/v1/messages", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock guard(lock);
    released.wait_for(guard, std::chrono::seconds(5), [&] { return release; });
    res.set_content(reply_body(kReply), "application/json");
  });
  server.start();

  GhostwriterOptions options;
  options.base_url = server.url();
  EXPECT_EQ(generate_ghostwriter(small_envelope(true), kKey, options).headline, "H");
  EXPECT_EQ(keys, std::vector<std::string>{kKey});

  options.base_url = server.url() + "/slow";
  options.timeout = 0.2;
  try {
    generate_ghostwriter(small_envelope(false), kKey, options);
    ADD_FAILURE() << "no time-out";
  } catch (const AINarrativeError& e) {
    EXPECT_STREQ(e.what(), "Anthropic API request timed out");
  }
  {
    std::lock_guard guard(lock);
    release = true;
  }
  released.notify_all();

  // A user-info part naming the server itself is refused before connecting:
  // the server sees nothing.
  for (const std::string& url : {"http://u@127.0.0.1:" + std::to_string(server.port()) + "/",
                                 "http://127.0.0.1:" + std::to_string(server.port()) +
                                     "@127.0.0.1:" + std::to_string(server.port()) + "/"}) {
    options.base_url = url;
    options.timeout = 5;
    EXPECT_THROW(generate_ghostwriter(small_envelope(false), kKey, options), AINarrativeError) << url;
  }
  {
    std::lock_guard guard(lock);
    EXPECT_EQ(keys, std::vector<std::string>{kKey});
  }

  const int port = server.port();
  server.stop();
  options.base_url = "http://127.0.0.1:" + std::to_string(port);
  options.timeout = 5;
  try {
    generate_ghostwriter(small_envelope(false), kKey, options);
    ADD_FAILURE() << "no connection error";
  } catch (const AINarrativeError& e) {
    EXPECT_STREQ(e.what(), "Network unreachable \u2014 cannot connect to Anthropic API");
  }
}

// A base address whose server answers in another protocol is said to be no
// HTTP server, by its address, in place of curl's "Unsupported protocol".
TEST(Ghostwriter, AServerThatIsNoHttpServerIsSaidToBeOne) {
  const corvane::testing::NotHttpServer server;
  GhostwriterOptions options;
  options.base_url = server.url();
  options.timeout = 5;
  try {
    generate_ghostwriter(small_envelope(false), kKey, options);
    ADD_FAILURE() << "no error";
  } catch (const AINarrativeError& e) {
    EXPECT_EQ(std::string(e.what()), "Anthropic API error: the endpoint URL \"" + server.url() +
                                         "/v1/messages\" did not answer as an HTTP server");
  }
}

}  // namespace
}  // namespace corvane::output
