// `corvane scan --ingest compute-optimizer,cost-hub`, run as a user runs it:
// AWS's own recommendations from the fake endpoint merged with the scan's
// findings, and what a source that cannot be read does to the result.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "corvane/base/json.h"
#include "tests/fakeaws/fake_aws.h"
#include "tests/support/files.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Rules that flag the demo estate's instances and volumes, besides a Lambda rule.
constexpr const char* kRules = "AWS-EC2-002,AWS-EC2-005,AWS-EBS-001,AWS-EBS-002,AWS-LAMBDA-003";
// The value given to --ingest in most runs here: the option's two sources, though the fake records
// the Hub's requests under the service name "cost-optimization-hub".
constexpr const char* kBothSources = "compute-optimizer,cost-hub";

// A reference into the estate at account 111111111111, region us-east-1, so a case can change what
// the fake will serve there before serve() starts it.
Json& demo_region(Json& estate) { return estate["accounts"]["111111111111"]["regions"]["us-east-1"]; }

// Each test starts its own fake through serve(), since the cases change the estate; every call to
// corvane() or demo() needs serve() to have run first, or fake_ is empty.
class IngestScan : public ::testing::Test {
 protected:
  void SetUp() override { scratch_ = testing::fresh_scratch_dir("ingest"); }
  void TearDown() override {
    // The fake is stopped before the scratch folder it was serving into is removed.
    fake_.reset();
    fs::remove_all(scratch_);
  }

  // Dropping the running fake first leaves only one endpoint up at a time when a loop serves one
  // estate per case.
  void serve(const Json& estate) {
    fake_.reset();
    fake_ = std::make_unique<fakeaws::FakeAws>(estate);
    fake_->start();
  }

  // Runs the built executable against the current fake in us-east-1, with the given key pair as
  // its credentials and scratch_ as its folder.
  testing::RunResult corvane(const std::vector<std::string>& args, const std::string& access_key,
                             const std::string& secret_key) {
    return testing::run_program(
        CORVANE_EXE, args,
        testing::fake_aws_env(scratch_, fake_->endpoint_url(), "us-east-1", {access_key, secret_key}));
  }
  // The demo estate's key pair; the organization test passes the management account's keys to
  // corvane() instead.
  testing::RunResult demo(const std::vector<std::string>& args) {
    return corvane(args, "AKIADEMOESTATE000001", "demo-secret-for-the-local-fake-only");
  }

  std::unique_ptr<fakeaws::FakeAws> fake_;
  fs::path scratch_;
};

// Copies, in their order, the findings of the envelope that `keep` accepts; an envelope without
// findings gives an empty list.
std::vector<Json> findings_where(const Json& envelope, const std::function<bool(const Json&)>& keep) {
  std::vector<Json> out;
  for (const auto& f : envelope["findings"])
    if (keep(f)) out.push_back(f);
  return out;
}

// A finding is ours when its rule id starts with "AWS-" (rfind at 0 only tests the prefix); native
// ones such as "CO-EC2-RIGHTSIZE" or "HUB-EbsVolume" are not.
bool ours(const Json& f) { return f["rule_id"].get<std::string>().rfind("AWS-", 0) == 0; }

