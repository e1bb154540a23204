/*
 * Checks that the assessor ranks by first match, using a table of contexts built with designated
 * initializers, and checks that two default contexts keep separate reference lists.
 */
#include "corvane/core/blast_radius.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(BlastRadiusAssessor, LevelsInPrecedenceOrder) {
  struct Case {
    const char* name;
    DependencyContext context;
    BlastRadiusLevel expected;
  };
  // Designated initializers must follow the field order of DependencyContext. A count of 5 without
  // has_snapshots stays LOW because only the flag is read.
  const Case cases[] = {
      {"nothing recorded", {}, BlastRadiusLevel::LOW},
      {"count without flag", {.snapshot_count = 5}, BlastRadiusLevel::LOW},
      {"snapshots", {.has_snapshots = true, .snapshot_count = 2}, BlastRadiusLevel::MEDIUM},
      {"event notifications", {.has_event_notifications = true}, BlastRadiusLevel::MEDIUM},
      {"active streams", {.has_active_streams = true}, BlastRadiusLevel::MEDIUM},
      {"sg reference outranks snapshots",
       {.has_snapshots = true, .is_referenced_by_other_sgs = true},
       BlastRadiusLevel::HIGH},
      {"referenced by a resource", {.referenced_by_resources = {"eni-1"}}, BlastRadiusLevel::HIGH},
  };
  const BlastRadiusAssessor assessor;
  for (const auto& c : cases) EXPECT_EQ(assessor.assess(c.context), c.expected) << c.name;
}

TEST(BlastRadiusAssessor, ContextsDoNotShareTheirList) {
  DependencyContext a;
  DependencyContext b;
  a.referenced_by_resources.push_back("sg-1");
  EXPECT_TRUE(b.referenced_by_resources.empty());
  // b stays empty after a gains an entry, so b reads LOW while a reads HIGH from its one listed
  // resource.
  EXPECT_EQ(BlastRadiusAssessor().assess(b), BlastRadiusLevel::LOW);
  EXPECT_EQ(BlastRadiusAssessor().assess(a), BlastRadiusLevel::HIGH);
}

}  // namespace
}  // namespace corvane
