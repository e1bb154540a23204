// Retries as the AWS SDKs' "standard" mode does them: a bounded number of
// attempts, exponential backoff with full jitter, on throttling, transient
// errors, 5xx replies and connection failures.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "corvane/providers/aws/sdk/session.h"

namespace corvane::aws::sdk {

// Error codes that mean "slow down".
bool is_throttling_code(const std::string& code);
// Error codes and statuses that are worth repeating as they are.
bool is_transient_error(const std::string& code, int http_status);
// Either of the above.
bool is_retryable_error(const std::string& code, int http_status);

class RetryPolicy {
 public:
  // `random` returns a value in [0, 1); absent: a thread-local generator.
  // `sleeper` absent: the real sleep.
  explicit RetryPolicy(int max_attempts = 3, Sleeper sleeper = {}, std::function<double()> random = {});

  int max_attempts() const { return max_attempts_; }

  // The wait after failed attempt `attempt` (1 for the first):
  // min(20 s, random * 2^(attempt-1) s).
  std::chrono::milliseconds backoff(int attempt) const;

  // Sleeps the backoff of `attempt`.
  void wait(int attempt) const;

 private:
  int max_attempts_;
  Sleeper sleeper_;
  std::function<double()> random_;
};

}  // namespace corvane::aws::sdk
