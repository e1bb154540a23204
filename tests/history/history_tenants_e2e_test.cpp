// Tenant ids and scan keys as a user types them, against the built program:
// every tenant `scan --db` keeps is reached by every `history` action, ids
// no store can take back are refused before any request, and the S3
// history names a scan that is not there.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <vector>

#include "corvane/base/json.h"
#include "tests/fakeaws/fake_aws.h"
#include "tests/history/two_volumes.h"
#include "tests/support/files.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

using testing::run_sql;

class HistoryTenants : public testing::TwoVolumes {
 protected:
  HistoryTenants() : TwoVolumes("history-tenants") {}

  // The one scan `tenant` holds in `db`, read through `history list`.
  std::string only_scan(const std::string& db, const std::string& tenant) {
    const auto listed = corvane({"history", "list", "--db", db, "--tenant", tenant});
    EXPECT_EQ(listed.status, 0) << listed.err;
    const Json scans = parse_json(listed.out);
    EXPECT_EQ(scans.size(), 1u) << listed.out;
    return scans.empty() ? "" : scans[0]["scan_id"].get<std::string>();
  }

  // show, summary (of the scan and over all) and delete of the tenant's one
  // scan, each exit 0 and answering for that tenant alone.
  void every_action_reaches(const std::string& db, const std::string& tenant) {
    SCOPED_TRACE("tenant '" + tenant + "'");
    const std::string id = only_scan(db, tenant);
    const auto shown = corvane({"history", "show", id, "--db", db, "--tenant", tenant});
    ASSERT_EQ(shown.status, 0) << shown.err;
    const Json findings = parse_json(shown.out);
    ASSERT_EQ(findings.size(), 2u);
    for (const auto& f : findings) EXPECT_EQ(f["tenant_id"], tenant);
    const auto summed = corvane({"history", "summary", id, "--db", db, "--tenant", tenant});
    ASSERT_EQ(summed.status, 0) << summed.err;
    EXPECT_EQ(parse_json(summed.out)["total_findings"], 2);
    const auto over_all = corvane({"history", "summary", "--db", db, "--tenant", tenant});
    ASSERT_EQ(over_all.status, 0) << over_all.err;
    EXPECT_EQ(parse_json(over_all.out)["total_findings"], 2);
    const auto deleted = corvane({"history", "delete", id, "--db", db, "--tenant", tenant});
    ASSERT_EQ(deleted.status, 0) << deleted.err;
    const Json held = parse_json(corvane({"history", "tenants", "--db", db}).out);
    EXPECT_EQ(std::find(held.begin(), held.end(), Json(tenant)), held.end()) << "its one scan is gone";
  }

};

TEST_F(HistoryTenants, EveryTenantScanKeepsIsReachedByEveryHistoryAction) {
  const std::string db = path("findings.db");
  const std::vector<std::string> tenants = {"acme corp", "\xc3\xbc\xe6\x97\xa5\xe6\x9c\xac" /* ü日本 */,
                                            "a/b", "../../x", std::string(190, 't') + "0123456789"};
  for (const auto& tenant : tenants) {
    const auto scan = corvane({"scan", "-q", "--rules", "AWS-EBS-001", "--db", db, "--tenant", tenant});
    ASSERT_EQ(scan.status, 0) << tenant << ": " << scan.err;
  }
  const auto listed = corvane({"history", "tenants", "--db", db});
  ASSERT_EQ(listed.status, 0) << listed.err;
  const Json held = parse_json(listed.out);
  EXPECT_EQ(std::set<std::string>(held.begin(), held.end()),
            std::set<std::string>(tenants.begin(), tenants.end()));
  for (const auto& tenant : tenants) every_action_reaches(db, tenant);
  EXPECT_EQ(parse_json(corvane({"history", "tenants", "--db", db}).out), Json::array());
}

// Ids an earlier version kept, that --tenant refuses today, are still
// reached when typed exactly as kept; one character off is refused.
TEST_F(HistoryTenants, ATenantAnEarlierVersionKeptIsReachedExactlyAsKept) {
  const std::string db = path("earlier.db");
  struct Kept {
    std::string tenant;
    std::string sql;  // the same text as an SQL expression
  };
  const std::vector<Kept> kept = {{"", "''"}, {" ", "' '"}, {"a\nb", "'a' || char(10) || 'b'"}};
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const std::string old_tenant = "old" + std::to_string(i);
    ASSERT_EQ(corvane({"scan", "-q", "--rules", "AWS-EBS-001", "--db", db, "--tenant", old_tenant}).status,
              0);
    ASSERT_TRUE(run_sql(db, "UPDATE scans SET tenant_id = " + kept[i].sql + " WHERE tenant_id = '" +
                                old_tenant + "'; UPDATE findings SET tenant_id = " + kept[i].sql +
                                " WHERE tenant_id = '" + old_tenant + "';"));
  }
  EXPECT_EQ(parse_json(corvane({"history", "tenants", "--db", db}).out), Json::array({"", " ", "a\nb"}));

  const std::string before = testing::read_text_file(db);
  for (const std::string other : {"  ", "a\nc", "\t"}) {
    const auto refused = corvane({"history", "list", "--db", db, "--tenant", other});
    EXPECT_EQ(refused.status, 2) << refused.err;
    EXPECT_NE(refused.err.find("--tenant takes a tenant id"), std::string::npos) << refused.err;
    EXPECT_EQ(refused.out, "");
  }
  EXPECT_EQ(testing::read_text_file(db), before);
  for (const auto& k : kept) every_action_reaches(db, k.tenant);
}

