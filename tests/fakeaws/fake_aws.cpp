#include "tests/fakeaws/fake_aws.h"
#include "tests/fakeaws/iam_policy.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <stdexcept>

#include "corvane/base/base64.h"
#include "corvane/base/digest.h"
#include "corvane/iam/action_names.h"
#include "corvane/providers/aws/sdk/errors.h"
#include "corvane/providers/aws/sdk/model.h"
#include "corvane/providers/aws/sdk/protocol/protocol.h"
#include "corvane/providers/aws/sdk/protocol/shape_walk.h"
#include "corvane/providers/aws/sdk/s3_listing.h"
#include "tests/fakeaws/athena_life.h"
#include "tests/fakeaws/price_list.h"

// Signature checking uses the client's own SigV4 verification helper; the
// build turns it on whenever that helper is part of the tree.
#ifndef CORVANE_FAKEAWS_VERIFY_SIGNATURES
#define CORVANE_FAKEAWS_VERIFY_SIGNATURES 0
#endif
#if CORVANE_FAKEAWS_VERIFY_SIGNATURES
#include "corvane/providers/aws/sdk/sigv4.h"
#endif

namespace corvane::fakeaws {

namespace sdk = corvane::aws::sdk;

namespace {

// The services the endpoint serves, by the names clients use.
constexpr const char* kServices[] = {"sts",
                                     "organizations",
                                     "ec2",
                                     "elbv2",
                                     "rds",
                                     "s3",
                                     "cloudwatch",
                                     "logs",
                                     "lambda",
                                     "dynamodb",
                                     "application-autoscaling",
                                     "ecs",
                                     "ecr",
                                     "sagemaker",
                                     "redshift",
                                     "elasticache",
                                     "secretsmanager",
                                     "cloudtrail",
                                     "bedrock",
                                     "ce",
                                     "compute-optimizer",
                                     "cost-optimization-hub",
                                     "athena",
                                     "pricing"};

// Signing name (as in the credential scope) -> client name.
const std::map<std::string, std::string>& signing_names() {
  static const std::map<std::string, std::string> table = [] {
    std::map<std::string, std::string> out;
    for (const char* name : kServices) {
      try {
        out.emplace(sdk::ServiceModel::load(name).signing_name(), name);
      } catch (const sdk::SdkError&) {
        // A model that is not installed leaves its service unserved.
      }
    }
    return out;
  }();
  return table;
}

bool json_family(const std::string& protocol) { return protocol == "json" || protocol == "rest-json"; }

struct ErrorSpec {
  int status;
  std::string code;
  std::string message;
};

ErrorSpec throttle_error(const std::string& protocol) {
  if (protocol == "ec2") return {503, "RequestLimitExceeded", "Request limit exceeded."};
  if (protocol == "rest-xml") return {503, "SlowDown", "Please reduce your request rate."};
  if (json_family(protocol)) return {400, "ThrottlingException", "Rate exceeded"};
  return {400, "Throttling", "Rate exceeded"};
}

ErrorSpec server_error(const std::string& protocol) {
  if (json_family(protocol))
    return {500, "InternalFailure", "The request processing has failed because of an unknown error."};
  return {500, "InternalError", "We encountered an internal error. Please try again."};
}

ErrorSpec access_denied(const std::string& protocol, const std::string& account, const std::string& action) {
  const std::string message =
      "User: arn:aws:iam::" + account + ":user/fakeaws is not authorized to perform: " + action;
  if (protocol == "ec2")
    return {403, "UnauthorizedOperation", "You are not authorized to perform this operation."};
  if (json_family(protocol)) return {protocol == "json" ? 400 : 403, "AccessDeniedException", message};
  return {403, "AccessDenied", message};
}

// Explicit pages of an operation the paginators file leaves out, although
// its input and output share a token member (Cost Explorer's
// GetReservationUtilization and GetCostAndUsage, by NextPageToken; Compute
// Optimizer's GetEC2InstanceRecommendations, by nextToken), are handed out
// by that member.
std::optional<sdk::PaginatorSpec> token_paging(const sdk::ServiceModel& model,
                                               const sdk::OperationModel& op) {
  auto members = [&](const Json* ref) -> const Json* {
    if (!ref) return nullptr;
    const Json* shape = ref;
    if (auto named = ref->find("shape"); named != ref->end() && named->is_string())
      shape = &model.shape(named->get<std::string>());
    auto found = shape->find("members");
    return found != shape->end() && found->is_object() ? &*found : nullptr;
  };
  const Json* in = members(op.input);
  const Json* out = members(op.output);
  if (!in || !out) return std::nullopt;
  for (const char* token : {"NextPageToken", "NextToken", "nextToken"}) {
    if (in->contains(token) && out->contains(token)) {
      sdk::PaginatorSpec spec;
      spec.input_tokens = {token};
      spec.output_tokens = {token};
      return spec;
    }
  }
  return std::nullopt;
}

ErrorSpec invalid_token(const std::string& protocol) {
  if (json_family(protocol)) return {400, "InvalidNextTokenException", "Invalid pagination token"};
  return {400, "InvalidParameterValue", "Invalid pagination token"};
}

std::string random_upper(std::size_t n) {
  std::string out;
  while (out.size() < n) {
    for (char c : uuid4())
      if (c != '-' && out.size() < n)
        out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return out;
}

std::string random_secret(std::size_t n) {
  std::string out;
  while (out.size() < n) out += hex_lower(sha256_raw(uuid4()));
  out.resize(n);
  return out;
}

// An error reply that needs no service model: the query protocol's XML form.
sdk::HttpResponse bare_error(int status, const std::string& code, const std::string& message,
                             const std::string& request_id) {
  sdk::HttpResponse out;
  out.status = status;
  out.headers = {{"Content-Type", "text/xml"}, {"x-amzn-RequestId", request_id}};
  out.body = "<ErrorResponse><Error><Type>Sender</Type><Code>" + code + "</Code><Message>" + message +
             "</Message></Error><RequestId>" + request_id + "</RequestId></ErrorResponse>";
  return out;
}

// An empty selector matches anything; "!name" anything but name.
bool selector_matches(const std::string& selector, const std::string& value) {
  if (selector.empty()) return true;
  if (selector.front() == '!') return std::string_view(selector).substr(1) != value;
  return selector == value;
}

bool fault_matches(const Fault& fault, const std::string& account, const std::string& region,
                   const std::string& service, const std::string& operation) {
  return selector_matches(fault.service, service) && selector_matches(fault.operation, operation) &&
         selector_matches(fault.account, account) && selector_matches(fault.region, region);
}

// How long a gathering request waits at most when its fault names no bound.
constexpr std::chrono::seconds kGatherSafeguard{60};

// The server hands every accepted connection to its task queue once: counting
// there counts connections.
class CountingQueue final : public httplib::TaskQueue {
 public:
  CountingQueue(std::size_t threads, std::atomic<std::size_t>& accepted)
      : pool_(threads), accepted_(accepted) {}
  void enqueue(std::function<void()> fn) override {
    accepted_.fetch_add(1);
    pool_.enqueue(std::move(fn));
  }
  void shutdown() override { pool_.shutdown(); }

 private:
  httplib::ThreadPool pool_;
  std::atomic<std::size_t>& accepted_;
};

// An open keep-alive connection holds one server thread until it closes or
// idles past the keep-alive timeout, and clients keep one connection per host
// and concurrent worker: with httplib's default of 8 threads, 20 workers would
// queue behind idle connections for seconds. 64 covers 20+ workers and a few
// pools at once; idle threads cost nothing.
constexpr std::size_t kServerThreads = 64;

// Calls `fn` with every IPv4 socket of this process bound to `port` on our
// side: the listening socket (no peer) and the connections it accepted.
template <class Fn>
void for_each_socket_on(int port, Fn fn) {
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end;
       it.increment(error)) {
    int fd = -1;
    try {
      fd = std::stoi(it->path().filename().string());
    } catch (const std::exception&) {
      continue;
    }
    sockaddr_storage local{};
    socklen_t local_size = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 || local.ss_family != AF_INET)
      continue;
    if (ntohs(reinterpret_cast<const sockaddr_in*>(&local)->sin_port) != port) continue;
    sockaddr_storage peer{};
    socklen_t peer_size = sizeof peer;
    fn(fd, getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) == 0);
  }
}

