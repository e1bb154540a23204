#include "corvane/ingestion/compute_optimizer.h"

#include <exception>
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

spdlog::logger& logger() {
  static const auto instance = log::get("corvane.ingestion.compute_optimizer");
  return *instance;
}

using records::member;

Json text_or(const Json& rec, const char* key, const char* fallback) {
  const Json* value = member(rec, key);
  return value != nullptr ? *value : Json(fallback);
}

// A nested object that may be absent (an empty one) but, when present, must be one.
const Json& object_or_empty(const Json& parent, const char* key) {
  static const Json kEmpty = Json::object();
  const Json* value = member(parent, key);
  if (value == nullptr) return kEmpty;
  if (!value->is_object()) throw TypeError(std::string(key) + " must be an object");
  return *value;
}

// The first recommendation option, or absent when the list is empty.
std::optional<Json> first_option(const Json& rec, const char* key) {
  const Json* options = member(rec, key);
  if (options == nullptr || options->is_null()) return std::nullopt;
  if (!options->is_array()) throw TypeError(std::string(key) + " must be a list");
  if (options->empty()) return std::nullopt;
  if (!options->front().is_object()) throw TypeError(std::string(key) + " entries must be objects");
  return options->front();
}

// The monthly saving of an option as a waste (records::waste_of). `currency`
// is set when the saving is in another currency than US dollars.
std::optional<double> saving_of(const Json& option, std::optional<std::string>& currency) {
  const Json& monthly =
      object_or_empty(object_or_empty(option, "savingsOpportunity"), "estimatedMonthlySavings");
  const Json* value = member(monthly, "value");
  if (value != nullptr && !value->is_null() && !value->is_number())
    throw TypeError("estimatedMonthlySavings value must be a number");
  if (const Json* unit = member(monthly, "currency"); unit != nullptr && unit->is_string() && *unit != "USD")
    currency = unit->get<std::string>();
  const bool given = value != nullptr && !value->is_null();
  return records::waste_of(given ? std::optional(value->get<double>()) : std::nullopt, currency);
}

struct ArnParts {
  std::string account_id, region, resource_id;
};

ArnParts split_arn(const std::string& arn, bool lambda) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t colon; (colon = arn.find(':', start)) != std::string::npos; start = colon + 1)
    parts.push_back(arn.substr(start, colon - start));
  parts.push_back(arn.substr(start));
  ArnParts out{parts.size() > 4 ? parts[4] : "unknown", parts.size() > 3 ? parts[3] : "us-east-1", arn};
  if (lambda) {
    if (parts.size() > 6) {
      out.resource_id = parts[6];
    } else if (const auto colon = arn.rfind(':'); colon != std::string::npos) {
      out.resource_id = arn.substr(colon + 1);
    }
  } else if (const auto slash = arn.rfind('/'); slash != std::string::npos) {
    out.resource_id = arn.substr(slash + 1);
  }
  return out;
}

// The ARN under `key`, empty when absent or null.
std::string arn_of(const Json& rec, const char* key) {
  const Json* value = member(rec, key);
  if (value == nullptr || value->is_null()) return "";
  if (!value->is_string()) throw TypeError(std::string(key) + " must be text");
  return value->get<std::string>();
}

Finding make_finding(const std::string& tenant_id, const ArnParts& where, const char* resource_type,
                     const char* rule_id, Confidence confidence, Json evidence, BlastRadiusLevel blast_radius,
                     std::optional<double> waste, const std::optional<std::string>& currency) {
  if (currency) evidence["savings_currency"] = *currency;
  return Finding({.tenant_id = tenant_id,
                  .cloud = Cloud::AWS,
                  .account_id = where.account_id,
                  .region = where.region,
                  .resource_id = where.resource_id,
                  .resource_type = resource_type,
                  .rule_id = rule_id,
                  .category = Category::OVERPROVISIONED,
                  .confidence = confidence,
                  .evidence = std::move(evidence),
                  .tags = Json::object(),
                  .blast_radius = blast_radius,
                  .estimated_monthly_waste_usd = waste,
                  .pricing_basis = "actual",
                  .ownership_signal = OwnershipSignal::UNKNOWN});
}

