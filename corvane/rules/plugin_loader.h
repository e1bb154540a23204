// Start-up loading of the rule plug-ins: each shared object of a directory
// is opened and its registration entry called, so its rules enter registry().
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace corvane {

struct PluginFailure {
  std::filesystem::path path;
  std::string reason;
};

struct PluginLoadReport {
  // Plug-ins whose entry ran to the end, in load order.
  std::vector<std::filesystem::path> loaded;
  // Plug-ins skipped: not loadable, no entry, or an entry that threw.
  std::vector<PluginFailure> failed;
};

// Loads every "*.so" of `directory` (not its subfolders) in file-name order
// and calls each one's "corvane_register_rules". A plug-in that fails is
// logged at error level and skipped; nothing it throws escapes. A file
// already loaded by this process is not loaded again. A missing directory
// logs a warning and loads nothing. Loading is serialised process-wide;
// plug-ins stay loaded until the process ends.
PluginLoadReport load_rule_plugins(const std::filesystem::path& directory);

// Where an installation keeps its rule plug-ins: <executable dir>/../lib/corvane/rules.
std::filesystem::path default_plugin_dir();

}  // namespace corvane
