/*
 * Reads the pricing snapshot once per loader, lazily and under double-checked locking. It refuses
 * a file that is missing, not UTF-8, not JSON, or holds an out-of-range price or a bad date.
 * Lookups answer from the "prices" table of type -> variant -> region -> price. Misses are logged
 * and gathered in a process-wide record, which unpriced_pairs and unpriced_summary report and
 * clear_unpriced empties. The path comes from the constructor argument, else a process-wide
 * selection, else the file installed beside the executable.
 */
#include "corvane/pricing/snapshot_loader.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include "corvane/base/errors.h"
#include "corvane/base/files.h"
#include "corvane/base/log.h"
#include "corvane/base/utf8.h"
#include "corvane/pricing/price_table.h"

namespace corvane::pricing {
namespace {

namespace fs = std::filesystem;

// Its variants are "model|duration" keys, and its table also holds a "_meta" entry that is no
// price.
const char* const kBedrockType = "bedrock_provisioned_throughput";

std::shared_ptr<spdlog::logger> logger() {
  static const auto instance = log::get("corvane.pricing.snapshot");
  return instance;
}

// The misses of get_price in this process: (type, region) -> variants.
struct Unpriced {
  std::mutex mutex;
  // The set keeps each variant once however often it misses; the map orders pairs by type, then
  // region, which is the order unpriced_pairs reports.
  std::map<std::pair<std::string, std::string>, std::set<std::string>> pairs;
};
// Function-local static: built on first use and shared by every loader in the process.
Unpriced& unpriced() {
  static Unpriced instance;
  return instance;
}

void record_unpriced(const std::string& resource_type, const std::string& variant, const std::string& region) {
  Unpriced& record = unpriced();
  std::lock_guard lock(record.mutex);
  record.pairs[{resource_type, region}].insert(variant);
}

// Resolves the running executable through /proc/self/exe; if that fails, the current directory
// stands in.
std::string exe_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::current_path(ec).string();
  return exe.parent_path().string();
}

// A member that must be an object when present; absent counts as empty.
const Json* table_member(const Json& parent, const std::string& name, const char* what) {
  auto it = parent.find(name);
  if (it == parent.end()) return nullptr;
  if (!it->is_object())
    throw TypeError(std::string("Pricing snapshot: ") + what + " '" + name + "' is not an object");
  return &*it;
}

// Numbers pass through as double. Strings are parsed with strtod, with surrounding whitespace
// allowed, so " 0.08 " gives 0.08, while "0.08x", "" and an overflowing "1e999" throw ValueError.
// Any other JSON type throws TypeError.
double to_price(const Json& value, const std::string& where) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    const char* begin = text.c_str();
    while (*begin == ' ' || *begin == '\t' || *begin == '\n' || *begin == '\r') ++begin;
    char* end = nullptr;
    // errno is cleared first so that a leftover ERANGE from an earlier call is not taken as this
    // one's.
    errno = 0;
    double parsed = std::strtod(begin, &end);
    while (end && (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r')) ++end;
    if (end == begin || *end != '\0' || errno == ERANGE) {
      throw ValueError("Pricing snapshot: price of " + where + " is not a number: '" + text + "'");
    }
    return parsed;
  }
  throw TypeError("Pricing snapshot: price of " + where + " is not a number");
}

// The region's price in one variant table entry, if that entry is an object
// holding a non-null value for the region.
std::optional<double> price_in(const Json& variants, const std::string& variant, const std::string& region,
                               const std::string& where) {
  // A variant entry that is not an object, or a region that is absent or null, means no price
  // rather than an error; only a present, non-null value that is not a number throws.
  auto entry = variants.find(variant);
  if (entry == variants.end() || !entry->is_object()) return std::nullopt;
  auto price = entry->find(region);
  if (price == entry->end() || price->is_null()) return std::nullopt;
  return to_price(*price, where);
}

// A JSON member name as the file writes it, quoted and escaped.
std::string quoted(const std::string& name) { return Json(name).dump(); }

// What keeps `value`, at `where` in the "prices" table, from being a price.
std::optional<std::string> price_problem(const Json& value, const std::string& where) {
  if (value.is_null()) return std::nullopt;  // no price, as a missing entry
  std::optional<double> price;
  try {
    price = to_price(value, where);
  } catch (const std::exception&) {
    // Not a number at all ("cheap", true, a list): said below with the value.
  }
  // Also refuses NaN, infinities, negatives and anything at or above kMaxSnapshotPrice; a string
  // such as "0.5" passes because to_price parses it.
  if (price && std::isfinite(*price) && *price >= 0.0 && *price < kMaxSnapshotPrice) return std::nullopt;
  return "has " + where + " = " + value.dump() +
         ", which is no price: a price is a number of US dollars from 0 to below 10,000,000";
}

// Python truthiness of a JSON value.
bool truthy(const Json& value) {
  // Null, false, zero and empty strings, arrays and objects are false, so a "last_refresh" of ""
  // or 0 reads as no stamp.
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) return value.get<std::int64_t>() != 0;
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() != 0;
  if (value.is_number_float()) return value.get<double>() != 0.0;
  if (value.is_string() || value.is_array() || value.is_object()) return !value.empty();
  return true;
}

}  // namespace

