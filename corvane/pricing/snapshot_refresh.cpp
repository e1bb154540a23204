#include "corvane/pricing/snapshot_refresh.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <set>
#include <stdexcept>
#include <system_error>

#include "corvane/base/atomic_file.h"
#include "corvane/base/errors.h"
#include "corvane/base/files.h"
#include "corvane/base/pyfloat.h"
#include "corvane/pricing/snapshot_loader.h"

namespace corvane::pricing {
namespace {

// A decimal price text of the price list ("0.0960000000"); absent when it
// is no finite number.
std::optional<double> price_of(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  char* end = nullptr;
  const double price = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(price)) return std::nullopt;
  return price;
}

// False when the product states another value for one of the filters. The
// API applies the filters already; this keeps a reply that ignored one from
// mixing another product's price in. A field the product does not state is
// left to the API's judgement.
bool agrees_with(const Json& product, const std::vector<std::pair<std::string, std::string>>& filters) {
  const auto stated = [&product](const std::string& field) -> const Json* {
    const auto attributes = product.find("product");
    if (attributes == product.end() || !attributes->is_object()) return nullptr;
    const auto in_attributes = attributes->find("attributes");
    if (in_attributes != attributes->end() && in_attributes->is_object()) {
      const auto value = in_attributes->find(field);
      if (value != in_attributes->end()) return &*value;
    }
    const auto value = attributes->find(field);
    return value != attributes->end() ? &*value : nullptr;
  };
  for (const auto& [field, wanted] : filters) {
    const Json* value = stated(field);
    if (value != nullptr && value->is_string() && value->get_ref<const std::string&>() != wanted) return false;
  }
  return true;
}

// True when the product's "usagetype" is `wanted` behind the region's
// billing code ("EUC1-EBS:SnapshotUsage"), or, in us-east-1 (USE1), also
// without one. A product that states none is not taken: nothing shows it
// is the product asked for.
bool has_usagetype(const Json& product, const std::string& wanted, const std::string& billing_code) {
  const auto in_product = product.find("product");
  if (in_product == product.end() || !in_product->is_object()) return false;
  const auto attributes = in_product->find("attributes");
  if (attributes == in_product->end() || !attributes->is_object()) return false;
  const auto value = attributes->find("usagetype");
  if (value == attributes->end() || !value->is_string()) return false;
  const std::string& stated = value->get_ref<const std::string&>();
  return (!billing_code.empty() && stated == billing_code + "-" + wanted) ||
         (billing_code == "USE1" && stated == wanted);
}

// A tier bound of the price list ("0", "18600", "Inf").
std::optional<double> range_of(const Json& dimension, const char* key) {
  const auto value = dimension.find(key);
  if (value == dimension.end() || !value->is_string()) return std::nullopt;
  if (value->get_ref<const std::string&>() == "Inf") return std::numeric_limits<double>::infinity();
  return price_of(*value);
}

// The price of one on-demand offer in the query's unit: its first tier
// (beginning at 0); with `after_free_tier`, the first priced tier after
// tiers priced 0 that run from 0 without a gap. Absent when there is none.
std::optional<double> offer_price(const Json& dimensions, const PriceQuery& query) {
  struct Tier {
    double begin, end, usd;
  };
  std::vector<Tier> tiers;
  for (const auto& [rate_key, dimension] : dimensions.items()) {
    if (!dimension.is_object() || dimension.value("unit", "") != query.unit) continue;
    const Json per_unit = dimension.value("pricePerUnit", Json::object());
    const auto usd = per_unit.is_object() && per_unit.contains("USD") ? price_of(per_unit["USD"]) : std::nullopt;
    const auto begin = dimension.contains("beginRange") ? range_of(dimension, "beginRange") : std::optional(0.0);
    const auto end = dimension.contains("endRange") ? range_of(dimension, "endRange")
                                                    : std::optional(std::numeric_limits<double>::infinity());
    if (!usd || !begin || !end) continue;
    tiers.push_back({*begin, *end, *usd});
  }
  std::sort(tiers.begin(), tiers.end(), [](const Tier& a, const Tier& b) { return a.begin < b.begin; });
  // Two lines of one unit from the same point leave the price open.
  for (std::size_t i = 1; i < tiers.size(); ++i)
    if (tiers[i].begin == tiers[i - 1].begin) return std::nullopt;
  double free_until = 0.0;
  for (const Tier& tier : tiers) {
    if (tier.begin != free_until) return std::nullopt;  // a gap, or a later tier
    if (tier.usd > 0.0) return tier.usd;
    if (!query.after_free_tier) return std::nullopt;  // a line priced 0 is no price
    free_until = tier.end;
  }
  return std::nullopt;
}

}  // namespace

