/*
 * Tests the scan envelope from both ends. Construction derives the count, the plain and adjusted
 * totals and the checksum. `to_dict` writes 22 keys in a fixed order, with rounded totals and
 * remediation explanations. `from_dict` reads saved text back, checks the stored checksum, fills
 * defaults and refuses malformed envelopes and waste figures beyond `kMaxWasteFigureUsd`. Helpers
 * build findings from one shared fixture with a fixed scan time and envelopes with a fixed tenant,
 * provider, regions and profile, so each test varies only what it checks.
 */
#include "corvane/output/manifest.h"

#include <gtest/gtest.h>

#include <regex>

#include "corvane/base/compensated_sum.h"
#include "corvane/base/digest.h"
#include "corvane/base/errors.h"
#include "corvane/base/json.h"
#include "tests/support/findings.h"

namespace corvane::output {
namespace {

// Every finding shares the fixture, tag and scan time; only the resource id, the estimate, the
// adjusted figure and the remediation vary between calls.
Finding make_finding(const std::string& resource_id, std::optional<double> waste,
                     std::optional<double> adjusted = std::nullopt,
                     std::optional<Remediation> remediation = std::nullopt) {
  FindingData data = testing::unattached_volume(resource_id);
  data.tags = {{"Name", "scratch"}};
  data.estimated_monthly_waste_usd = waste;
  data.adjusted_monthly_waste_usd = adjusted;
  data.remediation = std::move(remediation);
  data.scanned_at = "2026-01-15T10:30:00+00:00";
  return Finding(std::move(data));
}

// A fixed scan time keeps saved text comparable between envelopes, so only the test that builds an
// envelope directly sees the current-time default.
ScanEnvelope make_envelope(std::vector<Finding> findings, ScanEnvelopeOptions options = {}) {
  if (options.scanned_at.empty()) options.scanned_at = "2026-01-15T10:30:00+00:00";
  return ScanEnvelope("default", "aws", {"us-east-1", "eu-west-1"}, "quick", std::move(findings),
                      std::move(options));
}

// Saves as JSON text and reads it back, as a scan file would be.
ScanEnvelope reload(const ScanEnvelope& envelope, bool verify = true) {
  // Indented text is used, as a scan file would hold it, so the round trip covers number
  // formatting and escaping as well as the object itself.
  return ScanEnvelope::from_dict(parse_json(py_dumps(envelope.to_dict(), {.indent = 2})), verify);
}

// Returns the message of any std::exception, or "<no error>" when nothing is thrown, so an
// unexpected success shows up as a failed comparison instead of an escaping exception.
std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

// Sorting is by code point, so "B" (0x42) comes before "a" (0x61), which comes before "b". No
// hashes at all give the digest of "[]".
TEST(IntegrityChecksum, IsDigestOfSortedHashArray) {
  EXPECT_EQ(internal::checksum_of_hashes({}), sha256_hex("[]"));
  EXPECT_EQ(internal::checksum_of_hashes({"b", "a", "B"}), sha256_hex("[\"B\",\"a\",\"b\"]"));
  // Non-ASCII is escaped as in the canonical JSON.
  EXPECT_EQ(internal::checksum_of_hashes({"\xc3\xa9"}), sha256_hex("[\"\\u00e9\"]"));

  const Finding a = make_finding("vol-a", 1.0);
  const Finding b = make_finding("vol-b", 2.0);
  // Swapping the findings leaves the checksum unchanged, because the hashes are sorted before the
  // digest is taken.
  EXPECT_EQ(compute_integrity_checksum({a, b}), compute_integrity_checksum({b, a}));
  // The expected array is spelled out by hand in compact form: no spaces after the commas, and the
  // smaller hash first.
  EXPECT_EQ(compute_integrity_checksum({a, b}),
            sha256_hex("[\"" + std::min(a.finding_hash, b.finding_hash) + "\",\"" +
                       std::max(a.finding_hash, b.finding_hash) + "\"]"));
  // Equal hashes are all kept.
  EXPECT_NE(compute_integrity_checksum({a, a}), compute_integrity_checksum({a}));
  // The older name must give the very same digest, so stored envelopes that carry only
  // "manifest_hash" still verify.
  EXPECT_EQ(compute_manifest_hash({a, b}), compute_integrity_checksum({a, b}));
}

// The finding without an estimate adds nothing to the total, but it still counts towards
// finding_count.
TEST(ScanEnvelope, DerivesCountTotalsAndChecksum) {
  const ScanEnvelope env = make_envelope(
      {make_finding("vol-1", 10.1), make_finding("vol-2", std::nullopt), make_finding("vol-3", 0.2)});
  EXPECT_EQ(env.finding_count, 3);
  // 10.1 + 0.2 is not exact in binary, so the monthly total is compared with a tolerance.
  EXPECT_DOUBLE_EQ(env.total_monthly_waste_usd, 10.3);
  // The annual total is twelve times the monthly total: 10.3 × 12 = 123.6.
  EXPECT_EQ(env.total_annual_waste_usd, 123.6);
  EXPECT_EQ(env.integrity_checksum, compute_integrity_checksum(env.findings));
  // With no discount factor given, no adjusted total is derived.
  EXPECT_FALSE(env.adjusted_total_monthly_waste_usd.has_value());
  EXPECT_EQ(env.pricing_basis, "on-demand");
  // An empty version option is filled with the running program's version.
  EXPECT_FALSE(env.corvane_version.empty());

  // Compensated summation: the naive sum of these is 0.0.
  EXPECT_EQ(compensated_sum({1e16, 1.0, -1e16}), 1.0);
}

TEST(ScanEnvelope, TotalsWithoutFindingsAreIntegerZero) {
  // A discount factor alone derives no adjusted totals when no finding carries an adjusted value,
  // so both stay null even here.
  const ScanEnvelope empty = make_envelope({}, {.discount_factor = 0.2});
  const Json d = empty.to_dict();
  EXPECT_EQ(d["finding_count"], 0);
  EXPECT_TRUE(d["total_monthly_waste_usd"].is_number_integer());
  EXPECT_TRUE(d["total_annual_waste_usd"].is_number_integer());
  EXPECT_TRUE(d["adjusted_total_monthly_waste_usd"].is_null());
  EXPECT_TRUE(d["adjusted_total_annual_waste_usd"].is_null());
  EXPECT_EQ(d["integrity_checksum"], sha256_hex("[]"));
  // With no findings, an empty array is still written under "findings".
  EXPECT_EQ(py_dumps(d["findings"]), "[]");

  // Findings without a price make the totals reals: 0.0, not 0.
  const Json unpriced = make_envelope({make_finding("vol-1", std::nullopt)}).to_dict();
  EXPECT_EQ(py_dumps(unpriced["total_monthly_waste_usd"]), "0.0");
  EXPECT_EQ(py_dumps(unpriced["total_annual_waste_usd"]), "0.0");
}

TEST(ScanEnvelope, AdjustedTotalsFollowDiscountAndFindings) {
  struct Case {
    const char* name;
    std::vector<Finding> findings;
    ScanEnvelopeOptions options;
    std::optional<double> monthly;
    std::optional<double> annual;
  };
  std::vector<Case> cases;
  // Without a discount factor, the findings' adjusted values are never summed.
  cases.push_back({"no discount: nothing summed", {make_finding("v", 10.0, 8.0)}, {}, {}, {}});
  cases.push_back(
      {"discount, no adjusted values", {make_finding("v", 10.0)}, {.discount_factor = 0.2}, {}, {}});
  // An adjusted value of 0.0 is present, so the adjusted sum is 0.0 and not null.
  cases.push_back(
      {"adjusted 0.0 counts", {make_finding("v", 10.0, 0.0)}, {.discount_factor = 0.2}, 0.0, 0.0});
  // Only a and c carry adjusted values: 8.0 + 0.8 = 8.8 a month, and 8.8 × 12 = 105.6 a year; b is
  // skipped.
  cases.push_back({"sums only present values",
                   {make_finding("a", 10.0, 8.0), make_finding("b", 5.0), make_finding("c", 1.0, 0.8)},
                   {.discount_factor = 0.2},
                   8.8,
                   105.6});
  // A given monthly figure is kept unrounded, while the annual figure is rounded: 10.004 × 12 =
  // 120.048, which becomes 120.05.
  cases.push_back({"given monthly without discount still yields annual",
                   {},
                   {.adjusted_total_monthly_waste_usd = 10.004},
                   10.004,
                   120.05});
  cases.push_back(
      {"given annual kept when monthly absent", {}, {.adjusted_total_annual_waste_usd = 7.5}, {}, 7.5});
  // Whenever a monthly figure is present, the annual figure is derived from it: 1.0 × 12 = 12.0
  // replaces the given 99.0.
  cases.push_back({"given annual replaced when monthly present",
                   {},
                   {.adjusted_total_monthly_waste_usd = 1.0, .adjusted_total_annual_waste_usd = 99.0},
                   1.0,
                   12.0});
  for (auto& c : cases) {
    // The case's findings and options are moved out; each case is used once.
    const ScanEnvelope env = make_envelope(std::move(c.findings), std::move(c.options));
    EXPECT_EQ(env.adjusted_total_monthly_waste_usd, c.monthly) << c.name;
    EXPECT_EQ(env.adjusted_total_annual_waste_usd, c.annual) << c.name;
  }

  // A discount assigned after construction derives nothing.
  ScanEnvelope late = make_envelope({make_finding("v", 10.0, 8.0)});
  late.discount_factor = 0.2;
  EXPECT_TRUE(late.to_dict()["adjusted_total_monthly_waste_usd"].is_null());
}

TEST(ScanEnvelope, GivenChecksumAndVersionAreKept) {
  // A given checksum is kept as it is, even one that does not match the findings, because
  // construction does not verify.
  const ScanEnvelope env =
      make_envelope({make_finding("v", 1.0)}, {.integrity_checksum = "abc", .corvane_version = "9.9.9"});
  EXPECT_EQ(env.integrity_checksum, "abc");
  EXPECT_EQ(env.corvane_version, "9.9.9");
}

TEST(ScanEnvelope, ScannedAtDefaultsToCurrentIsoTime) {
  // No options are passed, so scanned_at falls back to the current time.
  const ScanEnvelope env("t", "aws", {}, "quick", {});
  // The time must carry a +00:00 offset and either no fraction or exactly six fractional digits.
  EXPECT_TRUE(
      std::regex_match(env.scanned_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)")))
      << env.scanned_at;
}

TEST(ScanEnvelope, ToDictWritesTwentyTwoKeysInOrder) {
  Remediation rem;
  rem.preconditions = {"Confirm no owner"};
  ScanEnvelope env = make_envelope({make_finding("vol-1", 10.004, 8.0032, rem), make_finding("vol-2", 2.675)},
                                   {.discount_factor = 0.2, .corvane_version = "1.2.3"});
  // These fields are assigned after construction; to_dict reads them as they stand.
  env.spend_context_pct = 12.345;
  env.failed_rules = {{{"rule_id", "AWS-EC2-002"}, {"error", "boom"}}};
  env.account_summaries = {AccountSummary{"111", "prod", 2, 12.5, 0}.to_dict()};

  const Json d = env.to_dict();
  std::vector<std::string> keys;
  // Keys are collected in the order the object holds them, which checks the write order and not
  // only which keys are present.
  for (const auto& [k, v] : d.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"tenant_id",
                                            "provider",
                                            "regions",
                                            "scan_profile",
                                            "scanned_at",
                                            "integrity_checksum",
                                            "manifest_hash",
                                            "finding_count",
                                            "total_monthly_waste_usd",
                                            "pricing_basis",
                                            "discount_factor",
                                            "adjusted_total_monthly_waste_usd",
                                            "total_annual_waste_usd",
                                            "adjusted_total_annual_waste_usd",
                                            "spend_context_pct",
                                            "failed_rules",
                                            "failed_accounts",
                                            "narrative",
                                            "corvane_version",
                                            "account_summaries",
                                            "org_management_account_id",
                                            "findings"}));
  // The checksum is written twice, under its current key and under its legacy key.
  EXPECT_EQ(d["manifest_hash"], d["integrity_checksum"]);
  EXPECT_EQ(py_dumps(d["total_monthly_waste_usd"]), "12.68");  // 12.679 rounded
  EXPECT_EQ(py_dumps(d["total_annual_waste_usd"]), "152.15");
  EXPECT_EQ(py_dumps(d["discount_factor"]), "0.2");
  EXPECT_EQ(py_dumps(d["adjusted_total_monthly_waste_usd"]), "8.0");
  EXPECT_EQ(py_dumps(d["spend_context_pct"]), "12.35");
  EXPECT_TRUE(d["narrative"].is_null());
  EXPECT_TRUE(d["org_management_account_id"].is_null());
  EXPECT_EQ(py_dumps(d["account_summaries"]),
            R"([{"account_id": "111", "account_name": "prod", "finding_count": 2, )"
            R"("monthly_waste_usd": 12.5, "failed_rule_count": 0}])");