// One Compute Optimizer listing: its operation, record list and mapper.
struct Service {
  const char* operation;  // snake_case, as the client calls it
  const char* name;       // "GetEC2InstanceRecommendations"
  const char* records;    // the response's list of records
  const char* arn_key;    // the record's ARN
  const char* warning;    // "EC2 Compute Optimizer failed in {}: {}"
  std::optional<Finding> (*map)(const Json&, const std::string&);
  bool counts_under_provisioned;  // its "Underprovisioned" records are counted (EC2 only)
};

constexpr Service kServices[] = {
    {"get_ec2_instance_recommendations", "GetEC2InstanceRecommendations", "instanceRecommendations",
     "instanceArn", "EC2 Compute Optimizer failed in {}: {}", _map_ec2_recommendation, true},
    {"get_ebs_volume_recommendations", "GetEBSVolumeRecommendations", "volumeRecommendations", "volumeArn",
     "EBS Compute Optimizer failed in {}: {}", _map_ebs_recommendation, false},
    {"get_lambda_function_recommendations", "GetLambdaFunctionRecommendations",
     "lambdaFunctionRecommendations", "functionArn", "Lambda Compute Optimizer failed in {}: {}",
     _map_lambda_recommendation, false},
};

}  // namespace

std::optional<Finding> _map_ec2_recommendation(const Json& rec, const std::string& tenant_id) {
  const std::string arn = arn_of(rec, "instanceArn");
  if (arn.empty()) return std::nullopt;
  const Json finding_text = text_or(rec, "finding", "");
  // Only an instance bigger than its load is waste; "Underprovisioned" needs more.
  if (finding_text != "Overprovisioned") return std::nullopt;
  const Json current_type = text_or(rec, "currentInstanceType", "unknown");
  Json recommended_type = current_type;
  Confidence confidence = Confidence::MEDIUM;
  std::optional<double> waste;
  std::optional<std::string> currency;
  if (const auto option = first_option(rec, "recommendationOptions")) {
    if (const Json* type = member(*option, "instanceType")) recommended_type = *type;
    const Json* risk = member(*option, "performanceRisk");
    if (risk != nullptr && !risk->is_number()) throw TypeError("performanceRisk must be a number");
    const double value = risk != nullptr ? risk->get<double>() : 0.0;
    confidence = value <= 2.0 ? Confidence::HIGH : value <= 4.0 ? Confidence::MEDIUM : Confidence::LOW;
    waste = saving_of(*option, currency);
  }
  Json evidence = Json::object();
  evidence["source"] = "compute-optimizer";
  evidence["finding_type"] = finding_text;
  evidence["current_instance_type"] = current_type;
  evidence["recommended_instance_type"] = recommended_type;
  evidence["finding_reasons"] = member(rec, "findingReasonCodes") ? rec["findingReasonCodes"] : Json::array();
  return make_finding(tenant_id, split_arn(arn, false), "ec2:instance", "CO-EC2-RIGHTSIZE", confidence,
                      std::move(evidence), BlastRadiusLevel::HIGH, waste, currency);
}

std::optional<Finding> _map_ebs_recommendation(const Json& rec, const std::string& tenant_id) {
  const std::string arn = arn_of(rec, "volumeArn");
  if (arn.empty()) return std::nullopt;
  const Json finding_text = text_or(rec, "finding", "");
  if (finding_text != "NotOptimized") return std::nullopt;
  const Json& current = object_or_empty(rec, "currentConfiguration");
  std::optional<double> waste;
  std::optional<std::string> currency;
  if (const auto option = first_option(rec, "volumeRecommendationOptions"))
    waste = saving_of(*option, currency);
  Json evidence = Json::object();
  evidence["source"] = "compute-optimizer";
  evidence["finding_type"] = finding_text;
  evidence["current_volume_type"] = text_or(current, "volumeType", "");
  evidence["current_size_gb"] = member(current, "volumeSize") ? current["volumeSize"] : Json(0);
  evidence["current_iops"] = member(current, "volumeBaselineIOPS") ? current["volumeBaselineIOPS"] : Json(0);
  return make_finding(tenant_id, split_arn(arn, false), "ec2:volume", "CO-EBS-RIGHTSIZE", Confidence::MEDIUM,
                      std::move(evidence), BlastRadiusLevel::MEDIUM, waste, currency);
}

