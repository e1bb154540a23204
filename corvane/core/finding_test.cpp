/*
 * Tests a finding's hash, JSON form and proposal. A fixed example finding pins the canonical text
 * and its digest. Edits show which fields change the hash and which leave it alone. Round trips
 * through Json and through indented text check that values, key order and integer-versus-real
 * kinds survive, and error cases check which exception each bad input raises and that its message
 * names the key.
 */
#include "corvane/core/finding.h"

#include <functional>
#include <limits>
#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "corvane/base/errors.h"

namespace corvane {
namespace {

// The example finding whose canonical text is fixed for all time.
FindingData example_data() {
  // Fields left out take FindingData defaults: a fresh id, the current time, "on-demand" and
  // UNKNOWN ownership. No class is given, so the constructor decides it from the 8.0 waste.
  return FindingData{
      .tenant_id = "default",
      .cloud = Cloud::AWS,
      .account_id = "123456789012",
      .region = "us-east-1",
      .resource_id = "vol-xxx",
      .resource_type = "ec2:volume",
      .rule_id = "AWS-EBS-001",
      .category = Category::ORPHANED,
      .confidence = Confidence::HIGH,
      .evidence = Json{{"volume_type", "gp2"}, {"size_gb", 100}, {"days_unattached", 45.0}},
      .tags = Json{{"Name", "backup"}},
      .blast_radius = BlastRadiusLevel::LOW,
      .estimated_monthly_waste_usd = 8.0,
      .adjusted_monthly_waste_usd = 6.4,
  };
}

// Keys are sorted and there are no spaces. Reals keep their fraction (8.0, 45.0) while the integer
// size stays 100. The absent cumulative amount is null, and id, time, account name and class do
// not appear.
constexpr const char* kExampleCanonical =
    R"({"account_id":"123456789012","adjusted_monthly_waste_usd":6.4,"blast_radius":"LOW","category":"orphaned",)"
    R"("cloud":"aws","confidence":"HIGH","cumulative_waste_usd":null,"estimated_monthly_waste_usd":8.0,)"
    R"("evidence":{"days_unattached":45.0,"size_gb":100,"volume_type":"gp2"},"ownership_signal":"UNKNOWN",)"
    R"("pricing_basis":"on-demand","region":"us-east-1","resource_id":"vol-xxx","resource_type":"ec2:volume",)"
    R"("rule_id":"AWS-EBS-001","tags":{"Name":"backup"},"tenant_id":"default"})";
// The digest compute_hash gives for kExampleCanonical.
constexpr const char* kExampleHash = "8cfa63c89fbf5c5aadead965a627f8781ccd621fb9125dbb15f36b94d19fa0cb";

// to_dict's 26 keys in the order it writes them.
const std::vector<std::string> kKeyOrder = {"finding_id",
                                            "tenant_id",
                                            "cloud",
                                            "account_id",
                                            "account_name",
                                            "region",
                                            "resource_id",
                                            "resource_type",
                                            "rule_id",
                                            "category",
                                            "confidence",
                                            "estimated_monthly_waste_usd",
                                            "cumulative_waste_usd",
                                            "adjusted_monthly_waste_usd",
                                            "pricing_basis",
                                            "evidence",
                                            "tags",
                                            "ownership_signal",
                                            "scanned_at",
                                            "blast_radius",
                                            "drift_status",
                                            "priority_score",
                                            "priority_label",
                                            "remediation",
                                            "finding_class",
                                            "finding_hash"};

// Keys in iteration order, which for this Json type is the order they were added; the key-order
// checks depend on this.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : object.items()) keys.push_back(k);
  return keys;
}

// The message of the error `fn` throws as E; fails the test otherwise.
template <class E, class Fn>
std::string error_of(Fn fn) {
  // An exception of any other type escapes and fails the test through gtest.
  try {
    fn();
  } catch (const E& e) {
    return e.what();
  }
  // When nothing is thrown the test fails, and the empty message also fails any later comparison.
  ADD_FAILURE() << "expected an error";
  return {};
}

TEST(FindingHash, ExampleHasTheFixedCanonicalTextAndDigest) {
  Finding f(example_data());
  EXPECT_EQ(f.canonical_content(), kExampleCanonical);
  // The byte length, as a second check on the exact text.
  EXPECT_EQ(f.canonical_content().size(), 473u);
  EXPECT_EQ(f.compute_hash(), kExampleHash);
  // The constructor stored the digest because the example gives no hash.
  EXPECT_EQ(f.finding_hash, kExampleHash);
}

// Every changed field lies outside the 17 canonical ones, and confidence given as text writes the
// same "HIGH", so the hash stays the example's.
TEST(FindingHash, IgnoresIdentityScoringAndProposal) {
  FindingData d = example_data();
  d.finding_id = "another-id";
  d.scanned_at = "2020-01-01T00:00:00+00:00";
  d.account_name = "prod";
  d.drift_status = DriftStatus::NEW;
  d.priority_score = 0.9;
  d.priority_label = "P1";
  d.finding_class = "hygiene";
  d.remediation = Remediation{.safe_to_automate = true, .requires_approval = false};
  d.confidence = "HIGH";  // the text instead of the member
  EXPECT_EQ(Finding(d).finding_hash, kExampleHash);
}

TEST(FindingHash, ChangesWithContent) {
  // Each edit touches one canonical field. Size 100.0 differs from 100 because a real is written
  // with its fraction, and cumulative 0.0 differs from absent because absent is written as null.
  std::vector<std::pair<std::string, std::function<void(FindingData&)>>> edits = {
      {"waste 8.01", [](FindingData& d) { d.estimated_monthly_waste_usd = 8.01; }},
      {"days 46.0", [](FindingData& d) { d.evidence["days_unattached"] = 46.0; }},
      {"size 100.0", [](FindingData& d) { d.evidence["size_gb"] = 100.0; }},  // a real is not the integer
      {"cumulative", [](FindingData& d) { d.cumulative_waste_usd = 0.0; }},
      {"tag value", [](FindingData& d) { d.tags["Name"] = "Backup"; }},
      {"ownership", [](FindingData& d) { d.ownership_signal = OwnershipSignal::OWNED; }},
      {"tenant", [](FindingData& d) { d.tenant_id = "acme"; }},
  };
  for (auto& [name, edit] : edits) {
    FindingData d = example_data();
    edit(d);
    EXPECT_NE(Finding(d).finding_hash, kExampleHash) << name;
  }
}

TEST(FindingHash, CanonicalTextEscapesAndNumberForms) {
  FindingData d = example_data();
  d.tags = Json{{"Owner", "Ren\xc3\xa9"}, {"Icon", "\xf0\x9f\x98\x80"}, {"Note", "a\tb\x7f/"}};
  d.evidence = Json{{"b", 1e-05}, {"B", 1e16}, {"a", Json{{"z", 0.0001}, {"y", 123.0}, {"x", -0.0}}}};
  d.estimated_monthly_waste_usd = std::numeric_limits<double>::quiet_NaN();
  const std::string text = Finding(d).canonical_content();
  EXPECT_NE(text.find(R"("evidence":{"B":1e+16,"a":{"x":-0.0,"y":123.0,"z":0.0001},"b":1e-05})"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("tags":{"Icon":"\ud83d\ude00","Note":"a\tb\u007f/","Owner":"Ren\u00e9"})"),
            std::string::npos)
      << text;
  // NaN is written as the bare word NaN.
  EXPECT_NE(text.find(R"("estimated_monthly_waste_usd":NaN)"), std::string::npos) << text;
}

TEST(Finding, FreshFindingIsCompleteAndSerialisesAllKeysInOrder) {
  Finding f(example_data());
  // AWS-EBS-001 with 8.0 waste is at least 1.0, so it gives cost.
  EXPECT_EQ(f.finding_class, "cost");
  // Version digit 4 and variant digit 8, 9, a or b: a random UUID version 4.
  EXPECT_TRUE(std::regex_match(
      f.finding_id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  // Each construction without an id draws a new one.
  EXPECT_NE(Finding(example_data()).finding_id, f.finding_id);
  // The six-digit fraction appears only when present, and the offset is always +00:00.
  EXPECT_TRUE(
      std::regex_match(f.scanned_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)")));
  const Json j = f.to_dict();
  EXPECT_EQ(keys_of(j), kKeyOrder);
  EXPECT_TRUE(std::regex_match(j["finding_hash"].get<std::string>(), std::regex("[0-9a-f]{64}")));
  // Absent optional values are written as null rather than left out.
  for (const char* key :
       {"drift_status", "priority_score", "priority_label", "remediation", "cumulative_waste_usd"}) {
    EXPECT_TRUE(j[key].is_null()) << key;
  }
  EXPECT_EQ(j["cloud"], "aws");
  EXPECT_EQ(j["blast_radius"], "LOW");
  EXPECT_EQ(j["finding_class"], "cost");
  // 8.0 stays a real in the JSON, not the integer 8.
  EXPECT_TRUE(j["estimated_monthly_waste_usd"].is_number_float());
}

TEST(Finding, ClassGivenAtConstructionIsKept) {
  FindingData d = example_data();
  d.finding_class = "";
  EXPECT_EQ(Finding(d).finding_class, "");
  d = example_data();
  d.rule_id = "AWS-BEDROCK-003";
  EXPECT_EQ(Finding(d).finding_class, "hygiene");
}

// Finding equality is FindingData's defaulted ==, which compares every field, including id, time
// and hash.
TEST(Finding, RoundTripKeepsEveryFieldOrderAndKind) {
  FindingData d = example_data();
  d.evidence = Json{
      {"count", 3}, {"ratio", 3.0}, {"none", nullptr}, {"nested", Json{{"list", Json::array({1, 2.5})}}}};
  d.account_name = "prod";
  d.cumulative_waste_usd = 120.0;
  d.drift_status = DriftStatus::RECURRING;
  d.priority_score = 0.7;
  d.priority_label = "P2";
  d.remediation = Remediation{.safe_to_automate = true,
                              .requires_approval = false,
                              .cli_script = "#!/bin/bash\necho hi\n",
                              .preconditions = {"snapshot first"},
                              .estimated_effort_minutes = 10,
                              .rollback_steps = {"restore"},
                              .reversible = false,
                              .risk_summary = "low"};
  d.scanned_at = "2026-03-01T10:00:00+00:00";
  const Finding original(d);
  const Json written = original.to_dict();
  const Finding back = Finding::from_dict(written);

  EXPECT_EQ(back, original);
  EXPECT_EQ(back.finding_hash, original.finding_hash);
  EXPECT_EQ(back.finding_class, original.finding_class);
  EXPECT_EQ(back.confidence.member(), Confidence::HIGH);
  EXPECT_EQ(back.drift_status->member(), DriftStatus::RECURRING);
  // Integer and real evidence values keep their kinds, and a key holding null stays present.
  EXPECT_TRUE(back.evidence["count"].is_number_integer());
  EXPECT_TRUE(back.evidence["ratio"].is_number_float());
  EXPECT_TRUE(back.evidence["nested"]["list"][0].is_number_integer());
  EXPECT_TRUE(back.evidence.contains("none"));
  EXPECT_TRUE(back.evidence["none"].is_null());
  EXPECT_FALSE(back.evidence.contains("absent"));
  const Json again = back.to_dict();
  EXPECT_EQ(keys_of(again), kKeyOrder);
  // The rewritten object prints exactly like the first.
  EXPECT_EQ(compact_dumps(again), compact_dumps(written));
}

// The finding goes through indented text and back. Erasing the stored hash makes from_dict
// recompute it, so an equal hash shows that every canonical value parsed back with its kind,
// including the largest unsigned 64-bit integer and the whole real 100.0.
TEST(Finding, RoundTripThroughTextKeepsHashAndNumberKinds) {
  FindingData d = example_data();
  d.evidence =
      Json{{"big", 18446744073709551615ull}, {"neg", -7}, {"whole", 100.0}, {"tiny", 1e-05}, {"huge", 1e16}};
  d.tags = Json{{"z", "last"}, {"a", "first"}};
  const Finding original(d);
  const std::string text = py_dumps(original.to_dict(), DumpOptions{.indent = 2});
  const Json parsed = parse_json(text);
  EXPECT_EQ(keys_of(parsed), kKeyOrder);
  Json rehash = parsed;
  rehash.erase("finding_hash");
  const Finding back = Finding::from_dict(rehash);
  EXPECT_EQ(back.finding_hash, original.finding_hash);
  EXPECT_EQ(back.canonical_content(), original.canonical_content());
  // Tags keep their given order in the finding; only the canonical text sorts them.
  EXPECT_EQ(keys_of(back.tags), (std::vector<std::string>{"z", "a"}));
  EXPECT_TRUE(back.evidence["whole"].is_number_float());
  EXPECT_TRUE(back.evidence["neg"].is_number_integer());
}

// Only the four required keys are given. Texts default to empty and amounts to absent, and the
// class becomes hygiene because no waste is given.
TEST(Finding, MinimalRecordTakesDefaults) {
  const Finding f = Finding::from_dict(Json{
      {"rule_id", "AWS-EBS-001"}, {"category", "orphaned"}, {"confidence", "HIGH"}, {"blast_radius", "LOW"}});
  EXPECT_EQ(f.cloud, Cloud::AWS);
  EXPECT_EQ(f.tenant_id, "");
  EXPECT_EQ(f.account_name, "");
  EXPECT_EQ(f.region, "");
  EXPECT_EQ(f.resource_type, "");
  EXPECT_EQ(f.evidence, Json::object());
  EXPECT_EQ(f.tags, Json::object());
  EXPECT_FALSE(f.estimated_monthly_waste_usd || f.cumulative_waste_usd || f.adjusted_monthly_waste_usd);
  EXPECT_EQ(f.pricing_basis, "on-demand");
  EXPECT_EQ(f.ownership_signal, OwnershipSignal::UNKNOWN);
  // A generated id is 36 characters long.
  EXPECT_EQ(f.finding_id.size(), 36u);
  EXPECT_FALSE(f.scanned_at.empty());
  EXPECT_EQ(f.finding_class, "hygiene");
  EXPECT_EQ(f.finding_hash, f.compute_hash());
}

// A present class and a non-empty hash are kept, even though the null waste would classify as
// hygiene and the hash no longer matches the content.
TEST(Finding, StoredClassAndHashAreTakenUnchecked) {
  Json j = Finding(example_data()).to_dict();
  j["finding_hash"] = "not-the-content-hash";
  j["finding_class"] = "cost";
  j["estimated_monthly_waste_usd"] = nullptr;
  const Finding f = Finding::from_dict(j);
  EXPECT_EQ(f.finding_hash, "not-the-content-hash");
  EXPECT_EQ(f.finding_class, "cost");

  // A null or empty hash leads to recomputation, and a null class leads to classification.
  for (const Json& empty : {Json(nullptr), Json("")}) {
    j["finding_hash"] = empty;
    j["finding_class"] = nullptr;
    const Finding g = Finding::from_dict(j);
    EXPECT_EQ(g.finding_hash, g.compute_hash());
    EXPECT_EQ(g.finding_class, "hygiene");
  }
}

// Every empty-like value makes both fields absent; any other value is read and checked.
TEST(Finding, EmptyLikeValuesOfOptionalObjects) {
  Json j = Finding(example_data()).to_dict();
  for (const Json& empty :
       {Json(nullptr), Json(false), Json(0), Json(0.0), Json(""), Json::array(), Json::object()}) {
    j["remediation"] = empty;
    j["drift_status"] = empty;
    const Finding f = Finding::from_dict(j);
    EXPECT_FALSE(f.remediation.has_value()) << empty;
    EXPECT_FALSE(f.drift_status.has_value()) << empty;
  }
  j["remediation"] = nullptr;
  j["drift_status"] = "new";
  // A truthy drift text is checked against the members, case included.
  EXPECT_EQ(error_of<ValueError>([&] { Finding::from_dict(j); }), "'new' is not a valid DriftStatus");
  j["drift_status"] = nullptr;
  // A truthy proposal that is not an object is a type error naming "remediation".
  for (const Json& bad : {Json(true), Json(3), Json("script"), Json::array({1})}) {
    j["remediation"] = bad;
    EXPECT_NE(error_of<TypeError>([&] { Finding::from_dict(j); }).find("remediation"), std::string::npos)
        << bad;
  }
}

// Null evidence is kept as null rather than replaced by an empty object, and it is hashed as null.
TEST(Finding, NullEvidenceStaysNull) {
  Json j = Finding(example_data()).to_dict();
  j["evidence"] = nullptr;
  j.erase("finding_hash");
  const Finding f = Finding::from_dict(j);
  EXPECT_TRUE(f.evidence.is_null());
  EXPECT_TRUE(f.to_dict()["evidence"].is_null());
  EXPECT_NE(f.canonical_content().find(R"("evidence":null)"), std::string::npos);
}

// Z reads as UTC and is written as +00:00. A whole second has no fraction, while one microsecond
// keeps all six digits.
TEST(Finding, WholeSecondTimeHasNoFraction) {
  EXPECT_EQ(iso_format(parse_iso("2026-03-01T10:00:00Z")), "2026-03-01T10:00:00+00:00");
  FindingData d = example_data();
  d.scanned_at = iso_format(parse_iso("2026-03-01T10:00:00.000001+00:00"));
  EXPECT_EQ(Finding(d).scanned_at, "2026-03-01T10:00:00.000001+00:00");
}

// 8 reads as 8.0 and is written back as a real, so the recomputed hash equals the example's.
TEST(Finding, IntegerWasteReadsAsReal) {
  Json j = Finding(example_data()).to_dict();
  j["estimated_monthly_waste_usd"] = 8;
  j.erase("finding_hash");
  const Finding f = Finding::from_dict(j);
  EXPECT_EQ(f.estimated_monthly_waste_usd, 8.0);
  EXPECT_TRUE(f.to_dict()["estimated_monthly_waste_usd"].is_number_float());
  EXPECT_EQ(f.finding_hash, kExampleHash);
}

// Each required key missing on its own is named. When several are missing, the one read first
// (rule_id) is named.
TEST(FindingErrors, MissingRequiredKeyIsNamedFirstInReadingOrder) {
  const Json full{
      {"rule_id", "AWS-EBS-001"}, {"category", "orphaned"}, {"confidence", "HIGH"}, {"blast_radius", "LOW"}};
  for (const char* key : {"rule_id", "category", "confidence", "blast_radius"}) {
    Json j = full;
    j.erase(key);
    EXPECT_EQ(error_of<KeyError>([&] { Finding::from_dict(j); }),
              fmt::format("missing required key '{}'", key));
  }
  EXPECT_EQ(error_of<KeyError>([] {
              Finding::from_dict(Json{{"blast_radius", "LOW"}});
            }),
            "missing required key 'rule_id'");
  // The proposal is read first.
  Json j = Json{{"remediation", Json{{"risk_summary", "x"}}}};
  // The proposal's own missing key is reported before the finding's rule_id.
  EXPECT_EQ(error_of<KeyError>([&] { Finding::from_dict(j); }), "missing required key 'safe_to_automate'");
}

TEST(FindingErrors, WrongKindsAreNamed) {
  const Json good = Finding(example_data()).to_dict();
  struct Case {
    const char* key;
    Json value;
  };
  // Texts with defaults still reject a present null: only absence takes the default.
  const std::vector<Case> type_cases = {
      {"tenant_id", nullptr},
      {"account_id", 12},
      {"rule_id", Json::array()},
      {"evidence", Json::array()},
      {"evidence", "x"},
      {"tags", Json{{"k", 1}}},
      {"tags", 3},
      {"estimated_monthly_waste_usd", "8.0"},
      {"cumulative_waste_usd", true},
      {"priority_score", "0.5"},
      {"priority_label", 1},
      {"finding_class", false},
      {"finding_id", nullptr},
      {"scanned_at", 0},
      {"finding_hash", 5},
      {"pricing_basis", nullptr},
  };
  for (const auto& c : type_cases) {
    Json j = good;
    j[c.key] = c.value;
    const std::string message = error_of<TypeError>([&] { Finding::from_dict(j); });
    EXPECT_NE(message.find(std::string("'") + c.key + "'"), std::string::npos) << c.key << ": " << message;
  }
  // Enumeration fields raise ValueError instead of TypeError. "AWS" fails for cloud, whose text is
  // "aws", and null or a number is no member's text.
  const std::vector<Case> value_cases = {
      {"cloud", "AWS"},
      {"category", "IDLE"},
      {"confidence", nullptr},
      {"blast_radius", "CRITICAL"},
      {"ownership_signal", "owned"},
      {"drift_status", 7},
  };
  for (const auto& c : value_cases) {
    Json j = good;
    j[c.key] = c.value;
    EXPECT_THROW(Finding::from_dict(j), ValueError) << c.key;
  }
  EXPECT_EQ(error_of<ValueError>([&] {
              Json j = good;
              j["confidence"] = nullptr;
              Finding::from_dict(j);
            }),
            "null is not a valid Confidence");
  // Anything but an object, null included, is a TypeError before any key is read.
  for (const Json& not_object : {Json::array(), Json("x"), Json(nullptr), Json(1)}) {
    EXPECT_THROW(Finding::from_dict(not_object), TypeError);
  }
}

// A finding's proposal reads like std::optional but lives on the heap: a
// copy must own its own proposal, and equality compares the proposals.
TEST(Remediation, FindingsCopyTheirOwnProposal) {
  // An empty OptionalRemediation behaves like an empty std::optional, including
  // bad_optional_access from value().
  OptionalRemediation none;
  EXPECT_FALSE(none.has_value());
  EXPECT_TRUE(none == std::nullopt);
  EXPECT_THROW(none.value(), std::bad_optional_access);

  OptionalRemediation one = Remediation{.safe_to_automate = true, .estimated_effort_minutes = 5};
  // Copying clones the proposal, so a change to the copy leaves the source at 5 and the two then
  // compare unequal.
  OptionalRemediation copy = one;
  copy->estimated_effort_minutes = 30;
  EXPECT_EQ(one->estimated_effort_minutes, 5);
  EXPECT_FALSE(one == copy);
  copy = one;
  EXPECT_TRUE(one == copy);
  EXPECT_FALSE(one == none);

  // Converts to and from std::optional<Remediation>.
  const std::optional<Remediation> as_optional = one;
  ASSERT_TRUE(as_optional.has_value());
  EXPECT_EQ(*as_optional, *one);
  OptionalRemediation from_optional = as_optional;
  EXPECT_TRUE(from_optional == one);
  from_optional.reset();
  EXPECT_FALSE(from_optional);
}

// Only the two flags are required. Effort defaults to 5, reversible to true, scripts to null,
// lists to empty and the risk summary to empty text.
TEST(Remediation, DefaultsAndTenKeys) {
  const Remediation r =
      Remediation::from_dict(Json{{"safe_to_automate", false}, {"requires_approval", true}});
  EXPECT_EQ(r, (Remediation{.safe_to_automate = false, .requires_approval = true}));
  EXPECT_FALSE(r.cli_script || r.terraform || r.openops);
  EXPECT_EQ(r.estimated_effort_minutes, 5);
  EXPECT_TRUE(r.reversible);
  const Json j = r.to_dict();
  EXPECT_EQ(keys_of(j),
            (std::vector<std::string>{"safe_to_automate", "requires_approval", "cli_script", "terraform",
                                      "openops", "preconditions", "estimated_effort_minutes",
                                      "rollback_steps", "reversible", "risk_summary"}));
  EXPECT_TRUE(j["cli_script"].is_null() && j["terraform"].is_null() && j["openops"].is_null());
  EXPECT_EQ(j["preconditions"], Json::array());
  EXPECT_EQ(j["risk_summary"], "");
}

// An extra "explanation" key is ignored, and an effort of 0 is kept rather than replaced by the
// default 5.
TEST(Remediation, RoundTripIgnoresExplanationAndKeepsGivenValues) {
  const Remediation r{.safe_to_automate = true,
                      .requires_approval = false,
                      .terraform = "# tf",
                      .openops = "wf",
                      .preconditions = {"a", "b"},
                      .estimated_effort_minutes = 0,
                      .rollback_steps = {"c"},
                      .reversible = false,
                      .risk_summary = "risky"};
  Json j = r.to_dict();
  EXPECT_EQ(Remediation::from_dict(j), r);
  j["explanation"] = "Plain words.";
  EXPECT_EQ(Remediation::from_dict(j), r);
  EXPECT_EQ(Remediation::from_dict(j).estimated_effort_minutes, 0);
}

// The required flags are checked in order. A real effort such as 5.5, a non-text list item, or
// null where a text or flag belongs each raises TypeError naming the key.
TEST(Remediation, BadInputNamesTheKey) {
  EXPECT_EQ(error_of<KeyError>([] { Remediation::from_dict(Json::object()); }),
            "missing required key 'safe_to_automate'");
  EXPECT_EQ(error_of<KeyError>([] {
              Remediation::from_dict(Json{{"safe_to_automate", true}});
            }),
            "missing required key 'requires_approval'");
  EXPECT_THROW(Remediation::from_dict(Json::array()), TypeError);
  const Json base{{"safe_to_automate", true}, {"requires_approval", false}};
  for (const auto& [key, value] :
       std::vector<std::pair<std::string, Json>>{{"safe_to_automate", "yes"},
                                                 {"cli_script", 1},
                                                 {"preconditions", "one"},
                                                 {"rollback_steps", Json::array({1})},
                                                 {"estimated_effort_minutes", 5.5},
                                                 {"reversible", nullptr},
                                                 {"risk_summary", nullptr}}) {
    Json j = base;
    j[key] = value;
    const std::string message = error_of<TypeError>([&] { Remediation::from_dict(j); });
    EXPECT_NE(message.find("'" + key + "'"), std::string::npos) << key << ": " << message;
  }
}

}  // namespace
}  // namespace corvane
