/*
 * Checks PricingClient against a small snapshot written to a scratch file. The tests cover when
 * the live lookup runs, counted by its debug line in a log capture, and what the cache keeps. They
 * also cover how snapshot load errors surface and that eight threads looking up at once all get
 * the snapshot's prices.
 */
#include "corvane/pricing/pricing_client.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/base/errors.h"
#include "corvane/base/log.h"
#include "corvane/pricing/pricing_test_support.h"

namespace corvane::pricing {
namespace {

using testing::NullSession;
using testing::SnapshotFile;

// ec2_volume has its own gp3 price and a "_default" fallback; eip prices only "_default", at 0.0,
// to show that zero counts as a found price.
const char* const kDoc = R"({"prices": {
  "ec2_volume": {"gp3": {"us-east-1": 0.08}, "_default": {"us-east-1": 0.1}},
  "eip": {"_default": {"us-east-1": 0.0}}
}})";

const char* const kLiveLine = "Live pricing lookup for ";

// Counts debug records that begin with the live-lookup prefix, one per cache miss on a client that
// tries the live lookup.
std::size_t live_lines(const log::Capture& capture) {
  std::size_t n = 0;
  for (const auto& r : capture.records()) {
    if (r.level == spdlog::level::debug && r.message.rfind(kLiveLine, 0) == 0) ++n;
  }
  return n;
}

TEST(PricingClient, LiveLookupOnlyOnlineWithASessionAndOnlyOnCacheMiss) {
  SnapshotFile file(kDoc);
  NullSession session;
  {
    PricingClient online(&session, false, file.path());
    log::Capture capture;
    EXPECT_EQ(online.get_price("ec2_volume", "us-east-1", "gp3"), 0.08);
    ASSERT_EQ(live_lines(capture), 1u);
    EXPECT_TRUE(capture.contains(spdlog::level::debug,
                                 "Live pricing lookup for ec2_volume/gp3 in us-east-1 — returning None "
                                 "(Phase 1 stub, snapshot fallback active)"));
    EXPECT_EQ(online.get_price("ec2_volume", "us-east-1", "gp3"), 0.08);
    // Attributes are no part of the key: a hit again.
    EXPECT_EQ(online.get_price("ec2_volume", "us-east-1", "gp3", Json{{"iops", 3000}}), 0.08);
    EXPECT_EQ(live_lines(capture), 1u);
  }
  PricingClient offline(&session, true, file.path());
  PricingClient without_session(nullptr, false, file.path());
  for (const PricingClient* client : {&offline, &without_session}) {
    log::Capture capture;
    EXPECT_EQ(client->get_price("ec2_volume", "us-east-1", "gp3"), 0.08);
    EXPECT_EQ(live_lines(capture), 0u);
  }
}

TEST(PricingClient, CachesFoundPricesUnderTheVariantAskedFor) {
  SnapshotFile file(kDoc);
  NullSession session;
  PricingClient client(&session, false, file.path());
  log::Capture capture;
  // "_default" answers for st1 and is cached as st1; 0.0 is a found price.
  EXPECT_EQ(client.get_price("ec2_volume", "us-east-1", "st1"), 0.1);
  EXPECT_EQ(client.get_price("ec2_volume", "us-east-1", "st1"), 0.1);
  EXPECT_EQ(client.get_price("eip", "us-east-1"), 0.0);
  EXPECT_EQ(client.get_price("eip", "us-east-1"), 0.0);
  // Two misses, st1 and the eip default; the repeated calls are cache hits and log nothing.
  EXPECT_EQ(live_lines(capture), 2u);

  // A miss is never cached: the snapshot is asked, and notes it, every time.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(client.get_price("eip", "eu-north-1"), std::nullopt);
  // eu-north-1 has no eip entry, so each call misses the cache again and adds a live line: 2 + 2 =
  // 4.
  EXPECT_EQ(live_lines(capture), 4u);
  std::size_t misses = 0;
  for (const auto& r : capture.records()) {
    if (r.message == "No price found for eip/_default in eu-north-1") ++misses;
  }
  EXPECT_EQ(misses, 2u);
}

TEST(PricingClient, SnapshotErrorsSurfaceAtFirstLookupAndAreNotCached) {
  // The constructor reads nothing, so the missing file shows only at get_price; nothing is loaded
  // or cached, so the second call throws the same error.
  PricingClient client(nullptr, false, "/nonexistent/corvane/pricing-snapshot.json");
  for (int i = 0; i < 2; ++i) {
    try {
      client.get_price("eip", "us-east-1");
      FAIL() << "expected PricingError";
    } catch (const PricingError& e) {
      EXPECT_EQ(std::string(e.what()),
                "Pricing snapshot not found at /nonexistent/corvane/pricing-snapshot.json");
    }
  }
}

TEST(PricingClient, SharedByManyThreads) {
  SnapshotFile file(kDoc);
  PricingClient client(nullptr, true, file.path());
  std::vector<std::thread> threads;
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        // i % 3 cycles gp3, gp2, io2; only gp3 has its own price (0.08), the other two fall back
        // to "_default" (0.1). The client is offline, so no live lookup runs.
        const char* variant = (i % 3 == 0) ? "gp3" : (i % 3 == 1 ? "gp2" : "io2");
        double expected = (i % 3 == 0) ? 0.08 : 0.1;
        // Each thread counts into its own slot of wrong, so the counters need no lock.
        if (client.get_price("ec2_volume", "us-east-1", variant) != expected) ++wrong[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int w : wrong) EXPECT_EQ(w, 0);
}

}  // namespace
}  // namespace corvane::pricing
