// JSON library errors for people: what the parser found wrong, in words.
#pragma once

#include <cstddef>
#include <exception>
#include <string>

namespace corvane {

// Whether `c` is blank space as JSON counts it: space, tab, line feed,
// carriage return.
inline bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A JSON library error in words, without the library's "[json.exception...]"
// code and without the parser's own phrases: a parse error reads "not JSON
// at line 3, column 5" or "JSON that ends before it is complete (line 3)",
// a number past the largest double "a number too large to hold (1e999)".
// Other errors give what() as it is.
std::string json_error_words(const std::exception& error);

// Why `text` is not JSON, given the error parse_json threw for it, as words
// that follow the name of the file holding it: "is empty", "holds only blank
// space", "ends before its JSON does (line L)", "is not JSON at line L,
// column C" or "is JSON nested deeper than 256 levels (line L, column C)".
// Lines and columns count from 1, columns in bytes.
std::string json_fault(const std::string& text, const std::exception& error);

// "is not JSON at line L, column C" for the byte at `offset` of `text`.
std::string not_json_at(const std::string& text, std::size_t offset);

}  // namespace corvane
