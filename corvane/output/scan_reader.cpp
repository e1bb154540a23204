#include "corvane/output/scan_reader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <simdjson.h>

namespace corvane::output {
namespace {

// Any reason to leave the file to the reference reader.
struct NotHere {};

// The file's bytes, mapped read-only; pages already read can be let go.
class MappedFile {
 public:
  explicit MappedFile(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw NotHere{};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
      ::close(fd);
      throw NotHere{};
    }
    size_ = static_cast<std::size_t>(st.st_size);
    void* data = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (data == MAP_FAILED) throw NotHere{};
    data_ = static_cast<const char*>(data);
    ::madvise(data, size_, MADV_SEQUENTIAL);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile() { ::munmap(const_cast<char*>(data_), size_); }

  std::string_view text() const { return {data_, size_}; }

  // Gives back the pages wholly before `offset`, which will not be read again.
  void release_before(std::size_t offset) {
    static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t end = offset / page * page;
    if (end < released_ + kReleaseStep) return;
    ::madvise(const_cast<char*>(data_) + released_, end - released_, MADV_DONTNEED);
    released_ = end;
  }

 private:
  static constexpr std::size_t kReleaseStep = 8u << 20;
  const char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t released_ = 0;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Walks the envelope's outer structure. Values are found by their extent
// only; whoever reads a value's text checks its grammar.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  std::size_t pos() const { return pos_; }
  bool at_end() const { return pos_ >= text_.size(); }

  void skip_space() {
    while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
  }
  char peek() const { return at_end() ? '\0' : text_[pos_]; }
  void expect(char c) {
    if (peek() != c) throw NotHere{};
    ++pos_;
  }

  // The text of the value starting here, refused when it nests deeper than
  // kMaxJsonDepth counting `outer_depth` enclosing levels.
  std::string_view value(int outer_depth) {
    const std::size_t start = pos_;
    const char first = peek();
    if (first == '"') {
      skip_string();
    } else if (first == '{' || first == '[') {
      int depth = 0;
      while (true) {
        if (at_end()) throw NotHere{};
        const char c = text_[pos_];
        if (c == '"') {
          skip_string();
          continue;
        }
        ++pos_;
        if (c == '{' || c == '[') {
          if (outer_depth + ++depth > kMaxJsonDepth) throw NotHere{};
        } else if (c == '}' || c == ']') {
          if (--depth == 0) break;
        }
      }
    } else {
      while (!at_end()) {
        const char c = text_[pos_];
        if (c == ',' || c == '}' || c == ']' || is_space(c)) break;
        ++pos_;
      }
    }
    if (pos_ == start) throw NotHere{};
    return text_.substr(start, pos_ - start);
  }

 private:
  void skip_string() {
    ++pos_;  // the opening quote
    while (true) {
      if (at_end()) throw NotHere{};
      const char c = text_[pos_++];
      if (c == '\\') {
        ++pos_;
      } else if (c == '"') {
        return;
      }
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// The reference reader for one value.
Json reference_value(std::string_view text) { return parse_json(std::string(text)); }

Json to_json(simdjson::dom::element element) {
  using simdjson::dom::element_type;
  switch (element.type()) {
    case element_type::ARRAY: {
      Json array = Json::array();
      for (simdjson::dom::element item : element.get_array()) array.push_back(to_json(item));
      return array;
    }
    case element_type::OBJECT: {
      Json object = Json::object();
      // operator[] keeps the first position and the last value of a repeated
      // key, as the reference reader does.
      for (simdjson::dom::key_value_pair field : element.get_object())
        object[std::string(field.key)] = to_json(field.value);
      return object;
    }
    case element_type::INT64: {
      // The reference reader keeps non-negative integers unsigned.
      const std::int64_t v = element.get_int64().value_unsafe();
      return v >= 0 ? Json(static_cast<std::uint64_t>(v)) : Json(v);
    }
    case element_type::UINT64:
      return Json(element.get_uint64().value_unsafe());
    case element_type::DOUBLE:
      return Json(element.get_double().value_unsafe());
    case element_type::STRING:
      return Json(std::string(element.get_string().value_unsafe()));
    case element_type::BOOL:
      return Json(element.get_bool().value_unsafe());
    case element_type::NULL_VALUE:
      return Json(nullptr);
  }
  throw NotHere{};
}

// An integer "-0" reads as a signed zero elsewhere; its text alone tells.
bool has_negative_zero_integer(std::string_view text) {
  for (std::size_t at = text.find("-0"); at != std::string_view::npos; at = text.find("-0", at + 1)) {
    const char next = at + 2 < text.size() ? text[at + 2] : '\0';
    if (!(next == '.' || next == 'e' || next == 'E' || (next >= '0' && next <= '9'))) return true;
  }
  return false;
}

// Reads one finding object's text: the fast parser, or the reference reader
// for anything the fast one refuses or would read differently.
class ElementReader {
 public:
  Json read(std::string_view text) {
    if (has_negative_zero_integer(text)) return reference_value(text);
    padded_.resize(text.size() + simdjson::SIMDJSON_PADDING);
    std::memcpy(padded_.data(), text.data(), text.size());
    simdjson::dom::element element;
    if (parser_.parse(padded_.data(), text.size(), false).get(element) != simdjson::SUCCESS)
      return reference_value(text);
    return to_json(element);
  }

 private:
  simdjson::dom::parser parser_;
  std::string padded_;
};

ScanEnvelope read_mapped(MappedFile& file, bool verify, const std::function<bool(const Json&)>& accept) {
  Scanner scan(file.text());
  Json members = Json::object();
  std::vector<Finding> findings;
  bool seen_findings = false;
  ElementReader elements;

  scan.skip_space();
  scan.expect('{');
  scan.skip_space();
  if (scan.peek() != '}') {
    while (true) {
      if (scan.peek() != '"') throw NotHere{};
      const Json key = reference_value(scan.value(1));
      scan.skip_space();
      scan.expect(':');
      scan.skip_space();
      const std::string& name = key.get_ref<const std::string&>();
      if (name == "findings") {
        // A repeated key would replace the findings already built.
        if (seen_findings || scan.peek() != '[') throw NotHere{};
        seen_findings = true;
        scan.expect('[');
        scan.skip_space();
        if (scan.peek() != ']') {
          while (true) {
            if (scan.peek() != '{') throw NotHere{};
            Json element = elements.read(scan.value(2));
            if (!element.is_object()) throw NotHere{};
            findings.push_back(Finding::from_dict(std::move(element)));
            file.release_before(scan.pos());
            scan.skip_space();
            if (scan.peek() != ',') break;
            scan.expect(',');
            scan.skip_space();
          }
        }
        scan.expect(']');
      } else {
        members[name] = reference_value(scan.value(1));
      }
      scan.skip_space();
      if (scan.peek() != ',') break;
      scan.expect(',');
      scan.skip_space();
    }
  }
  scan.expect('}');
  scan.skip_space();
  if (!scan.at_end()) throw NotHere{};

  if (accept && !accept(members)) throw NotHere{};
  return ScanEnvelope::from_members(members, std::move(findings), verify);
}

}  // namespace

std::optional<ScanEnvelope> read_scan_file(const std::filesystem::path& path, bool verify,
                                           const std::function<bool(const Json& members)>& accept) {
  try {
    MappedFile file(path);
    return read_mapped(file, verify, accept);
  } catch (...) {
    // Malformed, refused or merely unusual: the reference reader decides.
    return std::nullopt;
  }
}

}  // namespace corvane::output
