/*
 * Writes a scan envelope to a stream as indented JSON, CSV or NDJSON. Each writer appends into a
 * Chunked buffer that hands text to the stream in 64 KiB pieces and once more when the buffer is
 * destroyed, so a large envelope is never held as one string. JSON and NDJSON write each finding's
 * object field by field through append_finding, where a Layout picks the separators and nesting
 * depth; CSV writes a fixed column order through append_csv_row. get_formatter maps a
 * case-insensitive name to a formatter, and BaseFormatter::format gathers a write into a string.
 */
#include "corvane/output/formatters.h"

#include <cctype>
#include <cmath>
#include <optional>
#include <sstream>

#include "corvane/base/errors.h"
#include "corvane/base/pyfloat.h"
#include "corvane/base/terminal_text.h"

namespace corvane::output {

namespace {

// Only floats are rounded to two places; integers and null pass through unchanged.
Json round2(const Json& number) {
  if (number.is_number_float()) return py_round(number.get<double>(), 2);
  return number;
}

std::string one_line(const Json& value) { return py_dumps(value); }

// Collects output and hands it to the stream in large pieces.
class Chunked {
 public:
  // Reserving two chunks leaves room for the overshoot of the piece appended just before
  // maybe_flush runs, so the buffer rarely has to grow.
  explicit Chunked(std::ostream& out) : out_(out) { text_.reserve(2 * kChunk); }
  // Text below a chunk's size reaches the stream only here, so a stream is complete only after the
  // writer's Chunked has gone out of scope.
  ~Chunked() { flush(); }
  Chunked(const Chunked&) = delete;
  Chunked& operator=(const Chunked&) = delete;

  // Writers append straight to this reference rather than going through a method.
  std::string& text() { return text_; }
  // Passes the text on once a chunk has gathered.
  void maybe_flush() {
    if (text_.size() >= kChunk) flush();
  }
  void flush() {
    // Write failures are not checked here; they stay in the stream's state.
    if (!text_.empty()) out_.write(text_.data(), static_cast<std::streamsize>(text_.size()));
    text_.clear();
  }

