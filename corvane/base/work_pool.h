// A bounded set of worker threads shared by whatever work a scan fans out
// (accounts of an organization, rule runs of an account), so that one number
// bounds how much of it is in flight.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace corvane {

// Worker threads taking tasks in the order they were submitted. `submit` is
// safe from any thread, tasks included. Tasks run to completion: the
// destructor waits for the queued ones, then joins.
class WorkPool {
 public:
  // Starts `threads` workers (at least one). When the system refuses a
  // thread, the pool keeps those that started; it throws only when none did.
  explicit WorkPool(std::size_t threads);
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // The number of worker threads running.
  std::size_t size() const { return threads_.size(); }

  // Queues `task`. An exception leaving a task ends the process
  // (std::terminate), as from any thread: catch inside the task.
  void submit(std::function<void()> task);

  // True on one of this pool's worker threads.
  bool on_worker_thread() const;

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

// Calls task(0) .. task(count - 1) and returns once every call has returned:
// on `pool` when given, at most pool->size() at once; without one (or when
// called from one of the pool's own threads, where waiting could starve the
// pool) one after the other on the calling thread, in index order. Every call
// is made even when another throws; the exception of the lowest index is
// then rethrown.
void run_each(WorkPool* pool, std::size_t count, const std::function<void(std::size_t)>& task);

}  // namespace corvane
