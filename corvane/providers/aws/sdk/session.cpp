#include "corvane/providers/aws/sdk/session.h"

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>

#include "corvane/base/log.h"
#include "corvane/providers/aws/sdk/connection_pool.h"
#include "corvane/providers/aws/sdk/credentials/providers.h"
#include "corvane/providers/aws/sdk/errors.h"
#include "corvane/providers/aws/sdk/model.h"
#include "corvane/providers/aws/sdk/model_client.h"

namespace corvane::aws::sdk {
namespace {

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> non_empty(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  return text;
}

// One setting from the environment, else from the profile, with the name to
// give in an error: "AWS_CA_BUNDLE", or "ca_bundle in profile 'dev'".
struct Setting {
  std::optional<std::string> value;
  std::string name;
};

Setting setting(const char* variable, const credentials::Profiles& profiles, const std::string& profile,
                const char* key) {
  if (auto value = env(variable)) return {value, variable};
  return {non_empty(profiles.value(profile, key)), std::string(key) + " in profile '" + profile + "'"};
}

SdkError invalid_setting(const Setting& s, const std::string& what) {
  return SdkError("InvalidConfigError", s.name + " " + what + ", not '" + *s.value + "'");
}

ClientDefaults resolve_client_defaults(const credentials::Profiles& profiles, const std::string& profile) {
  ClientDefaults defaults;
  const Setting ca_bundle = setting("AWS_CA_BUNDLE", profiles, profile, "ca_bundle");
  if (ca_bundle.value) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(*ca_bundle.value, ec) || ::access(ca_bundle.value->c_str(), R_OK) != 0)
      throw invalid_setting(ca_bundle, "must name a readable PEM file");
    defaults.ca_bundle = ca_bundle.value;
  }
  const Setting mode = setting("AWS_RETRY_MODE", profiles, profile, "retry_mode");
  if (mode.value) {
    if (*mode.value == "adaptive") {
      // Client-side rate limiting is not built; its retries are the standard mode's.
      log::get("corvane.aws.session")->debug("{} is adaptive: retrying as in standard mode", mode.name);
    } else if (*mode.value != "standard" && *mode.value != "legacy") {
      throw invalid_setting(mode, "must be standard, legacy or adaptive");
    }
    defaults.retry_mode = *mode.value == "legacy" ? "legacy" : "standard";
  }
  const Setting attempts = setting("AWS_MAX_ATTEMPTS", profiles, profile, "max_attempts");
  if (attempts.value) {
    int n = 0;
    const char* end = attempts.value->data() + attempts.value->size();
    const auto [at, ec] = std::from_chars(attempts.value->data(), end, n);
    if (ec != std::errc() || at != end || n < 1) throw invalid_setting(attempts, "must be a whole number of at least 1");
    defaults.max_attempts = n;
  }
  return defaults;
}

// Attempts when nothing sets them: the retry mode's default.
int default_attempts(const ClientDefaults& defaults, const std::string& service_name) {
  if (defaults.retry_mode != "legacy") return 3;
  return service_name == "dynamodb" ? 10 : 5;
}

// `options` completed from the session's defaults where they say nothing.
ClientOptions with_defaults(ClientOptions options, const ClientDefaults& defaults, const std::string& service_name) {
  if (!options.ca_bundle) options.ca_bundle = defaults.ca_bundle;
  if (!options.max_attempts) options.max_attempts = defaults.max_attempts.value_or(default_attempts(defaults, service_name));
  return options;
}

}  // namespace

Session::Session(SessionOptions options)
    : pool_(options.connection_pool ? options.connection_pool : ConnectionPool::shared()) {
  bool explicit_profile = non_empty(options.profile_name).has_value();
  std::optional<std::string> named = non_empty(options.profile_name);
  if (!named) named = env("AWS_PROFILE");
  if (!named) named = env("AWS_DEFAULT_PROFILE");
  profile_ = named.value_or("default");

  credentials::Profiles profiles = credentials::Profiles::load();
  if (named && *named != "default" && !profiles.contains(*named) && !options.credentials)
    throw SdkError("ProfileNotFound", "The config profile (" + *named + ") could not be found");

  defaults_ = resolve_client_defaults(profiles, *profile_);

  region_ = non_empty(options.region_name);
  if (!region_) region_ = env("AWS_REGION");
  if (!region_) region_ = env("AWS_DEFAULT_REGION");
  if (!region_) region_ = profiles.value(*profile_, "region");

  if (options.credentials) {
    provider_ = std::make_shared<credentials::StaticProvider>(*options.credentials);
  } else {
    credentials::ChainOptions chain;
    chain.profile = *profile_;
    chain.profile_explicit = explicit_profile;
    chain.profiles = std::move(profiles);
    // The STS clients that role profiles assume their roles with go through
    // the same CA bundle and retries as every other client.
    chain.sts_factory = [defaults = defaults_](std::shared_ptr<CredentialProvider> source, const std::string& region) {
      return std::unique_ptr<Client>(std::make_unique<ModelClient>(
          "sts", ServiceModel::load("sts"), region, with_defaults(ClientOptions{}, defaults, "sts"), std::move(source)));
    };
    provider_ = std::make_shared<credentials::ChainProvider>(std::move(chain));
  }
}

std::unique_ptr<Client> Session::client(const std::string& service_name, const ClientOptions& options) const {
  const ServiceModel& model = ServiceModel::load(service_name);
  std::optional<std::string> region = non_empty(options.region_name);
  if (!region) region = region_;
  if (!region) throw NoRegionError();
  ClientOptions with_pool = with_defaults(options, defaults_, service_name);
  if (!with_pool.connection_pool) with_pool.connection_pool = pool_;
  return std::make_unique<ModelClient>(service_name, model, *region, std::move(with_pool), provider_);
}

Credentials Session::get_credentials() const { return provider_->get(); }

}  // namespace corvane::aws::sdk
