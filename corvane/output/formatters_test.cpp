/*
 * Checks get_formatter and the three formatters against exact expected text: the bytes of an empty
 * envelope in JSON and NDJSON, the CSV header, row and cell rules, string escapes, non-finite
 * numbers and NDJSON's rounded summary figures. make_finding and make_envelope pin the finding id,
 * scan time and version so that output is byte-stable. awkward_findings and awkward_envelope build
 * data meant to break the writers. The last test compares what each formatter's streaming write
 * puts into an ostringstream with whole-text forms rebuilt here from to_dict, py_dumps and
 * csv_cell.
 */
#include "corvane/output/formatters.h"

#include <gtest/gtest.h>

#include <limits>
#include <sstream>

#include "corvane/base/digest.h"
#include "corvane/base/errors.h"
#include "corvane/base/json.h"
#include "tests/support/findings.h"

namespace corvane::output {
namespace {

// The one scan time given to every finding and envelope, so expected text can spell it out
// literally.
const std::string kTime = "2026-01-15T10:30:00+00:00";

// Starts from the shared unattached-volume fixture and overwrites only the waste, id and time; a
// nullopt waste becomes an empty CSV cell and a JSON null.
Finding make_finding(const std::string& resource_id, std::optional<double> waste) {
  FindingData data = testing::unattached_volume(resource_id);
  data.estimated_monthly_waste_usd = waste;
  data.finding_id = "00000000-0000-4000-8000-000000000001";
  data.scanned_at = kTime;
  return Finding(std::move(data));
}

// scanned_at and corvane_version are overwritten even when the caller passes options, so only the
// other option fields can vary between tests.
ScanEnvelope make_envelope(std::vector<Finding> findings, ScanEnvelopeOptions options = {}) {
  options.scanned_at = kTime;
  options.corvane_version = "1.0.0";
  return ScanEnvelope("default", "aws", {"us-east-1"}, "quick", std::move(findings), std::move(options));
}

// Goes through get_formatter and format, the path a caller takes, rather than calling a
// formatter's write directly.
std::string format_as(const std::string& name, const ScanEnvelope& envelope) {
  return get_formatter(name)->format(envelope);
}

TEST(GetFormatter, SelectsByLowerCasedName) {
  EXPECT_NE(dynamic_cast<JsonFormatter*>(get_formatter("JSON").get()), nullptr);
  EXPECT_NE(dynamic_cast<CsvFormatter*>(get_formatter("Csv").get()), nullptr);
  EXPECT_NE(dynamic_cast<NdjsonFormatter*>(get_formatter("NDJSON").get()), nullptr);
  // Comparing two unique_ptrs compares their addresses, so this holds only if each call builds a
  // new object.
  EXPECT_NE(get_formatter("json"), get_formatter("json"));  // a fresh instance each time

  // " json" and "" fail because the name is lower-cased but not trimmed; "XML" shows the message
  // repeats the name as given, not lower-cased.
  for (const std::string name : {"xml", "", " json", "XML"}) {
    try {
      get_formatter(name);
      ADD_FAILURE() << "accepted '" << name << "'";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "Unknown format: " + name + ". Choose from: json, csv, ndjson");
    }
  }
}

// With no findings, both integrity_checksum and manifest_hash equal the SHA-256 of "[]", and
// absent optional figures are written as null.
TEST(JsonFormatter, EmptyEnvelopeIsIndentedWithoutFinalNewline) {
  const std::string expected = R"({
  "tenant_id": "default",
  "provider": "aws",
  "regions": [
    "us-east-1"
  ],
  "scan_profile": "quick",
  "scanned_at": "2026-01-15T10:30:00+00:00",
  "integrity_checksum": ")" + sha256_hex("[]") +
                               R"(",
  "manifest_hash": ")" + sha256_hex("[]") +
                               R"(",
  "finding_count": 0,
  "total_monthly_waste_usd": 0,
  "pricing_basis": "on-demand",
  "discount_factor": null,
  "adjusted_total_monthly_waste_usd": null,
  "total_annual_waste_usd": 0,
  "adjusted_total_annual_waste_usd": null,
  "spend_context_pct": null,
  "failed_rules": [],
  "failed_accounts": [],
  "narrative": null,
  "corvane_version": "1.0.0",
  "account_summaries": [],
  "org_management_account_id": null,
  "findings": []
})";
  // The closing brace is the last byte: the JSON form adds no line break.
  EXPECT_EQ(format_as("json", make_envelope({})), expected);
}

