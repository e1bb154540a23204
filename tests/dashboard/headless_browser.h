// Headless Chromium driven through the DevTools protocol over its pipe
// (--remote-debugging-pipe: JSON messages ended by a NUL byte, read from
// the browser's descriptor 4 and written to its descriptor 3). One page;
// every request, console message, log entry and uncaught exception of the
// page is recorded, so a test can tell what the page asked for and whether
// anything failed. Every wait is for a message of the browser, never a
// clock.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvane/base/json.h"
#include "tests/support/run_program.h"

namespace corvane::testing {

inline constexpr const char* kChromium = "/usr/bin/chromium";

class HeadlessBrowser {
 public:
  // Starts the browser with its profile in `profile_dir` and opens one
  // blank page of `width` x `height` CSS pixels. Names resolve to nothing,
  // so no request can reach another machine. Throws std::runtime_error when
  // the browser cannot be started or does not answer.
  HeadlessBrowser(const std::filesystem::path& profile_dir, int width = 1400, int height = 1000) {
    int to_browser[2], from_browser[2];
    if (::pipe2(to_browser, O_CLOEXEC) != 0 || ::pipe2(from_browser, O_CLOEXEC) != 0)
      throw std::runtime_error("cannot make pipes");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const std::string log = (profile_dir / "browser.log").string();
    std::filesystem::create_directories(profile_dir);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, to_browser[0], 3);
    posix_spawn_file_actions_adddup2(&actions, from_browser[1], 4);
    std::vector<std::string> args = {kChromium,
                                     "--headless",
                                     "--no-sandbox",
                                     "--disable-gpu",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--disable-quic",
                                     "--hide-scrollbars",
                                     "--remote-debugging-pipe",
                                     "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
                                     "--user-data-dir=" + (profile_dir / "profile").string(),
                                     "about:blank"};
    std::vector<std::string> env = {"HOME=" + profile_dir.string(), "PATH=/usr/bin:/bin"};
    std::vector<char*> argv = internal::c_array(args), envp = internal::c_array(env);
    // Its own process group: the helpers it starts end with it, before the
    // test removes the profile they write to.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    const int spawned = posix_spawn(&pid_, kChromium, &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_browser[0]);
    ::close(from_browser[1]);
    write_fd_ = to_browser[1];
    read_fd_ = from_browser[0];
    if (spawned != 0) throw std::runtime_error("cannot start " + std::string(kChromium));

    const Json target = call("Target.createTarget", {{"url", "about:blank"}});
    const Json attached =
        call("Target.attachToTarget", {{"targetId", target["targetId"]}, {"flatten", true}});
    session_ = attached["sessionId"].get<std::string>();
    for (const char* domain : {"Page.enable", "Runtime.enable", "Network.enable", "Log.enable"})
      call(domain, Json::object(), session_);
    call("Emulation.setDeviceMetricsOverride",
         {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", false}}, session_);
  }

  ~HeadlessBrowser() {
    if (write_fd_ >= 0) ::close(write_fd_);
    if (read_fd_ >= 0) ::close(read_fd_);
    if (pid_ > 0) {
      ::kill(-pid_, SIGTERM);
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
      ::kill(-pid_, SIGKILL);  // any helper still running
    }
  }
  HeadlessBrowser(const HeadlessBrowser&) = delete;
  HeadlessBrowser& operator=(const HeadlessBrowser&) = delete;

  // Opens `url` and returns once its load event has fired.
  void open(const std::string& url) {
    const std::size_t from = events_.size();
    const Json navigation = call("Page.navigate", {{"url", url}}, session_);
    if (navigation.contains("errorText"))
      throw std::runtime_error(url + ": " + navigation["errorText"].dump());
    // The load event that follows this navigation's commit, not an earlier page's.
    const std::size_t committed = wait_for_event(from, [&](const Json& event) {
      return event["method"] == "Page.frameNavigated" &&
             event["params"]["frame"].value("loaderId", "") == navigation.value("loaderId", "");
    });
    wait_for_event(committed + 1, [](const Json& event) { return event["method"] == "Page.loadEventFired"; });
  }

  // The value of `expression` in the page (a promise is awaited). Throws
  // std::runtime_error with the page's description when it throws.
  Json evaluate(const std::string& expression) {
    const Json reply =
        call("Runtime.evaluate",
             {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}}, session_);
    if (reply.contains("exceptionDetails"))
      throw std::runtime_error("the page threw: " + compact_dumps(reply["exceptionDetails"]));
    return reply["result"].value("value", Json());
  }

