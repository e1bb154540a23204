// Replacing a file in one step, so a failed write never destroys the old one.
#pragma once

#include <filesystem>
#include <functional>
#include <ostream>
#include <string_view>

namespace corvane {

// Writes `contents` to a new temporary file in the folder of `path`, flushes it
// to disk and renames it over `path`. A reader sees either the old file whole
// or the new file whole. An existing file keeps its permission bits; a new one
// gets `new_file_permissions` (0666 unless given) less the umask. When `path` is a symbolic link, the file it
// points to is replaced and the link stays. What is not a regular file or a folder (a FIFO, a terminal, a
// device such as /dev/null) is not replaced: it is opened and written through, as a shell's redirection
// would.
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

// Removes the temporary files of every write under way, and makes the writes
// that start later fail: for a stop signal about to end the process, which
// would otherwise leave them beside their targets. Safe to call from any
// thread; the targets themselves are left as they were.
void remove_unfinished_files();

}  // namespace corvane
