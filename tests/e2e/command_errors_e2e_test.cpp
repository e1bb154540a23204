// What the commands answer to bad values, misplaced options, wrong files and
// an estate that refuses everything: the exit code, the message in words
// (naming the file, never a library's error text) and what stands on disk
// afterwards. The built executable against the fake AWS endpoint.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/base/json.h"
#include "tests/fakeaws/fake_aws.h"
#include "tests/support/files.h"
#include "tests/support/not_http_server.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

constexpr const char* kOrphanedRules = "AWS-EBS-001,AWS-SNAP-001,AWS-AMI-001";

// A scan file of a scan that found nothing, its checksum that of no findings.
constexpr const char* kEmptyScan =
    R"({"tenant_id": "default", "provider": "aws", "regions": ["us-east-1"], "scan_profile": "quick", )"
    R"("findings": [], "integrity_checksum": "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945"})";

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The bytes of `path`, or nothing when no file stands there.
std::optional<std::string> on_disk(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return std::nullopt;
  if (fs::is_directory(path, ec)) return "(folder)";
  return testing::read_text_file(path);
}

class CommandErrors : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fake_ = std::make_unique<fakeaws::FakeAws>(testing::read_json_file(DEMO_ESTATE));
    fake_->start();
  }
  static void TearDownTestSuite() { fake_.reset(); }

  void SetUp() override { scratch_ = testing::fresh_scratch_dir("errors"); }
  void TearDown() override { fs::remove_all(scratch_); }

  testing::RunResult corvane(const std::vector<std::string>& args,
                             const std::vector<std::string>& extra_env = {},
                             fakeaws::FakeAws* fake = nullptr) {
    auto env = testing::fake_aws_env(scratch_, (fake ? fake : fake_.get())->endpoint_url());
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    return testing::run_program(CORVANE_EXE, args, env);
  }

  // A complete scan of the demo estate written to scan.json (and, with
  // `db`, stored there).
  fs::path saved_scan(const std::optional<fs::path>& db = std::nullopt) {
    const fs::path file = scratch_ / "scan.json";
    std::vector<std::string> args = {"scan", "--rules", kOrphanedRules, "--output", file.string()};
    if (db) args.insert(args.end(), {"--db", db->string()});
    const auto run = corvane(args);
    EXPECT_EQ(run.status, 0) << run.err;
    return file;
  }

  static inline std::unique_ptr<fakeaws::FakeAws> fake_;
  fs::path scratch_;
};

