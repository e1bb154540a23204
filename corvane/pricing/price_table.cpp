#include "corvane/pricing/price_table.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "corvane/base/errors.h"
#include "corvane/base/files.h"
#include "corvane/pricing/snapshot_loader.h"

namespace corvane::pricing {
namespace {

const Json& member(const Json& object, const char* key, const std::string& where) {
  const auto it = object.find(key);
  if (it == object.end()) throw ValueError(where + ": missing \"" + key + "\"");
  return *it;
}

std::string text_at(const Json& object, const char* key, const std::string& where) {
  const Json& value = member(object, key, where);
  if (!value.is_string() || value.get_ref<const std::string&>().empty())
    throw ValueError(where + ": \"" + key + "\" must be non-empty text");
  return value.get<std::string>();
}

std::vector<std::pair<std::string, std::string>> filters_of(const Json& object, const std::string& where) {
  if (!object.is_object()) throw ValueError(where + " must be an object of attribute to value");
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [field, value] : object.items()) {
    if (!value.is_string()) throw ValueError(where + "." + field + " must be text");
    out.emplace_back(field, value.get<std::string>());
  }
  return out;
}

}  // namespace

std::string default_price_table_path() {
  return (std::filesystem::path(installed_snapshot_path()).parent_path() / "price_queries.json").string();
}

PriceTable load_price_table(const std::string& path) {
  Json doc;
  try {
    doc = read_json_document(path);
  } catch (const JsonFileError& error) {
    throw ValueError(std::string("price table ") + error.what());
  }
  const std::string where = "price table " + path;
  if (!doc.is_object()) throw ValueError(where + ": must hold an object");
  PriceTable table;
  const Json& regions = member(doc, "regions", where);
  if (!regions.is_array() || regions.empty()) throw ValueError(where + ": \"regions\" must be a non-empty list");
  for (const Json& region : regions) {
    if (!region.is_string()) throw ValueError(where + ": regions must be text");
    table.regions.push_back(region.get<std::string>());
  }
  if (const auto codes = doc.find("billing_codes"); codes != doc.end()) {
    for (const auto& [region, code] : filters_of(*codes, where + " billing_codes")) table.billing_codes[region] = code;
  }
  const Json& queries = member(doc, "queries", where);
  if (!queries.is_array()) throw ValueError(where + ": \"queries\" must be a list");
  for (std::size_t i = 0; i < queries.size(); ++i) {
    const std::string at = where + " queries[" + std::to_string(i) + "]";
    const Json& row = queries[i];
    if (!row.is_object()) throw ValueError(at + " must be an object");
    PriceQuery base;
    base.resource_type = text_at(row, "resource_type", at);
    base.service_code = text_at(row, "service_code", at);
    base.unit = text_at(row, "unit", at);
    base.filters = filters_of(row.value("filters", Json::object()), at + ".filters");
    if (row.contains("usagetype")) base.usagetype = text_at(row, "usagetype", at);
    if (row.contains("scale")) {
      const Json& scale = row["scale"];
      if (!scale.is_number() || !(scale.get<double>() > 0.0))
        throw ValueError(at + ": \"scale\" must be a positive number");
      base.scale = scale.get<double>();
    }
    if (row.contains("after_free_tier")) {
      if (!row["after_free_tier"].is_boolean()) throw ValueError(at + ": \"after_free_tier\" must be true or false");
      base.after_free_tier = row["after_free_tier"].get<bool>();
    }
    // Each variant name, plus this, is the value of "variant_field"
    // ("ml.m5.large" + "-Hosting").
    const std::string suffix = row.contains("variant_suffix") ? text_at(row, "variant_suffix", at) : "";
    const Json& variants = member(row, "variants", at);
    if (variants.is_array()) {
      // Each name is also the value of "variant_field".
      const std::string field = text_at(row, "variant_field", at);
      for (const Json& name : variants) {
        if (!name.is_string()) throw ValueError(at + ".variants must be text");
        PriceQuery query = base;
        query.variant = name.get<std::string>();
        query.filters.emplace_back(field, query.variant + suffix);
        table.queries.push_back(std::move(query));
      }
    } else if (variants.is_object()) {
      for (const auto& [name, extra] : variants.items()) {
        PriceQuery query = base;
        query.variant = name;
        for (auto& filter : filters_of(extra, at + ".variants." + name)) query.filters.push_back(filter);
        table.queries.push_back(std::move(query));
      }
    } else {
      throw ValueError(at + ".variants must be a list or an object");
    }
  }
  for (const PriceQuery& query : table.queries) {
    if (query.usagetype.empty()) continue;
    for (const std::string& region : table.regions)
      if (!table.billing_codes.contains(region))
        throw ValueError(where + ": \"billing_codes\" lacks " + region + ", which usage types need");
  }
  return table;
}