  // Waits (on the page's own events) until document.body's data-state is
  // no longer "loading"; returns it.
  std::string wait_until_settled() {
    return evaluate(R"(new Promise((resolve) => {
      const settled = () => document.body && document.body.dataset.state !== "loading";
      if (settled()) return resolve(document.body.dataset.state);
      new MutationObserver((_, observer) => {
        if (settled()) { observer.disconnect(); resolve(document.body.dataset.state); }
      }).observe(document.documentElement, {attributes: true, subtree: true, childList: true});
    }))")
        .get<std::string>();
  }

  // The live document as HTML, what --dump-dom prints.
  std::string dom() { return evaluate("document.documentElement.outerHTML").get<std::string>(); }

  // A PNG of the page: the viewport, or the whole page when `full_page`.
  std::string screenshot(bool full_page = false) {
    Json params = {{"format", "png"}};
    if (full_page) params["captureBeyondViewport"] = true;
    if (full_page) {
      const Json metrics = call("Page.getLayoutMetrics", Json::object(), session_);
      const Json& size = metrics["cssContentSize"];
      params["clip"] = {
          {"x", 0}, {"y", 0}, {"width", size["width"]}, {"height", size["height"]}, {"scale", 1}};
    }
    return base64_decode(call("Page.captureScreenshot", params, session_)["data"].get<std::string>());
  }

  // Every URL the page requested, in order.
  std::vector<std::string> requested_urls() const {
    std::vector<std::string> urls;
    for (const auto& event : events_)
      if (event["method"] == "Network.requestWillBeSent") urls.push_back(event["params"]["request"]["url"]);
    return urls;
  }

  // Console errors and warnings, log entries of level error or warning, and
  // uncaught exceptions, one line each.
  std::vector<std::string> problems() const {
    std::vector<std::string> found;
    for (const auto& event : events_) {
      const std::string method = event["method"];
      const Json& params = event["params"];
      if (method == "Runtime.exceptionThrown") found.push_back("exception: " + compact_dumps(params));
      if (method == "Runtime.consoleAPICalled" && (params["type"] == "error" || params["type"] == "warning"))
        found.push_back("console: " + compact_dumps(params["args"]));
      if (method == "Log.entryAdded" &&
          (params["entry"]["level"] == "error" || params["entry"]["level"] == "warning"))
        found.push_back("log: " + compact_dumps(params["entry"]));
    }
    return found;
  }

 private:
  Json call(const std::string& method, const Json& params, const std::string& session = "") {
    const int id = ++last_id_;
    Json message = {{"id", id}, {"method", method}, {"params", params}};
    if (!session.empty()) message["sessionId"] = session;
    std::string text = compact_dumps(message);
    text.push_back('\0');
    for (std::size_t sent = 0; sent < text.size();) {
      const ssize_t n = ::write(write_fd_, text.data() + sent, text.size() - sent);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("the browser closed its pipe");
      sent += static_cast<std::size_t>(n);
    }
    for (;;) {
      Json reply = next_message();
      if (reply.contains("id") && reply["id"] == id) {
        if (reply.contains("error")) throw std::runtime_error(method + ": " + compact_dumps(reply["error"]));
        return reply["result"];
      }
      if (reply.contains("method")) events_.push_back(std::move(reply));
    }
  }

  // Waits for an event that `matches`, recorded at index `from` or later;
  // returns its index.
  template <typename Match>
  std::size_t wait_for_event(std::size_t from, const Match& matches) {
    for (std::size_t seen = from;;) {
      for (; seen < events_.size(); ++seen)
        if (matches(events_[seen])) return seen;
      Json message = next_message();
      if (message.contains("method")) events_.push_back(std::move(message));
    }
  }

  Json next_message() {
    for (;;) {
      const auto end = buffer_.find('\0');
      if (end != std::string::npos) {
        Json message = parse_json(buffer_.substr(0, end));
        buffer_.erase(0, end + 1);
        return message;
      }
      char chunk[65536];
      const ssize_t n = ::read(read_fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("the browser ended");
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  static std::string base64_decode(const std::string& text) {
    std::string out;
    unsigned value = 0;
    int bits = 0;
    for (const char c : text) {
      int digit;
      if (c >= 'A' && c <= 'Z')
        digit = c - 'A';
      else if (c >= 'a' && c <= 'z')
        digit = c - 'a' + 26;
      else if (c >= '0' && c <= '9')
        digit = c - '0' + 52;
      else if (c == '+')
        digit = 62;
      else if (c == '/')
        digit = 63;
      else
        continue;
      value = (value << 6) | static_cast<unsigned>(digit);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        out.push_back(static_cast<char>((value >> bits) & 0xFF));
      }
    }
    return out;
  }

  pid_t pid_ = -1;
  int write_fd_ = -1;
  int read_fd_ = -1;
  int last_id_ = 0;
  std::string session_;
  std::string buffer_;
  std::vector<Json> events_;
};

}  // namespace corvane::testing
