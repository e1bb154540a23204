/*
 * Hands out libcurl easy handles for each scheme, host and port, and limits how many exchanges run
 * at once. acquire turns the URL into a key with key_for and waits on slot_free_ until in_flight_
 * is under limit_. It then takes the most recently returned idle handle for that key, or makes a
 * new one, and wraps it in a Lease. When a Lease is destroyed it calls release, which puts the
 * handle at the front of idle_, closes the oldest handle past kMaxIdleHandles and wakes a waiter.
 * mutex_ guards the limit, the in-flight count, the idle list and both counters.
 */
#include "corvane/providers/aws/sdk/connection_pool.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace corvane::aws::sdk {
namespace {

// curl_global_init runs once per process, however many pools are built; call_once stops pool
// constructors on different threads from racing on it.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Each char is cast to unsigned char before std::tolower, because a byte above 127 stored in a
// signed char would be a negative argument.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

ConnectionPool::ConnectionPool() { global_init(); }

ConnectionPool::~ConnectionPool() {
  // Only idle handles are closed here; handles still held by leases come back through release,
  // which needs the pool.
  for (auto& [key, handle] : idle_) curl_easy_cleanup(static_cast<CURL*>(handle));
}

const std::shared_ptr<ConnectionPool>& ConnectionPool::shared() {
  // The shared_ptr is allocated and never deleted, so its destructor never runs during static
  // destruction; the function-local static also makes first use thread-safe.
  static const auto* pool = new std::shared_ptr<ConnectionPool>(std::make_shared<ConnectionPool>());
  return *pool;
}

void ConnectionPool::set_max_in_flight(std::size_t limit) {
  {
    std::lock_guard lock(mutex_);
    limit_ = limit;
  }
  // notify_all runs after the lock is dropped, because raising or clearing the limit can free
  // several slots at once.
  slot_free_.notify_all();
}

std::size_t ConnectionPool::max_in_flight() const {
  std::lock_guard lock(mutex_);
  return limit_;
}

std::size_t ConnectionPool::connections_opened() const {
  std::lock_guard lock(mutex_);
  return connections_opened_;
}

std::size_t ConnectionPool::handles_created() const {
  std::lock_guard lock(mutex_);
  return handles_created_;
}

std::string ConnectionPool::key_for(const std::string& url) {
  const auto scheme_end = url.find("://");
  const std::string scheme = scheme_end == std::string::npos ? "http" : lower(url.substr(0, scheme_end));
  const std::size_t start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  std::string authority = url.substr(start, url.find_first_of("/?#", start) - start);
  if (auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  std::string host = authority;
  std::string port;
  // An IPv6 literal keeps its brackets and colons: the port follows "]".
  std::size_t port_search = 0;
  if (!authority.empty() && authority.front() == '[')
    port_search = std::min(authority.find(']'), authority.size());
  const auto colon = authority.find(':', port_search);
  if (colon != std::string::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (port.empty()) port = scheme == "https" ? "443" : "80";
  return scheme + "://" + lower(host) + ":" + port;
}

ConnectionPool::Lease ConnectionPool::acquire(const std::string& url) {
  std::string key = key_for(url);
  std::unique_lock lock(mutex_);
  slot_free_.wait(lock, [this] { return limit_ == 0 || in_flight_ < limit_; });
  // The slot is counted before a handle is chosen. A failed curl_easy_init below gives it back.
  ++in_flight_;
  auto it =
      std::find_if(idle_.begin(), idle_.end(), [&key](const auto& entry) { return entry.first == key; });
  if (it != idle_.end()) {
    void* handle = it->second;
    idle_.erase(it);
    return Lease(this, std::move(key), handle);
  }
  ++handles_created_;
  // The lock is released for curl_easy_init so that other threads can lease or return handles
  // meanwhile.
  lock.unlock();
  CURL* handle = curl_easy_init();
  if (!handle) {
    lock.lock();
    --in_flight_;
    lock.unlock();
    slot_free_.notify_one();
    throw std::runtime_error("could not create an HTTP client handle");
  }
  return Lease(this, std::move(key), handle);
}

void ConnectionPool::release(std::string key, void* handle) {
  CURL* evicted = nullptr;
  {
    std::lock_guard lock(mutex_);
    --in_flight_;
    // Returned handles go to the front of the list. The back holds the least recently returned
    // handle, which is evicted whatever its host.
    idle_.emplace_front(std::move(key), handle);
    if (idle_.size() > kMaxIdleHandles) {
      evicted = static_cast<CURL*>(idle_.back().second);
      idle_.pop_back();
    }
  }
  slot_free_.notify_one();
  // Closing the connection may block briefly (TLS close notify): not under the lock.
  if (evicted) curl_easy_cleanup(evicted);
}

ConnectionPool::Lease::Lease(ConnectionPool* pool, std::string key, void* handle)
    : pool_(pool), key_(std::move(key)), handle_(handle) {}

ConnectionPool::Lease::Lease(Lease&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)), key_(std::move(other.key_)), handle_(other.handle_) {}

ConnectionPool::Lease::~Lease() {
  if (pool_) pool_->release(std::move(key_), handle_);
}

int ConnectionPool::Lease::perform() {
  CURL* curl = static_cast<CURL*>(handle_);
  const CURLcode code = curl_easy_perform(curl);
  long connects = 0;
  // CURLINFO_NUM_CONNECTS counts the new connections the transfer made, so a reused kept-alive
  // connection adds 0.
  if (curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK && connects > 0) {
    std::lock_guard lock(pool_->mutex_);
    pool_->connections_opened_ += static_cast<std::size_t>(connects);
  }
  return static_cast<int>(code);
}

}  // namespace corvane::aws::sdk
