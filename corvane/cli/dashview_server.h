// The dashboard's file server: a free-port probe on the loopback address and
// a small HTTP server that serves one directory to this machine's browser.
//
// Answers, one request per connection (HTTP/1.0, closed after the answer):
// - a request whose Host is not "127.0.0.1:<port>" or "localhost:<port>":
//   403, so a page the user visits cannot reach the server through a name
//   of its own that resolves here (DNS rebinding);
// - GET of a path that names a regular file of the directory: the file;
//   of anything else (nothing there, a directory, "/"): the directory's
//   index.html (the single-page fallback), never a listing or a redirect;
// - HEAD: the file's headers, or 404 without the fallback;
// - the scan file (kScanFileName) and its figures (kFiguresFileName) only
//   with the run's token as the query parameter "token", else 403;
// - other methods: 405.
// Every answer carries Content-Security-Policy "default-src 'self'" and
// X-Content-Type-Options "nosniff", and no CORS header. Nothing is logged.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace corvane::cli::dashview {

// The scan beside the application's index.html.
inline constexpr std::string_view kScanFileName = "demo_output.json";
// The scan's figures as the reports print them, beside the scan; the same
// token guards it.
inline constexpr std::string_view kFiguresFileName = "figures.json";

// No port of the probed range could be bound.
class NoAvailablePort : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The first of `start` .. `start` + `max_attempts` - 1 that a new TCP socket
// can bind on 127.0.0.1 (no socket option set; the socket is closed at
// once, so the port is free again, for anyone, when this returns). Ports
// above 65535 count as taken. Throws NoAvailablePort "No available port in
// range <first>-<last>" when none can, and std::system_error when a socket
// cannot be made at all.
int find_available_port(int start, int max_attempts = 10);

// The file-system path that the request target maps to under `directory`:
// the target cut at the first "?" and "#", percent-decoded, normalised
// ("a/../b" is "b"; ".." never climbs above the root), empty and "."
// components dropped. Absent when the decoded path holds a NUL byte. The
// result never lies outside `directory`.
std::optional<std::filesystem::path> map_request_path(const std::filesystem::path& directory,
                                                      std::string_view target);

// `text` with "%XX" escapes decoded; a "%" without two hex digits stays.
std::string percent_decode(std::string_view text);

// `text` with every byte other than RFC 3986's unreserved characters
// (letters, digits, "-", ".", "_", "~") written as "%XX" (upper-case hex).
std::string percent_encode(std::string_view text);

// What the server serves and to whom.
struct ServeOptions {
  std::filesystem::path directory;  // the serving directory; only read
  int port = 0;                     // 0: a free port the system picks
  std::string scan_token;           // the token the scan file is served for
};

// An HTTP server on 127.0.0.1, bound and listening once made. serve() runs
// the loop on the calling thread; shutdown() may be called from any other
// thread. One thread answers every request, in the order connections come.
class DashboardServer {
 public:
  // Binds and listens. Throws std::system_error when the port cannot be
  // bound (taken since it was probed) or the directory cannot be resolved.
  explicit DashboardServer(ServeOptions options);
  ~DashboardServer();
  DashboardServer(const DashboardServer&) = delete;
  DashboardServer& operator=(const DashboardServer&) = delete;

  // The port listened on.
  int port() const { return port_; }

  // Accepts and answers connections until shutdown() is asked for. An error
  // while answering ends that connection only.
  void serve();

  // Asks the loop to stop and returns once serve() has returned (at once
  // when it is not running). The listener stays open until destruction.
  void shutdown();

 private:
  void answer(int connection) const;

  ServeOptions options_;
  std::filesystem::path root_;  // the directory, symbolic links resolved
  int listener_ = -1;
  int wake_ = -1;  // eventfd that wakes the loop for shutdown
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool serving_ = false;
};

}  // namespace corvane::cli::dashview
