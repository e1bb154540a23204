/*
 * Exercises SnapshotLoader against small JSON files written into a scratch directory, and against
 * the shipped snapshot. Each test makes loaders over files from TempDir, then checks load failures
 * and retries, price look-ups with their "_default" fallback, the process-wide record of misses
 * and its one-line summary, Bedrock keys and age, and the choice of default path. Loaders read
 * nothing until first asked, so a file may be written, mended or removed after a loader is made.
 * The miss record and the selected path are shared by the whole process, so the tests that use
 * them clear or reset them before and after.
 */
#include "corvane/pricing/snapshot_loader.h"

#include <unistd.h>

#include <barrier>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvane/base/errors.h"
#include "corvane/base/log.h"

namespace corvane::pricing {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

// A scratch directory removed with the test.
class TempDir {
 public:
  // mkdtemp fills in the trailing XXXXXX in place, which is why the pattern is a mutable string
  // handed over by data().
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "corvane-snapshot-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // Binary mode writes every byte as given, such as a byte-order mark or a byte that is not UTF-8.
  // The unnamed stream is flushed and closed at the end of the statement, so a loader made next
  // sees the whole content. An existing file of that name is overwritten, which lets tests mend a
  // broken file in place.
  std::string file(const std::string& name, const std::string& content) const {
    std::string p = (path_ / name).string();
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  // Names a file in the directory without creating it; a loader given this path finds nothing
  // there until file() writes it.
  std::string path(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// Each entry serves one look-up case: a gp3 region whose price is null, an io9 variant that is a
// number rather than a region table, a zero "_default" price, an eip price written as text, and a
// Bedrock table with "_meta", a joined "<model>|<term>" variant and a "_default".
const char* const kDoc = R"({
  "generated_at": "2025-01-01T00:00:00Z",
  "prices": {
    "ec2_volume": {
      "gp3": {"us-east-1": 0.08, "eu-west-1": null},
      "io9": 5,
      "_default": {"us-east-1": 0.1, "eu-west-1": 0.11, "ap-south-1": 0}
    },
    "eip": {"_default": {"us-east-1": 2, "us-west-2": "3.65"}},
    "nat_gateway": {"_default": {"us-east-1": 0.045}},
    "bedrock_provisioned_throughput": {
      "_meta": {"last_refresh": "2025-03-01T00:00:00Z"},
      "anthropic.claude-3-5-sonnet-20241022-v2:0|OneMonth": {"us-east-1": 40.0},
      "_default": {"us-west-2": 50.0}
    }
  }
})";

TEST(SnapshotLoader, MissingFileFailsUntilItAppears) {
  TempDir dir;
  const std::string path = dir.path("pricing.json");
  SnapshotLoader loader(path);  // construction reads nothing
  try {
    loader.load();
    FAIL() << "expected PricingError";
  } catch (const PricingError& e) {
    EXPECT_EQ(std::string(e.what()), "Pricing snapshot not found at " + path);
  }
  // The file appears only after the failed load; since failures are not remembered, the next
  // look-up reads it.
  dir.file("pricing.json", kDoc);
  EXPECT_EQ(loader.get_price("nat_gateway", "us-east-1"), 0.045);
}

TEST(SnapshotLoader, UnreadableOrMalformedFileFailsWithCauseAndIsReadAgain) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string content;
  };
  // Each content fails as JSON: a truncated object, a byte-order mark before the object, and no
  // bytes at all.
  const std::vector<Case> cases = {
      {"not json", "{\"prices\": "},
      {"byte-order mark", "\xEF\xBB\xBF{}"},
      {"empty file", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same file name is rewritten on each pass, and each pass makes a new loader over it.
    const std::string path = dir.file("broken.json", c.content);
    SnapshotLoader loader(path);
    try {
      loader.load();
      FAIL() << "expected PricingError";
    } catch (const PricingError& e) {
      EXPECT_THAT(e.what(), StartsWith("Failed to load pricing snapshot: "));
      // The cast succeeds only when the thrown error also carries a nested exception, and a
      // non-null nested_ptr shows that a cause was actually captured.
      const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
      ASSERT_NE(nested, nullptr) << "the underlying error is kept as the cause";
      EXPECT_NE(nested->nested_ptr(), nullptr);
    }
    // Nothing of the failure is remembered: a mended file is read next time.
    dir.file("broken.json", kDoc);
    EXPECT_EQ(loader.generated_at(), "2025-01-01T00:00:00Z");
  }

  // An empty name gives the scratch directory itself, which exists but cannot be read as a file.
  SnapshotLoader directory(dir.path(""));
  // The inner catch checks the message and rethrows, so the outer EXPECT_THROW still checks the
  // type.
  EXPECT_THROW(
      {
        try {
          directory.load();
        } catch (const PricingError& e) {
          EXPECT_THAT(e.what(), StartsWith("Failed to load pricing snapshot: "));
          EXPECT_THAT(e.what(), ::testing::HasSubstr("is a folder, not a file"));
          throw;
        }
      },
      PricingError);
}

// A price or date no snapshot can hold is refused when the file loads,
// naming where it stands and what it is; nothing is held, and rules never
// meet it. Null prices, variants that are not tables and the Bedrock
// "_meta" are not prices.
TEST(SnapshotLoader, RefusesPricesAndDatesNoSnapshotCanHold) {
  TempDir dir;
  // Builds a document from the text of a prices table and the JSON text of "generated_at", which
  // defaults to a valid date-time string.
  const auto with = [](const std::string& prices,
                       const std::string& generated_at = "\"2025-01-01T00:00:00Z\"") {
    return "{\"generated_at\": " + generated_at + ", \"prices\": " + prices + "}";
  };
  const std::string no_price =
      ", which is no price: a price is a number of US dollars from 0 to below 10,000,000";
  struct Case {
    std::string document;
    std::string problem;  // empty: loads
  };
  // The problem shows the value as JSON writes it again: 1e300 comes back as 1e+300, and text
  // keeps its quotes. 10000000 equals kMaxSnapshotPrice and is refused, while 9999999.99 just
  // below it loads, as do 0, null, text holding a number, and a date with no time.
  const std::vector<Case> cases = {
      {with(R"({"ec2_volume": {"gp2": {"us-east-1": -3000}}})"),
       R"(has prices["ec2_volume"]["gp2"]["us-east-1"] = -3000)" + no_price},
      {with(R"({"ec2_volume": {"gp2": {"us-east-1": -0.5}}})"),
       R"(has prices["ec2_volume"]["gp2"]["us-east-1"] = -0.5)" + no_price},
      {with(R"({"eip": {"_default": {"us-east-1": 1e300}}})"),
       R"(has prices["eip"]["_default"]["us-east-1"] = 1e+300)" + no_price},
      {with(R"({"eip": {"_default": {"us-east-1": 10000000}}})"),
       R"(has prices["eip"]["_default"]["us-east-1"] = 10000000)" + no_price},
      {with(R"({"eip": {"_default": {"us-east-1": "cheap"}}})"),
       R"(has prices["eip"]["_default"]["us-east-1"] = "cheap")" + no_price},
      {with(R"({"eip": {"_default": {"us-east-1": "-2"}}})"),
       R"(has prices["eip"]["_default"]["us-east-1"] = "-2")" + no_price},
      {with(R"({"eip": {"_default": {"us-east-1": "nan"}}})"),
       R"(has prices["eip"]["_default"]["us-east-1"] = "nan")" + no_price},
      {with(R"({"eip": {"_default": {"us-east-1": [1]}}})"),
       R"(has prices["eip"]["_default"]["us-east-1"] = [1])" + no_price},
      {with(R"({"eip": {"_default": {"us-east-1": true}}})"),
       R"(has prices["eip"]["_default"]["us-east-1"] = true)" + no_price},
      {with("{}", "\"yesterday\""),
       R"(has "generated_at" = "yesterday", which is not a date: it says when the snapshot was made, as an )"
       "ISO 8601 date-time such as 2026-12-13T00:00:00Z"},
      {with("{}", "7"),
       R"(has "generated_at" = 7, which is not a date: it says when the snapshot was made, as an )"
       "ISO 8601 date-time such as 2026-12-13T00:00:00Z"},
      // What a snapshot may hold.
      {with(R"({"eip": {"_default": {"us-east-1": 0, "us-west-2": "3.65", "eu-west-1": null}, "io9": 5,
                "t3.micro": {"us-east-1": 9999999.99}}})"),
       ""},
      {with(R"({"bedrock_provisioned_throughput": {"_meta": {"last_refresh": "2025-03-01T00:00:00Z"}}})",
            "null"),
       ""},
      {with("{}", "\"2025-06-01\""), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    const std::string path = dir.file("prices.json", c.document);
    SnapshotLoader loader(path);
    if (c.problem.empty()) {
      EXPECT_NO_THROW(loader.load());
      continue;
    }
    try {
      loader.load();
      ADD_FAILURE() << "loaded";
    } catch (const PricingError& e) {
      // The message is the fixed prefix, the path, one space, then the problem text.
      EXPECT_EQ(std::string(e.what()), "Failed to load pricing snapshot: " + path + " " + c.problem);
    }
    // Nothing was held, so a later call reads the file again, finds the same problem and throws
    // PricingError rather than answering.
    EXPECT_THROW(loader.get_price("eip", "us-east-1"), PricingError) << "held after a refusal";
  }
}

