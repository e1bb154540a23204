// Reading fixture and output files in tests.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

#include "corvane/base/files.h"
#include "corvane/base/json.h"

namespace corvane::testing {

// The bytes of the file at `path`; throws std::runtime_error when it cannot be opened.
inline std::string read_text_file(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (!text) throw std::runtime_error("cannot read " + path.string());
  return std::move(*text);
}

// The JSON document in the file at `path`; throws when it cannot be read or parsed.
inline Json read_json_file(const std::filesystem::path& path) { return parse_json(read_text_file(path)); }

}  // namespace corvane::testing
