#include "corvane/base/work_pool.h"

#include <exception>
#include <system_error>
#include <utility>

namespace corvane {

namespace {
// The pool whose worker the current thread is, if any.
thread_local const WorkPool* current_pool = nullptr;
}  // namespace

WorkPool::WorkPool(std::size_t threads) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      if (threads_.empty()) throw;
      break;  // fewer threads than asked: those that started take every task
    }
  }
}

WorkPool::~WorkPool() {
  {
    const std::lock_guard<std::mutex> guard(mutex_);
    closing_ = true;
  }
  wake_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void WorkPool::submit(std::function<void()> task) {
  {
    const std::lock_guard<std::mutex> guard(mutex_);
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
}

bool WorkPool::on_worker_thread() const { return current_pool == this; }

void WorkPool::work() {
  current_pool = this;
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> guard(mutex_);
      wake_.wait(guard, [&] { return closing_ || !queue_.empty(); });
      if (queue_.empty()) return;  // closing, nothing left
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

void run_each(WorkPool* pool, std::size_t count, const std::function<void(std::size_t)>& task) {
  std::vector<std::exception_ptr> errors(count);
  if (pool == nullptr || pool->on_worker_thread()) {
    for (std::size_t i = 0; i < count; ++i) {
      try {
        task(i);
      } catch (...) {
        errors[i] = std::current_exception();
      }
    }
  } else {
    std::mutex mutex;
    std::condition_variable done_cv;
    std::size_t done = 0;
    const auto call = [&](std::size_t i) {
      try {
        task(i);
      } catch (...) {
        errors[i] = std::current_exception();
      }
    };
    std::size_t submitted = 0;
    try {
      for (; submitted < count; ++submitted) {
        pool->submit([&, i = submitted] {
          call(i);
          // Notify under the lock: the waiter may return, and destroy the
          // condition variable, as soon as it sees the count.
          const std::lock_guard<std::mutex> guard(mutex);
          ++done;
          done_cv.notify_one();
        });
      }
    } catch (...) {
      // Out of memory queueing: what could not be queued runs here.
      for (std::size_t i = submitted; i < count; ++i) call(i);
    }
    std::unique_lock<std::mutex> guard(mutex);
    done_cv.wait(guard, [&] { return done == submitted; });
  }
  for (auto& error : errors)
    if (error) std::rethrow_exception(error);
}

}  // namespace corvane
