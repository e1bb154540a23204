#include "corvane/base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "corvane/base/json_words.h"

namespace corvane {
namespace {

// Whether a JSON value can begin with `c`: an object, an array, a string, a
// number or one of true, false and null.
bool can_begin_json(char c) {
  return c == '{' || c == '[' || c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' ||
         c == 'n';
}

// A byte JSON never holds, not even inside a string: a control character
// other than the blanks.
bool never_in_json(char c) { return static_cast<unsigned char>(c) < 0x20 && !is_blank(c); }

class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile() { ::close(fd_); }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

JsonFileError unreadable(const std::string& name, int error_number) {
  return JsonFileError(name, std::string("cannot be read: ") + std::strerror(error_number), error_number);
}

}  // namespace

std::string read_json_file(const std::filesystem::path& path) {
  const std::string name = path.string();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw unreadable(name, errno);
  const OpenFile file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw unreadable(name, errno);
  if (S_ISDIR(st.st_mode)) throw JsonFileError(name, "is a folder, not a file", EISDIR);
  // A regular file is read no further than the size it had when opened;
  // a file that tells no size (a pipe, a device, /proc) up to the bound.
  const bool sized = S_ISREG(st.st_mode) && st.st_size > 0;
  const std::size_t limit = sized ? static_cast<std::size_t>(st.st_size) : kMaxUnsizedJsonInput;
  std::string text;
  if (sized) text.reserve(limit);
  bool begun = false;  // the first non-blank byte has been seen and can begin JSON
  char buffer[1 << 16];
  while (text.size() < limit + (sized ? 0 : 1)) {
    const std::size_t want = std::min(sizeof buffer, limit + (sized ? 0 : 1) - text.size());
    const ssize_t n = ::read(fd, buffer, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw unreadable(name, errno);
    if (n == 0) break;
    const std::size_t from = text.size();
    text.append(buffer, static_cast<std::size_t>(n));
    if (!begun) {
      for (std::size_t i = from; i < text.size(); ++i) {
        if (is_blank(text[i])) continue;
        if (!can_begin_json(text[i])) {
          if (text.compare(i, 3, "\xEF\xBB\xBF") == 0)
            throw JsonFileError(name, "begins with a byte-order mark, which JSON does not allow");
          throw JsonFileError(name, not_json_at(text, i));
        }
        begun = true;
        break;
      }
    }
    if (!sized) {
      for (std::size_t i = from; i < text.size(); ++i)
        if (never_in_json(text[i])) throw JsonFileError(name, not_json_at(text, i));
      if (text.size() > limit)
        throw JsonFileError(name, "is longer than " + std::to_string(kMaxUnsizedJsonInput >> 30) +
                                      " GiB, the most read from a pipe or a device");
    }
  }
  return text;
}

Json parse_json_file_text(const std::string& text, const std::filesystem::path& path) {
  try {
    return parse_json(text);
  } catch (const Json::parse_error& error) {
    throw JsonFileError(path.string(), json_fault(text, error));
  }
}

Json read_json_document(const std::filesystem::path& path) {
  return parse_json_file_text(read_json_file(path), path);
}

}  // namespace corvane
