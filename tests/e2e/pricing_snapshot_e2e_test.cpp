// A refreshed pricing snapshot, end to end: refresh_pricing_snapshot asks the
// fake Price List API, and `corvane scan --pricing-snapshot` (or
// CORVANE_PRICING_SNAPSHOT) prices its findings from the file it wrote. The
// fixture's prices are test values, not AWS's.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "corvane/base/isotime.h"
#include "corvane/base/json.h"
#include "corvane/base/pyfloat.h"
#include "corvane/pricing/price_table.h"
#include "tests/fakeaws/fake_aws.h"
#include "tests/support/files.h"
#include "tests/support/price_catalogue.h"
#include "tests/support/run_program.h"
#include "tests/support/run_until.h"
#include "tests/support/scratch.h"
#include "tests/support/text.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using Outcome = testing::RunResult;

std::vector<std::string> comma_separated(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string item; std::getline(in, item, ',');) out.push_back(item);
  return out;
}

class PricingSnapshotEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_ = testing::fresh_scratch_dir("pricing-e2e");
    fake_ = std::make_unique<fakeaws::FakeAws>(testing::read_json_file(ESTATE));
    fake_->start();
  }
  void TearDown() override {
    fake_->stop();
    fs::remove_all(scratch_);
  }

  // The fixture account's keys and the fake's address; nothing inherited.
  std::vector<std::string> env() const {
    return testing::fake_aws_env(scratch_, fake_->endpoint_url(), "ap-south-1",
                                 {"AKIAPRICINGE2E000001", "pricing-e2e-secret-for-the-fake-only"});
  }

  // The shipped snapshot refreshed for the fixture's table, as `name`.
  fs::path refreshed(const std::string& name) {
    const fs::path path = scratch_ / name;
    fs::copy_file(SHIPPED_SNAPSHOT, path);
    const Outcome run = testing::run_program(REFRESH_EXE, {"--table", TABLE, "--output", path.string()}, env());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("4 of 4 entries priced, 0 missing"), std::string::npos) << run.err;
    return path;
  }

  // rule id -> estimated monthly waste of a scan of ap-south-1.
  std::map<std::string, double> waste(const std::vector<std::string>& extra_args,
                                      const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> args = {"scan", "--region", "ap-south-1", "--rules", "AWS-NGW-001,AWS-EBS-001",
                                     "--format", "json"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    std::vector<std::string> environment = env();
    environment.insert(environment.end(), extra_env.begin(), extra_env.end());
    const Outcome run = testing::run_program(CORVANE_EXE, args, environment);
    EXPECT_EQ(run.status, 0) << run.err;
    std::map<std::string, double> out;
    const Json document = parse_json(run.out);
    for (const Json& finding : document["findings"])
      out[finding["rule_id"].get<std::string>()] = finding["estimated_monthly_waste_usd"].get<double>();
    EXPECT_EQ(out.size(), 2u) << run.err;
    return out;
  }

  fs::path scratch_;
  std::unique_ptr<fakeaws::FakeAws> fake_;
};

// The shipped file has no NAT gateway price for ap-south-1 (the rule falls
// back to its fixed us-east-1 figure); the refreshed file has the regional
// ones, and both ways of naming it reach the rules' own loaders and the
// cost estimator alike.
TEST_F(PricingSnapshotEndToEnd, AScanWithTheRefreshedFileReportsWasteFromItsPrices) {
  const fs::path snapshot = refreshed("pricing-snapshot.json");

  const auto shipped = waste({});
  ASSERT_EQ(shipped.size(), 2u);
  EXPECT_DOUBLE_EQ(shipped.at("AWS-NGW-001"), 0.045 * 730);

  const std::map<std::string, double> expected = {{"AWS-NGW-001", 0.061 * 730}, {"AWS-EBS-001", 0.123 * 100}};
  const auto by_option = waste({"--pricing-snapshot", snapshot.string()});
  ASSERT_EQ(by_option.size(), 2u);
  for (const auto& [rule, usd] : expected) EXPECT_DOUBLE_EQ(by_option.at(rule), usd) << rule;
  EXPECT_EQ(waste({}, {"CORVANE_PRICING_SNAPSHOT=" + snapshot.string()}), by_option);
}