TEST(JsonFormatter, CarriesExplanationEscapesAndNullForNonFinite) {
  Finding f = make_finding("vol-\xc3\xa9", std::numeric_limits<double>::infinity());
  // A default remediation is enough for the JSON form to include the finding's explanation text.
  f.remediation = Remediation{};
  const std::string text = format_as("json", make_envelope({f}));
  EXPECT_NE(text.find("\"resource_id\": \"vol-\\u00e9\""), std::string::npos);
  EXPECT_NE(text.find("\"explanation\": \"This script will delete orphaned EBS volume "
                      "vol-\\u00e9. Blast radius is LOW \\u2014 No downstream"),
            std::string::npos);
  // No "Infinity" token anywhere, so the output stays parseable by strict JSON readers.
  EXPECT_EQ(text.find("Infinity"), std::string::npos);
  EXPECT_NE(text.find("\"estimated_monthly_waste_usd\": null"), std::string::npos);
  // The streamed text must parse to the same value as the envelope's own to_dict rendered with
  // py_dumps.
  EXPECT_EQ(parse_json(text), parse_json(py_dumps(make_envelope({f}).to_dict())));
}

TEST(CsvFormatter, HeaderAndRowsInColumnOrder) {
  const std::string header =
      "finding_id,tenant_id,cloud,account_id,region,resource_id,resource_type,rule_id,category,"
      "confidence,estimated_monthly_waste_usd,adjusted_monthly_waste_usd,cumulative_waste_usd,"
      "ownership_signal,pricing_basis,blast_radius,priority_label,priority_score,drift_status,"
      "finding_hash,scanned_at\r\n";
  // The column count is pinned so that adding a column forces this expected header to change too.
  EXPECT_EQ(CsvFormatter::COLUMNS.size(), 21u);
  EXPECT_EQ(format_as("csv", make_envelope({})), header);

  // Unset optional fields (adjusted and cumulative waste, priority, drift) each become an empty
  // cell between commas.
  Finding plain = make_finding("vol-1", 12.5);
  // Quotes and a comma in the id force quoting, with each inner quote doubled; the non-ASCII bytes
  // are written unescaped.
  Finding scored = make_finding("vol-\"a,b\"\xc3\xa9", 100.0);
  // 1e-05 and 100.0 check that numbers keep their JSON spelling, exponent and trailing ".0"
  // included.
  scored.adjusted_monthly_waste_usd = 1e-05;
  scored.cumulative_waste_usd = 300.0;
  scored.priority_label = "P1";
  scored.priority_score = 0.875;
  scored.drift_status = DriftStatus::NEW;
  // A line feed inside a cell is kept raw inside quotes, while every row still ends with CRLF.
  Finding unpriced = make_finding("line\nbreak", std::nullopt);
  unpriced.remediation = Remediation{};  // no column of its own

  // The account id and region come from the shared fixture, not from make_finding.
  const std::string prefix = "00000000-0000-4000-8000-000000000001,default,aws,123456789012,us-east-1,";
  const std::string expected =
      header + prefix + "vol-1,ec2:volume,AWS-EBS-001,orphaned,HIGH,12.5,,,UNKNOWN,on-demand,LOW,,,," +
      plain.finding_hash + "," + kTime + "\r\n" + prefix +
      "\"vol-\"\"a,b\"\"\xc3\xa9\",ec2:volume,AWS-EBS-001,orphaned,HIGH,100.0,1e-05,300.0,"
      "UNKNOWN,on-demand,LOW,P1,0.875,NEW," +
      scored.finding_hash + "," + kTime + "\r\n" + prefix +
      "\"line\nbreak\",ec2:volume,AWS-EBS-001,orphaned,HIGH,,,,UNKNOWN,on-demand,LOW,,,," +
      unpriced.finding_hash + "," + kTime + "\r\n";
  EXPECT_EQ(format_as("csv", make_envelope({plain, scored, unpriced})), expected);
}

// Spaces are kept, a lone CR is enough to force quoting, 1e16 uses exponent form and NaN becomes
// an empty cell.
TEST(CsvFormatter, CellForms) {
  EXPECT_EQ(internal::csv_cell(Json()), "");
  EXPECT_EQ(internal::csv_cell(" padded "), " padded ");
  EXPECT_EQ(internal::csv_cell("cr\rhere"), "\"cr\rhere\"");
  EXPECT_EQ(internal::csv_cell(7), "7");
  EXPECT_EQ(internal::csv_cell(1e16), "1e+16");
  EXPECT_EQ(internal::csv_cell(std::numeric_limits<double>::quiet_NaN()), "");
}

