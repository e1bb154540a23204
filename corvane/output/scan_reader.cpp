#include "corvane/output/scan_reader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <simdjson.h>

#include "corvane/base/json_element.h"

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
      // The next quote not escaped: one after an even run of backslashes.
      const void* quote =
          pos_ < text_.size() ? std::memchr(text_.data() + pos_, '"', text_.size() - pos_) : nullptr;
      if (quote == nullptr) throw NotHere{};
      const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(quote) - text_.data());
      std::size_t backslashes = 0;
      while (at - backslashes > pos_ && text_[at - backslashes - 1] == '\\') ++backslashes;
      pos_ = at + 1;
      if (backslashes % 2 == 0) return;
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// The reference reader for one value.
Json reference_value(std::string_view text) { return parse_json(std::string(text)); }

// An integer "-0" reads as a signed zero elsewhere; its text alone tells.
bool has_negative_zero_integer(std::string_view text) {
  for (std::size_t at = text.find("-0"); at != std::string_view::npos; at = text.find("-0", at + 1)) {
    const char next = at + 2 < text.size() ? text[at + 2] : '\0';
    if (!(next == '.' || next == 'e' || next == 'E' || (next >= '0' && next <= '9'))) return true;
  }
  return false;
}

// A member of a finding object that does not have the kind its writer
// gives it: Finding::from_dict reads that object instead.
struct Unusual {};

std::string text_of(simdjson::dom::element value) {
  if (!value.is_string()) throw Unusual{};
  return std::string(value.get_string().value_unsafe());
}

template <class E>
EnumText<E> enum_of(simdjson::dom::element value) {
  if (!value.is_string()) throw Unusual{};
  const auto member = find_member<E>(value.get_string().value_unsafe());
  if (!member) throw Unusual{};
  return EnumText<E>(*member);
}

// A number as a real; null is none.
std::optional<double> real_of(simdjson::dom::element value) {
  switch (value.type()) {
    case simdjson::dom::element_type::NULL_VALUE:
      return std::nullopt;
    case simdjson::dom::element_type::DOUBLE:
      return value.get_double().value_unsafe();
    case simdjson::dom::element_type::INT64:
      return static_cast<double>(value.get_int64().value_unsafe());
    case simdjson::dom::element_type::UINT64:
      return static_cast<double>(value.get_uint64().value_unsafe());
    default:
      throw Unusual{};
  }
}

std::optional<std::string> optional_text_of(simdjson::dom::element value) {
  if (value.is_null()) return std::nullopt;
  return text_of(value);
}

// Evidence and tags: an object, or null kept as null.
Json object_of(simdjson::dom::element value, bool text_values) {
  if (value.is_null()) return nullptr;
  if (!value.is_object()) throw Unusual{};
  if (text_values) {
    const simdjson::dom::object fields = value.get_object().value_unsafe();
    for (simdjson::dom::key_value_pair field : fields)
      if (!field.value.is_string()) throw Unusual{};
  }
  return json_from_element(value);
}

