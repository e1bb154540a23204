/*
 * Resolves AWS credentials from environment variables, the shared profile files, a container
 * credentials endpoint and the EC2 instance metadata service, and wraps each result in a provider.
 * ChainProvider::get tries those sources in that order on first use, keeps the provider that
 * answered, and delegates later calls to it. profile_provider follows role_arn and source_profile
 * links recursively; it builds a RefreshingProvider whose fetch calls STS AssumeRole using the
 * source provider's credentials. RefreshingProvider caches one Credentials value under a mutex and
 * refetches near expiry. Keys, secrets and tokens from each source pass through
 * check_credential_text.
 */
#include "corvane/providers/aws/sdk/credentials/providers.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "corvane/base/files.h"
#include "corvane/base/isotime.h"
#include "corvane/base/log.h"
#include "corvane/base/stop_signals.h"
#include "corvane/base/text.h"
#include "corvane/providers/aws/sdk/errors.h"
#include "corvane/providers/aws/sdk/transport.h"

// Passed to posix_spawnp so the credential process inherits this process's environment.
extern char** environ;

namespace corvane::aws::sdk::credentials {
namespace {

// Cached credentials whose expiration is at most this far away are refetched on the next get.
constexpr auto kAdvisoryRefresh = std::chrono::minutes(15);
constexpr const char* kLogger = "corvane.aws.credentials";

// An empty variable counts as unset, the same as a missing one.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

SdkError retrieval_error(const std::string& source, const std::string& detail) {
  return SdkError("CredentialRetrievalError",
                  "Error when retrieving credentials from " + source + ": " + detail);
}

// Any parse_iso failure becomes a CredentialRetrievalError naming the source. The parsed time is
// cast to system_clock's duration for Credentials::expiration.
std::chrono::system_clock::time_point parse_expiration(const std::string& text, const std::string& source) {
  try {
    TimePoint t = parse_iso(text);
    return std::chrono::time_point_cast<std::chrono::system_clock::duration>(t);
  } catch (const std::exception&) {
    throw retrieval_error(source, "the expiration is not an ISO 8601 date-time");
  }
}

// A missing member and a non-string member (a number or null) both read as "".
std::string text_member(const Json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Flags bytes below 0x20 and DEL. Because the test runs on unsigned char, bytes 0x80 and above,
// such as UTF-8, pass.
bool has_control_character(const std::string& value) {
  return std::any_of(value.begin(), value.end(),
                     [](unsigned char c) { return c < 0x20 || c == 0x7F; });
}

// {"AccessKeyId", "SecretAccessKey", "Token"|"SessionToken", "Expiration"} into
// Credentials; `from` says where the reply came from ("printed by 'helper'").
Credentials credentials_from_json(const std::string& body, const std::string& source, const char* token_key,
                                  const std::string& from) {
  Json doc;
  try {
    doc = parse_json(body);
  } catch (const std::exception&) {
    throw retrieval_error(source, "the reply is not JSON");
  }
  if (!doc.is_object()) throw retrieval_error(source, "the reply is not a JSON object");
  Credentials credentials;
  credentials.access_key = text_member(doc, "AccessKeyId");
  credentials.secret_key = text_member(doc, "SecretAccessKey");
  // token_key depends on the source: "Token" for both metadata endpoints and "SessionToken" for
  // credential_process. A missing token leaves the field empty, which is accepted.
  credentials.token = text_member(doc, token_key);
  // Only the key and the secret are required, and an empty string counts as missing.
  if (credentials.access_key.empty() || credentials.secret_key.empty())
    throw retrieval_error(source, "AccessKeyId or SecretAccessKey missing");
  const std::pair<const char*, const std::string*> values[] = {{"AccessKeyId", &credentials.access_key},
                                                               {"SecretAccessKey", &credentials.secret_key},
                                                               {token_key, &credentials.token}};
  // A control character in any of the three fields becomes a CredentialRetrievalError carrying
  // check_credential_text's message. For example: "the AccessKeyId printed by 'helper' holds a
  // control character ...".
  for (const auto& [key, value] : values) {
    try {
      check_credential_text(*value, std::string("the ") + key + " " + from);
    } catch (const SdkError& error) {
      throw retrieval_error(source, error.what());
    }
  }
  std::string expiration = text_member(doc, "Expiration");
  // Without Expiration, expiration stays empty, and RefreshingProvider then never refetches.
  if (!expiration.empty()) credentials.expiration = parse_expiration(expiration, source);
  return credentials;
}

struct Url {
  std::string scheme;
  std::string host;  // without brackets
};

std::optional<Url> parse_url(const std::string& url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return std::nullopt;
  Url out;
  out.scheme = url.substr(0, scheme_end);
  std::transform(out.scheme.begin(), out.scheme.end(), out.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string authority = url.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    out.host = authority.substr(1, close - 1);
  } else {
    out.host = authority.substr(0, authority.find(':'));
  }
  std::transform(out.host.begin(), out.host.end(), out.host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool allowed_plain_http_host(const std::string& host) {
  if (host == "localhost" || host == "::1" || host == "169.254.170.2" || host == "169.254.170.23" ||
      host == "fd00:ec2::23")
    return true;
  // 127.0.0.0/8
  if (host.rfind("127.", 0) != 0) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.')
      ++dots;
    else if (!std::isdigit(static_cast<unsigned char>(c)))
      return false;
  }
  return dots == 3;
}

// Strips trailing CR and LF, so a file written with a final newline yields the bare token. Other
// whitespace stays.
std::string read_token_file(const std::string& path) {
  auto text = read_file(path);
  if (!text) throw retrieval_error("container-role", "cannot read AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE");
  std::string token = std::move(*text);
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  return token;
}

// The comparison is case-insensitive: "TRUE" and "True" count as true, while "1" and "yes" do not.
bool env_true(const char* name) {
  auto value = env(name);
  if (!value) return false;
  std::string v = *value;
  std::transform(v.begin(), v.end(), v.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return v == "true";
}

}  // namespace

// A null clock means the system clock.
RefreshingProvider::RefreshingProvider(std::function<Credentials()> fetch, Clock clock)
    : fetch_(std::move(fetch)), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

// Returns the cache without fetching while it has no expiration or more than 15 minutes remain.
// Example: for credentials expiring at 12:30, a call at 12:10 returns the cache and a call at
// 12:20 fetches. The lock is held across fetch_, so concurrent callers wait for one fetch instead
// of each fetching.
Credentials RefreshingProvider::get() {
  std::lock_guard lock(mutex_);
  const auto now = clock_();
  if (current_ && (!current_->expiration || *current_->expiration - now > kAdvisoryRefresh)) return *current_;
  try {
    current_ = fetch_();
  } catch (const std::exception&) {
    // current_ is assigned only on success, so it still holds the old value here. A failed refresh
    // is tolerated only while that value is unexpired. Otherwise, or with nothing cached, the
    // fetch error is rethrown.
    if (current_ && current_->expiration && *current_->expiration > now) {
      log::get(kLogger)->warn(
          "Refreshing temporary credentials failed; using the current ones until they expire");
      return *current_;
    }
    throw;
  }
  return *current_;
}

// named describes the value and opens the message. The value itself never appears in the message.
void check_credential_text(const std::string& value, const std::string& named) {
  if (has_control_character(value))
    throw SdkError("InvalidConfigError",
                   named + " holds a control character (such as a line break or a tab), which no AWS "
                           "credential holds; no request was made with it");
}

Credentials checked_credentials(Credentials credentials, const std::string& source) {
  check_credential_text(credentials.access_key, "the AccessKeyId of " + source);
  check_credential_text(credentials.secret_key, "the SecretAccessKey of " + source);
  check_credential_text(credentials.token, "the SessionToken of " + source);
  return credentials;
}

// With neither variable set, the environment offers nothing and the chain moves on. Exactly one
// set is an error, not a fallthrough. AWS_SESSION_TOKEN wins over AWS_SECURITY_TOKEN when both are
// set.
std::optional<Credentials> from_environment() {
  auto access_key = env("AWS_ACCESS_KEY_ID");
  auto secret_key = env("AWS_SECRET_ACCESS_KEY");
  if (!access_key && !secret_key) return std::nullopt;
  if (!access_key) throw NoCredentialsError("AWS_SECRET_ACCESS_KEY is set but AWS_ACCESS_KEY_ID is not");
  if (!secret_key) throw NoCredentialsError("AWS_ACCESS_KEY_ID is set but AWS_SECRET_ACCESS_KEY is not");
  check_credential_text(*access_key, "AWS_ACCESS_KEY_ID");
  check_credential_text(*secret_key, "AWS_SECRET_ACCESS_KEY");
  Credentials credentials{*access_key, *secret_key, "", std::nullopt};
  for (const char* variable : {"AWS_SESSION_TOKEN", "AWS_SECURITY_TOKEN"}) {
    if (auto token = env(variable)) {
      check_credential_text(*token, variable);
      credentials.token = *token;
      break;
    }
  }
  return credentials;
}

// Splits credential_process into argv words with shell-like quoting but without a shell. Single
// quotes are literal, and an unquoted backslash takes the next character literally. Adjacent
// pieces join, so a'b c'"d" is the one word "ab cd". An empty quoted pair still yields an empty
// word. Nothing expands: no variables, globs or pipes.
std::vector<std::string> split_command_line(const std::string& command) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (size_t i = 0; i < command.size(); ++i) {
    char c = command[i];
    if (c == '\'') {
      auto close = command.find('\'', i + 1);
      if (close == std::string::npos)
        throw std::invalid_argument("unterminated single quote in credential_process");
      word += command.substr(i + 1, close - i - 1);
      i = close;
      in_word = true;
    } else if (c == '"') {
      size_t j = i + 1;
      for (; j < command.size() && command[j] != '"'; ++j) {
        // Inside double quotes, a backslash is dropped only before '"', '\\', '$' or '`'. Before
        // any other character the backslash is kept.
        if (command[j] == '\\' && j + 1 < command.size() &&
            (command[j + 1] == '"' || command[j + 1] == '\\' || command[j + 1] == '$' ||
             command[j + 1] == '`')) {
          ++j;
        }
        word += command[j];
      }
      if (j >= command.size()) throw std::invalid_argument("unterminated double quote in credential_process");
      i = j;
      in_word = true;
    } else if (c == '\\' && i + 1 < command.size()) {
      word += command[++i];
      in_word = true;
    } else if (std::isspace(static_cast<unsigned char>(c))) {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(word);
  return words;
}

// Runs the command directly: posix_spawnp searches PATH, and no shell is involved. stdin comes
// from /dev/null and stdout is captured through a pipe. Reading stops at EOF or the deadline, and
// a timed-out child gets SIGKILL. The child is reaped in every case after a successful spawn.
// Success then requires exit status 0 and JSON with "Version": 1.
Credentials run_credential_process(const std::string& command, std::chrono::milliseconds time_limit) {
  const std::string source = "custom-process";
  std::vector<std::string> words;
  try {
    words = split_command_line(command);
  } catch (const std::invalid_argument& error) {
    throw retrieval_error(source, error.what());
  }
  if (words.empty()) throw retrieval_error(source, "credential_process is empty");
  std::vector<char*> argv;
  // argv points into words, so words must outlive the spawn call.
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  int out[2];
  // O_CLOEXEC keeps both pipe ends out of other spawned children. The dup2 action still gives this
  // child its own stdout copy.
  if (pipe2(out, O_CLOEXEC) != 0) throw retrieval_error(source, "cannot create a pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  const SpawnAttributes attributes;
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, attributes.get(), argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its write end right away, so read reports EOF once the child closes its
  // stdout.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    throw retrieval_error(source, "cannot run '" + words[0] + "'");
  }
  std::string output;
  char buffer[4096];
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  bool timed_out = false;
  while (true) {
    // The remaining time is recomputed on each pass, so a child that trickles output still stops
    // at the overall deadline rather than at a per-read timeout.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd ready{out[0], POLLIN, 0};
    const int polled = poll(&ready, 1, static_cast<int>(left.count()));
    // A signal interrupts poll or read, and both then retry with the remaining time. Other poll
    // errors fall through to read.
    if (polled < 0 && errno == EINTR) continue;
    if (polled == 0) {
      timed_out = true;
      break;
    }
    ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes means EOF. A read error also ends reading, and the exit status then decides the
    // outcome.
    if (n <= 0) break;
    output.append(buffer, static_cast<size_t>(n));
  }
  close(out[0]);
  if (timed_out) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) {
    const auto ms = time_limit.count();
    // Formats the limit for the message: 60000 ms prints "60 s" and 1500 ms prints "1500 ms".
    const std::string limit = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
    throw retrieval_error(source, "'" + words[0] + "' did not finish within " + limit + " and was stopped");
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // A death by signal is reported shell-style as 128 plus the signal number, for example 137
    // after SIGKILL.
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    throw retrieval_error(source, "'" + words[0] + "' exited with status " + std::to_string(code));
  }
  Json doc;
  try {
    doc = parse_json(output);
  } catch (const std::exception&) {
    throw retrieval_error(source, "the output is not JSON");
  }
  // Version must equal the JSON number 1, so a missing Version or the string "1" is refused.
  if (!doc.is_object() || doc.value("Version", Json()) != Json(1))
    throw retrieval_error(source, "unsupported output: Version must be 1");
  // Process output names its token "SessionToken", unlike the metadata endpoints, which use
  // "Token".
  return credentials_from_json(output, source, "SessionToken", "printed by '" + words[0] + "'");
}

// RELATIVE_URI takes precedence and is appended to options.container_host without any scheme or
// host check. FULL_URI must be http or https, and plain http is allowed only to
// allowed_plain_http_host. Returns nullopt only when neither variable is set; later failures
// throw.
std::optional<Credentials> fetch_container_credentials(const ChainOptions& options) {
  const std::string source = "container-role";
  std::string url;
  std::string variable = "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI";
  if (auto relative = env("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI")) {
    url = options.container_host + *relative;
  } else if (auto full = env("AWS_CONTAINER_CREDENTIALS_FULL_URI")) {
    variable = "AWS_CONTAINER_CREDENTIALS_FULL_URI";
    auto parsed = parse_url(*full);
    if (!parsed || (parsed->scheme != "https" && parsed->scheme != "http"))
      throw retrieval_error(source, "AWS_CONTAINER_CREDENTIALS_FULL_URI is not an http(s) URL");
    if (parsed->scheme == "http" && !allowed_plain_http_host(parsed->host))
      throw retrieval_error(source, "unsupported host '" + parsed->host +
                                        "': plain http is allowed only to loopback or the container host");
    url = *full;
  } else {
    return std::nullopt;
  }
  HttpRequest request;
  request.method = "GET";
  auto path_start = url.find('/', url.find("://") + 3);
  request.endpoint = path_start == std::string::npos ? url : url.substr(0, path_start);
  std::string path = path_start == std::string::npos ? "/" : url.substr(path_start);
  if (auto q = path.find('?'); q != std::string::npos) {
    // Keep the query as given: split it into pairs for the request.
    std::string query = path.substr(q + 1);
    path = path.substr(0, q);
    std::istringstream pairs(query);
    std::string pair;
    while (std::getline(pairs, pair, '&')) {
      auto eq = pair.find('=');
      request.query.emplace_back(uri_decode(pair.substr(0, eq)),
                                 eq == std::string::npos ? "" : uri_decode(pair.substr(eq + 1)));
    }
  }
  request.path = path;
  // The token file is read on every fetch and wins over an inline
  // AWS_CONTAINER_AUTHORIZATION_TOKEN. Either value goes into Authorization as is, with no scheme
  // prefix.
  if (auto token_file = env("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE")) {
    request.headers.emplace_back("Authorization", read_token_file(*token_file));
  } else if (auto token = env("AWS_CONTAINER_AUTHORIZATION_TOKEN")) {
    request.headers.emplace_back("Authorization", *token);
  }
  request.headers.emplace_back("Accept", "application/json");
  // Each of the three Transport timeouts is twice options.metadata_timeout.
  Transport transport(
      {options.metadata_timeout * 2, options.metadata_timeout * 2, options.metadata_timeout * 2});
  HttpResponse response;
  try {
    response = transport.send(request);
  } catch (const EndpointConnectionError&) {
    throw retrieval_error(source, "the container credentials endpoint could not be reached");
  }
  if (response.status != 200)
    throw retrieval_error(source,
                          "the container credentials endpoint answered " + std::to_string(response.status));
  return credentials_from_json(response.body, source, "Token",
                               "sent by the container credentials endpoint (" + variable + ")");
}

// Unlike the container path, this returns nullopt for an unreachable endpoint, a non-200 status,
// an empty role, unparsable JSON, or a Code other than "Success". In those cases the chain ends
// with its own error. A successful reply with malformed credential fields still throws.
std::optional<Credentials> fetch_instance_credentials(const ChainOptions& options) {
  if (env_true("AWS_EC2_METADATA_DISABLED")) return std::nullopt;
  std::string endpoint = env("AWS_EC2_METADATA_SERVICE_ENDPOINT").value_or(options.imds_endpoint);
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  Transport transport({options.metadata_timeout, options.metadata_timeout, options.metadata_timeout});
  auto send = [&](const std::string& method, const std::string& path,
                  std::vector<std::pair<std::string, std::string>> headers) -> std::optional<HttpResponse> {
    HttpRequest request;
    request.method = method;
    request.endpoint = endpoint;
    request.path = path;
    request.headers = std::move(headers);
    try {
      return transport.send(request);
    } catch (const EndpointConnectionError&) {
      return std::nullopt;
    }
  };
  // Requests an IMDSv2 session token valid for 21600 s, which is six hours. A 403, 404 or 405
  // reply falls back to requests without a token. Any other non-200 status, or no connection,
  // gives nullopt.
  auto token_reply = send("PUT", "/latest/api/token", {{"X-aws-ec2-metadata-token-ttl-seconds", "21600"}});
  if (!token_reply) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> auth;
  if (token_reply->status == 200) {
    auth.emplace_back("X-aws-ec2-metadata-token", token_reply->body);
  } else if (token_reply->status != 403 && token_reply->status != 404 && token_reply->status != 405) {
    return std::nullopt;
  }
  const std::string base = "/latest/meta-data/iam/security-credentials/";
  auto role_reply = send("GET", base, auth);
  if (!role_reply || role_reply->status != 200) return std::nullopt;
  // The role listing may hold several names, and only the first line is used. Its trailing
  // whitespace, such as a CR, is removed before it is URI-encoded into the next path.
  std::string role = role_reply->body.substr(0, role_reply->body.find('\n'));
  while (!role.empty() && std::isspace(static_cast<unsigned char>(role.back()))) role.pop_back();
  if (role.empty()) return std::nullopt;
  auto reply = send("GET", base + uri_encode(role), auth);
  if (!reply || reply->status != 200) return std::nullopt;
  Json doc;
  try {
    doc = parse_json(reply->body);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!doc.is_object() || text_member(doc, "Code") != "Success") return std::nullopt;
  return credentials_from_json(reply->body, "instance-metadata", "Token",
                               "sent by the EC2 instance metadata service (" + endpoint + ")");
}

// Prompts on stderr and reads one line from std::cin, with echo turned off when the terminal
// settings can be read. Without a terminal on stdin, it fails with instructions instead of
// blocking on input that cannot come.
std::string read_mfa_code_from_terminal(const std::string& profile, const std::string& mfa_serial) {
  if (::isatty(STDIN_FILENO) != 1)
    throw SdkError("InvalidConfigError",
                   "profile '" + profile + "' needs a code of its MFA device (mfa_serial " + mfa_serial +
                       ") and standard input is not a terminal to ask for it; run corvane from a terminal, "
                       "or export credentials with 'aws configure export-credentials --profile " +
                       profile + " --format env' and retry");
  std::fprintf(stderr, "Enter MFA code for %s: ", mfa_serial.c_str());
  std::fflush(stderr);
  // The code is a secret for its short life: not echoed.
  termios saved{};
  // If tcgetattr fails, the code is read with echo left as it is.
  const bool quiet = ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (quiet) {
    termios silent = saved;
    silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &silent);
  }
  std::string code;
  std::getline(std::cin, code);
  // Echo is restored right after the read, before the empty check can throw.
  if (quiet) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  // Prints the newline that the suppressed echo did not show.
  std::fprintf(stderr, "\n");
  code = trim(code);
  if (code.empty()) throw SdkError("InvalidConfigError", "no MFA code entered for profile '" + profile + "'");
  return code;
}

// Builds the AssumeRole parameters. DurationSeconds is sent only when given, ExternalId only when
// non-empty, and SerialNumber with TokenCode together only when an MFA serial is configured. The
// reply's Credentials and its three string fields are read with at(). An absent or non-string
// Expiration leaves the result without expiry.
Credentials assume_role(Client& sts, const std::string& role_arn, const std::string& session_name,
                        const std::optional<std::string>& external_id,
                        const std::optional<int>& duration_seconds,
                        const std::optional<std::string>& mfa_serial, const std::string& token_code) {
  Json params = Json::object();
  params["RoleArn"] = role_arn;
  params["RoleSessionName"] = session_name;
  if (duration_seconds) params["DurationSeconds"] = *duration_seconds;
  if (external_id && !external_id->empty()) params["ExternalId"] = *external_id;
  if (mfa_serial) {
    params["SerialNumber"] = *mfa_serial;
    params["TokenCode"] = token_code;
  }
  Json reply = sts.call("assume_role", params);
  const Json& creds = reply.at("Credentials");
  Credentials out;
  out.access_key = creds.at("AccessKeyId").get<std::string>();
  out.secret_key = creds.at("SecretAccessKey").get<std::string>();
  out.token = creds.at("SessionToken").get<std::string>();
  if (auto it = creds.find("Expiration"); it != creds.end() && it->is_string())
    out.expiration = parse_expiration(it->get<std::string>(), "assume-role");
  return checked_credentials(std::move(out), "AssumeRole of " + role_arn);
}

namespace {

// The static keys of `profile`, each checked and named with the file it
// came from.
Credentials profile_keys(const Profiles& profiles, const std::string& profile, const std::string& access_key,
                         const std::string& secret_key) {
  // The session token is optional, and a missing or empty one becomes "". file_of names the file
  // each key came from, so a message reads, for example, "aws_secret_access_key of profile 'dev'
  // in the shared credentials file".
  const std::string token = profiles.value(profile, "aws_session_token").value_or("");
  const std::pair<const char*, const std::string*> values[] = {
      {"aws_access_key_id", &access_key}, {"aws_secret_access_key", &secret_key}, {"aws_session_token", &token}};
  for (const auto& [key, value] : values)
    check_credential_text(*value, std::string(key) + " of profile '" + profile + "' in " +
                                      profiles.file_of(profile, key));
  return Credentials{access_key, secret_key, token, {}};
}

// Decides in this order. SSO settings throw when there is no role_arn and no key. Web identity
// with role_arn throws. role_arn builds an AssumeRole provider over a source. Both static keys
// give a StaticProvider, while only one key throws. credential_process gives a process-backed
// provider. Otherwise nullptr. visited holds the profiles already on this source_profile path, so
// a cycle such as a -> b -> a throws.
std::shared_ptr<CredentialProvider> profile_provider_visiting(const ChainOptions& options,
                                                              const std::string& profile,
                                                              std::set<std::string>& visited) {
  const Profiles& profiles = options.profiles;
  if (!visited.insert(profile).second)
    throw SdkError("InvalidConfigError", "source_profile cycle through profile '" + profile + "'");
  auto access_key = profiles.value(profile, "aws_access_key_id");
  auto secret_key = profiles.value(profile, "aws_secret_access_key");
  const auto role_arn = profiles.value(profile, "role_arn");

  // Sources this client does not speak: refused by name, never passed over
  // for a later source the user did not mean.
  if (!role_arn && !access_key) {
    for (const char* key : {"sso_session", "sso_start_url"}) {
      if (profiles.value(profile, key))
        throw SdkError("InvalidConfigError",
                       "profile '" + profile + "' uses AWS IAM Identity Center (" + key +
                           "), which corvane does not support yet; export credentials with "
                           "'aws configure export-credentials --profile " +
                           profile + " --format env' and retry");
    }
  }
  if (role_arn && profiles.value(profile, "web_identity_token_file"))
    throw SdkError("InvalidConfigError", "profile '" + profile +
                                             "' uses a web identity token (web_identity_token_file), which "
                                             "corvane does not support yet; export credentials with 'aws "
                                             "configure export-credentials --profile " +
                                             profile + " --format env' and retry");

  if (role_arn) {
    std::shared_ptr<CredentialProvider> source;
    auto source_profile = profiles.value(profile, "source_profile");
    auto credential_source = profiles.value(profile, "credential_source");
    // source_profile wins over credential_source when both are set.
    if (source_profile) {
      if (!profiles.contains(*source_profile))
        throw SdkError("InvalidConfigError", "source_profile '" + *source_profile + "' of profile '" +
                                                 profile + "' does not exist");
      // Self-reference must be handled before recursing, because the recursive call would find the
      // profile already in visited and report a cycle.
      if (*source_profile == profile) {
        // A profile naming itself uses its own static keys as the source.
        if (!access_key || !secret_key)
          throw SdkError("InvalidConfigError",
                         "profile '" + profile + "' has no keys to assume its role with");
        source = std::make_shared<StaticProvider>(profile_keys(profiles, profile, *access_key, *secret_key));
      } else {
        source = profile_provider_visiting(options, *source_profile, visited);
      }
      // A source profile that exists but yields nullptr (no keys, role or process) is an error
      // here rather than a silent fallthrough.
      if (!source)
        throw SdkError("InvalidConfigError", "source_profile '" + *source_profile + "' holds no credentials");
    } else if (credential_source) {
      // The refreshing lambdas capture this copy, so they do not refer to options after the call
      // returns.
      ChainOptions copy = options;
      // Environment keys are read once, now, and are never refreshed.
      if (*credential_source == "Environment") {
        auto creds = from_environment();
        if (!creds)
          throw SdkError("InvalidConfigError", "credential_source Environment: no keys in the environment");
        source = std::make_shared<StaticProvider>(*creds);
      } else if (*credential_source == "Ec2InstanceMetadata") {
        source = std::make_shared<RefreshingProvider>(
            [copy] {
              auto creds = fetch_instance_credentials(copy);
              if (!creds) throw NoCredentialsError("instance metadata gave no credentials");
              return *creds;
            },
            options.clock);
      } else if (*credential_source == "EcsContainer") {
        source = std::make_shared<RefreshingProvider>(
            [copy] {
              auto creds = fetch_container_credentials(copy);
              if (!creds) throw NoCredentialsError("no container credentials configured");
              return *creds;
            },
            options.clock);
      } else {
        throw SdkError("InvalidConfigError", "unknown credential_source '" + *credential_source + "'");
      }
    } else {
      throw SdkError(
          "InvalidConfigError",
          "profile '" + profile + "' has role_arn but neither source_profile nor credential_source");
    }
    if (!options.sts_factory)
      throw SdkError("InvalidConfigError", "no STS client available to assume a role");
    // The STS client's region defaults to us-east-1 when the profile sets none.
    std::string region = profiles.value(profile, "region").value_or("us-east-1");
    // The default session name is "corvane-session-" followed by the Unix seconds at build time.
    // It stays the same for every refresh of this provider.
    std::string session_name =
        profiles.value(profile, "role_session_name")
            .value_or("corvane-session-" +
                      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count()));
    auto external_id = profiles.value(profile, "external_id");
    std::optional<int> duration;
    if (auto text = profiles.value(profile, "duration_seconds")) {
      try {
        // stoi reads a leading number and ignores trailing text, so "3600s" gives 3600. Text
        // without a leading number, or out of int range, is refused.
        duration = std::stoi(*text);
      } catch (const std::exception&) {
        throw SdkError("InvalidConfigError", "duration_seconds of profile '" + profile + "' is not a number");
      }
    }
    // Values are copied out before capture because the lambda lives inside the returned provider,
    // past this call and past options.
    StsClientFactory factory = options.sts_factory;
    std::string arn = *role_arn;
    const auto mfa_serial = profiles.value(profile, "mfa_serial");
    // An injected options.mfa_code replaces the terminal prompt.
    MfaCodeReader mfa_code = options.mfa_code ? options.mfa_code : read_mfa_code_from_terminal;
    return std::make_shared<RefreshingProvider>(
        [factory, source, region, arn, session_name, external_id, duration, mfa_serial, mfa_code, profile] {
          // A code is good for one use: asked at every fetch of the role.
          const std::string code = mfa_serial ? mfa_code(profile, *mfa_serial) : "";
          // A new STS client is built on each fetch from the source provider and region. The
          // source provider keeps its own cache and refresh.
          auto sts = factory(source, region);
          return assume_role(*sts, arn, session_name, external_id, duration, mfa_serial, code);
        },
        options.clock);
  }
  // Static keys are reached only without role_arn. With a role, they matter only for a
  // self-referencing source_profile.
  if (access_key && secret_key)
    return std::make_shared<StaticProvider>(profile_keys(profiles, profile, *access_key, *secret_key));
  if (access_key || secret_key)
    throw NoCredentialsError("profile '" + profile +
                             "' has only one of aws_access_key_id and aws_secret_access_key");
  // Reached only when the profile has neither role_arn nor any static key.
  if (auto command = profiles.value(profile, "credential_process")) {
    std::string cmd = *command;
    // Uses run_credential_process's default time limit.
    return std::make_shared<RefreshingProvider>([cmd] { return run_credential_process(cmd); }, options.clock);
  }
  // nullptr lets ChainProvider move on to the next source. As a source_profile, it is an error.
  return nullptr;
}

}  // namespace

std::shared_ptr<CredentialProvider> profile_provider(const ChainOptions& options,
                                                     const std::string& profile) {
  // Each top-level lookup gets a fresh visited set, so separate calls do not see each other's
  // profiles.
  std::set<std::string> visited;
  return profile_provider_visiting(options, profile, visited);
}

// Discovery runs once, under the mutex. found_ is stored only after the chosen provider has
// fetched successfully, so a failing source throws out of get and the next call searches again.
// Later calls copy found_ out of the lock and call its get without holding mutex_. A slow refresh
// therefore holds only that provider's own lock.
Credentials ChainProvider::get() {
  std::shared_ptr<CredentialProvider> found;
  {
    std::lock_guard lock(mutex_);
    if (!found_) {
      auto logger = log::get(kLogger);
      // What was looked at, in order, for the error that ends an empty chain.
      std::vector<std::string> tried;
      // An explicitly chosen profile skips the environment keys, so exported keys do not shadow
      // it.
      if (!options_.profile_explicit) {
        tried.push_back("environment variables (AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY)");
        if (auto creds = from_environment()) {
          logger->debug("Found credentials in environment variables");
          found_ = std::make_shared<StaticProvider>(*creds);
        }
      }
      if (!found_) {
        tried.push_back("profile '" + options_.profile + "' in the shared files (AWS_SHARED_CREDENTIALS_FILE " +
                        "or ~/.aws/credentials, AWS_CONFIG_FILE or ~/.aws/config)");
        if (auto provider = profile_provider(options_, options_.profile)) {
          // Fetch now, so that a broken profile fails here rather than later.
          provider->get();
          logger->debug("Found credentials in the shared files (profile {})", options_.profile);
          found_ = provider;
        }
      }
      if (!found_) tried.push_back("container credentials (AWS_CONTAINER_CREDENTIALS_RELATIVE_URI or _FULL_URI)");
      // Only the presence of either variable is checked here. fetch_container_credentials decides
      // which one is used, and applies its checks, at fetch time.
      if (!found_ && (std::getenv("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI") ||
                      std::getenv("AWS_CONTAINER_CREDENTIALS_FULL_URI"))) {
        ChainOptions copy = options_;
        auto provider = std::make_shared<RefreshingProvider>(
            [copy] {
              auto creds = fetch_container_credentials(copy);
              if (!creds) throw NoCredentialsError("no container credentials configured");
              return *creds;
            },
            options_.clock);
        provider->get();
        logger->debug("Found credentials from the container endpoint");
        found_ = provider;
      }
      // Before instance metadata, whose role is not the one asked for.
      if (!found_ && env("AWS_ROLE_ARN") && env("AWS_WEB_IDENTITY_TOKEN_FILE"))
        throw SdkError("InvalidConfigError",
                       "AWS_ROLE_ARN and AWS_WEB_IDENTITY_TOKEN_FILE ask for web identity credentials "
                       "(AssumeRoleWithWebIdentity), which corvane does not support yet; get temporary "
                       "credentials with 'aws sts assume-role-with-web-identity' and export them as "
                       "AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and AWS_SESSION_TOKEN");
      if (!found_) {
        tried.push_back("EC2 instance metadata (IMDSv2)");
        // This successful fetch doubles as the probe. The provider hands out these credentials on
        // its first get instead of asking IMDS again, and fetches anew on each later refresh.
        if (auto creds = fetch_instance_credentials(options_)) {
          ChainOptions copy = options_;
          Credentials first = *creds;
          // The flag is held through a shared_ptr because the lambda is not mutable and
          // std::function may copy it; every copy sees the same flag.
          auto used_first = std::make_shared<bool>(false);
          found_ = std::make_shared<RefreshingProvider>(
              [copy, first, used_first] {
                if (!*used_first) {
                  *used_first = true;
                  return first;
                }
                auto again = fetch_instance_credentials(copy);
                if (!again) throw NoCredentialsError("instance metadata gave no credentials");
                return *again;
              },
              options_.clock);
          logger->debug("Found credentials from instance metadata");
        }
      }
      // Joins every source considered, for example "tried, in order: environment variables (...);
      // profile 'default' in ...". The error therefore shows what was looked at.
      if (!found_) {
        std::string sources;
        for (const auto& source : tried) sources += (sources.empty() ? "" : "; ") + source;
        throw NoCredentialsError("tried, in order: " + sources);
      }
    }
    found = found_;
  }
  return found->get();
}

}  // namespace corvane::aws::sdk::credentials
