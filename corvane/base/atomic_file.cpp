#include "corvane/base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "corvane/base/fd_buffer.h"
#include "corvane/base/stop_signals.h"

namespace corvane {
namespace {

[[noreturn]] void fail(const std::filesystem::path& path, int error) {
  throw std::system_error(error, std::generic_category(), "cannot write " + path.string());
}

mode_t new_file_mode(unsigned permissions) {
  // umask can only be read by setting it; set it straight back.
  mode_t mask = ::umask(0);
  ::umask(mask);
  return static_cast<mode_t>(permissions) & 07777 & ~mask;
}

// The temporary files of the writes under way, so that a stop signal can
// remove them before the process ends. Never destroyed: the stop may come
// while exit handlers run.
struct Unfinished {
  std::mutex mutex;
  std::set<std::string> names;  // guarded by mutex
  bool stopping = false;        // guarded by mutex: no new temporary file
};

Unfinished& unfinished() {
  static Unfinished* const instance = new Unfinished;
  return *instance;
}

// A temporary file made from a mkstemp pattern, removed unless the rename
// has taken it over.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::string pattern) {
    Unfinished& u = unfinished();
    const std::lock_guard<std::mutex> lock(u.mutex);
    if (u.stopping) {
      error_ = ECANCELED;
      return;
    }
    fd_ = ::mkstemp(pattern.data());
    if (fd_ < 0) {
      error_ = errno;
      return;
    }
    name_ = std::move(pattern);
    u.names.insert(name_);
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (fd_ >= 0) ::close(fd_);
    if (name_.empty()) return;
    Unfinished& u = unfinished();
    const std::lock_guard<std::mutex> lock(u.mutex);
    if (!renamed_) ::unlink(name_.c_str());
    u.names.erase(name_);
  }
  // errno of a failed creation; 0 when the file was made.
  int error() const { return error_; }
  int& fd() { return fd_; }
  const std::string& name() const { return name_; }
  void mark_renamed() { renamed_ = true; }

 private:
  std::string name_;
  int fd_ = -1;
  int error_ = 0;
  bool renamed_ = false;
};

// Makes the rename itself durable; a folder that cannot be synced (some
// network file systems) leaves the rename done, which is all a reader needs.
void sync_folder(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Runs `writer` on a stream over `fd`; the errno of the first failed write,
// else 0.
int write_stream(int fd, const std::function<void(std::ostream&)>& writer) {
  FdBuffer buffer(fd);
  std::ostream stream(&buffer);
  writer(stream);
  buffer.drain();
  return buffer.error();
}

// A FIFO, a terminal or a device is the reader's, not ours to replace: it is
// opened and written as it stands.
void write_through(const std::filesystem::path& path, const std::function<void(std::ostream&)>& writer) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) fail(path, errno);
  int error = 0;
  try {
    error = write_stream(fd, writer);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) fail(path, error);
}

}  // namespace

void write_file_atomically(const std::filesystem::path& given, std::string_view contents,
                           unsigned new_file_permissions) {
  write_file_atomically(
      given,
      [contents](std::ostream& out) {
        out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
      },
      new_file_permissions);
}

std::filesystem::path link_target(const std::filesystem::path& path) {
  // As the system resolves a path: at most 40 links on the way.
  constexpr int kMostLinks = 40;
  std::filesystem::path target = path;
  for (int links = 0;; ++links) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(target, ec)) return target;
    if (links == kMostLinks) fail(path, ELOOP);
    std::filesystem::path next = std::filesystem::read_symlink(target, ec);
    if (ec) return target;
    target = next.is_absolute() ? next : target.parent_path() / next;
  }
}

bool is_written_through(const std::filesystem::path& path) {
  struct stat existing {};
  return ::stat(path.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode) && !S_ISDIR(existing.st_mode);
}

std::filesystem::path temporary_name(const std::filesystem::path& target) {
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  // A hidden name beside the target keeps the rename within one file system.
  return folder / ("." + target.filename().string() + ".tmp.XXXXXX");
}

namespace {

// A name the system would refuse for its length: which one, how long, and
// the most it takes.
struct TooLong {
  enum What { kName, kFolderName, kPath } what;
  std::size_t bytes;
  long most;
};

std::optional<TooLong> too_long(const std::filesystem::path& path) {
  const std::string& text = path.native();
  long most_name = NAME_MAX;
  long most_path = PATH_MAX;
  // The limits of the folder that holds the next name; one that does not
  // exist (yet) keeps those of the nearest that does.
  const auto limits_of = [&](const std::string& folder) {
    if (const long n = ::pathconf(folder.c_str(), _PC_NAME_MAX); n > 0) most_name = n;
    if (const long n = ::pathconf(folder.c_str(), _PC_PATH_MAX); n > 0) most_path = n;
  };
  std::string folder = text.starts_with('/') ? "/" : ".";
  limits_of(folder);
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('/', at), text.size());
    const std::size_t bytes = end - at;
    if (bytes > 0) {
      const bool last = text.find_first_not_of('/', end) == std::string::npos;
      if (bytes > static_cast<std::size_t>(most_name))
        return TooLong{last ? TooLong::kName : TooLong::kFolderName, bytes, most_name};
      folder += (folder.ends_with('/') ? "" : "/") + text.substr(at, bytes);
      if (!last) limits_of(folder);
    }
    at = end + 1;
  }
  // PATH_MAX counts the null byte that ends the path.
  if (text.size() >= static_cast<std::size_t>(most_path))
    return TooLong{TooLong::kPath, text.size(), most_path - 1};
  return std::nullopt;
}

