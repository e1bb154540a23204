#include "corvane/base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <streambuf>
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

// A stream buffer writing to a file descriptor. The first failed write is
// kept (and everything after it dropped) for the caller to report.
class FdBuffer : public std::streambuf {
 public:
  explicit FdBuffer(int fd) : fd_(fd) { setp(buffer_.data(), buffer_.data() + buffer_.size()); }
  int error() const { return error_; }
  // Writes out what is buffered; false after any failure.
  bool drain() {
    send(pbase(), static_cast<std::size_t>(pptr() - pbase()));
    setp(buffer_.data(), buffer_.data() + buffer_.size());
    return error_ == 0;
  }

 protected:
  int_type overflow(int_type c) override {
    if (!drain()) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* data, std::streamsize size) override {
    // Large pieces skip the buffer.
    if (size >= static_cast<std::streamsize>(buffer_.size())) {
      if (!drain()) return 0;
      send(data, static_cast<std::size_t>(size));
      return error_ == 0 ? size : 0;
    }
    return std::streambuf::xsputn(data, size);
  }
  int sync() override { return drain() ? 0 : -1; }

 private:
  void send(const char* data, std::size_t size) {
    while (size > 0 && error_ == 0) {
      const ssize_t written = ::write(fd_, data, size);
      if (written < 0) {
        if (errno != EINTR) error_ = errno;
        continue;
      }
      data += written;
      size -= static_cast<std::size_t>(written);
    }
  }

  int fd_;
  int error_ = 0;
  std::vector<char> buffer_ = std::vector<char>(1 << 16);
};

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
  write_file_atomically(given, [contents](std::ostream& out) {
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  });
}

void write_file_atomically(const std::filesystem::path& given, const std::function<void(std::ostream&)>& writer) {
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
  {
    FdBuffer buffer(fd);
    std::ostream stream(&buffer);
    writer(stream);
    if (!buffer.drain()) fail(path, buffer.error());
  }
  if (::fsync(fd) != 0) fail(path, errno);
  int closed = ::close(fd);
  temporary.fd() = -1;
  if (closed != 0) fail(path, errno);

  if (::rename(temporary.name().c_str(), path.c_str()) != 0) fail(path, errno);
  temporary.mark_renamed();
  sync_folder(folder);
}

}  // namespace corvane