// A plain scan gives the count of our findings, and the same scan with both sources is compared
// against it.
TEST_F(IngestScan, TheDemoEstateReportsEachResourceFlaggedOnBothSidesOnce) {
  serve(testing::read_json_file(DEMO_ESTATE));
  const auto plain = demo({"scan", "--rules", kRules});
  ASSERT_EQ(plain.status, 0) << plain.err;
  const Json before = parse_json(plain.out);

  // Only the ingest run's requests count in the check of what was asked at the end.
  fake_->clear_requests();
  const auto run = demo({"scan", "--rules", kRules, "--ingest", kBothSources});
  ASSERT_EQ(run.status, 0) << run.err;
  const Json after = parse_json(run.out);
  EXPECT_EQ(after["failed_rules"], Json::array());

  // Every finding of ours is still there: merged ones stand in their place.
  EXPECT_EQ(findings_where(after, ours).size(), findings_where(before, ours).size());
  const auto merged =
      findings_where(after, [](const Json& f) { return f["evidence"]["source"] == "merged"; });
  std::map<std::string, Json> merged_by_resource;
  for (const auto& f : merged) {
    EXPECT_TRUE(ours(f)) << f.dump();
    // emplace returns false when the resource already has a merged finding, so any duplicate fails
    // here.
    EXPECT_TRUE(merged_by_resource.emplace(f["resource_id"].get<std::string>(), f).second)
        << "merged twice: " << f["resource_id"];
  }
  // Exactly two resources are flagged by both sides in the demo estate: the instance and the
  // volume checked below.
  ASSERT_EQ(merged_by_resource.size(), 2u) << run.err;

  // The instance both services flag: Compute Optimizer's larger saving wins.
  const Json& host = merged_by_resource.at("i-0a1b2c3d4e5f60001");
  EXPECT_EQ(host["evidence"]["native_source"], "compute-optimizer");
  EXPECT_EQ(host["evidence"]["native_rule_id"], "CO-EC2-RIGHTSIZE");
  EXPECT_EQ(host["evidence"]["native_evidence"],
            parse_json(R"({"finding_type": "Overprovisioned", "current_instance_type": "t3.medium",
                           "recommended_instance_type": "t3.small",
                           "finding_reasons": ["CPUOverprovisioned", "MemoryOverprovisioned"]})"));
  // The merged finding takes the native saving and marks its price as actual.
  EXPECT_EQ(host["estimated_monthly_waste_usd"], 12.0);
  EXPECT_EQ(host["pricing_basis"], "actual");
  // The unattached volume the Hub would delete.
  const Json& volume = merged_by_resource.at("vol-0a1b2c3d4e5f60001");
  EXPECT_EQ(volume["rule_id"], "AWS-EBS-001");
  EXPECT_EQ(volume["evidence"]["native_source"], "cost-optimization-hub");
  EXPECT_EQ(volume["evidence"]["native_rule_id"], "HUB-EbsVolume");
  EXPECT_EQ(volume["evidence"]["native_evidence"]["action_type"], "Delete");

  // Native findings that met none of ours keep their source.
  std::map<std::string, std::string> native_only;
  // Keyed "rule resource" so a resource reported by two native rules shows as two entries.
  for (const auto& f : findings_where(after, [](const Json& f) { return !ours(f); }))
    native_only[f["rule_id"].get<std::string>() + " " + f["resource_id"].get<std::string>()] =
        f["evidence"]["source"].get<std::string>();
  EXPECT_EQ(native_only, (std::map<std::string, std::string>{
                             {"CO-EBS-RIGHTSIZE vol-0a1b2c3d4e5f60006", "compute-optimizer"},
                             // A function name never meets our rules' function ARNs.
                             {"CO-LAMBDA-RIGHTSIZE checkout-api", "compute-optimizer"},
                             {"HUB-ComputeSavingsPlans demo-compute-plan", "cost-optimization-hub"}}))
      << run.err;
  // Whatever did not merge keeps the scan's own source name.
  for (const auto& f : findings_where(after, ours)) {
    if (f["evidence"]["source"] != "merged") {
      EXPECT_EQ(f["evidence"]["source"], "corvane") << f.dump();
    }
  }
  // Every finding of the scan is scored, native ones included.
  for (const auto& f : after["findings"]) EXPECT_TRUE(f["priority_label"].is_string()) << f.dump();

  // Ours-only is our plain count less the two merged: with 7 findings of ours before, the line
  // reads "Ingested: 2 merged, 5 ours only, 3 native only", the 3 being the native_only entries
  // above.
  const std::string summary = "Ingested: 2 merged, " +
                              std::to_string(findings_where(before, ours).size() - 2) +
                              " ours only, 3 native only";
  EXPECT_NE(run.err.find(summary), std::string::npos) << run.err;

  // A set, so paging or repeated calls of one operation count once; all four expected operations
  // are in us-east-1.
  std::set<std::string> asked;
  for (const auto& r : fake_->requests())
    if (r.service == "compute-optimizer" || r.service == "cost-optimization-hub")
      asked.insert(r.region + " " + r.operation);
  EXPECT_EQ(asked,
            (std::set<std::string>{
                "us-east-1 get_ebs_volume_recommendations", "us-east-1 get_ec2_instance_recommendations",
                "us-east-1 get_lambda_function_recommendations", "us-east-1 list_recommendations"}));
}