// The finding Finding::from_dict makes of this object, for an object whose
// members all have the kinds the writers give them (the last of a repeated
// key counting, as there). Anything else throws Unusual.
Finding finding_of(simdjson::dom::object fields) {
  // The defaults of an absent member, as Finding::from_dict takes them.
  // Evidence and tags start null (no allocation) and become {} when absent.
  bool has_evidence = false, has_tags = false;
  FindingData d{.cloud = Cloud::AWS,
                .evidence = nullptr,
                .tags = nullptr,
                .pricing_basis = "on-demand",
                .ownership_signal = OwnershipSignal::UNKNOWN,
                .finding_id = std::string(),
                .scanned_at = std::string()};
  bool has_id = false, has_time = false;
  bool has_rule = false, has_category = false, has_confidence = false, has_blast_radius = false;
  for (simdjson::dom::key_value_pair field : fields) {
    const std::string_view key = field.key;
    const simdjson::dom::element value = field.value;
    if (key == "finding_id") {
      d.finding_id = text_of(value);
      has_id = true;
    } else if (key == "tenant_id") {
      d.tenant_id = text_of(value);
    } else if (key == "cloud") {
      d.cloud = enum_of<Cloud>(value);
    } else if (key == "account_id") {
      d.account_id = text_of(value);
    } else if (key == "account_name") {
      d.account_name = text_of(value);
    } else if (key == "region") {
      d.region = text_of(value);
    } else if (key == "resource_id") {
      d.resource_id = text_of(value);
    } else if (key == "resource_type") {
      d.resource_type = text_of(value);
    } else if (key == "rule_id") {
      d.rule_id = text_of(value);
      has_rule = true;
    } else if (key == "category") {
      d.category = enum_of<Category>(value);
      has_category = true;
    } else if (key == "confidence") {
      d.confidence = enum_of<Confidence>(value);
      has_confidence = true;
    } else if (key == "estimated_monthly_waste_usd") {
      d.estimated_monthly_waste_usd = real_of(value);
    } else if (key == "cumulative_waste_usd") {
      d.cumulative_waste_usd = real_of(value);
    } else if (key == "adjusted_monthly_waste_usd") {
      d.adjusted_monthly_waste_usd = real_of(value);
    } else if (key == "pricing_basis") {
      d.pricing_basis = text_of(value);
    } else if (key == "evidence") {
      d.evidence = object_of(value, false);
      has_evidence = true;
    } else if (key == "tags") {
      d.tags = object_of(value, true);
      has_tags = true;
    } else if (key == "ownership_signal") {
      d.ownership_signal = enum_of<OwnershipSignal>(value);
    } else if (key == "scanned_at") {
      d.scanned_at = text_of(value);
      has_time = true;
    } else if (key == "blast_radius") {
      d.blast_radius = enum_of<BlastRadiusLevel>(value);
      has_blast_radius = true;
    } else if (key == "drift_status") {
      // Null and "" are no status, as any false value is there.
      if (value.is_null() || (value.is_string() && value.get_string().value_unsafe().empty())) {
        d.drift_status.reset();
      } else {
        d.drift_status = enum_of<DriftStatus>(value);
      }
    } else if (key == "priority_score") {
      d.priority_score = real_of(value);
    } else if (key == "priority_label") {
      d.priority_label = optional_text_of(value);
    } else if (key == "remediation") {
      // Null and {} are no proposal; a proposal is read by its own reader.
      if (value.is_null() || (value.is_object() && value.get_object().value_unsafe().size() == 0)) {
        d.remediation.reset();
      } else if (value.is_object()) {
        d.remediation = Remediation::from_dict(json_from_element(value));
      } else {
        throw Unusual{};
      }
    } else if (key == "finding_class") {
      d.finding_class = optional_text_of(value);
    } else if (key == "finding_hash") {
      d.finding_hash = optional_text_of(value).value_or("");
    }
  }
  if (!(has_id && has_time && has_rule && has_category && has_confidence && has_blast_radius))
    throw Unusual{};
  if (!has_evidence) d.evidence = Json::object();
  if (!has_tags) d.tags = Json::object();
  return Finding(std::move(d));
}

// Reads one finding object's text: the fast parser, or the reference reader
// for anything the fast one refuses or would read differently.
class ElementReader {
 public:
  Finding read(std::string_view text) {
    if (has_negative_zero_integer(text)) return from_reference(reference_value(text));
    padded_.resize(text.size() + simdjson::SIMDJSON_PADDING);
    std::memcpy(padded_.data(), text.data(), text.size());
    simdjson::dom::element element;
    if (parser_.parse(padded_.data(), text.size(), false).get(element) != simdjson::SUCCESS)
      return from_reference(reference_value(text));
    if (!element.is_object()) throw NotHere{};
    try {
      return finding_of(element.get_object().value_unsafe());
    } catch (const Unusual&) {
      return Finding::from_dict(json_from_element(element));
    }
  }

 private:
  static Finding from_reference(Json element) {
    if (!element.is_object()) throw NotHere{};
    return Finding::from_dict(std::move(element));
  }

  simdjson::dom::parser parser_;
  std::string padded_;
};

