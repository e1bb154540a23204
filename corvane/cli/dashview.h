// `corvane dashboard`: a saved scan opened in the dashboard web application,
// served to this machine's browser from a private temporary copy.
//
// The dashboard address is
//   http://127.0.0.1:<port>?embedded=1&name=<file name>&token=<token>
// with the scan file's last path component percent-encoded as `name` and a
// random token, new for each run, that the server asks for before it hands
// out the scan (dashview_server.h); the page passes it on when it loads
// demo_output.json.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "corvane/cli/console.h"

namespace corvane::cli::dashview {

// The port tried first unless another is asked for.
inline constexpr int DEFAULT_PORT = 6420;

// The installed dashboard application: share/corvane/dashboard_dist beside
// the running executable's bin directory, symbolic links resolved (the
// build tree is laid out the same way). Fixed on first use.
const std::filesystem::path& DASHBOARD_DIST();

// The moments at which a stop request (SIGINT, SIGTERM, SIGHUP) is acted on
// before the wait; the wait itself acts on it at once.
enum class Phase { kDirectoryMade, kFilesCopied, kPortChosen, kServing, kBrowserAsked };

// What exists at a phase; later members are empty or zero before their phase.
struct PhaseState {
  std::filesystem::path directory;  // the temporary serving directory
  int port = 0;
  std::string address;  // the dashboard address
};

struct BrowserOptions {
  std::string input_file;                // the scan file, as the user gave it
  int port = DEFAULT_PORT;               // the first port to try; the next nine follow
  bool no_open = false;                  // true: no browser is asked to open the address
  std::string version;                   // shown in the header line
  std::filesystem::path dashboard_dist;  // empty: DASHBOARD_DIST()
  // The scan file's text, read and verified by the caller (the command reads
  // it once, as report does: a pipe can be read once); served as it is.
  std::string scan_text;
  // The figures the page shows as the reports print them, made from the
  // scan file's text and served beside it as kFiguresFileName (with the
  // same token). Unset, or failing for a file that is no scan envelope:
  // no such file, and the page makes do with the scan alone.
  std::function<std::string(const std::string& scan_text)> figures_for;
  // Called at each phase, on the calling thread (tests stop the command there).
  std::function<void(Phase, const PhaseState&)> on_phase;
};

// Checks the application, copies it and the scan text into a new temporary
// directory ("corvane-browser-" and a random suffix in the per-user
// temporary area; 0700, the scan copy 0600), serves it on the first free
// port of `port` .. `port` + 9 on one background thread, prints the
// address, opens the browser unless told not to, and waits for SIGINT,
// SIGTERM or SIGHUP. A stop request at any moment once the directory exists
// prints "Shutting down...", stops the server and removes the directory;
// the result is then 0. What stops it throws, for
// the caller to say as every command says its errors, leaving nothing
// behind: std::runtime_error "Dashboard assets not found. ..." or "No
// available port in range A-B"; std::system_error for a listener that
// cannot be bound or a copy that fails.
// One call at a time per process (it owns the stop signals while it runs).
int run_browser(const BrowserOptions& options, Console& console);

// The dashboard address for `port`, the scan file `input_file` and `token`.
std::string dashboard_address(int port, const std::string& input_file, const std::string& token);

}  // namespace corvane::cli::dashview
