// The HTML reports: the commafy filter, each context builder as a pure
// function, and real renders of both pages, hostile ids included.
#include <gtest/gtest.h>

#include <map>

#include "corvane/output/executive_html.h"
#include "corvane/output/html_report.h"
#include "corvane/output/report_context.h"
#include "corvane/output/report_style.h"

namespace corvane::output {
namespace {

// Builds a finding in which only the id, category, waste, priority label, score and account vary.
// A waste of nullopt means the finding has no figure; the default account gives a scan of one
// account.
Finding finding(const std::string& id, CategoryValue category, std::optional<double> waste,
                std::optional<std::string> priority = std::nullopt,
                std::optional<double> score = std::nullopt, const std::string& account = "111111111111") {
  Finding f({.tenant_id = "acme",
             .cloud = Cloud::AWS,
             .account_id = account,
             .region = "us-east-1",
             .resource_id = id,
             .resource_type = "ec2:volume",
             .rule_id = "AWS-EBS-001",
             .category = category,
             .confidence = Confidence::HIGH,
             .blast_radius = BlastRadiusLevel::LOW,
             .estimated_monthly_waste_usd = waste,
             .priority_score = score,
             .priority_label = priority});
  return f;
}

// Wraps findings in an envelope with one region and a fixed profile. `summaries` become the
// per-account summaries, which `report_accounts` and `account_labels` read first.
ScanEnvelope envelope_of(std::vector<Finding> findings, std::vector<Json> summaries = {}) {
  ScanEnvelopeOptions options;
  options.account_summaries = std::move(summaries);
  return ScanEnvelope("acme", "aws", {"us-east-1"}, "quick", std::move(findings), options);
}

// Traced cases: 2.5 gives "2" and 3.5 gives "4", because ties round to even. 2.675 at two places
// gives "2.67", because its binary value lies just below the tie. -0.4 keeps its sign as "-0". The
// text "2" counts as two places, and true counts as 1.
TEST(Reports, CommafyFormsNumbersAndRefusesTheRest) {
  struct Case {
    Json v;
    Json decimals;  // null: not given
    std::string expected;
  };
  const std::vector<Case> cases = {
      {1234567, nullptr, "1,234,567"},
      {1234.5, nullptr, "1,234"},
      {999.5, nullptr, "1,000"},
      {1234.5, 2, "1,234.50"},
      {-1234.567, 2, "-1,234.57"},
      {0.5, nullptr, "0"},
      {2.5, nullptr, "2"},
      {3.5, nullptr, "4"},
      {0.125, 2, "0.12"},
      {2.675, 2, "2.67"},
      {5, 3, "5.000"},
      {-0.4, nullptr, "-0"},
      {-0.004, 2, "-0.00"},
      {1234567.891, "2", "1,234,567.89"},
      {true, nullptr, "1"},
  };
  for (const Case& c : cases) {
    std::vector<templates::Value> args;
    // With no decimals given, the call gets no arguments at all, so the default of 0 places
    // applies.
    if (!c.decimals.is_null()) args.push_back({c.decimals});
    EXPECT_EQ(commafy({c.v}, args, {}).json, c.expected) << c.v << " " << c.decimals;
  }
  // Text such as "12" is refused as a value, even though the text "2" is accepted as a precision.
  for (const Json& bad : {Json(nullptr), Json("12"), Json::array()})
    EXPECT_ANY_THROW(commafy({bad}, {}, {})) << bad;
  // A floating 2.0 is refused because only whole-number JSON or digit text counts as a precision.
  for (const Json& bad : {Json(-1), Json(2.0), Json("x")})
    EXPECT_ANY_THROW(commafy({Json(1)}, {{bad}}, {})) << bad;
  EXPECT_ANY_THROW(commafy({Json(1)}, {{Json(1)}, {Json(2)}}, {}));
}

TEST(Reports, ExecutiveContextFollowsTheFindings) {
  ScanEnvelope envelope = envelope_of({
      finding("a", "idle", 10.0, "P2", 0.8),
      finding("b", "orphaned", std::nullopt, std::nullopt, std::nullopt),
      finding("c", "idle", 5.0, "", 0.8),
      finding("d", "modernization", 1.0, "P1", 0.9),
      finding("e", "orphaned", 4.0, "P2"),
      finding("f", "ec2_spot", 0.0),
  });
  const ExecutiveNarrative narrative = generate_narrative(envelope);
  const Json c = boardbook::executive_html_context(envelope, narrative);
  // The context has 26 keys: the template contract checked below plus keys this system adds.
  ASSERT_EQ(c.size(), 26u);
  // Every variable of the report's template contract, beside this system's own.
  for (const char* name : {"tenant_id", "provider", "scan_profile", "regions", "scanned_at", "manifest_hash",
                           "finding_count", "monthly_waste", "annual_waste", "category_count", "priority_counts",
                           "quick_wins", "spend_context_pct", "category_rows", "hit_list", "narrative", "accounts"})
    EXPECT_TRUE(c.contains(name)) << name;
  EXPECT_TRUE(c["spend_context_pct"].is_null());
  ScanEnvelope with_spend = envelope;
  with_spend.spend_context_pct = 4.25;
  EXPECT_EQ(boardbook::executive_html_context(with_spend, narrative)["spend_context_pct"], 4.25);
  EXPECT_TRUE(c["partial_notice"].is_null());
  EXPECT_EQ(c["failed_runs"], Json::array());
  EXPECT_EQ(c["at_least"], "");
  EXPECT_TRUE(c["spend_share"].is_null());
  EXPECT_EQ(c["finding_count"], 6);
  EXPECT_EQ(c["category_count"], 4);
  // By count, then first occurrence; unknown category title-cased, grey.
  std::vector<std::string> labels, colors;
  // Categories tie at two findings each (idle: a, c; orphaned: b, e) and at one each. Idle's first
  // finding comes before orphaned's, and modernization's comes before ec2_spot's, which gives the
  // order checked below.
  for (const auto& row : c["category_rows"]) {
    labels.push_back(row["label"]);
    colors.push_back(row["color"]);
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"Idle Resources", "Orphaned Resources",
                                              "Modernization Opportunities", "Ec2 Spot"}));
  EXPECT_EQ(colors, (std::vector<std::string>{"#F39C12", "#E74C3C", "#95A5A6", "#95A5A6"}));
  // Idle sums to 10 + 5 = 15 out of 10 + 4 + 1 + 5 + 0 = 20. Finding b has no figure and adds
  // nothing, so the share is 75%.
  EXPECT_EQ(c["category_rows"][0]["pct"].get<double>(), 15.0 / 20.0 * 100);
  // No resource with several findings: no counted-once line; the finding
  // without a figure is counted beside the amounts.
  EXPECT_TRUE(c["counted_once"].is_null());
  EXPECT_EQ(c["category_rows"][1]["unpriced_note"], ", 1 not priced");
  EXPECT_EQ(c["unpriced_note"], ", 1 not priced");
  // Only a, e (P2) and d (P1) carry a label. The empty label of c and the missing one of b are not
  // counted. The dump shows keys in order of first occurrence.
  EXPECT_EQ(c["priority_counts"].dump(), R"({"P2":2,"P1":1})");
  std::vector<std::string> order, labels_in_list, categories_in_list;
  for (const auto& item : c["hit_list"]) {
    order.push_back(item["resource_id"]);
    labels_in_list.push_back(item["priority_label"]);
    categories_in_list.push_back(item["category"]);
  }
  // Findings are ordered by score, highest first: d 0.9, then a and c at 0.8 in input order, then
  // b, e and f, which have no score, in input order. A missing or empty label shows as P4, so e
  // keeps P2 even though it comes after b.
  EXPECT_EQ(order, (std::vector<std::string>{"d", "a", "c", "b", "e", "f"}));
  EXPECT_EQ(labels_in_list, (std::vector<std::string>{"P1", "P2", "P4", "P4", "P2", "P4"}));
  // The queue prints a category outside the table as it stands.
  EXPECT_EQ(categories_in_list.back(), "ec2_spot");
  EXPECT_EQ(categories_in_list.front(), "Modernization Opportunities");
  // A finding without a figure is not priced; a real zero is $0.00.
  EXPECT_EQ(c["hit_list"][3]["monthly_waste_text"], "not priced");
  // Entry 3 is b, which has no figure; entry 5 is f, whose waste is a real 0.0.
  EXPECT_EQ(c["hit_list"][5]["monthly_waste_text"], "$0.00");
  EXPECT_EQ(c["accounts"], Json::array({"111111111111"}));
  EXPECT_EQ(c["account_column"], false);
  // With one account, `account_labels` is empty, so no row names an account.
  EXPECT_EQ(c["hit_list"][0]["account"], "");