// What a source that cannot be read, or reads in part, does to the scan.
TEST_F(IngestScan, ASourceThatFailsIsRecordedAndTheScanExitsThree) {
  // One estate change per case, with the exit code, the failed_rules array and the native-only
  // findings the scan must then report.
  struct Case {
    std::string what;
    std::function<void(Json& region)> change;
    int status;
    Json failed_rules;
    std::set<std::string> native;  // native-only "rule resource" expected
  };
  // A Hub record for an EC2 instance with a saving of 3.0; hub_items gives it a distinct ARN per
  // copy.
  const Json hub_item = parse_json(R"({"accountId": "111111111111", "region": "us-east-1",
      "currentResourceType": "Ec2Instance", "estimatedMonthlySavings": 3.0, "estimatedSavingsPercentage": 10.0,
      "source": "ComputeOptimizer"})");
  // hub_items("i-a", 2) yields records for instance/i-a0 and instance/i-a1, which surface as
  // resources "i-a0" and "i-a1".
  const auto hub_items = [&](const std::string& prefix, int count) {
    Json items = Json::array();
    for (int i = 0; i < count; ++i) {
      Json item = hub_item;
      item["resourceArn"] = "arn:aws:ec2:us-east-1:111111111111:instance/" + prefix + std::to_string(i);
      items.push_back(item);
    }
    return items;
  };
  const std::vector<Case> cases = {
      {"the Hub over three pages",
       [&](Json& region) {
         // Three pages of 2, 1 and 1 records: all four must come through, with exit 0 and nothing
         // failed.
         region["cost-optimization-hub"]["list_recommendations"] =
             Json::array({{{"pages", Json::array({{{"items", hub_items("i-a", 2)}},
                                                  {{"items", hub_items("i-b", 1)}},
                                                  {{"items", hub_items("i-c", 1)}}})}}});
       },
       0,
       Json::array(),
       {"HUB-Ec2Instance i-a0", "HUB-Ec2Instance i-a1", "HUB-Ec2Instance i-b0", "HUB-Ec2Instance i-c0"}},
      {"access denied on the Hub's first request",
       [](Json& region) {
         // The first request fails, so the Hub gives no findings and is recorded as one failed
         // rule with the service's code and message.
         region["cost-optimization-hub"]["list_recommendations"] = Json::array(
             {{{"error", {{"code", "AccessDeniedException"}, {"message", "not allowed"}, {"status", 400}}}}});
       },
       3,
       Json::array({{{"rule_id", "cost-hub"},
                     {"region", "us-east-1"},
                     {"error",
                      "ListRecommendations: An error occurred (AccessDeniedException) when calling the "
                      "ListRecommendations operation: not allowed"},
                     {"account_id", "111111111111"}}}),
       {}},
      // The client refuses a reply with a savings figure that is not a number:
      // the listing ends there and keeps its first page.
      {"a malformed record in the middle of the second page",
       [&](Json& region) {
         // Three records on the second page, the middle one with a savings figure that is text.
         Json second = hub_items("i-b", 3);
         second[1]["estimatedMonthlySavings"] = "a lot";
         // Only i-a0 from the first page is expected to survive.
         region["cost-optimization-hub"]["list_recommendations"] =
             Json::array({{{"pages", Json::array({{{"items", hub_items("i-a", 1)}}, {{"items", second}}})}}});
       },
       3,
       Json::array(),
       {"HUB-Ec2Instance i-a0"}},
      {"an account not opted in to Compute Optimizer",
       [](Json& region) {
         // Compute Optimizer refuses the instance listing as not opted in; the Hub is removed so
         // that the refusal is the only failed rule.
         region["compute-optimizer"]["get_ec2_instance_recommendations"] = Json::array(
             {{{"error",
                {{"code", "OptInRequiredException"}, {"message", "not registered"}, {"status", 400}}}}});
         // erase on the region removes every Hub reply, so no Hub findings can appear.
         region.erase("cost-optimization-hub");
       },
       3,
       Json::array({{{"rule_id", "compute-optimizer"},
                     {"region", "us-east-1"},
                     {"error", "Compute Optimizer: the account is not opted in (OptInRequiredException)"},
                     {"account_id", "111111111111"}}}),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy of the demo estate per case, so no change carries into the next one.
    Json estate = testing::read_json_file(DEMO_ESTATE);
    c.change(demo_region(estate));
    // Only what the case shows: no Compute Optimizer records unless the case keeps them.
    if (c.what.rfind("an account not opted in", 0) != 0) demo_region(estate).erase("compute-optimizer");
    serve(estate);
    // Only AWS-EBS-001 runs, which in this estate yields the two findings of ours checked below.
    const auto run = demo({"scan", "--rules", "AWS-EBS-001", "--ingest", kBothSources});
    EXPECT_EQ(run.status, c.status) << run.err;
    const Json envelope = parse_json(run.out);
    // This case's error text is not fixed, so only one failed rule, its id and the
    // "ListRecommendations: " prefix are checked.
    if (c.what.rfind("a malformed record", 0) == 0) {
      ASSERT_EQ(envelope["failed_rules"].size(), 1u) << envelope["failed_rules"].dump();
      EXPECT_EQ(envelope["failed_rules"][0]["rule_id"], "cost-hub");
      EXPECT_EQ(envelope["failed_rules"][0]["error"].get<std::string>().rfind("ListRecommendations: ", 0),
                0u);
    } else {
      EXPECT_EQ(envelope["failed_rules"], c.failed_rules);
    }
    std::set<std::string> native;
    for (const auto& f : findings_where(envelope, [](const Json& f) { return !ours(f); }))
      native.insert(f["rule_id"].get<std::string>() + " " + f["resource_id"].get<std::string>());
    EXPECT_EQ(native, c.native);
    // Our own findings are reported whatever the sources did.
    EXPECT_EQ(findings_where(envelope, ours).size(), 2u);
    // Exit 3 goes with a "Scan partial: " line on standard error.
    if (c.status == 3) {
      EXPECT_NE(run.err.find("Scan partial: "), std::string::npos) << run.err;
    }
  }

  // No serve() here: this run uses the fake left running by the last case; an unknown source is a
  // usage error, exit 2, with nothing on standard output.
  const auto unknown = demo({"scan", "--ingest", "compute-optimizer,trusted-advisor"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.err.find("--ingest takes compute-optimizer and cost-hub, not 'trusted-advisor'"),
            std::string::npos)
      << unknown.err;
  EXPECT_EQ(unknown.out, "");
}

// In an organization scan each account's recommendations are read with its
// own session and merge with that account's findings.
TEST_F(IngestScan, OrganizationScansReadEachAccountWithItsOwnSession) {
  Json estate = testing::read_json_file(fs::path(ORGSCAN_FIXTURE_DIR) / "org-estate.json");
  // A Compute Optimizer reply with one NotOptimized 100 GB gp2 volume of the given account, saving
  // 4.0 USD a month.
  const auto volume_recommendation = [](const std::string& account, const std::string& volume) {
    return Json::array(
        {{{"reply",
           {{"volumeRecommendations",
             Json::array({{{"volumeArn", "arn:aws:ec2:us-east-1:" + account + ":volume/" + volume},
                           {"finding", "NotOptimized"},
                           {"currentConfiguration", {{"volumeType", "gp2"}, {"volumeSize", 100}}},
                           {"volumeRecommendationOptions",
                            Json::array({{{"savingsOpportunity",
                                           {{"estimatedMonthlySavings",
                                             {{"currency", "USD"}, {"value", 4.0}}}}}}})}}})}}}}});
  };
  // The management account and member 222222222222 each get one volume recommendation in
  // us-east-1.
  for (const auto& [account, volume] : std::map<std::string, std::string>{{"111111111111", "vol-mgmt-idle"},
                                                                          {"222222222222", "vol-ana-only"}})
    estate["accounts"][account]["regions"]["us-east-1"]["compute-optimizer"]
          ["get_ebs_volume_recommendations"] = volume_recommendation(account, volume);
  // The management account's Hub lists a member's recommendation too: the
  // member's own reading reports that resource, once.
  estate["accounts"]["111111111111"]["regions"]["us-east-1"]["cost-optimization-hub"]
        ["list_recommendations"] = Json::array(
            {{{"reply",
               {{"items",
                 Json::array({{{"resourceArn", "arn:aws:ec2:us-east-1:222222222222:volume/vol-ana-only"},
                               {"currentResourceType", "EbsVolume"},
                               {"estimatedMonthlySavings", 9.0},
                               {"source", "ComputeOptimizer"}}})}}}}});
  serve(estate);
  // An organization scan with the management account's keys; 222222222223 is excluded, and the
  // external id is passed to the member sessions.
  const auto run = corvane({"scan", "--org", "--rules", "AWS-EBS-001", "--exclude-accounts", "222222222223",
                            "--external-id", "org-ext-7", "--ingest", "compute-optimizer,cost-hub"},
                           "AKIAORGSCANMGMT00001", "orgscan-management-secret-never-shown");
  ASSERT_EQ(run.status, 3) << run.err;  // the legacy account's role is refused, as without --ingest
  const Json envelope = parse_json(run.out);

  // Account id to account name, taken from the scan's account summaries.
  std::map<std::string, std::string> names;
  for (const auto& summary : envelope["account_summaries"])
    names[summary["account_id"].get<std::string>()] = summary["account_name"].get<std::string>();
  std::map<std::string, std::string> sources;  // account/resource -> evidence source
  for (const auto& f : envelope["findings"]) {
    // Keyed "account/resource", so a resource reported by two accounts' readings, or twice by one,
    // fails the emplace.
    const auto [_, first] =
        sources.emplace(f["account_id"].get<std::string>() + "/" + f["resource_id"].get<std::string>(),
                        f["evidence"]["source"].get<std::string>());
    EXPECT_TRUE(first) << "reported twice: " << f.dump();
    EXPECT_EQ(f["account_name"], names.at(f["account_id"].get<std::string>())) << f.dump();
  }
  // The management volume is flagged by our rule and Compute Optimizer and merges; vol-ana-only is
  // only the member's native finding, reported once under the member although the management Hub
  // lists it too; vol-ana-idle is ours alone.
  EXPECT_EQ(sources.at("111111111111/vol-mgmt-idle"), "merged");
  EXPECT_EQ(sources.at("222222222222/vol-ana-only"), "compute-optimizer");
  EXPECT_EQ(sources.at("222222222222/vol-ana-idle"), "corvane");

  // Each scanned account asked Compute Optimizer with its own credentials.
  std::set<std::string> asked;
  // The account each volume recommendation request came from, so every scanned account must appear
  // and the refused one must not.
  for (const auto& r : fake_->requests())
    if (r.operation == "get_ebs_volume_recommendations") asked.insert(r.account);
  EXPECT_TRUE(asked.contains("111111111111"));
  EXPECT_TRUE(asked.contains("222222222222"));
  EXPECT_FALSE(asked.contains("222222222224"));  // its role was refused
  // The one merge is the management account's volume.
  EXPECT_NE(run.err.find("Ingested: 1 merged, "), std::string::npos) << run.err;
}

}  // namespace
}  // namespace corvane
