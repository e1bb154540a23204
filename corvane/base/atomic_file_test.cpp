#include "corvane/base/atomic_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvane/base/files.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "corvane-atomic-XXXXXX").string();
    folder_ = ::mkdtemp(pattern.data());
  }
  void TearDown() override { fs::remove_all(folder_); }

  // Every name in the folder, so a left-over temporary file shows.
  std::vector<std::string> names() const {
    std::vector<std::string> all;
    for (const auto& entry : fs::directory_iterator(folder_)) all.push_back(entry.path().filename().string());
    std::sort(all.begin(), all.end());
    return all;
  }

  fs::path folder_;
};

TEST_F(AtomicFileTest, WritesANewFileWithTheUsualPermissions) {
  mode_t mask = ::umask(022);
  write_file_atomically(folder_ / "out.json", "{}\n");
  ::umask(mask);
  EXPECT_EQ(read_file(folder_ / "out.json"), "{}\n");
  EXPECT_EQ(fs::status(folder_ / "out.json").permissions(), fs::perms(0644));
  EXPECT_THAT(names(), ::testing::ElementsAre("out.json"));
}

TEST_F(AtomicFileTest, ReplacesAnEarlierFileKeepingItsPermissions) {
  write_file_atomically(folder_ / "out.json", "old contents, longer than the new ones");
  fs::permissions(folder_ / "out.json", fs::perms(0640));
  write_file_atomically(folder_ / "out.json", "");
  EXPECT_EQ(read_file(folder_ / "out.json"), "");
  EXPECT_EQ(fs::status(folder_ / "out.json").permissions(), fs::perms(0640));
  EXPECT_THAT(names(), ::testing::ElementsAre("out.json"));
}

TEST_F(AtomicFileTest, ALinkKeepsPointingAtTheFileItNames) {
  fs::create_directory(folder_ / "shared");
  write_file_atomically(folder_ / "shared" / "latest.json", "old");
  fs::create_symlink(folder_ / "shared" / "latest.json", folder_ / "out.json");
  write_file_atomically(folder_ / "out.json", "new");
  EXPECT_TRUE(fs::is_symlink(folder_ / "out.json"));
  EXPECT_EQ(read_file(folder_ / "shared" / "latest.json"), "new");
  EXPECT_THAT(names(), ::testing::ElementsAre("out.json", "shared"));
}

// A link to a file not there yet, through a relative link of a link: the
// file is made where the last link leads, and the links stay; links that go
// round are refused.
TEST_F(AtomicFileTest, ALinkToAFileNotThereYetLeadsToWhereItIsMade) {
  fs::create_directory(folder_ / "shared");
  fs::create_symlink("shared/latest.json", folder_ / "last");
  fs::create_symlink("last", folder_ / "out.json");
  EXPECT_EQ(link_target(folder_ / "out.json"), folder_ / "shared/latest.json");
  write_file_atomically(folder_ / "out.json", "new");
  EXPECT_EQ(fs::read_symlink(folder_ / "out.json"), "last");
  EXPECT_EQ(fs::read_symlink(folder_ / "last"), "shared/latest.json");
  EXPECT_EQ(read_file(folder_ / "shared" / "latest.json"), "new");
  EXPECT_THAT(names(), ::testing::ElementsAre("last", "out.json", "shared"));

  fs::create_symlink("loop-b", folder_ / "loop-a");
  fs::create_symlink("loop-a", folder_ / "loop-b");
  EXPECT_THROW(link_target(folder_ / "loop-a"), std::system_error);
  EXPECT_THROW(write_file_atomically(folder_ / "loop-a", "new"), std::system_error);
}

// A replacement written but not committed leaves the earlier file and no
// temporary file; committed, the new contents stand.
TEST_F(AtomicFileTest, AReplacementStandsOnlyOnceCommitted) {
  write_file_atomically(folder_ / "out.json", "earlier");
  {
    const FileReplacement abandoned(folder_ / "out.json", [](std::ostream& out) { out << "new"; });
    EXPECT_EQ(read_file(folder_ / "out.json"), "earlier");
  }
  EXPECT_THAT(names(), ::testing::ElementsAre("out.json"));
  FileReplacement kept(folder_ / "out.json", [](std::ostream& out) { out << "new"; });
  kept.commit();
  EXPECT_EQ(read_file(folder_ / "out.json"), "new");
  EXPECT_THAT(names(), ::testing::ElementsAre("out.json"));
}

