// The fake's Price List Query API: a catalogue of products, each as the API
// sends it (productFamily, attributes, terms), that GetProducts filters as
// AWS does, so a price table is tested against products it must tell apart.
#pragma once

#include <optional>
#include <string>

#include "corvane/base/json.h"

namespace corvane::fakeaws {

class PriceList {
 public:
  // `products`: product documents ({"product": {"productFamily",
  // "attributes"}, "serviceCode", "terms"}). Throws std::invalid_argument
  // for one that is not an object with a "serviceCode".
  explicit PriceList(const Json& products);

  bool empty() const { return products_.empty(); }

  // The full reply of the pricing operation `operation` to `params` before
  // paging: GetProducts keeps the products of the ServiceCode that every
  // TERM_MATCH filter matches exactly (the field read from the product's
  // attributes, or productFamily and sku from the product itself), each as
  // JSON text; DescribeServices lists the catalogue's service codes. Absent
  // for any other operation.
  std::optional<Json> answer(const std::string& operation, const Json& params) const;

 private:
  Json products_;
};

}  // namespace corvane::fakeaws