// A stop while the refresh asks for prices (Ctrl+C, SIGTERM or a hangup)
// leaves the snapshot as it was and no temporary file beside it, says so on
// the last line and ends with 128 + the signal. The fake answers slowly, so
// the signal comes while requests are still to be made.
TEST_F(PricingSnapshotEndToEnd, AStoppedRefreshLeavesTheSnapshotAsItWas) {
  fakeaws::Fault slow;
  slow.kind = fakeaws::FaultKind::kLatency;
  slow.service = "pricing";
  slow.latency = std::chrono::milliseconds(300);
  fake_->add_fault(slow);
  const fs::path folder = scratch_ / "kept";
  fs::create_directory(folder);
  const fs::path path = folder / "pricing-snapshot.json";
  fs::copy_file(SHIPPED_SNAPSHOT, path);
  const std::string earlier = testing::read_text_file(path);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    const testing::Stopped run =
        testing::run_until(REFRESH_EXE, {"--table", TABLE, "--output", path.string()}, env(), signal,
                           "Asking the Price List API");
    ASSERT_TRUE(run.signalled) << run.err;
    EXPECT_EQ(run.status, 128 + signal) << run.err;
    const auto lines = testing::lines_of(run.err);
    ASSERT_FALSE(lines.empty()) << "nothing said";
    EXPECT_EQ(lines.back(), "Interrupted: " + path.string() + " is unchanged") << run.err;
    EXPECT_EQ(testing::read_text_file(path), earlier);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
  }
}

// doctor names the file in use, its date and age, and its coverage of the
// installed price table; a file that is not there, or not a snapshot, is a
// usage error of the scan naming it, before any AWS call.
TEST_F(PricingSnapshotEndToEnd, DoctorShowsTheFileInUseAndScanRefusesABadOne) {
  const fs::path snapshot = refreshed("pricing-snapshot.json");
  const Outcome doctor =
      testing::run_program(CORVANE_EXE, {"doctor", "--pricing-snapshot", snapshot.string()}, env());
  EXPECT_EQ(doctor.status, 0) << doctor.out << doctor.err;
  EXPECT_NE(doctor.out.find("Pricing snapshot: OK, " + snapshot.string() + ", prices as of "), std::string::npos)
      << doctor.out;
  EXPECT_NE(doctor.out.find(" (0 day(s) old), holds "), std::string::npos) << doctor.out;
  EXPECT_NE(doctor.out.find(" of the price table's "), std::string::npos) << doctor.out;

  const fs::path not_json = scratch_ / "not-json.json";
  { std::ofstream(not_json) << "{"; }
  const struct {
    std::string path;
    std::string says;
  } cases[] = {
      {(scratch_ / "absent.json").string(),
       "--pricing-snapshot " + (scratch_ / "absent.json").string() + ": no such file"},
      {not_json.string(), "--pricing-snapshot " + not_json.string() + " ends before its JSON does (line 1)"},
  };
  fake_->clear_requests();
  for (const auto& c : cases) {
    const Outcome scan = testing::run_program(
        CORVANE_EXE, {"scan", "--region", "ap-south-1", "--pricing-snapshot", c.path}, env());
    EXPECT_EQ(scan.status, 2) << c.path << scan.err;
    EXPECT_NE(scan.err.find(c.says), std::string::npos) << scan.err;
    EXPECT_TRUE(fake_->requests().empty()) << "an AWS call before the refusal: " << c.path;
  }
}

// Every name under `folder` with its bytes (links as "-> target"), so that a
// file replaced, changed or made shows.
std::map<std::string, std::string> contents(const fs::path& folder) {
  std::map<std::string, std::string> all;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = entry.path().lexically_relative(folder).string();
    if (entry.is_symlink()) {
      all[name] = "-> " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_regular_file()) {
      all[name] = testing::read_text_file(entry.path());
    } else {
      all[name] = "<folder>";
    }
  }
  return all;
}

