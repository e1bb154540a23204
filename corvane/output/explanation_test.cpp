/*
 * Checks the explanation text through the public overloads and through internal::explain directly.
 * make_finding builds a finding in which only the rule, resource, blast radius and evidence vary,
 * and with_preconditions wraps a list in an otherwise default Remediation. The table of cases
 * covers each branch of explain: the advisory return, unknown and lower-case ids falling back to
 * "remediate", blank reasons dropped, and closing stops never doubled.
 */
#include "corvane/output/explanation.h"

#include <gtest/gtest.h>

namespace corvane::output {
namespace {

// Only rule id, resource id, blast radius and evidence reach the explanation; the other fields
// hold fixed values so a Finding can be built.
Finding make_finding(const std::string& rule_id, const std::string& resource_id, BlastRadiusValue blast,
                     Json evidence) {
  return Finding({.tenant_id = "default",
                  .cloud = Cloud::AWS,
                  .account_id = "123456789012",
                  .region = "us-east-1",
                  .resource_id = resource_id,
                  .resource_type = "ec2:volume",
                  .rule_id = rule_id,
                  .category = Category::ORPHANED,
                  .confidence = Confidence::HIGH,
                  .evidence = std::move(evidence),
                  .tags = Json::object(),
                  .blast_radius = blast});
}

// Preconditions are the only Remediation field the text reads, so every other field keeps its
// default.
Remediation with_preconditions(std::vector<std::string> preconditions) {
  Remediation r;
  r.preconditions = std::move(preconditions);
  return r;
}

// One normal and one advisory rule: the null check runs before the advisory lookup, so both must
// give "".
TEST(RemediationExplanation, AbsentRemediationGivesEmptyText) {
  for (const char* rule : {"AWS-EBS-001", "AWS-RI-001"}) {
    EXPECT_EQ(
        build_remediation_explanation(make_finding(rule, "vol-1", BlastRadiusLevel::LOW, {}), std::nullopt),
        "")
        << rule;
  }
}

// Each case gives the exact expected text, so any change to wording, separators or punctuation has
// to be made here as well.
TEST(RemediationExplanation, SentencesFollowRuleReasonAndPreconditions) {
  struct Case {
    const char* name;
    std::string rule_id;
    BlastRadiusValue blast;
    Json evidence;
    std::vector<std::string> preconditions;
    std::string expected;
  };
  // An object without "blast_radius_reason" gives a null reason, and no reason part appears in the
  // text.
  const Json no_evidence = Json::object();
  const std::vector<Case> cases = {
      {"no reason, no preconditions",
       "AWS-EBS-001",
       BlastRadiusLevel::LOW,
       no_evidence,
       {},
       "This script will delete orphaned EBS volume vol-1. Blast radius is LOW."},
      {"reason given",
       "AWS-EBS-001",
       BlastRadiusLevel::LOW,
       {{"blast_radius_reason", "No downstream dependencies detected"}},
       {},
       "This script will delete orphaned EBS volume vol-1. Blast radius is LOW \u2014 No "
       "downstream dependencies detected."},
      {"empty reason is no reason",
       "AWS-EBS-001",
       BlastRadiusLevel::LOW,
       {{"blast_radius_reason", ""}},
       {},
       "This script will delete orphaned EBS volume vol-1. Blast radius is LOW."},
      {"zero and null reasons are no reason",
       "AWS-EBS-001",
       BlastRadiusLevel::HIGH,
       {{"blast_radius_reason", 0}},
       {},
       "This script will delete orphaned EBS volume vol-1. Blast radius is HIGH."},
      {"two preconditions, MEDIUM, reason ending in a stop: one stop",
       "AWS-EC2-002",
       BlastRadiusLevel::MEDIUM,
       {{"blast_radius_reason", "Has snapshots."}},
       {"a", "b"},
       "This script will rightsize overprovisioned EC2 instance vol-1. Before proceeding: a; b. "
       "Blast radius is MEDIUM \u2014 Has snapshots."},
      {"one precondition",
       "AWS-S3-002",
       BlastRadiusLevel::LOW,
       no_evidence,
       {"Confirm owner"},
       "This script will add lifecycle policy to S3 bucket vol-1. Before proceeding: Confirm "
       "owner. Blast radius is LOW."},
      {"a precondition ending in a stop keeps one stop",
       "AWS-S3-002",
       BlastRadiusLevel::LOW,
       no_evidence,
       {"Schedule during known idle windows only."},
       "This script will add lifecycle policy to S3 bucket vol-1. Before proceeding: Schedule during known "
       "idle windows only. Blast radius is LOW."},
      {"unknown rule remediates",
       "AWS-RI-002",
       BlastRadiusLevel::LOW,
       no_evidence,
       {},
       "This script will remediate vol-1. Blast radius is LOW."},
      {"lower-case id is unknown",
       "aws-ebs-001",
       BlastRadiusLevel::LOW,
       no_evidence,
       {},
       "This script will remediate vol-1. Blast radius is LOW."},
      {"blast radius held as text",
       "AWS-BEDROCK-001",
       std::string("SEVERE"),
       no_evidence,
       {},
       "This script will remediate vol-1. Blast radius is SEVERE."},
      {"advisory ignores the rest",
       "AWS-SP-002",
       BlastRadiusLevel::HIGH,
       {{"blast_radius_reason", "x"}},
       {"p"},
       "This is an advisory finding for vol-1. No automated remediation is available \u2014 "
       "review the recommendation and take action through your AWS console or FinOps workflow."},
  };
  // Every case uses the resource id "vol-1", and c.name is streamed with a failure so the broken
  // case is named.
  for (const auto& c : cases) {
    const Finding f = make_finding(c.rule_id, "vol-1", c.blast, c.evidence);
    EXPECT_EQ(build_remediation_explanation(f, with_preconditions(c.preconditions)), c.expected) << c.name;
  }
}

// Calls internal::explain directly with non-string reasons: 3 is printed through dump as "3", and
// true as "True".
TEST(RemediationExplanation, NonTextReasonUsesItsTextForm) {
  EXPECT_EQ(internal::explain("AWS-EBS-001", "vol-9", "LOW", Json(3), {}),
            "This script will delete orphaned EBS volume vol-9. Blast radius is LOW \u2014 3.");
  EXPECT_EQ(internal::explain("AWS-EBS-001", "vol-9", "LOW", Json(true), {}),
            "This script will delete orphaned EBS volume vol-9. Blast radius is LOW \u2014 True.");
}

// Pinning the size at 18 means adding or removing a rule must update this test. "AWS-EBS-003"
// checks that an id absent from the table is really absent.
TEST(RemediationExplanation, KindTableHoldsEighteenRules) {
  EXPECT_EQ(RULE_REMEDIATION_TYPE.size(), 18u);
  EXPECT_EQ(RULE_REMEDIATION_TYPE.at("AWS-EC2-003"), "tag");
  EXPECT_EQ(RULE_REMEDIATION_TYPE.at("AWS-RI-001"), "advisory");
  EXPECT_EQ(RULE_REMEDIATION_TYPE.count("AWS-EBS-003"), 0u);
}

}  // namespace
}  // namespace corvane::output
