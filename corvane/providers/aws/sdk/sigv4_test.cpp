/*
 * Checks the SigV4 signer, presigner, canonicaliser and verifier against published test-vector
 * folders, against hand-written cases and, when Python's botocore is installed, against botocore's
 * signatures. Folder cases are found under CORVANE_SOURCE_DIR (or the current directory) and
 * loaded by load_case, which parses request.txt with parse_request and applies the optional
 * context.json. Each case then signs or presigns and compares the canonical request, string to
 * sign and Authorization or URL with the stored files. Presigned URLs are split back into a
 * request by from_url so the verifier side is tested as a server would see it.
 */
#include "corvane/providers/aws/sdk/sigv4.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "corvane/base/json.h"

namespace corvane::aws::sdk::sigv4 {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  // Binary mode keeps the expected files' bytes as stored, with no newline translation.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string chomp(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

std::chrono::system_clock::time_point parse_time(const std::string& amz) {
  std::tm tm{};
  // Expects the fixed "YYYYMMDDTHHMMSSZ" form: for "20150830T123600Z" the fields are 2015, month
  // 08 (tm_mon 7), day 30, then 12, 36 and 00 from offsets 9, 11 and 13, skipping the 'T'.
  tm.tm_year = std::stoi(amz.substr(0, 4)) - 1900;
  tm.tm_mon = std::stoi(amz.substr(4, 2)) - 1;
  tm.tm_mday = std::stoi(amz.substr(6, 2));
  tm.tm_hour = std::stoi(amz.substr(9, 2));
  tm.tm_min = std::stoi(amz.substr(11, 2));
  tm.tm_sec = std::stoi(amz.substr(13, 2));
  // timegm reads the fields as UTC, matching the trailing 'Z', whatever the local time zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// "METHOD target HTTP/1.1", "Name:value" lines, a blank line, the body.
// The target is as sent on the wire: path percent-encoded, query encoded.
HttpRequest parse_request(const std::string& text) {
  HttpRequest request;
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);
  std::istringstream first(line);
  std::string target;
  first >> request.method >> target;
  // Without a '?', npos makes the whole target the path and the query stays empty.
  auto q = target.find('?');
  // The path is kept percent-encoded as on the wire, while query names and values are decoded
  // below, so the signer re-encodes them itself.
  request.path = target.substr(0, q);
  if (q != std::string::npos) {
    std::istringstream pairs(target.substr(q + 1));
    std::string pair;
    while (std::getline(pairs, pair, '&')) {
      auto eq = pair.find('=');
      request.query.emplace_back(uri_decode(pair.substr(0, eq)),
                                 eq == std::string::npos ? "" : uri_decode(pair.substr(eq + 1)));
    }
  }
  // Each header splits at its first colon with nothing trimmed, so "Name:value" lines give the
  // value exactly as written; the blank line ends the headers.
  while (std::getline(in, line) && !line.empty()) {
    auto colon = line.find(':');
    request.headers.emplace_back(line.substr(0, colon), line.substr(colon + 1));
  }
  std::ostringstream body;
  body << in.rdbuf();
  request.body = body.str();
  // The endpoint is rebuilt from the Host header, always with https.
  request.endpoint = "https://" + request.header("Host");
  return request;
}

struct SuiteCase {
  HttpRequest request;
  // Default credentials, used when context.json names none.
  Credentials credentials{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "", {}};
  SigningConfig config;
  // Zero means the case signs headers; a positive value makes it a presigned-URL case with that
  // expiry.
  int presign_expires = 0;
};

SuiteCase load_case(const fs::path& dir) {
  SuiteCase c;
  c.request = parse_request(read_text(dir / "request.txt"));
  Json context = Json::object();
  // context.json is optional; without it every setting below takes its default.
  if (fs::exists(dir / "context.json")) context = parse_json(read_text(dir / "context.json"));
  c.credentials.access_key = context.value("access_key", c.credentials.access_key);
  c.credentials.secret_key = context.value("secret_key", c.credentials.secret_key);
  // The token defaults to empty, not to the default credentials' token.
  c.credentials.token = context.value("token", std::string());
  c.config = SigningConfig::for_service(context.value("service", std::string("service")),
                                        context.value("region", std::string("us-east-1")),
                                        parse_time(context.value("time", std::string("20150830T123600Z"))));
  // Both flags default to what for_service chose for the case's service, so a folder only
  // overrides them when its context says so.
  c.config.double_uri_encode = context.value("double_uri_encode", c.config.double_uri_encode);
  c.config.normalize_uri_path = context.value("normalize", c.config.normalize_uri_path);
  c.presign_expires = context.value("presign_expires", 0);
  return c;
}

std::vector<std::string> suite_cases() {
  std::vector<std::string> names;
  const char* root = std::getenv("CORVANE_SOURCE_DIR");
  fs::path dir = fs::path(root ? root : ".") / "tests" / "sigv4";
  // A missing folder yields no cases; FindsTheDataFolder then fails rather than the suite passing
  // on nothing.
  if (!fs::exists(dir)) return names;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.is_directory()) names.push_back(entry.path().filename().string());
  // directory_iterator has no defined order, so sorting keeps test order and names stable across
  // runs.
  std::sort(names.begin(), names.end());
  return names;
}