// httplib listens with a backlog of 5: when 20 workers connect at once the
// kernel drops the SYNs past it and those clients wait out the 1 s
// retransmission. listen() again on the bound socket only raises the backlog.
void widen_backlog(int port) {
  for_each_socket_on(port, [](int fd, bool connected) {
    int listening = 0;
    socklen_t size = sizeof listening;
    if (!connected && getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening)
      listen(fd, SOMAXCONN);
  });
}

// Clients that pool their connections keep them open after a test is done
// with them, and httplib's worker waits out the keep-alive timeout on an idle
// connection before it looks at the stop. Shutting the read side of every
// connection accepted on `port` ends those waits at once; a reply being
// written still goes out.
void end_idle_connections(int port) {
  for_each_socket_on(port, [](int fd, bool connected) {
    if (connected) shutdown(fd, SHUT_RD);
  });
}

}  // namespace

Json RecordedRequest::to_json() const {
  return Json{{"account", account},     {"region", region},        {"service", service},
              {"operation", operation}, {"params", params},        {"time", iso_format(time)},
              {"status", status},       {"error_code", error_code}};
}

std::optional<CredentialScope> credential_scope(const sdk::HttpRequest& request) {
  std::string credential;
  const std::string auth = request.header("Authorization");
  if (!auth.empty()) {
    static const std::regex kCredential(R"(Credential=([^,\s]+))");
    std::smatch m;
    if (std::regex_search(auth, m, kCredential)) credential = m[1].str();
  } else {
    for (const auto& [key, value] : request.query)
      if (key == "X-Amz-Credential") credential = value;
  }
  if (credential.empty()) return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t slash; (slash = credential.find('/', start)) != std::string::npos; start = slash + 1)
    parts.push_back(credential.substr(start, slash - start));
  parts.push_back(credential.substr(start));
  if (parts.size() != 5 || parts[4] != "aws4_request" || parts[0].empty()) return std::nullopt;
  return CredentialScope{parts[0], parts[1], parts[2], parts[3]};
}

