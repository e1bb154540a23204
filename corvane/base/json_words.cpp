#include "corvane/base/json_words.h"

#include <algorithm>
#include <string_view>

#include "corvane/base/json.h"

namespace corvane {
namespace {

// 1-based line and column (in bytes) of the byte at `offset` of `text`.
std::pair<std::size_t, std::size_t> line_and_column(const std::string& text, std::size_t offset) {
  offset = std::min(offset, text.size());
  const auto line =
      static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<long>(offset), '\n')) + 1;
  const std::size_t newline = offset == 0 ? std::string::npos : text.rfind('\n', offset - 1);
  const std::size_t column = newline == std::string::npos ? offset + 1 : offset - newline;
  return {line, column};
}

std::string at(std::size_t line, std::size_t column) {
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

bool nested_too_deep(const std::exception& error) {
  return std::string_view(error.what()).find("nested deeper than") != std::string_view::npos;
}

}  // namespace

std::string json_error_words(const std::exception& error) {
  std::string text = error.what();
  if (dynamic_cast<const Json::exception*>(&error) == nullptr) return text;
  // "[json.exception.parse_error.101] parse error at line 1, column 5: ..."
  if (text.rfind("[json.exception.", 0) == 0) {
    const auto end = text.find("] ");
    if (end != std::string::npos) text.erase(0, end + 2);
  }
  // "number overflow parsing '1e999'": a number no figure can hold.
  static constexpr std::string_view kOverflow = "number overflow parsing '";
  if (dynamic_cast<const Json::out_of_range*>(&error) != nullptr && text.rfind(kOverflow, 0) == 0 &&
      text.back() == '\'')
    return "a number too large to hold (" + text.substr(kOverflow.size(), text.size() - kOverflow.size() - 1) +
           ")";
  if (dynamic_cast<const Json::parse_error*>(&error) == nullptr) return text;
  if (nested_too_deep(error)) return "JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
  // Only the place is kept; the parser's account of what it expected is its own.
  static constexpr std::string_view kParseError = "parse error at ";
  std::string where;
  if (text.rfind(kParseError, 0) == 0) {
    const auto colon = text.find(": ");
    where = text.substr(kParseError.size(),
                        colon == std::string::npos ? std::string::npos : colon - kParseError.size());
  }
  if (text.find("unexpected end of input") != std::string::npos)
    return "JSON that ends before it is complete" + (where.empty() ? "" : " (" + where + ")");
  return "not JSON" + (where.empty() ? "" : " at " + where);
}

std::string json_fault(const std::string& text, const std::exception& error) {
  if (text.empty()) return "is empty";
  if (std::all_of(text.begin(), text.end(), is_blank)) return "holds only blank space";
  const auto* parse_error = dynamic_cast<const Json::parse_error*>(&error);
  if (parse_error == nullptr) return "is not JSON: " + json_error_words(error);
  // `byte` counts the bytes read up to the one at fault, that one included.
  const std::size_t offset = parse_error->byte == 0 ? 0 : parse_error->byte - 1;
  if (nested_too_deep(error)) {
    const auto [line, column] = line_and_column(text, offset);
    return "is JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels (" + at(line, column) +
           ")";
  }
  if (offset >= text.size() ||
      std::string_view(error.what()).find("unexpected end of input") != std::string_view::npos) {
    // Where the text stops: its last byte that is not blank.
    std::size_t last = text.size();
    while (last > 0 && is_blank(text[last - 1])) --last;
    return "ends before its JSON does (line " + std::to_string(line_and_column(text, last - 1).first) + ")";
  }
  return not_json_at(text, offset);
}

std::string not_json_at(const std::string& text, std::size_t offset) {
  const auto [line, column] = line_and_column(text, offset);
  return "is not JSON at " + at(line, column);
}

}  // namespace corvane
