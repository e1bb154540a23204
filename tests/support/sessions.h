// Sessions that sign with a fake account's static keys, for tests against
// the fake AWS endpoint.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "corvane/providers/aws/sdk/session.h"
#include "corvane/providers/aws/session.h"

namespace corvane::testing {

// An SDK session in us-east-1 signing with long-term keys (no session token,
// no expiry); nothing is read from the environment or shared files.
inline std::shared_ptr<aws::sdk::Session> static_key_sdk_session(const std::string& access_key,
                                                                 const std::string& secret_key) {
  aws::sdk::SessionOptions options;
  options.region_name = "us-east-1";
  options.credentials = aws::sdk::Credentials{access_key, secret_key, "", std::nullopt};
  return std::make_shared<aws::sdk::Session>(options);
}

// The guarded session around static_key_sdk_session(access_key, secret_key),
// with `default_region` as its default region. Its clients go where the SDK
// sends them: set AWS_ENDPOINT_URL to reach the fake.
inline std::shared_ptr<aws::SafeBoto3Session> static_key_session(const std::string& access_key,
                                                                 const std::string& secret_key,
                                                                 std::optional<std::string> default_region) {
  return std::make_shared<aws::SafeBoto3Session>(static_key_sdk_session(access_key, secret_key),
                                                 std::move(default_region));
}

}  // namespace corvane::testing
