#include "corvane/rules/plugin_loader.h"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "corvane/base/log.h"
#include "corvane/rules/registry.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

fs::path build_dir() {
  const char* dir = std::getenv("CORVANE_BUILD_DIR");
  return dir != nullptr ? fs::path(dir) : fs::path(CORVANE_TEST_BUILD_DIR);
}

class ScratchDir {
 public:
  ScratchDir() {
    char pattern[] = "/tmp/corvane-plugins-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::vector<std::string> names_of(const std::vector<fs::path>& paths) {
  std::vector<std::string> names;
  for (const auto& p : paths) names.push_back(p.filename().string());
  return names;
}

// One process-wide registry, so the whole load story is one test.
TEST(PluginLoader, LoadsInNameOrderSkipsBrokenPluginsAndRegistersOnce) {
  const fs::path plugins = build_dir() / "tests" / "plugins";
  ScratchDir dir;
  // Names chosen so that creation order and name order differ.
  fs::copy_file(plugins / "libcorvane_testplugin_second.so", dir.path() / "b_second.so");
  fs::copy_file(plugins / "libcorvane_testplugin_first.so", dir.path() / "a_first.so");
  fs::copy_file(plugins / "libcorvane_testplugin_throws.so", dir.path() / "c_throws.so");
  fs::copy_file(build_dir() / "lib" / "libcorvane_sanitize.so", dir.path() / "d_no_entry.so");
  std::ofstream(dir.path() / "0_garbage.so") << "not an ELF file";
  std::ofstream(dir.path() / "README.txt") << "ignored";
  fs::create_directory(dir.path() / "nested.so");

  const auto before = registry().rule_ids();
  PluginLoadReport report;
  log::Capture capture;
  report = load_rule_plugins(dir.path());

  EXPECT_EQ(names_of(report.loaded), (std::vector<std::string>{"a_first.so", "b_second.so"}));
  std::vector<fs::path> failed;
  for (const auto& f : report.failed) failed.push_back(f.path);
  EXPECT_EQ(names_of(failed), (std::vector<std::string>{"0_garbage.so", "c_throws.so", "d_no_entry.so"}));
  EXPECT_NE(report.failed[1].reason.find("test plug-in refuses to register"), std::string::npos);
  EXPECT_NE(report.failed[2].reason.find("corvane_register_rules"), std::string::npos);

  const auto after = registry().rule_ids();
  const std::vector<std::string> added(after.begin() + static_cast<long>(before.size()), after.end());
  EXPECT_EQ(added, (std::vector<std::string>{"TEST-ALPHA-001", "TEST-SHARED-001", "TEST-BETA-001"}));
  EXPECT_EQ(registry().get("TEST-SHARED-001")->resource_type, "test:second");
  EXPECT_TRUE(capture.contains(spdlog::level::warn, "Rule TEST-SHARED-001 already registered, overwriting"));
  EXPECT_TRUE(capture.contains(spdlog::level::err, "c_throws.so"));
  EXPECT_TRUE(capture.contains(spdlog::level::err, "0_garbage.so"));

  // Instances come from the registered factories.
  const auto beta = registry().get("TEST-BETA-001")->factory();
  ASSERT_NE(beta, nullptr);
  EXPECT_EQ(beta->rule_id(), "TEST-BETA-001");
  EXPECT_EQ(beta->api_calls().size(), 1u);
  EXPECT_EQ(planned_rule(beta->descriptor()).api_calls.front().operation(), "describe_volumes");

  // A second pass loads nothing again and re-registers nothing.
  const auto second = load_rule_plugins(dir.path());
  EXPECT_TRUE(second.loaded.empty());
  failed.clear();
  for (const auto& f : second.failed) failed.push_back(f.path);
  EXPECT_EQ(names_of(failed), (std::vector<std::string>{"0_garbage.so", "d_no_entry.so"}));
  EXPECT_EQ(registry().rule_ids().size(), before.size() + 3);
}

TEST(PluginLoader, MissingDirectoryLoadsNothing) {
  log::Capture capture;
  const auto report = load_rule_plugins("/nonexistent/corvane/rules");
  EXPECT_TRUE(report.loaded.empty());
  EXPECT_TRUE(report.failed.empty());
  EXPECT_TRUE(capture.contains(spdlog::level::warn, "/nonexistent/corvane/rules"));
}

TEST(PluginLoader, DefaultDirectorySitsBesideTheExecutable) {
  const fs::path dir = default_plugin_dir();
  EXPECT_EQ(dir.filename(), "rules");
  EXPECT_EQ(dir.parent_path().filename(), "corvane");
  EXPECT_EQ(dir.parent_path().parent_path().filename(), "lib");
}

}  // namespace
}  // namespace corvane
