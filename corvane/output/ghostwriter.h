// The model-written executive narrative: the Anthropic Messages API writes
// the same ExecutiveNarrative record as the deterministic generator, from
// aggregated and anonymised scan figures only. No resource id, account id or
// name, tenant, tag or ARN leaves the process.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "corvane/base/json.h"
#include "corvane/core/finding.h"
#include "corvane/output/manifest.h"
#include "corvane/output/narrative.h"

namespace corvane::output {

// Raised when AI narrative generation fails for any reason. Its message
// never carries the API key.
class AINarrativeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

extern const std::string SYSTEM_PROMPT;
inline constexpr const char* kDefaultNarrativeModel = "claude-sonnet-4-20250514";
inline constexpr double kDefaultNarrativeTimeout = 30.0;
inline constexpr const char* kDefaultAnthropicBaseUrl = "https://api.anthropic.com";

// One HTTP exchange with the Messages service.
struct MessagesReply {
  long status = 0;
  std::string body;
};

// Carries one POST. Throws MessagesTimeout when the time-out passed and
// MessagesUnreachable when no connection could be made; any other transport
// failure as std::runtime_error. Implementations must not log the headers.
class MessagesTransport {
 public:
  virtual ~MessagesTransport() = default;
  virtual MessagesReply post(const std::string& url,
                             const std::vector<std::pair<std::string, std::string>>& headers,
                             const std::string& body, double timeout_seconds) = 0;
};

class MessagesTimeout : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class MessagesUnreachable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// libcurl: TLS always verified, verbose off, the whole request bounded by
// the time-out.
std::unique_ptr<MessagesTransport> make_curl_messages_transport();

struct GhostwriterOptions {
  std::string model = kDefaultNarrativeModel;
  double timeout = kDefaultNarrativeTimeout;
  // Scheme and host of the service. Plain http is accepted only for a
  // loopback host (tests), so the key never crosses a network in the clear.
  std::string base_url = kDefaultAnthropicBaseUrl;
  // The pause before the one repeat after rate limiting (seconds).
  std::function<void(double)> sleeper;
  // Absent: libcurl.
  std::shared_ptr<MessagesTransport> transport;
};

// The base URL from ANTHROPIC_BASE_URL, else the service's own.
std::string anthropic_base_url_from_environment();

// True: the service client is built in.
bool _check_anthropic_available();

// The five top findings' neutral summaries, in the order given.
std::vector<Json> _anonymize_findings(const std::vector<const Finding*>& findings);

// SYSTEM_PROMPT and the user prompt holding the anonymised payload and the
// reply contract. Only reads the envelope.
std::pair<std::string, std::string> _build_prompt(const ScanEnvelope& envelope);

// The narrative of one reply text (bare JSON or inside a code fence). Throws
// AINarrativeError for missing required members or non-list
// recommendations, nlohmann::json::parse_error for text that is not JSON,
// TypeError for JSON that is not an object.
ExecutiveNarrative _parse_response(const std::string& text);

// One request (two after rate limiting) and the narrative of the reply.
// Every failure is an AINarrativeError with the texts of its kind.
ExecutiveNarrative generate_ghostwriter(const ScanEnvelope& envelope, const std::string& api_key,
                                        const GhostwriterOptions& options = {});

}  // namespace corvane::output