// The metadata line has fewer keys than the JSON form (no manifest_hash, findings or narrative);
// the summary carries is_partial, false when nothing failed.
TEST(NdjsonFormatter, EmptyEnvelopeIsMetadataAndSummary) {
  const std::string expected =
      R"({"type": "metadata", "tenant_id": "default", "provider": "aws", "regions": ["us-east-1"], )"
      R"("scan_profile": "quick", "scanned_at": "2026-01-15T10:30:00+00:00", "integrity_checksum": ")" +
      sha256_hex("[]") +
      R"(", "finding_count": 0, "total_monthly_waste_usd": 0, "pricing_basis": "on-demand", )"
      R"("discount_factor": null})"
      "\n"
      R"({"type": "summary", "total_findings": 0, "total_monthly_waste_usd": 0, )"
      R"("total_annual_waste_usd": 0, "failed_rules": [], "failed_accounts": [], "is_partial": false})"
      "\n";
  EXPECT_EQ(format_as("ndjson", make_envelope({})), expected);
}

TEST(NdjsonFormatter, FindingLinesEndWithTypeAndSummaryRounds) {
  Finding with_rem = make_finding("vol-\xc3\xa9\nx", 1234.5678);
  with_rem.remediation = Remediation{};
  Finding bare = make_finding("vol-2", std::nullopt);
  ScanEnvelope env = make_envelope({with_rem, bare}, {.discount_factor = 0.25});
  env.failed_rules = {{{"rule_id", "AWS-EC2-002"}, {"error", "AccessDenied"}}};

  const std::string text = format_as("ndjson", env);
  // The text must end with a line break, which the splitting loop below relies on: find never
  // returns npos before start reaches the end.
  ASSERT_EQ(text.back(), '\n');
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  // Metadata, two findings, summary: the line feed inside the first resource id is escaped, so it
  // does not split its line.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(text.find('\r'), std::string::npos);

  const Json metadata = parse_json(lines[0]);
  // 1234.5678 is written as 1234.57 in the metadata totals, and the discount factor is passed
  // through as given.
  EXPECT_EQ(py_dumps(metadata["total_monthly_waste_usd"]), "1234.57");
  EXPECT_EQ(py_dumps(metadata["discount_factor"]), "0.25");

  for (std::size_t i = 0; i < 2; ++i) {
    Json expected = env.findings[i].to_dict();
    expected["type"] = "finding";
    // Each finding line is exactly the finding's to_dict with "type" added, and the key comes
    // last.
    EXPECT_EQ(lines[i + 1], py_dumps(expected));
    EXPECT_TRUE(lines[i + 1].ends_with(", \"type\": \"finding\"}")) << lines[i + 1];
  }
  EXPECT_NE(lines[1].find("\"resource_id\": \"vol-\\u00e9\\nx\""), std::string::npos);
  // Unlike the JSON form, NDJSON finding lines carry no explanation even when a remediation is
  // set.
  EXPECT_EQ(lines[1].find("explanation"), std::string::npos);
  EXPECT_NE(lines[2].find("\"remediation\": null"), std::string::npos);
  EXPECT_NE(lines[2].find("\"priority_score\": null, \"priority_label\": null"), std::string::npos);
  // The finding itself did not gain the key.
  EXPECT_FALSE(env.findings[0].to_dict().contains("type"));

  // Annual waste is 1234.5678 times 12 = 14814.8136, written as 14814.81; one failed rule makes
  // is_partial true.
  EXPECT_EQ(lines[3], R"({"type": "summary", "total_findings": 2, "total_monthly_waste_usd": 1234.57, )"
                      R"("total_annual_waste_usd": 14814.81, "failed_rules": [{"rule_id": "AWS-EC2-002", )"
                      R"("error": "AccessDenied"}], "failed_accounts": [], "is_partial": true})");
}

