// The JSON value type of the whole system and its writers.
//
// `Json` keeps object members in insertion order and keeps integers apart
// from reals (0 is not 0.0), as the findings and envelopes require.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace corvane {

using Json = nlohmann::ordered_json;

// Canonical text for content hashes: members sorted by key (code point
// order) at every level, "," and ":" with no whitespace, pure ASCII with
// lower-case \uXXXX escapes (surrogate pairs above U+FFFF), reals as Python's
// repr, NaN / Infinity / -Infinity written bare.
std::string canonical_dumps(const Json& value);

struct DumpOptions {
  // Negative: one line with ", " and ": " separators; otherwise that many
  // spaces per level with "," at line ends, as json.dumps(indent=N).
  int indent = -1;
  bool sort_keys = false;
  // Python's ensure_ascii (the default of json.dumps).
  bool ensure_ascii = true;
};

// The layout of Python's json.dumps. A non-finite real is written as null:
// output JSON never carries a bare NaN or Infinity.
std::string py_dumps(const Json& value, const DumpOptions& options = {});

// Appends py_dumps(value, options) to `out` as it is written `level` levels
// deep inside an indented document: nested lines carry that level's indent,
// the first line none. Lets a writer emit a large document piece by piece.
void append_py_dumps(std::string& out, const Json& value, const DumpOptions& options, int level = 0);

// The compact form of json.dumps(separators=(",", ":")), insertion order
// kept, ASCII-escaped. Non-finite reals become null.
std::string compact_dumps(const Json& value);

// Appends `text` (UTF-8) as a JSON string literal. With `ensure_ascii` every
// character outside 0x20..0x7E is escaped as Python escapes it. Invalid UTF-8
// bytes are written as U+FFFD.
void append_json_string(std::string& out, const std::string& text, bool ensure_ascii = true);

// The deepest nesting of arrays and objects that parse_json accepts. Deeper
// values would exhaust the stack of the recursive copies and writers.
inline constexpr int kMaxJsonDepth = 256;

// Parses JSON text; throws Json::parse_error on malformed input, and on input
// nested deeper than kMaxJsonDepth ("JSON nested deeper than 256 levels"),
// which is refused before anything is built. Every JSON that enters the
// program (replies, scan files, snapshots, fixtures) is read through here.
Json parse_json(const std::string& text);

}  // namespace corvane
