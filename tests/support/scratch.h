// A scratch folder for the running test. Apart from files.h because it needs
// GoogleTest, which the benchmarks that read files through files.h do not use.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace corvane::testing {

// A new, empty folder <temp>/corvane-<prefix>-<pid>-<running test's name>:
// the pid and test name keep parallel runs and tests apart, and whatever an
// earlier run left there is removed first. The caller removes it when done.
inline std::filesystem::path fresh_scratch_dir(std::string_view prefix) {
  namespace fs = std::filesystem;
  fs::path dir =
      fs::temp_directory_path() / ("corvane-" + std::string(prefix) + "-" + std::to_string(::getpid()) + "-" +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

}  // namespace corvane::testing
