#include "corvane/cli/dashview_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>
#include <vector>

namespace corvane::cli::dashview {
namespace {

namespace fs = std::filesystem;

// read_head gives up once this many bytes have arrived with no blank line among them; one recv may
// carry it past the limit, and a blank line in that read still counts.
constexpr std::size_t kMaxRequestHead = 16 * 1024;
constexpr int kConnectionTimeoutSeconds = 10;  // a silent client cannot hold the one thread for long

// Owns one descriptor and closes it on destruction when it is not negative; it cannot be copied,
// so the descriptor is closed once.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Port 0 lets the kernel pick a free port; the constructor reads back the one bound through
// getsockname.
sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// -1 marks a character that is not a hex digit, which makes percent_decode keep a malformed escape
// as text.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ASCII only, so the result does not depend on the locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Strips spaces and tabs at both ends and a carriage return at the end, so a line cut at "\n" from
// a "\r\n" head loses its CR.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

// Compares in time that does not depend on where the texts differ.
bool same_secret(std::string_view a, std::string_view b) {
  // Texts of different lengths, and empty texts, fail at once. Otherwise the XOR of every byte
  // pair is ORed together, so all bytes are read whatever the first mismatch.
  if (a.size() != b.size() || a.empty()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

// The decoded value of `name` in the query of `target`, absent when missing.
std::optional<std::string> query_parameter(std::string_view target, std::string_view name) {
  const auto question = target.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(question + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    if (percent_decode(pair.substr(0, eq)) == name)
      return eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// Matches the lowercased extension, so ".JS" is served as JavaScript. An unknown extension falls
// back to application/octet-stream, which the nosniff header keeps the browser from
// reinterpreting.
std::string_view content_type(const fs::path& file) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
  };
  std::string extension = file.extension().string();
  for (char& c : extension) c = lower(c);
  for (const auto& [suffix, type] : kTypes)
    if (extension == suffix) return type;
  return "application/octet-stream";
}

// Built from fixed English names in GMT, so neither the locale nor the local time zone changes the
// header.
std::string http_date(std::time_t when) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  ::gmtime_r(&when, &tm);
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

// Writes all of `data`; false when the peer is gone or too slow.
bool send_all(int connection, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(connection, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The status line, the caller's headers, then the fixed security and no-cache headers and
// Connection: close, ending with the blank line; the caller appends any body.
std::string head_of(int status, std::string_view reason, const std::vector<std::string>& extra) {
  std::string head = "HTTP/1.0 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  for (const auto& line : extra) head += line + "\r\n";
  head +=
      "Content-Security-Policy: default-src 'self'\r\n"
      "X-Content-Type-Options: nosniff\r\n"
      "Referrer-Policy: no-referrer\r\n"
      "Cache-Control: no-store\r\n"
      "Connection: close\r\n\r\n";
  return head;
}

// Content-Length is sent even without the body, so a HEAD answer states the length a GET would
// get. `extra` is taken by value, so the headers pushed here never reach the caller's vector, and
// a failed send is ignored.
void send_error(int connection, int status, std::string_view reason, bool with_body,
                std::vector<std::string> extra = {}) {
  const std::string body = std::to_string(status) + " " + std::string(reason) + "\n";
  extra.push_back("Content-Type: text/plain; charset=utf-8");
  extra.push_back("Content-Length: " + std::to_string(body.size()));
  std::string answer = head_of(status, reason, extra);
  if (with_body) answer += body;
  send_all(connection, answer.data(), answer.size());
}

// Opens `file` when it is a regular file that lies under `root` once
// symbolic links are resolved; -1 otherwise.
int open_inside(const fs::path& root, const fs::path& file) {
  std::error_code ec;
  const fs::path real = fs::canonical(file, ec);
  if (ec) return -1;
  const std::string& r = root.native();
  const std::string& p = real.native();
  if (p.size() <= r.size() || p.compare(0, r.size(), r) != 0 || p[r.size()] != '/') return -1;
  const int fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends the open regular file `fd` (closed here) with its headers.
void send_file(int connection, int fd, const fs::path& name, bool with_body) {
  // The Fd guard closes the file on every return below.
  Fd file(fd);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return send_error(connection, 404, "Not Found", with_body);
  const std::string head =
      head_of(200, "OK",
              {"Content-Type: " + std::string(content_type(name)),
               "Content-Length: " + std::to_string(st.st_size), "Last-Modified: " + http_date(st.st_mtime)});
  if (!send_all(connection, head.data(), head.size()) || !with_body) return;
  char buffer[64 * 1024];
  // The length was announced from fstat. Reading stops at end of file, on a read error or when the
  // peer stops accepting data.
  for (off_t left = st.st_size; left > 0;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || !send_all(connection, buffer, static_cast<std::size_t>(n))) return;
    left -= n;
  }
}

// The request head (up to the blank line), or empty when the client sent
// none in time, sent too much, or a shutdown was asked for meanwhile.
std::string read_head(int connection, int wake) {
  std::string head;
  char buffer[4096];
  while (head.size() < kMaxRequestHead) {
    pollfd fds[2] = {{connection, POLLIN, 0}, {wake, POLLIN, 0}};
    const int ready = ::poll(fds, 2, kConnectionTimeoutSeconds * 1000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (fds[1].revents & POLLIN)) return "";
    const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return "";
    head.append(buffer, static_cast<std::size_t>(n));
    if (head.find("\r\n\r\n") != std::string::npos || head.find("\n\n") != std::string::npos) return head;
  }
  return "";
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // "%" must be followed by two hex digits within the text; "%G1" or a trailing "%4" is kept as
    // written. "+" is not turned into a space.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Keeps ASCII letters, digits and "-._~", and writes every other byte as an uppercase %XX. "scan
// 1.json" becomes "scan%201.json", and each byte of a multibyte UTF-8 character gets an escape of
// its own.
std::string percent_encode(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

std::optional<fs::path> map_request_path(const fs::path& directory, std::string_view target) {
  // The query and fragment are cut before decoding, so an encoded "%3F" stays part of the path.
  target = target.substr(0, target.find('?'));
  target = target.substr(0, target.find('#'));
  // Decoding comes before the split, so "%2F" separates segments and "%2E%2E" acts as "..", and
  // both are handled by the same rules.
  const std::string decoded = percent_decode(target);
  if (decoded.find('\0') != std::string::npos) return std::nullopt;
  std::vector<std::string_view> parts;
  std::string_view rest = decoded;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    // ".." drops the previous segment but never climbs above `directory`: "/a/../../b" maps to
    // directory/b. Empty and "." segments are skipped, so "/" maps to the directory itself.
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  fs::path path = directory;
  for (const auto part : parts) path /= fs::path(std::string(part));
  return path;
}

int find_available_port(int start, int max_attempts) {
  // Tries `start` up to `start` + `max_attempts` - 1, skipping numbers that are no port. The probe
  // is closed when it goes out of scope, so the port is free again before the server binds it. A
  // failure to create a socket throws at once rather than trying the next port.
  for (int port = start; port < start + max_attempts; ++port) {
    if (port < 0 || port > 65535) continue;
    Fd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (probe.get() < 0) throw std::system_error(errno, std::generic_category(), "Cannot make a socket");
    // As the listener does: a port whose last connections linger in
    // TIME_WAIT after a restart is free, and a bound or listening socket
    // still keeps it busy.
    const int on = 1;
    ::setsockopt(probe.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in address = loopback(port);
    if (::bind(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return port;
  }
  // Only ports that exist are named.
  throw NoAvailablePort("No available port in range " + std::to_string(start) + "-" +
                        std::to_string(std::min(start + max_attempts - 1, 65535)));
}

DashboardServer::DashboardServer(ServeOptions options) : options_(std::move(options)) {
  // A canonical root makes the prefix test in open_inside and the equality tests in answer compare
  // like with like.
  root_ = fs::canonical(options_.directory);  // throws filesystem_error, a system_error
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::system_error(errno, std::generic_category(), "Cannot make a socket");
  const int on = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in address = loopback(options_.port);
  if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 16) != 0) {
    // errno is saved before close can change it. The listener is closed here because a destructor
    // does not run for a constructor that throws.
    const int error = errno;
    ::close(listener_);
    throw std::system_error(error, std::generic_category(),
                            "Cannot listen on 127.0.0.1:" + std::to_string(options_.port));
  }
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &length);
  port_ = ntohs(bound.sin_port);
  // Non-blocking and never read back, so after shutdown's write it stays readable: every later
  // poll in serve() and read_head sees it at once.
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) {
    const int error = errno;
    ::close(listener_);
    throw std::system_error(error, std::generic_category(), "Cannot make an eventfd");
  }
}

// Both descriptors are still polled while serve() runs, so destruction must wait until shutdown()
// has seen serve() leave its loop.
DashboardServer::~DashboardServer() {
  ::close(wake_);
  ::close(listener_);
}

// Connections are handled one after another on this thread; a slow client delays the rest by at
// most the connection timeout.
void DashboardServer::serve() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    serving_ = true;
  }
  while (!stopping_.load()) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;  // EINTR
    // The flag is checked again after the wake, so a stop request is not followed by one more
    // accept.
    if (stopping_.load()) break;
    if (!(fds[0].revents & POLLIN)) continue;
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;  // the client left, or descriptors ran out for now
    // Closes the connection after answer, whether it returns or throws.
    Fd guard(connection);
    try {
      answer(connection);
    } catch (...) {
      // One connection's failure ends that connection only.
    }
  }
  // Clearing the flag under the mutex and notifying ends shutdown()'s wait.
  std::lock_guard<std::mutex> lock(mutex_);
  serving_ = false;
  stopped_.notify_all();
}

void DashboardServer::shutdown() {
  // The flag is stored before the eventfd is written, so the woken loop finds it set.
  stopping_.store(true);
  const uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(wake_, &one, sizeof one);
  std::unique_lock<std::mutex> lock(mutex_);
  // Returns only once serve() has finished, so afterwards no thread reads the listener or the
  // eventfd.
  stopped_.wait(lock, [this] { return !serving_; });
}

void DashboardServer::answer(int connection) const {
  // The send timeout bounds every send_all on this connection at 10 seconds, as read_head bounds
  // reading.
  const timeval timeout{kConnectionTimeoutSeconds, 0};
  ::setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  const std::string head = read_head(connection, wake_);
  if (head.empty()) return;

  std::string_view rest = head;
  const auto line_end = rest.find('\n');
  const std::string_view request_line = trimmed(rest.substr(0, line_end));
  // The head always holds "\n\n" or "\r\n\r\n", so a newline is found here.
  rest.remove_prefix(line_end + 1);
  const auto first_space = request_line.find(' ');
  const auto last_space = request_line.rfind(' ');
  // Method up to the first space, version after the last and target between them: "GET /index.html
  // HTTP/1.1" passes, and a line with a single space gets 400.
  if (first_space == std::string_view::npos || first_space == last_space)
    return send_error(connection, 400, "Bad Request", true);
  const std::string_view method = request_line.substr(0, first_space);
  const std::string_view target = trimmed(request_line.substr(first_space + 1, last_space - first_space - 1));
  const std::string_view version = request_line.substr(last_space + 1);
  if (version.substr(0, 5) != "HTTP/" || target.empty() || target.front() != '/')
    return send_error(connection, 400, "Bad Request", true);

  // Only this machine's own names for the server, with its port: a page
  // that reached us through a name of its own is turned away.
  int hosts = 0;
  std::string_view host;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = trimmed(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (line.empty()) break;
    const auto colon = line.find(':');
    // Header names are compared ignoring case and every Host line is counted, so a request with
    // two Host lines fails below.
    if (colon != std::string_view::npos && equals_ignoring_case(trimmed(line.substr(0, colon)), "host")) {
      ++hosts;
      host = trimmed(line.substr(colon + 1));
    }
  }
  const std::string port_suffix = ":" + std::to_string(port_);
  if (hosts != 1 || !(equals_ignoring_case(host, "127.0.0.1" + port_suffix) ||
                      equals_ignoring_case(host, "localhost" + port_suffix)))
    return send_error(connection, 403, "Forbidden", method != "HEAD");

  const bool is_head = method == "HEAD";
  // Method names are compared case-sensitively, so "get" gets 405.
  if (method != "GET" && !is_head)
    return send_error(connection, 405, "Method Not Allowed", true, {"Allow: GET, HEAD"});

  const auto path = map_request_path(root_, target);
  // The test runs on the normalized path, so "/./demo/../" prefixes reach the same file and still
  // need the token. The token comes from the raw target's query.
  if (path && (*path == root_ / kScanFileName || *path == root_ / kFiguresFileName)) {
    const auto token = query_parameter(target, "token");
    if (!token || !same_secret(*token, options_.scan_token))
      return send_error(connection, 403, "Forbidden", !is_head);
  }
  // A target that maps to nothing openable inside the root (missing, a directory, a link leading
  // out) is answered below, not sent.
  const int fd = path ? open_inside(root_, *path) : -1;
  if (fd >= 0) return send_file(connection, fd, *path, !is_head);
  // HEAD of an unknown path gets a bodiless 404. A GET gets index.html instead, so a page loaded
  // at a path the application itself handles still starts.
  if (is_head) return send_error(connection, 404, "Not Found", false);
  const fs::path index = root_ / "index.html";
  const int index_fd = open_inside(root_, index);
  if (index_fd < 0) return send_error(connection, 404, "Not Found", true);
  send_file(connection, index_fd, index, true);
}

}  // namespace corvane::cli::dashview
