#include "corvane/exemptions/exemption_checker.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "corvane/base/log.h"

namespace corvane {
namespace {

TimePoint at(const char* text) { return parse_iso(text); }

TEST(ExemptionDateTest, ReadsTheAcceptedForms) {
  struct Case {
    const char* text;
    const char* instant;  // UTC
  };
  const Case cases[] = {
      {"2026-06-01", "2026-06-01T00:00:00+00:00"},
      {"20260601", "2026-06-01T00:00:00+00:00"},
      {"2026-W22", "2026-05-25T00:00:00+00:00"},  // Monday of ISO week 22
      {"2026W22", "2026-05-25T00:00:00+00:00"},
      {"2026-W22-3", "2026-05-27T00:00:00+00:00"},
      {"2026W223", "2026-05-27T00:00:00+00:00"},
      {"2026-W01", "2025-12-29T00:00:00+00:00"},    // week 1 starts in the year before
      {"2026-W53-1", "2026-12-28T00:00:00+00:00"},  // 2026 has 53 ISO weeks
      {"2026-06-01T10", "2026-06-01T10:00:00+00:00"},
      {"2026-06-01 10:30", "2026-06-01T10:30:00+00:00"},
      {"2026-06-01T10:30:15", "2026-06-01T10:30:15+00:00"},
      {"2026-06-01T103015", "2026-06-01T10:30:15+00:00"},
      {"20260601T1030", "2026-06-01T10:30:00+00:00"},
      {"2026-06-01x10:30", "2026-06-01T10:30:00+00:00"},  // any one separator
      {"2026-06-01T10:30:15.5", "2026-06-01T10:30:15.500000+00:00"},
      {"2026-06-01T10:30:15,1234567", "2026-06-01T10:30:15.123456+00:00"},
      {"2026-06-01T10:00Z", "2026-06-01T10:00:00+00:00"},
      {"2026-06-01T00:00:00+02:00", "2026-05-31T22:00:00+00:00"},
      {"2026-06-01T00:00+02", "2026-05-31T22:00:00+00:00"},
      {"2026-06-01T00:00-0530", "2026-06-01T05:30:00+00:00"},
      {"2026-06-01T00:00+01:00:30", "2026-05-31T22:59:30+00:00"},
      {"2024-02-29", "2024-02-29T00:00:00+00:00"},
  };
  for (const auto& c : cases) {
    const auto read = parse_exemption_date(c.text);
    ASSERT_TRUE(read.has_value()) << c.text;
    EXPECT_EQ(iso_format(read->instant()), c.instant) << c.text;
  }
}

TEST(ExemptionDateTest, RefusesEverythingElse) {
  for (const char* text : {"",
                           " 2026-06-01",
                           "2026-06-01 ",
                           "permanent",
                           "2026-06",
                           "2026",
                           "2026-152",
                           "2026-6-1",
                           "2026-06-01T1:30",
                           "2026-06-01Z",
                           "2026-06-01T10:00z",
                           "2026-13-01",
                           "2025-02-29",
                           "2026-06-01T24:00",
                           "2026-06-01T10:60",
                           "2026-06-01T10:30:60",
                           "2025-W53",
                           "2026-W00",
                           "2026-W22-8",
                           "2026-06-01T10:00+24:00",
                           "2026-06-01T10:00+02:60",
                           "2026-06-01T",
                           "2026-06-01T10:30:15.",
                           "2026-06-01T10:00+",
                           "2026-0601",
                           "0000-01-01",
                           "2026-06-01T10:00Z+01"}) {
    EXPECT_FALSE(parse_exemption_date(text).has_value()) << "'" << text << "'";
  }
}

TEST(ExemptionCheckerTest, ComparesTheDateWithTheScanTime) {
  struct Case {
    const char* value;
    const char* scan_time;
    bool exempt;
    bool expired;
  };
  const Case cases[] = {
      {"2026-06-01", "2026-05-31T23:59:59", true, false},
      {"2026-06-01", "2026-06-01T00:00:00", false, true},  // equal counts as expired
      {"2026-06-01T00:00:00+02:00", "2026-05-31T23:00:00", false, true},
      {"2026-06-01T12:00", "2026-06-01T11:00:00", true, false},  // no offset: UTC
      {"2026-06-01T12:00:00.000001", "2026-06-01T12:00:00", true, false},
  };
  const ExemptionChecker checker;
  for (const auto& c : cases) {
    const TagMap tags = {{"corvane:exempt", c.value}, {"Name", "x"}};
    EXPECT_EQ(checker.is_exempt(tags, at(c.scan_time)), c.exempt) << c.value << " at " << c.scan_time;
    EXPECT_EQ(checker.is_expired_exemption(tags, at(c.scan_time)), c.expired)
        << c.value << " at " << c.scan_time;
  }
}

TEST(ExemptionCheckerTest, MissingEmptyOrForeignKeysAnswerFalseSilently) {
  const ExemptionChecker checker;
  EXPECT_EQ(checker.exempt_tag_key(), "corvane:exempt");
  const TimePoint now = at("2026-01-01T00:00:00");
  log::Capture capture;
  for (const TagMap& tags :
       {TagMap{}, TagMap{{"corvane:exempt", ""}}, TagMap{{"Corvane:Exempt", "2027-01-01"}},
        TagMap{{"corvane:exempt ", "2027-01-01"}}}) {
    EXPECT_FALSE(checker.is_exempt(tags, now));
    EXPECT_FALSE(checker.is_expired_exemption(tags, now));
    EXPECT_FALSE(checker.is_parked(tags));
  }
  EXPECT_TRUE(capture.records().empty());

  const ExemptionChecker custom("keep-until");
  EXPECT_EQ(custom.exempt_tag_key(), "keep-until");
  EXPECT_TRUE(custom.is_exempt({{"keep-until", "2027-01-01"}}, now));
  EXPECT_FALSE(custom.is_exempt({{"corvane:exempt", "2027-01-01"}}, now));
  EXPECT_FALSE(custom.is_expired_exemption({{"corvane:exempt", "2020-01-01"}}, now));
}

TEST(ExemptionCheckerTest, UnreadableValueWarnsOnlyFromIsExempt) {
  const ExemptionChecker checker;
  const TimePoint now = at("2026-01-01T00:00:00");
  for (const char* value : {" 2027-01-01", "2027-01-01 ", "permanent"}) {
    const TagMap tags = {{"corvane:exempt", value}};
    log::Capture capture;
    EXPECT_FALSE(checker.is_expired_exemption(tags, now));
    EXPECT_TRUE(capture.records().empty()) << value;
    EXPECT_FALSE(checker.is_exempt(tags, now));
    EXPECT_FALSE(checker.is_exempt(tags, now));  // reported again on every call
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 2u) << value;
    EXPECT_EQ(records[0].level, spdlog::level::warn);
    EXPECT_EQ(records[0].logger, "corvane.exemptions.exemption_checker");
    EXPECT_EQ(records[0].message,
              std::string("Invalid exemption tag value '") + value + "' — expected ISO date");
  }
}

TEST(ExemptionCheckerTest, ParkedTags) {
  struct Case {
    TagMap tags;
    bool parked;
  };
  const Case cases[] = {
      {{{"backup", "Yes"}}, true},
      {{{"Do-Not-Delete", "  preserve\t"}}, true},
      {{{"corvane:parked", "1"}}, true},
      {{{"backup", "aws"}}, true},
      {{{"BACKUP", "MANUAL"}}, true},
      {{{"do-not-delete", "\u00a0true\u3000"}}, true},  // Unicode white space stripped
      {{{"bac\u212Aup", "true"}}, true},                // the Kelvin sign lower-cases to k
      {{{"backup", "false"}}, false},
      {{{"backup", "no"}}, false},
      {{{" backup", "true"}}, false},  // keys are not trimmed
      {{{"keep", "true"}}, false},
      {{{"backup", "yes please"}}, false},
      {{{"corvane:exempt", "true"}}, false},
      {{{"backup", "no"}, {"do-not-delete", "true"}}, true},  // any matching tag
  };
  const ExemptionChecker checker;
  for (const auto& c : cases) {
    EXPECT_EQ(checker.is_parked(c.tags), c.parked) << c.tags.begin()->first << "=" << c.tags.begin()->second;
  }
}

TEST(ExemptionCheckerTest, OneCheckerServesManyThreads) {
  const ExemptionChecker checker;
  const TimePoint now = at("2026-01-01T00:00:00");
  std::vector<std::thread> threads;
  std::vector<int> agreed(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        agreed[t] += checker.is_exempt({{"corvane:exempt", "2026-06-01"}}, now) &&
                     checker.is_expired_exemption({{"corvane:exempt", "2025-06-01"}}, now) &&
                     checker.is_parked({{"backup", "yes"}});
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int count : agreed) EXPECT_EQ(count, 500);
}

}  // namespace
}  // namespace corvane