// A failed rule run or a failed account each make the summary partial.
TEST(NdjsonFormatter, SummaryIsPartialWhenARuleRunOrAnAccountFailed) {
  const Json rule = {
      {"rule_id", "AWS-SNAP-001"}, {"region", "us-east-1"}, {"error", "1 resource(s) skipped"}};
  const Json account = {
      {"account_id", "222222222222"}, {"account_name", "dev"}, {"error", "Cannot assume role"}};
  struct Case {
    std::vector<Json> failed_rules;
    std::vector<Json> failed_accounts;
    bool partial;
  };
  for (const Case& c : {Case{{}, {}, false}, Case{{rule}, {}, true}, Case{{}, {account}, true},
                        Case{{rule}, {account}, true}}) {
    ScanEnvelope env = make_envelope({});
    env.failed_rules = c.failed_rules;
    env.failed_accounts = c.failed_accounts;
    const std::string text = format_as("ndjson", env);
    // Searching back from size - 2 skips the final line break, so this takes the summary line
    // alone.
    const std::string last = text.substr(text.rfind('\n', text.size() - 2) + 1);
    const Json summary = parse_json(last);
    EXPECT_EQ(summary["is_partial"], c.partial) << last;
    EXPECT_EQ(summary["failed_accounts"], Json(c.failed_accounts)) << last;
    // The summary's flag must agree with the envelope's own is_partial for all four combinations.
    EXPECT_EQ(env.is_partial(), c.partial);
  }
}

// Rounding to cents goes by the stored binary value, ties to even: 0.125 is exact and rounds to
// 0.12, 0.375 to 0.38, while 2.675 is stored just below and gives 2.67.
TEST(NdjsonFormatter, TotalsRoundHalfEvenOnBinaryValue) {
  struct Case {
    double waste;
    const char* written;
  };
  for (const Case c : {Case{0.125, "0.12"}, Case{0.375, "0.38"}, Case{2.675, "2.67"}, Case{10.0, "10.0"},
                       Case{1234.5, "1234.5"}}) {
    const std::string text = format_as("ndjson", make_envelope({make_finding("v", c.waste)}));
    EXPECT_NE(text.find(std::string("\"finding_count\": 1, \"total_monthly_waste_usd\": ") + c.written + ","),
              std::string::npos)
        << c.waste;
  }
  // A single unpriced finding gives totals of 0.0, unlike the integer 0 written for an envelope
  // with no findings.
  const std::string unpriced = format_as("ndjson", make_envelope({make_finding("v", std::nullopt)}));
  EXPECT_NE(unpriced.find("\"total_monthly_waste_usd\": 0.0, \"total_annual_waste_usd\": 0.0"),
            std::string::npos);
}

// The whole-text forms the formatters wrote before they streamed: the
// envelope's JSON object, and each finding's to_dict for CSV and NDJSON.
std::string whole_json(const ScanEnvelope& env) { return py_dumps(env.to_dict(), {.indent = 2}); }

// at() throws if a finding's to_dict lacks any column, so a renamed key fails loudly here.
std::string whole_csv(const ScanEnvelope& env) {
  std::string out;
  for (std::size_t i = 0; i < CsvFormatter::COLUMNS.size(); ++i) {
    if (i > 0) out += ',';
    out += CsvFormatter::COLUMNS[i];
  }
  out += "\r\n";
  for (const auto& finding : env.findings) {
    const Json object = finding.to_dict();
    for (std::size_t i = 0; i < CsvFormatter::COLUMNS.size(); ++i) {
      if (i > 0) out += ',';
      out += internal::csv_cell(object.at(std::string(CsvFormatter::COLUMNS[i])));
    }
    out += "\r\n";
  }
  return out;
}

std::string whole_ndjson_findings(const ScanEnvelope& env) {
  std::string out;
  for (const auto& finding : env.findings) {
    Json line = finding.to_dict();
    line["type"] = "finding";
    out += py_dumps(line) + "\n";
  }
  return out;
}

