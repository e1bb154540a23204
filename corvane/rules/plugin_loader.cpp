#include "corvane/rules/plugin_loader.h"

#include <dlfcn.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <set>
#include <system_error>

#include "corvane/base/log.h"
#include "corvane/core/base_rule.h"

namespace corvane {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = log::get("corvane.rules.plugin_loader");
  return instance;
}

struct LoaderState {
  std::mutex mutex;
  std::set<std::filesystem::path> loaded;
};

LoaderState& state() {
  static LoaderState* const instance = new LoaderState();
  return *instance;
}

std::vector<std::filesystem::path> plugin_files(const std::filesystem::path& directory) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(directory, ec)) {
    std::error_code type_ec;
    if (entry.path().extension() == ".so" && entry.is_regular_file(type_ec)) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return a.filename().string() < b.filename().string(); });
  return files;
}

struct LoadOutcome {
  bool entry_called = false;
  std::string failure;  // empty on success
};

LoadOutcome load_one(const std::filesystem::path& path) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* error = dlerror();
    return {false, error != nullptr ? error : "dlopen failed"};
  }
  dlerror();
  void* symbol = dlsym(handle, kRegisterRulesEntry);
  if (symbol == nullptr) {
    dlclose(handle);
    return {false, std::string("no ") + kRegisterRulesEntry + " entry"};
  }
  // The handle stays open from here on: registered factories point into it.
  auto entry = reinterpret_cast<RegisterRulesFn>(symbol);
  try {
    entry();
  } catch (const std::exception& e) {
    return {true, std::string("registration failed: ") + e.what()};
  } catch (...) {
    return {true, "registration failed with an unknown exception"};
  }
  return {true, {}};
}

}  // namespace

PluginLoadReport load_rule_plugins(const std::filesystem::path& directory) {
  PluginLoadReport report;
  std::error_code ec;
  if (!std::filesystem::is_directory(directory, ec)) {
    logger()->warn("Rule plug-in directory {} does not exist", directory.string());
    return report;
  }
  LoaderState& s = state();
  std::lock_guard lock(s.mutex);
  for (const auto& path : plugin_files(directory)) {
    std::error_code canon_ec;
    auto key = std::filesystem::weakly_canonical(path, canon_ec);
    if (canon_ec) key = path;
    if (s.loaded.count(key) > 0) continue;
    const LoadOutcome outcome = load_one(path);
    // An entry runs at most once per process, even one that threw.
    if (outcome.entry_called) s.loaded.insert(key);
    if (outcome.failure.empty()) {
      report.loaded.push_back(path);
      logger()->debug("Loaded rule plug-in {}", path.string());
    } else {
      report.failed.push_back({path, outcome.failure});
      logger()->error("Skipped rule plug-in {}: {}", path.string(), outcome.failure);
    }
  }
  return report;
}

std::filesystem::path default_plugin_dir() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  const auto bin = ec ? std::filesystem::current_path() : exe.parent_path();
  return (bin / ".." / "lib" / "corvane" / "rules").lexically_normal();
}

}  // namespace corvane
