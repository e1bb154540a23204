// A pricing snapshot of a rule test's own, in a temporary file.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "corvane/base/json.h"
#include "corvane/pricing/snapshot_loader.h"

namespace corvane::rules::testing {

// A pricing snapshot of the test's own, `document`, in a temporary file that
// lives as long as this object, with a loader reading it.
class SnapshotFile {
 public:
  explicit SnapshotFile(const Json& document) {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("corvane-snapshot-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + ".json");
    std::ofstream(path_) << document.dump();
    loader_ = std::make_unique<pricing::SnapshotLoader>(path_.string());
  }
  ~SnapshotFile() { std::filesystem::remove(path_); }
  SnapshotFile(const SnapshotFile&) = delete;
  SnapshotFile& operator=(const SnapshotFile&) = delete;
  const pricing::SnapshotLoader* loader() const { return loader_.get(); }
  std::string path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
  std::unique_ptr<pricing::SnapshotLoader> loader_;
};

}  // namespace corvane::rules::testing
