// Reading whole files.
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "corvane/base/json.h"

namespace corvane {

// The bytes of the file at `path`, or nothing when it cannot be opened.
inline std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  // One copy into a string sized up front; files of unknown size (pipes) grow it.
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (!ec) text.reserve(static_cast<std::size_t>(size));
  char buffer[1 << 16];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
  }
  return text;
}

// A file meant to hold JSON that cannot be read as JSON. what() is the path
// followed by reason() ("prices.json is empty"), so that a caller can name
// the file its own way ("Scan file " + what()).
class JsonFileError : public std::runtime_error {
 public:
  JsonFileError(const std::string& path, const std::string& reason, int error_number = 0)
      : std::runtime_error(path + " " + reason), reason_(reason), error_number_(error_number) {}

  // The words after the file's name: "is empty", "holds only blank space",
  // "ends before its JSON does (line L)", "is not JSON at line L, column C",
  // "is JSON nested deeper than 256 levels (line L, column C)", "is a folder,
  // not a file", "is longer than 1 GiB, the most read from a pipe or a
  // device", "cannot be read: <system's reason>".
  const std::string& reason() const { return reason_; }
  // The errno of a file that could not be opened or read; 0 for a file whose
  // content is at fault.
  int error_number() const { return error_number_; }

 private:
  std::string reason_;
  int error_number_;
};

// The most read from an input that has no size of its own (a pipe, a device).
inline constexpr std::size_t kMaxUnsizedJsonInput = std::size_t{1} << 30;

// The text of the file at `path`, meant to hold JSON, read once: a regular
// file no further than its size, anything else (a pipe, a device) no further
// than kMaxUnsizedJsonInput. What cannot be JSON is refused as soon as it is
// read: a first non-blank byte that cannot begin a JSON value (a zero byte,
// a byte-order mark), and in an input without a size any control character
// JSON never holds. Throws JsonFileError (see reason()).
std::string read_json_file(const std::filesystem::path& path);

// parse_json(text) of the file at `path`, its errors as JsonFileError in
// words (json_fault).
Json parse_json_file_text(const std::string& text, const std::filesystem::path& path);

// parse_json_file_text(read_json_file(path), path).
Json read_json_document(const std::filesystem::path& path);

}  // namespace corvane