// Who sent a request: the account its key belongs to and how to name it.
struct FakeAws::Caller {
  std::string account;
  std::string secret_key;
  std::string session_token;  // temporary credentials only
  std::string arn;
  std::string user_id;
};

// One object of a kept bucket.
struct KeptObject {
  std::string body;
  Json metadata = Json::object();
  std::string content_type;
  std::string cache_control;
  std::string server_side_encryption;
  std::string last_modified;
};

constexpr const char* kAfterKey = "fakeaws-after-";

struct FakeAws::Impl {
  Estate estate;
  std::map<std::string, IamPolicy> policies;  // account id -> the policy its calls must pass
  std::unique_ptr<AthenaLife> athena;         // the estate's scripted Athena queries
  std::unique_ptr<PriceList> price_list;      // the estate's Price List catalogue
  std::map<std::string, Caller> long_term;    // access key -> caller

  mutable std::mutex mutex;                                          // guards everything below
  std::map<std::string, std::map<std::string, KeptObject>> objects;  // bucket -> key -> object
  std::map<std::string, Caller> temporary;
  std::vector<Fault> faults;
  std::vector<RecordedRequest> log;
  std::vector<AssumedRole> assumed;
  std::unique_ptr<std::ofstream> log_file;

  httplib::Server server;
  std::thread thread;
  bool running = false;
  std::condition_variable gathered;             // with `mutex`: a gathering fault was spent
  std::map<std::size_t, std::size_t> gathering;  // gathering fault -> requests waiting at it
  std::atomic<std::size_t> connections{0};
  std::atomic<std::size_t> in_flight{0};
  std::atomic<std::size_t> max_in_flight{0};

  std::optional<Caller> find_caller(const std::string& access_key) const {
    if (auto it = long_term.find(access_key); it != long_term.end()) return it->second;
    std::lock_guard lock(mutex);
    if (auto it = temporary.find(access_key); it != temporary.end()) return it->second;
    return std::nullopt;
  }

  // Consumes the first fault (other than latency and gathering) that
  // applies; latency faults all apply, and the first gathering one that
  // applies is returned in `gather`.
  std::optional<Fault> take_fault(const std::string& account, const std::string& region,
                                  const std::string& service, const std::string& operation,
                                  std::chrono::milliseconds& latency, std::optional<std::size_t>& gather) {
    std::lock_guard lock(mutex);
    std::optional<Fault> chosen;
    for (std::size_t index = 0; index < faults.size(); ++index) {
      Fault& fault = faults[index];
      if (fault.remaining && *fault.remaining <= 0) continue;
      if (!fault_matches(fault, account, region, service, operation)) continue;
      if (fault.kind == FaultKind::kLatency) {
        latency += fault.latency;
        if (fault.remaining) --*fault.remaining;
        continue;
      }
      if (fault.kind == FaultKind::kGather) {
        if (!gather) gather = index;
        continue;
      }
      if (chosen) continue;
      if (fault.remaining) --*fault.remaining;
      chosen = fault;
    }
    return chosen;
  }

  // Waits at gathering fault `index` until as many requests as it names
  // wait together (the last to come spends the fault and wakes the others),
  // or its safeguard passes.
  void gather_at(std::size_t index) {
    std::unique_lock lock(mutex);
    const auto spent = [&] {  // or gone: the faults were cleared meanwhile
      if (index >= faults.size()) return true;
      const Fault& fault = faults[index];
      return fault.kind != FaultKind::kGather || (fault.remaining && *fault.remaining <= 0);
    };
    if (spent()) return;
    if (++gathering[index] >= faults[index].gather) {
      faults[index].remaining = 0;
      gathering.erase(index);
      gathered.notify_all();
      return;
    }
    const auto bound = faults[index].latency.count() > 0
                           ? faults[index].latency
                           : std::chrono::duration_cast<std::chrono::milliseconds>(kGatherSafeguard);
    if (!gathered.wait_for(lock, bound, spent)) --gathering[index];
  }