  // Summaries take precedence over the findings' accounts: the empty id is dropped and the
  // repeated "111" is kept.
  envelope.account_summaries = {Json{{"account_id", "111"}}, Json{{"account_id", ""}},
                                Json{{"account_id", "111"}}};
  EXPECT_EQ(boardbook::executive_html_context(envelope, narrative)["accounts"], Json::array({"111", "111"}));
}

TEST(Reports, FullReportContextSortsRowsByPriorityThenWaste) {
  const ScanEnvelope envelope = envelope_of({
      finding("a", "idle", 10.0, "P3"),
      finding("b", "orphaned", 30.0),
      finding("c", "idle", std::nullopt, "P1"),
      finding("d", "orphaned", 50.0, "P1"),
      finding("e", "idle", 25.0, "X9", std::nullopt, "222222222222"),
  });
  // The two coverage entries carry the same category label, so `coverage_categories` lists it
  // once.
  const Json c = webbook::html_report_context(
      envelope,
      Json::array({Json{{"category_label", "Idle Resources"}}, Json{{"category_label", "Idle Resources"}}}));
  ASSERT_EQ(c.size(), 32u);
  EXPECT_TRUE(c["partial_notice"].is_null());
  EXPECT_EQ(c["failed_runs"], Json::array());
  EXPECT_EQ(c["coverage_incomplete"], Json::object());
  EXPECT_EQ(c["coverage_gaps"], Json::array());
  std::vector<std::string> rows;
  for (const auto& row : c["findings"]) rows.push_back(row["resource_id"]);
  // The two P1 findings come first, d (50.0) before c (no figure), then a (P3). Finding b (no
  // label, 30.0) and finding e (unknown X9, 25.0) come last.
  EXPECT_EQ(rows, (std::vector<std::string>{"d", "c", "a", "b", "e"}));
  EXPECT_TRUE(c["findings"][1]["estimated_monthly_waste_usd"].is_null());
  EXPECT_EQ(c["findings"][1]["estimated_monthly_waste_text"], "not priced");
  EXPECT_EQ(c["findings"][0]["reversible"], true);
  // Orphaned sums b 30 + d 50 = 80; idle sums a 10 + e 25 = 35, and c adds nothing.
  EXPECT_EQ(c["category_breakdown"][0]["key"], "orphaned");  // 80.0 before idle's 35.0
  EXPECT_EQ(c["top_finding"]["resource_id"], "d");
  EXPECT_EQ(c["priority_counts"].dump(), R"({"P3":1,"P1":2,"X9":1})");
  EXPECT_EQ(c["coverage_categories"], Json::array({"Idle Resources"}));
  EXPECT_EQ(c["accounts"], Json::array({"111111111111", "222222222222"}));
  EXPECT_EQ(c["manifest_hash"], envelope.integrity_checksum);
  // With no findings there is no top finding, so the key holds null.
  EXPECT_TRUE(webbook::html_report_context(envelope_of({}), Json::array())["top_finding"].is_null());
}