// A file size limit makes the write fail part-way, as a full disk does.
TEST_F(AtomicFileTest, AFailedWriteLeavesTheEarlierFileWholeAndNoTemporaryFile) {
  const std::string earlier = "earlier scan\n";
  write_file_atomically(folder_ / "out.json", earlier);

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto previous_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string error;
  try {
    write_file_atomically(folder_ / "out.json", std::string(100000, 'x'));
  } catch (const std::system_error& e) {
    error = e.what();
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previous_handler);

  EXPECT_THAT(error, ::testing::StartsWith("cannot write " + (folder_ / "out.json").string() + ": "));
  EXPECT_EQ(read_file(folder_ / "out.json"), earlier);
  EXPECT_THAT(names(), ::testing::ElementsAre("out.json"));
}

TEST_F(AtomicFileTest, FailuresBeforeOrAtTheRenameLeaveNothingBehind) {
  // The target is a folder holding a file: the rename is refused.
  fs::create_directory(folder_ / "taken");
  write_file_atomically(folder_ / "taken" / "inside", "kept");
  EXPECT_THROW(write_file_atomically(folder_ / "taken", "new"), std::system_error);
  EXPECT_EQ(read_file(folder_ / "taken" / "inside"), "kept");
  // A folder that does not exist: no temporary file can be made.
  EXPECT_THROW(write_file_atomically(folder_ / "missing" / "out.json", "new"), std::system_error);
  EXPECT_THAT(names(), ::testing::ElementsAre("taken"));
}

TEST_F(AtomicFileTest, StreamedContentsArriveWholeOrNotAtAll) {
  // Many small pieces and one larger than the stream's buffer.
  std::string expected;
  write_file_atomically(folder_ / "out.txt", [&](std::ostream& out) {
    for (int i = 0; i < 20000; ++i) {
      const std::string line = "line " + std::to_string(i) + "\n";
      out << line;
      expected += line;
    }
    const std::string large(300000, 'z');
    out.write(large.data(), static_cast<std::streamsize>(large.size()));
    expected += large;
  });
  EXPECT_EQ(read_file(folder_ / "out.txt"), expected);

  // A writer that fails part way leaves the earlier file and nothing else.
  EXPECT_THROW(write_file_atomically(folder_ / "out.txt",
                                     [](std::ostream& out) {
                                       out << std::string(200000, 'x');
                                       throw std::runtime_error("formatter failed");
                                     }),
               std::runtime_error);
  EXPECT_EQ(read_file(folder_ / "out.txt"), expected);
  EXPECT_THAT(names(), ::testing::ElementsAre("out.txt"));
}

// What is not a regular file is the reader's: a FIFO passes the contents to
// its reader and stays a FIFO, and no temporary file is made beside it.
TEST_F(AtomicFileTest, AFifoIsWrittenThroughNotReplaced) {
  const fs::path fifo = folder_ / "ff";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string received;
  std::thread reading([&] { received = read_file(fifo).value_or("unreadable"); });
  write_file_atomically(fifo, std::string(200000, 'r'));
  reading.join();
  EXPECT_EQ(received, std::string(200000, 'r'));
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));
  EXPECT_THAT(names(), ::testing::ElementsAre("ff"));
}

// A device stays a device; its refusal is the error. Run as root the test
// makes its own nodes, so that a fault could only replace those.
TEST_F(AtomicFileTest, ADeviceIsWrittenThroughAndItsRefusalReported) {
  const auto node = [&](const char* name, unsigned minor) -> fs::path {
    if (::geteuid() != 0) return fs::path("/dev") / name;
    const fs::path path = folder_ / name;
    if (::mknod(path.c_str(), S_IFCHR | 0666, ::makedev(1, minor)) != 0) return {};
    return path;
  };
  const fs::path null = node("null", 3), full = node("full", 7);
  if (null.empty() || full.empty()) GTEST_SKIP() << "cannot make a device node here";
  write_file_atomically(null, "discarded");
  try {
    write_file_atomically(full, "no room");
    FAIL() << "a full device took the write";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_space_on_device);
    EXPECT_EQ(std::string(e.what()), "cannot write " + full.string() + ": No space left on device");
  }
  for (const auto& path : {null, full}) EXPECT_TRUE(fs::is_character_file(fs::symlink_status(path))) << path;
  const auto left = names();
  EXPECT_TRUE(
      std::none_of(left.begin(), left.end(), [](const std::string& n) { return n.starts_with("."); }));
}

// A stop signal's action removes the temporary file of a write under way;
// writes started afterwards fail before making one. The process ends right
// after, in the program: the child here stands for it.
TEST_F(AtomicFileTest, RemovingUnfinishedFilesTakesTheTemporaryFileOfAWriteUnderWay) {
  write_file_atomically(folder_ / "out.json", "earlier");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int status = 1;
    try {
      write_file_atomically(folder_ / "out.json", [&](std::ostream& out) {
        out << "half";
        out.flush();
        remove_unfinished_files();
        out << " written";
      });
    } catch (const std::system_error&) {
      // The temporary file went: the rename finds nothing.
      try {
        write_file_atomically(folder_ / "later.json", "never made");
      } catch (const std::system_error& e) {
        status = e.code() == std::errc::operation_canceled ? 0 : 3;
      }
    }
    ::_exit(status);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(read_file(folder_ / "out.json"), "earlier");
  EXPECT_THAT(names(), ::testing::ElementsAre("out.json"));
}