  // The answer of an object operation on a kept bucket; none when the
  // request is not one (another service, operation or bucket).
  std::optional<Json> keep_object(const std::string& operation, const Json& params,
                                  std::optional<ErrorSpec>& failure) {
    static const std::set<std::string> kOperations = {"put_object", "get_object", "head_object",
                                                      "delete_object", "list_objects_v2"};
    const std::string bucket = params.value("Bucket", "");
    auto spec = estate.buckets.find(bucket);
    if (!kOperations.count(operation) || spec == estate.buckets.end()) return std::nullopt;
    std::lock_guard lock(mutex);
    auto& kept = objects[bucket];
    const std::string key = params.value("Key", "");
    auto describe = [](const KeptObject& o, bool with_body) {
      Json out{{"ContentLength", o.body.size()},
               {"ETag", "\"" + md5_hex(o.body) + "\""},
               {"LastModified", o.last_modified},
               {"Metadata", o.metadata}};
      if (!o.content_type.empty()) out["ContentType"] = o.content_type;
      if (!o.cache_control.empty()) out["CacheControl"] = o.cache_control;
      if (!o.server_side_encryption.empty()) out["ServerSideEncryption"] = o.server_side_encryption;
      if (with_body) out["Body"] = base64_encode(o.body);
      return out;
    };
    if (operation == "put_object") {
      KeptObject o;
      o.body = base64_decode(params.value("Body", ""));
      o.metadata = params.value("Metadata", Json::object());
      o.content_type = params.value("ContentType", "");
      o.cache_control = params.value("CacheControl", "");
      o.server_side_encryption = params.value("ServerSideEncryption", "");
      o.last_modified = iso_format(std::chrono::floor<std::chrono::seconds>(utc_now()));
      const std::string etag = "\"" + md5_hex(o.body) + "\"";
      kept[key] = std::move(o);
      return Json{{"ETag", etag}};
    }
    if (operation == "delete_object") {
      kept.erase(key);
      return Json::object();
    }
    if (operation == "get_object" || operation == "head_object") {
      auto it = kept.find(key);
      if (it == kept.end()) {
        failure = ErrorSpec{404, "NoSuchKey", "The specified key does not exist."};
        return Json::object();
      }
      return describe(it->second, operation == "get_object");
    }
    // list_objects_v2: keys in order, folded at the delimiter, paged.
    const std::string prefix = params.value("Prefix", "");
    const std::string delimiter = params.value("Delimiter", "");
    const int page =
        params.contains("MaxKeys") ? params["MaxKeys"].get<int>() : spec->second.page_size.value_or(1000);
    std::string after = params.value("StartAfter", "");
    if (params.contains("ContinuationToken")) {
      const std::string token = params["ContinuationToken"].get<std::string>();
      if (token.rfind(kAfterKey, 0) != 0) throw std::invalid_argument("token");
      after = token.substr(std::string(kAfterKey).size());
    }
    // Every key under the prefix, or its folder when the delimiter follows; in order, once each.
    std::map<std::string, const KeptObject*> entries;  // key or folder -> object (null for a folder)
    for (const auto& [k, o] : kept) {
      if (k.rfind(prefix, 0) != 0) continue;
      const auto cut = delimiter.empty() ? std::string::npos : k.find(delimiter, prefix.size());
      if (cut == std::string::npos)
        entries[k] = &o;
      else
        entries[k.substr(0, cut + delimiter.size())] = nullptr;
    }
    Json contents = Json::array(), prefixes = Json::array();
    std::string last;
    bool truncated = false;
    int count = 0;
    for (auto it = entries.upper_bound(after); it != entries.end(); ++it) {
      if (count == page) {
        truncated = true;
        break;
      }
      ++count;
      last = it->first;
      if (!it->second) {
        prefixes.push_back({{"Prefix", it->first}});
        continue;
      }
      const Json entry = describe(*it->second, false);
      contents.push_back({{"Key", it->first},
                          {"LastModified", entry["LastModified"]},
                          {"ETag", entry["ETag"]},
                          {"Size", it->second->body.size()},
                          {"StorageClass", "STANDARD"}});
    }
    Json out{{"IsTruncated", truncated},
             {"Name", bucket},
             {"Prefix", prefix},
             {"MaxKeys", page},
             {"KeyCount", count}};
    if (!contents.empty()) out["Contents"] = contents;
    if (!delimiter.empty()) out["Delimiter"] = delimiter;
    if (!prefixes.empty()) out["CommonPrefixes"] = prefixes;
    if (params.contains("ContinuationToken")) out["ContinuationToken"] = params["ContinuationToken"];
    if (truncated) out["NextContinuationToken"] = kAfterKey + last;
    return out;
  }

