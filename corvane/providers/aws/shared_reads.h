// Reads shared between the rule runs of one account's scan: an identical
// read (same service, region, operation and parameters, page by page) is
// sent once and every run that asks gets the same answer.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "corvane/base/json.h"
#include "corvane/core/scan_services.h"
#include "corvane/providers/aws/sdk/client.h"

namespace corvane::aws {

// True for an operation whose answer may be shared: one the read-only guard
// admits under a read prefix (describe_, list_, get_, head_), and not one a
// caller polls for a changing answer (Athena's query state, Logs Insights'
// results). Everything else (AssumeRole's fresh credentials, Athena's query
// start, whatever the guard refuses) is always sent.
bool is_shareable_read(const std::string& service_name, const std::string& operation);

// Single-flight answers of one account's scan, in scopes that are released
// separately (a region's, once its rule runs are done; the account's own,
// with the object). Thread-safe.
//
// The first asker of a key sends; askers of the same key meanwhile wait for
// that answer instead of sending their own. A successful answer is kept
// until its scope is released. A failure is kept by no one: the sender and
// every asker that waited for it see the same error, and the next ask sends
// again.
class SharedReads {
 public:
  using Send = std::function<Json()>;

  // The answer kept under (`scope`, `key`), else the answer of the request
  // in flight for it, else what `send` returns (kept). Rethrows what `send`
  // threw.
  Json read(const std::string& scope, const std::string& key, const Send& send);

  // Drops every answer kept in `scope`. Requests in flight finish and their
  // waiters get their answer; later asks send again.
  void release(const std::string& scope);

  // Answers kept (not those in flight), over all scopes.
  std::size_t kept() const;
  // Askers waiting for a request in flight.
  std::size_t waiting() const;

  // Calls answered through the sessions of these reads, STS's identity
  // excepted, shared or not: none means no run read anything it could judge.
  void count_answer() { ++answers_; }
  std::size_t answers() const { return answers_; }

 private:
  struct Entry {
    bool done = false;
    std::shared_ptr<const Json> answer;  // set when done and successful
    std::exception_ptr error;            // set when done and failed
  };
  using Scope = std::unordered_map<std::string, std::shared_ptr<Entry>>;

  mutable std::mutex mutex_;
  std::condition_variable finished_;
  std::map<std::string, Scope> scopes_;
  std::size_t waiting_ = 0;
  std::atomic<std::size_t> answers_{0};
};

// The scope a client's reads are kept in: the region's name, or "" for Cost
// Explorer, which answers for the whole account whatever the region.
std::string shared_read_scope(const std::string& service_name, const std::string& region);

// A session whose clients share reads through `reads`: each client is the
// read-only guard around the caching layer around `session`'s own client, so
// the guard sees every call a rule makes, answered from `reads` or not.
// Borrows `session` and `reads`; safe to share between threads.
class SharedReadSession : public AwsSessionInterface {
 public:
  SharedReadSession(const AwsSessionInterface& session, SharedReads& reads) : session_(session), reads_(reads) {}

  std::unique_ptr<sdk::Client> client(const std::string& service_name,
                                      const sdk::ClientOptions& options = {}) const override;
  const std::optional<std::string>& region_name() const override { return session_.region_name(); }

 private:
  const AwsSessionInterface& session_;
  SharedReads& reads_;
};

}  // namespace corvane::aws
