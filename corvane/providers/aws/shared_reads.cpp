#include "corvane/providers/aws/shared_reads.h"

#include <exception>
#include <set>
#include <utility>

#include "corvane/base/errors.h"
#include "corvane/providers/aws/sdk/model.h"
#include "corvane/providers/aws/session.h"

namespace corvane::aws {

namespace {

// Reads whose answer changes while the caller waits on it with the same
// parameters: each poll must reach the service.
const std::map<std::string, std::set<std::string>> kPolledReads = {
    {"athena", {"get_query_execution"}},
    {"logs", {"get_query_results"}},
};

// The caching layer: shareable reads through `reads`, everything else
// straight to the wrapped client. Used by one thread at a time, as any client.
class SharedReadClient : public ForwardingClient {
 public:
  SharedReadClient(std::unique_ptr<sdk::Client> client, SharedReads& reads, std::string endpoint)
      : ForwardingClient(std::move(client)), reads_(reads), endpoint_(std::move(endpoint)) {}

  Json call(const std::string& operation, const Json& params) override {
    const std::string& service = service_name();
    Json answer;
    if (!is_shareable_read(service, operation)) {
      answer = wrapped().call(operation, params);
    } else {
      // Parameters in canonical form: member order does not make two reads differ.
      const std::string key = service + '\n' + endpoint_ + '\n' + operation + '\n' +
                              canonical_dumps(params.is_null() ? Json::object() : params);
      answer = reads_.read(shared_read_scope(service, region()), key,
                           [&] { return wrapped().call(operation, params); });
    }
    if (service != "sts") reads_.count_answer();
    return answer;
  }

 private:
  SharedReads& reads_;
  std::string endpoint_;
};

}  // namespace

bool is_shareable_read(const std::string& service_name, const std::string& operation) {
  try {
    if (guard_decision(service_name, operation) != GuardDecision::kAllowed) return false;
  } catch (const SafetyViolationError&) {
    return false;
  }
  if (const auto polled = kPolledReads.find(sdk::model_file_stem(service_name));
      polled != kPolledReads.end() && polled->second.count(operation) != 0)
    return false;
  for (const auto& prefix : ALLOWED_PREFIXES)
    if (operation.compare(0, prefix.size(), prefix) == 0) return true;
  return false;
}

std::string shared_read_scope(const std::string& service_name, const std::string& region) {
  return service_name == "ce" ? std::string() : region;
}

Json SharedReads::read(const std::string& scope, const std::string& key, const Send& send) {
  std::unique_lock<std::mutex> lock(mutex_);
  std::shared_ptr<Entry>& slot = scopes_[scope][key];
  if (slot) {
    const std::shared_ptr<Entry> entry = slot;
    ++waiting_;
    finished_.wait(lock, [&] { return entry->done; });
    --waiting_;
    if (entry->error) std::rethrow_exception(entry->error);
    const std::shared_ptr<const Json> answer = entry->answer;
    lock.unlock();
    return *answer;  // the copy is made outside the lock
  }
  const auto entry = std::make_shared<Entry>();
  slot = entry;
  lock.unlock();

  const auto forget = [&] {
    // The scope may have been released, and the key asked again, meanwhile.
    const auto found = scopes_.find(scope);
    if (found == scopes_.end()) return;
    const auto kept = found->second.find(key);
    if (kept != found->second.end() && kept->second == entry) found->second.erase(kept);
  };
  try {
    Json answer = send();
    auto shared = std::make_shared<const Json>(answer);
    lock.lock();
    entry->answer = std::move(shared);
    entry->done = true;
    lock.unlock();
    finished_.notify_all();
    return answer;
  } catch (...) {
    lock.lock();
    entry->error = std::current_exception();
    entry->done = true;
    forget();
    lock.unlock();
    finished_.notify_all();
    throw;
  }
}

void SharedReads::release(const std::string& scope) {
  Scope dropped;
  {
    const std::lock_guard<std::mutex> guard(mutex_);
    const auto found = scopes_.find(scope);
    if (found == scopes_.end()) return;
    dropped = std::move(found->second);
    scopes_.erase(found);
  }
  // The answers are freed here, outside the lock.
}

std::size_t SharedReads::kept() const {
  const std::lock_guard<std::mutex> guard(mutex_);
  std::size_t count = 0;
  for (const auto& [name, scope] : scopes_)
    for (const auto& [key, entry] : scope) count += entry->done && entry->answer ? 1 : 0;
  return count;
}

std::size_t SharedReads::waiting() const {
  const std::lock_guard<std::mutex> guard(mutex_);
  return waiting_;
}

std::unique_ptr<sdk::Client> SharedReadSession::client(const std::string& service_name,
                                                       const sdk::ClientOptions& options) const {
  auto client = session_.client(service_name, options);
  if (!client) return client;
  return std::make_unique<_GuardedClient>(
      std::make_unique<SharedReadClient>(std::move(client), reads_, options.endpoint_url.value_or("")),
      service_name);
}

}  // namespace corvane::aws
