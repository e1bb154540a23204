// The price table: what the rules ask of the pricing snapshot, one row per
// resource type with the Price List product that prices each variant
// (corvane/rules/price_queries.json, installed beside the snapshot). The
// snapshot refresh asks AWS for exactly these entries; `corvane doctor`
// counts how many of them a snapshot holds.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "corvane/base/json.h"

namespace corvane::pricing {

// One price the rules ask: `variant` of `resource_type` in the snapshot, the
// Price List product that prices it (`service_code` and the attribute
// filters, each an exact match), and the unit its price must carry ("Hrs",
// "GB-Mo").
struct PriceQuery {
  std::string resource_type;
  std::string variant;
  std::string service_code;
  std::vector<std::pair<std::string, std::string>> filters;
  std::string unit;
  // The product's "usagetype" without the region's billing code in front
  // ("EBS:SnapshotUsage" is "EUC1-EBS:SnapshotUsage" in eu-central-1, and
  // "USE1-EBS:SnapshotUsage" or the bare name in us-east-1). Checked on each
  // product the API sends, not sent: the prefix differs by region. Empty:
  // not checked.
  std::string usagetype;
  // The snapshot's price is the list price times this (730 turns an hourly
  // price into the snapshot's monthly one).
  double scale = 1.0;
  // The product's first tiers are free (priced 0): its price is the first
  // priced tier that follows them, where it begins.
  bool after_free_tier = false;
};

// The table: the regions asked and every query, in file order.
struct PriceTable {
  std::vector<std::string> regions;
  // Region -> the short code that prefixes its usage types ("EUC1"); every
  // region has one when a query checks a usage type.
  std::map<std::string, std::string> billing_codes;
  std::vector<PriceQuery> queries;
  // Entries the table asks: queries x regions.
  std::size_t entry_count() const { return regions.size() * queries.size(); }
};

// The installed table: price_queries.json beside default_snapshot_path()'s
// installed file (<directory of the executable>/../share/corvane/data/).
std::string default_price_table_path();

// Reads the table file. Throws ValueError naming the file and the place of
// anything that is not of the table's form.
PriceTable load_price_table(const std::string& path);

// How many of the table's (type, variant, region) entries `snapshot` holds
// as its own prices (a "_default" stand-in does not count).
std::size_t table_entries_held(const PriceTable& table, const Json& snapshot);

// How many of one type's table variants a snapshot prices itself in one
// region, of how many the table asks.
struct TypeCoverage {
  std::string resource_type;
  std::size_t held = 0;
  std::size_t asked = 0;
};

// Per resource type of `table`, in table order: its coverage by `snapshot`
// in `region` (which need not be one of the table's regions).
std::vector<TypeCoverage> region_coverage(const PriceTable& table, const Json& snapshot, const std::string& region);

// The snapshot's resource types (the keys of its "prices") as a reader
// names them, for what is printed to a person: "sagemaker_training" ->
// "SageMaker training jobs". Every type of the price table has one, and so
// has the Bedrock section; a type outside them reads as its key.
std::string snapshot_type_name(const std::string& resource_type);

}  // namespace corvane::pricing
