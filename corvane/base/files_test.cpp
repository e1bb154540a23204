#include "corvane/base/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class ReadJsonFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "corvane-jsonfile-XXXXXX").string();
    folder_ = ::mkdtemp(pattern.data());
  }
  void TearDown() override { fs::remove_all(folder_); }

  fs::path write(const std::string& name, const std::string& text) {
    std::ofstream(folder_ / name, std::ios::binary) << text;
    return folder_ / name;
  }

  // The reason read_json_document gives for `path`, or "read" when it reads.
  static std::string reason_for(const fs::path& path) {
    try {
      (void)read_json_document(path);
      return "read";
    } catch (const JsonFileError& e) {
      EXPECT_EQ(std::string(e.what()), path.string() + " " + e.reason());
      return e.reason();
    }
  }

  fs::path folder_;
};

TEST_F(ReadJsonFileTest, RefusesWhatCannotBeJsonInWordsNamingTheFile) {
  struct Case {
    std::string name;
    std::string text;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"good.json", "  {\"a\": [1, 2]}\n", "read"},
      {"empty.json", "", "is empty"},
      {"blank.json", "\n\n", "holds only blank space"},
      {"cut.json", "{\"a\": [1,\n 2", "ends before its JSON does (line 2)"},
      {"zeros.json", std::string(4096, '\0'), "is not JSON at line 1, column 1"},
      {"late.json", "\n  \x01{}", "is not JSON at line 2, column 3"},
      {"bom.json", "\xEF\xBB\xBF{}", "begins with a byte-order mark, which JSON does not allow"},
      {"words.json", "hello", "is not JSON at line 1, column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(reason_for(write(c.name, c.text)), c.reason) << c.name;

  EXPECT_EQ(reason_for(folder_), "is a folder, not a file");
  try {
    (void)read_json_file(folder_ / "missing.json");
    ADD_FAILURE() << "read a missing file";
  } catch (const JsonFileError& e) {
    EXPECT_EQ(e.error_number(), ENOENT);
    EXPECT_THAT(e.what(), HasSubstr("missing.json cannot be read: No such file or directory"));
  }
}

// A device without end is refused at its first byte, not read to the end.
TEST_F(ReadJsonFileTest, ADeviceWithoutEndIsRefusedAtItsFirstByte) {
  EXPECT_EQ(reason_for("/dev/zero"), "is not JSON at line 1, column 1");
}

// A pipe has no size of its own: it is read to its end (bounded), and a
// byte JSON never holds stops the reading there.
TEST_F(ReadJsonFileTest, APipeIsReadToItsEndAndStoppedAtAByteJsonNeverHolds) {
  const fs::path fifo = folder_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto through_pipe = [&](const std::string& text) {
    std::thread writer([&] {
      std::ofstream out(fifo, std::ios::binary);
      out << text;
    });
    std::string got;
    try {
      got = read_json_file(fifo);
    } catch (const JsonFileError& e) {
      got = e.reason();
    }
    writer.join();
    return got;
  };
  EXPECT_EQ(through_pipe("\n {\"findings\": []}"), "\n {\"findings\": []}");
  EXPECT_EQ(through_pipe("[\"a\",\n\"b\x7f\", \x02]"), "is not JSON at line 2, column 7");
}

}  // namespace
}  // namespace corvane
