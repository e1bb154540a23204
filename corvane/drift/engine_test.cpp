/*
 * Tests the drift engine with volume findings built for chosen days, so that a resource's hash
 * moves from day to day while its identity stays. The DriftCompare tests call compare on in-memory
 * vectors and read the statuses written into both sides along with the summary counts. The scope
 * test runs one baseline through a table of scope and finding changes. The BaselineFile fixture
 * writes envelopes and malformed files into a fresh temporary folder, then checks what
 * load_baseline returns or throws, including that its errors match those of reading the whole text
 * and building the envelope from it.
 */
#include "corvane/drift/engine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <typeinfo>

#include "corvane/base/errors.h"
#include "corvane/base/files.h"
#include "corvane/base/json.h"
#include "corvane/output/manifest.h"
#include "tests/support/findings.h"

namespace corvane::drift {
namespace {

namespace fs = std::filesystem;

// A volume finding as the unattached-volume rule makes it on a given day:
// its evidence moves with the days, so its hash does too.
FindingData volume_data(const std::string& resource_id, int days_unattached) {
  FindingData data = testing::unattached_volume(resource_id);
  // A fixed account keeps one resource's identity equal across days.
  data.account_id = "111111111111";
  data.evidence = {{"days_unattached", days_unattached}};
  data.estimated_monthly_waste_usd = 8.0;
  // The day sets evidence and cumulative waste: 10 days gives 8.0 * 10 / 30.44, about 2.63, and 11
  // days about 2.89, so the two days' findings differ in content.
  data.cumulative_waste_usd = 8.0 * days_unattached / 30.44;
  return data;
}

Finding volume(const std::string& resource_id, int days_unattached) {
  return Finding(volume_data(resource_id, days_unattached));
}

std::vector<Finding> volumes(int count, int day) {
  std::vector<Finding> out;
  // Resource ids run vol-0, vol-1, and so on, so the findings of one call are distinct resources.
  for (int i = 0; i < count; ++i) out.push_back(volume("vol-" + std::to_string(i), day));
  return out;
}

std::vector<std::string> statuses(const std::vector<Finding>& findings) {
  std::vector<std::string> out;
  // An absent status prints as none, which tells an untouched finding from a marked one.
  for (const auto& f : findings) out.push_back(f.drift_status ? f.drift_status->text() : "none");
  return out;
}

TEST(DriftCompare, WithoutABaselineEveryFindingIsNew) {
  std::vector<Finding> current = volumes(2, 10);
  // A status set beforehand must be overwritten by compare.
  current[0].drift_status = DriftStatus::RECURRING;
  std::vector<Finding> empty;
  // Both forms of no baseline, null and empty, are run over the same vector, so the second pass
  // overwrites the first pass's marks.
  for (std::vector<Finding>* baseline : {static_cast<std::vector<Finding>*>(nullptr), &empty}) {
    const DriftSummary s = compare(current, baseline);
    EXPECT_EQ(statuses(current), (std::vector<std::string>{"NEW", "NEW"}));
    EXPECT_EQ(s.total, 2);
    EXPECT_EQ(s.new_count, 2);
    EXPECT_EQ(s.recurring + s.resolved, 0);
    EXPECT_EQ(s.percentage_change, 0.0);
  }
}

TEST(DriftCompare, AResourceStillWastefulADayLaterRecursThoughItsHashMoved) {
  std::vector<Finding> yesterday = {volume("vol-kept", 10), volume("vol-removed", 10)};
  std::vector<Finding> today = {volume("vol-kept", 11), volume("vol-added", 1)};
  // Guards the premise: were the hashes equal, this would test hash matching only.
  ASSERT_NE(yesterday[0].finding_hash, today[0].finding_hash);

  // vol-kept recurs by identity, vol-added is NEW, and vol-removed is RESOLVED.
  const DriftSummary s = compare(today, &yesterday);
  EXPECT_EQ(statuses(today), (std::vector<std::string>{"RECURRING", "NEW"}));
  // The matched baseline finding keeps its absent status; only the resolved one is marked.
  EXPECT_EQ(statuses(yesterday), (std::vector<std::string>{"none", "RESOLVED"}));
  EXPECT_EQ(s.recurring, 1);
  EXPECT_EQ(s.new_count, 1);
  ASSERT_EQ(s.resolved_findings.size(), 1u);
  EXPECT_EQ(s.resolved_findings[0].resource_id, "vol-removed");
  EXPECT_EQ(s.resolved, 1);
}

TEST(DriftCompare, IdentityMatchesOnlyFindingsTheHashesLeftOver) {
  // The same resource under another rule or region is another finding.
  Finding other_rule = volume("vol-1", 11);
  // Rule and region are identity fields, so each variant misses the baseline vol-1 on identity as
  // well as hash, comes out NEW, and leaves the baseline finding resolved.
  other_rule.rule_id = "AWS-EBS-002";
  Finding other_region = volume("vol-1", 11);
  other_region.region = "eu-west-1";
  std::vector<Finding> baseline = {volume("vol-1", 10)};
  std::vector<Finding> current = {other_rule, other_region};
  const DriftSummary s = compare(current, &baseline);
  EXPECT_EQ(statuses(current), (std::vector<std::string>{"NEW", "NEW"}));
  EXPECT_EQ(s.resolved, 1);

  // Equal hashes on both sides: all recurring, duplicates each counted.
  std::vector<Finding> twice = {volume("vol-2", 5)};
  twice.push_back(twice[0]);
  std::vector<Finding> once = {twice[0]};
  // The one baseline finding satisfies both current copies, since matching pairs nothing.
  const DriftSummary d = compare(twice, &once);
  EXPECT_EQ(d.recurring, 2);
  EXPECT_EQ(d.total, 2);
  EXPECT_EQ(statuses(once), (std::vector<std::string>{"none"}))
      << "matched baseline findings keep their status";

  // Two gone baseline findings with one hash are both resolved.
  std::vector<Finding> gone = {volume("vol-3", 5)};
  gone.push_back(gone[0]);
  std::vector<Finding> nothing;
  // Resolution walks the baseline vector, not its hash set, so each copy is counted; the
  // percentage is (0 - 2) / 2 * 100 = -100.0.
  const DriftSummary r = compare(nothing, &gone);
  EXPECT_EQ(r.resolved, 2);
  EXPECT_EQ(r.percentage_change, -100.0);
}

// What the current scan covered: AWS-EBS-001 (per region) and AWS-IAM-001
// (account-wide) in us-east-1 of account 111111111111, tenant "default".
EvaluatedScope volume_scope() {
  EvaluatedScope scope;
  scope.tenant_id = "default";
  scope.rule_ids = {"AWS-EBS-001", "AWS-IAM-001"};
  // Only AWS-IAM-001 is account-wide, so one scope serves the table's cases for both kinds of
  // rule.
  scope.account_wide = {"AWS-IAM-001"};
  scope.regions = {"us-east-1"};
  scope.accounts = {"111111111111"};
  return scope;
}

// A baseline finding the current scan did not look at again is left out
// and counted, never RESOLVED; its stored status stays as loaded.
TEST(DriftCompare, WhatTheScanCouldNotSeeIsNotReevaluatedNeverResolved) {
  struct Case {
    const char* what;
    // change edits the gone finding's data and the scope before either is used; resolved gives the
    // expected outcome.
    std::function<void(FindingData& gone, EvaluatedScope& scope)> change;
    bool resolved;
  };
  const std::vector<Case> cases = {
      {"in scope, gone", [](FindingData&, EvaluatedScope&) {}, true},
      {"its rule run failed",
       [](FindingData&, EvaluatedScope& s) { s.incomplete_runs = {{"AWS-EBS-001", "111111111111", "us-east-1"}}; },
       false},
      {"a run of another region failed",
       [](FindingData&, EvaluatedScope& s) { s.incomplete_runs = {{"AWS-EBS-001", "111111111111", "eu-west-1"}}; },
       true},
      {"its region was not scanned", [](FindingData& f, EvaluatedScope&) { f.region = "eu-west-1"; }, false},
      {"its rule was not run", [](FindingData&, EvaluatedScope& s) { s.rule_ids = {"AWS-IAM-001"}; }, false},
      {"its account failed", [](FindingData&, EvaluatedScope& s) { s.accounts.clear(); }, false},
      {"another tenant's", [](FindingData& f, EvaluatedScope&) { f.tenant_id = "acme"; }, false},
      {"account-wide rule, finding of another region",
       [](FindingData& f, EvaluatedScope&) {
         f.rule_id = "AWS-IAM-001";
         // AWS-IAM-001 is account-wide in the scope, so a finding in the unscanned eu-west-1 still
         // counts as re-evaluated and is resolved.
         f.region = "eu-west-1";
       },
       true},
      {"account-wide rule whose run failed in the scan's first region",
       [](FindingData& f, EvaluatedScope& s) {
         f.rule_id = "AWS-IAM-001";
         f.region = "eu-west-1";
         // The failed run is in us-east-1, not the finding's region, yet for an account-wide rule
         // a failed run anywhere in the account withholds the finding.
         s.incomplete_runs = {{"AWS-IAM-001", "111111111111", "us-east-1"}};
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FindingData gone = volume_data("vol-gone", 10);
    EvaluatedScope scope = volume_scope();
    c.change(gone, scope);
    std::vector<Finding> baseline = {volume("vol-kept", 10), Finding(gone)};
    // A stored NEW on the gone finding shows whether compare marked it RESOLVED or left it alone.
    baseline[1].drift_status = DriftStatus::NEW;
    // vol-kept moves by a day and recurs by identity; vol-new is NEW in every case.
    std::vector<Finding> current = {volume("vol-kept", 11), volume("vol-new", 1)};
    const DriftSummary s = compare(current, &baseline, &scope);
    EXPECT_EQ(statuses(current), (std::vector<std::string>{"RECURRING", "NEW"}));
    EXPECT_EQ(s.resolved, c.resolved ? 1 : 0);
    EXPECT_EQ(s.not_reevaluated, c.resolved ? 0 : 1);
    EXPECT_EQ(baseline[1].drift_status->text(), c.resolved ? "RESOLVED" : "NEW");
    // The change is of the findings compared: 2 against 2, or 2 against 1.
    EXPECT_EQ(s.percentage_change, c.resolved ? 0.0 : 100.0);
  }

  // Nothing of the baseline re-evaluated: nothing compared, no change.
  std::vector<Finding> baseline = {volume("vol-1", 10)};
  std::vector<Finding> current;
  EvaluatedScope none = volume_scope();
  // With no account scanned, the single baseline finding falls outside the scope, so compared is 1
  // - 1 = 0 and no percentage is computed.
  none.accounts.clear();
  const DriftSummary s = compare(current, &baseline, &none);
  EXPECT_EQ(s.not_reevaluated, 1);
  EXPECT_EQ(s.resolved, 0);
  EXPECT_EQ(s.percentage_change, 0.0);
}

TEST(DriftCompare, IdentityIncludesTheTenant) {
  FindingData theirs = volume_data("vol-1", 10);
  // Apart from the day, the tenant is the only difference from the current vol-1, and it is part
  // of the identity.
  theirs.tenant_id = "acme";
  std::vector<Finding> baseline = {Finding(theirs)};
  std::vector<Finding> current = {volume("vol-1", 11)};
  // No scope is given, so the tenant acts only through identity matching.
  compare(current, &baseline);
  EXPECT_EQ(statuses(current), (std::vector<std::string>{"NEW"}));
  EXPECT_EQ(statuses(baseline), (std::vector<std::string>{"RESOLVED"}));
}

TEST(DriftCompare, PercentageChangeRoundsHalfToEvenByCount) {
  struct Case {
    int baseline, current;
    double expected;
  };
  // 16 to 17 is exactly 6.25 and rounds to the even 6.2; 3 to 2 is -33.33... and gives -33.3; 3000
  // to 2999 is about -0.033 and rounds to -0.0.
  for (const Case& c : std::vector<Case>{
           {16, 17, 6.2}, {3, 4, 33.3}, {3, 2, -33.3}, {4, 3, -25.0}, {2, 5, 150.0}, {3000, 2999, -0.0}}) {
    std::vector<Finding> baseline = volumes(c.baseline, 10);
    std::vector<Finding> current = volumes(c.current, 10);
    const double got = compare(current, &baseline).percentage_change;
    EXPECT_EQ(got, c.expected) << c.baseline << " -> " << c.current;
    // EXPECT_EQ treats -0.0 as equal to 0.0, so the sign is checked separately.
    EXPECT_EQ(std::signbit(got), std::signbit(c.expected)) << c.baseline << " -> " << c.current;
  }
}

class BaselineFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "corvane-drift-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in the buffer, giving each test a folder of its own; TearDown
    // removes it along with everything written.
    dir_ = mkdtemp(pattern.data());
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& text) {
    const fs::path path = dir_ / name;
    // Binary mode writes the bytes as given, so a byte-order mark or truncated text reaches the
    // reader unchanged.
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }

  static std::string envelope_text(const std::vector<Finding>& findings) {
    output::ScanEnvelopeOptions options;
    // A fixed scan time keeps the envelope text the same from run to run.
    options.scanned_at = "2026-01-15T10:30:00+00:00";
    return py_dumps(
        output::ScanEnvelope("default", "aws", {"us-east-1"}, "quick", findings, options).to_dict(),
        {.indent = 2});
  }

  fs::path dir_;
};

TEST_F(BaselineFile, LoadsTheFindingsWithTheirStoredHashesAndStatuses) {
  std::vector<Finding> saved = volumes(2, 10);
  saved[1].drift_status = DriftStatus::NEW;
  // Hashes and statuses come back as stored: the first finding without a status, the second NEW.
  const auto loaded = load_baseline(write("scan.json", envelope_text(saved)));
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0].finding_hash, saved[0].finding_hash);
  EXPECT_EQ(statuses(loaded), (std::vector<std::string>{"none", "NEW"}));

