// A Price List catalogue for the fake endpoint (its estate's "price_list"),
// made from a price table: for every (query, region) one product shaped as
// the API sends it that the query's filters pin, and decoys that a looser
// query would also take. Callers link corvane_snapshot.
#pragma once

#include <functional>
#include <tuple>
#include <string>
#include <vector>

#include "corvane/base/json.h"
#include "corvane/base/pyfloat.h"
#include "corvane/pricing/price_table.h"

namespace corvane::testing {

// The region's prefix of a usage type as the Price List writes it:
// "EUC1-"; none in us-east-1.
inline std::string usage_prefix(const pricing::PriceTable& table, const std::string& region) {
  const auto code = table.billing_codes.find(region);
  if (region == "us-east-1" || code == table.billing_codes.end()) return "";
  return code->second + "-";
}

// One product of the Price List: `attributes` (productFamily goes to the
// product itself too), an on-demand offer whose tiers are `tiers` (begin,
// end, USD per unit) in `unit`, and a one-year reserved offer that is no
// on-demand price.
inline Json price_list_product(const std::string& service_code, const std::string& sku, Json attributes,
                               const std::string& unit,
                               const std::vector<std::tuple<std::string, std::string, double>>& tiers) {
  const std::string family = attributes.value("productFamily", "");
  attributes.erase("productFamily");
  attributes["servicecode"] = service_code;
  Json dimensions = Json::object();
  for (std::size_t i = 0; i < tiers.size(); ++i) {
    const auto& [begin, end, usd] = tiers[i];
    const std::string rate = sku + ".JRTCKXETXF.6YS6EN2CT" + std::to_string(i);
    dimensions[rate] = Json{{"rateCode", rate},
                            {"description", usd == 0.0 ? "$0.00 (free tier)" : "on demand"},
                            {"beginRange", begin},
                            {"endRange", end},
                            {"unit", unit},
                            {"pricePerUnit", {{"USD", py_repr(usd)}}},
                            {"appliesTo", Json::array()}};
  }
  const std::string reserved = sku + ".4NA7Y494T4";
  return Json{
      {"product", {{"productFamily", family}, {"attributes", attributes}, {"sku", sku}}},
      {"serviceCode", service_code},
      {"version", "20261201000000"},
      {"publicationDate", "2026-12-01T00:00:00Z"},
      {"terms",
       {{"OnDemand",
         {{sku + ".JRTCKXETXF",
           {{"offerTermCode", "JRTCKXETXF"}, {"sku", sku}, {"priceDimensions", dimensions}, {"termAttributes", Json::object()}}}}},
        {"Reserved",
         {{reserved,
           {{"offerTermCode", "4NA7Y494T4"},
            {"sku", sku},
            {"priceDimensions",
             {{reserved + ".6YS6EN2CT",
               {{"unit", unit}, {"beginRange", "0"}, {"endRange", "Inf"}, {"pricePerUnit", {{"USD", "0.0001"}}}}}}},
            {"termAttributes", {{"LeaseContractLength", "1yr"}, {"PurchaseOption", "No Upfront"}}}}}}}}}};
}

// The catalogue of `table` in `regions`: per query and region the product
// priced `list_price(query, region)` (after a free tier when the query says
// so) and, priced otherwise, one decoy per filter with another value for
// it, one with another usage type (behind a longer prefix, and another
// name), and one priced 0 with the same attributes.
inline Json price_catalogue(const pricing::PriceTable& table, const std::vector<std::string>& regions,
                            const std::function<double(const pricing::PriceQuery&, const std::string&)>& list_price) {
  Json products = Json::array();
  int n = 0;
  const auto add = [&](const pricing::PriceQuery& query, Json attributes, double usd, bool free_first) {
    const std::string sku = "FAKESKU" + std::to_string(n++);
    std::vector<std::tuple<std::string, std::string, double>> tiers;
    if (free_first) tiers = {{"0", "750", 0.0}, {"750", "Inf", usd}};
    else tiers = {{"0", "Inf", usd}};
    products.push_back(price_list_product(query.service_code, sku, std::move(attributes), query.unit, tiers));
  };
  for (const pricing::PriceQuery& query : table.queries) {
    for (const std::string& region : regions) {
      const double usd = list_price(query, region);
      Json attributes = Json::object();
      for (const auto& [field, value] : query.filters) attributes[field] = value;
      attributes["regionCode"] = region;
      attributes["location"] = "Region " + region;
      const std::string prefix = usage_prefix(table, region);
      attributes["usagetype"] = prefix + (query.usagetype.empty() ? query.variant + "-Usage" : query.usagetype);
      add(query, attributes, usd, query.after_free_tier);
      for (const auto& [field, value] : query.filters) {
        Json decoy = attributes;
        decoy[field] = value + " Other";
        add(query, decoy, usd * 3, query.after_free_tier);
      }
      if (!query.usagetype.empty()) {
        for (const std::string& usage : {prefix + "IA-" + query.usagetype, prefix + "Other-" + query.variant}) {
          Json decoy = attributes;
          decoy["usagetype"] = usage;
          add(query, decoy, usd * 5, query.after_free_tier);
        }
      }
      add(query, attributes, 0.0, false);
    }
  }
  return products;
}

}  // namespace corvane::testing
