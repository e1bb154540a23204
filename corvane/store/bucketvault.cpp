#include "corvane/store/bucketvault.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <set>

#include "corvane/base/base64.h"
#include "corvane/base/errors.h"
#include "corvane/base/isotime.h"
#include "corvane/base/json_words.h"
#include "corvane/base/log.h"
#include "corvane/providers/aws/sdk/endpoints.h"
#include "corvane/providers/aws/sdk/errors.h"

namespace corvane::store {
namespace {

namespace sdk = aws::sdk;

constexpr const char* kLogger = "corvane.store.bucketvault";

const std::regex& tenant_pattern() {
  static const std::regex pattern("^[a-zA-Z0-9][a-zA-Z0-9._-]{0,127}$");
  return pattern;
}

const std::regex& timestamp_pattern() {
  static const std::regex pattern("^[0-9]{8}T[0-9]{6}Z$");
  return pattern;
}

// YYYYMMDDTHHMMSSZ naming a real UTC date and time: a stamp that only has
// the shape ("99999999T999999Z") would sort after every real one and pin
// the latest copy forever.
bool is_scan_timestamp(const std::string& stamp) {
  if (!std::regex_match(stamp, timestamp_pattern())) return false;
  const auto number = [&](std::size_t at, std::size_t length) { return std::stoi(stamp.substr(at, length)); };
  const int year = number(0, 4), month = number(4, 2), day = number(6, 2);
  const int hour = number(9, 2), minute = number(11, 2), second = number(13, 2);
  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  return year >= 1 && date.ok() && hour <= 23 && minute <= 59 && second <= 59;
}

std::string history_prefix() { return std::string(SCANS_PREFIX) + "/"; }

std::string tenant_prefix(const std::string& tenant_id) { return history_prefix() + tenant_id + "/"; }

// Now in UTC as YYYYMMDDTHHMMSSZ.
std::string timestamp_now() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[20];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

bool ends_with(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The region a GetBucketLocation answer names, when it names one.
std::optional<std::string> location_region(const Json& answer) {
  std::string constraint;
  if (auto it = answer.find("LocationConstraint"); it != answer.end() && it->is_string())
    constraint = it->get<std::string>();
  const std::string region = sdk::bucket_location_region(constraint);
  if (!sdk::is_valid_region(region)) return std::nullopt;
  return region;
}

bool is_not_found(const sdk::ClientError& e) {
  return e.http_status() == 404 || e.code() == "NoSuchKey" || e.code() == "404" || e.code() == "NotFound";
}

// S3 answers HeadObject of a missing key with 403 when the caller may not
// list the bucket.
bool is_forbidden(const sdk::ClientError& e) {
  return e.http_status() == 403 || e.code() == "403" || e.code() == "Forbidden" || e.code() == "AccessDenied";
}

// The base address of dashboard links: CORVANE_DASHBOARD_URL (read at every
// call) or DEFAULT_DASHBOARD_URL. ValueError unless it is https: the link
// carries a working credential.
std::string dashboard_base() {
  const char* configured = std::getenv("CORVANE_DASHBOARD_URL");
  const std::string base = configured ? configured : DEFAULT_DASHBOARD_URL;
  if (base.rfind("https://", 0) != 0 || base.size() <= 8)
    throw ValueError("Invalid dashboard address '" + base +
                     "': CORVANE_DASHBOARD_URL must be an https:// address");
  return base;
}

}  // namespace

std::string validate_tenant_id(const std::string& tenant_id) {
  if (!std::regex_match(tenant_id, tenant_pattern()))
    throw ValueError("Invalid tenant_id '" + tenant_id +
                     "': must be 1-128 alphanumeric characters (hyphens, underscores, dots allowed, no path "
                     "separators)");
  return tenant_id;
}

std::string validate_scan_key(const std::string& s3_key, const std::string& tenant_id) {
  const std::string prefix = tenant_prefix(validate_tenant_id(tenant_id));
  const std::string name = s3_key.rfind(prefix, 0) == 0 ? s3_key.substr(prefix.size()) : "";
  if (name.size() <= 5 || !ends_with(name, ".json") || name.find('/') != std::string::npos)
    throw ValueError("Invalid scan key '" + s3_key + "': must be " + prefix + "<name>.json");
  return s3_key;
}

std::string dashboard_link(const std::string& base_url, const std::string& presigned_url) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (unsigned char c : presigned_url) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      encoded.push_back(static_cast<char>(c));
    } else {
      encoded.push_back('%');
      encoded.push_back(kHex[c >> 4]);
      encoded.push_back(kHex[c & 0xF]);
    }
  }
  // An address with a query of its own takes the source as one more pair;
  // its trailing "/" may belong to a value there.
  if (base_url.find('?') != std::string::npos) {
    const char last = base_url.back();
    return base_url + (last == '?' || last == '&' ? "" : "&") + "source=" + encoded;
  }
  std::string base = base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/?source=" + encoded;
}

