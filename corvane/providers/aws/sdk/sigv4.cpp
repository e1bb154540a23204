#include "corvane/providers/aws/sdk/sigv4.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <map>
#include <stdexcept>

#include "corvane/base/digest.h"

namespace corvane::aws::sdk::sigv4 {
namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Trims both ends and collapses runs of spaces, as the canonical form asks.
std::string canonical_header_value(const std::string& value) {
  std::string out;
  bool pending_space = false;
  for (char c : value) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out += c;
  }
  return out;
}

bool unsigned_header(const std::string& lower_name) {
  static const char* const kSkipped[] = {"authorization",
                                         "user-agent",
                                         "expect",
                                         "x-amzn-trace-id",
                                         "connection",
                                         "transfer-encoding",
                                         "content-length",
                                         "keep-alive",
                                         "proxy-authorization",
                                         "te",
                                         "upgrade"};
  for (const char* name : kSkipped)
    if (lower_name == name) return true;
  return false;
}

// The Host header value an HTTP client sends for that endpoint.
std::string host_of(const std::string& endpoint) {
  std::string rest = endpoint;
  bool https = true;
  if (auto pos = rest.find("://"); pos != std::string::npos) {
    https = lower(rest.substr(0, pos)) == "https";
    rest = rest.substr(pos + 3);
  }
  if (auto slash = rest.find('/'); slash != std::string::npos) rest = rest.substr(0, slash);
  // Drop a default port, as clients leave it out of Host.
  auto colon = rest.rfind(':');
  if (colon != std::string::npos && rest.find(']', colon) == std::string::npos) {
    std::string port = rest.substr(colon + 1);
    if ((https && port == "443") || (!https && port == "80")) rest = rest.substr(0, colon);
  }
  return lower(rest);
}

std::string hmac_hex(const std::string& key, const std::string& data) {
  return hex_lower(hmac_sha256_raw(key, data));
}

struct Headers {
  std::string canonical;
  std::string signed_list;
};

// Canonical headers over the names in `only` (lower-case) when given, else
// over every signable header.
Headers canonical_headers(const HttpRequest& request, const std::vector<std::string>* only) {
  std::map<std::string, std::vector<std::string>> by_name;
  bool has_host = false;
  for (const auto& [name, value] : request.headers) {
    std::string key = lower(name);
    if (only) {
      if (std::find(only->begin(), only->end(), key) == only->end()) continue;
    } else if (unsigned_header(key)) {
      continue;
    }
    if (key == "host") has_host = true;
    by_name[key].push_back(canonical_header_value(value));
  }
  bool want_host = !only || std::find(only->begin(), only->end(), "host") != only->end();
  if (!has_host && want_host) by_name["host"].push_back(host_of(request.endpoint));
  Headers out;
  for (const auto& [name, values] : by_name) {
    out.canonical += name + ":";
    for (size_t i = 0; i < values.size(); ++i) out.canonical += (i ? "," : "") + values[i];
    out.canonical += "\n";
    if (!out.signed_list.empty()) out.signed_list += ";";
    out.signed_list += name;
  }
  return out;
}

std::string format_time(std::chrono::system_clock::time_point time, const char* format) {
  std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, format, &tm);
  return buffer;
}

std::optional<std::chrono::system_clock::time_point> parse_amz_date(const std::string& text) {
  if (text.size() != 16 || text[8] != 'T' || text[15] != 'Z') return std::nullopt;
  for (size_t i = 0; i < 15; ++i)
    if (i != 8 && !std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
  std::tm tm{};
  tm.tm_year = std::stoi(text.substr(0, 4)) - 1900;
  tm.tm_mon = std::stoi(text.substr(4, 2)) - 1;
  tm.tm_mday = std::stoi(text.substr(6, 2));
  tm.tm_hour = std::stoi(text.substr(9, 2));
  tm.tm_min = std::stoi(text.substr(11, 2));
  tm.tm_sec = std::stoi(text.substr(13, 2));
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t pos = text.find(sep, start);
    parts.push_back(text.substr(start, pos - start));
    if (pos == std::string::npos) break;
    start = pos + 1;
  }
  return parts;
}