const std::string& installed_snapshot_path() {
  // Built once: an executable at /opt/x/bin/corvane gives
  // /opt/x/share/corvane/data/pricing-snapshot.json after lexical normalization.
  static const std::string path =
      (fs::path(exe_dir()) / ".." / "share" / "corvane" / "data" / "pricing-snapshot.json")
          .lexically_normal()
          .string();
  return path;
}

namespace {
// Written only before loaders are made (select_snapshot_path's contract).
std::string& selected_snapshot_path() {
  static std::string path;
  return path;
}
}  // namespace

void select_snapshot_path(std::string path) { selected_snapshot_path() = std::move(path); }

// An empty selection means none was made, so the installed path answers.
const std::string& default_snapshot_path() {
  const std::string& selected = selected_snapshot_path();
  return selected.empty() ? installed_snapshot_path() : selected;
}

// An empty argument takes default_snapshot_path() now, so a later select_snapshot_path does not
// move this loader.
SnapshotLoader::SnapshotLoader(std::string snapshot_path)
    : path_(snapshot_path.empty() ? default_snapshot_path() : std::move(snapshot_path)) {}

const Json& SnapshotLoader::load() const {
  // The acquire read pairs with the release store below, so a thread that sees loaded_ true also
  // sees data_. The second check under the mutex keeps two threads that both missed from reading
  // the file twice.
  if (!loaded_.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(load_mutex_);
    if (!loaded_.load(std::memory_order_relaxed)) {
      std::error_code ec;
      // Every refusal throws before loaded_ is set and data_ is assigned, so each later call tries
      // the file again and fails the same way.
      if (!fs::exists(path_, ec)) throw PricingError("Pricing snapshot not found at " + path_);
      // throw_with_nested keeps the JsonFileError as the nested cause of the PricingError.
      const auto refuse = [](const std::string& why) {
        std::throw_with_nested(PricingError("Failed to load pricing snapshot: " + why));
      };
      std::string text;
      try {
        text = read_json_file(path_);
      } catch (const JsonFileError& e) {
        refuse(e.what());
      }
      if (!valid_utf8(text)) throw ValueError("Pricing snapshot is not valid UTF-8 text: " + path_);
      Json parsed;
      try {
        parsed = parse_json_file_text(text, path_);
      } catch (const JsonFileError& e) {
        refuse(e.what());
      }
      // A price or date no snapshot can hold is refused now, not met by a rule later.
      if (const auto problem = snapshot_value_problem(parsed))
        throw PricingError("Failed to load pricing snapshot: " + path_ + " " + *problem);
      data_ = std::move(parsed);
      // Counts successful reads; the guard above allows at most one per loader.
      ++file_reads_;
      loaded_.store(true, std::memory_order_release);
    }
  }
  // Checked on every call: a document that is not an object passes snapshot_value_problem and is
  // stored, but each use of it throws TypeError.
  if (!data_.is_object()) throw TypeError("Pricing snapshot " + path_ + " does not hold a JSON object");
  return data_;
}

// Empty when usable, an object with a non-empty "prices" object; otherwise a phrase meant to
// follow the file's name.
std::string snapshot_shape_problem(const Json& document) {
  if (!document.is_object())
    return "it holds a JSON " + std::string(document.type_name()) + ", not an object";
  const auto prices = document.find("prices");
  if (prices == document.end()) return "it has no \"prices\" table";
  if (!prices->is_object() || prices->empty()) return "its \"prices\" table prices nothing";
  return "";
}

