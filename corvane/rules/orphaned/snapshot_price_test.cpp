// The EBS snapshot price of the orphaned-storage rules, with its fallback.
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "corvane/base/log.h"
#include "corvane/rules/orphaned/snapshot_price.h"

namespace corvane::rules::orphaned {
namespace {

// A pricing snapshot file in a private temporary place, removed afterwards.
class SnapshotFile {
 public:
  // mkstemp replaces the XXXXXX in place and creates the file itself, so the name cannot collide
  // with another test's file.
  explicit SnapshotFile(const std::string& text) {
    char path[] = "/tmp/corvane-snapshot-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    // The text goes out in a single write, and anything short of the full length counts as a
    // failure.
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    if (!written) throw std::runtime_error("write failed");
    path_ = path;
  }
  // The file is deleted when the object goes out of scope, including when an assertion fails
  // partway through the test.
  ~SnapshotFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(OrphanedHelpers, SnapshotPriceComesFromTheSnapshotElseTheFallback) {
  // us-east-1 is priced at 0 and eu-west-1 at 0.055. ap-south-1 is absent, which is what drives
  // the fallback case below.
  const SnapshotFile file(
      R"({"prices": {"ebs_snapshot": {"_default": {"us-east-1": 0, "eu-west-1": 0.055}}}})");
  const pricing::SnapshotLoader loader(file.path());
  // The accessor hands back the same loader on every call, in place of the per-plug-in loader made
  // once at first use.
  auto get_loader = [&]() -> const pricing::SnapshotLoader& { return loader; };
  auto& logger = *log::get("corvane.rules.orphaned.test");

  {
    log::Capture capture;
    EXPECT_EQ(_get_snapshot_price_per_gb(get_loader, "eu-west-1", logger), 0.055);
    EXPECT_EQ(_get_snapshot_price_per_gb(get_loader, "us-east-1", logger), 0.0);  // zero is a price
    // Neither priced region may log the fallback warning, not even us-east-1 with its price of 0.
    EXPECT_FALSE(capture.contains(spdlog::level::warn, "fallback"));
  }
  {
    log::Capture capture;
    EXPECT_EQ(_get_snapshot_price_per_gb(get_loader, "ap-south-1", logger), 0.05);
    // The fallback is named in the evidence; a snapshot price is not.
    Json evidence = Json::object();
    // snapshot_storage_price is called directly here because note_price_source needs the fallback
    // flag, which the `_get_snapshot_price_per_gb` wrapper drops.
    note_price_source(evidence, snapshot_storage_price(get_loader, "ap-south-1", logger));
    EXPECT_EQ(evidence, (Json{{"price_source", "built-in table, us-east-1"}}));
    // The evidence is reset inside the argument list, before the call runs, so this checks that a
    // snapshot price adds no key.
    note_price_source(evidence = Json::object(), snapshot_storage_price(get_loader, "eu-west-1", logger));
    EXPECT_EQ(evidence, Json::object());
    EXPECT_TRUE(capture.contains(spdlog::level::warn,
                                 "Using hardcoded fallback price $0.050/GB for EBS snapshot in ap-south-1"));
  }
  {
    // A loader pointed at a path that does not exist: reading it fails inside the helper's try
    // block, so the error is logged at debug before the fallback warning.
    const pricing::SnapshotLoader missing(file.path() + ".absent");
    log::Capture capture;
    EXPECT_EQ(_get_snapshot_price_per_gb([&]() -> const pricing::SnapshotLoader& { return missing; },
                                         "us-east-1", logger),
              0.05);
    EXPECT_TRUE(
        capture.contains(spdlog::level::debug, "Failed to load pricing snapshot for EBS snapshot lookup"));
    EXPECT_TRUE(capture.contains(spdlog::level::warn, "EBS snapshot in us-east-1"));
  }
}

}  // namespace
}  // namespace corvane::rules::orphaned