// Each case: the command line (with {dir} for the scratch folder), the files
// laid out first, the exit code, words the message must hold, and the
// files afterwards: unchanged when laid out, absent when named so.
TEST_F(CommandErrors, BadValuesWrongFilesAndMisplacedOptionsAreRefusedInWordsAndTouchNothing) {
  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::map<std::string, std::string> files;  // laid out in {dir} before the run
    int status;
    std::vector<std::string> said;         // on standard error (or, for doctor, standard output)
    std::vector<std::string> absent = {};  // nothing stands at these afterwards
    std::vector<std::string> env = {};
  };
  const std::string not_json = "{\n  \"tenant_id\": oops\n}\n";
  const std::vector<Case> cases = {
      // One kind of error, one code: a bad value is a usage error everywhere.
      {"link lifetime 0",
       {"history", "link", "k.json", "--s3-store-bucket", "b", "--expires-in", "0"},
       {},
       2,
       {"--expires-in takes a whole number from 1 to 604800, not '0'"}},
      {"a negative limit",
       {"history", "list", "--db", "{dir}/h.db", "--limit", "-1"},
       {},
       2,
       {"--limit takes a whole number from 0 to 9223372036854775807, not '-1'"}},
      {"a category outside the set",
       {"history", "show", "s", "--db", "{dir}/h.db", "--category", "bogus"},
       {},
       2,
       {"--category takes orphaned, idle, overprovisioned, commitment_mismatch, schedule_blindness, "
        "modernization, not 'bogus'"}},
      {"a drift status outside the set",
       {"history", "show", "s", "--db", "{dir}/h.db", "--status", "gone"},
       {},
       2,
       {"--status takes NEW, RECURRING, RESOLVED, not 'gone'"}},
      // An option that needs another is refused without it, all alike.
      {"--external-id without --org",
       {"scan", "--region", "us-east-1", "--external-id", "x"},
       {},
       2,
       {"--external-id is used with --org"}},
      {"--role-name without --org",
       {"scan", "--region", "us-east-1", "--role-name", "Other"},
       {},
       2,
       {"--role-name is used with --org"}},
      {"--exclude-accounts without --org",
       {"scan", "--region", "us-east-1", "--exclude-accounts", "222222222222"},
       {},
       2,
       {"--exclude-accounts is used with --org"}},
      {"--s3-store-bucket without --s3-store",
       {"scan", "--region", "us-east-1", "--s3-store-bucket", "b"},
       {},
       2,
       {"--s3-store-bucket is used with --s3-store"}},
      // The pricing snapshot: named as the user named it, and refused when
      // it is not one.
      {"CORVANE_PRICING_SNAPSHOT names no file",
       {"scan", "--dry-run", "--region", "us-east-1"},
       {},
       2,
       {"CORVANE_PRICING_SNAPSHOT /nope/prices.json: no such file"},
       {},
       {"CORVANE_PRICING_SNAPSHOT=/nope/prices.json"}},
      {"a scan file as pricing snapshot",
       {"scan", "--dry-run", "--region", "us-east-1", "--pricing-snapshot", "{dir}/scan-like.json"},
       {{"scan-like.json", R"({"tenant_id": "default", "findings": []})"}},
       2,
       {"--pricing-snapshot {dir}/scan-like.json is not a pricing snapshot: it has no \"prices\" table; "
        "expected {\"generated_at\": ..., \"prices\": {resource type: {variant: {region: price}}}}"}},
      {"an empty object as pricing snapshot, in doctor, a failed check in the words the scan refuses it with",
       {"doctor", "--pricing-snapshot", "{dir}/empty.json"},
       {{"empty.json", "{}"}},
       1,
       {"Pricing snapshot: FAILED: --pricing-snapshot {dir}/empty.json is not a pricing snapshot: it has no "
        "\"prices\" table"}},
      {"a pricing snapshot that is not JSON",
       {"scan", "--dry-run", "--region", "us-east-1", "--pricing-snapshot", "{dir}/p.json"},
       {{"p.json", not_json}},
       2,
       {"--pricing-snapshot {dir}/p.json is not JSON at line 2, column 16"}},
      // Read commands never create or change a file.
      {"history of an empty file",
       {"history", "list", "--db", "{dir}/empty.db"},
       {{"empty.db", ""}},
       1,
       {"{dir}/empty.db is not a Corvane findings database (it holds no scans or findings table); it was "
        "left "
        "unchanged"}},
      {"history of a file that is no database",
       {"history", "delete", "s", "--db", "{dir}/scan.db"},
       {{"scan.db", not_json}},
       1,
       {"{dir}/scan.db is not an SQLite database; it was left unchanged"}},
      {"a dry run with --db",
       {"scan", "--dry-run", "--region", "us-east-1", "--db", "{dir}/dr.db"},
       {},
       0,
       {},
       {"dr.db"}},
      {"a scan storing into a file that is no database",
       {"scan", "--region", "us-east-1", "--rules", kOrphanedRules, "--db", "{dir}/kept.db", "--output",
        "{dir}/out.json"},
       {{"kept.db", not_json}},
       1,
       {"{dir}/kept.db is not an SQLite database; it was left unchanged"},
       {"out.json"}},
      // Files named, and what is wrong said in words.
      {"a scan file that is not JSON",
       {"report", "{dir}/bad.json", "--format", "html", "--output", "{dir}/r.html"},
       {{"bad.json", not_json}},
       1,
       {"Scan file {dir}/bad.json is not JSON at line 2, column 16"},
       {"r.html"}},
      {"a folder as scan file",
       {"remediate", "{dir}", "--out", "{dir}/proposals"},
       {},
       1,
       {"Cannot read scan file {dir}: it is a folder, not a file"},
       {"proposals"}},
      {"a baseline that is not JSON",
       {"scan", "--dry-run", "--region", "us-east-1", "--baseline", "{dir}/base.json"},
       {{"base.json", not_json}},
       1,
       {"Baseline {dir}/base.json is not JSON at line 2, column 16"}},
      {"an empty file in the dashboard",
       {"dashboard", "{dir}/empty.json", "--no-open"},
       {{"empty.json", ""}},
       1,
       {"Scan file {dir}/empty.json is empty"}},
      {"no temporary folder for the dashboard",
       {"dashboard", "{dir}/scan.json", "--no-open"},
       {{"scan.json", kEmptyScan}},
       1,
       {"Cannot make the dashboard's temporary folder: TMPDIR=/nonexistent is not a usable folder"},
       {},
       {"TMPDIR=/nonexistent"}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(scratch_);
    fs::create_directories(scratch_);
    const auto placed = [&](std::string text) {
      for (auto at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}"))
        text.replace(at, 5, scratch_.string());
      return text;
    };
    for (const auto& [name, text] : c.files) write_file(scratch_ / name, text);
    std::vector<std::string> args;
    for (const auto& arg : c.args) args.push_back(placed(arg));

    const auto run = corvane(args, c.env);
    EXPECT_EQ(run.status, c.status) << run.err << run.out;
    for (const auto& words : c.said)
      EXPECT_NE((run.err + run.out).find(placed(words)), std::string::npos) << run.err << run.out;
    EXPECT_EQ(run.err.find("json.exception"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("syntax error"), std::string::npos) << run.err;
    for (const auto& [name, text] : c.files) EXPECT_EQ(on_disk(scratch_ / name), text) << name;
    for (const auto& name : c.absent) EXPECT_EQ(on_disk(scratch_ / name), std::nullopt) << name;
  }
}

// CORVANE_PRICING_SNAPSHOT is read only by the commands that read prices:
// --help and the others run as usual whatever it names.
TEST_F(CommandErrors, APricingSnapshotVariableStopsOnlyTheCommandsThatReadPrices) {
  const fs::path scan = saved_scan();
  const std::vector<std::vector<std::string>> unaffected = {
      {"--help"}, {"scan", "--help"}, {"rules"}, {"report", scan.string(), "--format", "html"}};
  for (const auto& args : unaffected) {
    const auto run = corvane(args, {"CORVANE_PRICING_SNAPSHOT=/nope/prices.json"});
    EXPECT_EQ(run.status, 0) << args.front() << ": " << run.err;
  }
  const auto doctor = corvane({"doctor"}, {"CORVANE_PRICING_SNAPSHOT=/nope/prices.json"});
  EXPECT_EQ(doctor.status, 1) << doctor.err;
  EXPECT_NE(doctor.out.find("Pricing snapshot: FAILED: CORVANE_PRICING_SNAPSHOT /nope/prices.json: no such file"),
            std::string::npos)
      << doctor.out;
}

// Filter values of a set of words match in any case: "high" finds what HIGH does.
TEST_F(CommandErrors, HistoryFiltersOfWordsMatchInAnyCase) {
  const fs::path db = scratch_ / "h.db";
  saved_scan(db);
  const auto list = corvane({"history", "list", "--db", db.string()});
  ASSERT_EQ(list.status, 0) << list.err;
  const std::string scan_id = parse_json(list.out).at(0).at("scan_id");
  const auto show = [&](const std::vector<std::string>& filter) {
    std::vector<std::string> args = {"history", "show", scan_id, "--db", db.string()};
    args.insert(args.end(), filter.begin(), filter.end());
    const auto run = corvane(args);
    EXPECT_EQ(run.status, 0) << run.err;
    return parse_json(run.out).size();
  };
  const std::size_t all = show({});
  const std::size_t high = show({"--confidence", "HIGH"});
  const std::size_t orphaned = show({"--category", "orphaned"});
  ASSERT_GT(all, 0u);
  ASSERT_GT(high, 0u);
  EXPECT_EQ(show({"--confidence", "high"}), high);
  EXPECT_EQ(show({"--category", "Orphaned"}), orphaned);
  EXPECT_EQ(show({"--status", "new"}), show({"--status", "NEW"}));
}

// Every call but STS refused: no rule run evaluated anything, so the scan
// exits 1 with its output listing the failures, whatever the rules.
TEST_F(CommandErrors, AScanWithEveryCallButStsDeniedExitsOne) {
  Json estate = testing::read_json_file(DEMO_ESTATE);
  estate["faults"] = Json::array({{{"kind", "access_denied"}, {"service", "!sts"}}});
  fakeaws::FakeAws denying(estate);
  denying.start();
  const fs::path out = scratch_ / "scan.json";
  const auto run = corvane({"scan", "--output", out.string()}, {}, &denying);
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("Scan failed: no rule run succeeded, nothing was evaluated"), std::string::npos)
      << run.err;
  const Json written = testing::read_json_file(out);
  EXPECT_EQ(written["findings"], Json::array());
  EXPECT_FALSE(written["failed_rules"].empty());
}