TEST(SnapshotLoader, RejectsNonUtf8AndNonObjectDocuments) {
  TempDir dir;
  // A lone high byte inside the string is not valid UTF-8, so the load fails with ValueError
  // before any shape check.
  SnapshotLoader latin1(dir.file("latin1.json", "{\"generated_at\": \"caf\xE9\"}"));
  EXPECT_THROW(latin1.load(), ValueError);

  // A top-level array fails with TypeError; that document stays held, so get_price throws
  // TypeError again without reading the file.
  SnapshotLoader list(dir.file("list.json", "[1, 2]"));
  EXPECT_THROW(list.load(), TypeError);
  EXPECT_THROW(list.get_price("eip", "us-east-1"), TypeError);
}

TEST(SnapshotLoader, HoldsTheFirstDocumentForItsLife) {
  TempDir dir;
  const std::string path = dir.file("pricing.json", kDoc);
  SnapshotLoader loader(path);
  // The address of the held document: after the file is removed, load returns the same object and
  // file_reads stays 1.
  const Json* first = &loader.load();
  fs::remove(path);
  EXPECT_EQ(&loader.load(), first);
  EXPECT_EQ(loader.get_price("eip", "us-east-1"), 2.0);
  EXPECT_EQ(loader.file_reads(), 1u);
}

