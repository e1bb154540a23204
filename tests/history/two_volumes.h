// What the history tests run corvane against: a fake AWS serving two
// unattached volumes (vol-one, vol-two) and the history bucket, a scratch
// folder, and SQL run on a database the way another program would.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/fakeaws/fake_aws.h"
#include "tests/history/volume_estate.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch.h"

namespace corvane::testing {

// Runs `sql` on the database at `path`; false with SQLite's message on failure.
inline ::testing::AssertionResult run_sql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK)
    return ::testing::AssertionFailure() << "cannot open " << path;
  char* message = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  const std::string text = message ? message : "";
  sqlite3_free(message);
  sqlite3_close(db);
  if (rc != SQLITE_OK) return ::testing::AssertionFailure() << text;
  return ::testing::AssertionSuccess();
}

// A test with the two volumes served afresh and a scratch folder named
// after `scratch_prefix`, both gone at its end.
class TwoVolumes : public ::testing::Test {
 protected:
  static constexpr const char* kAccessKey = "AKIAHISTORYVOLUMES01";
  static constexpr const char* kSecretKey = "history-volumes-secret";
  static constexpr const char* kBucket = "corvane-history";

  explicit TwoVolumes(std::string scratch_prefix) : scratch_prefix_(std::move(scratch_prefix)) {}

  void SetUp() override {
    scratch_ = fresh_scratch_dir(scratch_prefix_);
    fake_ = std::make_unique<fakeaws::FakeAws>(
        volume_estate({{"vol-one", 30}, {"vol-two", 45}}, {kAccessKey, kSecretKey}, kBucket));
    fake_->start();
  }
  void TearDown() override {
    fake_->stop();
    std::filesystem::remove_all(scratch_);
  }

  RunResult corvane(const std::vector<std::string>& args) { return run_program(CORVANE_EXE, args, env()); }
  std::vector<std::string> env() const {
    return fake_aws_env(scratch_, fake_->endpoint_url(), "us-east-1", {kAccessKey, kSecretKey});
  }
  std::string path(const std::string& name) const { return (scratch_ / name).string(); }

  std::unique_ptr<fakeaws::FakeAws> fake_;
  std::filesystem::path scratch_;

 private:
  std::string scratch_prefix_;
};

}  // namespace corvane::testing
