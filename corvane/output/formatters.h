// The three output formats of a scan envelope: indented JSON, CSV and NDJSON.
// A formatter only reads the envelope; it writes to a stream as it goes, so
// a large envelope's text is never held whole, or returns the whole text.
#pragma once

#include <array>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "corvane/output/manifest.h"

namespace corvane::output {

// Stateless; one instance may format any number of envelopes, from any thread.
class BaseFormatter {
 public:
  virtual ~BaseFormatter() = default;
  // Writes the output text to `out` piece by piece. Errors building the JSON
  // objects pass through; what was written before stays written. Stream
  // errors are left in the stream's state.
  virtual void write(const ScanEnvelope& envelope, std::ostream& out) const = 0;
  // The complete output text, as `write` writes it.
  std::string format(const ScanEnvelope& envelope) const;
};

// The envelope's JSON object (explanations included), indented by two
// spaces, no final line break. Non-finite numbers are written as null.
class JsonFormatter : public BaseFormatter {
 public:
  void write(const ScanEnvelope& envelope, std::ostream& out) const override;
};

// A header row and one row per finding, CRLF after every row.
class CsvFormatter : public BaseFormatter {
 public:
  static constexpr std::array<std::string_view, 21> COLUMNS = {
      "finding_id",
      "tenant_id",
      "cloud",
      "account_id",
      "region",
      "resource_id",
      "resource_type",
      "rule_id",
      "category",
      "confidence",
      "estimated_monthly_waste_usd",
      "adjusted_monthly_waste_usd",
      "cumulative_waste_usd",
      "ownership_signal",
      "pricing_basis",
      "blast_radius",
      "priority_label",
      "priority_score",
      "drift_status",
      "finding_hash",
      "scanned_at",
  };
  // With `escape_controls`, the control characters of the data are written
  // out ("\u001b") as with_control_characters_escaped does, for a
  // terminal; a file, a pipe or a redirect keeps the data as it is.
  explicit CsvFormatter(bool escape_controls = false) : escape_controls_(escape_controls) {}
  void write(const ScanEnvelope& envelope, std::ostream& out) const override;

 private:
  bool escape_controls_;
};

// A metadata line, one line per finding (its JSON object plus "type"), a
// summary line; each ends with "\n".
class NdjsonFormatter : public BaseFormatter {
 public:
  void write(const ScanEnvelope& envelope, std::ostream& out) const override;
};

// A new formatter for "json", "csv" or "ndjson", matched after lower-casing
// (no trimming). Throws ValueError "Unknown format: <name as given>. Choose
// from: json, csv, ndjson" otherwise.
std::unique_ptr<BaseFormatter> get_formatter(std::string_view format_name);

namespace internal {
// One CSV cell for a JSON value: null -> "", text as is, numbers in their
// JSON text (non-finite -> ""); quoted when it holds , " CR or LF.
std::string csv_cell(const Json& value);
}  // namespace internal

}  // namespace corvane::output
