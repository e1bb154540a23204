#include "corvane/output/reader_figures.h"

#include <gtest/gtest.h>

#include <set>

#include "corvane/base/pyfloat.h"

namespace corvane::output {
namespace {

Finding finding(const std::string& account, const std::string& region, const std::string& resource,
                const std::string& rule, std::optional<double> waste, std::string pricing = "on-demand") {
  return Finding({.tenant_id = "acme",
                  .cloud = Cloud::AWS,
                  .account_id = account,
                  .region = region,
                  .resource_id = resource,
                  .resource_type = "redshift:cluster",
                  .rule_id = rule,
                  .category = Category::IDLE,
                  .confidence = Confidence::HIGH,
                  .blast_radius = BlastRadiusLevel::LOW,
                  .estimated_monthly_waste_usd = waste,
                  .pricing_basis = std::move(pricing)});
}

// One cluster with two findings and a third without a figure, one table
// with two, and the same cluster name in another region, which is another
// resource.
std::vector<Finding> overlapping() {
  return {finding("111", "us-east-1", "analytics-archive", "AWS-RS-002", 1585.56),
          finding("111", "us-east-1", "orders-legacy", "AWS-DDB-001", 85.41),
          finding("111", "us-east-1", "analytics-archive", "AWS-RS-001", 792.78),
          finding("111", "us-east-1", "orders-legacy", "AWS-DDB-002", 25.62),
          finding("111", "us-east-1", "analytics-archive", "AWS-CWL-001", std::nullopt),
          finding("111", "eu-west-1", "analytics-archive", "AWS-RS-001", 10.0),
          finding("222", "us-east-1", "lonely-key", "AWS-SECRETS-001", std::nullopt)};
}

// A name recurs across services: a DynamoDB table and an ElastiCache cluster
// both called "sessions" in one account and region are two resources, in
// the counts, the total and the dashboard's figures; two findings on the
// one table still count it once.
TEST(ReaderFigures, AResourceIsItsTypeAndIdNotItsNameAlone) {
  Finding table = finding("111", "us-east-1", "sessions", "AWS-DDB-001", 28.47);
  Finding table_again = finding("111", "us-east-1", "sessions", "AWS-DDB-002", 12.0);
  Finding cache = finding("111", "us-east-1", "sessions", "AWS-ELASTICACHE-001", 67.45);
  for (Finding* f : {&table, &table_again}) f->resource_type = "dynamodb:table";
  cache.resource_type = "elasticache:cluster";
  EXPECT_NE(resource_identity(table), resource_identity(cache));
  EXPECT_EQ(resource_identity(table), resource_identity(table_again));
  EXPECT_EQ(resource_identity(cache),
            (ResourceIdentity{"111", "us-east-1", "elasticache:cluster", "sessions"}));

  const ScanEnvelope envelope("acme", "aws", {"us-east-1"}, "deep", {table, cache, table_again});
  const ReaderFigures figures = reader_figures(envelope);
  EXPECT_EQ(figures.resource_count, 2);
  EXPECT_EQ(figures.shared_resource_count, 1);
  EXPECT_DOUBLE_EQ(figures.monthly_waste_usd, 28.47 + 67.45);
  const Json json = reader_figures_json(envelope);
  EXPECT_EQ(json["resource_count"], 2);
  EXPECT_EQ(json["monthly_waste_usd"], 95.92);
  EXPECT_EQ(json["overlap_line"], "3 findings on 2 resources; 1 resource with several findings counted once");
}

TEST(ReaderFigures, EachResourceCountsOnceAtItsLargestFigure) {
  const ScanEnvelope envelope("acme", "aws", {"us-east-1", "eu-west-1"}, "deep", overlapping());
  const ReaderFigures figures = reader_figures(envelope);
  EXPECT_EQ(figures.finding_count, 7);
  EXPECT_EQ(figures.resource_count, 4);
  EXPECT_EQ(figures.shared_resource_count, 2);
  EXPECT_DOUBLE_EQ(figures.monthly_waste_usd, 1585.56 + 85.41 + 10.0);
  EXPECT_DOUBLE_EQ(figures.annual_waste_usd, 20171.64);
  EXPECT_EQ(overlap_line(figures).value_or(""),
            "7 findings on 4 resources; 2 resources with several findings counted once");
  // The envelope's own totals stay sums over findings.
  EXPECT_NEAR(envelope.total_monthly_waste_usd, 2499.37, 1e-9);
  EXPECT_FALSE(figures.spend_share_pct);
  EXPECT_EQ(at_least(figures), "");

  // Each account counts its own resources the same way: the accounts add up
  // to the headline, and an account whose findings have no figure has 0.
  EXPECT_EQ(monthly_waste_by_account(overlapping()),
            (std::map<std::string, double>{{"111", 1585.56 + 85.41 + 10.0}, {"222", 0.0}}));

  // Without overlaps there is nothing to say; one of each is singular.
  const ScanEnvelope single("acme", "aws", {"us-east-1"}, "deep",
                            {finding("111", "us-east-1", "a", "AWS-RS-002", 5.0)});
  EXPECT_FALSE(overlap_line(reader_figures(single)));
  EXPECT_EQ(overlap_line(reader_figures(std::vector<Finding>{finding("1", "r", "a", "X-1", 1.0),
                                                             finding("1", "r", "a", "X-2", 2.0)}))
                .value_or(""),
            "2 findings on 1 resource; 1 resource with several findings counted once");
}

TEST(ReaderFigures, TheSpendShareIsRoundedOnceAndAlikeInMemoryAndFromItsFile) {
  // 331.0 of 2000.0 spend is 16.55% over the findings' sum; with the overlap
  // counted once the share is smaller, and the same after a round trip
  // through the file (whose totals are rounded to 2 places).
  std::vector<Finding> findings = {finding("1", "r", "db", "AWS-RS-002", 300.333),
                                   finding("1", "r", "db", "AWS-RS-001", 30.667)};
  ScanEnvelope envelope("acme", "aws", {"r"}, "deep", findings);
  envelope.spend_context_pct = envelope.total_monthly_waste_usd / 2000.0 * 100.0;
  const ReaderFigures in_memory = reader_figures(envelope);
  const ReaderFigures from_file = reader_figures(ScanEnvelope::from_dict(envelope.to_dict()));
  ASSERT_TRUE(in_memory.spend_share_pct);
  EXPECT_EQ(*in_memory.spend_share_pct, *from_file.spend_share_pct);
  EXPECT_EQ(spend_share_text(in_memory).value_or(""), "15.0%");
  EXPECT_EQ(spend_share_text(from_file).value_or(""), "15.0%");
}

TEST(ReaderFigures, APartialScansHeadlineIsALowerBound) {
  ScanEnvelopeOptions options;
  options.failed_rules = {Json{{"rule_id", "AWS-RS-002"}, {"region", "us-east-1"}, {"error", "AccessDenied"}}};
  const ScanEnvelope envelope("acme", "aws", {"us-east-1"}, "deep", overlapping(), options);
  EXPECT_EQ(at_least(reader_figures(envelope)), "at least ");
  EXPECT_TRUE(reader_figures_json(envelope)["partial"].get<bool>());
}

TEST(ReaderFigures, AnAbsentFigureIsNeverAZero) {
  struct Case {
    std::optional<double> waste;
    std::string pricing, text;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "on-demand", "not priced"},   {std::nullopt, "cur-amortized", "not priced"},
      {0.0, "on-demand", "$0.00"},                 {1234.5, "on-demand", "~$1,234.50"},
      {1234.5, "cur-amortized", "$1,234.50"},      {0.004, "on-demand", "~$0.00"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(finding_money_text(finding("1", "r", "x", "X-1", c.waste, c.pricing)), c.text)
        << c.pricing << " " << c.waste.value_or(-1);
  const ScanEnvelope envelope("acme", "aws", {"r"}, "deep", {finding("1", "r", "x", "X-1", std::nullopt)});
  EXPECT_EQ(reader_figures_json(envelope)["not_priced"], "not priced");
}

// The demo's shape: a Redshift cluster both idle and schedule-blind, a table
// idle and overprovisioned, and modernization findings of which one has no
// figure and one a real zero.
std::vector<Finding> in_two_categories() {
  const auto in = [](Finding f, Category category) {
    FindingData data = f;
    data.category = category;
    return Finding(std::move(data));
  };
  return {in(finding("111", "us-east-1", "analytics-archive", "AWS-RS-002", 1585.56), Category::IDLE),
          in(finding("111", "us-east-1", "analytics-archive", "AWS-RS-001", 792.78),
             Category::SCHEDULE_BLINDNESS),
          in(finding("111", "us-east-1", "orders-legacy", "AWS-DDB-001", 85.41), Category::IDLE),
          in(finding("111", "us-east-1", "orders-legacy", "AWS-DDB-002", 25.62), Category::OVERPROVISIONED),
          in(finding("111", "us-east-1", "old-cache", "AWS-EC-002", 0.0), Category::MODERNIZATION),
          in(finding("111", "us-east-1", "old-db", "AWS-RDS-004", std::nullopt), Category::MODERNIZATION),
          in(finding("111", "us-east-1", "old-node", "AWS-EC2-004", 12.0), Category::MODERNIZATION)};
}

// A category keeps its findings' sum; the counted-once line takes off what
// the two shared resources add twice, so rows and line add up to the
// headline, and so do their shares to 100.0.
TEST(CategoryBreakdown, RowsAndTheCountedOnceLineAddUpToTheHeadline) {
  const ScanEnvelope envelope("acme", "aws", {"us-east-1"}, "deep", in_two_categories());
  const CategoryBreakdown b = category_breakdown(envelope);
  ASSERT_EQ(b.rows.size(), 4u);
  struct Row {
    const char* category;
    std::int64_t findings, unpriced;
    double monthly, share;
  };
  const Row expected[] = {{"idle", 2, 0, 1670.97, 99.3},
                          {"schedule_blindness", 1, 0, 792.78, 47.1},
                          {"overprovisioned", 1, 0, 25.62, 1.5},
                          {"modernization", 3, 1, 12.0, 0.7}};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(expected[i].category);
    EXPECT_EQ(b.rows[i].category, expected[i].category);
    EXPECT_EQ(b.rows[i].finding_count, expected[i].findings);
    EXPECT_EQ(b.rows[i].unpriced_count, expected[i].unpriced);
    EXPECT_NEAR(b.rows[i].monthly_waste_usd, expected[i].monthly, 1e-9);
    EXPECT_DOUBLE_EQ(b.rows[i].share_pct, expected[i].share);
    EXPECT_TRUE(b.rows[i].priced());
  }
  EXPECT_NEAR(b.total_usd, 1585.56 + 85.41 + 12.0, 1e-9);
  EXPECT_EQ(b.shared_resource_count, 2);
  EXPECT_DOUBLE_EQ(b.counted_once_usd, -818.40);
  EXPECT_DOUBLE_EQ(b.counted_once_share_pct, -48.6);
  EXPECT_EQ(b.unpriced_count, 1);
  EXPECT_EQ(b.finding_count, 7);
  EXPECT_EQ(counted_once_label(b.shared_resource_count), "2 resources with several findings, counted once");
  EXPECT_EQ(counted_once_money(b.counted_once_usd, 2), "-$818.40");
  EXPECT_EQ(unpriced_note(b.rows[3].unpriced_count), ", 1 not priced");
  EXPECT_EQ(unpriced_note(0), "");

  // Printed to the cent or to the dollar, monthly or yearly, the rows and
  // the line add up to the printed total.
  const ReaderFigures headline = reader_figures(envelope);
  for (const auto& [scale, total] :
       {std::pair{1.0, headline.monthly_waste_usd}, {12.0, headline.annual_waste_usd}})
    for (const int places : {0, 2}) {
      SCOPED_TRACE(std::to_string(scale) + " " + std::to_string(places));
      double printed = counted_once_amount(b, scale, total, places);
      for (const auto& row : b.rows) printed += py_round(row.monthly_waste_usd * scale, places);
      EXPECT_NEAR(printed, py_round(total, places), 1e-6);
    }
  EXPECT_EQ(counted_once_money(counted_once_amount(b, 12, headline.annual_waste_usd, 0), 0), "-$9,820");
}

// The counted-once line's amount carries one minus sign at most, whichever
// way it goes: findings of negative waste can make it add.
TEST(CategoryBreakdown, TheCountedOnceAmountHasOneMinusSign) {
  const struct {
    double amount;
    int places;
    const char* printed;
  } cases[] = {{-818.4, 2, "-$818.40"}, {-9820.0, 0, "-$9,820"},  {460.1, 2, "$460.10"},
               {500.0, 0, "$500"},      {1234567.5, 2, "$1,234,567.50"}, {-0.004, 2, "$0.00"},
               {0.4, 0, "$0"},          {-0.4, 0, "$0"}};
  for (const auto& c : cases)
    EXPECT_EQ(counted_once_money(c.amount, c.places), c.printed) << c.amount << " " << c.places;

  // A resource whose findings are -500 and 39.90 counts once at 39.90: the
  // rows add to -460.10, so the line adds 500.00 to reach the headline.
  const CategoryBreakdown b = category_breakdown(
      ScanEnvelope("acme", "aws", {}, "deep",
                   {finding("111", "us-east-1", "vol-1", "AWS-EBS-001", -500.0),
                    finding("111", "us-east-1", "vol-1", "AWS-EBS-003", 39.9)}));
  EXPECT_EQ(counted_once_money(b.counted_once_usd, 2), "$500.00");
}

// Without shared resources there is no line; a category of findings without
// any figure is not priced; no findings, no rows.
TEST(CategoryBreakdown, NoSharedResourceNoLineAndAnUnpricedCategoryIsNotPriced) {
  std::vector<Finding> findings = in_two_categories();
  findings.erase(findings.begin() + 1);  // the cluster's schedule finding
  findings.erase(findings.begin() + 2);  // the table's size finding
  findings.push_back(finding("222", "us-east-1", "key", "AWS-SECRETS-001", std::nullopt));
  const CategoryBreakdown b = category_breakdown(ScanEnvelope("acme", "aws", {}, "deep", findings));
  EXPECT_EQ(b.shared_resource_count, 0);
  EXPECT_EQ(b.counted_once_usd, 0.0);
  double shares = 0;
  for (const auto& row : b.rows) shares += row.share_pct;
  EXPECT_NEAR(shares, 100.0, 1e-9);
  EXPECT_EQ(b.unpriced_count, 2);
  const CategoryBreakdown empty = category_breakdown(ScanEnvelope("acme", "aws", {}, "deep", {}));
  EXPECT_TRUE(empty.rows.empty());
  EXPECT_EQ(empty.total_usd, 0.0);

  const FindingData only_unpriced = finding("333", "us-east-1", "key", "AWS-SECRETS-001", std::nullopt);
  const CategoryBreakdown none =
      category_breakdown(ScanEnvelope("acme", "aws", {}, "deep", {Finding(only_unpriced)}));
  ASSERT_EQ(none.rows.size(), 1u);
  EXPECT_FALSE(none.rows[0].priced());
  EXPECT_EQ(none.rows[0].share_pct, 0.0);
}

TEST(CategoryBreakdown, SharesAddUpToOneHundredWhereTheAmountsAddUpToTheTotal) {
  struct Case {
    const char* name;
    std::vector<double> amounts;
    double total;
    std::vector<double> shares;
  };
  const Case cases[] = {
      {"thirds: the first largest remainder takes the tenth", {1, 1, 1}, 3, {33.4, 33.3, 33.3}},
      {"a negative line", {50, 60, -10}, 100, {50.0, 60.0, -10.0}},
      {"rounding up and down", {2013.50 * 0.4449, 2013.50 * 0.5551}, 2013.50, {44.5, 55.5}},
      {"nothing", {}, 100, {}},
      {"a total of zero: each over 1.0", {0, 0}, 0, {0.0, 0.0}},
      {"amounts that do not add up: each on its own", {10, 10.04}, 100, {10.0, 10.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shares_pct(c.amounts, c.total), c.shares);
  }
}

TEST(AccountPartial, AnAccountWithAFailedRunIsALowerBound) {
  ScanEnvelope envelope("acme", "aws", {"us-east-1"}, "deep", {});
  EXPECT_FALSE(account_partial(envelope, "111"));
  envelope.failed_accounts = {Json{{"account_id", "333"}, {"error", "refused"}}};
  envelope.failed_rules = {Json{{"rule_id", "AWS-EBS-001"}, {"account_id", "222"}}};
  EXPECT_FALSE(account_partial(envelope, "111"));
  EXPECT_TRUE(account_partial(envelope, "222"));
  EXPECT_TRUE(account_partial(envelope, "333"));
  // A failed run that names no account may be any account's.
  envelope.failed_rules.push_back(Json{{"rule_id", "AWS-EBS-002"}, {"region", "us-east-1"}});
  EXPECT_TRUE(account_partial(envelope, "111"));
}

// A category that lost a rule run or an account is a lower bound like the
// Total; the others stay whole. A failed run's category comes from the
// rule's own findings, else from the loaded rules; a run whose category
// neither tells may be any category's.
TEST(CategoryBreakdown, ACategoryThatLostARunOrAnAccountIsALowerBound) {
  const RuleCategoryLookup rules = [](const std::string& rule_id) -> std::string {
    if (rule_id == "AWS-SM-002") return "idle";
    if (rule_id == "AWS-EC2-002") return "overprovisioned";
    return "";  // not installed here
  };
  const auto run = [](const std::string& rule_id) {
    return Json{{"rule_id", rule_id}, {"region", "us-east-1"}, {"account_id", "111"}, {"error", "denied"}};
  };
  struct Case {
    const char* what;
    std::vector<Json> failed_rules, failed_accounts;
    RuleCategoryLookup category_of;
    std::set<std::string> lower_bounds;  // of idle, schedule_blindness, overprovisioned, modernization
  };
  const std::set<std::string> every = {"idle", "schedule_blindness", "overprovisioned", "modernization"};
  const std::vector<Case> cases = {
      {"complete", {}, {}, rules, {}},
      {"a rule the loaded rules place", {run("AWS-SM-002")}, {}, rules, {"idle"}},
      {"the loaded rules first",
       {run("AWS-EC2-002"), run("AWS-SM-002")},
       {},
       rules,
       {"idle", "overprovisioned"}},
      {"a rule known by its findings", {run("AWS-RS-001")}, {}, rules, {"schedule_blindness"}},
      {"without the rules, by its findings", {run("AWS-RS-001")}, {}, {}, {"schedule_blindness"}},
      {"a rule nothing places", {run("AWS-SM-002")}, {}, {}, every},
      {"a failed account", {}, {Json{{"account_id", "333"}, {"error", "refused"}}}, rules, every},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScanEnvelopeOptions options;
    options.failed_rules = c.failed_rules;
    options.failed_accounts = c.failed_accounts;
    const ScanEnvelope envelope("acme", "aws", {"us-east-1"}, "deep", in_two_categories(), options);
    const CategoryBreakdown breakdown = category_breakdown(envelope, c.category_of);
    const Json json = reader_figures_json(envelope, c.category_of);
    ASSERT_EQ(json["categories"].size(), breakdown.rows.size());
    std::set<std::string> partial;
    for (std::size_t i = 0; i < breakdown.rows.size(); ++i) {
      if (breakdown.rows[i].partial) partial.insert(breakdown.rows[i].category);
      EXPECT_EQ(json["categories"][i]["partial"], breakdown.rows[i].partial);
    }
    EXPECT_EQ(partial, c.lower_bounds);
  }
}

// "at least" before an amount: a floor is not an estimate.
TEST(ReaderFigures, ALowerBoundIsNotAnEstimate) {
  EXPECT_EQ(at_least(true, "~$8,472.62"), "at least $8,472.62");
  EXPECT_EQ(at_least(true, "$217.05"), "at least $217.05");
  EXPECT_EQ(at_least(false, "~$8,472.62"), "~$8,472.62");
  EXPECT_EQ(at_least(true, kNotPriced), kNotPriced);
  EXPECT_EQ(floor_amount("~$101,672"), "$101,672");
  EXPECT_EQ(at_least(true), "at least ");
  EXPECT_EQ(at_least(false), "");
}

// The dashboard reads the breakdown from these keys, and its own copy of the
// counting is compared with them in the browser.
TEST(CategoryBreakdown, TheDashboardsFiguresCarryTheBreakdown) {
  const Json json =
      reader_figures_json(ScanEnvelope("acme", "aws", {"us-east-1"}, "deep", in_two_categories()));
  ASSERT_EQ(json["categories"].size(), 4u);
  EXPECT_EQ(
      json["categories"][0].dump(),
      R"({"category":"idle","finding_count":2,"unpriced_count":0,"monthly_waste_usd":1670.97,"share_pct":99.3,)"
      R"("partial":false})");
  EXPECT_EQ(json["unpriced_count"], 1);
  EXPECT_EQ(json["counted_once"].dump(),
            R"({"resource_count":2,"label":"2 resources with several findings, counted once",)"
            R"("monthly_waste_usd":-818.4,"share_pct":-48.6})");
  EXPECT_TRUE(reader_figures_json(ScanEnvelope("acme", "aws", {}, "deep", {}))["counted_once"].is_null());
}

}  // namespace
}  // namespace corvane::output