// Constant-time comparison, so a verifier does not leak how much matched.
bool same_text(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

SigningConfig SigningConfig::for_service(const std::string& service, const std::string& region,
                                         std::chrono::system_clock::time_point time) {
  SigningConfig config;
  config.service = service;
  config.region = region;
  config.time = time;
  if (service == "s3") {
    config.double_uri_encode = false;
    config.normalize_uri_path = false;
    config.add_content_sha256_header = true;
  }
  return config;
}

std::string CanonicalRequest::text() const {
  return method + "\n" + uri + "\n" + query + "\n" + headers + "\n" + signed_headers + "\n" + payload_hash;
}

std::string amz_date(std::chrono::system_clock::time_point time) {
  return format_time(time, "%Y%m%dT%H%M%SZ");
}

std::string amz_day(std::chrono::system_clock::time_point time) { return format_time(time, "%Y%m%d"); }

std::string credential_scope(const std::string& day, const std::string& region, const std::string& service) {
  return day + "/" + region + "/" + service + "/aws4_request";
}

std::string canonical_uri(const std::string& wire_path, bool normalize, bool double_encode) {
  std::string path = wire_path.empty() ? "/" : wire_path;
  if (normalize) {
    // Remove dot segments and empty segments, keeping a leading and a trailing slash.
    std::vector<std::string> kept;
    for (const auto& segment : split(path, '/')) {
      if (segment.empty() || segment == ".") continue;
      if (segment == "..") {
        if (!kept.empty()) kept.pop_back();
        continue;
      }
      kept.push_back(segment);
    }
    std::string joined = path.front() == '/' ? "/" : "";
    for (size_t i = 0; i < kept.size(); ++i) joined += (i ? "/" : "") + kept[i];
    if (path.back() == '/' && !kept.empty()) joined += "/";
    path = joined.empty() ? "/" : joined;
  }
  return double_encode ? uri_encode(path, true) : path;
}

std::string canonical_query(const std::vector<std::pair<std::string, std::string>>& query) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(query.size());
  for (const auto& [key, value] : query) encoded.emplace_back(uri_encode(key), uri_encode(value));
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [key, value] : encoded) {
    if (!out.empty()) out += "&";
    out += key + "=" + value;
  }
  return out;
}

CanonicalRequest canonicalize(const HttpRequest& request, const SigningConfig& config,
                              const std::string& payload_hash) {
  CanonicalRequest canonical;
  canonical.method = request.method;
  canonical.uri = canonical_uri(request.path, config.normalize_uri_path, config.double_uri_encode);
  canonical.query = canonical_query(request.query);
  Headers headers = canonical_headers(request, nullptr);
  canonical.headers = headers.canonical;
  canonical.signed_headers = headers.signed_list;
  canonical.payload_hash = payload_hash.empty() ? sha256_hex(request.body) : payload_hash;
  return canonical;
}

std::string string_to_sign(const CanonicalRequest& canonical, const std::string& date,
                           const std::string& scope) {
  return std::string(kAlgorithm) + "\n" + date + "\n" + scope + "\n" + sha256_hex(canonical.text());
}

std::string signing_key(const std::string& secret_key, const std::string& day, const std::string& region,
                        const std::string& service) {
  std::string key = hmac_sha256_raw("AWS4" + secret_key, day);
  key = hmac_sha256_raw(key, region);
  key = hmac_sha256_raw(key, service);
  return hmac_sha256_raw(key, "aws4_request");
}

std::string signature(const std::string& signing_key, const std::string& string_to_sign) {
  return hmac_hex(signing_key, string_to_sign);
}

