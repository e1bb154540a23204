// Runs a program as a child process with its standard output and standard
// error captured, for tests that drive a built executable as a user would.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace corvane::testing {

struct RunResult {
  int status = -1;  // exit code; 128 + signal number when killed; -1 when it never started
  std::string out;
  std::string err;  // when it never started: why
};

namespace internal {

// An unlinked temporary file open for reading and writing (close-on-exec, so
// only the child it is handed to inherits it); -1 on failure.
inline int anonymous_file() {
  std::string path = (std::filesystem::temp_directory_path() / "corvane-run-XXXXXX").string();
  const int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(path.c_str());
  return fd;
}

inline std::string read_all(int fd) {
  std::string text;
  char buffer[65536];
  for (off_t offset = 0;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    offset += n;
  }
  return text;
}

// Pointers to the texts of `texts`, ending in a null pointer: an argv or
// envp for posix_spawn. Valid while `texts` lives unchanged.
inline std::vector<char*> c_array(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace internal

namespace internal {

// Spawns `program` with standard input from /dev/null, standard output on
// `out_fd` (closed in the child when -1) and standard error on `err_fd`, and
// waits for it: its status as RunResult::status, or the reason it never
// started as RunResult::err.
inline RunResult spawn_and_wait(const std::filesystem::path& program, const std::vector<std::string>& args,
                                const std::vector<std::string>& env, int out_fd, int err_fd) {
  RunResult run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  } else {
    posix_spawn_file_actions_addclose(&actions, 1);
  }
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);

  std::vector<std::string> argv_text = {program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<std::string> env_text = env;
  std::vector<char*> argv = c_array(argv_text), envp = c_array(env_text);

  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    run.err = "cannot run " + program.string() + ": " + std::strerror(spawned);
    return run;
  }
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return run;
}

}  // namespace internal

// Runs `program` with `args` (argv[0] is `program`) in an environment made
// only of `env` ("NAME=value" entries, nothing inherited), standard input
// from /dev/null, and waits for it. Both streams go to temporary files rather
// than pipes, so a child that writes a lot to either cannot stall.
inline RunResult run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                             const std::vector<std::string>& env) {
  const int out_fd = internal::anonymous_file();
  const int err_fd = internal::anonymous_file();
  if (out_fd < 0 || err_fd < 0) {
    RunResult run;
    run.err = std::string("cannot make a temporary file: ") + std::strerror(errno);
    if (out_fd >= 0) ::close(out_fd);
    if (err_fd >= 0) ::close(err_fd);
    return run;
  }
  RunResult run = internal::spawn_and_wait(program, args, env, out_fd, err_fd);
  if (run.status != -1) {
    run.out = internal::read_all(out_fd);
    run.err = internal::read_all(err_fd);
  }
  ::close(out_fd);
  ::close(err_fd);
  return run;
}

// The same with the program's standard output on `out_fd` (a device, a
// pipe, a file the caller reads itself), or closed when `out_fd` is -1.
// Standard error is captured; RunResult::out stays empty.
inline RunResult run_program_writing_to(const std::filesystem::path& program,
                                        const std::vector<std::string>& args,
                                        const std::vector<std::string>& env, int out_fd) {
  const int err_fd = internal::anonymous_file();
  if (err_fd < 0) {
    RunResult run;
    run.err = std::string("cannot make a temporary file: ") + std::strerror(errno);
    return run;
  }
  RunResult run = internal::spawn_and_wait(program, args, env, out_fd, err_fd);
  if (run.status != -1) run.err = internal::read_all(err_fd);
  ::close(err_fd);
  return run;
}

// The environment of a user with no AWS set-up: HOME at `home` (no AWS files
// there), no instance metadata, nothing inherited from the test's own.
// A sanitizer build's settings (TSAN_OPTIONS: its suppressions, where its
// reports go) still reach the program.
inline std::vector<std::string> clean_env(const std::filesystem::path& home) {
  std::vector<std::string> env = {"HOME=" + home.string(), "PATH=/usr/bin:/bin",
                                  "AWS_EC2_METADATA_DISABLED=true",
                                  "AWS_CONFIG_FILE=" + (home / "no-config").string(),
                                  "AWS_SHARED_CREDENTIALS_FILE=" + (home / "no-credentials").string()};
  if (const char* tsan = std::getenv("TSAN_OPTIONS")) env.push_back(std::string("TSAN_OPTIONS=") + tsan);
  return env;
}

// Static keys for an account of a fake endpoint's estate; the demo account's by default.
struct FakeKeys {
  std::string access_key = "AKIADEMOESTATE000001";
  std::string secret_key = "demo-secret-for-the-local-fake-only";
};

// clean_env(home) with `keys`, every AWS request sent to `endpoint_url`, and `region`.
inline std::vector<std::string> fake_aws_env(const std::filesystem::path& home,
                                             const std::string& endpoint_url,
                                             const std::string& region = "us-east-1",
                                             const FakeKeys& keys = {}) {
  std::vector<std::string> env = clean_env(home);
  env.insert(env.end(), {"AWS_ACCESS_KEY_ID=" + keys.access_key, "AWS_SECRET_ACCESS_KEY=" + keys.secret_key,
                         "AWS_ENDPOINT_URL=" + endpoint_url, "AWS_REGION=" + region});
  return env;
}

}  // namespace corvane::testing
