// Shared pieces of the pricing tests.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "corvane/core/scan_services.h"

namespace corvane::pricing::testing {

// A snapshot file in a scratch directory, removed with the object.
class SnapshotFile {
 public:
  explicit SnapshotFile(const std::string& content) {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-pricing-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    path_ = (dir_ / "pricing-snapshot.json").string();
    std::ofstream(path_, std::ios::binary) << content;
  }
  ~SnapshotFile() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::filesystem::path dir_;
  std::string path_;
};

// A session that is only ever tested for presence.
class NullSession : public AwsSessionInterface {
 public:
  std::unique_ptr<aws::sdk::Client> client(const std::string&,
                                           const aws::sdk::ClientOptions&) const override {
    return nullptr;
  }
  const std::optional<std::string>& region_name() const override { return region_; }

 private:
  std::optional<std::string> region_;
};

}  // namespace corvane::pricing::testing
