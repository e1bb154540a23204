#include "corvane/ingestion/cost_optimization_hub.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane/base/errors.h"
#include "corvane/base/log.h"
#include "corvane/core/enums.h"
#include "corvane/ingestion/records.h"
#include "corvane/providers/aws/sdk/errors.h"

namespace corvane::ingestion {
namespace {

using records::member;

spdlog::logger& logger() {
  static const auto instance = log::get("corvane.ingestion.cost_optimization_hub");
  return *instance;
}

struct HubType {
  Category category;
  const char* resource_type;
};

// Keyed by the item's `currentResourceType`. The API spells the ElastiCache
// and Redshift reservations "...ReservedInstances"; "...ReservedNodes" is
// accepted too.
const std::map<std::string, HubType>& hub_types() {
  static const std::map<std::string, HubType> table = {
      {"Ec2Instance", {Category::OVERPROVISIONED, "ec2:instance"}},
      {"EbsVolume", {Category::OVERPROVISIONED, "ec2:volume"}},
      {"LambdaFunction", {Category::OVERPROVISIONED, "lambda:function"}},
      {"EcsService", {Category::OVERPROVISIONED, "ecs:service"}},
      {"Ec2AutoScalingGroup", {Category::OVERPROVISIONED, "autoscaling:group"}},
      {"RdsDbInstance", {Category::OVERPROVISIONED, "rds:instance"}},
      {"RdsDbInstanceStorage", {Category::OVERPROVISIONED, "rds:storage"}},
      {"Ec2InstanceSavingsPlans", {Category::COMMITMENT_MISMATCH, "ce:savings-plan"}},
      {"ComputeSavingsPlans", {Category::COMMITMENT_MISMATCH, "ce:savings-plan"}},
      {"SageMakerSavingsPlans", {Category::COMMITMENT_MISMATCH, "ce:savings-plan"}},
      {"Ec2ReservedInstances", {Category::COMMITMENT_MISMATCH, "ce:reservation"}},
      {"RdsReservedInstances", {Category::COMMITMENT_MISMATCH, "ce:reservation"}},
      {"ElastiCacheReservedInstances", {Category::COMMITMENT_MISMATCH, "ce:reservation"}},
      {"ElastiCacheReservedNodes", {Category::COMMITMENT_MISMATCH, "ce:reservation"}},
      {"OpenSearchReservedInstances", {Category::COMMITMENT_MISMATCH, "ce:reservation"}},
      {"RedshiftReservedInstances", {Category::COMMITMENT_MISMATCH, "ce:reservation"}},
      {"RedshiftReservedNodes", {Category::COMMITMENT_MISMATCH, "ce:reservation"}},
  };
  return table;
}

// A text member, "" when missing; null or another kind is no text.
std::string text_of(const Json& rec, const char* key) {
  const Json* value = member(rec, key);
  if (value == nullptr) return "";
  if (!value->is_string()) throw TypeError(std::string(key) + " must be text");
  return value->get<std::string>();
}

// A text member that may be absent, null or empty: then "".
std::string optional_text(const Json& rec, const char* key) {
  const Json* value = member(rec, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : "";
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// A number, or a text holding a decimal number.
double number_of(const Json& value, const char* key) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    double parsed = 0.0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (error == std::errc() && end == text.data() + text.size() && !text.empty() && std::isfinite(parsed))
      return parsed;
  }
  throw TypeError(std::string(key) + " must be a number");
}

// The monthly saving: a number, or an object whose "value" holds one; absent when missing.
std::optional<double> monthly_saving(const Json& rec) {
  const Json* saving = member(rec, "estimatedMonthlySavings");
  if (saving != nullptr && saving->is_object()) saving = member(*saving, "value");
  if (saving == nullptr || saving->is_null()) return std::nullopt;
  return number_of(*saving, "estimatedMonthlySavings");
}

struct Place {
  std::string account_id, region, resource_id;
};

// Where the ARN names the resource; what it lacks (account, region, id)
// comes from the item's own `accountId`, `region` and `resourceId`.
Place place_of(const std::string& arn, const Json& rec) {
  std::string id = arn;
  if (const auto slash = id.rfind('/'); slash != std::string::npos) id = id.substr(slash + 1);
  if (const auto colon = id.rfind(':'); colon != std::string::npos) id = id.substr(colon + 1);
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t colon; (colon = arn.find(':', start)) != std::string::npos; start = colon + 1)
    parts.push_back(arn.substr(start, colon - start));
  parts.push_back(arn.substr(start));
  Place place{parts.size() > 4 ? parts[4] : "", parts.size() > 3 ? parts[3] : "", std::move(id)};
  if (place.account_id.empty()) place.account_id = optional_text(rec, "accountId");
  if (place.account_id.empty() && parts.size() <= 4) place.account_id = "unknown";
  if (place.region.empty()) place.region = optional_text(rec, "region");
  if (place.region.empty()) place.region = "us-east-1";
  if (place.resource_id.empty()) place.resource_id = optional_text(rec, "resourceId");
  return place;
}

BlastRadiusLevel blast_radius_of(const std::string& resource_type) {
  if (resource_type.rfind("ce:", 0) == 0) return BlastRadiusLevel::LOW;
  if (resource_type == "ec2:instance" || resource_type == "rds:instance") return BlastRadiusLevel::HIGH;
  return BlastRadiusLevel::MEDIUM;
}

// The item's name in a warning: its ARN, else its recommendation id, else its place in the listing.
std::string label_of(const Json& rec, std::size_t position) {
  for (const char* key : {"resourceArn", "recommendationResourceArn", "recommendationId"}) {
    const std::string text = optional_text(rec, key);
    if (!text.empty()) return text;
  }
  return "#" + std::to_string(position);
}

constexpr const char* kAccessDenied =
    "Access denied for Cost Optimization Hub. Ensure the IAM policy includes "
    "cost-optimization-hub:ListRecommendations";

}  // namespace

