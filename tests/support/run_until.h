// Runs a program until a moment it must reach, then sends it a stop signal:
// for tests of what a stop leaves behind.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/run_program.h"

namespace corvane::testing {

// What a program run until `signal` was sent said and how it ended.
struct Stopped {
  bool signalled = false;  // the event came before the program ended
  int status = -1;         // the exit status; 128 + n when killed by signal n
  std::string err;
};

// Runs `program` with `args` (standard output to /dev/null) and sends it
// `signal` when the event comes: a line of standard error starting with
// `line`, or each of `created` in turn made in `folder` (names starting so,
// as inotify tells; `events` says what counts, IN_OPEN for an open), then
// runs `after_signal`. Bounded by the event or the program's end, never by a
// sleep.
inline Stopped run_until(const std::filesystem::path& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& env, int signal, const std::string& line,
                         const std::filesystem::path& folder = {}, std::vector<std::string> created = {},
                         const std::function<void()>& after_signal = {},
                         std::uint32_t events = IN_CREATE) {
  Stopped stopped;
  const int watch = ::inotify_init1(IN_CLOEXEC);
  if (watch < 0 || (!folder.empty() && ::inotify_add_watch(watch, folder.c_str(), events) < 0))
    return stopped;
  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return stopped;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::vector<std::string> argv_text = {program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<std::string> env_text = env;
  auto argv = internal::c_array(argv_text), envp = internal::c_array(env_text);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(err_pipe[1]);
  if (spawned != 0) return stopped;

  const auto send = [&] {
    stopped.signalled = ::kill(pid, signal) == 0;
    if (after_signal) after_signal();
  };
  std::size_t line_start = 0;
  for (bool open = true; open;) {
    pollfd fds[2] = {{err_pipe[0], POLLIN, 0}, {watch, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents & POLLIN) {
      alignas(inotify_event) char buffer[4096];
      const ssize_t n = ::read(watch, buffer, sizeof buffer);
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (!created.empty() && event->len > 0 && std::string(event->name).starts_with(created.front()))
          created.erase(created.begin());
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
      if (!folder.empty() && created.empty() && !stopped.signalled) send();
    }
    if (fds[0].revents & (POLLIN | POLLHUP)) {
      char buffer[4096];
      const ssize_t n = ::read(err_pipe[0], buffer, sizeof buffer);
      if (n <= 0) open = false;
      if (n > 0) stopped.err.append(buffer, static_cast<std::size_t>(n));
      for (std::size_t end; (end = stopped.err.find('\n', line_start)) != std::string::npos;
           line_start = end + 1)
        if (!line.empty() && !stopped.signalled && stopped.err.compare(line_start, line.size(), line) == 0)
          send();
    }
  }
  ::close(err_pipe[0]);
  ::close(watch);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  stopped.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return stopped;
}

}  // namespace corvane::testing
