// Replacing a file in one step, so a failed write never destroys the old one.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string_view>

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
