#include "corvane/cli/dashview.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "corvane/base/stop_signals.h"
#include "corvane/cli/dashview_server.h"
#include "corvane/cli/theme.h"

extern char** environ;

namespace corvane::cli::dashview {
namespace {

namespace fs = std::filesystem;

constexpr int kPortAttempts = 10;
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// A path as the user gave it, made safe for console markup: control
// characters become "?", brackets are escaped.
std::string shown(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return escape(out);
}

std::system_error system_error(const std::string& what) {
  return std::system_error(errno, std::generic_category(), what);
}

// Turns the stop signals into bytes on a pipe, from construction to
// destruction, so that every phase can look for a stop request and the
// wait can block on it. The previous dispositions come back afterwards.
class StopSignals {
 public:
  StopSignals() {
    if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) throw system_error("Cannot make a pipe");
    write_end_ = pipe_[1];
    struct sigaction action {};
    action.sa_handler = &StopSignals::on_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(kStopSignals); ++i)
      ::sigaction(kStopSignals[i], &action, &previous_[i]);
  }
  ~StopSignals() {
    for (std::size_t i = 0; i < std::size(kStopSignals); ++i)
      ::sigaction(kStopSignals[i], &previous_[i], nullptr);
    write_end_ = -1;
    ::close(pipe_[0]);
    ::close(pipe_[1]);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // True when a stop signal has come.
  bool requested() const { return wait_for(0); }
  // Blocks until a stop signal comes.
  void wait() const {
    while (!wait_for(-1)) {
    }
  }

 private:
  bool wait_for(int timeout_ms) const {
    pollfd fd{pipe_[0], POLLIN, 0};
    return ::poll(&fd, 1, timeout_ms) > 0 && (fd.revents & POLLIN);
  }
  static void on_signal(int signal) {
    const int saved = errno;
    const char byte = static_cast<char>(signal);
    if (write_end_ >= 0) [[maybe_unused]]
      auto written = ::write(write_end_, &byte, 1);
    errno = saved;
  }

  static inline volatile sig_atomic_t write_end_ = -1;
  int pipe_[2] = {-1, -1};
  struct sigaction previous_[std::size(kStopSignals)]{};
};

// The per-user temporary area; throws std::runtime_error naming the folder
// the environment gave when it is not one.
// The first of TMPDIR, TMP, TEMP and TEMPDIR that is set and not empty
// names it (an empty one is not set, as for mktemp); none: /tmp.
fs::path temporary_area() {
  std::string named = "the temporary folder";
  fs::path area = "/tmp";
  for (const char* variable : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
    if (const char* value = std::getenv(variable); value != nullptr && *value != '\0') {
      named = std::string(variable) + "=" + value;
      area = value;
      break;
    }
  }
  std::error_code ec;
  if (fs::is_directory(area, ec)) return area;
  if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
  throw std::runtime_error("Cannot make the dashboard's temporary folder: " + named +
                           " is not a usable folder (" + ec.message() + ")");
}

// A directory removed with all its content when this goes out of scope.
class TemporaryDirectory {
 public:
  TemporaryDirectory() {
    const fs::path area = temporary_area();
    std::string pattern = (area / "corvane-browser-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
      throw system_error("Cannot make a directory in " + area.string());
    path_ = pattern;
  }
  ~TemporaryDirectory() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The server's loop on its own thread; stopped and joined on destruction.
class ServingThread {
 public:
  explicit ServingThread(DashboardServer& server) : server_(server), thread_([this] { server_.serve(); }) {}
  ~ServingThread() {
    server_.shutdown();
    thread_.join();
  }
  ServingThread(const ServingThread&) = delete;
  ServingThread& operator=(const ServingThread&) = delete;

 private:
  DashboardServer& server_;
  std::thread thread_;
};

std::string new_token() {
  unsigned char bytes[16];
  for (std::size_t got = 0; got < sizeof bytes;) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw system_error("Cannot read random bytes");
    got += static_cast<std::size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string token;
  for (const unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

// Copies the application's tree into `to`, which exists. Files and
// subdirectories keep their permission bits, files their modification
// times; symbolic links are followed for files.
void copy_application(const fs::path& from, const fs::path& to) {
  for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path target = to / fs::relative(it->path(), from);
    const auto status = fs::status(it->path());
    if (fs::is_directory(status)) {
      if (it->is_symlink()) continue;
      fs::create_directory(target);
      fs::permissions(target, status.permissions());
    } else if (fs::is_regular_file(status)) {
      fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing);
      fs::last_write_time(target, fs::last_write_time(it->path()));
    }
  }
}

// Writes the scan as `path`, readable by the user alone, with the source's
// modification time; a file of that name from the application goes first.
void write_scan_copy(const fs::path& path, const std::string& text, const std::string& source) {
  fs::remove(path);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw system_error("Cannot write " + path.string());
  const char* data = text.data();
  for (std::size_t left = text.size(); left > 0;) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const auto error = system_error("Cannot write " + path.string());
      ::close(fd);
      throw error;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  struct stat st {};
  if (::fchmod(fd, 0600) != 0 || ::stat(source.c_str(), &st) != 0) {
    const auto error = system_error("Cannot write " + path.string());
    ::close(fd);
    throw error;
  }
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ::futimens(fd, times);
  ::close(fd);
}

// Asks the desktop to open `target`, without a shell; the outcome is not
// waited for (the child is reaped when this process ends).
void open_in_browser(const std::string& target) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (const int fd : {0, 1, 2})
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  std::string program = "xdg-open";
  std::string argument = target;
  char* argv[] = {program.data(), argument.data(), nullptr};
  const SpawnAttributes attributes;
  pid_t pid = 0;
  posix_spawnp(&pid, program.c_str(), &actions, attributes.get(), argv, environ);
  posix_spawn_file_actions_destroy(&actions);
}

}  // namespace

const fs::path& DASHBOARD_DIST() {
  static const fs::path dist = [] {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    const fs::path base = ec ? fs::current_path(ec) : exe.parent_path();
    return fs::weakly_canonical(base / ".." / "share" / "corvane" / "dashboard_dist", ec);
  }();
  return dist;
}

std::string dashboard_address(int port, const std::string& input_file, const std::string& token) {
  return "http://127.0.0.1:" + std::to_string(port) +
         "?embedded=1&name=" + percent_encode(fs::path(input_file).filename().string()) + "&token=" + token;
}

int run_browser(const BrowserOptions& options, Console& console) {
  const std::string& input_file = options.input_file;
  const std::string& text = options.scan_text;
  std::error_code ec;
  // Errors reach the caller, which says them as every command does.
  const fs::path dist = options.dashboard_dist.empty() ? DASHBOARD_DIST() : options.dashboard_dist;
  if (!fs::is_regular_file(dist / "index.html", ec))
    throw std::runtime_error(
        "Dashboard assets not found. Run scripts/bundle_dashboard.sh to build and bundle the dashboard.");

  // From here on a stop request is caught, so the directory is always removed.
  const StopSignals stop;
  PhaseState state;
  const auto reached = [&](Phase phase) {
    if (options.on_phase) options.on_phase(phase, state);
    if (!stop.requested()) return false;
    console.print("\n[muted]Shutting down...[/muted]");
    return true;
  };
  const TemporaryDirectory directory;  // made for the user alone (0700), and kept so
  state.directory = directory.path();
  if (reached(Phase::kDirectoryMade)) return 0;

  copy_application(dist, state.directory);
  write_scan_copy(state.directory / kScanFileName, text, input_file);
  if (options.figures_for) {
    std::string figures;
    try {
      figures = options.figures_for(text);
    } catch (const std::exception&) {
      figures.clear();  // not an envelope this program can read: the page shows the scan as it stands
    }
    if (!figures.empty()) write_scan_copy(state.directory / kFiguresFileName, figures, input_file);
  }
  if (reached(Phase::kFilesCopied)) return 0;

  state.port = find_available_port(options.port, kPortAttempts);  // throws: no free port, or no socket at all
  if (state.port != options.port)
    console.print("[warning]Warning:[/warning] Port " + std::to_string(options.port) +
                  " is occupied, using " + std::to_string(state.port) +
                  ". Dashboard localStorage history from port " + std::to_string(options.port) +
                  " will not be available.");
  if (reached(Phase::kPortChosen)) return 0;

  const std::string token = new_token();
  DashboardServer server({.directory = state.directory, .port = state.port, .scan_token = token});
  const ServingThread serving(server);
  state.address = dashboard_address(state.port, input_file, token);
  console.print(branded_header(options.version, "dashboard browser"));
  console.print("Serving [info]" + shown(input_file) + "[/info] at [heading]" + state.address + "[/heading]");
  console.print("[muted]Press Ctrl+C to stop[/muted]");
  if (reached(Phase::kServing)) return 0;

  if (!options.no_open) open_in_browser(state.address);
  if (reached(Phase::kBrowserAsked)) return 0;

  stop.wait();
  console.print("\n[muted]Shutting down...[/muted]");
  return 0;
}

}  // namespace corvane::cli::dashview