// Builds findings from their texts a batch at a time, the batch shared among
// a few threads, each with its own parser, while the caller finds the texts
// of the next batch; the findings keep file order.
class FindingBuilder {
 public:
  explicit FindingBuilder(std::vector<Finding>& out)
      : out_(out), readers_(std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMaxThreads)) {
    batch_.reserve(kBatch);
  }
  FindingBuilder(const FindingBuilder&) = delete;
  FindingBuilder& operator=(const FindingBuilder&) = delete;
  // A batch still building is waited for (its error dropped): the texts and
  // readers it uses must outlive it.
  ~FindingBuilder() {
    if (running_.valid()) running_.wait();
  }

  // True when a batch was handed on, which lets earlier ones be collected.
  bool add(std::string_view text) {
    batch_.push_back(text);
    if (batch_.size() < kBatch) return false;
    start();
    return true;
  }

  // The first byte any batch not yet built still reads, or null.
  const char* needed_from() const {
    if (!flight_.empty()) return flight_.front().data();
    if (!batch_.empty()) return batch_.front().data();
    return nullptr;
  }

  // Builds what is left and waits for everything.
  void finish() {
    if (!batch_.empty()) start();
    collect();
  }

 private:
  static constexpr std::size_t kBatch = 4096;
  // Fewer findings are not worth starting threads for.
  static constexpr std::size_t kParallelFrom = 512;
  static constexpr std::size_t kMaxThreads = 4;

  void start() {
    collect();
    flight_.swap(batch_);
    batch_.clear();
    built_.assign(flight_.size(), std::nullopt);
    running_ = std::async(std::launch::async, [this] { build(); });
  }

  // Waits for the batch building, if any, and keeps its findings; its error
  // passes on.
  void collect() {
    if (!running_.valid()) return;
    running_.get();
    for (auto& finding : built_) out_.push_back(std::move(*finding));
    built_.clear();
    flight_.clear();
  }

  void build() {
    const std::size_t n = flight_.size();
    const std::size_t workers = n < kParallelFrom ? 1 : readers_.size();
    std::vector<std::exception_ptr> errors(workers);
    const auto work = [&](std::size_t w) {
      try {
        for (std::size_t i = w * n / workers; i < (w + 1) * n / workers; ++i)
          built_[i].emplace(readers_[w].read(flight_[i]));
      } catch (...) {
        errors[w] = std::current_exception();
      }
    };
    std::vector<std::thread> threads;
    for (std::size_t w = 1; w < workers; ++w) threads.emplace_back(work, w);
    work(0);
    for (auto& t : threads) t.join();
    for (const auto& error : errors)
      if (error) std::rethrow_exception(error);
  }

  std::vector<Finding>& out_;
  std::vector<ElementReader> readers_;
  std::vector<std::string_view> batch_;   // being gathered
  std::vector<std::string_view> flight_;  // being built
  std::vector<std::optional<Finding>> built_;
  std::future<void> running_;
};

ScanEnvelope read_mapped(MappedFile& file, bool verify, const std::function<bool(const Json&)>& accept) {
  Scanner scan(file.text());
  Json members = Json::object();
  std::vector<Finding> findings;
  bool seen_findings = false;
  FindingBuilder builder(findings);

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
        const std::size_t findings_start = scan.pos();
        bool reserved = false;
        if (scan.peek() != ']') {
          while (true) {
            if (scan.peek() != '{') throw NotHere{};
            if (builder.add(scan.value(2))) {
              // A vector that grows holds its old and new arrays at once: once
              // some findings show their size, room for the rest is made in one go.
              if (!reserved && !findings.empty()) {
                // Twice as many texts were found as findings collected.
                const std::size_t per_finding = (scan.pos() - findings_start) / (2 * findings.size());
                findings.reserve(file.text().size() / std::max<std::size_t>(per_finding, 1) +
                                 findings.size());
                reserved = true;
              }
              if (const char* needed = builder.needed_from())
                file.release_before(needed - file.text().data());
            }
            scan.skip_space();
            if (scan.peek() != ',') break;
            scan.expect(',');
            scan.skip_space();
          }
        }
        builder.finish();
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