// The names a write makes are held to the folder's limits before it is
// made, and the verdict is the system's own: a write the check passes
// succeeds, one it refuses fails. The temporary file beside the target is
// 12 bytes longer than it.
TEST_F(AtomicFileTest, TheNamesAWriteMakesAreHeldToTheFileSystemsLimits) {
  if (::pathconf(folder_.c_str(), _PC_NAME_MAX) != 255 || ::pathconf(folder_.c_str(), _PC_PATH_MAX) != 4096)
    GTEST_SKIP() << "the cases are written for names of 255 bytes and paths of 4096";
  fs::create_directory(folder_ / "x");
  // A path of exactly `bytes` bytes in folder_, through "x/.." steps.
  const auto path_of = [&](std::size_t bytes) {
    std::string text = folder_.string() + "/";
    while (bytes - text.size() > 10) text += "x/../";
    return fs::path(text + std::string(bytes - text.size(), 'p'));
  };
  const std::string name_limit = ", more than the 255 the file system takes for one name";
  const std::string path_limit = ", more than the 4095 the system takes for a path";
  const struct {
    fs::path path;
    std::string problem;
  } cases[] = {
      {folder_ / std::string(243, 'n'), ""},
      {folder_ / std::string(244, 'n'),
       "the temporary file written beside it would need a name 256 bytes long" + name_limit},
      {folder_ / std::string(255, 'n'),
       "the temporary file written beside it would need a name 267 bytes long" + name_limit},
      {folder_ / std::string(256, 'n'), "its name is 256 bytes long" + name_limit},
      {folder_ / std::string(300, 'f') / "out.json", "a folder name in it is 300 bytes long" + name_limit},
      {path_of(4083), ""},
      {path_of(4084), "the temporary file written beside it would need a path 4096 bytes long" + path_limit},
      {path_of(4096), "its path is 4096 bytes long" + path_limit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.native().size());
    EXPECT_EQ(output_file_problem(c.path), c.problem);
    bool written = true;
    try {
      write_file_atomically(c.path, "x");
    } catch (const std::system_error& e) {
      written = false;
      EXPECT_EQ(e.code(), std::errc::filename_too_long) << e.what();
    }
    EXPECT_EQ(written, c.problem.empty());
  }
  const auto left = names();
  EXPECT_TRUE(
      std::none_of(left.begin(), left.end(), [](const std::string& n) { return n.starts_with("."); }));
}

// A link is held to the limits where it leads; a folder is named as one; a
// FIFO is written through, with nothing made beside it; another file made
// beside the target (a database's journal) is held to them in its own words.
TEST_F(AtomicFileTest, WhatStandsAtThePathAndWhatIsMadeBesideItAreNamed) {
  if (::pathconf(folder_.c_str(), _PC_NAME_MAX) != 255) GTEST_SKIP() << "the cases are written for 255 bytes";
  fs::create_symlink(std::string(256, 'l'), folder_ / "far");
  fs::create_symlink(std::string(250, 'l'), folder_ / "near");
  ASSERT_EQ(::mkfifo((folder_ / std::string(250, 'f')).c_str(), 0600), 0);
  const MadeBeside journal{"the journal written beside it",
                           [](const fs::path& db) { return fs::path(db.string() + "-journal"); }};
  const std::string name_limit = ", more than the 255 the file system takes for one name";
  EXPECT_EQ(output_file_problem(folder_ / "far"), "it is a link to " +
                                                      (folder_ / std::string(256, 'l')).string() +
                                                      "; its name is 256 bytes long" + name_limit);
  EXPECT_EQ(output_file_problem(folder_ / "near"),
            "the temporary file written beside it would need a name 262 bytes long" + name_limit);
  EXPECT_EQ(output_file_problem(folder_), "it is a folder, not a file");
  EXPECT_EQ(output_file_problem(folder_ / std::string(250, 'f')), "");
  EXPECT_EQ(output_file_problem(folder_ / std::string(247, 'd'), journal), "");
  EXPECT_EQ(output_file_problem(folder_ / std::string(248, 'd'), journal),
            "the journal written beside it would need a name 256 bytes long" + name_limit);
  EXPECT_EQ(write_names_problem(folder_ / "absent" / std::string(244, 'n')),
            "the temporary file written beside it would need a name 256 bytes long" + name_limit);
}

}  // namespace
}  // namespace corvane