std::optional<Finding> _map_lambda_recommendation(const Json& rec, const std::string& tenant_id) {
  const std::string arn = arn_of(rec, "functionArn");
  if (arn.empty()) return std::nullopt;
  const Json finding_text = text_or(rec, "finding", "");
  if (finding_text != "NotOptimized") return std::nullopt;
  std::optional<double> waste;
  std::optional<std::string> currency;
  if (const auto option = first_option(rec, "memorySizeRecommendationOptions"))
    waste = saving_of(*option, currency);
  Json evidence = Json::object();
  evidence["source"] = "compute-optimizer";
  evidence["finding_type"] = finding_text;
  evidence["current_memory_mb"] = member(rec, "currentMemorySize") ? rec["currentMemorySize"] : Json(0);
  return make_finding(tenant_id, split_arn(arn, true), "lambda:function", "CO-LAMBDA-RIGHTSIZE",
                      Confidence::MEDIUM, std::move(evidence), BlastRadiusLevel::LOW, waste, currency);
}

IngestResult ComputeOptimizerClient::ingest(const std::string& tenant_id,
                                            const std::optional<std::vector<std::string>>& regions) const {
  IngestResult result;
  const std::vector<std::string> wanted = regions.value_or(std::vector<std::string>{"us-east-1"});
  bool opted_out = false;
  for (const std::string& region : wanted) {
    if (opted_out) break;
    std::unique_ptr<aws::sdk::Client> client;
    try {
      aws::sdk::ClientOptions options;
      options.region_name = region;
      client = _session.client("compute-optimizer", options);
    } catch (const std::exception& error) {
      logger().warn("Could not create Compute Optimizer client for {}: {}", region, error.what());
      result.failures.push_back({region, std::string("Compute Optimizer client: ") + error.what()});
      continue;
    }
    for (const Service& service : kServices) {
      std::string token;
      std::size_t position = 0;
      try {
        do {
          Json params = Json::object();
          if (!token.empty()) params["nextToken"] = token;
          const Json page = client->call(service.operation, params);
          const Json* records = member(page, service.records);
          if (records != nullptr && !records->is_null()) {
            if (!records->is_array()) throw TypeError(std::string(service.records) + " must be a list");
            for (const Json& rec : *records) {
              ++position;
              try {
                if (!rec.is_object()) throw TypeError("recommendation must be an object");
                if (service.counts_under_provisioned && rec.value("finding", Json()) == "Underprovisioned")
                  ++result.under_provisioned;
                if (auto finding = service.map(rec, tenant_id))
                  result.findings.push_back(std::move(*finding));
              } catch (const std::exception& error) {
                if (!records::is_malformed(error)) throw;
                std::string label = "#" + std::to_string(position);
                if (rec.is_object() && rec.contains(service.arn_key) && rec[service.arn_key].is_string())
                  label = rec[service.arn_key].get<std::string>();
                logger().warn("Skipped malformed Compute Optimizer record {} in {}: {}", label, region,
                              error.what());
                result.skipped.push_back({region, label + ": " + error.what()});
              }
            }
          }
          const Json* next = member(page, "nextToken");
          token = next != nullptr && next->is_string() ? next->get<std::string>() : "";
        } while (!token.empty());
      } catch (const std::exception& error) {
        if (aws::sdk::error_cause(error) == "OptInRequiredException") {
          logger().warn(
              "Compute Optimizer is not enabled for this account (OptInRequiredException); no "
              "recommendations "
              "were read");
          result.failures.push_back(
              {region, "Compute Optimizer: the account is not opted in (OptInRequiredException)"});
          opted_out = true;
          break;
        }
        logger().warn(fmt::runtime(service.warning), region, error.what());
        result.failures.push_back({region, std::string(service.name) + ": " + error.what()});
      }
    }
  }
  logger().info("Ingested {} findings from Compute Optimizer ({} under-provisioned instance(s) left out)",
                result.findings.size(), result.under_provisioned);
  return result;
}

}  // namespace corvane::ingestion