std::optional<Finding> _map_recommendation(const Json& rec, const std::string& tenant_id) {
  if (!rec.is_object()) throw TypeError("recommendation must be an object");
  // The kind is the item's `currentResourceType`; an item without one is
  // keyed by its `source`, and an item with neither names no kind at all.
  std::string type = text_of(rec, "currentResourceType");
  if (type.empty()) type = text_of(rec, "source");
  const auto known = hub_types().find(type);
  const Category category = known != hub_types().end() ? known->second.category : Category::OVERPROVISIONED;
  const std::string resource_type =
      known != hub_types().end() ? std::string(known->second.resource_type) : "hub:" + lower(type);

  const Json* arn = member(rec, "resourceArn");
  if (arn == nullptr) arn = member(rec, "recommendationResourceArn");
  if (arn == nullptr || arn->is_null() || (arn->is_string() && arn->get_ref<const std::string&>().empty()))
    return std::nullopt;
  if (!arn->is_string()) throw TypeError("resourceArn must be text");
  if (type.empty()) throw TypeError("neither currentResourceType nor source names the resource kind");
  const Place place = place_of(arn->get<std::string>(), rec);

  const std::optional<double> saving = monthly_saving(rec);
  const Json* percentage = member(rec, "estimatedSavingsPercentage");
  if (percentage != nullptr && !percentage->is_number())
    throw TypeError("estimatedSavingsPercentage must be a number");
  const double percent = percentage != nullptr ? percentage->get<double>() : 0.0;
  const Confidence confidence = percent >= 50.0   ? Confidence::HIGH
                                : percent >= 20.0 ? Confidence::MEDIUM
                                                  : Confidence::LOW;
  std::optional<std::string> currency;
  if (const std::string code = optional_text(rec, "currencyCode"); !code.empty() && code != "USD")
    currency = code;

  const auto copied = [&](const char* key) {
    const Json* value = member(rec, key);
    return value != nullptr ? *value : Json("");
  };
  Json evidence = Json::object();
  evidence["source"] = "cost-optimization-hub";
  evidence["recommendation_id"] = copied("recommendationId");
  evidence["action_type"] = copied("actionType");
  evidence["current_resource_summary"] = copied("currentResourceSummary");
  evidence["recommended_resource_summary"] = copied("recommendedResourceSummary");
  evidence["estimated_savings_percentage"] = percentage != nullptr ? *percentage : Json(0.0);
  // Which AWS service made the recommendation ("ComputeOptimizer", "CostExplorer").
  evidence["recommendation_source"] = copied("source");
  if (currency) evidence["savings_currency"] = *currency;

  return Finding({.tenant_id = tenant_id,
                  .cloud = Cloud::AWS,
                  .account_id = place.account_id,
                  .region = place.region,
                  .resource_id = place.resource_id,
                  .resource_type = resource_type,
                  .rule_id = "HUB-" + type,
                  .category = category,
                  .confidence = confidence,
                  .evidence = std::move(evidence),
                  .tags = Json::object(),
                  .blast_radius = blast_radius_of(resource_type),
                  .estimated_monthly_waste_usd = records::waste_of(saving, currency),
                  .pricing_basis = "actual",
                  .ownership_signal = OwnershipSignal::UNKNOWN});
}

IngestResult CostOptimizationHubClient::ingest(const std::string& tenant_id, int max_results) const {
  if (max_results < 1) throw ValueError("max_results must be at least 1, not " + std::to_string(max_results));
  constexpr const char* kRegion = "us-east-1";
  IngestResult result;
  std::unique_ptr<aws::sdk::Client> client;
  try {
    aws::sdk::ClientOptions options;
    options.region_name = kRegion;
    client = _session.client("cost-optimization-hub", options);
  } catch (const std::exception& error) {
    logger().warn("Could not create Cost Optimization Hub client: {}", error.what());
    result.failures.push_back({kRegion, std::string("Cost Optimization Hub client: ") + error.what()});
    return result;
  }
  std::string token;
  std::size_t position = 0;
  try {
    do {
      Json params = {{"maxResults", std::min(max_results, 100)}};
      if (!token.empty()) params["nextToken"] = token;
      const Json page = client->call("list_recommendations", params);
      const Json* items = member(page, "items");
      if (items != nullptr && !items->is_null()) {
        if (!items->is_array()) throw TypeError("items must be a list");
        for (const Json& rec : *items) {
          ++position;
          try {
            if (auto finding = _map_recommendation(rec, tenant_id))
              result.findings.push_back(std::move(*finding));
          } catch (const std::exception& error) {
            if (!records::is_malformed(error)) throw;
            const std::string label = label_of(rec, position);
            logger().warn("Skipped malformed Cost Optimization Hub record {}: {}", label, error.what());
            result.skipped.push_back({kRegion, label + ": " + error.what()});
          }
        }
      }
      const Json* next = member(page, "nextToken");
      token = next != nullptr && next->is_string() ? next->get<std::string>() : "";
    } while (!token.empty() && result.findings.size() < static_cast<std::size_t>(max_results));
  } catch (const std::exception& error) {
    if (aws::sdk::error_cause(error) == "AccessDeniedException") {
      logger().warn(kAccessDenied);
    } else {
      logger().warn("Cost Optimization Hub ingestion failed: {}", error.what());
    }
    result.failures.push_back({kRegion, std::string("ListRecommendations: ") + error.what()});
  }
  logger().info("Ingested {} findings from Cost Optimization Hub", result.findings.size());
  return result;
}

}  // namespace corvane::ingestion
