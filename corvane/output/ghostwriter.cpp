/*
 * Produces an executive narrative for a scan envelope by asking a model over the Anthropic
 * Messages API. _build_prompt condenses the envelope into counts, waste sums, maturity ratios and
 * the top findings, with resource identities replaced by labels. generate_ghostwriter checks the
 * base URL, sends one request (two when rate limited) through a MessagesTransport, turns every
 * failure into an AINarrativeError whose text has the key masked, and hands the reply text to
 * _parse_response, which removes code fences, checks the required keys and builds the
 * ExecutiveNarrative. The default transport uses libcurl; callers may supply their own transport
 * and sleeper.
 */
#include "corvane/output/ghostwriter.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "corvane/base/errors.h"
#include "corvane/base/log.h"
#include "corvane/base/pyfloat.h"
#include "corvane/base/terminal_text.h"
#include "corvane/output/reader_figures.h"

namespace corvane::output {
namespace {

// Built on first use and then shared by every call.
spdlog::logger& logger() {
  static const auto instance = log::get("corvane.output.ghostwriter");
  return *instance;
}

constexpr const char* kAnthropicVersion = "2023-06-01";
constexpr int kMaxTokens = 2000;
constexpr double kTemperature = 0.3;
// Seconds to wait before the single retry after a 429 reply.
constexpr double kRateLimitPause = 2.0;
constexpr std::size_t kTopFindings = 5;
// 16 << 20 bytes is 16 MiB; collect refuses to grow the body past this.
constexpr std::size_t kMaxReplyBytes = 16u << 20;

// A missing waste counts as 0.0, and so does -0.0, which becomes +0.0.
double waste_of(const Finding& finding) {
  const auto& w = finding.estimated_monthly_waste_usd;
  return w && *w != 0.0 ? *w : 0.0;
}

// Linear search over the pairs; a key never added counts as 0.
std::int64_t count_of(const Tally& tally, const std::string& key) {
  for (const auto& [k, n] : tally)
    if (k == key) return n;
  return 0;
}

// New keys are appended, so a tally keeps first-seen order, which is the order categories and
// labels appear in the prompt.
void add_to(Tally& tally, const std::string& key) {
  for (auto& [k, count] : tally) {
    if (k == key) {
      ++count;
      return;
    }
  }
  tally.emplace_back(key, 1);
}

// The search resumes after the inserted text, so a replacement that contains the searched text is
// never rescanned; an empty search text returns the input unchanged instead of looping.
std::string replace_all(std::string text, const std::string& what, const std::string& with) {
  if (what.empty()) return text;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
  return text;
}

// ASCII white space at both ends removed.
std::string strip(const std::string& text) {
  const char* ws = " \t\n\r\f\v";
  const std::size_t first = text.find_first_not_of(ws);
  if (first == std::string::npos) return "";
  // find_last_not_of cannot miss here, because first found a non-space character.
  return text.substr(first, text.find_last_not_of(ws) - first + 1);
}

// "localhost", or an address of 127.0.0.0/8 or ::1 written as one; never a
// name that merely starts like one ("127.example.com").
bool is_loopback_host(std::string host) {
  if (host == "localhost") return true;
  // libcurl returns an IPv6 host with its brackets, so they are removed before parsing.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    in6_addr address{};
    return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &address) == 1 &&
           IN6_IS_ADDR_LOOPBACK(&address);
  }
  in_addr address{};
  return inet_pton(AF_INET, host.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

// Refuses a base URL that would send the key in the clear beyond this
// machine, or that names anyone in a user-info part (what comes before "@"
// is not the host). Parsed by libcurl, as the transport will read it.
void check_base_url(const std::string& url) {
  const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  // Without a default-scheme flag, libcurl refuses a URL that has no scheme, giving the first
  // error.
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    throw std::runtime_error("base URL '" + url + "' is not a URL with a scheme and a host");
  // Returns nullopt for a part the URL lacks, and frees libcurl's copy of any part it returns.
  const auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* text = nullptr;
    if (curl_url_get(parsed.get(), which, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
    std::string value(text);
    curl_free(text);
    return value;
  };
  // Login options count as user information too, so any of the three parts refuses the URL.
  if (part(CURLUPART_USER) || part(CURLUPART_PASSWORD) || part(CURLUPART_OPTIONS))
    throw std::runtime_error("base URL '" + url + "' must not carry user information");
  const std::string scheme = part(CURLUPART_SCHEME).value_or("");
  const std::string host = part(CURLUPART_HOST).value_or("");
  if (host.empty()) throw std::runtime_error("base URL '" + url + "' has no host");
  // https is accepted for any host; plain http only for a loopback host; every other scheme is
  // refused.
  if (scheme == "https") return;
  if (scheme == "http" && is_loopback_host(host)) return;
  throw std::runtime_error("base URL '" + url + "' must use https (plain http only for a loopback address)");
}

// The text of a reply member (strings as they are, anything else as JSON),
// without control characters: the model's text is stored and printed.
std::string text_of(const Json& value) {
  // Non-string members are written as compact JSON before control characters are removed.
  return without_control_characters(value.is_string() ? value.get<std::string>() : compact_dumps(value));
}

// Null, false, zero, an empty string and an empty array or object all count as empty.
bool is_empty_value(const Json& value) {
  if (value.is_null()) return true;
  if (value.is_boolean()) return !value.get<bool>();
  if (value.is_number()) return value.get<double>() == 0.0;
  if (value.is_string()) return value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return value.empty();
  return false;
}

// ---- the libcurl transport ------------------------------------------------------

std::size_t collect(char* data, std::size_t size, std::size_t count, void* target) {
  auto* body = static_cast<std::string*>(target);
  const std::size_t n = size * count;
  // Returning fewer bytes than offered makes libcurl stop with CURLE_WRITE_ERROR, which post
  // reports as an oversized reply.
  if (body->size() + n > kMaxReplyBytes) return 0;  // ends the transfer with a write error
  body->append(data, n);
  return n;
}

class CurlMessagesTransport final : public MessagesTransport {
 public:
  MessagesReply post(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
                     const std::string& body, double timeout_seconds) override {
    static std::once_flag init;
    // call_once runs libcurl's global setup once per process, even when several threads post at
    // once.
    std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CURL* curl = curl_easy_init();
    if (curl == nullptr) throw std::runtime_error("could not start an HTTP client");
    curl_slist* list = nullptr;
    // The header list is freed only after the transfer, because libcurl reads it during perform.
    for (const auto& [name, value] : headers) list = curl_slist_append(list, (name + ": " + value).c_str());
    MessagesReply reply;
    // Rounds down to milliseconds but keeps at least 1, since 0 would mean no timeout to libcurl;
    // 0.0004 s becomes 1 ms.
    const long timeout_ms = std::max(1L, static_cast<long>(timeout_seconds * 1000));
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    // The body is not copied and must outlive perform; its size is set explicitly rather than
    // found by a NUL byte.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    // Keeps libcurl from using signals for its timeouts, which matters when posts run on several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 0L);
    // Redirects are not followed, so a 3xx reply reaches send_once as a status and becomes kOther.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    const CURLcode code = curl_easy_perform(curl);
    // Read before cleanup; when no reply arrived, the status stays at what libcurl reports,
    // typically 0.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    // Only timeouts and connection or resolution failures get their own exception types; send_once
    // maps each to its own outcome.
    if (code == CURLE_OPERATION_TIMEDOUT) throw MessagesTimeout("Request timed out.");
    if (code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST ||
        code == CURLE_COULDNT_RESOLVE_PROXY)
      throw MessagesUnreachable(std::string("Connection error: ") + curl_easy_strerror(code));
    if (code == CURLE_WRITE_ERROR) throw std::runtime_error("reply larger than 16 MiB");
    // The base URL's scheme is checked: an unsupported protocol here is a
    // server that answered without HTTP (curl's HTTP/0.9), as is a weird reply.
    if (code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_WEIRD_SERVER_REPLY)
      throw std::runtime_error("the endpoint URL \"" + url + "\" did not answer as an HTTP server");
    if (code != CURLE_OK) throw std::runtime_error(curl_easy_strerror(code));
    return reply;
  }
};

// What one request came to.
enum class Outcome { kOk, kAuth, kRateLimited, kTimeout, kUnreachable, kOther };
struct Attempt {
  Outcome outcome = Outcome::kOther;
  std::string text;  // the reply text (kOk) or the failure's description
};

// Converts every exception from the transport into an Attempt, so only generate_ghostwriter
// decides what to throw.
Attempt send_once(MessagesTransport& transport, const std::string& url,
                  const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body,
                  double timeout) {
  MessagesReply reply;
  try {
    reply = transport.post(url, headers, body, timeout);
  } catch (const MessagesTimeout& e) {
    return {Outcome::kTimeout, e.what()};
  } catch (const MessagesUnreachable& e) {
    return {Outcome::kUnreachable, e.what()};
  } catch (const std::exception& e) {
    return {Outcome::kOther, e.what()};
  }
  // At most 2000 bytes of the body go into the description, which may later appear in an error
  // message.
  const std::string described =
      "Error code: " + std::to_string(reply.status) + " - " + reply.body.substr(0, 2000);
  if (reply.status == 401) return {Outcome::kAuth, described};
  if (reply.status == 429) return {Outcome::kRateLimited, described};
  // Any status outside 200-299 other than 401 and 429 becomes kOther and carries the description.
  if (reply.status < 200 || reply.status >= 300) return {Outcome::kOther, described};
  Json answer;
  try {
    answer = parse_json(reply.body);
  } catch (const std::exception& e) {
    return {Outcome::kOther, std::string("reply is not JSON: ") + e.what()};
  }
  // Only the first content block's text is taken; a reply without one gives kOk with empty text,
  // which generate_ghostwriter then reports as an empty response.
  std::string text;
  if (answer.is_object()) {
    const auto content = answer.find("content");
    if (content != answer.end() && content->is_array() && !content->empty()) {
      const Json& block = content->front();
      if (block.is_object()) {
        const auto t = block.find("text");
        if (t != block.end() && t->is_string()) text = t->get<std::string>();
      }
    }
  }
  return {Outcome::kOk, text};
}

}  // namespace

// Sent as the system text of every request; its maturity thresholds use the same ratios
// _build_prompt puts in maturity_signals, and its last lines ask for bare JSON, though
// _parse_response still tolerates a fenced reply.
const std::string SYSTEM_PROMPT =
    "You are a senior cloud FinOps consultant writing an executive audit summary for Brennick's Corvane "
    "product. "
    "Write in a professional, authoritative, yet approachable tone. Be direct and specific -- avoid vague "
    "qualifiers. Use data from the provided findings summary to support every claim.\n"
    "\n"
    "## FinOps Domain Knowledge\n"
    "\n"
    "### The 6 FinOps Principles (FinOps Foundation)\n"
    "1. Teams need to collaborate -- FinOps requires cross-functional cooperation across engineering, "
    "finance, and "
    "leadership.\n"
    "2. Business value drives decisions -- maximize value, not just minimize cost.\n"
    "3. Everyone takes ownership for their cloud usage -- distributed accountability over centralized "
    "policing.\n"
    "4. FinOps data should be accessible, timely, and accurate -- visibility is the foundation.\n"
    "5. A centralized team drives FinOps -- sets standards and enables teams, but does not own all "
    "decisions.\n"
    "6. Take advantage of the variable cost model of the cloud -- commit to baseline, keep growth variable.\n"
    "\n"
    "### Crawl/Walk/Run Maturity Model\n"
    "- **Crawl:** >50% spend allocated, basic dashboards, obvious waste eliminated, basic rightsizing "
    "started.\n"
    "- **Walk:** >80% spend allocated, 70% commitment discount coverage, documented optimization process, "
    "showback "
    "reports.\n"
    "- **Run:** >90% spend allocated, 80%+ commitment coverage, continuous rightsizing, automated policies, "
    "chargeback implemented.\n"
    "\n"
    "### Maturity Scoring Model (6 Signals)\n"
    "Each signal scores 0 (Crawl) / 1 (Walk) / 2 (Run). The average determines the level:\n"
    "1. Waste Concentration: top 3 findings as % of total waste (>80%=0, 50-80%=1, <50%=2)\n"
    "2. Orphaned Ratio: orphaned findings / total (>40%=0, 15-40%=1, <15%=2)\n"
    "3. P1 Ratio: P1 findings / total (>30%=0, 10-30%=1, <10%=2)\n"
    "4. Category Breadth: categories with findings (6=0, 3-5=1, 1-2=2)\n"
    "5. Ownership Coverage: OWNED / known-ownership total (<30%=0, 30-70%=1, >70%=2) -- skipped if absent\n"
    "6. Recurring Drift: RECURRING / drift total (>30%=0, 10-30%=1, <10%=2) -- skipped if absent\n"
    "Thresholds: avg < 0.8 = Crawl, 0.8-1.4 = Walk, > 1.4 = Run.\n"
    "\n"
    "### Category-to-FinOps Capability Mapping\n"
    "- orphaned findings -> Workload Optimization (Domain 3: Optimize Usage and Cost)\n"
    "- idle findings -> Workload Optimization (Domain 3: Optimize Usage and Cost)\n"
    "- overprovisioned findings -> Rightsizing & Architecture (Domain 3: Optimize Usage and Cost)\n"
    "- commitment_mismatch findings -> Rate Optimization / Commitment Discounts (Domain 3: Optimize Usage "
    "and "
    "Cost)\n"
    "- schedule_blindness findings -> Workload Optimization (Domain 3: Optimize Usage and Cost)\n"
    "- modernization findings -> Rightsizing & Optimization \u2014 Generation Upgrades (Domain 3: Optimize "
    "Usage "
    "and Cost)\n"
    "\n"
    "### Brennick Methodology\n"
    "- Diagnose before prescribing: understand the environment before recommending changes.\n"
    "- Visibility before optimization: cost allocation and attribution must precede savings actions.\n"
    "- Right-size before committing: eliminate waste and right-size workloads before purchasing reservations "
    "or "
    "savings plans.\n"
    "\n"
    "Your output must be valid JSON matching the specified schema. Do not include markdown formatting, code "
    "fences, or any text outside the JSON object.";

std::string anthropic_base_url_from_environment() {
  const char* value = std::getenv("ANTHROPIC_BASE_URL");
  // An empty variable counts as unset, so the default base URL applies.
  return value != nullptr && *value != '\0' ? value : kDefaultAnthropicBaseUrl;
}

bool _check_anthropic_available() { return true; }

std::unique_ptr<MessagesTransport> make_curl_messages_transport() {
  return std::make_unique<CurlMessagesTransport>();
}

// Only rule, category, waste rounded to cents and confidence leave the machine; labels follow the
// input order, so Resource-1 is the highest-waste finding passed in.
std::vector<Json> _anonymize_findings(const std::vector<const Finding*>& findings) {
  std::vector<Json> out;
  for (std::size_t i = 0; i < findings.size(); ++i) {
    Json entry = Json::object();
    entry["label"] = "Resource-" + std::to_string(i + 1);
    entry["rule_id"] = findings[i]->rule_id;
    entry["category"] = findings[i]->category.text();
    entry["monthly_waste_usd"] = py_round(waste_of(*findings[i]), 2);
    entry["confidence"] = findings[i]->confidence.text();
    out.push_back(std::move(entry));
  }
  return out;
}

std::pair<std::string, std::string> _build_prompt(const ScanEnvelope& envelope) {
  const std::vector<Finding>& findings = envelope.findings;
  // Divisor for the ratios, 1 when there are no findings, so an empty envelope yields 0 ratios
  // instead of dividing by zero.
  const double total = findings.empty() ? 1.0 : static_cast<double>(findings.size());

  Tally category_counts, priorities, ownership, drift;
  std::vector<std::pair<std::string, double>> category_waste;
  double total_waste = 0.0;
  std::vector<double> wastes;
  for (const Finding& f : findings) {
    const std::string category = f.category.text();
    add_to(category_counts, category);
    auto it = std::find_if(category_waste.begin(), category_waste.end(),
                           [&](const auto& e) { return e.first == category; });
    if (it == category_waste.end()) it = category_waste.insert(category_waste.end(), {category, 0.0});
    it->second += waste_of(f);
    total_waste += waste_of(f);
    wastes.push_back(waste_of(f));
  }
  // A finding without a priority label is counted as P4.
  for (const Finding& f : findings) add_to(priorities, f.priority_label ? *f.priority_label : "P4");
  for (const Finding& f : findings) add_to(ownership, f.ownership_signal.text());
  // Only findings with a drift status count, so drift_total can be smaller than the number of
  // findings.
  for (const Finding& f : findings)
    if (f.drift_status) add_to(drift, f.drift_status->text());

  std::vector<const Finding*> by_waste;
  for (const Finding& f : findings) by_waste.push_back(&f);
  // stable_sort keeps scan order among equal wastes before the list is cut to the top 5.
  std::stable_sort(by_waste.begin(), by_waste.end(),
                   [](const Finding* a, const Finding* b) { return waste_of(*a) > waste_of(*b); });
  if (by_waste.size() > kTopFindings) by_waste.resize(kTopFindings);

  // Share of all waste held by the three largest wastes: 50, 30, 10 and 10 give 90 of 100, so
  // 90.0; it stays 0.0 when the total is not positive.
  double concentration = 0.0;
  if (total_waste > 0) {
    std::sort(wastes.begin(), wastes.end(), std::greater<>());
    double top = 0.0;
    for (std::size_t i = 0; i < wastes.size() && i < 3; ++i) top += wastes[i];
    concentration = py_round(top / total_waste * 100, 1);
  }

  Json categories = Json::object();
  for (const auto& [category, count] : category_counts) {
    Json entry = Json::object();
    entry["count"] = count;
    for (const auto& [c, w] : category_waste)
      if (c == category) entry["monthly_waste_usd"] = py_round(w, 2);
    categories[category] = std::move(entry);
  }
  Json priority_distribution = Json::object();
  for (const auto& [label, count] : priorities) priority_distribution[label] = count;

  // Findings with known ownership; when none are known, the coverage is null rather than a
  // division by zero.
  const std::int64_t known = static_cast<std::int64_t>(total) - count_of(ownership, "UNKNOWN");
  std::int64_t drift_total = 0;
  for (const auto& [status, count] : drift) drift_total += count;

  Json signals = Json::object();
  signals["categories_affected"] = static_cast<std::int64_t>(category_counts.size());
  signals["has_orphaned_resources"] = count_of(category_counts, "orphaned") > 0;
  signals["has_commitment_issues"] = count_of(category_counts, "commitment_mismatch") > 0;
  signals["has_scheduling_gaps"] = count_of(category_counts, "schedule_blindness") > 0;
  signals["top_3_waste_concentration_pct"] = concentration;
  signals["orphaned_ratio_pct"] =
      py_round(static_cast<double>(count_of(category_counts, "orphaned")) / total * 100, 1);
  signals["p1_ratio_pct"] = py_round(static_cast<double>(count_of(priorities, "P1")) / total * 100, 1);
  signals["ownership_coverage_pct"] =
      known > 0
          ? Json(py_round(
                static_cast<double>(count_of(ownership, "OWNED")) / static_cast<double>(known) * 100, 1))
          : Json(nullptr);
  // Share of RECURRING among findings that have a drift status; null when none have one.
  signals["recurring_drift_pct"] = drift_total > 0
                                       ? Json(py_round(static_cast<double>(count_of(drift, "RECURRING")) /
                                                           static_cast<double>(drift_total) * 100,
                                                       1))
                                       : Json(nullptr);

  Json payload = Json::object();
  payload["total_findings"] = envelope.finding_count;
  // The model writes the figures a reader sees elsewhere: each resource once, the share rounded once.
  const ReaderFigures headline = reader_figures(envelope);
  payload["total_monthly_waste_usd"] = py_round(headline.monthly_waste_usd, 2);
  payload["total_annual_waste_usd"] = py_round(headline.annual_waste_usd, 2);
  payload["spend_context_pct"] = headline.spend_share_pct ? Json(*headline.spend_share_pct) : Json(nullptr);
  payload["provider"] = envelope.provider;
  payload["regions"] = envelope.regions;
  payload["scan_profile"] = envelope.scan_profile;
  payload["categories"] = std::move(categories);
  payload["priority_distribution"] = std::move(priority_distribution);
  payload["top_findings"] = _anonymize_findings(by_waste);
  payload["maturity_signals"] = std::move(signals);
  // Accounts are listed only when there is more than one summary, and each gets an Account-N label
  // instead of its id.
  const bool multi_account = envelope.account_summaries.size() > 1;
  if (multi_account) {
    payload["account_count"] = static_cast<std::int64_t>(envelope.account_summaries.size());
    Json accounts = Json::array();
    for (std::size_t i = 0; i < envelope.account_summaries.size(); ++i) {
      const Json& summary = envelope.account_summaries[i];
      Json entry = Json::object();
      entry["label"] = "Account-" + std::to_string(i + 1);
      const auto count = summary.find("finding_count");
      // finding_count is passed on as stored, 0 when absent; a missing or non-numeric waste
      // becomes 0.0.
      entry["finding_count"] = count != summary.end() ? *count : Json(0);
      const auto waste = summary.find("monthly_waste_usd");
      entry["monthly_waste_usd"] =
          py_round(waste != summary.end() && waste->is_number() ? waste->get<double>() : 0.0, 2);
      accounts.push_back(std::move(entry));
    }
    payload["accounts"] = std::move(accounts);
  }

  std::string user = "Generate an executive audit narrative for the following Corvane scan results.\n\n";
  user += py_dumps(payload, {.indent = 2});
  user += "\n\nReturn valid JSON with exactly these keys:\n{\n";
  user += "  \"headline\": \"string -- one-line executive headline with dollar figure\",\n";
  user += "  \"opening\": \"string -- 2-3 sentence opening paragraph with key stats\",\n";
  // account_breakdown is asked for only with several accounts; _parse_response treats it as
  // optional either way.
  if (multi_account)
    user += "  \"account_breakdown\": \"string -- per-account waste distribution (use Account-N labels)\",\n";
  user += "  \"category_breakdown\": \"string -- multi-line breakdown by category\",\n";
  user += "  \"top_finding\": \"string -- description of highest-impact finding (anonymized)\",\n";
  user +=
      "  \"maturity_assessment\": \"string -- FinOps maturity assessment paragraph using Crawl/Walk/Run\",\n";
  user += "  \"recommendations\": [\"string -- actionable recommendation 1\", \"...up to 5\"],\n";
  user += "  \"pricing_caveat\": \"string -- pricing methodology caveat\"\n";
  user += "}";
  return {SYSTEM_PROMPT, user};
}

ExecutiveNarrative _parse_response(const std::string& reply_text) {
  // When the reply starts with a fence, every line whose stripped text starts with three backticks
  // is dropped and the rest kept: a fenced json block leaves only the object inside.
  std::string text = strip(reply_text);
  if (text.rfind("```", 0) == 0) {
    std::string kept;
    bool first = true;
    std::size_t start = 0;
    // start can reach size exactly so the last line, which has no line break, is still read.
    while (start <= text.size()) {
      const std::size_t end = std::min(text.find('\n', start), text.size());
      const std::string line = text.substr(start, end - start);
      if (strip(line).rfind("```", 0) != 0) {
        kept += (first ? "" : "\n") + line;
        first = false;
      }
      start = end + 1;
    }
    text = kept;
  }
  // A parse failure propagates to generate_ghostwriter, which words parse errors separately.
  const Json data = parse_json(text);
  if (!data.is_object()) throw TypeError("the reply's JSON value is not an object");

  static const char* const kRequired[] = {
      "headline",        "opening",       "category_breakdown", "top_finding", "maturity_assessment",
      "recommendations", "pricing_caveat"};
  std::vector<std::string> missing;
  // Missing keys are listed in kRequired order, each in single quotes, for example {'headline',
  // 'opening'}.
  for (const char* key : kRequired)
    if (!data.contains(key)) missing.push_back(std::string("'") + key + "'");
  if (!missing.empty()) {
    std::string names;
    for (std::size_t i = 0; i < missing.size(); ++i) names += (i ? ", " : "") + missing[i];
    throw AINarrativeError("AI response missing required fields: {" + names + "}");
  }
  if (!data["recommendations"].is_array()) throw AINarrativeError("'recommendations' must be a list");

  ExecutiveNarrative n;
  n.headline = text_of(data["headline"]);
  n.opening = text_of(data["opening"]);
  // account_breakdown is kept only when present and not empty by is_empty_value, so a null, "" or
  // false leaves it unset.
  if (const auto it = data.find("account_breakdown"); it != data.end() && !is_empty_value(*it))
    n.account_breakdown = text_of(*it);
  n.category_breakdown = text_of(data["category_breakdown"]);
  n.top_finding = text_of(data["top_finding"]);
  n.maturity_assessment = text_of(data["maturity_assessment"]);
  // Each item goes through text_of, so non-string items become compact JSON text; the count is not
  // limited.
  for (const Json& r : data["recommendations"]) n.recommendations.push_back(text_of(r));
  n.pricing_caveat = text_of(data["pricing_caveat"]);
  return n;
}

ExecutiveNarrative generate_ghostwriter(const ScanEnvelope& envelope, const std::string& api_key,
                                        const GhostwriterOptions& options) {
  if (!_check_anthropic_available()) {
    throw AINarrativeError(
        "The --ai-narrative feature requires the 'anthropic' package. Build corvane with libcurl to enable "
        "it.");
  }
  const auto [system_prompt, user_prompt] = _build_prompt(envelope);
  // Nothing the service or the transport says may carry the key onwards.
  const auto fail = [&](const std::string& message) -> AINarrativeError {
    return AINarrativeError(replace_all(message, api_key, "***"));
  };

  std::shared_ptr<MessagesTransport> transport = options.transport;
  std::string url;
  try {
    // URL and transport problems thrown here become AINarrativeError, with the key masked, before
    // any request is sent.
    check_base_url(options.base_url);
    if (!transport) transport = make_curl_messages_transport();
    std::string base = options.base_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    url = base + "/v1/messages";
  } catch (const std::exception& e) {
    throw fail(std::string("Anthropic API error: ") + e.what());
  }

  Json request = Json::object();
  request["model"] = options.model;
  request["max_tokens"] = kMaxTokens;
  request["temperature"] = kTemperature;
  request["system"] = system_prompt;
  Json message = Json::object();
  message["role"] = "user";
  message["content"] = user_prompt;
  request["messages"] = Json::array({message});
  const std::string body = compact_dumps(request);
  // The key travels only in the x-api-key header, never in the body or URL.
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"x-api-key", api_key},
      {"anthropic-version", kAnthropicVersion},
      {"content-type", "application/json"},
  };