  void record(RecordedRequest entry) {
    std::lock_guard lock(mutex);
    if (log_file) {
      *log_file << compact_dumps(entry.to_json()) << '\n';
      log_file->flush();
    }
    log.push_back(std::move(entry));
  }
};

FakeAws::FakeAws(const Json& estate) : impl_(std::make_unique<Impl>()) {
  Json document = estate;
  impl_->policies = take_iam_policies(document);
  // The Athena scripts are the endpoint's own part of the estate too.
  std::vector<AthenaQueryScript> scripts;
  if (document.is_object() && document.contains("athena_queries")) {
    scripts = parse_athena_queries(document["athena_queries"]);
    document.erase("athena_queries");
  }
  impl_->athena = std::make_unique<AthenaLife>(std::move(scripts));
  // So is the Price List catalogue, which GetProducts filters.
  impl_->price_list = std::make_unique<PriceList>(document.is_object() ? document.value("price_list", Json())
                                                                        : Json());
  if (document.is_object()) document.erase("price_list");
  impl_->estate = Estate::parse(document);
  for (const auto& account : impl_->estate.accounts) {
    for (const auto& key : account.keys) {
      if (impl_->long_term.count(key.access_key))
        throw std::invalid_argument("estate accounts." + account.id + ".credentials: access key used twice");
      impl_->long_term[key.access_key] =
          Caller{account.id, key.secret_key, "", "arn:aws:iam::" + account.id + ":user/fakeaws",
                 "AIDA" + random_upper(17)};
    }
  }
  impl_->faults = impl_->estate.faults;
  const std::string now = iso_format(std::chrono::floor<std::chrono::seconds>(utc_now()));
  for (const auto& [bucket, spec] : impl_->estate.buckets) {
    auto& kept = impl_->objects[bucket];
    for (const auto& [key, object] : spec.objects) {
      KeptObject o;
      o.body = object.value("body", "");
      o.metadata = object.value("metadata", Json::object());
      o.last_modified = now;
      kept[key] = std::move(o);
    }
  }
}

FakeAws::~FakeAws() { stop(); }

void FakeAws::start(int port) {
  if (impl_->running) return;
  auto& server = impl_->server;
  auto serve = [this](const httplib::Request& req, httplib::Response& res) {
    const std::size_t now_in_flight = impl_->in_flight.fetch_add(1) + 1;
    std::size_t seen = impl_->max_in_flight.load();
    while (now_in_flight > seen && !impl_->max_in_flight.compare_exchange_weak(seen, now_in_flight)) {
    }
    struct Leave {
      std::atomic<std::size_t>& count;
      ~Leave() { count.fetch_sub(1); }
    } leave{impl_->in_flight};

    sdk::HttpRequest request;
    request.method = req.method;
    request.endpoint = endpoint_url();
    const std::string& target = req.target;
    const auto q = target.find('?');
    request.path = target.substr(0, q);
    if (q != std::string::npos) {
      const std::string query = target.substr(q + 1);
      std::size_t start = 0;
      while (start <= query.size()) {
        std::size_t amp = query.find('&', start);
        if (amp == std::string::npos) amp = query.size();
        const std::string pair = query.substr(start, amp - start);
        if (!pair.empty()) {
          const auto eq = pair.find('=');
          request.query.emplace_back(sdk::uri_decode(pair.substr(0, eq)),
                                     eq == std::string::npos ? "" : sdk::uri_decode(pair.substr(eq + 1)));
        }
        start = amp + 1;
      }
    }
    for (const auto& [name, value] : req.headers) request.headers.emplace_back(name, value);
    request.body = req.body;

    const sdk::HttpResponse out = handle(request);
    res.status = out.status;
    std::string content_type = "application/octet-stream";
    // The server writes Content-Length from the body it sends, except that it
    // keeps one the handler set when the body is empty: a HEAD reply's
    // Content-Length is the object's size (HeadObject's ContentLength).
    const bool keep_length = req.method == "HEAD" && out.body.empty();
    for (const auto& [name, value] : out.headers) {
      if (strcasecmp(name.c_str(), "Content-Type") == 0)
        content_type = value;
      else if (keep_length || strcasecmp(name.c_str(), "Content-Length") != 0)
        res.set_header(name, value);
    }
    if (!out.body.empty())
      res.set_content(out.body, content_type);
    else if (!out.header("Content-Type").empty())
      res.set_header("Content-Type", content_type);
  };
  server.Get(".*", serve);
  server.Post(".*", serve);
  server.Put(".*", serve);
  server.Patch(".*", serve);
  server.Delete(".*", serve);
  // Connections stay open for as many requests as a client sends (httplib
  // closes one after 5 by default, which would force reconnects), and for
  // pauses a loaded machine puts between a client's requests: closed after 2 s
  // idle, a serial scan under load reconnected, and the tests that count
  // connections saw more than the client ever held at once. stop() ends idle
  // connections at once, whatever this timeout.
  server.set_keep_alive_max_count(100000);
  server.set_keep_alive_timeout(30);
  impl_->connections = 0;
  impl_->max_in_flight = 0;
  server.new_task_queue = [this] { return new CountingQueue(kServerThreads, impl_->connections); };
  server.set_tcp_nodelay(true);
  server.set_payload_max_length(64 * 1024 * 1024);
  if (port == 0) {
    port_ = server.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("fakeaws: cannot bind 127.0.0.1");
  } else {
    if (!server.bind_to_port("127.0.0.1", port))
      throw std::runtime_error("fakeaws: cannot bind 127.0.0.1:" + std::to_string(port));
    port_ = port;
  }
  widen_backlog(port_);
  impl_->thread = std::thread([&server] { server.listen_after_bind(); });
  // Until the accept loop runs, a stop() would be lost and leave the socket listening.
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  impl_->running = true;
}