std::string bytes_and_most(const TooLong& t) {
  return std::to_string(t.bytes) + " bytes long, more than the " + std::to_string(t.most) + " the " +
         (t.what == TooLong::kPath ? "system takes for a path" : "file system takes for one name");
}

std::string said(const TooLong& t) {
  switch (t.what) {
    case TooLong::kName:
      return "its name is " + bytes_and_most(t);
    case TooLong::kFolderName:
      return "a folder name in it is " + bytes_and_most(t);
    case TooLong::kPath:
      break;
  }
  return "its path is " + bytes_and_most(t);
}

}  // namespace

std::string name_length_problem(const std::filesystem::path& path) {
  const auto t = too_long(path);
  return t ? said(*t) : "";
}

const MadeBeside& temporary_file_beside() {
  static const MadeBeside* const instance =
      new MadeBeside{"the temporary file written beside it", temporary_name};
  return *instance;
}

std::string write_names_problem(const std::filesystem::path& path, const MadeBeside& beside) {
  if (auto problem = name_length_problem(path); !problem.empty()) return problem;
  std::filesystem::path target;
  try {
    target = link_target(path);
  } catch (const std::system_error&) {
    return "";
  }
  if (target != path)
    if (auto problem = name_length_problem(target); !problem.empty())
      return "it is a link to " + target.string() + "; " + problem;
  if (const auto t = too_long(beside.name(target)))
    return beside.what + " would need a " + (t->what == TooLong::kPath ? "path " : "name ") +
           bytes_and_most(*t);
  return "";
}

std::string output_file_problem(const std::filesystem::path& path, const MadeBeside& beside) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const auto status = fs::status(path, ec);  // a name too long reads as nothing there
  if (fs::exists(status)) {
    if (fs::is_directory(status)) return "it is a folder, not a file";
    if (::access(path.c_str(), W_OK) != 0) return "not a writable file";
    if (!fs::is_regular_file(status)) return "";  // written through where it stands
  }
  // The new file is made where the links lead, as the write makes it.
  fs::path target;
  try {
    target = link_target(path);
  } catch (const std::system_error&) {
    return "its links go round in a loop";
  }
  if (auto problem = write_names_problem(path, beside); !problem.empty()) return problem;
  fs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  if (fs::is_directory(folder, ec) && ::access(folder.c_str(), W_OK) == 0) return "";
  if (target != path)
    return "it is a link to " + target.string() + ", and the folder " + folder.string() +
           (fs::is_directory(folder, ec) ? " is not writable" : " does not exist");
  return "no writable folder " + folder.string();
}

std::optional<FileKey> file_key(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return FileKey{std::pair(st.st_dev, st.st_ino), {}};
  std::error_code ec;
  try {
    fs::path resolved = fs::weakly_canonical(fs::absolute(link_target(path)), ec);
    if (ec) return std::nullopt;
    return FileKey{std::nullopt, resolved.string()};
  } catch (const std::system_error&) {
    return std::nullopt;  // links that go round name no file
  }
}

struct FileReplacement::Temporary {
  explicit Temporary(std::string pattern) : file(std::move(pattern)) {}
  TemporaryFile file;
  std::filesystem::path folder;
};

FileReplacement::FileReplacement(const std::filesystem::path& given,
                                 const std::function<void(std::ostream&)>& writer,
                                 unsigned new_file_permissions)
    : target_(link_target(given)) {
  struct stat existing {};
  const bool exists = ::stat(given.c_str(), &existing) == 0;
  const std::filesystem::path name = temporary_name(target_);
  temporary_ = std::make_unique<Temporary>(name.string());
  temporary_->folder = name.parent_path();
  TemporaryFile& temporary = temporary_->file;
  if (temporary.error() != 0) fail(target_, temporary.error());
  const int fd = temporary.fd();

  const mode_t mode = exists ? (existing.st_mode & 07777) : new_file_mode(new_file_permissions);
  if (::fchmod(fd, mode) != 0) fail(target_, errno);
  if (const int error = write_stream(fd, writer); error != 0) fail(target_, error);
  if (::fsync(fd) != 0) fail(target_, errno);
  int closed = ::close(fd);
  temporary.fd() = -1;
  if (closed != 0) fail(target_, errno);
}

FileReplacement::~FileReplacement() = default;

void FileReplacement::commit() {
  const std::filesystem::path folder = temporary_->folder;
  {
    // Once the rename begins it completes, and the temporary file is no
    // longer one a stop would remove.
    const StopsHeld held;
    if (::rename(temporary_->file.name().c_str(), target_.c_str()) != 0) fail(target_, errno);
    temporary_->file.mark_renamed();
    temporary_.reset();
  }
  sync_folder(folder);
}

void write_file_atomically(const std::filesystem::path& given,
                           const std::function<void(std::ostream&)>& writer, unsigned new_file_permissions) {
  if (is_written_through(given)) return write_through(given, writer);
  FileReplacement(given, writer, new_file_permissions).commit();
}

void remove_unfinished_files() {
  Unfinished& u = unfinished();
  const std::lock_guard<std::mutex> lock(u.mutex);
  u.stopping = true;
  for (const auto& name : u.names) ::unlink(name.c_str());
  u.names.clear();
}

}  // namespace corvane