std::string ScanRecord::label() const { return tenant_id + " / " + timestamp; }

S3ScanStore::S3ScanStore(std::shared_ptr<sdk::Session> session, std::string bucket,
                         std::optional<std::string> endpoint_url)
    : S3ScanStore(
          [session, endpoint_url](const std::string& region) {
            sdk::ClientOptions options;
            options.region_name = region;
            options.endpoint_url = endpoint_url;
            return session->client("s3", options);
          },
          session->region_name(), std::move(bucket)) {}

S3ScanStore::S3ScanStore(ClientFactory factory, const std::optional<std::string>& default_region,
                         std::string bucket)
    : _bucket(std::move(bucket)) {
  const std::string fallback =
      default_region && sdk::is_valid_region(*default_region) ? *default_region : "us-east-1";
  std::optional<std::string> region;
  try {
    region = location_region(factory(fallback)->call("get_bucket_location", {{"Bucket", _bucket}}));
  } catch (const std::exception&) {
    // Refused, missing or unreachable: the bucket's first real request will say so.
  }
  _client = factory(region.value_or(fallback));
}

bool S3ScanStore::_exists(const std::string& key) {
  try {
    _client->call("head_object", {{"Bucket", _bucket}, {"Key", key}});
    return true;
  } catch (const sdk::ClientError& e) {
    if (is_not_found(e)) return false;
    if (is_forbidden(e)) {
      log::get(kLogger)->debug("HeadObject of s3://{}/{} refused (403); taken as absent", _bucket, key);
      return false;
    }
    throw;
  }
}

bool S3ScanStore::_existing_latest_is_newer(const std::string& latest_key, const std::string& new_timestamp) {
  Json head;
  try {
    head = _client->call("head_object", {{"Bucket", _bucket}, {"Key", latest_key}});
  } catch (const std::exception&) {
    // Any doubt lets the new scan become the latest copy.
    return false;
  }
  const Json metadata = head.value("Metadata", Json::object());
  const std::string stored = metadata.is_object() ? metadata.value(SCAN_TIMESTAMP_METADATA, "") : "";
  return !stored.empty() && stored > new_timestamp;
}

std::string S3ScanStore::save(const Json& envelope_dict, const std::string& tenant_id,
                              const std::optional<std::string>& timestamp) {
  validate_tenant_id(tenant_id);
  // A stamp of another form would sort wrongly and could pin the latest copy forever.
  if (timestamp && !is_scan_timestamp(*timestamp))
    throw ValueError("Invalid timestamp '" + *timestamp +
                     "': must be a UTC date and time as YYYYMMDDTHHMMSSZ");
  const std::string stamp = timestamp.value_or(timestamp_now());
  const std::string scan_key = tenant_prefix(tenant_id) + stamp + ".json";
  if (_exists(scan_key))
    throw ValueError("A scan is already stored at s3://" + _bucket + "/" + scan_key +
                     "; it is not overwritten");

  const std::string body = base64_encode(py_dumps(envelope_dict, {.indent = 2}));
  const Json metadata{{SCAN_TIMESTAMP_METADATA, stamp}};
  _client->call("put_object", {{"Bucket", _bucket},
                               {"Key", scan_key},
                               {"Body", body},
                               {"ContentType", "application/json"},
                               {"ServerSideEncryption", "aws:kms"},
                               {"Metadata", metadata}});

  const std::string latest_key = tenant_prefix(tenant_id) + "latest.json";
  auto logger = log::get(kLogger);
  if (_existing_latest_is_newer(latest_key, stamp)) {
    logger->info("Skipping latest.json overwrite \xe2\x80\x94 newer scan already published for tenant {}",
                 tenant_id);
  } else {
    _client->call("put_object", {{"Bucket", _bucket},
                                 {"Key", latest_key},
                                 {"Body", body},
                                 {"ContentType", "application/json"},
                                 {"CacheControl", "no-cache, must-revalidate"},
                                 {"ServerSideEncryption", "aws:kms"},
                                 {"Metadata", metadata}});
  }
  logger->info("Saved scan to s3://{}/{}", _bucket, scan_key);
  return scan_key;
}

std::optional<Json> S3ScanStore::load(const std::string& s3_key, const std::string& tenant_id) {
  validate_scan_key(s3_key, tenant_id);
  const Json reply = _client->call("get_object", {{"Bucket", _bucket}, {"Key", s3_key}});
  const std::string body = base64_decode(reply.value("Body", ""));
  Json value;
  try {
    value = parse_json(body);
  } catch (const Json::parse_error& error) {
    throw ValueError("Stored scan s3://" + _bucket + "/" + s3_key + " " + json_fault(body, error));
  }
  if (value.is_null()) return std::nullopt;
  if (!value.is_object())
    throw TypeError("Stored scan " + s3_key + " must be a JSON object, not " +
                    std::string(value.type_name()));
  return value;
}