fs::path case_dir(const std::string& name) {
  const char* root = std::getenv("CORVANE_SOURCE_DIR");
  // Must resolve the root exactly as suite_cases does, or the listed names would not be found.
  return fs::path(root ? root : ".") / "tests" / "sigv4" / name;
}

// A received request as a server sees it: the presigned URL split back up.
HttpRequest from_url(const std::string& url) {
  HttpRequest request;
  request.method = "GET";
  auto scheme = url.find("://");
  auto path_start = url.find('/', scheme + 3);
  request.endpoint = url.substr(0, path_start);
  std::string rest = url.substr(path_start);
  auto q = rest.find('?');
  request.path = rest.substr(0, q);
  std::istringstream pairs(rest.substr(q + 1));
  std::string pair;
  while (std::getline(pairs, pair, '&')) {
    auto eq = pair.find('=');
    // Names and values are decoded, matching what parse_request stores, so the verifier sees the
    // same form a parsed request would have.
    request.query.emplace_back(uri_decode(pair.substr(0, eq)), uri_decode(pair.substr(eq + 1)));
  }
  // Host is the endpoint without its scheme, port included, as a client would send it.
  request.headers.emplace_back("Host", request.endpoint.substr(scheme + 3));
  return request;
}

// Parameterised by folder name, one test per vector folder.
class SigV4Suite : public ::testing::TestWithParam<std::string> {};

// Each folder holds a request and the published canonical request, string to
// sign and Authorization header (or presigned URL) that signing it must give.
TEST_P(SigV4Suite, MatchesThePublishedVectors) {
  const fs::path dir = case_dir(GetParam());
  SuiteCase c = load_case(dir);
  // Date and scope are computed here independently of the signer, to rebuild the expected string
  // to sign.
  const std::string date = amz_date(c.config.time);
  const std::string scope = credential_scope(amz_day(c.config.time), c.config.region, c.config.service);

  if (c.presign_expires > 0) {
    std::string url = presign_url(c.request, c.credentials, c.config, c.presign_expires);
    EXPECT_EQ(url, chomp(read_text(dir / "presigned-url.txt")));
    HttpRequest received = from_url(url);
    // The canonical request of a presigned URL is computed without its own signature, so
    // X-Amz-Signature is removed first.
    std::erase_if(received.query, [](const auto& q) { return q.first == "X-Amz-Signature"; });
    // Presigned requests hash no body; the unsigned-payload marker stands in its place.
    CanonicalRequest canonical = canonicalize(received, c.config, kUnsignedPayload);
    EXPECT_EQ(canonical.text(), chomp(read_text(dir / "canonical-request.txt")));
    EXPECT_EQ(string_to_sign(canonical, date, scope), chomp(read_text(dir / "string-to-sign.txt")));
    return;
  }
  // sign_request mutates its argument, so the loaded request is copied.
  HttpRequest signed_request = c.request;
  sign_request(signed_request, c.credentials, c.config);
  EXPECT_EQ(signed_request.header("Authorization"), chomp(read_text(dir / "authorization.txt")));
  if (fs::exists(dir / "canonical-request.txt")) {
    // Canonicalised after signing, so headers the signer added are part of it.
    CanonicalRequest canonical = canonicalize(signed_request, c.config);
    EXPECT_EQ(canonical.text(), chomp(read_text(dir / "canonical-request.txt")));
    EXPECT_EQ(string_to_sign(canonical, date, scope), chomp(read_text(dir / "string-to-sign.txt")));
  }
  // What the signer produced, the verifier accepts.
  auto lookup = [&](const std::string& key) -> std::optional<std::string> {
    // Only the case's own access key resolves to a secret.
    if (key == c.credentials.access_key) return c.credentials.secret_key;
    return std::nullopt;
  };
  // verify_request takes no SigningConfig, so only cases keeping the service's default
  // double-encoding are passed through it.
  if (c.config.double_uri_encode == SigningConfig::for_service(c.config.service, "", {}).double_uri_encode) {
    VerifyResult verified = verify_request(signed_request, lookup);
    EXPECT_TRUE(verified.ok()) << verified.detail;
  }
}

