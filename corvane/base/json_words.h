// JSON library errors for people: what the parser found wrong, in words.
#pragma once

#include <exception>
#include <string>

namespace corvane {

// A JSON library error in words, without the library's "[json.exception...]"
// code: where the parser stopped goes last ("syntax error while parsing
// value - invalid literal; last read: 'x' at line 3, column 5"). Other
// errors give what() as it is.
std::string json_error_words(const std::exception& error);

}  // namespace corvane