// What the refresh may not write is refused before it asks for a price, in
// words naming it (exit 2), and every file stays byte for byte: the price
// table however it is named, a scan file, `{}`, a file that is not JSON, a
// folder, a name the file system would not take.
TEST_F(PricingSnapshotEndToEnd, TheRefreshRefusesAnOutputNotItsOwnBeforeAsking) {
  const fs::path scan = scratch_ / "scan.json";
  const Outcome scanned = testing::run_program(
      CORVANE_EXE, {"scan", "--region", "ap-south-1", "--rules", "AWS-EBS-001", "--output", scan.string()},
      env());
  ASSERT_EQ(scanned.status, 0) << scanned.err;
  const fs::path table = scratch_ / "tb.json";
  fs::copy_file(TABLE, table);
  fs::create_symlink("tb.json", scratch_ / "to-tb.json");
  { std::ofstream(scratch_ / "empty.json") << "{}"; }
  { std::ofstream(scratch_ / "nj.json") << "hello"; }
  fs::create_directory(scratch_ / "out");
  const auto at = [&](const std::string& name) { return (scratch_ / name).string(); };
  const std::string same = ", which it would overwrite: write to another file; ";
  struct Case {
    std::string output;
    std::string says;
  };
  std::vector<Case> cases = {
      {at("tb.json"), "--output " + at("tb.json") + " is the same file as --table " + at("tb.json") + same +
                          at("tb.json") + " is unchanged"},
      {at("to-tb.json"), "--output " + at("to-tb.json") + " is the same file as --table " + at("tb.json") +
                             same + at("to-tb.json") + " is unchanged"},
      {at("scan.json"), "refusing to replace " + at("scan.json") +
                            ": it is not a pricing snapshot (it has no \"prices\" table); " +
                            at("scan.json") + " is unchanged"},
      {at("empty.json"), "refusing to replace " + at("empty.json") +
                             ": it is not a pricing snapshot (it has no \"prices\" table); " +
                             at("empty.json") + " is unchanged"},
      {at("nj.json"), "refusing to replace " + at("nj.json") + ": it is not JSON at line 1, column 1; " +
                          at("nj.json") + " is unchanged"},
      {at("out"), "cannot write --output " + at("out") + ": it is a folder, not a file"},
      {at(std::string(300, 'p')), "cannot write --output " + at(std::string(300, 'p')) +
                                      ": its name is 300 bytes long, more than the 255 the file system takes "
                                      "for one name"},
  };
  if (::geteuid() != 0) {  // root writes to a read-only folder all the same
    fs::create_directory(scratch_ / "ro");
    fs::permissions(scratch_ / "ro", fs::perms(0555));
    cases.push_back(
        {at("ro/p.json"), "cannot write --output " + at("ro/p.json") + ": no writable folder " + at("ro")});
  }
  fake_->clear_requests();
  const auto before = contents(scratch_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    const Outcome run =
        testing::run_program(REFRESH_EXE, {"--table", table.string(), "--output", c.output}, env());
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_EQ(run.err, "refresh_pricing_snapshot: " + c.says + "\n");
    EXPECT_EQ(contents(scratch_), before);
  }
  EXPECT_TRUE(fake_->requests().empty()) << "a price was asked before the refusal";
}

// The demo estate's us-east-1 resources (and a two-node cache cluster) in two
// regions the shipped snapshot barely prices, with the shipped price table's
// whole Price List served for them: each list price is the shipped us-east-1
// figure (0.2 without one) times a regional factor and `factor`.
class EveryFamilyEndToEnd : public ::testing::Test {
 protected:
  static constexpr const char* kRules =
      "AWS-RS-002,AWS-ELASTICACHE-001,AWS-SM-002,AWS-EIP-001,AWS-DDB-001,AWS-EC2-002";
  const std::vector<std::string> kRegions = {"eu-central-1", "ap-southeast-2"};

  void SetUp() override {
    scratch_ = testing::fresh_scratch_dir("pricing-all");
    table_ = pricing::load_price_table(PRICE_TABLE);
    table_.regions = kRegions;
    Json table_file = testing::read_json_file(PRICE_TABLE);
    table_file["regions"] = kRegions;
    { std::ofstream(scratch_ / "table.json") << table_file.dump(); }
  }
  void TearDown() override { fs::remove_all(scratch_); }