  // The explanation is the last key of a remediation object, and only there.
  const Json& with = d["findings"][0]["remediation"];
  // A remediation object gets one extra key, "explanation", appended after its own ten.
  EXPECT_EQ(with.size(), 11u);
  EXPECT_EQ(with.items().begin().key(), "safe_to_automate");
  EXPECT_EQ((--with.end()).key(), "explanation");
  // The explanation names the resource, repeats the precondition and states the blast radius.
  EXPECT_EQ(with["explanation"],
            "This script will delete orphaned EBS volume vol-1. Before proceeding: Confirm no "
            "owner. Blast radius is LOW \u2014 No downstream dependencies detected.");
  // A finding without a remediation is written with a null remediation, not an object.
  EXPECT_TRUE(d["findings"][1]["remediation"].is_null());
  // The records themselves are untouched.
  EXPECT_FALSE(env.findings[0].to_dict()["remediation"].contains("explanation"));
}

TEST(ScanEnvelope, RoundTripThroughTextKeepsEverythingAndVerifies) {
  Remediation rem;
  // The script holds newlines, which must survive escaping in the saved text.
  rem.cli_script = "#!/bin/bash\necho hi\n";
  // A discount of 0.0 still counts as given, so vol-1's adjusted 10.004 is summed. The second
  // resource id is non-ASCII and checks the escaping on the way out and back.
  const ScanEnvelope before = make_envelope(
      {make_finding("vol-1", 10.004, 10.004, rem), make_finding("vol-\xc3\xa9", 0.1)},
      {.discount_factor = 0.0,
       .failed_accounts = {{{"account_id", "222222222222"}, {"account_name", "dev"}, {"error", "x"}}},
       .org_management_account_id = std::string("999")});
  // 10.004 × 12 = 120.048, rounded to 120.05.
  EXPECT_EQ(before.adjusted_total_annual_waste_usd, 120.05);
  // What failed is not part of the checksum, which covers the findings only.
  EXPECT_EQ(before.integrity_checksum, compute_integrity_checksum(before.findings));

  const ScanEnvelope after = reload(before);
  EXPECT_EQ(after.integrity_checksum, before.integrity_checksum);
  EXPECT_EQ(after.finding_count, 2);
  // The plain totals are derived again from the reloaded findings, so they match the unrounded
  // values even though the document stores them rounded.
  EXPECT_EQ(after.total_monthly_waste_usd, before.total_monthly_waste_usd);
  EXPECT_EQ(after.total_annual_waste_usd, before.total_annual_waste_usd);
  // The adjusted totals report what was saved: 120.05, not 120.0 from the
  // rounded monthly figure.
  EXPECT_EQ(after.adjusted_total_annual_waste_usd, 120.05);
  EXPECT_EQ(after.findings[0].remediation, before.findings[0].remediation);
  EXPECT_EQ(after.findings[1].resource_id, "vol-\xc3\xa9");
  EXPECT_EQ(after.org_management_account_id, "999");
  EXPECT_EQ(after.failed_accounts, before.failed_accounts);
  // The failed account alone makes the reloaded envelope partial.
  EXPECT_TRUE(after.is_partial());
  // A second save writes the same text.
  EXPECT_EQ(py_dumps(after.to_dict(), {.indent = 2}), py_dumps(before.to_dict(), {.indent = 2}));
}

TEST(ScanEnvelope, TamperedEnvelopeIsRefused) {
  const ScanEnvelope env = make_envelope({make_finding("vol-1", 10.0), make_finding("vol-2", 4.0)});
  Json doc = parse_json(py_dumps(env.to_dict()));

  // One finding's waste changed and its hash made to match its new content.
  Json tampered = doc;
  // A waste figure beyond what the stored checksum allows is planted; emptying the hash lets the
  // finding's own reading give it a hash for its new content.
  tampered["findings"][1]["estimated_monthly_waste_usd"] = 400.0;
  tampered["findings"][1]["finding_hash"] = "";
  // The expected recomputed digest comes from the findings read the same way from_dict reads them.
  const std::string recomputed = compute_integrity_checksum(
      {Finding::from_dict(tampered["findings"][0]), Finding::from_dict(tampered["findings"][1])});
  // The message shows the first 16 hex digits of each checksum, each followed by "...".
  EXPECT_EQ(message_of([&] { ScanEnvelope::from_dict(tampered); }),
            "Integrity checksum mismatch: stored=" + env.integrity_checksum.substr(0, 16) +
                "... recomputed=" + recomputed.substr(0, 16) + "... \u2014 data may be corrupt");
  EXPECT_THROW(ScanEnvelope::from_dict(tampered), ValueError);

  // Without verification it loads and keeps the stored checksum.
  const ScanEnvelope loose = ScanEnvelope::from_dict(tampered, false);
  EXPECT_EQ(loose.integrity_checksum, env.integrity_checksum);
  EXPECT_EQ(loose.to_dict()["integrity_checksum"], env.integrity_checksum);

  // A short stored checksum is shown whole.
  Json short_sum = doc;
  short_sum["integrity_checksum"] = "abc";
  // rfind at position 0 is a starts-with test: a stored checksum of 3 digits is shown whole, still
  // followed by "...".
  EXPECT_EQ(message_of([&] {
              ScanEnvelope::from_dict(short_sum);
            }).rfind("Integrity checksum mismatch: stored=abc... recomputed=", 0),
            0u);

  // Edits that leave every finding hash alone pass: the checksum is no seal.
  Json edited = doc;
  edited["findings"][1]["estimated_monthly_waste_usd"] = 400.0;
  // The stored hash still matches, so verification passes and the new figure is read: 10 + 400 =
  // 410.
  EXPECT_EQ(ScanEnvelope::from_dict(edited).total_monthly_waste_usd, 410.0);
}

TEST(ScanEnvelope, StoredChecksumKeys) {
  const ScanEnvelope env = make_envelope({make_finding("vol-1", 1.0)});
  const Json doc = env.to_dict();

  Json legacy = doc;  // empty current key: the legacy key is verified
  legacy["integrity_checksum"] = "";
  // The legacy key is verified, and then both keys are written with the checksum it held.
  const ScanEnvelope from_legacy = ScanEnvelope::from_dict(legacy);
  EXPECT_EQ(from_legacy.to_dict()["integrity_checksum"], env.integrity_checksum);
  EXPECT_EQ(from_legacy.to_dict()["manifest_hash"], env.integrity_checksum);
  // A wrong legacy value is now the one compared, so the read fails.
  legacy["manifest_hash"] = std::string(64, '0');
  EXPECT_THROW(ScanEnvelope::from_dict(legacy), ValueError);

  Json only_legacy = doc;
  only_legacy.erase("integrity_checksum");
  // With the current key absent, not just empty, the legacy key is used.
  EXPECT_EQ(ScanEnvelope::from_dict(only_legacy).integrity_checksum, env.integrity_checksum);

  Json neither = doc;  // loads unverified, checksum computed
  neither.erase("integrity_checksum");
  neither.erase("manifest_hash");
  // A planted hash shows that, with no stored checksum, the checksum is computed from the finding
  // hashes as read.
  neither["findings"][0]["finding_hash"] = std::string(64, 'f');
  EXPECT_EQ(ScanEnvelope::from_dict(neither).integrity_checksum,
            internal::checksum_of_hashes({std::string(64, 'f')}));

  Json not_text = doc;
  // A number where checksum text belongs is refused as a ValueError, not a TypeError.
  not_text["integrity_checksum"] = 42;
  EXPECT_THROW(ScanEnvelope::from_dict(not_text), ValueError);
}

TEST(ScanEnvelope, FromDictDefaultsAndErrors) {
  const Json minimal = {
      {"tenant_id", "t"}, {"provider", "aws"}, {"regions", Json::array()}, {"scan_profile", "deep"}};
  // Only the four required keys are given; every other field takes its default.
  const ScanEnvelope env = ScanEnvelope::from_dict(minimal);
  EXPECT_EQ(env.finding_count, 0);
  // With no "findings" key there are no findings, and the checksum is the digest of "[]".
  EXPECT_EQ(env.integrity_checksum, sha256_hex("[]"));
  EXPECT_EQ(env.pricing_basis, "on-demand");
  EXPECT_FALSE(env.scanned_at.empty());
  // A missing version takes the running program's version, not an empty one.
  EXPECT_EQ(env.corvane_version, installation_version());
  EXPECT_TRUE(env.failed_rules.empty());
  EXPECT_TRUE(env.failed_accounts.empty());  // files written before the key existed
  EXPECT_FALSE(env.is_partial());

  Json old = minimal;
  old["corvane_version"] = "0.0.1";
  old["narrative"] = {{"headline", "h"}};
  old["finding_count"] = 99;  // ignored: derived from the findings
  const ScanEnvelope kept = ScanEnvelope::from_dict(old);
  EXPECT_EQ(kept.corvane_version, "0.0.1");
  // A stored narrative object is kept as JSON, as it was read.
  EXPECT_EQ(kept.narrative, (Json{{"headline", "h"}}));
  EXPECT_EQ(kept.finding_count, 0);

  // The first missing required key is named.
  for (const char* key : {"tenant_id", "provider", "regions", "scan_profile"}) {
    Json missing = minimal;
    // Only this one key is removed, so it is the first missing key and the message must name it.
    missing.erase(key);
    EXPECT_THROW(ScanEnvelope::from_dict(missing), KeyError) << key;
    EXPECT_NE(message_of([&] { ScanEnvelope::from_dict(missing); }).find(key), std::string::npos);
  }
  // A top-level array is a TypeError, raised before any key is looked up.
  EXPECT_THROW(ScanEnvelope::from_dict(Json::array()), TypeError);
  Json bad_findings = minimal;
  // Numbers in place of finding objects are also a TypeError.
  bad_findings["findings"] = {1, 2};
  EXPECT_THROW(ScanEnvelope::from_dict(bad_findings), TypeError);
  // A finding without its rule id stops the reading.
  Json no_rule = make_envelope({make_finding("v", 1.0)}).to_dict();
  no_rule["findings"][0].erase("rule_id");
  EXPECT_THROW(ScanEnvelope::from_dict(no_rule), KeyError);
}

TEST(ScanEnvelope, NonFiniteWasteIsWrittenAsNull) {
  // A NaN estimate makes the monthly total NaN.
  const ScanEnvelope env = make_envelope({make_finding("v", std::numeric_limits<double>::quiet_NaN())});
  const std::string text = py_dumps(env.to_dict(), {.indent = 2});
  // JSON has no NaN literal, so the total must be written as null for the text to stay standard
  // JSON.
  EXPECT_EQ(text.find("NaN"), std::string::npos);
  EXPECT_TRUE(parse_json(text)["total_monthly_waste_usd"].is_null());
}

// A waste figure no scan can hold is refused on reading, naming the finding
// and the field, verified or not; the checksum, which covers the findings'
// identities, would not catch it. Up to the bound either way it is read.
TEST(ScanEnvelope, FiguresNoScanCanHoldAreRefusedNamingTheFindingAndField) {
  const ScanEnvelope env = make_envelope({make_finding("vol-1", 10.0), make_finding("vol-2", 20.0)});
  // The message names the finding by its finding_id, here the second one's.
  const std::string id = env.findings[1].finding_id;
  const std::string bound = ", which no bill holds: a waste figure is a number of US dollars from "
                            "-1,000,000,000 to 1,000,000,000";
  const double inf = std::numeric_limits<double>::infinity();
  // Each case pairs a field and a planted value with how the message renders that value: NaN as
  // "not a number", either infinity as "a number too large to hold", and an integer as a real, for
  // example "1000000001.0".
  const struct {
    const char* field;
    Json value;
    std::string said;
  } cases[] = {
      {"estimated_monthly_waste_usd", 1e308, "1e+308"},
      {"estimated_monthly_waste_usd", inf, "a number too large to hold"},
      {"cumulative_waste_usd", -inf, "a number too large to hold"},
      {"estimated_monthly_waste_usd", std::numeric_limits<double>::quiet_NaN(), "not a number"},
      {"adjusted_monthly_waste_usd", -1000000000.5, "-1000000000.5"},
      {"cumulative_waste_usd", 1000000001, "1000000001.0"},
  };
  for (const auto& c : cases) {
    Json dict = env.to_dict();
    dict["findings"][1][c.field] = c.value;
    // The bound is checked whether or not the checksum is verified; the checksum covers only the
    // hashes and would not catch it.
    for (const bool verify : {true, false}) {
      SCOPED_TRACE(std::string(c.field) + " = " + c.said + (verify ? ", verified" : ""));
      try {
        ScanEnvelope::from_dict(dict, verify);
        // Reaching this line means the figure was accepted, which fails the case.
        ADD_FAILURE() << "read";
      } catch (const ValueError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "finding " + id + " has \"" + c.field + "\" = " + c.said + bound);
      }
    }
  }
  Json edge = env.to_dict();
  // Exactly plus and minus the bound are still read, as is an ordinary negative cumulative figure.
  edge["findings"][0]["estimated_monthly_waste_usd"] = kMaxWasteFigureUsd;
  edge["findings"][0]["adjusted_monthly_waste_usd"] = -kMaxWasteFigureUsd;
  edge["findings"][1]["cumulative_waste_usd"] = -500.0;
  const ScanEnvelope read = ScanEnvelope::from_dict(edge);
  EXPECT_EQ(read.findings[0].estimated_monthly_waste_usd, kMaxWasteFigureUsd);
  EXPECT_EQ(read.findings[1].cumulative_waste_usd, -500.0);

  // A long id is named by its start.
  Json long_id = env.to_dict();
  long_id["findings"][0]["finding_id"] = std::string(200, 'a');
  // An id of 200 characters is shortened in the message to its first 64 followed by "...", and 2e9
  // lies beyond the bound.
  long_id["findings"][0]["estimated_monthly_waste_usd"] = 2e9;
  EXPECT_TRUE(message_of([&] { ScanEnvelope::from_dict(long_id); })
                  .starts_with("finding " + std::string(64, 'a') + "... has \"estimated_monthly_waste_usd\""));
}

}  // namespace
}  // namespace corvane::output
