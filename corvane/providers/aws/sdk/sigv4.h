// AWS Signature Version 4: signing requests in the Authorization header,
// presigning URLs in the query, and checking a received request's signature
// (the loopback test endpoint uses the last).
//
// Signing works over an abstract canonical request built from an HttpRequest,
// so the header form, the query form and the verifier share one
// canonicalisation. Nothing here logs, and no error text carries a key or a
// signature.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "corvane/providers/aws/sdk/http.h"
#include "corvane/providers/aws/sdk/session.h"

namespace corvane::aws::sdk::sigv4 {

inline constexpr const char* kAlgorithm = "AWS4-HMAC-SHA256";
inline constexpr const char* kUnsignedPayload = "UNSIGNED-PAYLOAD";

struct SigningConfig {
  std::string region;   // the credential scope's region ("us-east-1")
  std::string service;  // the signing name ("ec2", "s3", "monitoring")
  std::chrono::system_clock::time_point time;
  // Non-S3 services sign the path percent-encoded a second time, after
  // removing dot segments and repeated slashes; S3 signs the path as sent.
  bool double_uri_encode = true;
  bool normalize_uri_path = true;
  // S3 wants the payload hash in an x-amz-content-sha256 header.
  bool add_content_sha256_header = false;

  // The settings AWS uses for that signing name ("s3" differs from the rest).
  static SigningConfig for_service(const std::string& service, const std::string& region,
                                   std::chrono::system_clock::time_point time);
};

// The pieces of a canonical request; `text()` joins them with newlines.
struct CanonicalRequest {
  std::string method;
  std::string uri;
  std::string query;
  std::string headers;         // "name:value\n" lines, sorted
  std::string signed_headers;  // "host;x-amz-date"
  std::string payload_hash;

  std::string text() const;
};

// "20150830T123600Z" and "20150830".
std::string amz_date(std::chrono::system_clock::time_point time);
std::string amz_day(std::chrono::system_clock::time_point time);

// "20150830/us-east-1/service/aws4_request".
std::string credential_scope(const std::string& day, const std::string& region, const std::string& service);

// The canonical path for a path as sent on the wire (already percent-encoded).
std::string canonical_uri(const std::string& wire_path, bool normalize, bool double_encode);
// Query pairs (not encoded) encoded, sorted by key then value, joined by "&".
std::string canonical_query(const std::vector<std::pair<std::string, std::string>>& query);

// Builds the canonical request of `request` as it stands, signing every
// header it carries (but user-agent, expect, x-amzn-trace-id, authorization
// and the hop-by-hop ones) plus host. `payload_hash` empty: SHA-256 of the body.
CanonicalRequest canonicalize(const HttpRequest& request, const SigningConfig& config,
                              const std::string& payload_hash = "");

std::string string_to_sign(const CanonicalRequest& canonical, const std::string& date,
                           const std::string& scope);
// Raw 32-byte key: HMAC chain over "AWS4"+secret, day, region, service, "aws4_request".
std::string signing_key(const std::string& secret_key, const std::string& day, const std::string& region,
                        const std::string& service);
// Lower-case hex HMAC-SHA256 of the string to sign.
std::string signature(const std::string& signing_key, const std::string& string_to_sign);

// Signs in place: sets Host (when absent), X-Amz-Date, X-Amz-Security-Token
// (temporary credentials), x-amz-content-sha256 (S3) and Authorization.
// Any earlier Authorization is replaced, so a retried request can be re-signed.
void sign_request(HttpRequest& request, const Credentials& credentials, const SigningConfig& config);

// A presigned URL for `request`: the X-Amz-* query parameters (with
// X-Amz-Security-Token for temporary credentials) added, only the host header
// signed, payload UNSIGNED-PAYLOAD. `expires_in` in seconds, 1..604800, else
// std::invalid_argument.
std::string presign_url(const HttpRequest& request, const Credentials& credentials,
                        const SigningConfig& config, int expires_in);

// The full URL of a request: endpoint, path, encoded query.
std::string request_url(const HttpRequest& request);

// Result of checking a received request's signature.
enum class VerifyFailure {
  kNone,               // the signature matches
  kMissingAuth,        // neither an Authorization header nor X-Amz-Signature
  kMalformedAuth,      // the Authorization header or the query form cannot be read
  kUnknownAccessKey,   // the lookup knows no secret for that access key
  kBadDate,            // x-amz-date missing, malformed, or not the scope's day
  kExpired,            // a presigned URL past X-Amz-Expires
  kSignatureMismatch,  // everything reads but the signature differs
};

struct VerifyResult {
  VerifyFailure failure = VerifyFailure::kNone;
  std::string access_key;  // as read from the credential (may be empty)
  std::string region;      // from the credential scope
  std::string service;     // from the credential scope
  // What failed, for a test endpoint's error message; never a secret or signature.
  std::string detail;
  bool ok() const { return failure == VerifyFailure::kNone; }
};

// Returns the secret key of an access key id, or nothing when it is unknown.
using SecretLookup = std::function<std::optional<std::string>(const std::string& access_key)>;

// Recomputes the signature of a request as it was received (path as on the
// wire, query decoded, every header received) and compares it. Reads the
// header form and the presigned query form. `now` is used to check a
// presigned URL's expiry (absent: not checked). S3 rules apply when the
// scope's service is "s3".
VerifyResult verify_request(const HttpRequest& received, const SecretLookup& lookup,
                            std::optional<std::chrono::system_clock::time_point> now = std::nullopt);

}  // namespace corvane::aws::sdk::sigv4