  Json estate(double factor) const {
    Json demo = testing::read_json_file(DEMO_ESTATE);
    Json& account = demo["accounts"]["111111111111"];
    const std::string home = account["regions"]["us-east-1"].dump();
    const Json shipped = testing::read_json_file(SHIPPED_SNAPSHOT)["prices"];
    for (const std::string& region : kRegions) {
      std::string text = home;
      for (std::size_t at = text.find("us-east-1"); at != std::string::npos; at = text.find("us-east-1", at))
        text.replace(at, 9, region);
      Json block = parse_json(text);
      // The running t3.medium at low CPU: a resize one size down.
      Json& metrics = block["cloudwatch"]["get_metric_statistics"];
      metrics.insert(metrics.begin(),
                     Json{{"match",
                           {{"Namespace", "AWS/EC2"},
                            {"MetricName", "CPUUtilization"},
                            {"Dimensions", Json::array({Json{{"Name", "InstanceId"}, {"Value", "i-0a1b2c3d4e5f60001"}}})}}},
                          {"reply",
                           {{"Label", "CPUUtilization"},
                            {"Datapoints", Json::array({Json{{"Timestamp", iso_format(utc_now() - std::chrono::hours(24))},
                                                             {"Average", 2.0},
                                                             {"Maximum", 6.0},
                                                             {"Unit", "Percent"}}})}}}});
      block["elasticache"] = Json{
          {"describe_reserved_cache_nodes", Json::array({Json{{"reply", {{"ReservedCacheNodes", Json::array()}}}}})},
          {"describe_cache_clusters",
           Json::array({Json{{"reply",
                              {{"CacheClusters",
                                Json::array({Json{{"CacheClusterId", "sessions"},
                                                  {"Engine", "redis"},
                                                  {"EngineVersion", "7.1"},
                                                  {"CacheClusterStatus", "available"},
                                                  {"NumCacheNodes", 2},
                                                  {"CacheNodeType", "cache.m5.large"},
                                                  {"CacheClusterCreateTime", "2025-01-01T00:00:00+00:00"}}})}}}}})}};
      account["regions"][region] = std::move(block);
    }
    demo["price_list"] = testing::price_catalogue(
        table_, kRegions, [&shipped, factor](const pricing::PriceQuery& query, const std::string& region) {
          const Json& own = shipped.value(query.resource_type, Json::object()).value(query.variant, Json::object());
          const double base = own.contains("us-east-1") ? own["us-east-1"].get<double>() / query.scale : 0.2;
          return py_round(base * (region == "eu-central-1" ? 1.2 : 1.3) * factor, 8);
        });
    return demo;
  }

  // The shipped snapshot refreshed against a fake serving estate(factor).
  fs::path refreshed(double factor, const std::string& name) {
    fakeaws::FakeAws fake(estate(factor));
    fake.start();
    const fs::path path = scratch_ / name;
    fs::copy_file(SHIPPED_SNAPSHOT, path);
    const Outcome run = testing::run_program(
        REFRESH_EXE, {"--table", (scratch_ / "table.json").string(), "--output", path.string()},
        testing::fake_aws_env(scratch_, fake.endpoint_url()));
    fake.stop();
    EXPECT_EQ(run.status, 0) << run.err;
    const std::string all = std::to_string(table_.entry_count());
    EXPECT_NE(run.err.find(all + " of " + all + " entries priced, 0 missing"), std::string::npos) << run.err;
    return path;
  }

  Outcome scan(fakeaws::FakeAws& fake, const std::vector<std::string>& extra) const {
    std::vector<std::string> args = {"scan", "--region", "eu-central-1,ap-southeast-2", "--rules", kRules,
                                     "--format", "json"};
    args.insert(args.end(), extra.begin(), extra.end());
    return testing::run_program(CORVANE_EXE, args, testing::fake_aws_env(scratch_, fake.endpoint_url()));
  }