TEST(SnapshotLoader, ConcurrentFirstLoadsReadTheFileOnce) {
  TempDir dir;
  SnapshotLoader loader(dir.file("pricing.json", kDoc));
  constexpr int kThreads = 16;
  // The barrier releases all threads together so their first loads race.
  std::barrier start(kThreads);
  // Each thread writes only its own slot, and the main thread reads the slots only after every
  // join.
  std::vector<const Json*> seen(kThreads, nullptr);
  std::vector<std::optional<double>> prices(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      seen[i] = &loader.load();
      prices[i] = loader.get_price("ec2_volume", "us-east-1", "gp3");
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(loader.file_reads(), 1u);
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(seen[i], seen[0]);
    EXPECT_EQ(prices[i], 0.08);
  }
}

TEST(SnapshotLoader, PriceLookupFallsBackToDefaultVariantOnly) {
  TempDir dir;
  SnapshotLoader loader(dir.file("pricing.json", kDoc));
  struct Case {
    const char* type;
    const char* region;
    const char* variant;
    std::optional<double> price;
    bool warns;
  };
  // A miss needs both the variant and "_default" to lack a price for the region: eip in eu-west-1
  // has no entry at all, and sa-east-1 appears in no table.
  const std::vector<Case> cases = {
      {"ec2_volume", "us-east-1", "gp3", 0.08, false},
      {"ec2_volume", "eu-west-1", "gp3", 0.11, false},         // null price: falls back
      {"ec2_volume", "us-east-1", "st1", 0.1, false},          // absent variant: falls back
      {"ec2_volume", "us-east-1", "io9", 0.1, false},          // variant that is no table
      {"ec2_volume", "ap-south-1", "gp3", 0.0, false},         // zero is a price
      {"ec2_volume", "sa-east-1", "gp3", std::nullopt, true},  // no region fallback
      {"ec2_volume", "US-EAST-1", "gp3", std::nullopt, true},  // exact names
      {"eip", "us-east-1", "_default", 2.0, false},            // whole number
      {"eip", "us-west-2", "_default", 3.65, false},           // decimal text
      {"eip", "eu-west-1", "_default", std::nullopt, true},
      {"no_such_type", "us-east-1", "x", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + "/" + c.variant + " in " + c.region);
    // A fresh capture per case, so a miss from an earlier case cannot satisfy this one.
    log::Capture capture;
    EXPECT_EQ(loader.get_price(c.type, c.region, c.variant), c.price);
    // A miss is a debug line, recorded for the scan's one grouped warning.
    const std::string line = std::string("No price found for ") + c.type + "/" + c.variant + " in " + c.region;
    EXPECT_EQ(capture.contains(spdlog::level::debug, line), c.warns);
    // A miss is never logged at warn level; the warning comes from unpriced_summary alone.
    EXPECT_FALSE(capture.contains(spdlog::level::warn, "No price found"));
  }
}