 private:
  // 1 << 16 is 65536 bytes.
  static constexpr std::size_t kChunk = 1 << 16;
  std::ostream& out_;
  std::string text_;
};

void append_csv_text(std::string& out, std::string_view text) {
  // Text is quoted only when it holds a comma, a quote, CR or LF. For example, a"b becomes "a""b"
  // inside quotes, with each inner quote doubled.
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += text;
    return;
  }
  out += '"';
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// A real's cell: absent and non-finite are empty; Python's repr has no
// character that needs quoting.
void append_csv_real(std::string& out, const std::optional<double>& value) {
  // NaN or infinity give an empty cell, the same as an absent value.
  if (value && std::isfinite(*value)) out += py_repr(*value);
}

// An absent value and an empty string both give an empty cell.
void append_csv_optional_text(std::string& out, const std::optional<std::string>& value) {
  if (value) append_csv_text(out, *value);
}

// The cells of one finding in CsvFormatter::COLUMNS order, read from the
// fields as Finding::to_dict would give them.
void append_csv_row(std::string& out, const Finding& f) {
  // The order must match the header's COLUMNS. Here adjusted waste comes before cumulative waste,
  // unlike the JSON order, and there is no account_name cell.
  append_csv_text(out, f.finding_id);
  out += ',';
  append_csv_text(out, f.tenant_id);
  out += ',';
  append_csv_text(out, f.cloud.text());
  out += ',';
  append_csv_text(out, f.account_id);
  out += ',';
  append_csv_text(out, f.region);
  out += ',';
  append_csv_text(out, f.resource_id);
  out += ',';
  append_csv_text(out, f.resource_type);
  out += ',';
  append_csv_text(out, f.rule_id);
  out += ',';
  append_csv_text(out, f.category.text());
  out += ',';
  append_csv_text(out, f.confidence.text());
  out += ',';
  append_csv_real(out, f.estimated_monthly_waste_usd);
  out += ',';
  append_csv_real(out, f.adjusted_monthly_waste_usd);
  out += ',';
  append_csv_real(out, f.cumulative_waste_usd);
  out += ',';
  append_csv_text(out, f.ownership_signal.text());
  out += ',';
  append_csv_text(out, f.pricing_basis);
  out += ',';
  append_csv_text(out, f.blast_radius.text());
  out += ',';
  append_csv_optional_text(out, f.priority_label);
  out += ',';
  append_csv_real(out, f.priority_score);
  out += ',';
  // Without a drift status the cell stays empty.
  if (f.drift_status) append_csv_text(out, f.drift_status->text());
  out += ',';
  append_csv_text(out, f.finding_hash);
  out += ',';
  append_csv_text(out, f.scanned_at);
  // CsvFormatter::write strips exactly these two characters when escaping, so each row must end
  // with CRLF.
  out += "\r\n";
}

// The layout of a finding's object as py_dumps writes it: on one line
// (NDJSON) or as an element of the envelope's indented "findings" array.
struct Layout {
  const char* open;     // before the first key
  const char* between;  // between members
  const char* close;    // after the last value
  DumpOptions options;  // for nested values
  int level;            // of the nested values
  bool explained;       // the remediation carries its explanation
};

// NDJSON never uses close; its writer ends each object itself after adding a "type" key.
const Layout kLine{"{", ", ", "}", {}, 0, false};
// Finding objects sit at depth 2 (envelope, findings array), so their members are at level 3 and
// indented six spaces with indent 2.
const Layout kIndented{"{\n      ", ",\n      ", "\n    }", {.indent = 2}, 3, true};

// The separator goes before each key, so the first key is written by append_finding right after
// layout.open.
void append_key(std::string& out, const Layout& layout, const char* key) {
  out += layout.between;
  out += '"';
  out += key;
  out += "\": ";
}

void append_text(std::string& out, const std::string& text) { append_json_string(out, text); }

void append_optional_text(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    append_json_string(out, *text);
  } else {
    out += "null";
  }
}

// NaN and infinity become null, since JSON has no form for them.
void append_real(std::string& out, const std::optional<double>& value) {
  if (value && std::isfinite(*value)) {
    out += py_repr(*value);
  } else {
    out += "null";
  }
}

// The finding's JSON object (Finding::to_dict, with the explanation when the
// layout asks for it) written from its fields without building the object.
void append_finding(std::string& out, const Finding& f, const Layout& layout) {
  // Keys follow the order of Finding::to_dict, so this text matches a dump of that object.
  out += layout.open;
  out += "\"finding_id\": ";
  append_text(out, f.finding_id);
  append_key(out, layout, "tenant_id");
  append_text(out, f.tenant_id);
  append_key(out, layout, "cloud");
  append_text(out, f.cloud.text());
  append_key(out, layout, "account_id");
  append_text(out, f.account_id);
  append_key(out, layout, "account_name");
  append_text(out, f.account_name);
  append_key(out, layout, "region");
  append_text(out, f.region);
  append_key(out, layout, "resource_id");
  append_text(out, f.resource_id);
  append_key(out, layout, "resource_type");
  append_text(out, f.resource_type);
  append_key(out, layout, "rule_id");
  append_text(out, f.rule_id);
  append_key(out, layout, "category");
  append_text(out, f.category.text());
  append_key(out, layout, "confidence");
  append_text(out, f.confidence.text());
  append_key(out, layout, "estimated_monthly_waste_usd");
  append_real(out, f.estimated_monthly_waste_usd);
  append_key(out, layout, "cumulative_waste_usd");
  append_real(out, f.cumulative_waste_usd);
  append_key(out, layout, "adjusted_monthly_waste_usd");
  append_real(out, f.adjusted_monthly_waste_usd);
  append_key(out, layout, "pricing_basis");
  append_text(out, f.pricing_basis);
  append_key(out, layout, "evidence");
  // Passing the options and level makes a nested value's inner lines line up under this key in the
  // indented layout.
  append_py_dumps(out, f.evidence, layout.options, layout.level);
  append_key(out, layout, "tags");
  append_py_dumps(out, f.tags, layout.options, layout.level);
  append_key(out, layout, "ownership_signal");
  append_text(out, f.ownership_signal.text());
  append_key(out, layout, "scanned_at");
  append_text(out, f.scanned_at);
  append_key(out, layout, "blast_radius");
  append_text(out, f.blast_radius.text());
  append_key(out, layout, "drift_status");
  if (f.drift_status) {
    append_text(out, f.drift_status->text());
  } else {
    out += "null";
  }
  append_key(out, layout, "priority_score");
  append_real(out, f.priority_score);
  append_key(out, layout, "priority_label");
  append_optional_text(out, f.priority_label);
  append_key(out, layout, "remediation");
  if (f.remediation) {
    // Only the indented JSON layout adds the explanation; NDJSON writes the bare to_dict form.
    append_py_dumps(out, layout.explained ? remediation_with_explanation(f) : f.remediation->to_dict(),
                    layout.options, layout.level);
  } else {
    out += "null";
  }
  append_key(out, layout, "finding_class");
  append_optional_text(out, f.finding_class);
  append_key(out, layout, "finding_hash");
  // No closing brace is written here: the caller adds layout.close or its own ending.
  append_text(out, f.finding_hash);
}

}  // namespace

std::string BaseFormatter::format(const ScanEnvelope& envelope) const {
  std::ostringstream out;
  write(envelope, out);
  // Moving the string out of the rvalue stream avoids a copy.
  return std::move(out).str();
}