// A credential holding a control character never reaches the wire (a
// session token with a line break would add a header of its own): refused
// from the environment, the shared files and credential_process before any
// request, the message naming where it came from and holding no part of it.
TEST_F(CommandErrors, ACredentialWithAControlCharacterIsRefusedBeforeAnyRequest) {
  const fs::path helper = scratch_ / "creds-helper";
  write_file(helper,
             "#!/bin/sh\nprintf '%s\\n' '{\"Version\": 1, \"AccessKeyId\": \"AKIADEMOESTATE000001\", "
             "\"SecretAccessKey\": \"demo-secret-for-the-local-fake-only\", "
             "\"SessionToken\": \"VALUE\\r\\nX-Injected: yes\"}'\n");
  fs::permissions(helper, fs::perms::owner_all);
  const fs::path credentials = scratch_ / "credentials";
  const fs::path config = scratch_ / "config";
  struct Case {
    std::string what;
    std::vector<std::string> env;  // beside the endpoint, the region and the two files
    std::string credentials_file;
    std::string config_file;
    std::string named;
  };
  const std::string keys = "AWS_ACCESS_KEY_ID=AKIADEMOESTATE000001";
  const std::string secret = "AWS_SECRET_ACCESS_KEY=demo-secret-for-the-local-fake-only";
  const std::vector<Case> cases = {
      {"a session token with a line break", {keys, secret, "AWS_SESSION_TOKEN=VALUE\r\nX-Injected: yes"}, "", "",
       "AWS_SESSION_TOKEN holds a control character"},
      {"a key id with a tab", {"AWS_ACCESS_KEY_ID=VALUE\tX-Injected", secret}, "", "",
       "AWS_ACCESS_KEY_ID holds a control character"},
      {"a secret in the credentials file",
       {},
       "[default]\naws_access_key_id = AKIADEMOESTATE000001\naws_secret_access_key = VALUE\rX-Injected: yes\n",
       "",
       "aws_secret_access_key of profile 'default' in " + credentials.string() + " holds a control character"},
      {"a session token from credential_process",
       {},
       "",
       "[default]\ncredential_process = " + helper.string() + "\n",
       "the SessionToken printed by '" + helper.string() + "' holds a control character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(credentials, c.credentials_file);
    write_file(config, c.config_file);
    std::vector<std::string> env = testing::clean_env(scratch_);
    env.insert(env.end(), {"AWS_ENDPOINT_URL=" + fake_->endpoint_url(), "AWS_REGION=us-east-1",
                           "AWS_SHARED_CREDENTIALS_FILE=" + credentials.string(),
                           "AWS_CONFIG_FILE=" + config.string()});
    // A second entry of one name would be passed over: clean_env's go.
    std::erase_if(env, [](const std::string& entry) {
      return entry.ends_with("/no-credentials") || entry.ends_with("/no-config");
    });
    env.insert(env.end(), c.env.begin(), c.env.end());
    fake_->clear_requests();
    const auto run = testing::run_program(CORVANE_EXE, {"scan", "--rules", kOrphanedRules}, env);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find(c.named), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("X-Injected"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("VALUE"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(fake_->requests().size(), 0u) << "a request reached the endpoint";
  }
}

// An endpoint that answers in another protocol is named and said to be no
// HTTP server, never curl's "Unsupported protocol".
TEST_F(CommandErrors, AnEndpointThatIsNoHttpServerIsSaidToBeOne) {
  const testing::NotHttpServer server;
  const auto run = testing::run_program(CORVANE_EXE, {"scan", "--rules", kOrphanedRules},
                                        testing::fake_aws_env(scratch_, server.url()));
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("The endpoint URL \"" + server.url() + "/\" did not answer as an HTTP server"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.err.find("Unsupported protocol"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace corvane