  // (rule, region) -> [estimated monthly waste, its evidence] of each finding.
  static std::map<std::pair<std::string, std::string>, std::vector<std::pair<double, Json>>> by_rule(
      const Outcome& run) {
    std::map<std::pair<std::string, std::string>, std::vector<std::pair<double, Json>>> out;
    const Json document = parse_json(run.out);
    for (const Json& f : document["findings"]) {
      const Json& waste = f["estimated_monthly_waste_usd"];
      out[{f["rule_id"].get<std::string>(), f["region"].get<std::string>()}].push_back(
          {waste.is_number() ? waste.get<double>() : -1.0, f["evidence"]});
    }
    return out;
  }

  fs::path scratch_;
  pricing::PriceTable table_;
};

// The refresh fills every family of the table for both regions; a scan with
// the file prices an idle warehouse, a cache cluster, an endpoint, an
// address, a table and a resize in each region from it, with no stand-in
// price, and every figure moves with the file's prices.
TEST_F(EveryFamilyEndToEnd, ARefreshedFilePricesEveryRuleInBothRegions) {
  const fs::path once = refreshed(1.0, "once.json");
  const fs::path dearer = refreshed(1.5, "dearer.json");
  const Json file = testing::read_json_file(once);
  for (const pricing::PriceQuery& query : table_.queries)
    for (const std::string& region : kRegions)
      EXPECT_TRUE(file["prices"][query.resource_type][query.variant].contains(region))
          << query.resource_type << "/" << query.variant << " in " << region;

  fakeaws::FakeAws fake(estate(1.0));
  fake.start();
  const Outcome first = scan(fake, {"--pricing-snapshot", once.string()});
  const Outcome second = scan(fake, {"--pricing-snapshot", dearer.string()});
  fake.stop();
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(first.err.find("have no price in the pricing snapshot"), std::string::npos) << first.err;
  const auto a = by_rule(first), b = by_rule(second);
  for (const std::string& rule : comma_separated(kRules)) {
    for (const std::string& region : kRegions) {
      SCOPED_TRACE(rule + " in " + region);
      ASSERT_TRUE(a.contains({rule, region})) << first.err;
      const auto& cheap = a.at({rule, region});
      const auto& dear = b.at({rule, region});
      ASSERT_EQ(cheap.size(), dear.size());
      bool priced = false;
      for (std::size_t i = 0; i < cheap.size(); ++i) {
        EXPECT_FALSE(cheap[i].second.contains("price_source")) << cheap[i].second.dump();
        if (cheap[i].first <= 0.0) continue;
        priced = true;
        EXPECT_NEAR(dear[i].first, cheap[i].first * 1.5, 0.011) << cheap[i].first;
      }
      EXPECT_TRUE(priced);
    }
  }
  // Two figures checked against the file itself.
  const double eip = file["prices"]["eip"]["_default"]["ap-southeast-2"].get<double>();
  EXPECT_DOUBLE_EQ(a.at({"AWS-EIP-001", "ap-southeast-2"}).front().first, eip);
  EXPECT_DOUBLE_EQ(eip, py_round(3.65 / 730 * 1.3, 8) * 730);
}