// Both pages: each category keeps its findings' sum, the counted-once line
// and the Total, the headline, add up, "at least" for a partial scan, and
// the count of findings without a figure beside the amounts.
TEST(Reports, BothCategoryTablesAddUpToTheirTotal) {
  // "cluster" has two findings, so its 792.78 is subtracted once as the counted-once line. The
  // total is 1585.56 + 792.78 + 0 + 40 - 792.78 = 1625.56. Idle's share is then 1585.56 / 1625.56
  // = 97.5%, and the counted-once share is 48.8%.
  ScanEnvelope envelope =
      envelope_of({finding("cluster", "idle", 1585.56), finding("cluster", "schedule_blindness", 792.78),
                   finding("i-1", "modernization", 0.0), finding("i-2", "modernization", std::nullopt),
                   finding("vol-1", "orphaned", 40.0)});
  // One failed rule makes the scan partial, so totals read "at least".
  envelope.failed_rules = {Json{{"rule_id", "AWS-EBS-001"}, {"region", "us-east-1"}, {"error", "denied"}}};
  const std::string executive = boardbook::generate_executive_html(envelope, generate_narrative(envelope));
  const std::string full = webbook::HtmlReportGenerator().generate(envelope);
  struct Case {
    const std::string* page;
    std::vector<std::string> shown;
  };
  // The annual amounts are the monthly ones times 12: 1625.56 gives 19,506.72, and 792.78 gives
  // 9,513.36. The executive page rounds these to whole dollars, while the full page keeps the
  // cents.
  const Case cases[] = {
      {&executive,
       {"<td class=\"num\">$0.00, 1 not priced</td>", "<td class=\"num\">$1,585.56</td>",
        "<td class=\"num\">97.5%</td>", "<em>1 resource with several findings, counted once</em>",
        "<td class=\"num\">-$792.78</td>\n          <td class=\"num\">-$9,513</td>\n          <td "
        "class=\"num\">-48.8%</td>",
        "<td class=\"num\">at least $1,625.56, 1 not priced</td>\n          <td class=\"num\">at least "
        "$19,507</td>",
        "Share of total"}},
      {&full,
       {"$0.00, 1 not priced</td>",
        "<td colspan=\"2\">1 resource with several findings, counted once</td>"
        "<td class=\"num\">-$792.78</td><td class=\"num\">-$9,513.36</td>",
        "<td class=\"num\">at least $1,625.56, 1 not priced</td><td class=\"num\">at least $19,506.72</td>"}},
  };
  for (const Case& c : cases)
    for (const std::string& text : c.shown) EXPECT_NE(c.page->find(text), std::string::npos) << text;
}

