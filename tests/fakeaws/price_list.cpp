#include "tests/fakeaws/price_list.h"

#include <set>
#include <stdexcept>

namespace corvane::fakeaws {


namespace {

// The value a filter field names: an attribute, or a product-level member.
const Json* field_of(const Json& product, const std::string& field) {
  const Json& described = product["product"];
  if (const auto attributes = described.find("attributes"); attributes != described.end()) {
    if (const auto value = attributes->find(field); value != attributes->end()) return &*value;
  }
  if (const auto value = described.find(field); value != described.end()) return &*value;
  return nullptr;
}

bool matches(const Json& product, const Json& filters) {
  if (!filters.is_array()) return true;
  for (const Json& filter : filters) {
    const Json* value = field_of(product, filter.value("Field", ""));
    if (value == nullptr || !value->is_string() || *value != filter.value("Value", "")) return false;
  }
  return true;
}

}  // namespace

PriceList::PriceList(const Json& products) : products_(Json::array()) {
  if (products.is_null()) return;
  if (!products.is_array()) throw std::invalid_argument("estate price_list: must be a list of products");
  for (const Json& product : products) {
    if (!product.is_object() || !product.contains("serviceCode") || !product["serviceCode"].is_string() ||
        !product.contains("product") || !product["product"].is_object())
      throw std::invalid_argument("estate price_list: a product needs \"serviceCode\" and \"product\"");
    products_.push_back(product);
  }
}

std::optional<Json> PriceList::answer(const std::string& operation, const Json& params) const {
  const std::string code = params.value("ServiceCode", "");
  if (operation == "describe_services") {
    std::set<std::string> codes;
    for (const Json& product : products_) codes.insert(product["serviceCode"].get<std::string>());
    Json services = Json::array();
    for (const std::string& known : codes)
      if (code.empty() || known == code) services.push_back(Json{{"ServiceCode", known}});
    return Json{{"Services", services}, {"FormatVersion", "aws_v1"}};
  }
  if (operation != "get_products") return std::nullopt;
  Json list = Json::array();
  for (const Json& product : products_)
    if (product["serviceCode"] == code && matches(product, params.value("Filters", Json::array())))
      list.push_back(compact_dumps(product));
  return Json{{"FormatVersion", "aws_v1"}, {"PriceList", list}};
}

}  // namespace corvane::fakeaws