// Returns the first value no snapshot may hold, walking types, variants and regions in the
// document's key order. That is a non-null "generated_at" that is not a string parse_iso accepts,
// or a price that price_problem refuses.
std::optional<std::string> snapshot_value_problem(const Json& document) {
  if (!document.is_object()) return std::nullopt;
  if (const auto stamp = document.find("generated_at"); stamp != document.end() && !stamp->is_null()) {
    bool date = false;
    if (stamp->is_string()) {
      try {
        (void)parse_iso(stamp->get_ref<const std::string&>());
        date = true;
      } catch (const std::invalid_argument&) {
      }
    }
    if (!date)
      return "has \"generated_at\" = " + stamp->dump() +
             ", which is not a date: it says when the snapshot was made, as an ISO 8601 date-time such as "
             "2026-12-13T00:00:00Z";
  }
  const auto prices = document.find("prices");
  if (prices == document.end() || !prices->is_object()) return std::nullopt;
  for (const auto& [type, variants] : prices->items()) {
    if (!variants.is_object()) continue;
    for (const auto& [variant, regions] : variants.items()) {
      // Only what get_price reads: a variant that is not an object is no
      // entry, and the Bedrock table's "_meta" holds its refresh time.
      if (!regions.is_object() || (type == kBedrockType && variant == "_meta")) continue;
      for (const auto& [region, price] : regions.items()) {
        // The names are JSON-quoted so that keys holding quotes or brackets stay readable:
        // prices["ec2_volume"]["gp3"]["us-east-1"].
        const std::string where =
            "prices[" + quoted(type) + "][" + quoted(variant) + "][" + quoted(region) + "]";
        if (auto problem = price_problem(price, where)) return problem;
      }
    }
  }
  return std::nullopt;
}

std::optional<double> SnapshotLoader::get_price(const std::string& resource_type, const std::string& region,
                                                const std::string& variant) const {
  const Json& doc = load();
  // The exact variant is tried first, then "_default" in the same region; a request for "_default"
  // itself is tried once. A missing "prices" table or type goes to the miss path, while one that
  // is not an object throws TypeError.
  const Json* prices = table_member(doc, "prices", "member");
  const Json* variants = prices ? table_member(*prices, resource_type, "resource type") : nullptr;
  if (variants) {
    if (auto price = price_in(*variants, variant, region, resource_type + "/" + variant + " in " + region)) {
      return price;
    }
    if (variant != "_default") {
      if (auto price = price_in(*variants, "_default", region, resource_type + "/_default in " + region)) {
        return price;
      }
    }
  }
  // Every miss is logged and recorded under the variant asked for, "_default" included.
  logger()->debug("No price found for {}/{} in {}", resource_type, variant, region);
  record_unpriced(resource_type, variant, region);
  return std::nullopt;
}

// Like get_price but without the "_default" fallback and without logging or recording a miss, so
// absent means this exact variant has no price of its own.
std::optional<double> SnapshotLoader::get_own_price(const std::string& resource_type,
                                                    const std::string& region,
                                                    const std::string& variant) const {
  const Json& doc = load();
  const Json* prices = table_member(doc, "prices", "member");
  const Json* variants = prices ? table_member(*prices, resource_type, "resource type") : nullptr;
  if (!variants) return std::nullopt;
  return price_in(*variants, variant, region, resource_type + "/" + variant + " in " + region);
}

// A missing member gives "unknown", an explicit null gives absent, and a string is returned as
// written.
std::optional<std::string> SnapshotLoader::generated_at() const {
  const Json& doc = load();
  auto it = doc.find("generated_at");
  if (it == doc.end()) return std::string("unknown");
  if (it->is_null()) return std::nullopt;
  if (!it->is_string()) throw TypeError("Pricing snapshot: 'generated_at' is not text");
  return it->get<std::string>();
}

std::optional<double> SnapshotLoader::get_bedrock_pt_price(const std::string& model_id,
                                                           const std::string& commitment_duration,
                                                           const std::string& region) const {
  // Model "m" on "SixMonths" looks up variant "m|SixMonths"; when that is missing, the Bedrock
  // "_default" for the region answers.
  return get_price(kBedrockType, region, model_id + "|" + commitment_duration);
}

std::optional<std::int64_t> SnapshotLoader::bedrock_snapshot_age_days() const {
  return bedrock_snapshot_age_days(utc_now());
}

