#include "corvane/base/stop_signals.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <utility>

namespace corvane {

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Never destroyed: the receiving thread may still wake while the process
// runs its exit handlers.
struct Receiver {
  std::mutex mutex;
  std::function<void(int)> action;  // guarded by mutex
  int holds = 0;                    // guarded by mutex: StopsHeld alive
  int held_signal = 0;              // guarded by mutex: the first stop that came while held
  sigset_t start_mask;              // written once, before `started`
  std::atomic<bool> started{false};
};

Receiver& receiver() {
  static Receiver* const instance = new Receiver;
  return *instance;
}

// The signal as the process would have had it without the receiving
// thread: unblocked here for the moment it is raised on this thread.
void deliver_here(int signal) {
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(signal);
  ::pthread_sigmask(SIG_BLOCK, &one, nullptr);
}

void receive(sigset_t taken) {
  Receiver& r = receiver();
  for (;;) {
    int signal = 0;
    if (::sigwait(&taken, &signal) != 0) continue;
    std::unique_lock<std::mutex> lock(r.mutex);
    if (r.holds > 0) {
      if (r.held_signal == 0) r.held_signal = signal;
      continue;
    }
    if (r.action) {
      r.action(signal);
      continue;
    }
    lock.unlock();
    deliver_here(signal);
  }
}

}  // namespace

void receive_stop_signals_on_own_thread() {
  Receiver& r = receiver();
  if (r.started.load(std::memory_order_acquire)) return;
  sigset_t taken;
  sigemptyset(&taken);
  for (const int signal : kStopSignals) {
    struct sigaction current {};
    ::sigaction(signal, nullptr, &current);
    // Blocked, an ignored signal would still reach sigwait.
    if (current.sa_handler != SIG_IGN) sigaddset(&taken, signal);
  }
  ::pthread_sigmask(SIG_BLOCK, &taken, &r.start_mask);
  r.started.store(true, std::memory_order_release);
  if (::sigisemptyset(&taken)) return;  // all ignored: nothing to wait for
  std::thread(receive, taken).detach();
}

StopAction::StopAction(std::function<void(int signal)> action) {
  Receiver& r = receiver();
  const std::lock_guard<std::mutex> lock(r.mutex);
  previous_ = std::exchange(r.action, std::move(action));
}

StopAction::~StopAction() {
  Receiver& r = receiver();
  const std::lock_guard<std::mutex> lock(r.mutex);
  r.action = std::move(previous_);
}

StopsHeld::StopsHeld() {
  Receiver& r = receiver();
  const std::lock_guard<std::mutex> lock(r.mutex);
  ++r.holds;
}

StopsHeld::~StopsHeld() {
  Receiver& r = receiver();
  std::unique_lock<std::mutex> lock(r.mutex);
  if (--r.holds > 0 || r.held_signal == 0) return;
  const int signal = std::exchange(r.held_signal, 0);
  if (r.action) {
    r.action(signal);
    return;
  }
  lock.unlock();
  deliver_here(signal);
}

SpawnAttributes::SpawnAttributes() {
  ::posix_spawnattr_init(&attributes_);
  const Receiver& r = receiver();
  if (!r.started.load(std::memory_order_acquire)) return;
  ::posix_spawnattr_setsigmask(&attributes_, &r.start_mask);
  ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK);
}

SpawnAttributes::~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }

}  // namespace corvane