// Misses of any loader of the process are kept by (type, region) with the
// variants asked, and said in one warning line; found prices, own-price
// look-ups and "_default" stand-ins add nothing.
TEST(SnapshotLoader, MissesAreGatheredForOneWarning) {
  TempDir dir;
  SnapshotLoader loader(dir.file("pricing.json", kDoc));
  SnapshotLoader other(dir.file("empty.json", "{}"));
  // Misses from earlier tests stay in the shared record, so it is cleared before counting.
  clear_unpriced();
  EXPECT_EQ(unpriced_summary(), std::nullopt);
  // Asking three times for the same misses still leaves each variant listed once.
  for (int i = 0; i < 3; ++i) {
    loader.get_price("ec2_volume", "sa-east-1", "gp3");
    loader.get_price("ec2_volume", "sa-east-1", "io2");
    other.get_price("eip", "us-east-1");
  }
  // st1 falls back to the "_default" price in us-east-1, and the own-price look-up misses quietly,
  // so neither adds a pair.
  loader.get_price("ec2_volume", "us-east-1", "st1");
  loader.get_own_price("ec2_volume", "eu-west-1", "gp3");
  const auto pairs = unpriced_pairs();
  // Misses from both loaders land in the same record: two pairs, the ec2_volume pair holding both
  // variants asked.
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].resource_type, "ec2_volume");
  EXPECT_EQ(pairs[0].region, "sa-east-1");
  EXPECT_EQ(pairs[0].variants, (std::vector<std::string>{"gp3", "io2"}));
  EXPECT_EQ(pairs[1].resource_type, "eip");
  // The eip pair lists no variants because only "_default" was asked for.
  EXPECT_EQ(unpriced_summary(),
            "EBS volumes in sa-east-1 (gp3, io2) and Elastic IP addresses in us-east-1 have no price in the "
            "pricing snapshot: their findings have no waste figure or a stand-in price named in the finding's "
            "evidence. To price them, refresh a copy of the snapshot with `refresh_pricing_snapshot --output "
            "prices.json` and scan with `--pricing-snapshot prices.json` (README, \"Refreshing the pricing "
            "snapshot\")");
  clear_unpriced();
  EXPECT_TRUE(unpriced_pairs().empty());
}