  Json bare = parse_json(envelope_text({}));
  // An envelope without the findings key loads as no findings rather than an error.
  bare.erase("findings");
  EXPECT_TRUE(load_baseline(write("bare.json", bare.dump())).empty());
}

TEST_F(BaselineFile, RefusesWhatIsNotASoundEnvelope) {
  Json tampered = parse_json(envelope_text(volumes(1, 10)));
  // Overwriting a stored hash leaves the file valid JSON but out of step with its integrity
  // checksum.
  tampered["findings"][0]["finding_hash"] = std::string(64, 'a');
  fs::create_directory(dir_ / "folder");
  // The link points at a file that is never made, so only the link itself exists.
  fs::create_symlink(dir_ / "nowhere.json", dir_ / "dangling.json");

  struct Case {
    const char* name;
    std::string path;
    std::string message_start;
  };
  const std::vector<Case> cases = {
      {"missing, relative path kept", "no/such/baseline.json",
       "Baseline file not found: no/such/baseline.json"},
      {"dangling link", (dir_ / "dangling.json").string(), "Baseline file not found: "},
      {"directory", (dir_ / "folder").string(), (dir_ / "folder").string() + " is a folder, not a file"},
      {"byte-order mark", write("bom.json", "\xEF\xBB\xBF" + envelope_text({})),
       (dir_ / "bom.json").string() + " begins with a byte-order mark, which JSON does not allow"},
      {"not JSON", write("bad.json", "{\"tenant_id\": "),
       (dir_ / "bad.json").string() + " ends before its JSON does (line 1)"},
      {"empty", write("empty.json", ""), (dir_ / "empty.json").string() + " is empty"},
      {"endless", "/dev/zero", "/dev/zero is not JSON at line 1, column 1"},
      {"checksum mismatch", write("tampered.json", tampered.dump()), "Integrity checksum mismatch: stored="},
      {"no tenant", write("partial.json", R"({"provider": "aws"})"), ""},
  };
  for (const auto& c : cases) {
    try {
      load_baseline(c.path);
      // Loading without an exception counts as a failure of the case.
      ADD_FAILURE() << c.name << ": loaded";
    } catch (const std::exception& e) {
      // rfind at position 0 tests that the message begins with message_start; the empty start of
      // the no-tenant case accepts any message.
      EXPECT_EQ(std::string(e.what()).rfind(c.message_start, 0), 0u) << c.name << ": " << e.what();
    }
  }
  // The prefix checks above ignore the exception type, so a missing file is checked here to be a
  // FileNotFoundError.
  EXPECT_THROW(load_baseline("no/such/baseline.json"), FileNotFoundError);
}

