/*
 * Tests that read_scan_file gives exactly the envelope that ScanEnvelope::from_dict gives for the
 * same text, and that it returns an empty optional for any file it does not take. Each test writes
 * its texts into a fresh temporary directory owned by the fixture. It reads each text with both
 * readers and compares the results through expect_same. The comparison covers the printed JSON,
 * the Json value and every finding. The saved texts come from real envelopes built from findings
 * that stress escaping, number kinds, nesting and optional members.
 */
#include "corvane/output/scan_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "corvane/base/json.h"
#include "corvane/output/manifest.h"
#include "tests/support/findings.h"

namespace corvane::output {
namespace {

namespace fs = std::filesystem;

const std::string kTime = "2026-01-15T10:30:00+00:00";

// Builds an unattached-volume finding with a fixed scan time and the given waste, where an empty
// optional leaves the finding unpriced.
Finding volume(const std::string& resource_id, std::optional<double> waste) {
  FindingData data = testing::unattached_volume(resource_id);
  data.estimated_monthly_waste_usd = waste;
  // The id's last digit is the length of resource_id modulo 10. For example, "vol-1" has 5
  // characters and gives an id ending in "5", so ids can repeat between findings.
  data.finding_id = "00000000-0000-4000-8000-00000000000" + std::to_string(resource_id.size() % 10);
  data.scanned_at = kTime;
  return Finding(std::move(data));
}

// A saved envelope whose findings carry what a reader could get wrong.
std::string saved_envelope_text() {
  std::vector<Finding> findings;
  findings.push_back(volume("vol-1", 12.5));
  // The resource id holds a quote, a newline, multi-byte UTF-8 sequences and a raw control byte,
  // and all of them must be escaped and read back unchanged. The waste 0.1 + 0.2 is not exactly
  // 0.3, so a reader that loses the last digits of a real will differ here.
  Finding odd = volume("vol-\"odd\"\n\xE6\x97\xA5\xF0\x9F\x98\x80\x01", 0.1 + 0.2);
  // The evidence covers the extremes of each number kind. These are the largest unsigned and
  // smallest signed 64-bit integers, a whole real that must stay a real, the smallest subnormal,
  // the largest double, a NaN inside an array, empty containers and a deeply nested parsed value.
  odd.evidence = {{"big", std::numeric_limits<std::uint64_t>::max()},
                  {"negative", std::numeric_limits<std::int64_t>::min()},
                  {"whole", 3.0},
                  {"tiny", 5e-324},
                  {"huge", 1.7976931348623157e308},
                  {"non_finite", {std::numeric_limits<double>::quiet_NaN()}},
                  {"empty", {Json::array(), Json::object()}},
                  {"nested", parse_json(R"({"a": {"b": [1, {"c": [true, false, null, -2.5e-10]}]}})")}};
  // The tag value mixes a backslash, a slash and a quote, and one tag key is non-ASCII, so
  // escaping is checked in keys as well as in values.
  odd.tags = {{"Name", "a\\b/c\"d"}, {"\xE2\x82\xAC", "euro"}};
  odd.drift_status = DriftStatus::RECURRING;
  odd.priority_score = 71.5;
  odd.priority_label = "P2";
  Remediation remediation;
  remediation.cli_script = "aws ec2 delete-volume --volume-id \"vol\"\n";
  remediation.preconditions = {"snapshot taken"};
  odd.remediation = remediation;
  findings.push_back(odd);
  findings.push_back(volume("vol-unpriced", std::nullopt));

  ScanEnvelopeOptions options;
  options.scanned_at = kTime;
  options.corvane_version = "1.0.0";
  options.discount_factor = 0.2;
  // Failed rules and a narrative give the envelope optional top-level members, which the readers
  // must also carry over.
  options.failed_rules = {Json{{"rule_id", "AWS-EC2-001"}, {"region", "us-east-1"}, {"error", "denied"}}};
  options.narrative = Json{{"headline", "\xE2\x80\x94"}};
  const ScanEnvelope envelope("default", "aws", {"us-east-1", "eu-west-1"}, "deep", findings, options);
  // The text is printed with an indent of two, which is the saved form the first case reads.
  return py_dumps(envelope.to_dict(), {.indent = 2});
}

// Fixture that gives each test its own temporary directory and removes it with everything in it
// afterwards.
class ScanReader : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, so the pattern must be a writable buffer and
    // not a string literal.
    std::string pattern = (fs::temp_directory_path() / "corvane-scanreader-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(const std::string& name, const std::string& text) {
    const fs::path path = dir_ / name;
    // Written in binary mode so the bytes land exactly as given, including a byte-order mark or a
    // missing final newline. Writing the same name again replaces the earlier case's file.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  fs::path dir_;
};

// Equal as JSON, in the same key order and with the same number kinds.
void expect_same(const ScanEnvelope& got, const ScanEnvelope& want, const std::string& name) {
  const Json a = got.to_dict();
  const Json b = want.to_dict();
  // Comparing the printed text also catches a number that changed kind, such as 3.0 printed as 3,
  // and members in a different order.
  EXPECT_EQ(py_dumps(a, {.indent = 2}), py_dumps(b, {.indent = 2})) << name;
  EXPECT_EQ(a, b) << name;
  ASSERT_EQ(got.findings.size(), want.findings.size()) << name;
  for (std::size_t i = 0; i < got.findings.size(); ++i) {
    // The typed fields are compared through FindingData equality. The evidence is compared again
    // by its dump, so its number kinds count as well.
    EXPECT_TRUE(static_cast<const FindingData&>(got.findings[i]) ==
                static_cast<const FindingData&>(want.findings[i]))
        << name << " finding " << i;
    EXPECT_EQ(got.findings[i].evidence.dump(), want.findings[i].evidence.dump()) << name << " finding " << i;
  }
}

// Each text is read by read_scan_file and by from_dict over parse_json with the same verify flag.
// The fast result must exist and match.
TEST_F(ScanReader, GivesTheEnvelopeOfTheReferenceReader) {
  const std::string saved = saved_envelope_text();
  // Hand-made documents: members in another order, a repeated member, the
  // legacy checksum alone, numbers the fast parser reads differently or not
  // at all (-0, integers past 64 bits, overflowing reals), surrogate pairs.
  Json reordered = parse_json(saved);
  // Rebuilds the saved document with "findings" as its first member, so the reader cannot rely on
  // the member order it writes.
  Json moved = Json::object();
  moved["findings"] = reordered["findings"];
  for (auto it = reordered.begin(); it != reordered.end(); ++it)
    if (it.key() != "findings") moved[it.key()] = it.value();
  Json legacy = parse_json(saved);
  legacy.erase("integrity_checksum");

  // Builds the text of a minimal finding that has only the required members, the given id and the
  // given evidence text.
  const auto finding = [](const std::string& id, const std::string& evidence) {
    return R"({"rule_id": "AWS-EBS-001", "category": "orphaned", "confidence": "HIGH", "blast_radius": "LOW", )"
           R"("finding_id": ")" +
           id + R"(", "scanned_at": "2026-01-05T00:00:00+00:00", "evidence": )" + evidence + "}";
  };
  // This document has no checksum, so its case reads it unverified. "tenant_id" appears twice, and
  // the fast reader must pick the same one that parse_json keeps.
  const std::string odd_numbers =
      R"({"tenant_id": "t", "provider": "aws", "regions": [], "scan_profile": "quick", "scanned_at": "x", )"
      R"("tenant_id": "repeated", "spend_context_pct": -0, "findings": [)" +
      finding("past-64-bits",
              R"({"n": 123456789012345678901234567890, "m": -123456789012345678901234567890})") +
      ",\n" +
      finding("fast", R"({"pair": "\ud83d\ude00 \u00e9\u0000", "k": 1, "k": 2, "minus_zero_real": -0.0, )"
                      R"("underflow": 1e-400, "signed": -5, "unsigned": 18446744073709551615, "e": 1E+2})") +
      "," + finding("minus-zero", R"({"zero": -0, "list": [-0]})") +
      // Members absent, null or empty where a writer would put a value.
      R"(, {"rule_id": "r", "category": "idle", "confidence": "LOW", "blast_radius": "HIGH", "finding_id": "f",)"
      R"( "scanned_at": "s", "evidence": null, "tags": null, "drift_status": "", "remediation": {},)"
      R"( "priority_label": null, "finding_class": null, "finding_hash": null, "cloud": "gcp",)"
      R"( "estimated_monthly_waste_usd": 3, "priority_score": null, "cumulative_waste_usd": 999999999})"
      R"(, {"rule_id": "r", "category": "idle", "confidence": "LOW", "blast_radius": "HIGH", "finding_id": "g",)"
      R"( "scanned_at": "s", "drift_status": "NEW", "ownership_signal": "OWNED", "tags": {"a": "b"},)"
      R"( "remediation": {"safe_to_automate": true, "requires_approval": false, "preconditions": ["p"]},)"
      R"( "adjusted_monthly_waste_usd": -2, "finding_class": "hygiene", "unknown": [1, {"x": null}]}]})"
      "\n\t ";
  struct Case {
    const char* name;
    std::string text;
    bool verify;
  };
  // The third field of each case is the verify flag handed to both readers.
  const std::vector<Case> cases = {
      {"saved by the JSON formatter", saved, true},
      {"findings first, one line", py_dumps(moved), true},
      {"legacy checksum only", legacy.dump(), true},
      {"unverified", saved, false},
      {"odd numbers and repeated keys", odd_numbers, false},
      {"no findings member",
       R"({"tenant_id":"t","provider":"p","regions":["r"],"scan_profile":"quick","scanned_at":"x"})", true},
      {"empty findings",
       R"( {"findings" : [ ] ,"tenant_id":"t","provider":"p","regions":[],"scan_profile":"q","scanned_at":"x"} )",
       true},
  };
  for (const auto& c : cases) {
    const auto path = write("scan.json", c.text);
    const auto fast = read_scan_file(path, c.verify);
    ASSERT_TRUE(fast.has_value()) << c.name;
    expect_same(*fast, ScanEnvelope::from_dict(parse_json(c.text), c.verify), c.name);
  }
}

