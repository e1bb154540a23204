// Reading fixture and output files in tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "corvane/base/json.h"

namespace corvane::testing {

// The bytes of the file at `path`; throws std::runtime_error when it cannot be opened.
inline std::string read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The JSON document in the file at `path`; throws when it cannot be read or parsed.
inline Json read_json_file(const std::filesystem::path& path) { return parse_json(read_text_file(path)); }

}  // namespace corvane::testing