PriceAnswer ask_price(aws::sdk::Client& pricing, const PriceQuery& query, const std::string& region,
                      const std::string& billing_code) {
  Json filters = Json::array();
  const auto add = [&](const std::string& field, const std::string& value) {
    filters.push_back(Json{{"Type", "TERM_MATCH"}, {"Field", field}, {"Value", value}});
  };
  add("regionCode", region);
  for (const auto& [field, value] : query.filters) add(field, value);
  Json params = Json::object();
  params["ServiceCode"] = query.service_code;
  params["Filters"] = std::move(filters);
  params["FormatVersion"] = "aws_v1";
  params["MaxResults"] = 100;

  std::set<double> prices;
  for (const Json& page : pricing.paginate("get_products", params)) {
    const auto list = page.find("PriceList");
    if (list == page.end() || list->is_null()) continue;
    if (!list->is_array()) throw ValueError("GetProducts: PriceList must be a list");
    for (const Json& item : *list) {
      // The API sends each product as JSON text.
      Json product;
      try {
        product = item.is_string() ? parse_json(item.get<std::string>()) : item;
      } catch (const std::exception&) {
        throw ValueError("GetProducts: a PriceList entry is not a product document");
      }
      if (!product.is_object()) throw ValueError("GetProducts: a PriceList entry is not a product document");
      if (!agrees_with(product, query.filters) || !agrees_with(product, {{"regionCode", region}})) continue;
      if (!query.usagetype.empty() && !has_usagetype(product, query.usagetype, billing_code)) continue;
      const Json terms = product.value("terms", Json::object());
      const Json on_demand = terms.is_object() ? terms.value("OnDemand", Json::object()) : Json::object();
      if (!on_demand.is_object()) continue;
      for (const auto& [offer_key, offer] : on_demand.items()) {
        const Json dimensions = offer.is_object() ? offer.value("priceDimensions", Json::object()) : Json();
        if (!dimensions.is_object()) continue;
        const auto usd = offer_price(dimensions, query);
        if (usd && *usd > 0.0) prices.insert(*usd);
      }
    }
  }
  if (prices.empty()) return {std::nullopt, "no on-demand price in " + query.unit};
  if (prices.size() > 1) {
    std::string listed;
    for (double p : prices) listed += (listed.empty() ? "" : ", ") + py_repr(p);
    return {std::nullopt, "several on-demand prices (" + listed + ")"};
  }
  return {py_round(*prices.begin() * query.scale, 10), ""};
}

RefreshResult refresh_snapshot(aws::sdk::Client& pricing, const PriceTable& table, const Json& previous,
                               TimePoint now) {
  RefreshResult result;
  Json prices = previous.is_object() && previous.contains("prices") && previous["prices"].is_object()
                    ? previous["prices"]
                    : Json::object();
  // Every (type, variant) the table asks is replaced by exactly what is
  // answered now; a variant no row asks (a price written by hand) is kept.
  std::set<std::string> refreshed;
  for (const PriceQuery& query : table.queries) {
    refreshed.insert(query.resource_type);
    Json& variants = prices[query.resource_type];
    if (!variants.is_object()) variants = Json::object();
    variants.erase(query.variant);
  }
  for (const PriceQuery& query : table.queries) {
    for (const std::string& region : table.regions) {
      const auto code = table.billing_codes.find(region);
      const PriceAnswer answer =
          ask_price(pricing, query, region, code == table.billing_codes.end() ? "" : code->second);
      if (!answer.usd) {
        result.missing.push_back(query.resource_type + "/" + query.variant + " in " + region + ": " +
                                 answer.missing_reason);
        continue;
      }
      prices[query.resource_type][query.variant][region] = *answer.usd;
      ++result.answered;
    }
  }
  Json snapshot = Json::object();
  snapshot["generated_at"] = iso_format(now);
  Json meta = previous.is_object() && previous.contains("_meta") && previous["_meta"].is_object()
                  ? previous["_meta"]
                  : Json::object();
  std::string types;
  for (const auto& type : refreshed) types += (types.empty() ? "" : ", ") + type;
  // corvane doctor shows "prices_as_of": it must not keep the hand-written
  // date for the sections just refreshed. That date moves, once, to
  // "other_sections_as_of".
  const bool first_refresh = !meta.contains("refreshed_from");
  if (first_refresh && meta.contains("prices_as_of") && meta["prices_as_of"].is_string())
    meta["other_sections_as_of"] = meta["prices_as_of"];
  meta["refreshed_from"] = "AWS Price List Query API (pricing:GetProducts), on-demand, " + iso_format(now) +
                           ": " + types;
  std::string as_of = iso_format(now).substr(0, 10) + " (" + types + ")";
  if (meta.contains("other_sections_as_of") && meta["other_sections_as_of"].is_string())
    as_of += ", " + meta["other_sections_as_of"].get<std::string>() + " (the rest)";
  meta["prices_as_of"] = as_of;
  snapshot["_meta"] = std::move(meta);
  snapshot["prices"] = std::move(prices);
  result.snapshot = std::move(snapshot);
  return result;
}