// In a region the shipped snapshot does not price, every rule that names its
// stand-in price writes `price_source` after every other evidence key: no
// key of its rule's evidence table follows it.
TEST_F(EveryFamilyEndToEnd, PriceSourceFollowsEveryOtherEvidenceKey) {
  Json served = estate(1.0);
  // An idle db.m5.xlarge: a resize one size down, priced from the table.
  Json& region = served["accounts"]["111111111111"]["regions"]["ap-southeast-2"];
  region["rds"] = parse_json(R"({
      "describe_db_instances": [{"reply": {"DBInstances": [{"DBInstanceIdentifier": "quiet-db",
          "DBInstanceClass": "db.m5.xlarge", "Engine": "postgres", "DBInstanceStatus": "available",
          "DBInstanceArn": "arn:aws:rds:ap-southeast-2:111111111111:db:quiet-db"}]}}],
      "list_tags_for_resource": [{"reply": {"TagList": []}}]})");
  Json& metrics = region["cloudwatch"]["get_metric_statistics"];
  for (const char* metric : {"CPUUtilization", "DatabaseConnections"})
    metrics.insert(
        metrics.begin(),
        Json{{"match",
              {{"Namespace", "AWS/RDS"},
               {"MetricName", metric},
               {"Dimensions", Json::array({Json{{"Name", "DBInstanceIdentifier"}, {"Value", "quiet-db"}}})}}},
             {"reply",
              {{"Datapoints", Json::array({Json{{"Timestamp", iso_format(utc_now() - std::chrono::hours(24))},
                                                {"Average", 2.0},
                                                {"Maximum", 4.0}}})}}}});
  fakeaws::FakeAws fake(served);
  fake.start();
  const Outcome run =
      testing::run_program(CORVANE_EXE, {"scan", "--region", "ap-southeast-2", "--format", "json"},
                           testing::fake_aws_env(scratch_, fake.endpoint_url()));
  fake.stop();
  ASSERT_TRUE(run.status == 0 || run.status == 3) << run.err;
  const Json document = parse_json(run.out);
  std::set<std::string> sourced;
  for (const Json& f : document["findings"]) {
    const Json& evidence = f["evidence"];
    if (!evidence.contains("price_source")) continue;
    sourced.insert(f["rule_id"].get<std::string>());
    std::string last;
    for (const auto& [key, value] : evidence.items()) last = key;
    EXPECT_EQ(last, "price_source") << f["rule_id"] << ": " << evidence.dump();
  }
  for (const char* rule : {"AWS-EC2-002", "AWS-RDS-001", "AWS-LAMBDA-001", "AWS-SM-002", "AWS-ELB-001",
                           "AWS-DDB-001", "AWS-RS-002", "AWS-SM-004", "AWS-NGW-001"})
    EXPECT_TRUE(sourced.contains(rule)) << rule << " wrote no price_source:\n" << run.err;
}

// With the shipped file, the same scan says once which (type, region) pairs
// it could not price and how to refresh, instead of a line per resource;
// doctor shows the refreshed file's coverage of the regions asked.
TEST_F(EveryFamilyEndToEnd, UnpricedIsSaidOnceAndDoctorShowsRegionCoverage) {
  fakeaws::FakeAws fake(estate(1.0));
  fake.start();
  const Outcome run = scan(fake, {});
  ASSERT_EQ(run.status, 0) << run.err;
  std::size_t grouped = 0;
  std::string line;
  for (std::istringstream lines(run.err); std::getline(lines, line);) {
    EXPECT_EQ(line.find("No price found"), std::string::npos) << line;
    if (line.rfind("warning: ", 0) == 0 && line.find(" have no price in the pricing snapshot: ") != std::string::npos) {
      ++grouped;
      // In words a reader knows, not the snapshot's keys.
      EXPECT_NE(line.find("Redshift nodes in eu-central-1 ("), std::string::npos) << line;
      EXPECT_NE(line.find("ElastiCache nodes in ap-southeast-2 ("), std::string::npos) << line;
      EXPECT_EQ(line.find("redshift_node"), std::string::npos) << line;
      EXPECT_NE(line.find("refresh_pricing_snapshot"), std::string::npos) << line;
    }
  }
  EXPECT_EQ(grouped, 1u) << run.err;
  const Json document = parse_json(run.out);
  for (const Json& f : document["findings"])
    if (f["rule_id"] == "AWS-RS-002") {
      EXPECT_EQ(f["evidence"]["price_source"], "built-in table, us-east-1");
    }
  fake.stop();

  const fs::path file = refreshed(1.0, "refreshed.json");
  const std::string all = std::to_string(table_.queries.size());
  fakeaws::FakeAws identity(estate(1.0));
  identity.start();
  const Outcome doctor = testing::run_program(
      CORVANE_EXE, {"doctor", "--pricing-snapshot", file.string(), "--region", "eu-central-1,ap-south-1"},
      testing::fake_aws_env(scratch_, identity.endpoint_url()));
  identity.stop();
  EXPECT_NE(doctor.out.find("\n  eu-central-1: " + all + " of " + all + " entries\n"), std::string::npos)
      << doctor.out;
  EXPECT_NE(doctor.out.find("\n  ap-south-1: "), std::string::npos) << doctor.out;
  EXPECT_NE(doctor.out.find("not held: "), std::string::npos) << doctor.out;
}

}  // namespace
}  // namespace corvane
