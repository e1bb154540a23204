#include "corvane/base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

namespace corvane {
namespace {

[[noreturn]] void fail(const std::filesystem::path& path, int error) {
  throw std::system_error(error, std::generic_category(), "cannot write " + path.string());
}

mode_t new_file_mode() {
  // umask can only be read by setting it; set it straight back.
  mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

// Removes the temporary file unless the rename has taken it over.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::string name) : name_(std::move(name)) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!renamed_) ::unlink(name_.c_str());
  }
  int& fd() { return fd_; }
  const std::string& name() const { return name_; }
  void mark_renamed() { renamed_ = true; }

 private:
  std::string name_;
  int fd_ = -1;
  bool renamed_ = false;
};

void write_all(int fd, std::string_view contents, const std::filesystem::path& path) {
  while (!contents.empty()) {
    ssize_t written = ::write(fd, contents.data(), contents.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      fail(path, errno);
    }
    contents.remove_prefix(static_cast<size_t>(written));
  }
}

// Makes the rename itself durable; a folder that cannot be synced (some
// network file systems) leaves the rename done, which is all a reader needs.
void sync_folder(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

void write_file_atomically(const std::filesystem::path& given, std::string_view contents) {
  // A link keeps pointing where it did: the file it names is the one replaced.
  std::filesystem::path path = given;
  std::error_code ec;
  if (std::filesystem::is_symlink(given, ec)) {
    std::filesystem::path resolved = std::filesystem::weakly_canonical(given, ec);
    if (!ec) path = std::move(resolved);
  }
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  // A hidden name beside the target keeps the rename within one file system.
  std::string pattern = (folder / ("." + path.filename().string() + ".tmp.XXXXXX")).string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');

  int fd = ::mkstemp(name.data());
  if (fd < 0) fail(path, errno);
  TemporaryFile temporary(name.data());
  temporary.fd() = fd;

  struct stat existing {};
  mode_t mode = ::stat(path.c_str(), &existing) == 0 ? (existing.st_mode & 07777) : new_file_mode();
  if (::fchmod(fd, mode) != 0) fail(path, errno);
  write_all(fd, contents, path);
  if (::fsync(fd) != 0) fail(path, errno);
  int closed = ::close(fd);
  temporary.fd() = -1;
  if (closed != 0) fail(path, errno);

  if (::rename(temporary.name().c_str(), path.c_str()) != 0) fail(path, errno);
  temporary.mark_renamed();
  sync_folder(folder);
}

}  // namespace corvane