namespace {

// True when `prices` (a snapshot's "prices") holds the query's own price
// for `region` (a "_default" stand-in does not count).
bool holds(const Json& prices, const PriceQuery& query, const std::string& region) {
  const auto type = prices.find(query.resource_type);
  if (type == prices.end() || !type->is_object()) return false;
  const auto variant = type->find(query.variant);
  if (variant == type->end() || !variant->is_object()) return false;
  const auto price = variant->find(region);
  return price != variant->end() && price->is_number();
}

const Json& prices_of(const Json& snapshot) {
  static const Json none = Json::object();
  if (!snapshot.is_object() || !snapshot.contains("prices") || !snapshot["prices"].is_object()) return none;
  return snapshot["prices"];
}

}  // namespace

std::size_t table_entries_held(const PriceTable& table, const Json& snapshot) {
  const Json& prices = prices_of(snapshot);
  std::size_t held = 0;
  for (const PriceQuery& query : table.queries)
    for (const std::string& region : table.regions) held += holds(prices, query, region) ? 1 : 0;
  return held;
}

std::vector<TypeCoverage> region_coverage(const PriceTable& table, const Json& snapshot, const std::string& region) {
  const Json& prices = prices_of(snapshot);
  std::vector<TypeCoverage> out;
  for (const PriceQuery& query : table.queries) {
    auto it = std::find_if(out.begin(), out.end(),
                           [&](const TypeCoverage& c) { return c.resource_type == query.resource_type; });
    if (it == out.end()) it = out.insert(out.end(), TypeCoverage{query.resource_type, 0, 0});
    ++it->asked;
    if (holds(prices, query, region)) ++it->held;
  }
  return out;
}

std::string snapshot_type_name(const std::string& resource_type) {
  // Plural nouns: the warning that uses them says "... have no price".
  static const std::map<std::string, std::string> kNames = {
      {"bedrock_provisioned_throughput", "Bedrock provisioned throughput reservations"},
      {"cloudwatch_log_group", "CloudWatch log groups"},
      {"dynamodb", "DynamoDB tables"},
      {"ebs_snapshot", "EBS snapshots"},
      {"ec2_instance", "EC2 instances"},
      {"ec2_volume", "EBS volumes"},
      {"eip", "Elastic IP addresses"},
      {"elasticache_node", "ElastiCache nodes"},
      {"elb", "Load balancers"},
      {"lambda_provisioned_concurrency", "Lambda functions with provisioned concurrency"},
      {"nat_gateway", "NAT gateways"},
      {"rds_instance", "RDS instances"},
      {"redshift_node", "Redshift nodes"},
      {"s3_storage", "S3 buckets"},
      {"sagemaker_endpoint", "SageMaker endpoints"},
      {"sagemaker_notebook", "SageMaker notebook instances"},
      {"sagemaker_training", "SageMaker training jobs"},
  };
  const auto it = kNames.find(resource_type);
  return it != kNames.end() ? it->second : resource_type;
}

}  // namespace corvane::pricing