std::optional<Json> S3ScanStore::load_latest(const std::string& tenant_id) {
  const auto records = list_scans(validate_tenant_id(tenant_id), 1);
  if (records.empty()) return std::nullopt;
  return load(records.front().s3_key, tenant_id);
}

std::vector<ScanRecord> S3ScanStore::list_scans(const std::optional<std::string>& tenant_id,
                                                std::int64_t limit) {
  const std::string prefix = tenant_id ? tenant_prefix(validate_tenant_id(*tenant_id)) : history_prefix();
  std::vector<ScanRecord> records;
  for (const Json& page : _client->paginate("list_objects_v2", {{"Bucket", _bucket}, {"Prefix", prefix}})) {
    for (const Json& entry : page.value("Contents", Json::array())) {
      const std::string key = entry.at("Key").get<std::string>();
      if (key.rfind(history_prefix(), 0) != 0) continue;
      // Only scans/<tenant>/<timestamp>.json is a stored scan: the latest
      // copy, deeper keys and other objects of the folder are not.
      const std::string rest = key.substr(history_prefix().size());
      const auto slash = rest.find('/');
      if (slash == std::string::npos) continue;
      const std::string name = rest.substr(slash + 1);
      if (!ends_with(name, ".json") || !is_scan_timestamp(name.substr(0, name.size() - 5))) continue;
      ScanRecord record;
      record.tenant_id = rest.substr(0, slash);
      record.timestamp = name.substr(0, name.size() - 5);
      record.s3_key = key;
      record.size_bytes = entry.value("Size", std::int64_t{0});
      if (auto it = entry.find("LastModified"); it != entry.end() && it->is_string())
        record.last_modified = it->get<std::string>();
      records.push_back(std::move(record));
    }
  }
  std::stable_sort(records.begin(), records.end(),
                   [](const ScanRecord& a, const ScanRecord& b) { return a.timestamp > b.timestamp; });
  const auto size = static_cast<std::int64_t>(records.size());
  const std::int64_t keep = limit >= 0 ? std::min(limit, size) : std::max<std::int64_t>(size + limit, 0);
  records.resize(static_cast<std::size_t>(keep));
  return records;
}

std::vector<std::string> S3ScanStore::list_tenants() {
  std::set<std::string> tenants;
  for (const Json& page : _client->paginate(
           "list_objects_v2", {{"Bucket", _bucket}, {"Prefix", history_prefix()}, {"Delimiter", "/"}})) {
    for (const Json& folder : page.value("CommonPrefixes", Json::array())) {
      std::string name = folder.at("Prefix").get<std::string>();
      if (name.rfind(history_prefix(), 0) == 0) name = name.substr(history_prefix().size());
      while (!name.empty() && name.back() == '/') name.pop_back();
      if (!name.empty()) tenants.insert(name);
    }
  }
  return {tenants.begin(), tenants.end()};
}

bool S3ScanStore::has_scan(const std::string& s3_key, const std::string& tenant_id) {
  validate_scan_key(s3_key, tenant_id);
  try {
    _client->call("head_object", {{"Bucket", _bucket}, {"Key", s3_key}});
    return true;
  } catch (const sdk::ClientError& e) {
    if (is_not_found(e)) return false;
    throw;
  }
}

void S3ScanStore::delete_scan(const std::string& s3_key, const std::string& tenant_id) {
  validate_scan_key(s3_key, tenant_id);
  _client->call("delete_object", {{"Bucket", _bucket}, {"Key", s3_key}});
  log::get(kLogger)->info("Deleted scan s3://{}/{}", _bucket, s3_key);
}

std::string S3ScanStore::get_presigned_url(const std::string& s3_key, const std::string& tenant_id,
                                           int expires_in) {
  validate_scan_key(s3_key, tenant_id);
  if (expires_in < 1 || expires_in > kMaxPresignSeconds)
    throw ValueError("Invalid link lifetime " + std::to_string(expires_in) + ": must be 1 to " +
                     std::to_string(kMaxPresignSeconds) + " seconds");
  return _client->generate_presigned_url("get_object", {{"Bucket", _bucket}, {"Key", s3_key}}, expires_in);
}

std::string S3ScanStore::get_dashboard_url(const std::string& s3_key, const std::string& tenant_id,
                                           int expires_in) {
  return get_links(s3_key, tenant_id, expires_in).dashboard_url;
}

ScanLinks S3ScanStore::get_links(const std::string& s3_key, const std::string& tenant_id, int expires_in) {
  // Every input is checked before the one presigning.
  const std::string base = dashboard_base();
  ScanLinks links;
  links.presigned_url = get_presigned_url(s3_key, tenant_id, expires_in);
  links.dashboard_url = dashboard_link(base, links.presigned_url);
  return links;
}

}  // namespace corvane::store