// Each text here must give an empty optional with verification on, and so must a missing path and
// a directory.
TEST_F(ScanReader, LeavesEveryFileItCannotTakeToTheReferenceReader) {
  const std::string saved = saved_envelope_text();
  Json tampered = parse_json(saved);
  // Sixty-four 'a' characters are a well-formed hash that does not match the finding, so
  // verification must fail.
  tampered["findings"][0]["finding_hash"] = std::string(64, 'a');
  Json not_a_list = parse_json(saved);
  not_a_list["findings"] = Json::object();
  Json not_objects = parse_json(saved);
  not_objects["findings"][1] = "finding";
  Json bad_finding = parse_json(saved);
  bad_finding["findings"][2].erase("category");
  Json no_bill = parse_json(saved);
  // The largest unsigned 64-bit integer, used as a waste figure the reader refuses.
  no_bill["findings"][1]["estimated_monthly_waste_usd"] = 18446744073709551615u;
  std::string deep =
      R"({"tenant_id": "t", "provider": "p", "regions": [], "scan_profile": "q", "narrative": )";
  // The root object plus 256 nested arrays makes 257 levels, which is one past the limit.
  deep += std::string(256, '[') + std::string(256, ']') + "}";
  std::string deep_finding = saved;
  // The offset 13 is the length of "\"evidence\": {", so the member lands just inside the first
  // evidence object. Root, findings array, finding, evidence and 253 arrays make 257 levels.
  deep_finding.insert(deep_finding.find("\"evidence\": {") + 13,
                      "\"x\": " + std::string(253, '[') + std::string(253, ']') + ", ");

  struct Case {
    const char* name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"truncated", saved.substr(0, saved.size() / 2)},
      {"truncated after the findings", saved.substr(0, saved.size() - 1)},
      {"wrong checksum", tampered.dump()},
      {"nested deeper than 256 levels", deep},
      {"a finding nested too deep", deep_finding},
      {"not an object", "[" + saved + "]"},
      {"findings not a list", not_a_list.dump()},
      {"a finding not an object", not_objects.dump()},
      {"a finding without its category", bad_finding.dump()},
      {"a waste figure no bill holds", no_bill.dump()},
      {"text after the document", saved + " {}"},
      {"byte-order mark", "\xEF\xBB\xBF" + saved},
      {"empty file", ""},
      {"findings twice", R"({"findings": [], "findings": [], "tenant_id": "t"})"},
      {"trailing comma", R"({"tenant_id": "t", "provider": "p", "regions": [], "scan_profile": "q",})"},
      {"unquoted member", R"({"tenant_id": "t", provider: "p"})"},
      {"a real past the largest double",
       R"({"tenant_id": "t", "provider": "p", "regions": [], "scan_profile": "q", "findings": [)"
       R"({"rule_id": "r", "category": "orphaned", "confidence": "HIGH", "blast_radius": "LOW", "evidence": )"
       R"({"x": 1e400}}]})"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(read_scan_file(write("scan.json", c.text), true).has_value()) << c.name;
  }
  // A path that does not exist and a path that is a directory both give an empty optional.
  EXPECT_FALSE(read_scan_file(dir_ / "missing.json", true).has_value());
  EXPECT_FALSE(read_scan_file(dir_, true).has_value());
  // Exactly 256 levels is still read.
  std::string deepest = deep;
  // Dropping one '[' and one ']' leaves 255 arrays under the root object, which is exactly 256
  // levels. It is read unverified because the text has no checksum.
  deepest.replace(deepest.find("[["), 1, "");
  deepest.replace(deepest.find("]]"), 1, "");
  EXPECT_TRUE(read_scan_file(write("deepest.json", deepest), false).has_value());
}

