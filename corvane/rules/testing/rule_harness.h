// What the rule tests share: the built plug-in loaded as the
// start-up step loads it, a guarded session pointed at the fake AWS endpoint,
// a tag-based exemption checker, and checks on generated scripts.
#pragma once

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/base/isotime.h"
#include "corvane/base/json.h"
#include "corvane/core/base_rule.h"
#include "corvane/core/skipped_resources.h"
#include "corvane/iam/action_names.h"
#include "corvane/providers/aws/sdk/model.h"
#include "corvane/providers/aws/sdk/session.h"
#include "corvane/providers/aws/session.h"
#include "corvane/rules/registry.h"
#include "tests/fakeaws/fake_aws.h"
#include "tests/support/fake_sessions.h"
#include "tests/support/files.h"
#include "tests/support/sessions.h"
#include "tests/support/text.h"

namespace corvane::rules::testing {

// Skipped resources or failed reads as (resource id, reason) pairs, in the
// order they were recorded, so a test compares the whole list at once.
using NamedReasons = std::vector<std::pair<std::string, std::string>>;
inline NamedReasons named_reasons(const std::vector<SkippedResource>& records) {
  NamedReasons named;
  for (const SkippedResource& record : records) named.emplace_back(record.resource_id, record.reason);
  return named;
}

inline constexpr const char* kAccount = "111111111111";
inline constexpr const char* kAccessKey = "AKIAORPHANEDTEST0001";
inline constexpr const char* kSecretKey = "orphaned-rule-test-secret";

// The rule ids load_rule has handed out in this process.
inline std::set<std::string>& loaded_rule_ids() {
  static std::set<std::string> ids;
  return ids;
}

// Opens the plug-in file and calls its registration entry once per process;
// returns a new instance of `rule_id` from the registry.
inline std::unique_ptr<BaseRule> load_rule(const std::string& plugin_file, const std::string& rule_id) {
  loaded_rule_ids().insert(rule_id);
  static void* handle = [&] {
    void* h = dlopen(plugin_file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) throw std::runtime_error(std::string("dlopen: ") + dlerror());
    auto entry = reinterpret_cast<RegisterRulesFn>(dlsym(h, kRegisterRulesEntry));
    if (entry == nullptr) throw std::runtime_error("no registration entry in " + plugin_file);
    entry();
    return h;
  }();
  (void)handle;
  return registry().get(rule_id)->factory();
}

// The JSON document of a fixture file; throws when it cannot be read or parsed.
using corvane::testing::read_json_file;

// An estate of one account whose regions are `regions`
// (region -> service -> operation -> reply entries).
inline Json estate_of(Json regions) {
  Json account = Json::object();
  account["credentials"] = Json{{"access_key", kAccessKey}, {"secret_key", kSecretKey}};
  account["regions"] = std::move(regions);
  Json accounts = Json::object();
  accounts[kAccount] = std::move(account);
  Json estate = Json::object();
  estate["accounts"] = std::move(accounts);
  return estate;
}

// The fake endpoint serving one estate, and guarded sessions that reach it.
class FakeAccount {
 public:
  explicit FakeAccount(const Json& estate) : fake_(estate) { fake_.start(); }
  ~FakeAccount() {
    fake_.stop();
    expect_requests_permitted();
  }

  // A guarded session whose clients call the fake, without retries or sleeps.
  std::shared_ptr<aws::SafeBoto3Session> session() const {
    return corvane::testing::fake_endpoint_session(fake_.endpoint_url(), kAccessKey, kSecretKey);
  }

  fakeaws::FakeAws& fake() { return fake_; }

  // "service.operation" of every request, in order.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const auto& r : fake_.requests()) out.push_back(r.service + "." + r.operation);
    return out;
  }
  // The parameters of every request of one operation, in order.
  std::vector<Json> params_of(const std::string& operation) const {
    std::vector<Json> out;
    for (const auto& r : fake_.requests())
      if (r.operation == operation) out.push_back(r.params);
    return out;
  }
  // True when every request read: describe_, get_ or list_ operations only.
  bool only_reads() const {
    for (const auto& r : fake_.requests()) {
      const std::string& op = r.operation;
      if (op.rfind("describe_", 0) != 0 && op.rfind("get_", 0) != 0 && op.rfind("list_", 0) != 0)
        return false;
    }
    return true;
  }

 private:
  // Every request the rules under test sent needs an IAM action that their
  // permission entries (or the actions every policy holds) grant: the
  // policy `corvane iam-policy` writes from those entries would refuse it.
  void expect_requests_permitted() const {
    if (loaded_rule_ids().empty()) return;
    const std::vector<std::string> ids(loaded_rule_ids().begin(), loaded_rule_ids().end());
    std::set<std::string> reported;
    for (const auto& r : fake_.requests()) {
      if (r.operation.empty()) continue;
      const auto* op = aws::sdk::ServiceModel::load(r.service).operation(r.operation);
      if (op == nullptr) continue;
      const std::string action = iam::iam_action_for(r.service, op->name);
      if (!iam::rules_grant(ids, action) && reported.insert(action).second)
        ADD_FAILURE() << "The test sent " << r.service << "." << r.operation << ", which needs " << action
                      << ": add it to the RULE_PERMISSIONS entry of " << ids.back();
    }
  }

  fakeaws::FakeAws fake_;
};

// Exempt while "corvane:exempt" holds a date after the scan time; parked when
// "corvane:parked" is "true". Enough of the real checker for rule tests.
class TagExemptions : public ExemptionCheckerInterface {
 public:
  bool is_exempt(const TagMap& tags, TimePoint scan_time) const override {
    const auto until = exempt_until(tags);
    return until && *until > scan_time;
  }
  bool is_parked(const TagMap& tags) const override {
    const auto it = tags.find("corvane:parked");
    return it != tags.end() && it->second == "true";
  }
  bool is_expired_exemption(const TagMap& tags, TimePoint scan_time) const override {
    const auto until = exempt_until(tags);
    return until && *until <= scan_time;
  }

 private:
  static std::optional<TimePoint> exempt_until(const TagMap& tags) {
    const auto it = tags.find("corvane:exempt");
    if (it == tags.end()) return std::nullopt;
    return parse_iso(it->second);
  }
};

// Exit status of `bash -n` on the script: 0 when its syntax is sound.
inline int bash_syntax_status(const std::string& script) {
  char path[] = "/tmp/corvane-artifact-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return -1;
  const bool written = write(fd, script.data(), script.size()) == static_cast<ssize_t>(script.size());
  close(fd);
  const int status = written ? std::system(("bash -n " + std::string(path) + " 2>/dev/null").c_str()) : -1;
  std::remove(path);
  return status;
}

// The lines of `text` (each ending with a line feed; the last one included).
using corvane::testing::lines_of;

}  // namespace corvane::rules::testing
