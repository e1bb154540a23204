#include "corvane/providers/aws/sdk/retry.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <thread>
#include <unordered_set>

namespace corvane::aws::sdk {
namespace {

constexpr double kMaxBackoffSeconds = 20.0;

double default_random() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

}  // namespace

bool is_throttling_code(const std::string& code) {
  static const std::unordered_set<std::string> kCodes = {
      "Throttling",
      "ThrottlingException",
      "ThrottledException",
      "RequestThrottledException",
      "TooManyRequestsException",
      "ProvisionedThroughputExceededException",
      "TransactionInProgressException",
      "RequestLimitExceeded",
      "BandwidthLimitExceeded",
      "LimitExceededException",
      "RequestThrottled",
      "SlowDown",
      "PriorRequestNotComplete",
      "EC2ThrottledException",
  };
  return kCodes.count(code) > 0;
}

bool is_transient_error(const std::string& code, int http_status) {
  static const std::unordered_set<std::string> kCodes = {"RequestTimeout", "RequestTimeoutException",
                                                         "PriorRequestNotComplete"};
  return kCodes.count(code) > 0 || http_status == 500 || http_status == 502 || http_status == 503 ||
         http_status == 504;
}

bool is_retryable_error(const std::string& code, int http_status) {
  return is_throttling_code(code) || is_transient_error(code, http_status);
}

RetryPolicy::RetryPolicy(int max_attempts, Sleeper sleeper, std::function<double()> random)
    : max_attempts_(std::max(1, max_attempts)), sleeper_(std::move(sleeper)), random_(std::move(random)) {
  if (!random_) random_ = default_random;
  if (!sleeper_) sleeper_ = [](std::chrono::milliseconds delay) { std::this_thread::sleep_for(delay); };
}

std::chrono::milliseconds RetryPolicy::backoff(int attempt) const {
  double r = std::clamp(random_(), 0.0, 1.0);
  double seconds = std::min(kMaxBackoffSeconds, r * std::pow(2.0, std::max(0, attempt - 1)));
  return std::chrono::milliseconds(static_cast<long long>(std::llround(seconds * 1000.0)));
}

void RetryPolicy::wait(int attempt) const { sleeper_(backoff(attempt)); }

}  // namespace corvane::aws::sdk