void check_and_write(const std::string& path, const RefreshResult& result, const PriceTable& table,
                     const Json& previous) {
  const auto prices = result.snapshot.find("prices");
  if (prices == result.snapshot.end() || !prices->is_object())
    throw ValueError("refusing to write " + path + ": the refresh holds no prices");
  for (const PriceQuery& query : table.queries) {
    const auto variants = prices->find(query.resource_type);
    if (variants == prices->end() || !variants->is_object()) continue;
    for (const auto& [variant, regions] : variants->items()) {
      if (!regions.is_object()) continue;
      for (const auto& [region, price] : regions.items()) {
        if (!price.is_number() || !std::isfinite(price.get<double>()) || price.get<double>() <= 0.0)
          throw ValueError("refusing to write " + path + ": " + query.resource_type + "/" + variant + " in " +
                           region + " is not a positive price");
      }
    }
  }
  // What the loader would refuse (a hand-written section kept from the old
  // file with a negative price) is never written.
  if (const auto problem = snapshot_value_problem(result.snapshot))
    throw ValueError("refusing to write " + path + ": the refreshed snapshot " + *problem);
  const std::size_t fresh = table_entries_held(table, result.snapshot);
  if (fresh == 0) throw ValueError("refusing to replace " + path + ": the refresh priced nothing");
  const std::size_t held = table_entries_held(table, previous);
  if (fresh * 2 < held)
    throw ValueError("refusing to replace " + path + ": the refresh priced " + std::to_string(fresh) +
                     " of the table's entries, the file holds " + std::to_string(held));
  write_file_atomically(path, py_dumps(result.snapshot, {.indent = 2}) + "\n");
}

Json earlier_snapshot(const std::string& path) {
  // Only a regular file is an earlier snapshot: a device or a pipe given as
  // the output is written through, never read.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return Json::object();
  Json previous;
  try {
    previous = read_json_document(path);
  } catch (const JsonFileError& error) {
    throw OutputRefused("refusing to replace " + path + ": it " + error.reason());
  }
  if (const std::string problem = snapshot_shape_problem(previous); !problem.empty())
    throw OutputRefused("refusing to replace " + path + ": it is not a pricing snapshot (" + problem + ")");
  return previous;
}

void check_output(const std::string& path, const std::string& table_path, const std::string& table_label) {
  if (const std::string problem = output_file_problem(path); !problem.empty())
    throw OutputRefused("cannot write --output " + path + ": " + problem);
  if (const auto written = file_key(path); written && written == file_key(table_path))
    throw OutputRefused("--output " + path + " is the same file as " + table_label + " " + table_path +
                        ", which it would overwrite: write to another file");
  earlier_snapshot(path);
}

RefreshResult refresh_file(aws::sdk::Client& pricing, const PriceTable& table, const std::string& path,
                           TimePoint now) {
  const Json previous = earlier_snapshot(path);
  // A service code the Price List does not know would make every entry of
  // its rows "missing"; say so at once instead.
  std::set<std::string> codes;
  for (const PriceQuery& query : table.queries) codes.insert(query.service_code);
  for (const std::string& code : codes) {
    const Json reply = pricing.call("describe_services", Json{{"ServiceCode", code}, {"FormatVersion", "aws_v1"}});
    const auto services = reply.find("Services");
    if (services == reply.end() || !services->is_array() || services->empty())
      throw ValueError("the Price List API knows no service " + code + " (DescribeServices)");
  }
  RefreshResult result = refresh_snapshot(pricing, table, previous, now);
  check_and_write(path, result, table, previous);
  return result;
}

}  // namespace corvane::pricing