// Whatever reads the file, a bad one is refused with the error the
// whole-text reader gives: type and text.
TEST_F(BaselineFile, MalformedFilesFailAsTheWholeTextReaderFails) {
  const std::string saved = envelope_text(volumes(3, 10));
  Json tampered = parse_json(saved);
  tampered["findings"][1]["finding_hash"] = std::string(64, 'b');
  Json not_a_list = parse_json(saved);
  not_a_list["findings"] = "none";
  std::string deep = saved;
  // The 13 characters skipped are those of "evidence": {, so a value nested 260 lists deep goes
  // just inside that object, in otherwise sound text.
  deep.insert(deep.find("\"evidence\": {") + 13,
              "\"x\": " + std::string(260, '[') + std::string(260, ']') + ", ");

  const std::vector<std::pair<const char*, std::string>> cases = {
      {"truncated", saved.substr(0, saved.size() - 40)},
      {"wrong checksum", tampered.dump(2)},
      {"nested too deep", deep},
      {"not an object", "[" + saved + "]"},
      {"findings not a list", not_a_list.dump()},
  };
  // An exception is rendered as its dynamic type name plus message, so both type and text must
  // agree; a call that throws nothing gives "no error".
  const auto error_of = [](const auto& read) -> std::string {
    try {
      read();
    } catch (const std::exception& e) {
      return std::string(typeid(e).name()) + ": " + e.what();
    }
    return "no error";
  };
  for (const auto& [name, text] : cases) {
    // Every case overwrites the same file.
    const std::string path = write("bad.json", text);
    const std::string expected =
        error_of([&] { output::ScanEnvelope::from_dict(read_json_document(path), true); });
    // Guards the premise that each case is actually bad.
    EXPECT_NE(expected, "no error") << name;
    EXPECT_EQ(error_of([&] { load_baseline(path); }), expected) << name;
  }
}

}  // namespace
}  // namespace corvane::drift