TEST(Reports, BothPagesRenderAndShowHostileTextAsText) {
  const std::string hostile = "<script>alert(1)</script>";
  // Markup is placed in the resource id, the account id, the tenant and the headline; each must
  // come out as text.
  ScanEnvelope envelope = envelope_of({finding(hostile, "orphaned", 12.5, "P1", 0.9, "\"'><img src=x>"),
                                       finding("vol-2", "idle", std::nullopt)});
  envelope.tenant_id = "<b>tenant</b>";
  ExecutiveNarrative narrative = generate_narrative(envelope);
  narrative.headline = "<iframe src=//evil>";
  for (const std::string& page : {boardbook::generate_executive_html(envelope, narrative),
                                  webbook::HtmlReportGenerator().generate(envelope)}) {
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_EQ(page.find("<img"), std::string::npos);
    EXPECT_EQ(page.find("<iframe"), std::string::npos);
    EXPECT_EQ(page.find("<b>tenant"), std::string::npos);
    // Escaped, with a break opportunity after the "/".
    EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/<wbr>script&gt;"), std::string::npos);
    EXPECT_NE(page.find(envelope.integrity_checksum), std::string::npos);
    EXPECT_EQ(page.find("http://"), std::string::npos);
    EXPECT_EQ(page.find("https://"), std::string::npos);
  }
}

TEST(Reports, CategoriesShowTheirOneNameAndIdsBreakOnlyBetweenTheirParts) {
  const ScanEnvelope envelope =
      envelope_of({finding("arn:aws:ec2:us-east-1:111111111111:instance/i-0abc", "schedule_blindness", 30.0, "P2",
                           0.7),
                   finding("vol-1", "commitment_mismatch", 10.0, "P3", 0.5)});
  for (const std::string& page : {boardbook::generate_executive_html(envelope, generate_narrative(envelope)),
                                  webbook::HtmlReportGenerator().generate(envelope)}) {
    EXPECT_EQ(page.find("schedule_blindness"), std::string::npos);
    EXPECT_EQ(page.find("commitment_mismatch"), std::string::npos);
    EXPECT_NE(page.find("Schedule-Blind Resources"), std::string::npos);
    EXPECT_NE(page.find("Commitment Mismatches"), std::string::npos);
    // Words wrap at spaces only; an id where its parts meet.
    EXPECT_EQ(page.find("break-all"), std::string::npos);
    // Traced through `breakable`: a <wbr> follows each ":" and "-" of "arn:aws:ec2:us-east-1:", so
    // the id wraps only between its parts.
    EXPECT_NE(page.find("arn:<wbr>aws:<wbr>ec2:<wbr>us-<wbr>east-<wbr>1:<wbr>"), std::string::npos);
  }
}