void sign_request(HttpRequest& request, const Credentials& credentials, const SigningConfig& config) {
  const std::string date = amz_date(config.time);
  const std::string day = amz_day(config.time);
  std::vector<std::pair<std::string, std::string>> kept;
  for (auto& header : request.headers) {
    std::string key = lower(header.first);
    if (key != "authorization" && key != "x-amz-date" && key != "x-amz-security-token")
      kept.push_back(header);
  }
  request.headers = std::move(kept);
  if (request.header("Host").empty()) request.headers.emplace_back("Host", host_of(request.endpoint));
  request.headers.emplace_back("X-Amz-Date", date);
  if (!credentials.token.empty()) request.headers.emplace_back("X-Amz-Security-Token", credentials.token);
  std::string payload_hash = sha256_hex(request.body);
  if (config.add_content_sha256_header) request.set_header("x-amz-content-sha256", payload_hash);

  CanonicalRequest canonical = canonicalize(request, config, payload_hash);
  const std::string scope = credential_scope(day, config.region, config.service);
  const std::string to_sign = string_to_sign(canonical, date, scope);
  const std::string sig =
      signature(signing_key(credentials.secret_key, day, config.region, config.service), to_sign);
  request.headers.emplace_back(
      "Authorization", std::string(kAlgorithm) + " Credential=" + credentials.access_key + "/" + scope +
                           ", SignedHeaders=" + canonical.signed_headers + ", Signature=" + sig);
}

std::string request_url(const HttpRequest& request) {
  std::string url = request.endpoint;
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += request.path.empty() ? "/" : request.path;
  std::string query;
  for (const auto& [key, value] : request.query) {
    query += query.empty() ? "?" : "&";
    query += uri_encode(key) + "=" + uri_encode(value);
  }
  return url + query;
}

std::string presign_url(const HttpRequest& request, const Credentials& credentials,
                        const SigningConfig& config, int expires_in) {
  if (expires_in < 1 || expires_in > 604800)
    throw std::invalid_argument("expires_in must be between 1 and 604800 seconds, got " +
                                std::to_string(expires_in));
  const std::string date = amz_date(config.time);
  const std::string day = amz_day(config.time);
  const std::string scope = credential_scope(day, config.region, config.service);

  HttpRequest presigned;
  presigned.method = request.method;
  presigned.endpoint = request.endpoint;
  presigned.path = request.path;
  presigned.query = request.query;
  presigned.headers.emplace_back("host", host_of(request.endpoint));
  presigned.query.emplace_back("X-Amz-Algorithm", kAlgorithm);
  presigned.query.emplace_back("X-Amz-Credential", credentials.access_key + "/" + scope);
  presigned.query.emplace_back("X-Amz-Date", date);
  presigned.query.emplace_back("X-Amz-Expires", std::to_string(expires_in));
  presigned.query.emplace_back("X-Amz-SignedHeaders", "host");
  if (!credentials.token.empty()) presigned.query.emplace_back("X-Amz-Security-Token", credentials.token);

  CanonicalRequest canonical = canonicalize(presigned, config, kUnsignedPayload);
  const std::string sig = signature(signing_key(credentials.secret_key, day, config.region, config.service),
                                    string_to_sign(canonical, date, scope));
  presigned.query.emplace_back("X-Amz-Signature", sig);
  return request_url(presigned);
}