// Whole days from the Bedrock "_meta" "last_refresh" to now, floored and clamped at 0. An absent,
// falsy or unparseable stamp gives absent, and a truthy non-string throws.
std::optional<std::int64_t> SnapshotLoader::bedrock_snapshot_age_days(TimePoint now) const {
  const Json& doc = load();
  const Json* prices = table_member(doc, "prices", "member");
  const Json* bedrock = prices ? table_member(*prices, kBedrockType, "resource type") : nullptr;
  const Json* meta = bedrock ? table_member(*bedrock, "_meta", "member") : nullptr;
  if (!meta) return std::nullopt;
  auto stamp = meta->find("last_refresh");
  if (stamp == meta->end() || !truthy(*stamp)) return std::nullopt;
  if (!stamp->is_string()) throw TypeError("Pricing snapshot: Bedrock 'last_refresh' is not text");
  std::string text = stamp->get<std::string>();
  // Each 'Z' becomes "+00:00"; the search resumes six characters on, just past the inserted text.
  for (std::size_t pos = text.find('Z'); pos != std::string::npos; pos = text.find('Z', pos + 6)) {
    text.replace(pos, 1, "+00:00");
  }
  TimePoint refreshed;
  try {
    refreshed = parse_iso(text);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
  using Days = std::chrono::duration<std::int64_t, std::ratio<86400>>;
  // floor rounds toward negative infinity: 36 hours gives 1 day, and a stamp 12 hours ahead gives
  // -1, which the return turns into 0.
  std::int64_t days = std::chrono::floor<Days>(now - refreshed).count();
  return days > 0 ? days : 0;
}

// Copies the record under its lock, one entry per (type, region) with its variants sorted.
std::vector<UnpricedPair> unpriced_pairs() {
  Unpriced& record = unpriced();
  std::lock_guard lock(record.mutex);
  std::vector<UnpricedPair> out;
  for (const auto& [key, variants] : record.pairs)
    out.push_back({key.first, key.second, std::vector<std::string>(variants.begin(), variants.end())});
  return out;
}

// Empties the process-wide record, so a later summary covers only the misses after this call.
void clear_unpriced() {
  Unpriced& record = unpriced();
  std::lock_guard lock(record.mutex);
  record.pairs.clear();
}

namespace {

// A snapshot variant as a reader knows it: a Bedrock reservation's key
// "model|SixMonths" reads "model on a six-month term".
std::string variant_in_words(const std::string& variant) {
  // A variant without a bar stands as it is; "m|OneMonth" reads "m on a one-month term". An
  // unknown term splits before each capital but the first and is lower-cased: "m|ThreeYears" reads
  // "m on a term of three years".
  const auto bar = variant.find('|');
  if (bar == std::string::npos) return variant;
  const std::string term = variant.substr(bar + 1);
  std::string words = term == "OneMonth" ? "a one-month term" : term == "SixMonths" ? "a six-month term" : "";
  if (words.empty()) {
    // Another duration AWS may add: its words split at capitals, lower-cased.
    for (const char c : term) {
      if (std::isupper(static_cast<unsigned char>(c)) && !words.empty()) words += ' ';
      words += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    words = "a term of " + words;
  }
  return variant.substr(0, bar) + " on " + words;
}

}  // namespace

std::optional<std::string> unpriced_summary() {
  const auto pairs = unpriced_pairs();
  // Absent when nothing missed, so a caller has nothing to print.
  if (pairs.empty()) return std::nullopt;
  std::vector<std::string> named;
  for (const UnpricedPair& pair : pairs) {
    std::string variants;
    for (const std::string& variant : pair.variants)
      if (variant != "_default") variants += (variants.empty() ? "" : ", ") + variant_in_words(variant);
    named.push_back(snapshot_type_name(pair.resource_type) + " in " + pair.region +
                    (variants.empty() ? "" : " (" + variants + ")"));
  }
  std::string subject;
  // Joins the names as English: "A", "A and B", "A, B and C".
  for (std::size_t i = 0; i < named.size(); ++i)
    subject += (i == 0 ? "" : i + 1 == named.size() ? " and " : ", ") + named[i];
  return subject +
         " have no price in the pricing snapshot: their findings have no waste figure or a stand-in price "
         "named in the finding's evidence. To price them, refresh a copy of the snapshot with "
         "`refresh_pricing_snapshot --output prices.json` and scan with `--pricing-snapshot prices.json` "
         "(README, \"Refreshing the pricing snapshot\")";
}

}  // namespace corvane::pricing