INSTANTIATE_TEST_SUITE_P(Folders, SigV4Suite, ::testing::ValuesIn(suite_cases()), [](const auto& info) {
  std::string name = info.param;
  // gtest parameter names allow only letters, digits and underscores, so folder names' hyphens
  // become underscores.
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
});

TEST(SigV4Suite, FindsTheDataFolder) { EXPECT_GE(suite_cases().size(), 10u); }

// The same key pair as SuiteCase's defaults.
const Credentials kCreds{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "", {}};

// No Host header is set; sign_request is expected to add it from the endpoint.
HttpRequest ec2_request() {
  HttpRequest request;
  request.method = "POST";
  request.endpoint = "https://ec2.us-east-1.amazonaws.com";
  request.path = "/";
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
  request.body = "Action=DescribeVolumes&Version=2016-11-15";
  return request;
}

TEST(SignRequest, AddsTokenDateAndS3PayloadHashAndReplacesAnEarlierSignature) {
  auto time = parse_time("20240102T030405Z");
  Credentials temporary = kCreds;
  temporary.token = "SESSIONTOKEN";

  HttpRequest request = ec2_request();
  sign_request(request, temporary, SigningConfig::for_service("ec2", "us-east-1", time));
  EXPECT_EQ(request.header("X-Amz-Date"), "20240102T030405Z");
  EXPECT_EQ(request.header("X-Amz-Security-Token"), "SESSIONTOKEN");
  EXPECT_EQ(request.header("Host"), "ec2.us-east-1.amazonaws.com");
  // A non-S3 service gets no payload-hash header.
  EXPECT_EQ(request.header("x-amz-content-sha256"), "");
  // The token is among the signed headers, and the list is sorted lower-case names.
  EXPECT_NE(request.header("Authorization")
                .find("SignedHeaders=content-type;host;x-amz-date;x-amz-security-token,"),
            std::string::npos);

  // Re-signing (a retry) leaves one Authorization, one date, one token.
  sign_request(request, temporary,
               SigningConfig::for_service("ec2", "us-east-1", time + std::chrono::seconds(5)));
  // After a second signing, five seconds later, each signing header must appear once, replaced
  // rather than appended.
  int authorizations = 0, dates = 0, tokens = 0;
  for (const auto& [name, value] : request.headers) {
    authorizations += name == "Authorization";
    dates += name == "X-Amz-Date";
    tokens += name == "X-Amz-Security-Token";
  }
  EXPECT_EQ(authorizations, 1);
  EXPECT_EQ(dates, 1);
  EXPECT_EQ(tokens, 1);
  // The date moves from 03:04:05 to 03:04:10, showing the new value replaced the old one.
  EXPECT_EQ(request.header("X-Amz-Date"), "20240102T030410Z");

  HttpRequest s3;
  s3.method = "GET";
  s3.endpoint = "http://127.0.0.1:8080";
  s3.path = "/bucket/a%20b.txt";
  sign_request(s3, kCreds, SigningConfig::for_service("s3", "eu-west-1", time));
  // S3 signing adds the payload hash header even for a GET without a body.
  EXPECT_EQ(s3.header("x-amz-content-sha256"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // A non-default port stays in Host, as HTTP clients send it.
  EXPECT_EQ(s3.header("Host"), "127.0.0.1:8080");
}

TEST(CanonicalUri, NormalisesAndEncodesPerService) {
  struct Case {
    const char* wire;
    bool s3;
    const char* expected;
  } cases[] = {
      {"/", false, "/"},
      {"", false, "/"},
      {"/a/./b/../c", false, "/a/c"},
      {"/example%20space/", false, "/example%2520space/"},
      {"/example%20space/", true, "/example%20space/"},
      {"//a//b//", false, "/a/b/"},
      {"//a//b//", true, "//a//b//"},
      {"/..", false, "/"},
  };
  // Both canonical_uri flags are true for non-S3 cases and false for S3: "/example%20space/" is
  // encoded once more to "%2520" only for non-S3, "//a//b//" collapses only when normalising, and
  // "/.." stops at the root.
  for (const auto& c : cases)
    EXPECT_EQ(canonical_uri(c.wire, !c.s3, !c.s3), c.expected) << c.wire << (c.s3 ? " (s3)" : "");
}

TEST(PresignUrl, CarriesTheSessionTokenAndRejectsBadExpiry) {
  HttpRequest request;
  request.method = "GET";
  request.endpoint = "https://bucket.s3.eu-west-1.amazonaws.com";
  request.path = "/key.json";
  Credentials temporary = kCreds;
  temporary.token = "TOKEN/with+chars";
  auto config = SigningConfig::for_service("s3", "eu-west-1", parse_time("20240102T030405Z"));
  std::string url = presign_url(request, temporary, config, 3600);
  EXPECT_EQ(
      url.rfind("https://bucket.s3.eu-west-1.amazonaws.com/key.json?X-Amz-Algorithm=AWS4-HMAC-SHA256&", 0),
      0u);
  EXPECT_NE(url.find("&X-Amz-Expires=3600&"), std::string::npos);
  // The token's "/" and "+" are percent-encoded as %2F and %2B in the query, and the token comes
  // just before the signature.
  EXPECT_NE(url.find("&X-Amz-Security-Token=TOKEN%2Fwith%2Bchars&X-Amz-Signature="), std::string::npos);
  // Zero, negative and too-large expiries must each throw invalid_argument.
  for (int bad : {0, -5, 604801})
    EXPECT_THROW(presign_url(request, temporary, config, bad), std::invalid_argument);
}

TEST(VerifyRequest, TellsWhichPartFailed) {
  auto time = parse_time("20240102T030405Z");
  auto lookup = [](const std::string& key) -> std::optional<std::string> {
    if (key == "AKIDEXAMPLE") return std::string(kCreds.secret_key);
    return std::nullopt;
  };
  HttpRequest good = ec2_request();
  sign_request(good, kCreds, SigningConfig::for_service("ec2", "us-east-1", time));
  VerifyResult ok = verify_request(good, lookup);
  ASSERT_TRUE(ok.ok()) << ok.detail;
  // A verified request reports the key, region and service read from its credential scope.
  EXPECT_EQ(ok.access_key, "AKIDEXAMPLE");
  EXPECT_EQ(ok.region, "us-east-1");
  EXPECT_EQ(ok.service, "ec2");

  struct Case {
    const char* name;
    std::function<void(HttpRequest&)> tamper;
    VerifyFailure expected;
  } cases[] = {
      {"body changed", [](HttpRequest& r) { r.body += "&Extra=1"; }, VerifyFailure::kSignatureMismatch},
      {"signed header changed", [](HttpRequest& r) { r.set_header("Content-Type", "text/plain"); },
       VerifyFailure::kSignatureMismatch},
      {"signed header dropped",
       [](HttpRequest& r) {
         std::erase_if(r.headers, [](const auto& h) { return h.first == "Content-Type"; });
       },
       VerifyFailure::kSignatureMismatch},
      {"query added", [](HttpRequest& r) { r.query.emplace_back("a", "b"); },
       VerifyFailure::kSignatureMismatch},
      {"no authorization",
       [](HttpRequest& r) {
         std::erase_if(r.headers, [](const auto& h) { return h.first == "Authorization"; });
       },
       VerifyFailure::kMissingAuth},
      {"garbled authorization", [](HttpRequest& r) { r.set_header("Authorization", "Basic dXNlcg=="); },
       VerifyFailure::kMalformedAuth},
      {"unknown key",
       [](HttpRequest& r) {
         std::string auth = r.header("Authorization");
         // Both key strings are eleven characters, so the rest of the header stays in place and
         // only the key lookup fails.
         auth.replace(auth.find("AKIDEXAMPLE"), 11, "AKIDOTHER01");
         r.set_header("Authorization", auth);
       },
       VerifyFailure::kUnknownAccessKey},
      {"date of another day", [](HttpRequest& r) { r.set_header("X-Amz-Date", "20240103T030405Z"); },
       VerifyFailure::kBadDate},
  };
  for (const auto& c : cases) {
    // Each tamper works on a fresh copy of the signed request.
    HttpRequest request = good;
    c.tamper(request);
    VerifyResult result = verify_request(request, lookup);
    EXPECT_EQ(result.failure, c.expected) << c.name << ": " << result.detail;
    // No failure detail may contain the secret key.
    EXPECT_EQ(result.detail.find(kCreds.secret_key), std::string::npos);
  }

  // Presigned URLs verify through their query, and expire.
  HttpRequest object;
  object.method = "GET";
  object.endpoint = "http://127.0.0.1:9000";
  object.path = "/bucket/report%201.json";
  HttpRequest received =
      from_url(presign_url(object, kCreds, SigningConfig::for_service("s3", "us-east-1", time), 60));
  // The third argument is the verification time: 59 seconds into a 60-second URL passes, 61
  // seconds fails as expired.
  EXPECT_TRUE(verify_request(received, lookup, time + std::chrono::seconds(59)).ok());
  EXPECT_EQ(verify_request(received, lookup, time + std::chrono::seconds(61)).failure,
            VerifyFailure::kExpired);
  // Changing the path alters the canonical request, so the signature no longer matches.
  received.path = "/bucket/report%202.json";
  EXPECT_EQ(verify_request(received, lookup).failure, VerifyFailure::kSignatureMismatch);
}

// botocore (when installed) as an independent oracle over cases the published
// suite does not cover: tokens, double-encoded paths, S3 keys, encoded queries.
TEST(SigV4Oracle, AgreesWithBotocore) {
  // Skipped, not failed, when python3 cannot import botocore.
  if (std::system("python3 -c 'import botocore' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "botocore not installed";
  struct Case {
    std::string service, method, path;
    std::vector<std::pair<std::string, std::string>> query, headers;
    std::string body, token;
  };
  std::vector<Case> cases = {
      {"ec2",
       "POST",
       "/",
       {},
       {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}},
       "Action=DescribeVolumes&Version=2016-11-15",
       "FQoGZXIvYXdzEXAMPLETOKEN+/="},
      {"lambda",
       "GET",
       "/2015-03-31/functions/my%20fn/configuration",
       {{"Qualifier", "a b/c"}, {"Marker", "x=y&z"}},
       {},
       "",
       ""},
      {"s3",
       "GET",
       "/bucket/dir/my%20file%2B1.txt",
       {{"versionId", "v 1"}},
       {{"Range", "bytes=0-9"}},
       "",
       "TOK"},
      {"monitoring",
       "POST",
       "/",
       {},
       {{"Content-Type", "application/x-amz-json-1.0"},
        {"X-Amz-Target", "GraniteServiceVersion20100801.ListMetrics"}},
       "{\"Namespace\":\"AWS/EC2\"}",
       ""},
  };
  // The script reads the case array as JSON on stdin and prints one signature per line, in case
  // order, with the same key pair, region, timestamp and S3-specific signer as the C++ side below.
  const char* script = R"PY(
import json, sys
from botocore.auth import SigV4Auth, S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
for c in json.load(sys.stdin):
    creds = Credentials("AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", c["token"] or None)
    cls = S3SigV4Auth if c["service"] == "s3" else SigV4Auth
    auth = cls(creds, c["service"], "eu-west-1")
    req = AWSRequest(method=c["method"], url="https://example.amazonaws.com" + c["path"],
                     headers=dict(c["headers"]), data=c["body"].encode(), params=dict(c["query"]))
    req.context["timestamp"] = "20240102T030405Z"
    auth._modify_request_before_signing(req)
    cr = auth.canonical_request(req)
    print(auth.signature(auth.string_to_sign(req, cr), req))
)PY";
  Json input = Json::array();
  for (const auto& c : cases)
    input.push_back({{"service", c.service},
                     {"method", c.method},
                     {"path", c.path},
                     {"query", c.query},
                     {"headers", c.headers},
                     {"body", c.body},
                     {"token", c.token}});
  // The process id in the folder name keeps concurrent test runs from sharing files.
  fs::path dir = fs::temp_directory_path() / ("sigv4-oracle-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "oracle.py") << script;
  std::ofstream(dir / "input.json") << input.dump();
  std::string command = "python3 " + (dir / "oracle.py").string() + " < " + (dir / "input.json").string();
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[256];
  while (fgets(buffer, sizeof buffer, pipe)) output += buffer;
  // A non-zero exit from the script fails the test and shows its output.
  ASSERT_EQ(pclose(pipe), 0) << output;
  fs::remove_all(dir);

  std::istringstream lines(output);
  for (const auto& c : cases) {
    std::string expected;
    // Lines are taken in the same order the cases were written.
    std::getline(lines, expected);
    HttpRequest request;
    request.method = c.method;
    request.endpoint = "https://example.amazonaws.com";
    request.path = c.path;
    request.query = c.query;
    request.headers = c.headers;
    request.body = c.body;
    Credentials creds = kCreds;
    creds.token = c.token;
    sign_request(request, creds,
                 SigningConfig::for_service(c.service, "eu-west-1", parse_time("20240102T030405Z")));
    std::string auth = request.header("Authorization");
    // The signature is everything after the Authorization header's last '=', since Signature= is
    // its final field.
    EXPECT_EQ(auth.substr(auth.rfind('=') + 1), expected) << c.service << " " << c.path;
  }
}

}  // namespace
}  // namespace corvane::aws::sdk::sigv4