// A person reads the warning: a reservation is named by model and term in
// words, and no key or separator of the snapshot shows.
TEST(SnapshotLoader, MissedReservationsAreNamedInWords) {
  TempDir dir;
  SnapshotLoader empty(dir.file("empty.json", "{}"));
  clear_unpriced();
  // The empty document prices nothing, so all three reservations miss under the same type and
  // region.
  empty.get_bedrock_pt_price("anthropic.claude-3-5-sonnet-20241022-v2:0", "SixMonths", "us-east-1");
  empty.get_bedrock_pt_price("amazon.titan-text-express-v1", "OneMonth", "us-east-1");
  empty.get_bedrock_pt_price("amazon.titan-text-express-v1", "TwelveMonths", "us-east-1");
  const auto summary = unpriced_summary();
  ASSERT_TRUE(summary);
  // Only the part before " have no price" is compared, since the advice that follows is checked
  // word for word in the test above.
  EXPECT_EQ(summary->substr(0, summary->find(" have no price")),
            "Bedrock provisioned throughput reservations in us-east-1 (amazon.titan-text-express-v1 on a one-month "
            "term, amazon.titan-text-express-v1 on a term of twelve months, "
            "anthropic.claude-3-5-sonnet-20241022-v2:0 on a six-month term)");
  EXPECT_EQ(summary->find('|'), std::string::npos);
  EXPECT_EQ(summary->find("price_source"), std::string::npos);
  clear_unpriced();
}

TEST(SnapshotLoader, OwnPriceNeverTakesTheDefaultStandIn) {
  TempDir dir;
  SnapshotLoader loader(dir.file("pricing.json", kDoc));
  struct Case {
    const char* type;
    const char* region;
    const char* variant;
    std::optional<double> price;
  };
  const std::vector<Case> cases = {
      {"ec2_volume", "us-east-1", "gp3", 0.08},
      {"ec2_volume", "eu-west-1", "gp3", std::nullopt},  // null: the stand-in would answer
      {"ec2_volume", "us-east-1", "st1", std::nullopt},  // absent variant
      {"ec2_volume", "us-east-1", "_default", 0.1},      // asked for by name
      {"no_such_type", "us-east-1", "x", std::nullopt},
  };
  log::Capture capture;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + "/" + c.variant + " in " + c.region);
    EXPECT_EQ(loader.get_own_price(c.type, c.region, c.variant), c.price);
  }
  // Own-price look-ups log nothing at all, not even at debug level.
  EXPECT_TRUE(capture.records().empty());
}

TEST(SnapshotLoader, MalformedTablesAndMissingMembers) {
  TempDir dir;
  SnapshotLoader prices_not_object(dir.file("a.json", R"({"prices": [], "generated_at": null})"));
  EXPECT_THROW(prices_not_object.get_price("eip", "us-east-1"), TypeError);
  // generated_at does not pass through "prices", so a null stamp still answers absent.
  EXPECT_EQ(prices_not_object.generated_at(), std::nullopt);

  SnapshotLoader type_not_object(dir.file("b.json", R"({"prices": {"eip": 3}})"));
  EXPECT_THROW(type_not_object.get_price("eip", "us-east-1"), TypeError);

  // In an empty document a look-up is a miss, not an error; the stamp reads "unknown" and the
  // Bedrock age is absent.
  SnapshotLoader empty(dir.file("c.json", "{}"));
  log::Capture capture;
  EXPECT_EQ(empty.get_price("eip", "us-east-1"), std::nullopt);
  EXPECT_TRUE(capture.contains(spdlog::level::debug, "No price found for eip/_default in us-east-1"));
  EXPECT_EQ(empty.generated_at(), "unknown");
  EXPECT_EQ(empty.bedrock_snapshot_age_days(), std::nullopt);
}

