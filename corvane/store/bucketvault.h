// The S3 scan history: scan envelopes kept as JSON objects in a bucket the
// user names, one object per scan and a latest copy per tenant:
//
//   scans/<tenant>/<YYYYMMDDTHHMMSSZ>.json   one stored scan
//   scans/<tenant>/latest.json               a copy of the tenant's newest scan
//
// This store is the one component that writes to AWS, and only to its own
// bucket: it makes its own S3 client from the SDK session the guarded
// session wraps, so no other component ever holds an unguarded client.
// Every key it reads, deletes or links must lie in the tenant's own folder.
// Operations block until their requests complete; one store is used from one
// thread at a time. The layout is documented in docs/formats/s3-history.md.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/base/json.h"
#include "corvane/providers/aws/sdk/client.h"
#include "corvane/providers/aws/sdk/session.h"

namespace corvane::store {

// The longest lifetime of a presigned link, SigV4's limit: seven days.
inline constexpr int kMaxPresignSeconds = 604800;

inline constexpr const char* SCANS_PREFIX = "scans";
// The hosted dashboard viewer; CORVANE_DASHBOARD_URL replaces it.
inline constexpr const char* DEFAULT_DASHBOARD_URL = "https://dashboard.corvane.io";
// The user-metadata key that carries a stored scan's timestamp.
inline constexpr const char* SCAN_TIMESTAMP_METADATA = "corvane-scan-timestamp";

// Returns `tenant_id` unchanged when it is 1 to 128 characters of ASCII
// letters, digits, ".", "_" and "-", the first a letter or digit. Throws
// ValueError "Invalid tenant_id '<id>': must be 1-128 alphanumeric characters
// (hyphens, underscores, dots allowed, no path separators)" otherwise.
std::string validate_tenant_id(const std::string& tenant_id);

// Returns `s3_key` unchanged when it names an object of the tenant's folder:
// "scans/<tenant>/<name>.json" with a non-empty name and no further "/".
// Throws ValueError for an invalid tenant id and for any other key.
std::string validate_scan_key(const std::string& s3_key, const std::string& tenant_id);

// The base address (trailing "/" removed), "/?source=" and the presigned
// address percent-encoded so that only RFC 3986's unreserved characters stay.
// A base address that has a query already gets "&source=" after it ("source="
// after a final "?" or "&").
std::string dashboard_link(const std::string& base_url, const std::string& presigned_url);

// One stored object as the listing sees it.
struct ScanRecord {
  std::string tenant_id;
  std::string timestamp;  // the object's name without ".json"
  std::string s3_key;
  std::int64_t size_bytes = 0;
  std::optional<std::string> last_modified;  // ISO 8601 UTC

  // "<tenant_id> / <timestamp>".
  std::string label() const;
};

// The two links of one stored scan, made from one presigned address.
struct ScanLinks {
  std::string presigned_url;
  std::string dashboard_url;
};

class S3ScanStore {
 public:
  // Makes an S3 client for a region; the seam tests replace.
  using ClientFactory = std::function<std::unique_ptr<aws::sdk::Client>(const std::string& region)>;

  // Finds the bucket's region with GetBucketLocation (absent or empty is
  // us-east-1, the legacy "EU" is eu-west-1) and makes the store's client
  // there. When the location cannot be read, or names no region, the
  // session's default region is used, else us-east-1. `endpoint_url`, when
  // given, replaces the SDK's endpoint resolution (a test endpoint).
  // Throws what the SDK throws when no client can be made.
  S3ScanStore(std::shared_ptr<aws::sdk::Session> session, std::string bucket,
              std::optional<std::string> endpoint_url = std::nullopt);
  // As above, with clients from `factory`.
  S3ScanStore(ClientFactory factory, const std::optional<std::string>& default_region, std::string bucket);

  const std::string& bucket() const { return _bucket; }
  // The region the store's client was made for.
  const std::string& region() const { return _client->region(); }

  // Writes the envelope (indented JSON, ASCII) as scans/<tenant>/<timestamp>.json
  // and, unless the latest copy belongs to a newer scan, as the latest copy;
  // returns the scan key. `timestamp` defaults to now as YYYYMMDDTHHMMSSZ.
  // Throws ValueError for an invalid tenant id, a timestamp that is not a
  // real UTC date and time of that form, or a scan key that already holds a
  // scan (nothing is overwritten; a HeadObject refused with 403 counts as
  // absent, as S3 answers a missing key without list rights), and the SDK's
  // errors.
  std::string save(const Json& envelope_dict, const std::string& tenant_id = "default",
                   const std::optional<std::string>& timestamp = std::nullopt);

  // The stored JSON object of a key in the tenant's folder; none for the
  // text null. Throws ValueError for a key outside the folder (before any
  // request), TypeError for JSON that is no object, the SDK's errors
  // (NoSuchKey...) and the JSON parser's.
  std::optional<Json> load(const std::string& s3_key, const std::string& tenant_id = "default");

  // The tenant's newest stored scan by listing (never the latest copy), or
  // none when it has none. Listing errors propagate.
  std::optional<Json> load_latest(const std::string& tenant_id = "default");

  // Stored scans newest first (by timestamp text): only the
  // scans/<tenant>/<timestamp>.json keys whose timestamp is a real date and
  // time, cut to the first `limit` (a negative limit drops that many oldest). All
  // tenants when `tenant_id` is none. Throws ValueError for an invalid
  // tenant id and the SDK's errors.
  std::vector<ScanRecord> list_scans(const std::optional<std::string>& tenant_id = std::nullopt,
                                     std::int64_t limit = 50);

  // Tenant folders under scans/, in code-point order, over every listing page.
  std::vector<std::string> list_tenants();

  // Whether the key, in the tenant's folder, names a stored object
  // (HeadObject: a read). Throws ValueError for a key outside the folder
  // (before any request) and the SDK's errors other than not found; a 403
  // is not taken as absent here, as it may hide a scan that is there.
  bool has_scan(const std::string& s3_key, const std::string& tenant_id = "default");

  // Removes one object of the tenant's folder (the latest copy stays).
  // Throws ValueError for a key outside the folder, the SDK's errors.
  void delete_scan(const std::string& s3_key, const std::string& tenant_id = "default");

  // A presigned GET address of a key in the tenant's folder, valid
  // `expires_in` seconds (1 to 604800). Never logged. Throws ValueError
  // for a key outside the folder or a lifetime out of range.
  std::string get_presigned_url(const std::string& s3_key, const std::string& tenant_id = "default",
                                int expires_in = 3600);

  // The dashboard link of a key: CORVANE_DASHBOARD_URL (read at every call)
  // or DEFAULT_DASHBOARD_URL, then the presigned address. Throws ValueError
  // when the base address is not https, and what get_presigned_url throws.
  std::string get_dashboard_url(const std::string& s3_key, const std::string& tenant_id = "default",
                                int expires_in = 3600);

  // Both links of a key. Checks the dashboard base address, the key and the
  // lifetime before presigning anything; throws as the two above.
  ScanLinks get_links(const std::string& s3_key, const std::string& tenant_id = "default",
                      int expires_in = 3600);

 private:
  bool _existing_latest_is_newer(const std::string& latest_key, const std::string& new_timestamp);
  bool _exists(const std::string& key);

  std::string _bucket;
  std::unique_ptr<aws::sdk::Client> _client;
};

}  // namespace corvane::store