// Findings meant to trip the writers: every escape, text beyond ASCII and
// beyond the BMP, bytes that are not UTF-8, non-finite and huge numbers,
// empty and nested containers, CSV's separators inside cells.
std::vector<Finding> awkward_findings() {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<Finding> out;
  Finding plain = make_finding("vol-plain", 12.5);
  out.push_back(plain);

  // Quotes, a comma and CRLF inside one cell, plus a tiny waste that must keep exponent form.
  Finding texts = make_finding("vol-\"quoted\", with comma\r\nand lines", 1e-7);
  // Multi-byte UTF-8 sequences mixed with tab, BEL and DEL control characters.
  texts.account_name = "Caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80 tab\t bell\x07 del\x7F";
  // Bytes that are not valid UTF-8, to check that every writer handles them identically.
  texts.region = "bad \xFF\xFE utf8";
  texts.tags = {{"Name", "a\\b/c\"d"}, {"empty", ""}, {"\xE2\x82\xAC", "euro,sign"}};
  texts.priority_label = "P1, \"urgent\"";
  texts.priority_score = 87.25;
  texts.drift_status = DriftStatus::RECURRING;
  texts.cumulative_waste_usd = 1e16;
  // 0.1 + 0.2 is not exactly 0.3, so its shortest round-trip spelling has many digits.
  texts.adjusted_monthly_waste_usd = 0.1 + 0.2;
  texts.finding_class = "cost";
  out.push_back(texts);

  Finding numbers = make_finding("vol-numbers", nan);
  numbers.cumulative_waste_usd = inf;
  numbers.adjusted_monthly_waste_usd = -inf;
  numbers.priority_score = nan;
  // Integer extremes, the smallest subnormal double, non-finite values inside an array, and empty
  // and deeply nested containers.
  numbers.evidence = {{"big", std::numeric_limits<std::uint64_t>::max()},
                      {"small", std::numeric_limits<std::int64_t>::min()},
                      {"whole", 3.0},
                      {"tiny", 5e-324},
                      {"non_finite", {nan, inf, -inf}},
                      {"empty_list", Json::array()},
                      {"empty_object", Json::object()},
                      {"nested", parse_json(R"({"a": {"b": [1, {"c": [true, false, null, -2.5e-10]}]}})")}};
  // A null tags value rather than an empty object.
  numbers.tags = nullptr;
  Remediation remediation;
  remediation.cli_script = "aws ec2 delete-volume --volume-id \"vol-numbers\"\n";
  remediation.preconditions = {"snapshot taken", "owner \xE2\x9C\x93"};
  remediation.rollback_steps = {};
  remediation.risk_summary = "Low \"risk\"";
  numbers.remediation = remediation;
  out.push_back(numbers);

  // Zero waste together with a default remediation and null evidence.
  Finding empty_remediation = make_finding("vol-empty-remediation", 0.0);
  empty_remediation.remediation = Remediation{};
  empty_remediation.evidence = nullptr;
  out.push_back(empty_remediation);
  return out;
}

// Fills every optional envelope field, each with text needing escapes or CSV quoting.
ScanEnvelope awkward_envelope(std::vector<Finding> findings) {
  ScanEnvelopeOptions options;
  options.discount_factor = 0.15;
  options.failed_rules = {
      Json{{"rule_id", "AWS-EC2-001"}, {"region", "eu-west-1"}, {"error", "denied \"x\"\n"}}};
  options.failed_accounts = {};
  options.narrative = Json{{"headline", "\xE2\x80\x94 saves"}, {"points", Json::array()}};
  AccountSummary summary{"111111111111", "Prod, \"main\"", 2, 10.5, 0};
  options.account_summaries = {summary.to_dict()};
  options.org_management_account_id = "999999999999";
  options.spend_context_pct = 12.345;
  return make_envelope(std::move(findings), std::move(options));
}

TEST(StreamedFormatters, WriteTheBytesOfTheWholeTextForms) {
  // Enough findings that the text passes the stream in several pieces.
  std::vector<Finding> many;
  // 150 rounds of 4 findings give 600; the suffix keeps every resource id distinct.
  for (int i = 0; i < 150; ++i) {
    for (auto& f : awkward_findings()) {
      f.resource_id += "-" + std::to_string(i);
      many.push_back(std::move(f));
    }
  }
  const std::vector<std::pair<const char*, ScanEnvelope>> envelopes = {
      {"empty", make_envelope({})},
      {"awkward", awkward_envelope(awkward_findings())},
      {"many", awkward_envelope(many)},
  };
  for (const auto& [name, env] : envelopes) {
    std::ostringstream json, csv, ndjson;
    // write is called on fresh formatters straight into a stream, not through format, so the
    // streaming path is what is checked.
    JsonFormatter().write(env, json);
    CsvFormatter().write(env, csv);
    NdjsonFormatter().write(env, ndjson);

    EXPECT_EQ(json.str(), whole_json(env)) << name;
    EXPECT_EQ(csv.str(), whole_csv(env)) << name;
    // NDJSON: the metadata line, the findings, the summary line.
    const std::string text = ndjson.str();
    // The finding lines are those between the first line break and the start of the last line.
    const std::size_t first_end = text.find('\n') + 1;
    const std::size_t last_start = text.rfind('\n', text.size() - 2) + 1;
    EXPECT_EQ(text.substr(first_end, last_start - first_end), whole_ndjson_findings(env)) << name;
    // write and format must produce identical bytes.
    EXPECT_EQ(text, format_as("ndjson", env)) << name;
  }
  // The large envelope's JSON exceeds 1 << 17 = 131072 bytes, confirming it really is large enough
  // to pass the stream in many pieces.
  EXPECT_GT(whole_json(envelopes[2].second).size(), 1u << 17);
}

}  // namespace
}  // namespace corvane::output