TEST(SnapshotLoader, BedrockThroughputPriceByJoinedKey) {
  TempDir dir;
  SnapshotLoader loader(dir.file("pricing.json", kDoc));
  const std::string model = "anthropic.claude-3-5-sonnet-20241022-v2:0";
  EXPECT_EQ(loader.get_bedrock_pt_price(model, "OneMonth", "us-east-1"), 40.0);
  // No "SixMonths" variant exists, so the table's "_default" answers for us-west-2.
  EXPECT_EQ(loader.get_bedrock_pt_price(model, "SixMonths", "us-west-2"), 50.0);  // "_default"
  log::Capture capture;
  // Names are compared exactly: the lower-case term misses, and the debug line shows the joined
  // key.
  EXPECT_EQ(loader.get_bedrock_pt_price(model, "onemonth", "us-east-1"), std::nullopt);
  EXPECT_TRUE(capture.contains(spdlog::level::debug, "No price found for bedrock_provisioned_throughput/" +
                                                         model + "|onemonth in us-east-1"));
}

TEST(SnapshotLoader, BedrockSectionAgeInWholeDays) {
  TempDir dir;
  // A fixed "now" keeps the day counts independent of the clock.
  const TimePoint now = parse_iso("2025-03-10T12:00:00+00:00");
  struct Case {
    const char* meta;  // the "_meta" member's JSON, or nullptr for none
    std::optional<std::int64_t> days;
  };
  // Age is floored to whole days: the fractional-second stamp lies 30 days less half a second
  // before now, which floors to 29.
  const std::vector<Case> cases = {
      {R"({"last_refresh": "2025-03-09T00:00:00Z"})", 1},       // 36 hours
      {R"({"last_refresh": "2025-03-09T13:00:00Z"})", 0},       // 23 hours
      {R"({"last_refresh": "2025-03-09T00:00:00+00:00"})", 1},  // offset form, same instant
      {R"({"last_refresh": "2025-02-08T12:00:00.5Z"})", 29},
      {R"({"last_refresh": "2025-03-11T00:00:00Z"})", 0},  // in the future
      {R"({"last_refresh": ""})", std::nullopt},
      {R"({"last_refresh": null})", std::nullopt},
      {R"({"last_refresh": "last tuesday"})", std::nullopt},
      {R"({})", std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.meta ? c.meta : "no _meta");
    // Builds a document holding only the Bedrock table, with "_meta" added when the case gives
    // one.
    std::string doc = R"({"prices": {"bedrock_provisioned_throughput": {)";
    if (c.meta) doc += std::string(R"("_meta": )") + c.meta;
    doc += "}}}";
    SnapshotLoader loader(dir.file("bedrock.json", doc));
    EXPECT_EQ(loader.bedrock_snapshot_age_days(now), c.days);
  }
  SnapshotLoader numeric(dir.file(
      "n.json", R"({"prices": {"bedrock_provisioned_throughput": {"_meta": {"last_refresh": 5}}}})"));
  // A numeric stamp is a non-empty value that is not text, so it throws TypeError rather than
  // answering absent; so does a "_meta" that is a list.
  EXPECT_THROW(numeric.bedrock_snapshot_age_days(now), TypeError);
  SnapshotLoader meta_list(
      dir.file("m.json", R"({"prices": {"bedrock_provisioned_throughput": {"_meta": []}}})"));
  EXPECT_THROW(meta_list.bedrock_snapshot_age_days(now), TypeError);
}

