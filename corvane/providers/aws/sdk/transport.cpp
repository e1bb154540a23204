#include "corvane/providers/aws/sdk/transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <stdexcept>

#include "corvane/base/text.h"
#include "corvane/providers/aws/sdk/errors.h"
#include "corvane/providers/aws/sdk/sigv4.h"

namespace corvane::aws::sdk {
namespace {

struct BodySink {
  std::string* body;
  std::size_t limit;
  bool overflowed = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const std::size_t n = size * count;
  if (n > sink->limit - sink->body->size()) {
    sink->overflowed = true;
    return 0;  // curl stops the transfer
  }
  sink->body->append(data, n);
  return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* response = static_cast<HttpResponse*>(user);
  std::string line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (after 100 Continue): only the final reply's headers count.
    response->headers.clear();
    return size * count;
  }
  auto colon = line.find(':');
  if (colon != std::string::npos)
    response->headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  return size * count;
}

// Called once the connection is made (or an open one reused), just before
// the request goes out: a time-out after it is a read time-out.
int on_connected(void* user, char*, char*, int, int) {
  *static_cast<bool*>(user) = true;
  return CURL_PREREQFUNC_OK;
}

// The endpoint took the connection but answered in another protocol (a
// database, an SSH server, a mistyped port): "The endpoint URL "<url>" did
// not answer as an HTTP server". A connection failure for whatever retries
// those.
class NotHttpServerError : public EndpointConnectionError {
 public:
  explicit NotHttpServerError(const std::string& endpoint_url)
      : EndpointConnectionError("EndpointConnectionError",
                                "The endpoint URL \"" + endpoint_url + "\" did not answer as an HTTP server",
                                true) {}
};

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

Transport::Transport(TransportOptions options, std::shared_ptr<ConnectionPool> pool)
    : options_(options), pool_(pool ? std::move(pool) : ConnectionPool::shared()) {}

HttpResponse Transport::send(const HttpRequest& request) {
  std::string where = request.endpoint;
  while (!where.empty() && where.back() == '/') where.pop_back();
  where += request.path.empty() ? "/" : request.path;
  const std::string url = sigv4::request_url(request);

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto add = [&headers](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) throw std::bad_alloc();
    headers.release();
    headers.reset(next);
  };
  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "content-type") has_content_type = true;
    // "Name;" is curl's way of sending a header with an empty value.
    add(value.empty() ? name + ";" : name + ": " + value);
  }
  add("Expect:");
  if (!has_content_type) add("Content-Type:");

  ConnectionPool::Lease lease = pool_->acquire(url);
  CURL* curl = static_cast<CURL*>(lease.handle());
  // Every option is set again for each exchange, so nothing an earlier one
  // set (a body, a method, a sink) carries over; the connection stays open.
  curl_easy_reset(curl);

  HttpResponse response;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options_.ca_bundle) curl_easy_setopt(curl, CURLOPT_CAINFO, options_.ca_bundle->c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  long read_seconds = static_cast<long>((options_.read_timeout.count() + 999) / 1000);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, std::max(1L, read_seconds));
  if (options_.total_timeout)
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.total_timeout->count()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  BodySink sink{&response.body, options_.max_body_bytes};
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response);
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, nullptr);
  bool connected = false;
  curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, on_connected);
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, &connected);

  if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    if (request.method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // Always a body, even an empty one, so that Content-Length is sent.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
  }

  const auto code = static_cast<CURLcode>(lease.perform());
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (sink.overflowed) {
    response.body.clear();
    response.body.shrink_to_fit();
    throw ReplyTooLargeError(static_cast<int>(status), options_.max_body_bytes);
  }
  if (code == CURLE_OPERATION_TIMEDOUT) {
    if (connected) throw ReadTimeoutError(where);
    throw ConnectTimeoutError(where);
  }
  // Once connected, curl calls a reply that is no HTTP an unsupported
  // protocol (an HTTP/0.9 reply) or a weird reply.
  if (connected && (code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_WEIRD_SERVER_REPLY))
    throw NotHttpServerError(where);
  // curl's own words ask "path? access rights?" without the path.
  if (code == CURLE_SSL_CACERT_BADFILE && options_.ca_bundle)
    throw EndpointConnectionError(where,
                                  "the CA certificate bundle " + *options_.ca_bundle +
                                      " (AWS_CA_BUNDLE or the profile's ca_bundle) holds no certificate "
                                      "that can be read; it must be a PEM file");
  if (code != CURLE_OK) throw EndpointConnectionError(where, curl_easy_strerror(code));
  response.status = static_cast<int>(status);
  return response;
}

}  // namespace corvane::aws::sdk
