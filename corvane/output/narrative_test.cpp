// The deterministic narrative: golden texts for small envelopes, the
// maturity scale at its edges, the money form and the recommendations.
#include "corvane/output/narrative.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/base/errors.h"
#include "corvane/output/partial_scan.h"

namespace corvane::output {
namespace {

// The golden category breakdown expects this text, indented four spaces, under the orphaned line.
// Reading it from the table keeps the test in step with it, and at() throws during static
// initialisation if the key is absent.
const std::string kOrphanedContext = _CATEGORY_CONTEXT.at("orphaned");

// Every finding shares tenant acme, AWS, account 123456789012, us-east-1 and a LOW blast radius. A
// narrative built from these therefore sees one account unless a test reassigns account_id
// afterwards.
Finding make_finding(const std::string& rule_id, Category category, const std::string& resource_type,
                     std::optional<double> waste, Confidence confidence, std::optional<std::string> priority,
                     OwnershipSignal owner, const std::string& resource_id = "res-1") {
  Finding f({.tenant_id = "acme",
             .cloud = Cloud::AWS,
             .account_id = "123456789012",
             .region = "us-east-1",
             .resource_id = resource_id,
             .resource_type = resource_type,
             .rule_id = rule_id,
             .category = category,
             .confidence = confidence,
             .blast_radius = BlastRadiusLevel::LOW,
             .estimated_monthly_waste_usd = waste,
             .ownership_signal = owner,
             .priority_label = priority});
  return f;
}

// These are the figures the golden text relies on: 40 + 10.5 + 32.85 = 83.35 a month, and times 12
// that is 1,000.20 a year. The two orphaned findings make 50.50 and are 2 of 3 findings, shown as
// 67%. The one P1 of three is 33%. With only three findings, the top three hold 100% of the waste.
std::vector<Finding> three_findings() {
  return {
      make_finding("AWS-EBS-001", Category::ORPHANED, "ec2:volume", 40.0, Confidence::HIGH, "P2",
                   OwnershipSignal::UNOWNED, "vol-1"),
      make_finding("AWS-SNAP-001", Category::ORPHANED, "ec2:snapshot", 10.5, Confidence::MEDIUM, "P3",
                   OwnershipSignal::OWNED, "snap-1"),
      make_finding("AWS-NGW-001", Category::IDLE, "ec2:natgateway", 32.85, Confidence::HIGH, "P1",
                   OwnershipSignal::UNKNOWN, "nat-1"),
  };
}

// Every envelope here is tenant acme, scanned with the quick profile over two regions, which the
// opening lists in this order. Without summaries the narrative gets no account breakdown.
ScanEnvelope envelope_of(std::vector<Finding> findings, std::vector<Json> summaries = {}) {
  ScanEnvelopeOptions options;
  options.account_summaries = std::move(summaries);
  return ScanEnvelope("acme", "aws", {"us-east-1", "eu-west-1"}, "quick", std::move(findings), options);
}

TEST(Narrative, GoldenTextOfThreeFindingsInOneAccount) {
  const ExecutiveNarrative n = generate_narrative(envelope_of(three_findings()));
  // The headline uses the annual figure, 83.35 × 12 = 1,000.20.
  EXPECT_EQ(n.headline, "$1,000.20 Annual Savings Opportunity Identified Across 3 Findings");
  // Only the P1 and P2 findings are named as needing near-term action, and the P3 snapshot is left
  // out of that sentence. "2 categories" counts orphaned and idle.
  EXPECT_EQ(
      n.opening,
      "Corvane identified 3 cloud waste findings across 2 categories in us-east-1, eu-west-1, representing "
      "$83.35/month ($1,000.20/year) in recoverable spend. Of these, 1 critical (P1) and 1 high-priority "
      "(P2) "
      "require near-term action. The scan covered AWS resources using the 'quick' profile.");
  // Only the orphaned line carries a context line here, and idle's single finding prints as "1
  // finding".
  EXPECT_EQ(n.category_breakdown,
            "  - Orphaned Resources [Workload Optimization \u2014 Resource Lifecycle Management]: 2 findings "
            "($50.50/mo)\n    " +
                kOrphanedContext +
                "\n  - Idle Resources [Workload Optimization \u2014 Utilization Management]: 1 finding "
                "($32.85/mo)\n  Total: $83.35/mo");
  // The EBS volume at 40.00 is the largest single figure, so it is the top finding; 40 × 12 =
  // 480.00 a year.
  EXPECT_EQ(
      n.top_finding,
      "The highest-impact finding is an orphaned resources issue (AWS-EBS-001), contributing $40.00/month "
      "($480.00/year) in estimated waste. Confidence: HIGH, P2.");
  // The indicators cite orphaned at 2 of 3 (67%), P1 at 1 of 3 (33%) and a top-three share of
  // 100%, and with these the level comes out as Crawl.
  EXPECT_EQ(
      n.maturity_assessment,
      "Maturity Level: Crawl (Reactive)\n\nYour cloud environment shows a reactive cost management posture. "
      "Key indicators: orphaned resources are 67% of findings; P1-priority findings are 33% of total; top 3 "
      "findings account for 100% of total waste.\n\nAt the Crawl stage, the priority is establishing "
      "visibility and accountability. The FinOps Foundation recommends focusing on cost allocation (target "
      ">50% of spend allocated to teams/projects), basic anomaly detection, and regular cost review cadences "
      "before pursuing optimization. Quick wins \u2014 orphaned resource cleanup and obvious right-sizing "
      "\u2014 can fund the governance investment.");
  // At Crawl the third sentence is the governance one. The idle sentence keeps "1 idle resources",
  // with no singular form.
  EXPECT_EQ(
      n.recommendations,
      (std::vector<std::string>{
          "Quick Win \u2014 Clean up 2 orphaned resources (1 ec2:volume, 1 ec2:snapshot) to recover "
          "$50.50/mo ($606.00/yr). These carry zero performance risk and can be executed immediately.",
          "Terminate or repurpose 1 idle resources (1 ec2:natgateway) wasting $32.85/mo. Validate with "
          "resource owners before action \u2014 idle does not always mean unused (disaster recovery, "
          "seasonal workloads).",
          "Governance \u2014 Establish foundational FinOps practices: implement a tagging policy (minimum: "
          "team, environment, cost-centre), set up weekly cost review cadences, and configure anomaly "
          "alerts. "
          "These do not reduce cost directly but are prerequisites for sustainable optimization.",
      }));
  // No finding carries a pricing_basis, so the caveat takes the all-on-demand wording, unlike the
  // mixed wording asserted in AccountsOrderByWasteAndSpendAndCurCaveat.
  EXPECT_EQ(n.pricing_caveat,
            "Cost estimates use public on-demand pricing and do not reflect commitment discounts, negotiated "
            "rates, "
            "or Enterprise Discount Programs. Actual savings may be lower. We recommend validating the top "
            "findings "
            "against your billing data before acting.");
  // No account summaries were passed, so there is no account breakdown.
  EXPECT_FALSE(n.account_breakdown.has_value());
}

// One resource with several findings counts once in the headline, at its
// largest figure, and the opening says so; a partial scan's headline is a
// lower bound; a category without any figure is not priced, not $0.00.
TEST(Narrative, TheHeadlineCountsEachResourceOnce) {
  // analytics-archive has two findings, 1,585.56 and 792.78. Counted once at the larger figure,
  // and with the unpriced i-1 and the zero-priced i-2 added, the headline is 1,585.56 a month, or
  // 19,026.72 a year.
  std::vector<Finding> findings = {
      make_finding("AWS-RS-002", Category::IDLE, "redshift:cluster", 1585.56, Confidence::HIGH, "P1",
                   OwnershipSignal::UNKNOWN, "analytics-archive"),
      make_finding("AWS-RS-001", Category::SCHEDULE_BLINDNESS, "redshift:cluster", 792.78, Confidence::HIGH,
                   "P2", OwnershipSignal::UNKNOWN, "analytics-archive"),
      make_finding("AWS-EC2-005", Category::MODERNIZATION, "ec2:instance", std::nullopt, Confidence::LOW,
                   "P4", OwnershipSignal::UNKNOWN, "i-1"),
      make_finding("AWS-EC2-004", Category::MODERNIZATION, "ec2:instance", 0.0, Confidence::LOW, "P4",
                   OwnershipSignal::UNKNOWN, "i-2")};
  ScanEnvelopeOptions options;
  // The failed rule has a region but no account, and that alone makes the headline a lower bound.
  options.failed_rules = {Json{{"rule_id", "AWS-SM-002"}, {"region", "us-east-1"}, {"error", "AccessDenied"}}};
  ScanEnvelope envelope("acme", "aws", {"us-east-1"}, "quick", std::move(findings), options);
  // The opening expects 10.9%: 1,585.56 / 14,600 × 100 is about 10.86, whereas the summed 2,378.34
  // would give about 16.3%.
  envelope.spend_context_pct = envelope.total_monthly_waste_usd / 14600.0 * 100.0;
  // The failed rule is an idle one: that category is a lower bound too.
  const ExecutiveNarrative n = generate_narrative(
      envelope, {}, [](const std::string& rule_id) { return rule_id == "AWS-SM-002" ? "idle" : ""; });
  // "4 Findings" counts findings, not the 3 resources, and the "At least" comes from the failed
  // rule.
  EXPECT_EQ(n.headline, "At least $19,026.72 Annual Savings Opportunity Identified Across 4 Findings");
  EXPECT_NE(n.opening.find("representing at least $1,585.56/month ($19,026.72/year) in recoverable spend. 4 "
                           "findings on 3 resources; 1 resource with several findings counted once. This "
                           "represents at least 10.9% of total cloud spend."),
            std::string::npos)
      << n.opening;
  // Each category keeps its findings' sum, with how many have no figure;
  // the counted-once line and the Total take the lines to the headline.
  std::vector<std::string> lines;
  // Splits the breakdown on newlines, including the last line, which has no newline after it.
  // Lines starting with four spaces are context text and are skipped, and the rest keep only what
  // follows their first ": ".
  for (std::size_t from = 0, to; from <= n.category_breakdown.size(); from = to + 1) {
    to = n.category_breakdown.find('\n', from);
    if (to == std::string::npos) to = n.category_breakdown.size();
    const std::string line = n.category_breakdown.substr(from, to - from);
    if (line.rfind("    ", 0) != 0) lines.push_back(line.substr(line.find(": ") + 2));
  }
  // Traced per line: modernization is 0.00 + 0.00, with i-1 not priced; idle is at least 1,585.56
  // because the failed rule is an idle one; schedule is 792.78; the overlap line is -792.78. The
  // Total is 0 + 1,585.56 + 792.78 - 792.78 = 1,585.56.
  EXPECT_EQ(lines, (std::vector<std::string>{"2 findings ($0.00/mo, 1 not priced)",
                                             "1 finding (at least $1,585.56/mo)", "1 finding ($792.78/mo)",
                                             "-$792.78/mo", "at least $1,585.56/mo, 1 not priced"}))
      << n.category_breakdown;
  // The overlap line sits directly above Total, so the lines above add up to the headline's
  // monthly figure.
  EXPECT_NE(n.category_breakdown.find("\n  - 1 resource with several findings, counted once: -$792.78/mo\n"
                                      "  Total: at least"),
            std::string::npos);
  // The idle finding on the cluster, at 1,585.56, outranks the same cluster's schedule finding at
  // 792.78.
  EXPECT_EQ(n.top_finding.rfind(
                "The highest-impact finding is an idle resources issue (AWS-RS-002), contributing", 0),
            0u);
  // A sentence that cites a lower bound's figure says so; the others do not.
  const auto recommendation = [&](const std::string& start) {
    // Returns the first recommendation with that prefix, or an empty string, so an absent sentence
    // fails the expectation instead of throwing.
    for (const auto& r : n.recommendations)
      if (r.starts_with(start)) return r;
    return std::string();
  };
  // Only the idle category holds the failed rule, so only its sentence says "at least".
  EXPECT_TRUE(
      recommendation("Terminate or repurpose 1 idle resources").find(" wasting at least $1,585.56/mo.") !=
      std::string::npos)
      << recommendation("Terminate");
  // The schedule sentence cites 792.78 without a prefix, since its category has no failed rule.
  EXPECT_TRUE(recommendation("Implement scheduling for 1 always-on resource to save $792.78/mo.") != "");
}

// In a scan of several accounts the top finding names its account, by the
// label the lists of findings use (its name, or its id where names clash).
TEST(Narrative, TheTopFindingNamesItsAccountWhenThereAreSeveral) {
  auto findings = three_findings();
  // The top finding, vol-1 at 40.00, moves to its own named account, so the scan now spans two
  // accounts.
  findings[0].account_id = "111111111111";
  findings[0].account_name = "Production";
  findings[1].account_id = findings[2].account_id = "222222222222";
  const std::string lead = "The highest-impact finding is an orphaned resources issue (AWS-EBS-001)";
  EXPECT_EQ(generate_narrative(envelope_of(findings))
                .top_finding.rfind(lead + " in account Production, contributing $40.00/month", 0),
            0u);
  findings[2].account_name = "Production";  // two accounts of one name: the ids tell them apart
  // The name Production now belongs to both 111111111111 and 222222222222, so the label falls back
  // to the id.
  EXPECT_EQ(generate_narrative(envelope_of(findings))
                .top_finding.rfind(lead + " in account 111111111111, contributing", 0),
            0u);
  // three_findings keeps every finding in one account, so the top finding has no account clause.
  EXPECT_EQ(generate_narrative(envelope_of(three_findings())).top_finding.rfind(lead + ", contributing", 0),
            0u);
}

TEST(Narrative, NoFindingsAndSeveralAccounts) {
  // The summaries alone produce an account breakdown, even with no findings. One gives its waste
  // as the integer 0 and the other as the float 0.0, and both print as $0.00.
  const ExecutiveNarrative n = generate_narrative(envelope_of(
      {}, {parse_json(
               R"({"account_id": "111", "account_name": "dev", "finding_count": 0, "monthly_waste_usd": 0})"),
           parse_json(R"({"account_id": "222", "finding_count": 0, "monthly_waste_usd": 0.0})")}));
  // With no findings the headline and opening still render, with zero counts and $0.00, while the
  // category breakdown is empty.
  EXPECT_EQ(n.headline, "$0.00 Annual Savings Opportunity Identified Across 0 Findings");
  EXPECT_EQ(
      n.opening,
      "Corvane identified 0 cloud waste findings across 0 categories in us-east-1, eu-west-1, representing "
      "$0.00/month ($0.00/year) in recoverable spend. The scan covered AWS resources using the 'quick' "
      "profile.");
  EXPECT_EQ(n.category_breakdown, "");
  EXPECT_EQ(n.top_finding, "No findings detected in this scan.");
  // Zero findings give Run, with no key indicators.
  EXPECT_EQ(
      n.maturity_assessment,
      "Maturity Level: Run (Optimised)\n\nNo waste findings detected. Your cloud environment shows strong "
      "governance and cost management practices.");
  EXPECT_EQ(n.recommendations,
            (std::vector<std::string>{"Continue monitoring cloud resources with regular Corvane "
                                      "scans to maintain visibility and catch waste early."}));
  // Equal waste keeps the envelope's order; a missing name leaves the parentheses.
  EXPECT_EQ(
      n.account_breakdown,
      "Findings span 2 AWS accounts:\n  - Account 111 (dev): 0 findings ($0.00/mo)\n  - Account 222 (): 0 "
      "findings ($0.00/mo)");
}

TEST(Narrative, AccountsOrderByWasteAndSpendAndCurCaveat) {
  auto findings = three_findings();
  // One finding priced from amortized costs switches the pricing caveat to the mixed wording
  // checked near the end.
  findings[1].pricing_basis = "cur-amortized";
  findings[0].account_id = findings[2].account_id = "222";
  findings[1].account_id = "111";
  // The summaries' sums, 10.0 and 73.35, differ from the findings' own 10.50 and 40 + 32.85 =
  // 72.85. The breakdown prints the latter.
  ScanEnvelope envelope = envelope_of(
      findings,
      {parse_json(
           R"({"account_id": "111", "account_name": "a", "finding_count": 1, "monthly_waste_usd": 10.0})"),
       parse_json(
           R"({"account_id": "222", "account_name": "b", "finding_count": 2, "monthly_waste_usd": 73.35})")});
  // 3.456 prints to one decimal as 3.5%, and as "approximately" because this scan has no failures.
  envelope.spend_context_pct = 3.456;
  const ExecutiveNarrative n = generate_narrative(envelope);
  EXPECT_NE(
      n.opening.find("in recoverable spend. This represents approximately 3.5% of total cloud spend. Of "
                     "these,"),
      std::string::npos);
  // Account 222 comes first because it has the larger waste.
  EXPECT_EQ(
      n.account_breakdown,
      "Findings span 2 AWS accounts:\n  - Account 222 (b): 2 findings ($72.85/mo)\n  - Account 111 (a): 1 "
      "findings ($10.50/mo)");
  // A second finding on the volume adds nothing to its account: each
  // resource counts once, as in the headline, whatever the stored sums say.
  findings.push_back(make_finding("AWS-EBS-002", Category::OVERPROVISIONED, "ec2:volume", 30.0,
                                  Confidence::HIGH, "P3", OwnershipSignal::UNOWNED, "vol-1"));
  findings.back().account_id = "222";
  const ScanEnvelope overlapping = envelope_of(
      findings,
      {parse_json(
           R"({"account_id": "111", "account_name": "a", "finding_count": 1, "monthly_waste_usd": 10.5})"),
       parse_json(
           R"({"account_id": "222", "account_name": "b", "finding_count": 3, "monthly_waste_usd": 102.85})")});
  // vol-1's 30.00 finding is below its 40.00 one, so account 222 stays at 72.85 while its count
  // reads 3.
  EXPECT_EQ(
      generate_narrative(overlapping).account_breakdown,
      "Findings span 2 AWS accounts:\n  - Account 222 (b): 3 findings ($72.85/mo)\n  - Account 111 (a): 1 "
      "findings ($10.50/mo)");
  // A failed rule run in an account makes its figure a lower bound.
  ScanEnvelope failed_in_222 = overlapping;
  // The failed rule names account 222, so only that account's figure becomes a lower bound and 111
  // stays exact.
  failed_in_222.failed_rules = {Json{{"rule_id", "AWS-EBS-002"}, {"account_id", "222"}, {"error", "denied"}}};
  EXPECT_NE(
      generate_narrative(failed_in_222)
          .account_breakdown->find("  - Account 222 (b): 3 findings (at least $72.85/mo)\n  - Account 111 "
                                   "(a): 1 findings ($10.50/mo)"),
      std::string::npos);
  // The snapshot, 1 of 3 findings, has the cur-amortized basis, and the other 2 use on-demand
  // pricing.
  EXPECT_EQ(
      n.pricing_caveat.rfind("Cost estimates for 2 of 3 findings use public on-demand pricing. The remaining "
                             "1 findings reflect actual amortized costs",
                             0),
      0u);

  // Summaries holding only an id make generate_narrative throw KeyError rather than print
  // defaults.
  envelope.account_summaries = {parse_json(R"({"account_id": "111"})"),
                                parse_json(R"({"account_id": "222"})")};
  EXPECT_THROW(generate_narrative(envelope), KeyError);
}

// A partial scan's narrative opens with the notice in full, whoever wrote
// it: every failed account and rule run with its account, error and the IAM
// action the lookup names, none left out; one that found nothing makes no
// maturity claim; a complete scan's narrative is as the golden texts above
// give it.
TEST(Narrative, APartialScanListsEveryRunNotEvaluatedAndOneThatFoundNothingClaimsNoMaturity) {
  ScanEnvelopeOptions options;
  // In the notice the failed account is listed before the rule runs, with its name in parentheses.
  options.failed_accounts = {Json{{"account_id", "333333333333"}, {"account_name", "Sandbox"}, {"error", "AssumeRole refused"}}};
  // These are five rule runs in account 111111111111. The notice must list all five, with no line
  // cut short.
  for (int i = 1; i <= 5; ++i)
    options.failed_rules.push_back(Json{{"rule_id", "AWS-RS-00" + std::to_string(i)},
                                        {"region", "us-east-1"},
                                        {"error", "refused " + std::to_string(i)},
                                        {"account_id", "111111111111"}});
  // This run has no account_id, so its line ends at the region.
  options.failed_rules.push_back(Json{{"rule_id", "AWS-EBS-001"}, {"region", "eu-west-1"}, {"error", "old file"}});
  const ScanEnvelope failed("acme", "aws", {"us-east-1"}, "quick", {}, options);
  // The lookup names an action for every AWS-RS- run except the one whose error is "refused 5".
  // That line shows no IAM clause, since an empty result adds none.
  const RefusedActionLookup lookup = [](const std::string& rule_id, const std::string& error) {
    return rule_id.starts_with("AWS-RS-") && error != "refused 5" ? std::string("redshift:DescribeClusters") : "";
  };
  const std::string full =
      "Partial scan: 1 account and 6 rule runs could not be evaluated; the figures cover only what was "
      "evaluated. Not evaluated:\n"
      "  - Account 333333333333 (Sandbox) not scanned: AssumeRole refused\n"
      "  - AWS-RS-001 in us-east-1, account 111111111111: refused 1 (IAM action needed: "
      "redshift:DescribeClusters)\n"
      "  - AWS-RS-002 in us-east-1, account 111111111111: refused 2 (IAM action needed: "
      "redshift:DescribeClusters)\n"
      "  - AWS-RS-003 in us-east-1, account 111111111111: refused 3 (IAM action needed: "
      "redshift:DescribeClusters)\n"
      "  - AWS-RS-004 in us-east-1, account 111111111111: refused 4 (IAM action needed: "
      "redshift:DescribeClusters)\n"
      "  - AWS-RS-005 in us-east-1, account 111111111111: refused 5\n"
      "  - AWS-EBS-001 in eu-west-1: old file";
  // The count line reads 1 account and 6 rule runs: the Sandbox account, five Redshift runs and
  // the EBS run.
  EXPECT_EQ(partial_scan_notice_in_full(failed, lookup), full);

  const ExecutiveNarrative n = generate_narrative(failed, lookup);
  // The generated opening is the full notice, then a blank line, then the usual opening.
  EXPECT_TRUE(n.opening.starts_with(full + "\n\nCorvane identified 0 cloud waste findings")) << n.opening;
  // No line is elided, so the word "more" never appears.
  EXPECT_EQ(n.opening.find("more"), std::string::npos);
  // A partial scan that found nothing makes no maturity claim, and full_text then prints no level
  // either.
  EXPECT_EQ(n.maturity_assessment, kMaturityNotAssessed);
  EXPECT_EQ(n.full_text().find("Maturity Level"), std::string::npos);
  // opening_after_notice strips the full notice and leaves the ordinary opening.
  EXPECT_EQ(opening_after_notice(n.opening, failed).rfind("Corvane identified 0", 0), 0u);

  // A narrative written elsewhere (the model, an older scan file whose
  // opening starts with the short notice) gets the full list once, however
  // often it is told.
  ExecutiveNarrative stored = generate_narrative(envelope_of({}));
  // A complete scan with no findings would claim Run, and the partial scan below must override
  // that.
  ASSERT_EQ(stored.maturity_assessment.rfind("Maturity Level: Run (Optimised)", 0), 0u);
  const std::string body = stored.opening;
  // stored mimics a narrative whose opening starts with the short notice.
  stored.opening = *partial_scan_notice(failed) + "\n\n" + body;
  tell_partial_scan(stored, failed, lookup);
  // The second call leaves the opening as the first call made it: the notice is replaced, never
  // stacked.
  tell_partial_scan(stored, failed, lookup);
  EXPECT_EQ(stored.opening, full + "\n\n" + body);
  EXPECT_EQ(stored.maturity_assessment, kMaturityNotAssessed);
  // opening_after_notice strips the short notice as well as the full one.
  EXPECT_EQ(opening_after_notice(*partial_scan_notice(failed) + "\n\n" + body, failed), body);

  // With findings the maturity stands, under the notice; the share of spend
  // is a floor like the headline.
  ScanEnvelope partial("acme", "aws", {"us-east-1"}, "quick", three_findings(), options);
  partial.spend_context_pct = 3.0;
  const ExecutiveNarrative with_findings = generate_narrative(partial);
  EXPECT_EQ(with_findings.opening.find("Partial scan: 1 account and 6 rule runs"), 0u);
  // In a partial scan the share of spend reads "at least", while in the complete scan below it
  // reads "approximately".
  EXPECT_NE(with_findings.opening.find(" This represents at least 3.0% of total cloud spend."), std::string::npos)
      << with_findings.opening;
  // With findings, the maturity level is kept under the notice.
  EXPECT_EQ(with_findings.maturity_assessment.rfind("Maturity Level: ", 0), 0u);
  ScanEnvelope complete = envelope_of(three_findings());
  complete.spend_context_pct = 3.0;
  EXPECT_NE(generate_narrative(complete).opening.find(" This represents approximately 3.0% of total cloud spend."),
            std::string::npos);
}

TEST(Narrative, FullTextLaysOutTheSections) {
  // The fields in order are headline, opening, account breakdown, category breakdown, top finding,
  // maturity, recommendations and pricing caveat.
  ExecutiveNarrative n{"H", "O", std::nullopt, "C", "T", "M", {}, "P"};
  // Empty recommendations still print their heading, leaving three newlines before Note, and the
  // account section is absent while it is unset.
  EXPECT_EQ(n.full_text(),
            "H\n\nO\n\nCategory Breakdown\nC\n\nTop Finding\nT\n\nMaturity "
            "Assessment\nM\n\nRecommendations\n\n\nNote\nP");
  n.account_breakdown = "A";
  n.recommendations = {"one", "two\nlines"};
  for (int i = 3; i <= 10; ++i) n.recommendations.push_back("r" + std::to_string(i));
  const std::string text = n.full_text();
  // Once set, the account section goes between the opening and the category breakdown.
  EXPECT_NE(text.find("O\n\nAccount Breakdown\nA\n\nCategory Breakdown\n"), std::string::npos);
  // Items are numbered "  N. ", and a line break inside an item is kept with no indent on the
  // following line.
  EXPECT_NE(text.find("Recommendations\n  1. one\n  2. two\nlines\n  3. r3\n"), std::string::npos);
  // Numbers are not padded, so item 10 is one character wider.
  EXPECT_NE(text.find("\n  10. r10\n\nNote\nP"), std::string::npos);
  // to_dict and from_dict round-trip every field, including the optional account breakdown and the
  // multi-line recommendation.
  EXPECT_EQ(ExecutiveNarrative::from_dict(n.to_dict()), n);
}

TEST(Narrative, MaturityScaleAtItsEdges) {
  // categories, total, priorities, ownership, drift and top3 go to _assess_maturity in that order.
  // level and indicators are what it should return.
  struct Case {
    const char* name;
    Tally categories;
    std::int64_t total;
    Tally priorities;
    std::optional<Tally> ownership;
    std::optional<Tally> drift;
    std::optional<double> top3;
    std::string level;
    std::string indicators;
  };
  const std::vector<Case> cases = {
      // t=0.8 ->1, r=0.4 ->1, p=0.3 ->1, n=2 ->2, o=0.3 ->1: mean 6/5 = 1.2.
      {"bounds score the middle",
       {{"orphaned", 4}, {"idle", 6}},
       10,
       {{"P1", 3}},
       Tally{{"OWNED", 3}, {"UNOWNED", 7}},
       std::nullopt,
       0.8,
       "Walk",
       "orphaned resources are 40% of findings; 30% of resources with known ownership are tagged as OWNED; "
       "P1-priority findings are 30% of total"},
      // Five signals summing 4: exactly 0.8 is Walk; ties order by title.
      {"mean 0.8",
       {{"orphaned", 1}, {"idle", 1}, {"modernization", 2}},
       4,
       {},
       Tally{{"UNOWNED", 4}},
       std::nullopt,
       0.9,
       "Walk",
       "0% of resources with known ownership are tagged as OWNED; top 3 findings account for 90% of total "
       "waste; waste detected across 3 of 6 categories"},
      // An empty ownership map still counts: known = total, owned 0.
      {"empty ownership",
       {{"idle", 8}},
       8,
       {},
       Tally{},
       std::nullopt,
       std::nullopt,
       "Run",
       "0% of resources with known ownership are tagged as OWNED; waste detected across 1 of 6 categories; "
       "orphaned resources are 0% of findings"},
      // All UNKNOWN: no ownership signal; 1 of 8 orphaned is 12 (half to even).
      {"ownership unknown",
       {{"orphaned", 1}, {"idle", 7}},
       8,
       {},
       Tally{{"UNKNOWN", 8}},
       Tally{{"NEW", 1}, {"RECURRING", 1}},
       0.2,
       "Run",
       "50% of drift findings are recurring; waste detected across 2 of 6 categories; orphaned resources are "
       "12% of findings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Returns the level name and the full text. Only the presence of the key indicators sentence
    // in the text is checked.
    const auto [level, text] =
        _assess_maturity(c.categories, c.total, c.priorities, c.ownership, c.drift, c.top3);
    EXPECT_EQ(level, c.level);
    EXPECT_NE(text.find("Key indicators: " + c.indicators + "."), std::string::npos) << text;
  }
  // A total of zero gives Run and the no-findings text, whatever the tallies hold.
  const auto none = _assess_maturity({{"idle", 3}}, 0, {{"P1", 3}});
  EXPECT_EQ(none.first, "Run");
  EXPECT_EQ(none.second.rfind("Maturity Level: Run (Optimised)\n\nNo waste findings detected.", 0), 0u);
}

TEST(Narrative, MoneyForm) {
  // Amounts get two decimals, commas every three digits and the sign after the dollar sign.
  // 999.999 carries to 1,000.00, and 0.125 rounds down to 0.12 as an exact binary half rounded to
  // even. -0.004 keeps its minus as $-0.00, and 1e300 × 1e300 overflows to infinity, printed $inf.
  const std::vector<std::pair<double, std::string>> cases = {
      {1234.5, "$1,234.50"},   {0.0, "$0.00"},
      {-12.0, "$-12.00"},      {999.999, "$1,000.00"},
      {0.125, "$0.12"},        {-0.004, "$-0.00"},
      {1e6, "$1,000,000.00"},  {12345.678, "$12,345.68"},
      {1e300 * 1e300, "$inf"}, {-1e300 * 1e300, "$-inf"},
  };
  for (const auto& [amount, text] : cases) EXPECT_EQ(_fmt_usd(amount), text) << amount;
}

TEST(Narrative, RecommendationsFollowTheirCategories) {
  // Two AWS-RI-001 findings and one AWS-SP-002 split the commitment sentence into 2 underutilised
  // commitments and 1 coverage gap.
  std::vector<Finding> findings = {
      make_finding("AWS-RI-001", Category::COMMITMENT_MISMATCH, "ce:ri", 1.0, Confidence::HIGH, "P2",
                   OwnershipSignal::UNKNOWN),
      make_finding("AWS-RI-001", Category::COMMITMENT_MISMATCH, "ce:ri", 1.0, Confidence::HIGH, "P2",
                   OwnershipSignal::UNKNOWN),
      make_finding("AWS-SP-002", Category::COMMITMENT_MISMATCH, "ce:sp", 1.0, Confidence::HIGH, "P2",
                   OwnershipSignal::UNKNOWN),
      make_finding("AWS-EC2-003", Category::SCHEDULE_BLINDNESS, "ec2:instance", 1.0, Confidence::HIGH, "P2",
                   OwnershipSignal::UNKNOWN),
      make_finding("AWS-EC2-002", Category::OVERPROVISIONED, "ec2:instance", 1.0, Confidence::LOW, "P2",
                   OwnershipSignal::UNKNOWN),
  };
  // The counts are passed apart from the findings and decide which sentences appear. The findings
  // supply detail such as confidence and rule ids.
  const Tally counts = {{"commitment_mismatch", 3}, {"schedule_blindness", 1}, {"overprovisioned", 1}};
  // Only commitment_mismatch has a figure, so the other sentences cite $0.00.
  const std::map<std::string, double> waste = {{"commitment_mismatch", 12345.678}};
  // At Run no maturity sentence is added, leaving three category sentences.
  const auto recs = _build_recommendations(counts, waste, "Run", findings, 0.0);
  ASSERT_EQ(recs.size(), 3u);
  // The one overprovisioned finding is LOW, so 0 are HIGH-confidence, and this sentence comes
  // first.
  EXPECT_EQ(recs[0].rfind(
                "Right-size 1 overprovisioned resources to save $0.00/mo. 0 of these are HIGH-confidence", 0),
            0u);
  EXPECT_EQ(
      recs[1].rfind("Address 2 underutilised commitments (Savings Plans or Reserved Instances not fully "
                    "consumed) and 1 coverage gap (on-demand spend that could be covered by commitments), "
                    "representing $12,345.68/mo",
                    0),
      0u);
  EXPECT_EQ(recs[2].rfind("Implement scheduling for 1 always-on resource to save $0.00/mo.", 0), 0u);

  // Modernization alone: the process sentence only strictly above 10,000 a year.
  const Tally modern = {{"modernization", 2}};
  // The last argument is the annual figure: exactly 10,000.0 does not qualify, and 10,000.01 does.
  EXPECT_EQ(_build_recommendations(modern, {}, "Walk", {}, 10000.0)[0].rfind("Continue monitoring", 0), 0u);
  EXPECT_EQ(_build_recommendations(modern, {}, "Walk", {}, 10000.01)[0].rfind("Process \u2014 Move", 0), 0u);

  // Five category sentences push the maturity sentence out.
  const Tally all = {{"orphaned", 1},
                     {"idle", 1},
                     {"overprovisioned", 1},
                     {"commitment_mismatch", 1},
                     {"schedule_blindness", 1}};
  // The findings list is empty here. The orphaned sentence then lists no resource types, giving
  // "()", and the commitment sentence falls back to "commitment issues".
  const auto five = _build_recommendations(all, {}, "Crawl", {}, 0.0);
  // Five category sentences leave no room for the Crawl governance sentence.
  ASSERT_EQ(five.size(), 5u);
  EXPECT_EQ(five[0].rfind("Quick Win \u2014 Clean up 1 orphaned resources () to recover", 0), 0u);
  EXPECT_EQ(five[3].rfind("Address 1 commitment issues, representing", 0), 0u);
  EXPECT_EQ(five[4].rfind("Implement scheduling", 0), 0u);
}

}  // namespace
}  // namespace corvane::output