// The callback sees the top-level members before the findings are built. Returning false rejects
// the whole file, and returning true lets it through.
TEST_F(ScanReader, TheCallerMayRefuseTheMembers) {
  const auto path = write("scan.json", saved_envelope_text());
  std::vector<std::string> seen;
  const auto refuse = [&](const Json& members) {
    for (auto it = members.begin(); it != members.end(); ++it) seen.push_back(it.key());
    return false;
  };
  EXPECT_FALSE(read_scan_file(path, true, refuse).has_value());
  // The members handed over leave out "findings", and they start with "tenant_id" as saved.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "findings"), 0);
  EXPECT_EQ(seen.front(), "tenant_id");
  EXPECT_TRUE(read_scan_file(path, true, [](const Json&) { return true; }).has_value());
}

// With 9000 findings, every seventh one (i % 7 == 0) is unpriced. Each finding also gets a unique
// id and a rank in its evidence, so any reordering between batches shows up.
TEST_F(ScanReader, ManyFindingsAreBuiltInBatchesAndKeepTheirOrder) {
  // Several batches, each shared among threads; one bad finding in a late
  // batch leaves the whole file to the reference reader.
  std::vector<Finding> findings;
  for (int i = 0; i < 9000; ++i) {
    Finding f = volume("vol-" + std::to_string(i), i % 7 ? std::optional<double>(i * 0.25) : std::nullopt);
    f.finding_id = "id-" + std::to_string(i);
    f.evidence["rank"] = i;
    findings.push_back(std::move(f));
  }
  ScanEnvelopeOptions options;
  options.scanned_at = kTime;
  const ScanEnvelope saved("default", "aws", {"us-east-1"}, "quick", findings, options);
  const std::string text = py_dumps(saved.to_dict(), {.indent = 2});

  const auto fast = read_scan_file(write("many.json", text), true);
  ASSERT_TRUE(fast.has_value());
  expect_same(*fast, ScanEnvelope::from_dict(parse_json(text), true), "many");
  // The last finding must still be last after batching.
  EXPECT_EQ(fast->findings[8999].finding_id, "id-8999");

  Json broken = parse_json(text);
  // Finding 8500 sits in a late batch. An unknown confidence value there must make the whole read
  // give an empty optional, not a partial envelope.
  broken["findings"][8500]["confidence"] = "SURE";
  EXPECT_FALSE(read_scan_file(write("broken.json", broken.dump()), false).has_value());
}

}  // namespace
}  // namespace corvane::output
