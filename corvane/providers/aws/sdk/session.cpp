#include "corvane/providers/aws/sdk/session.h"

#include <cstdlib>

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

// The STS clients that role profiles assume their roles with.
std::unique_ptr<Client> make_sts_client(std::shared_ptr<CredentialProvider> source,
                                        const std::string& region) {
  return std::make_unique<ModelClient>("sts", ServiceModel::load("sts"), region, ClientOptions{},
                                       std::move(source));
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
    chain.sts_factory = make_sts_client;
    provider_ = std::make_shared<credentials::ChainProvider>(std::move(chain));
  }
}

std::unique_ptr<Client> Session::client(const std::string& service_name, const ClientOptions& options) const {
  const ServiceModel& model = ServiceModel::load(service_name);
  std::optional<std::string> region = non_empty(options.region_name);
  if (!region) region = region_;
  if (!region) throw NoRegionError();
  ClientOptions with_pool = options;
  if (!with_pool.connection_pool) with_pool.connection_pool = pool_;
  return std::make_unique<ModelClient>(service_name, model, *region, std::move(with_pool), provider_);
}

Credentials Session::get_credentials() const { return provider_->get(); }

}  // namespace corvane::aws::sdk