void JsonFormatter::write(const ScanEnvelope& envelope, std::ostream& stream) const {
  // py_dumps(to_dict(), indent 2), written key by key and finding by finding.
  DumpOptions options;
  options.indent = 2;
  Chunked chunks(stream);
  std::string& out = chunks.text();
  out += '{';
  // Every head member is followed by a comma because "findings" is always written last.
  const Json head = envelope.to_dict_without_findings();
  for (auto it = head.begin(); it != head.end(); ++it) {
    out += "\n  ";
    append_json_string(out, it.key());
    out += ": ";
    // Level 1 indents a nested value's inner lines under the two-space key.
    append_py_dumps(out, it.value(), options, 1);
    out += ',';
  }
  out += "\n  \"findings\": ";
  // An empty list is written as "[]" on one line rather than as brackets on separate lines.
  if (envelope.findings.empty()) {
    out += "[]";
  } else {
    out += '[';
    bool first = true;
    for (const auto& finding : envelope.findings) {
      if (!first) out += ',';
      first = false;
      out += "\n    ";
      append_finding(out, finding, kIndented);
      out += kIndented.close;
      // Flushing after each whole finding keeps pieces at finding boundaries; the head and the
      // closing text are written out by the destructor.
      chunks.maybe_flush();
    }
    out += "\n  ]";
  }
  out += "\n}";
}

namespace internal {

// Null and non-finite floats become empty. Strings stay raw, integers and booleans go through dump
// (so true gives "true", unlike the explanation's "True"), and arrays or objects become one-line
// text. The result is then quoted when it holds a comma, a quote, CR or LF.
std::string csv_cell(const Json& value) {
  std::string text;
  if (value.is_null()) {
    text = "";
  } else if (value.is_string()) {
    text = value.get<std::string>();
  } else if (value.is_number_float()) {
    const double d = value.get<double>();
    text = std::isfinite(d) ? py_repr(d) : "";
  } else if (value.is_number() || value.is_boolean()) {
    text = value.dump();
  } else {
    text = one_line(value);
  }
  std::string cell;
  append_csv_text(cell, text);
  return cell;
}

}  // namespace internal

void CsvFormatter::write(const ScanEnvelope& envelope, std::ostream& stream) const {
  Chunked chunks(stream);
  std::string& out = chunks.text();
  // Column names are written unquoted, so none of them may contain a comma, a quote or a line
  // break.
  for (std::size_t i = 0; i < COLUMNS.size(); ++i) {
    if (i > 0) out += ',';
    out += COLUMNS[i];
  }
  out += "\r\n";
  std::string row;
  for (const auto& finding : envelope.findings) {
    if (escape_controls_) {
      row.clear();
      append_csv_row(row, finding);
      // The row's own CRLF stays as it is.
      out += with_control_characters_escaped(std::string_view(row).substr(0, row.size() - 2));
      out += "\r\n";
    } else {
      // Without escaping, the row goes straight into the buffer and is not copied.
      append_csv_row(out, finding);
    }
    chunks.maybe_flush();
  }
}

void NdjsonFormatter::write(const ScanEnvelope& envelope, std::ostream& stream) const {
  Json metadata = Json::object();
  metadata["type"] = "metadata";
  metadata["tenant_id"] = envelope.tenant_id;
  metadata["provider"] = envelope.provider;
  metadata["regions"] = envelope.regions;
  metadata["scan_profile"] = envelope.scan_profile;
  metadata["scanned_at"] = envelope.scanned_at;
  metadata["integrity_checksum"] = envelope.integrity_checksum;
  metadata["finding_count"] = envelope.finding_count;
  // Only a float total is rounded to two places; an integer total is kept as it is.
  metadata["total_monthly_waste_usd"] = round2(envelope.total_monthly_waste_json());
  metadata["pricing_basis"] = envelope.pricing_basis;
  // An absent discount factor is written as null.
  metadata["discount_factor"] = envelope.discount_factor ? Json(*envelope.discount_factor) : Json();

  Chunked chunks(stream);
  std::string& out = chunks.text();
  // Default options put the metadata object on a single line, as NDJSON needs.
  append_py_dumps(out, metadata, {});
  out += '\n';
  for (const auto& finding : envelope.findings) {
    append_finding(out, finding, kLine);
    // Stands in for the layout's close: it adds the "type" key, ends the object and ends the line.
    out += ", \"type\": \"finding\"}\n";
    chunks.maybe_flush();
  }

  // The summary line always comes after every finding line, even when there are no findings.
  Json summary = Json::object();
  summary["type"] = "summary";
  summary["total_findings"] = envelope.finding_count;
  summary["total_monthly_waste_usd"] = round2(envelope.total_monthly_waste_json());
  summary["total_annual_waste_usd"] = round2(envelope.total_annual_waste_json());
  summary["failed_rules"] = Json(envelope.failed_rules);
  summary["failed_accounts"] = Json(envelope.failed_accounts);
  summary["is_partial"] = envelope.is_partial();
  append_py_dumps(out, summary, {});
  out += '\n';
}

std::unique_ptr<BaseFormatter> get_formatter(std::string_view format_name) {
  std::string name(format_name);
  // Names are lower-cased before matching, so "JSON" and "Csv" are accepted; the error message
  // still shows the name as it was given.
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (name == "json") return std::make_unique<JsonFormatter>();
  if (name == "csv") return std::make_unique<CsvFormatter>();
  if (name == "ndjson") return std::make_unique<NdjsonFormatter>();
  // Any other name, including an empty one, throws instead of falling back to a default format.
  throw ValueError("Unknown format: " + std::string(format_name) + ". Choose from: json, csv, ndjson");
}

}  // namespace corvane::output