// Empty, blank and control characters are refused by scan and history in
// either store, and the S3 history's own rule with the S3 store alone:
// exit 2, naming --tenant, before any request and with nothing made.
TEST_F(HistoryTenants, TenantsNoStoreCanTakeBackAreRefusedBeforeAnyRequest) {
  const std::string db = path("findings.db");
  ASSERT_EQ(corvane({"scan", "-q", "--rules", "AWS-EBS-001", "--db", db}).status, 0);
  const std::string before = testing::read_text_file(db);
  const std::string fresh = path("fresh.db");
  struct Case {
    std::string tenant;
    std::string error;
  };
  const std::string takes = "--tenant takes a tenant id";
  const std::vector<Case> everywhere = {
      {"", takes + ", not an empty value"},
      {" ", takes + ", not a blank value"},
      {"   ", takes + ", not a blank value"},
      {"a\nb", takes + " without control characters"},
      {"tab\there", takes + " without control characters"},
      {"red\x1b[31m", takes + " without control characters"},
      {"del\x7f", takes + " without control characters"},
      {"next\xc2\x85line", takes + " without control characters"},
  };
  const std::vector<Case> s3_only = {
      {"../x", "--tenant: Invalid tenant_id '../x'"},
      {"acme corp", "--tenant: Invalid tenant_id 'acme corp'"},
      {"a/b", "--tenant: Invalid tenant_id 'a/b'"},
      {std::string(129, 'a'), "--tenant: Invalid tenant_id 'aaa"},
  };
  const std::vector<std::string> s3 = {"--s3-store", "--s3-store-bucket", kBucket};
  fake_->clear_requests();
  auto refused = [&](std::vector<std::string> args, const Case& c) {
    args.push_back("--tenant");
    args.push_back(c.tenant);
    const auto run = corvane(args);
    EXPECT_EQ(run.status, 2) << args[0] << " '" << c.tenant << "': " << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
  };
  for (const auto& c : everywhere) {
    refused({"scan", "--rules", "AWS-EBS-001", "--db", fresh}, c);
    refused({"scan", "--rules", "AWS-EBS-001", "--s3-store", "--s3-store-bucket", kBucket}, c);
    refused({"history", "list", "--db", db}, c);
    refused({"history", "show", "some-id", "--db", db}, c);
    refused({"history", "list", "--s3-store-bucket", kBucket}, c);
  }
  for (const auto& c : s3_only) {
    refused({"scan", "--rules", "AWS-EBS-001", "--s3-store", "--s3-store-bucket", kBucket}, c);
    refused({"history", "list", "--s3-store-bucket", kBucket}, c);
    refused({"history", "delete", "scans/x/20250101T000000Z.json", "--s3-store-bucket", kBucket}, c);
  }
  EXPECT_TRUE(fake_->requests().empty()) << "refused before any request";
  EXPECT_FALSE(fs::exists(fresh));
  EXPECT_EQ(testing::read_text_file(db), before);
}

// S3 deletes and links a key that names nothing without a word: history
// looks first and says so in the --db store's words (exit 1); a SCAN that
// cannot be a key of the tenant's folder is a usage error, before any
// request.
TEST_F(HistoryTenants, TheS3HistoryNamesAMissingOrImpossibleScan) {
  const auto saved =
      corvane({"scan", "-q", "--rules", "AWS-EBS-001", "--s3-store", "--s3-store-bucket", kBucket});
  ASSERT_EQ(saved.status, 0) << saved.err;
  const auto listed = corvane({"history", "list", "--s3-store-bucket", kBucket});
  ASSERT_EQ(listed.status, 0) << listed.err;
  const std::string key = parse_json(listed.out).at(0)["s3_key"];

  const std::string missing = "scans/default/20991231T000000Z.json";
  fake_->clear_requests();
  for (const std::string action : {"delete", "link", "show"}) {
    const auto run = corvane({"history", action, missing, "--s3-store-bucket", kBucket});
    EXPECT_EQ(run.status, 1) << action << ": " << run.err;
    EXPECT_EQ(run.out, "") << action;
    EXPECT_NE(run.err.find("No scan " + missing + " for tenant default in s3://" + std::string(kBucket)),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find("Deleted"), std::string::npos) << run.err;
  }
  for (const auto& r : fake_->requests()) {
    EXPECT_NE(r.operation, "delete_object");
    EXPECT_NE(r.operation, "get_object");
  }

  fake_->clear_requests();
  for (const std::string scan :
       {"not a key", "scans/globex/20250101T000000Z.json", "scans/default/notes.txt"}) {
    for (const std::string action : {"delete", "link", "show"}) {
      const auto run = corvane({"history", action, scan, "--s3-store-bucket", kBucket});
      EXPECT_EQ(run.status, 2) << action << " " << scan << ": " << run.err;
      EXPECT_EQ(run.out, "");
      EXPECT_NE(run.err.find("Invalid scan key '" + scan + "': must be scans/default/<name>.json"),
                std::string::npos)
          << run.err;
    }
  }
  EXPECT_TRUE(fake_->requests().empty()) << "refused before any request";

  // The scan that is there is still linked and deleted.
  const auto link = corvane({"history", "link", key, "--s3-store-bucket", kBucket});
  EXPECT_EQ(link.status, 0) << link.err;
  const auto deleted = corvane({"history", "delete", key, "--s3-store-bucket", kBucket});
  EXPECT_EQ(deleted.status, 0) << deleted.err;
  EXPECT_NE(deleted.err.find("Deleted s3://" + std::string(kBucket) + "/" + key), std::string::npos);
  const auto again = corvane({"history", "delete", key, "--s3-store-bucket", kBucket});
  EXPECT_EQ(again.status, 1) << "already gone: " << again.err;
}

}  // namespace
}  // namespace corvane