// Lists of findings name an account by its name where the scan has one,
// else by its id; a name two accounts share (or another account's id) gives
// way to the ids; a scan of one account names none.
TEST(Reports, AccountLabelsTellTheAccountsOfAScanApart) {
  // Makes a finding in account `id` carrying `name` as its account name; an empty `name` means the
  // finding names no account.
  const auto named = [](const std::string& id, const std::string& name) {
    Finding f = finding("vol-" + id, "idle", 1.0, "P3", 0.5, id);
    f.account_name = name;
    return f;
  };
  struct Case {
    std::vector<Finding> findings;
    std::vector<Json> summaries;
    std::map<std::string, std::string> labels;
  };
  const std::vector<Case> cases = {
      {{named("111", "prod")}, {}, {}},
      {{named("111", "prod"), named("111", "prod")}, {}, {}},
      {{named("111", "prod"), named("222", "")}, {}, {{"111", "prod"}, {"222", "222"}}},
      // The summaries name an account without findings and one the findings do not name.
      {{named("111", "")},
       {Json{{"account_id", "111"}, {"account_name", "prod"}},
        Json{{"account_id", "333"}, {"account_name", "legacy"}}},
       {{"111", "prod"}, {"333", "legacy"}}},
      {{named("111", "shared"), named("222", "shared"), named("333", "own")},
       {},
       {{"111", "111"}, {"222", "222"}, {"333", "own"}}},
      {{named("111", "222"), named("222", "")}, {}, {{"111", "111"}, {"222", "222"}}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(account_labels(envelope_of(cases[i].findings, cases[i].summaries)), cases[i].labels)
        << "case " << i;
  }
}

// Both HTML reports of a scan of several accounts: each finding's row shows
// its account, so one resource name in two accounts reads as two resources;
// a refused member account names what to grant. One account: no column.
TEST(Reports, BothPagesOfSeveralAccountsShowEachFindingsAccount) {
  Finding prod = finding("analytics-archive", "idle", 792.78, "P1", 0.9, "111111111111");
  prod.account_name = "prod";
  Finding research = finding("analytics-archive", "idle", 792.78, "P1", 0.8, "222222222222");
  research.account_name = "research";
  ScanEnvelopeOptions options;
  // The refused account's error should lead the pages to name the grant "sts:AssumeRole" on the
  // role.
  options.failed_accounts = {Json{
      {"account_id", "333333333333"},
      {"account_name", "legacy"},
      {"error",
       "Cannot assume role arn:aws:iam::333333333333:role/CorvaneReadOnly. Ensure the role exists and trusts "
       "the management account."}}};
  const ScanEnvelope envelope("acme", "aws", {"us-east-1"}, "quick", {prod, research}, options);
  // A scan of a single account, used for each page's check that no account column appears.
  const ScanEnvelope single = envelope_of({finding("vol-1", "idle", 3.0, "P3", 0.5)});
  const std::vector<std::pair<std::string, std::string>> pages = {
      {boardbook::generate_executive_html(envelope, generate_narrative(envelope)),
       boardbook::generate_executive_html(single, generate_narrative(single))},
      {webbook::HtmlReportGenerator().generate(envelope), webbook::HtmlReportGenerator().generate(single)}};
  for (const auto& [several, one] : pages) {
    // Both findings share a resource name; only the Account column with the names "prod" and
    // "research" tells the two rows apart.
    EXPECT_NE(several.find("<th>Account</th><th>Rule</th>"), std::string::npos);
    EXPECT_NE(several.find("<td class=\"id\">prod</td>"), std::string::npos);
    EXPECT_NE(several.find("<td class=\"id\">research</td>"), std::string::npos);
    EXPECT_NE(several.find("sts:AssumeRole on arn:"), std::string::npos);
    EXPECT_EQ(one.find("<th>Account</th><th>Rule</th>"), std::string::npos);
  }
}

}  // namespace
}  // namespace corvane::output