void FakeAws::stop() {
  if (!impl_->running) return;
  impl_->server.stop();
  end_idle_connections(port_);
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->running = false;
}

std::string FakeAws::endpoint_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<RecordedRequest> FakeAws::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

void FakeAws::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->log.clear();
}

void FakeAws::set_request_log(const std::string& path) {
  auto file = std::make_unique<std::ofstream>(path, std::ios::app);
  if (!*file) throw std::runtime_error("fakeaws: cannot open request log " + path);
  std::lock_guard lock(impl_->mutex);
  impl_->log_file = std::move(file);
}

std::size_t FakeAws::connections_accepted() const { return impl_->connections.load(); }

std::size_t FakeAws::max_concurrent_requests() const { return impl_->max_in_flight.load(); }

std::vector<AssumedRole> FakeAws::assumed_roles() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->assumed;
}

void FakeAws::add_fault(Fault fault) {
  fault.service = canonical_service(fault.service);
  std::lock_guard lock(impl_->mutex);
  impl_->faults.push_back(std::move(fault));
}

void FakeAws::clear_faults() {
  std::lock_guard lock(impl_->mutex);
  impl_->faults.clear();
  impl_->gathering.clear();
  impl_->gathered.notify_all();  // requests gathering at a cleared fault go on
}

sdk::HttpResponse FakeAws::handle(const sdk::HttpRequest& request) {
  try {
    return answer(request);
  } catch (const std::exception& e) {
    // A fault of the endpoint itself: answered as such, so the test sees it.
    RecordedRequest entry;
    entry.time = utc_now();
    entry.status = 500;
    entry.error_code = "FakeAwsFailure";
    impl_->record(std::move(entry));
    return bare_error(500, "FakeAwsFailure", std::string("fakeaws could not answer: ") + e.what(), uuid4());
  }
}

