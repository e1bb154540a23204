#include "corvane/providers/aws/sdk/retry.h"

#include <gtest/gtest.h>

namespace corvane::aws::sdk {
namespace {

TEST(Retry, ClassifiesCodesAndStatuses) {
  struct Case {
    const char* code;
    int status;
    bool retry;
  } cases[] = {
      {"Throttling", 400, true},
      {"ThrottlingException", 400, true},
      {"RequestLimitExceeded", 503, true},
      {"SlowDown", 503, true},
      {"ProvisionedThroughputExceededException", 400, true},
      {"EC2ThrottledException", 400, true},
      {"RequestTimeout", 400, true},
      {"PriorRequestNotComplete", 400, true},
      {"InternalError", 500, true},
      {"", 502, true},
      {"", 503, true},
      {"", 504, true},
      {"AccessDenied", 403, false},
      {"ValidationError", 400, false},
      {"NoSuchBucket", 404, false},
      {"", 501, false},
      {"throttling", 400, false},  // codes are case-sensitive
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_retryable_error(c.code, c.status), c.retry) << c.code << " " << c.status;
}

TEST(Retry, FullJitterExponentialBackoffCappedAtTwentySeconds) {
  std::vector<std::chrono::milliseconds> slept;
  double r = 1.0;
  RetryPolicy policy(
      3, [&](std::chrono::milliseconds d) { slept.push_back(d); }, [&] { return r; });
  EXPECT_EQ(policy.max_attempts(), 3);
  EXPECT_EQ(policy.backoff(1), std::chrono::milliseconds(1000));
  EXPECT_EQ(policy.backoff(2), std::chrono::milliseconds(2000));
  EXPECT_EQ(policy.backoff(5), std::chrono::milliseconds(16000));
  EXPECT_EQ(policy.backoff(6), std::chrono::milliseconds(20000));
  EXPECT_EQ(policy.backoff(30), std::chrono::milliseconds(20000));
  r = 0.25;
  EXPECT_EQ(policy.backoff(3), std::chrono::milliseconds(1000));
  r = 0.0;
  EXPECT_EQ(policy.backoff(4), std::chrono::milliseconds(0));
  r = 0.5;
  policy.wait(2);
  ASSERT_EQ(slept.size(), 1u);
  EXPECT_EQ(slept[0], std::chrono::milliseconds(1000));
  EXPECT_EQ(RetryPolicy(0).max_attempts(), 1);
}

}  // namespace
}  // namespace corvane::aws::sdk