VerifyResult verify_request(const HttpRequest& received, const SecretLookup& lookup,
                            std::optional<std::chrono::system_clock::time_point> now) {
  VerifyResult result;
  auto fail = [&result](VerifyFailure failure, std::string detail) {
    result.failure = failure;
    result.detail = std::move(detail);
    return result;
  };

  std::string credential, signed_list, given_signature, date;
  std::optional<long> expires;
  HttpRequest unsigned_request = received;
  const std::string authorization = received.header("Authorization");
  bool presigned = false;
  if (!authorization.empty()) {
    const std::string prefix = std::string(kAlgorithm) + " ";
    if (authorization.rfind(prefix, 0) != 0)
      return fail(VerifyFailure::kMalformedAuth, "unsupported algorithm");
    for (std::string part : split(authorization.substr(prefix.size()), ',')) {
      part = canonical_header_value(part);
      auto eq = part.find('=');
      if (eq == std::string::npos)
        return fail(VerifyFailure::kMalformedAuth, "unreadable Authorization part");
      std::string key = part.substr(0, eq), value = part.substr(eq + 1);
      if (key == "Credential")
        credential = value;
      else if (key == "SignedHeaders")
        signed_list = value;
      else if (key == "Signature")
        given_signature = value;
    }
    date = received.header("X-Amz-Date");
  } else {
    presigned = true;
    std::vector<std::pair<std::string, std::string>> rest;
    std::string algorithm;
    for (const auto& [key, value] : received.query) {
      if (key == "X-Amz-Signature")
        given_signature = value;
      else
        rest.emplace_back(key, value);
      if (key == "X-Amz-Algorithm")
        algorithm = value;
      else if (key == "X-Amz-Credential")
        credential = value;
      else if (key == "X-Amz-SignedHeaders")
        signed_list = value;
      else if (key == "X-Amz-Date")
        date = value;
      else if (key == "X-Amz-Expires") {
        try {
          expires = std::stol(value);
        } catch (const std::exception&) {
          return fail(VerifyFailure::kMalformedAuth, "X-Amz-Expires is not a number");
        }
      }
    }
    if (given_signature.empty())
      return fail(VerifyFailure::kMissingAuth, "no Authorization header or X-Amz-Signature");
    if (algorithm != kAlgorithm) return fail(VerifyFailure::kMalformedAuth, "unsupported algorithm");
    unsigned_request.query = std::move(rest);
  }
  if (credential.empty() || signed_list.empty() || given_signature.empty())
    return fail(VerifyFailure::kMalformedAuth, "Credential, SignedHeaders or Signature missing");

  std::vector<std::string> scope = split(credential, '/');
  if (scope.size() != 5 || scope[4] != "aws4_request")
    return fail(VerifyFailure::kMalformedAuth, "malformed credential scope");
  result.access_key = scope[0];
  result.region = scope[2];
  result.service = scope[3];

  auto when = parse_amz_date(date);
  if (!when) return fail(VerifyFailure::kBadDate, "missing or malformed X-Amz-Date");
  if (amz_day(*when) != scope[1])
    return fail(VerifyFailure::kBadDate, "X-Amz-Date is not the credential scope's day");
  if (presigned) {
    if (!expires) return fail(VerifyFailure::kMalformedAuth, "X-Amz-Expires missing");
    if (now && *now > *when + std::chrono::seconds(*expires))
      return fail(VerifyFailure::kExpired, "the presigned URL has expired");
  }

  std::optional<std::string> secret = lookup(result.access_key);
  if (!secret) return fail(VerifyFailure::kUnknownAccessKey, "unknown access key id");

  SigningConfig config = SigningConfig::for_service(result.service, result.region, *when);
  std::vector<std::string> names = split(signed_list, ';');
  Headers headers = canonical_headers(unsigned_request, &names);
  if (headers.signed_list != signed_list)
    return fail(VerifyFailure::kSignatureMismatch, "signed headers missing from the request");

  CanonicalRequest canonical;
  canonical.method = received.method;
  canonical.uri = canonical_uri(received.path, config.normalize_uri_path, config.double_uri_encode);
  canonical.query = canonical_query(unsigned_request.query);
  canonical.headers = headers.canonical;
  canonical.signed_headers = headers.signed_list;
  if (presigned) {
    canonical.payload_hash = kUnsignedPayload;
  } else {
    std::string declared = received.header("x-amz-content-sha256");
    canonical.payload_hash = declared.empty() ? sha256_hex(received.body) : declared;
    if (!declared.empty() && declared != kUnsignedPayload && declared != sha256_hex(received.body))
      return fail(VerifyFailure::kSignatureMismatch, "x-amz-content-sha256 does not match the body");
  }
  const std::string expected =
      signature(signing_key(*secret, scope[1], result.region, result.service),
                string_to_sign(canonical, date, credential_scope(scope[1], result.region, result.service)));
  if (!same_text(expected, given_signature))
    return fail(VerifyFailure::kSignatureMismatch, "the signature does not match");
  return result;
}

}  // namespace corvane::aws::sdk::sigv4
