// Replacing a file in one step, so a failed write never destroys the old one.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace corvane {

// Writes `contents` to a new temporary file in the folder of `path`, flushes it
// to disk and renames it over `path`. A reader sees either the old file whole
// or the new file whole. An existing file keeps its permission bits; a new one
// gets `new_file_permissions` (0666 unless given) less the umask. When `path` is a symbolic link, the file it
// leads to (link_target) is replaced, or made when it does not exist yet, and the link stays. What is not a
// regular file or a folder (a FIFO, a terminal, a device such as /dev/null) is not replaced: it is opened and
// written through, as a shell's redirection would.
//
// Throws std::system_error, whose text names `path` and the system's reason
// ("cannot write out.json: No space left on device"), when any step fails; the
// file at `path` is then untouched and the temporary file removed. Safe to call
// from several threads for different paths; two concurrent calls for the same
// path leave one of the two contents whole.
void write_file_atomically(const std::filesystem::path& path, std::string_view contents,
                           unsigned new_file_permissions = 0666);

// The same, with the contents written by `writer` into a stream on the
// temporary file as it produces them, so they are never held whole. A write
// error is reported as above once `writer` returns; an exception from
// `writer` passes through and leaves `path` untouched.
void write_file_atomically(const std::filesystem::path& path,
                           const std::function<void(std::ostream&)>& writer,
                           unsigned new_file_permissions = 0666);

// The file a write to `path` replaces: `path` itself, or when it is a
// symbolic link, the file its links lead to, which need not exist yet (a
// relative target read from the link's folder). Throws std::system_error
// ELOOP naming `path` when the links go round.
std::filesystem::path link_target(const std::filesystem::path& path);

// Whether a write to `path` goes through what stands there (a FIFO, a
// terminal, a device) rather than replacing it.
bool is_written_through(const std::filesystem::path& path);

// The temporary file a write replacing `target` makes beside it:
// ".NAME.tmp.XXXXXX" in its folder (the Xs made unique when it is made).
std::filesystem::path temporary_name(const std::filesystem::path& target);

// What keeps the system from taking `path` as a file's name for its length,
// in words ("its name is 300 bytes long, more than the 255 the file system
// takes for one name"); empty when it fits. Each name on the way is held
// against its folder's limit (pathconf NAME_MAX of the nearest folder that
// exists), the whole path against PATH_MAX.
std::string name_length_problem(const std::filesystem::path& path);

// A file a write makes beside the one it writes, as messages name it.
struct MadeBeside {
  std::string what;  // "the temporary file written beside it"
  std::function<std::filesystem::path(const std::filesystem::path&)> name;  // its path, for the target's
};

// The temporary file of write_file_atomically and FileReplacement.
const MadeBeside& temporary_file_beside();

// name_length_problem for every name a write to `path` makes: `path`, the
// file its links lead to ("it is a link to T; its name is ..."), and the file
// made beside that one ("<beside.what> would need a name 262 bytes long, ...").
// Empty when all fit; links that go round are left to output_file_problem.
std::string write_names_problem(const std::filesystem::path& path,
                                const MadeBeside& beside = temporary_file_beside());

// Why a write to `path` could not be made, in words, or empty when it can:
// a name too long (write_names_problem), "it is a folder, not a file", "not a writable
// file", "its links go round in a loop", "it is a link to T, and the folder
// F does not exist" (or "is not writable"), "no writable folder F". Looks at
// the file system only. A FIFO or a device needs only to be writable
// itself: it is written through, not replaced, and nothing is made beside it.
std::string output_file_problem(const std::filesystem::path& path,
                                const MadeBeside& beside = temporary_file_beside());

// What a path names when outputs are compared with inputs: the file (device
// and inode, links followed) when there is one, else where it would be made
// (links followed, folders made canonical).
struct FileKey {
  std::optional<std::pair<dev_t, ino_t>> inode;
  std::string resolved;  // for a file not there yet
  bool operator==(const FileKey&) const = default;
};

// The key of `path`; none when it names no file (links that go round).
std::optional<FileKey> file_key(const std::filesystem::path& path);

// The first half of write_file_atomically, for a command that puts several
// results in place together: the new contents written whole and flushed to
// a temporary file beside the file `path` leads to, put in place only by
// commit(). Throws as write_file_atomically does; `path` must not be one
// that is written through.
class FileReplacement {
 public:
  FileReplacement(const std::filesystem::path& path, const std::function<void(std::ostream&)>& writer,
                  unsigned new_file_permissions = 0666);
  // Removes the temporary file unless commit() put it in place.
  ~FileReplacement();
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  // Renames the temporary file over the target. A stop signal waits for the
  // rename (StopsHeld), so the file is either the earlier one or the new one
  // and no temporary file is left. Throws std::system_error naming the path.
  void commit();

 private:
  struct Temporary;
  std::filesystem::path target_;
  std::unique_ptr<Temporary> temporary_;
};

// Removes the temporary files of every write under way, and makes the writes
// that start later fail: for a stop signal about to end the process, which
// would otherwise leave them beside their targets. Safe to call from any
// thread; the targets themselves are left as they were.
void remove_unfinished_files();

}  // namespace corvane
