// The helpers every rule shares: tag maps and the ownership signal.
#include <functional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "corvane/base/errors.h"
#include "corvane/base/log.h"
#include "corvane/core/skipped_resources.h"
#include "corvane/rules/rule_helpers.h"

namespace corvane::rules {
namespace {

// Trace of the second call: Team=a is inserted first, Name=n second, then Team=b overwrites the
// value in place, so the dump lists Team (now b) before Name.
TEST(RuleHelpers, TagMapKeepsFirstPositionAndLaterValue) {
  EXPECT_EQ(_extract_tags(Json::array()), Json::object());
  const Json tags = _extract_tags(parse_json(
      R"([{"Key": "Team", "Value": "a"}, {"Key": "Name", "Value": "n"}, {"Key": "Team", "Value": "b"}])"));
  EXPECT_EQ(tags.dump(), R"({"Team":"b","Name":"n"})");
  // A malformed entry after valid ones still throws, so no partial map is returned.
  EXPECT_THROW(_extract_tags(parse_json(R"([{"Key": "Team", "Value": "a"}, {"Key": "Owner"}])")), KeyError);
  EXPECT_THROW(_extract_tags(parse_json(R"([{"Value": "x"}])")), KeyError);
  // An object where an array is expected is a TypeError, not an empty map.
  EXPECT_THROW(_extract_tags(Json::object()), TypeError);
}

TEST(RuleHelpers, OwnershipNeedsANonBlankOwnerKeyInExactCase) {
  struct Case {
    const char* tags;
    OwnershipSignal expected;
  };
  // Keys match only in their exact case ("OWNER" does not count), and a value of plain or Unicode
  // whitespace counts as blank. One blank owner key does not decide the result when another key
  // such as "team" carries text.
  const Case cases[] = {
      {R"({})", OwnershipSignal::UNOWNED},
      {R"({"Owner": "   "})", OwnershipSignal::UNOWNED},
      {R"({"Owner": "   ", "team": "core"})", OwnershipSignal::OWNED},
      {R"({"OWNER": "alice"})", OwnershipSignal::UNOWNED},
      {R"({"created-by": "ci"})", OwnershipSignal::OWNED},
      {R"({"CreatedBy": " x "})", OwnershipSignal::OWNED},
      {"{\"Owner\": \"\\u00a0\\u2003\\t\"}", OwnershipSignal::UNOWNED},  // Unicode spaces only
      {R"({"Name": "web", "Team": ""})", OwnershipSignal::UNOWNED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tags);
    EXPECT_EQ(_determine_ownership(parse_json(c.tags)), c.expected);
  }
}

TEST(RuleHelpers, OwnerKeyPresenceIgnoresTheValueButNotTheCase) {
  struct Case {
    const char* tags;
    bool expected;
  };
  // Unlike ownership, presence accepts the lower-case "owner" with any value, even empty. A
  // trailing space in the key does not match. "CreatedBy" is not an owner key here, although it
  // makes a tag map owned.
  const Case cases[] = {
      {R"({})", false},
      {R"({"owner": ""})", true},
      {R"({"Team": "  "})", true},
      {R"({"OWNER": "a"})", false},
      {R"({"Team ": "a"})", false},
      {R"({"CreatedBy": "a"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tags);
    EXPECT_EQ(has_owner_key(parse_json(c.tags)), c.expected);
  }
}

// A skipped resource is recorded for its run and warned about with the rule,
// the resource, the region, the reason and, when known, the account.
TEST(RuleHelpers, SkipResourceRecordsAndWarns) {
  struct Case {
    std::string account_id;
    std::string warning;
  };
  // An account id of "unknown" leaves the account suffix off the warning. Any other id is appended
  // in parentheses.
  const Case cases[] = {
      {"unknown", "AWS-SNAP-001: skipped snap-1 in eu-west-1: DescribeImages failed (Throttling)"},
      {"222222222222",
       "AWS-SNAP-001: skipped snap-1 in eu-west-1: DescribeImages failed (Throttling) (account "
       "222222222222)"},
  };
  const auto logger = log::get("corvane.rules.helpers_test");
  for (const Case& c : cases) {
    // A fresh collector and log capture per case make the counts of exactly one hold for this call
    // alone.
    SkippedResources skipped;
    ScanOptions options;
    options.account_id = c.account_id;
    options.skipped = &skipped;
    log::Capture capture;
    skip_resource(options, *logger, "AWS-SNAP-001", "eu-west-1", "snap-1",
                  "DescribeImages failed (Throttling)");
    ASSERT_EQ(skipped.items().size(), 1u);
    EXPECT_EQ(skipped.items()[0].resource_id, "snap-1");
    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_EQ(capture.records()[0].level, spdlog::level::warn);
    EXPECT_EQ(capture.records()[0].message, c.warning);
  }
}

// A tag read that was refused, could not reach the service or got a reply
// that is no tag list gives the empty tag map; only for_finding records it,
// once, in the one text every rule uses. Any other error passes through.
TEST(RuleHelpers, AFailedTagReadGivesNoTagsAndIsRecordedOnlyForAFinding) {
  struct Case {
    const char* what;
    std::function<Json()> read;
    std::string failure;  // empty: the read succeeded
  };
  // The last two readers fail inside _extract_tags, so its TypeError and KeyError must be turned
  // into failure text just as the service errors are.
  const Case cases[] = {
      {"read",
       [] {
         return Json{{"Owner", "a"}};
       },
       ""},
      {"refused",
       []() -> Json { throw aws::sdk::ClientError("AccessDenied", "no", 403, "req-1", "ListTags"); },
       "ListTags failed (AccessDenied), exemption not checked"},
      {"shared probe", []() -> Json { throw ResourceReadError("GetBucketTagging failed (Throttling)"); },
       "GetBucketTagging failed (Throttling), exemption not checked"},
      {"no tag list",
       [] {
         // Passing an object instead of a list throws TypeError; read_tags reports it with the
         // operation name given to read_tags, "ListTags".
         return _extract_tags(Json{{"Key", "k"}});
       },
       "ListTags failed (Tags must be a list), exemption not checked"},
      {"tag without a value", [] { return _extract_tags(parse_json(R"([{"Key": "k"}])")); },
       "ListTags failed (missing field 'Value'), exemption not checked"},
  };
  const auto logger = log::get("corvane.rules.helpers_test");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // read_tags catches the listed failures itself, so the tag map is empty whenever ok() is
    // false.
    const TagRead read = read_tags("ListTags", c.read);
    EXPECT_EQ(read.ok(), c.failure.empty());
    EXPECT_EQ(read.tags().empty(), !c.failure.empty());
    SkippedResources skipped;
    ScanOptions options;
    options.skipped = &skipped;
    EXPECT_TRUE(skipped.empty());  // nothing until a finding is made
    // for_finding returns the same tags, empty on failure, and records the failed read under the
    // finding's resource, not as a skipped item.
    EXPECT_EQ(read.for_finding(options, *logger, "AWS-SM-001", "eu-west-1", "nb-1"), read.tags());
    EXPECT_TRUE(skipped.items().empty());
    if (c.failure.empty()) {
      EXPECT_TRUE(skipped.failed_reads().empty());
      continue;
    }
    ASSERT_EQ(skipped.failed_reads().size(), 1u);
    EXPECT_EQ(skipped.failed_reads()[0].resource_id, "nb-1");
    EXPECT_EQ(skipped.failed_reads()[0].reason, c.failure);
  }
  // Errors outside the handled kinds propagate from read_tags unchanged.
  EXPECT_THROW(read_tags("ListTags", []() -> Json { throw std::logic_error("bug"); }), std::logic_error);
}

// A record is named by its id, or by its position when the id is missing or empty.
TEST(RuleHelpers, RecordLabelIsTheIdElseThePosition) {
  EXPECT_EQ(record_label(Json{{"VolumeId", "vol-1"}}, "VolumeId", 3), "vol-1");
  // An empty id counts as missing and falls back to "#" plus the position. So does a record that
  // is not an object, or one without the key.
  EXPECT_EQ(record_label(Json{{"VolumeId", ""}}, "VolumeId", 3), "#3");
  EXPECT_EQ(record_label(Json{{"Size", 8}}, "VolumeId", 1), "#1");
  EXPECT_EQ(record_label(Json::array(), "VolumeId", 2), "#2");
}

TEST(RuleHelpers, MetricFailureKeepsTheCodeOrTheErrorKind) {
  // For a ClientError the code in the first parentheses is kept. Otherwise the text before the
  // first colon is kept, and text with no colon is kept whole.
  EXPECT_EQ(metric_failure_text("ClientError: An error occurred (Throttling) when calling the "
                                "GetMetricStatistics operation: Rate exceeded"),
            "GetMetricStatistics failed (Throttling)");
  EXPECT_EQ(metric_failure_text("EndpointConnectionError: Could not connect to the endpoint URL"),
            "GetMetricStatistics failed (EndpointConnectionError)");
  EXPECT_EQ(metric_failure_text("bad reply"), "GetMetricStatistics failed (bad reply)");
}

}  // namespace
}  // namespace corvane::rules

namespace corvane::rules {
namespace {

// A whole-number double dumps without ".0", and a fraction is kept as is.
TEST(RuleHelpers, DayCountsKeepWholeDaysIntegral) {
  EXPECT_EQ(day_count(7.0).dump(), "7");
  EXPECT_EQ(day_count(2.5).dump(), "2.5");
  EXPECT_EQ(day_count(-3.0).dump(), "-3");
}

TEST(RuleHelpers, SumOfCountsMissingStatisticsAsZeroAndRefusesText) {
  EXPECT_EQ(sum_of({}, "Sum"), 0.0);
  // 0.25 + 2 = 2.25. The datapoint that has only Average adds 0 instead of failing.
  EXPECT_EQ(sum_of({Json{{"Sum", 0.25}}, Json{{"Average", 9.0}}, Json{{"Sum", 2}}}, "Sum"), 2.25);
  // Text is never converted to a number, even when it looks numeric.
  EXPECT_THROW(sum_of({Json{{"Sum", "3"}}}, "Sum"), TypeError);
}

}  // namespace
}  // namespace corvane::rules
