#include "corvane/output/formatters.h"

#include <cctype>
#include <cmath>

#include "corvane/base/errors.h"
#include "corvane/base/pyfloat.h"

namespace corvane::output {

namespace {

Json round2(const Json& number) {
  if (number.is_number_float()) return py_round(number.get<double>(), 2);
  return number;
}

std::string one_line(const Json& value) { return py_dumps(value); }

}  // namespace

std::string JsonFormatter::format(const ScanEnvelope& envelope) const {
  DumpOptions options;
  options.indent = 2;
  return py_dumps(envelope.to_dict(), options);
}

namespace internal {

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
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

}  // namespace internal

std::string CsvFormatter::format(const ScanEnvelope& envelope) const {
  std::string out;
  for (std::size_t i = 0; i < COLUMNS.size(); ++i) {
    if (i > 0) out += ',';
    out += COLUMNS[i];
  }
  out += "\r\n";
  for (const auto& finding : envelope.findings) {
    const Json object = finding.to_dict();
    for (std::size_t i = 0; i < COLUMNS.size(); ++i) {
      if (i > 0) out += ',';
      const auto it = object.find(std::string(COLUMNS[i]));
      if (it != object.end()) out += internal::csv_cell(*it);
    }
    out += "\r\n";
  }
  return out;
}

std::string NdjsonFormatter::format(const ScanEnvelope& envelope) const {
  Json metadata = Json::object();
  metadata["type"] = "metadata";
  metadata["tenant_id"] = envelope.tenant_id;
  metadata["provider"] = envelope.provider;
  metadata["regions"] = envelope.regions;
  metadata["scan_profile"] = envelope.scan_profile;
  metadata["scanned_at"] = envelope.scanned_at;
  metadata["integrity_checksum"] = envelope.integrity_checksum;
  metadata["finding_count"] = envelope.finding_count;
  metadata["total_monthly_waste_usd"] = round2(envelope.total_monthly_waste_json());
  metadata["pricing_basis"] = envelope.pricing_basis;
  metadata["discount_factor"] = envelope.discount_factor ? Json(*envelope.discount_factor) : Json();

  std::string out = one_line(metadata);
  out += '\n';
  for (const auto& finding : envelope.findings) {
    Json line = finding.to_dict();
    line["type"] = "finding";
    out += one_line(line);
    out += '\n';
  }

  Json summary = Json::object();
  summary["type"] = "summary";
  summary["total_findings"] = envelope.finding_count;
  summary["total_monthly_waste_usd"] = round2(envelope.total_monthly_waste_json());
  summary["total_annual_waste_usd"] = round2(envelope.total_annual_waste_json());
  summary["failed_rules"] = Json(envelope.failed_rules);
  summary["failed_accounts"] = Json(envelope.failed_accounts);
  summary["is_partial"] = envelope.is_partial();
  out += one_line(summary);
  out += '\n';
  return out;
}

std::unique_ptr<BaseFormatter> get_formatter(std::string_view format_name) {
  std::string name(format_name);
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (name == "json") return std::make_unique<JsonFormatter>();
  if (name == "csv") return std::make_unique<CsvFormatter>();
  if (name == "ndjson") return std::make_unique<NdjsonFormatter>();
  throw ValueError("Unknown format: " + std::string(format_name) + ". Choose from: json, csv, ndjson");
}

}  // namespace corvane::output