sdk::HttpResponse FakeAws::answer(const sdk::HttpRequest& request) {
  const std::string request_id = uuid4();
  RecordedRequest entry;
  entry.time = utc_now();
  auto finish = [&](sdk::HttpResponse response, const std::string& error_code = "") {
    entry.status = response.status;
    entry.error_code = error_code;
    if (response.header("x-amzn-RequestId").empty())
      response.headers.emplace_back("x-amzn-RequestId", request_id);
    if (response.header("x-amz-request-id").empty())
      response.headers.emplace_back("x-amz-request-id", request_id);
    impl_->record(std::move(entry));
    return response;
  };

  const auto scope = credential_scope(request);
  if (!scope)
    return finish(
        bare_error(403, "MissingAuthenticationToken", "Request is missing Authentication Token", request_id),
        "MissingAuthenticationToken");
  entry.region = scope->region;
  const auto& names = signing_names();
  auto service_it = names.find(scope->service);
  if (service_it == names.end())
    return finish(
        bare_error(400, "UnknownService", "This endpoint does not serve " + scope->service, request_id),
        "UnknownService");
  entry.service = service_it->second;
  const sdk::ServiceModel& model = sdk::ServiceModel::load(entry.service);
  const std::string protocol_name = model.protocol();
  const sdk::Protocol& protocol = sdk::protocol_for(protocol_name);

  const sdk::OperationModel* op = protocol.resolve_operation(model, request);
  auto error = [&](const sdk::OperationModel& on, const ErrorSpec& spec) {
    return finish(protocol.serialize_error(model, on, spec.status, spec.code, spec.message, request_id),
                  spec.code);
  };
  if (!op) {
    const auto first = model.operation_names();
    const sdk::OperationModel* any = first.empty() ? nullptr : model.operation(first.front());
    const std::string code = json_family(protocol_name) ? "UnknownOperationException" : "InvalidAction";
    if (!any) return finish(bare_error(400, code, "Unknown operation", request_id), code);
    return error(*any, {400, code, "The action or operation requested is invalid."});
  }
  entry.operation = op->python_name;

  const auto caller = impl_->find_caller(scope->access_key);
  const ErrorSpec bad_token{403, "InvalidClientTokenId",
                            "The security token included in the request is invalid."};
  if (!caller) return error(*op, bad_token);
  if (!caller->session_token.empty()) {
    std::string token = request.header("X-Amz-Security-Token");
    if (token.empty())
      for (const auto& [key, value] : request.query)
        if (key == "X-Amz-Security-Token") token = value;
    if (token != caller->session_token) return error(*op, bad_token);
  }
  entry.account = caller->account;

#if CORVANE_FAKEAWS_VERIFY_SIGNATURES
  const auto verdict = sdk::sigv4::verify_request(
      request,
      [&](const std::string& key) -> std::optional<std::string> {
        if (key == scope->access_key) return caller->secret_key;
        return std::nullopt;
      },
      std::chrono::system_clock::now());
  if (verdict.failure == sdk::sigv4::VerifyFailure::kExpired)
    return error(*op, {403, "AccessDenied", "Request has expired"});
  if (!verdict.ok())
    return error(*op, {403, "SignatureDoesNotMatch",
                       "The request signature we calculated does not match the signature you provided. Check "
                       "your AWS Secret Access Key and signing method. Consult the service documentation for "
                       "details. (" +
                           verdict.detail + ")"});
#endif

  try {
    entry.params = protocol.parse_request(model, *op, request);
  } catch (const std::exception& e) {
    const std::string code = json_family(protocol_name) ? "SerializationException" : "MalformedInput";
    return error(*op, {400, code, std::string("Could not read the request: ") + e.what()});
  }

  if (const auto policy = impl_->policies.find(entry.account); policy != impl_->policies.end()) {
    const std::string action = iam::iam_action_for(entry.service, op->name);
    if (!policy_allows(policy->second, action, request_resource(entry.service, entry.params)))
      return error(*op, access_denied(protocol_name, entry.account, action));
  }

  std::chrono::milliseconds latency{0};
  std::optional<std::size_t> gather;
  const auto fault =
      impl_->take_fault(entry.account, entry.region, entry.service, entry.operation, latency, gather);
  if (gather) impl_->gather_at(*gather);
  if (latency.count() > 0) std::this_thread::sleep_for(latency);
  auto overridden = [&](ErrorSpec spec) {
    if (fault->status) spec.status = *fault->status;
    if (!fault->code.empty()) spec.code = fault->code;
    if (!fault->message.empty()) spec.message = fault->message;
    return spec;
  };
  if (fault) {
    switch (fault->kind) {
      case FaultKind::kThrottle:
        return error(*op, overridden(throttle_error(protocol_name)));
      case FaultKind::kServerError:
        return error(*op, overridden(server_error(protocol_name)));
      case FaultKind::kAccessDenied:
        return error(*op, overridden(access_denied(protocol_name, entry.account,
                                                   model.signing_name() + ":" + op->name)));
      case FaultKind::kBody: {
        sdk::HttpResponse raw;
        raw.status = fault->status.value_or(200);
        raw.body = fault->body;
        return finish(std::move(raw));
      }
      default:
        break;
    }
  }

  Json result;
  try {
    std::optional<ErrorSpec> failure;
    std::optional<ErrorReply> refused;  // by the Athena query life
    const auto spec = model.paginator(op->python_name);
    if (const auto* entries =
            impl_->estate.replies(entry.account, entry.region, entry.service, entry.operation)) {
      const ReplyEntry* chosen = match_entry(*entries, entry.params);
      if (!chosen) {
        if (impl_->estate.unmatched)
          failure = ErrorSpec{impl_->estate.unmatched->status, impl_->estate.unmatched->code,
                              impl_->estate.unmatched->message};
        else
          result = Json::object();
      } else if (chosen->error) {
        failure = ErrorSpec{chosen->error->status, chosen->error->code, chosen->error->message};
      } else if (!chosen->pages.empty()) {
        const auto paging = spec ? spec : token_paging(model, *op);
        result = explicit_page(chosen->pages, paging ? &*paging : nullptr, entry.params);
      } else {
        result = spec ? page_of(*chosen->reply, *spec, entry.params, chosen->page_size) : *chosen->reply;
      }
    } else if (auto kept = entry.service == "s3" ? impl_->keep_object(entry.operation, entry.params, failure)
                                                 : std::nullopt) {
      result = std::move(*kept);
    } else if (auto listed = entry.service == "pricing" && !impl_->price_list->empty()
                                 ? impl_->price_list->answer(entry.operation, entry.params)
                                 : std::nullopt) {
      result = spec ? page_of(*listed, *spec, entry.params, std::nullopt) : std::move(*listed);
    } else if (auto played = entry.service == "athena"
                                 ? impl_->athena->answer(entry.operation, entry.params, refused)
                                 : std::nullopt) {
      result = std::move(*played);
      if (refused) failure = ErrorSpec{refused->status, refused->code, refused->message};
    } else if (entry.service == "sts" && entry.operation == "get_caller_identity") {
      result = Json{{"UserId", caller->user_id}, {"Account", caller->account}, {"Arn", caller->arn}};
    } else if (entry.service == "sts" && entry.operation == "assume_role") {
      const std::string arn = entry.params.value("RoleArn", "");
      static const std::regex kRoleArn(R"(arn:aws:iam::(\d{12}):role/(.+))");
      std::smatch m;
      if (!std::regex_match(arn, m, kRoleArn))
        return error(*op, {400, "ValidationError", "RoleArn is not a valid role ARN: " + arn});
      const std::string member = m[1].str(), role_name = m[2].str();
      const Account* target = impl_->estate.find_account(member);
      const std::optional<std::string> external_id =
          entry.params.contains("ExternalId") ? std::optional(entry.params["ExternalId"].get<std::string>())
                                              : std::nullopt;
      if (!target || !target->role.assumable || (target->role.name && *target->role.name != role_name) ||
          (target->role.external_id && target->role.external_id != external_id))
        return error(*op, {403, "AccessDenied",
                           "User: " + caller->arn +
                               " is not authorized to perform: sts:AssumeRole on resource: " + arn});
      const std::string session_name = entry.params.value("RoleSessionName", "");
      const std::optional<int> duration = entry.params.contains("DurationSeconds")
                                              ? std::optional(entry.params["DurationSeconds"].get<int>())
                                              : std::nullopt;
      const std::string role_id = "AROA" + random_upper(17);
      Caller temp{member, random_secret(40), random_secret(356),
                  "arn:aws:sts::" + member + ":assumed-role/" + role_name + "/" + session_name,
                  role_id + ":" + session_name};
      const std::string access_key = "ASIA" + random_upper(16);
      const auto expires =
          std::chrono::floor<std::chrono::seconds>(utc_now()) + std::chrono::seconds(duration.value_or(3600));
      result = Json{{"Credentials",
                     {{"AccessKeyId", access_key},
                      {"SecretAccessKey", temp.secret_key},
                      {"SessionToken", temp.session_token},
                      {"Expiration", iso_format(expires)}}},
                    {"AssumedRoleUser", {{"AssumedRoleId", temp.user_id}, {"Arn", temp.arn}}}};
      std::lock_guard lock(impl_->mutex);
      impl_->temporary[access_key] = std::move(temp);
      impl_->assumed.push_back({arn, member, session_name, duration, external_id});
    } else if (entry.service == "organizations" && entry.operation == "list_accounts") {
      const auto& org = impl_->estate.organization;
      if (!org)
        return error(*op, {400, "AWSOrganizationsNotInUseException",
                           "Your account is not a member of an organization."});
      if (!org->management_account.empty() && org->management_account != caller->account)
        return error(*op,
                     {400, "AccessDeniedException", "You don't have permissions to access this resource."});
      Json accounts = Json::array();
      if (org->accounts) {
        accounts = *org->accounts;
      } else {
        const std::string owner = org->management_account.empty() ? caller->account : org->management_account;
        for (const auto& account : impl_->estate.accounts)
          accounts.push_back({{"Id", account.id},
                              {"Arn", "arn:aws:organizations::" + owner + ":account/o-fakeaws/" + account.id},
                              {"Email", account.email},
                              {"Name", account.name},
                              {"Status", account.status}});
      }
      Json full{{"Accounts", accounts}};
      result = spec ? page_of(full, *spec, entry.params, org->page_size.value_or(20)) : full;
    } else if (impl_->estate.unmatched) {
      failure = ErrorSpec{impl_->estate.unmatched->status, impl_->estate.unmatched->code,
                          impl_->estate.unmatched->message};
    } else {
      result = Json::object();
    }
    if (failure) return error(*op, *failure);
  } catch (const std::invalid_argument&) {
    return error(*op, invalid_token(protocol_name));
  }

  if (entry.service == "s3" && entry.params.value("EncodingType", "") == "url" &&
      sdk::is_url_encodable_listing(op->name) && result.is_object()) {
    sdk::encode_listing(op->name, result);
    result["EncodingType"] = "url";
  }
  sdk::HttpResponse response = protocol.serialize_response(model, *op, result);
  if (fault && fault->kind == FaultKind::kMalformed) {
    response.body = "<<fakeaws: this is not a reply>>{";
  } else if (fault && fault->kind == FaultKind::kTruncated) {
    response.body.resize(response.body.size() / 2);
  }
  return finish(std::move(response));
}

}  // namespace corvane::fakeaws
