/*
 * Checks WorkPool and run_each together: calls run inline and in index order without a pool; on a
 * pool each index runs exactly once, with as many at once as there are threads and never more;
 * every call is made and the lowest failing index's exception wins; a batch started from a worker
 * runs inline; and the destructor drains what is queued. Gauge counts concurrent calls under one
 * mutex, and its waits are bounded so that a broken pool fails the test instead of hanging it.
 */
#include "corvane/base/work_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace corvane {
namespace {

// Counts the calls running at once and the most seen.
struct Gauge {
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;
  int most = 0;

  // The peak is updated under the same lock as the count, so `most` is the highest number of calls
  // that were ever inside together; notify_all wakes any wait_for_running caller to recheck.
  void enter() {
    const std::lock_guard<std::mutex> guard(mutex);
    most = std::max(most, ++running);
    changed.notify_all();
  }
  void leave() {
    const std::lock_guard<std::mutex> guard(mutex);
    --running;
    changed.notify_all();
  }
  // Waits (bounded, so a broken pool fails instead of hanging) until `n`
  // have run at once.
  bool wait_for_running(int n) {
    std::unique_lock<std::mutex> guard(mutex);
    return changed.wait_for(guard, std::chrono::seconds(20), [&] { return most >= n; });
  }
};

TEST(WorkPool, WithoutAPoolEveryCallRunsOnTheCallingThreadInOrder) {
  std::vector<std::size_t> order;
  const auto caller = std::this_thread::get_id();
  run_each(nullptr, 4, [&](std::size_t i) {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    order.push_back(i);
  });
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3}));
}

TEST(WorkPool, RunsEveryIndexOnceAndNeverMoreAtOnceThanItHasThreads) {
  WorkPool pool(3);
  ASSERT_EQ(pool.size(), 3u);
  Gauge gauge;
  std::vector<std::atomic<int>> calls(12);
  run_each(&pool, calls.size(), [&](std::size_t i) {
    gauge.enter();
    // The first three meet before any leaves: the pool really runs three at once.
    if (i < 3) {
      EXPECT_TRUE(gauge.wait_for_running(3));
    }
    ++calls[i];
    gauge.leave();
  });
  for (const auto& count : calls) EXPECT_EQ(count.load(), 1);
  // Three shows both halves of the claim: three calls did meet, and no fourth ever joined them on
  // a three-thread pool.
  EXPECT_EQ(gauge.most, 3);
  EXPECT_EQ(gauge.running, 0);
}

TEST(WorkPool, EveryCallIsMadeAndTheLowestFailingIndexIsRethrown) {
  WorkPool pool(2);
  for (WorkPool* target : {static_cast<WorkPool*>(nullptr), &pool}) {
    SCOPED_TRACE(target == nullptr ? "inline" : "pool");
    std::atomic<int> made{0};
    try {
      run_each(target, 6, [&](std::size_t i) {
        ++made;
        // Two indices throw. On the pool, index 4 may finish before index 2, yet "failed 2" is
        // expected, so the choice of exception follows the index and not the order of completion.
        if (i == 4 || i == 2) throw std::runtime_error("failed " + std::to_string(i));
      });
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "failed 2");
    }
    EXPECT_EQ(made.load(), 6);
  }
}

TEST(WorkPool, ANestedBatchFromAWorkerRunsInlineInsteadOfStarvingThePool) {
  // The inner run_each sees on_worker_thread() and runs inline. Queueing the inner calls behind
  // the only worker and then waiting on them would block that worker forever.
  WorkPool pool(1);  // one worker: waiting on it from itself would never end
  std::vector<std::string> seen;
  std::mutex mutex;
  run_each(&pool, 2, [&](std::size_t outer) {
    EXPECT_TRUE(pool.on_worker_thread());
    run_each(&pool, 2, [&](std::size_t inner) {
      const std::lock_guard<std::mutex> guard(mutex);
      seen.push_back(std::to_string(outer) + "." + std::to_string(inner));
    });
  });
  // Inner calls run inline and in index order inside each outer call, and the single worker takes
  // the outer calls in turn, so the order is fully fixed.
  EXPECT_EQ(seen, (std::vector<std::string>{"0.0", "0.1", "1.0", "1.1"}));
  // The test thread was never a worker, so the thread_local marker is unset here.
  EXPECT_FALSE(pool.on_worker_thread());
}

TEST(WorkPool, TheDestructorRunsWhatIsStillQueued) {
  std::atomic<int> ran{0};
  {
    WorkPool pool(1);
    // The single worker may not have started any of the five tasks before the scope ends. The
    // worker only leaves its loop once the queue is empty, so the count is still five.
    for (int i = 0; i < 5; ++i) pool.submit([&] { ++ran; });
  }
  EXPECT_EQ(ran.load(), 5);
}

}  // namespace
}  // namespace corvane
