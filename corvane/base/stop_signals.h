// SIGINT, SIGTERM and SIGHUP taken on one thread of their own, with sigwait,
// rather than by a handler on whichever thread the kernel picks. A handler
// may do next to nothing and cannot wait for other threads; that thread can
// take locks (the console's), so that what a stop writes last stays last.
#pragma once

#include <spawn.h>

#include <functional>

namespace corvane {

// Blocks SIGINT, SIGTERM and SIGHUP (a closed terminal, a dropped
// connection: a stop like the others) in the calling thread, and so in every
// thread started after it, and starts the thread that receives them. Call at the
// top of main, before any other thread starts; later calls do nothing. A
// stop signal the process was started with ignored stays ignored.
void receive_stop_signals_on_own_thread();

// What the receiving thread does with a stop signal while this lives: the
// latest one made holds, and the one before it comes back at its
// destruction (make and destroy them in nested scopes). `action` runs on
// the receiving thread and usually ends the process; destruction waits for
// an action under way. With no StopAction alive, the signal is delivered on
// the receiving thread as it would have been without it: an installed
// handler runs there, the default ends the process.
class StopAction {
 public:
  explicit StopAction(std::function<void(int signal)> action);
  ~StopAction();
  StopAction(const StopAction&) = delete;
  StopAction& operator=(const StopAction&) = delete;

 private:
  std::function<void(int)> previous_;
};

// While this lives, a stop signal waits: the first one that comes is kept,
// not acted on, so that what the calling thread is doing (replacing the
// files a command keeps) is finished whole. At the destruction of the last
// one alive, a stop that came meanwhile is acted on, on the destroying
// thread: the current StopAction's action runs (usually ending the process),
// else the signal is delivered as it would have been. Nestable; any thread.
class StopsHeld {
 public:
  StopsHeld();
  ~StopsHeld();
  StopsHeld(const StopsHeld&) = delete;
  StopsHeld& operator=(const StopsHeld&) = delete;
};

// posix_spawn attributes under which a child starts with the signal mask
// this process started with, not the blocked stop signals of its threads.
// Without receive_stop_signals_on_own_thread() the child keeps the spawning
// thread's mask, as posix_spawn does.
class SpawnAttributes {
 public:
  SpawnAttributes();
  ~SpawnAttributes();
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

}  // namespace corvane
