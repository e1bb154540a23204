// The HTTP messages that protocols build and parse, signers sign and the
// transport sends. Plain data.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace corvane::aws::sdk {

struct HttpRequest {
  std::string method = "POST";
  // Scheme, host and optional port: "https://ec2.us-east-1.amazonaws.com".
  std::string endpoint;
  // The path, already percent-encoded as it goes on the wire ("/bucket/a%20b").
  std::string path = "/";
  // Query parameters, not encoded, in the order they were added.
  std::vector<std::pair<std::string, std::string>> query;
  // Header names as written; lookups are case-insensitive.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Value of the first header of that name (case-insensitive), or "".
  std::string header(const std::string& name) const;
  // Replaces every header of that name (case-insensitive) with one.
  void set_header(const std::string& name, const std::string& value);
};

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string header(const std::string& name) const;
};

// RFC 3986 percent-encoding of everything but unreserved characters;
// with `keep_slash` a "/" stays as it is (paths).
std::string uri_encode(const std::string& text, bool keep_slash = false);
std::string uri_decode(const std::string& text);

}  // namespace corvane::aws::sdk