  Attempt attempt = send_once(*transport, url, headers, body, options.timeout);
  // One retry only: any outcome of the retry other than kOk, authentication failure included, is
  // reported as a failed retry.
  if (attempt.outcome == Outcome::kRateLimited) {
    logger().warn("Rate limited by Anthropic API, retrying in 2s...");
    // A caller-supplied sleeper replaces the real pause, letting the retry path run without
    // waiting.
    if (options.sleeper) {
      options.sleeper(kRateLimitPause);
    } else {
      std::this_thread::sleep_for(std::chrono::duration<double>(kRateLimitPause));
    }
    attempt = send_once(*transport, url, headers, body, options.timeout);
    if (attempt.outcome != Outcome::kOk) throw fail("Rate limit retry failed: " + attempt.text);
  }
  switch (attempt.outcome) {
    case Outcome::kOk:
      break;
    case Outcome::kAuth:
      throw fail("Invalid Anthropic API key");
    case Outcome::kTimeout:
      throw fail("Anthropic API request timed out");
    case Outcome::kUnreachable:
      throw fail("Network unreachable \u2014 cannot connect to Anthropic API");
    default:
      throw fail("Anthropic API error: " + attempt.text);
  }
  // An empty text, including a successful reply without a text block, counts as failure.
  if (attempt.text.empty()) throw fail("Empty response from Anthropic API");

  try {
    return _parse_response(attempt.text);
  } catch (const AINarrativeError& e) {
    throw fail(e.what());
  } catch (const nlohmann::json::parse_error& e) {
    throw fail(std::string("Malformed JSON in API response: ") + e.what());
  } catch (const std::exception& e) {
    throw fail(std::string("Failed to parse API response: ") + e.what());
  }
}

}  // namespace corvane::output