TEST(SnapshotLoader, DefaultPathIsTheInstalledSnapshot) {
  // Depends on the shipped file being installed relative to the test executable.
  SnapshotLoader loader;
  SnapshotLoader empty_path("");
  EXPECT_EQ(loader.path(), empty_path.path());
  EXPECT_THAT(loader.path(), ::testing::EndsWith("/share/corvane/data/pricing-snapshot.json"));
  // When the build directory is given, the path must resolve to its copy; weakly_canonical folds
  // the ".." of the installed path.
  if (const char* build_dir = std::getenv("CORVANE_BUILD_DIR")) {
    EXPECT_EQ(fs::weakly_canonical(loader.path()),
              fs::weakly_canonical(fs::path(build_dir) / "share/corvane/data/pricing-snapshot.json"));
  }
  EXPECT_TRUE(loader.load().contains("prices"));

  // A chosen file (corvane scan --pricing-snapshot) takes the default's
  // place for loaders made afterwards; an empty choice goes back.
  select_snapshot_path("/tmp/chosen-snapshot.json");
  // A choice affects only loaders made after it; the earlier loader keeps its own path.
  EXPECT_EQ(SnapshotLoader().path(), "/tmp/chosen-snapshot.json");
  EXPECT_EQ(loader.path(), installed_snapshot_path());
  // Resetting to empty restores the installed path for every later loader in the process.
  select_snapshot_path("");
  EXPECT_EQ(SnapshotLoader().path(), installed_snapshot_path());
}

// The shipped file: well formed, every price a positive number, and the
// prices the rules lean on in every region they must cover.
TEST(SnapshotLoader, ShippedSnapshotIsWellFormed) {
  SnapshotLoader loader;
  // Beyond snapshot_value_problem, the loops below demand more of the shipped file: every price a
  // number above 0, not text, null or zero.
  EXPECT_EQ(snapshot_value_problem(loader.load()), std::nullopt);
  const Json& prices = loader.load().at("prices");
  for (const auto& [type, variants] : prices.items()) {
    // ASSERT stops at the first table that is not an object, since iterating its members below
    // would not make sense.
    ASSERT_TRUE(variants.is_object()) << type;
    for (const auto& [variant, regions] : variants.items()) {
      ASSERT_TRUE(regions.is_object()) << type << "/" << variant;
      for (const auto& [region, price] : regions.items()) {
        EXPECT_TRUE(price.is_number() && price.get<double>() > 0)
            << type << "/" << variant << " in " << region;
      }
    }
  }
  const std::vector<std::string> regions = {
      "us-east-1",      "us-east-2",      "us-west-1",      "us-west-2",  "ca-central-1", "eu-west-1",
      "eu-west-2",      "eu-west-3",      "eu-central-1",   "eu-north-1", "ap-south-1",   "ap-southeast-1",
      "ap-southeast-2", "ap-northeast-1", "ap-northeast-2", "sa-east-1"};
  // Every listed region must price an Elastic IP at exactly 3.65 and have gp2 and gp3 prices, gp3
  // the cheaper.
  for (const std::string& region : regions) {
    SCOPED_TRACE(region);
    EXPECT_EQ(loader.get_price("eip", region), 3.65);
    auto gp2 = loader.get_price("ec2_volume", region, "gp2");
    auto gp3 = loader.get_price("ec2_volume", region, "gp3");
    ASSERT_TRUE(gp2 && gp3);
    EXPECT_LT(*gp3, *gp2);
  }
  // Spot checks of exact prices that rules depend on; a refreshed shipped file that changes them
  // fails here.
  EXPECT_EQ(loader.get_price("ec2_volume", "us-east-1", "gp3"), 0.08);
  EXPECT_EQ(loader.get_price("ebs_snapshot", "us-east-1"), 0.05);
  EXPECT_EQ(loader.get_price("nat_gateway", "us-east-1"), 0.045);
  EXPECT_EQ(loader.get_price("elb", "us-east-1", "alb"), 0.0225);
  EXPECT_EQ(loader.get_price("ec2_instance", "us-east-1", "m5.large"), 0.096);
  EXPECT_EQ(loader.get_price("rds_instance", "us-east-1", "db.m5.large"), 0.171);
  EXPECT_EQ(loader.get_price("cloudwatch_log_group", "us-east-1", "storage_per_gb_month"), 0.03);
}

}  // namespace
}  // namespace corvane::pricing
