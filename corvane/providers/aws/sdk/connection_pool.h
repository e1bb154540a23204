// Connections shared between clients: a pool of libcurl easy handles keyed by
// scheme, host and port. A handle only ever talks to its one host and keeps
// its connection alive between exchanges, so a host sees at most as many
// connections as exchanges were ever running against it at once, whichever
// clients, sessions or threads made them.
//
// Every Session (and so every client, member-account sessions included) uses
// ConnectionPool::shared() unless its options name another pool.
//
// Bounding the requests in flight, e.g. from the front end's --workers:
//   ConnectionPool::shared()->set_max_in_flight(workers);
// after which at most `workers` exchanges run at once across all threads (the
// others wait for a slot) and no host is ever given more connections.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace corvane::aws::sdk {

// Thread-safe: every member may be called from any thread.
class ConnectionPool {
 public:
  // Idle handles kept open at most; past it the least recently used closes.
  static constexpr std::size_t kMaxIdleHandles = 128;

  ConnectionPool();
  // Closes the idle handles. No lease may outlive the pool.
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // The process-wide pool. Never destroyed, so that clients used during
  // static destruction still find it.
  static const std::shared_ptr<ConnectionPool>& shared();

  // At most `limit` exchanges at once across all threads; 0 (the default):
  // no limit. Exchanges over the limit wait for a slot; lowering the limit
  // lets running ones finish.
  void set_max_in_flight(std::size_t limit);
  std::size_t max_in_flight() const;

  // New connections the pool's exchanges have opened so far (libcurl's count,
  // reconnects after a server closed an idle connection included).
  std::size_t connections_opened() const;
  // Easy handles made so far: one per exchange that found no idle handle for
  // its host.
  std::size_t handles_created() const;

  // "scheme://host:port" of a URL, lower case, with the scheme's default port
  // when none is given: the key handles are pooled under.
  static std::string key_for(const std::string& url);

  // One exchange's hold on a slot and on a handle for its host; returns both
  // when destroyed. Not shared between threads.
  class Lease {
   public:
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    ~Lease();

    // The CURL* to configure (curl_easy_reset first: options left by an
    // earlier exchange stay set otherwise).
    void* handle() const { return handle_; }
    // curl_easy_perform on the handle; returns its CURLcode.
    int perform();

   private:
    friend class ConnectionPool;
    Lease(ConnectionPool* pool, std::string key, void* handle);
    ConnectionPool* pool_;
    std::string key_;
    void* handle_;
  };

  // Waits for a slot, then takes the most recently used idle handle for the
  // URL's host or makes one. Throws std::runtime_error when libcurl cannot
  // make a handle.
  Lease acquire(const std::string& url);

 private:
  void release(std::string key, void* handle);

  mutable std::mutex mutex_;
  std::condition_variable slot_free_;
  std::size_t limit_ = 0;
  std::size_t in_flight_ = 0;
  std::size_t connections_opened_ = 0;
  std::size_t handles_created_ = 0;
  // Most recently returned first.
  std::list<std::pair<std::string, void*>> idle_;
};

}  // namespace corvane::aws::sdk
