// The pricing snapshot: on-demand AWS list prices in US dollars, by resource
// type, variant and region, read from the JSON file shipped with Corvane.
//
// File layout:
//   {"generated_at": "...",
//    "prices": {"<resource type>": {"<variant>": {"<region>": <price>, ...},
//                                   "_default": {...}}, ...}}
// "_default" prices a type without sub-types and stands in for any variant
// that lacks the region asked for. The "bedrock_provisioned_throughput" table
// keys its variants "<model id>|<commitment duration>" and carries
// "_meta": {"last_refresh": "<ISO date-time>"}. Names are compared exactly.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corvane/base/isotime.h"
#include "corvane/base/json.h"

namespace corvane::pricing {

// The shipped snapshot: data/pricing-snapshot.json of the installation, that
// is <directory of the running executable>/../share/corvane/data/. Fixed on
// first use.
const std::string& installed_snapshot_path();

// Makes `path` the snapshot that loaders made with the default path read
// (`corvane scan --pricing-snapshot`); an empty path goes back to the
// installed one. Call it before such loaders are made and before worker
// threads start: the rule plug-ins keep theirs for the life of the process.
void select_snapshot_path(std::string path);

// The selected snapshot, else installed_snapshot_path().
const std::string& default_snapshot_path();

// The bound every snapshot price stays below, in US dollars per unit of its
// type (an hour, a GB-month, a month, a GB-second): AWS list prices of
// these units are below a few thousand dollars, so a figure this large is a
// mistake (a misplaced exponent, cents for dollars) that would print as a
// waste figure no one could act on.
inline constexpr double kMaxSnapshotPrice = 1e7;

// What no loader may hold in `document`, as words that follow the file's
// name, or nothing: a price (a member of a region table under
// "prices"/<type>/<variant>) that is not a number, or text holding one, from
// 0 to below kMaxSnapshotPrice ("has prices[\"ec2_volume\"][\"gp2\"]
// [\"us-east-1\"] = -3000.0, which is no price: ..."), and a
// "generated_at" that is neither null nor an ISO 8601 date-time. Null prices
// (no price), variants that are not objects and the Bedrock table's "_meta"
// are not prices. A document that is not an object has nothing to check here.
std::optional<std::string> snapshot_value_problem(const Json& document);

// What keeps `document` from being a pricing snapshot, in words ("it has no
// \"prices\" table"); empty when it has the snapshot's shape: an object whose
// "prices" table prices at least one resource type. A scan file or `{}` is
// not one.
std::string snapshot_shape_problem(const Json& document);

// Reads one snapshot file at most once and answers price questions from it.
// Every member function may be called from any number of threads at once:
// concurrent first loads read the file once and all see the same document.
// A failed load is not remembered; the next call tries the file again. The
// file is never written.
class SnapshotLoader {
 public:
  // An empty path selects default_snapshot_path(). Reads nothing yet; a
  // relative path is resolved against the working directory when read.
  explicit SnapshotLoader(std::string snapshot_path = "");

  SnapshotLoader(const SnapshotLoader&) = delete;
  SnapshotLoader& operator=(const SnapshotLoader&) = delete;

  const std::string& path() const { return path_; }

  // The whole document, read (read_json_file) and parsed on the first
  // successful call only. Throws PricingError "Pricing snapshot not found at
  // <path>" when nothing exists there, "Failed to load pricing snapshot:
  // <path> <why>" when it cannot be read or is not JSON (the underlying error
  // nested) and when it holds what snapshot_value_problem names (a negative
  // price, a "generated_at" that is no date); ValueError when the bytes are
  // not UTF-8; TypeError when the top level is not an object (that document
  // stays held, so every later call throws alike).
  const Json& load() const;

  // The variant's price in the region, else the "_default" variant's price
  // in that region, else absent: the miss is logged at debug level ("No
  // price found for <type>/<variant> in <region>") and recorded for
  // unpriced_summary(), which a scan prints once. A null price is absent; 0 is a price; a
  // price written as text is read as a decimal number. Throws TypeError when
  // "prices" or the type's table is not an object, ValueError/TypeError for a
  // price that is no number. Load errors pass through.
  std::optional<double> get_price(const std::string& resource_type, const std::string& region,
                                  const std::string& variant = "_default") const;

  // The variant's own price in the region, never the "_default" stand-in,
  // and absent without a warning. Reads and throws as get_price does.
  std::optional<double> get_own_price(const std::string& resource_type, const std::string& region,
                                      const std::string& variant) const;

  // "generated_at" as written, "unknown" when missing, absent when null;
  // TypeError for any other kind.
  std::optional<std::string> generated_at() const;

  // US dollars per model unit per hour of Bedrock provisioned throughput:
  // get_price of "bedrock_provisioned_throughput", variant
  // "<model_id>|<commitment_duration>".
  std::optional<double> get_bedrock_pt_price(const std::string& model_id,
                                             const std::string& commitment_duration,
                                             const std::string& region) const;

  // Whole days (floored, never below 0) from the Bedrock table's
  // "_meta"."last_refresh" to now (the system clock). Absent when the stamp
  // is missing, empty or not a date-time. TypeError when a table on the way
  // is not an object or the stamp is a non-empty value that is not text.
  std::optional<std::int64_t> bedrock_snapshot_age_days() const;
  // The same, measured at `now`.
  std::optional<std::int64_t> bedrock_snapshot_age_days(TimePoint now) const;

  // How many times this loader has read its file into a held document: 1
  // once loaded, however many threads raced for the first load.
  std::size_t file_reads() const { return file_reads_; }

 private:
  std::string path_;
  // Published once: loaded_ is set (release) after data_ is complete, and
  // never cleared. load_mutex_ lets one thread read the file at a time, so
  // racing first callers wait for it instead of reading it again; a failed
  // load leaves loaded_ false and the next caller tries again.
  mutable std::mutex load_mutex_;
  mutable std::atomic<bool> loaded_{false};
  mutable Json data_;
  mutable std::size_t file_reads_ = 0;
};

// What get_price found no price for in this process, by (type, region),
// each with the variants asked: a scan that could not price some resources
// says so once, in one line. Safe from any thread.
struct UnpricedPair {
  std::string resource_type;
  std::string region;
  std::vector<std::string> variants;  // sorted, distinct
};
std::vector<UnpricedPair> unpriced_pairs();
void clear_unpriced();

// One warning for every miss so far, in words a reader knows, or absent
// when there was none: "SageMaker training jobs in us-east-1
// (ml.p3.2xlarge) and Elastic IP addresses in eu-west-1 have no price in
// the pricing snapshot: their findings have no waste figure or a stand-in
// price named in the finding's evidence. To price them, refresh a copy of the snapshot
// with `refresh_pricing_snapshot --output prices.json` and scan with
// `--pricing-snapshot prices.json` (README, "Refreshing the pricing
// snapshot")". Types are named by snapshot_type_name; the "_default"
// variant is not named, a Bedrock reservation is named by model and term
// ("anthropic.claude-v2 on a six-month term").
std::optional<std::string> unpriced_summary();

}  // namespace corvane::pricing
