// What the Bedrock rules share: whether a failed Bedrock call only means that
// Bedrock is not offered in the region, the hand-paged listing of provisioned
// throughputs and what is read of one, their tags and ownership, the
// account's Bedrock cost by usage type from Cost Explorer, and the plug-in's
// pricing snapshot loader. Header-only: each plug-in carries its own copy
// (and so its own loader) and links only what it calls.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "corvane/base/errors.h"
#include "corvane/base/isotime.h"
#include "corvane/base/json.h"
#include "corvane/base/log.h"
#include "corvane/core/base_rule.h"
#include "corvane/pricing/snapshot_loader.h"
#include "corvane/providers/aws/bedrock_catalogue.h"
#include "corvane/providers/aws/sdk/errors.h"
#include "corvane/rules/advisory.h"
#include "corvane/rules/rule_helpers.h"

namespace corvane::rules::bedrock {

// True when a failed Bedrock call only says that Bedrock is not offered in
// the region: the catalogue's test (an unknown endpoint or service, a
// ValidationException saying the service is not available, or the region
// not supported or enabled), or an endpoint host name with no address,
// which is how a region without a Bedrock endpoint answers. An endpoint
// that times out, refuses or drops the connection says nothing about the
// region; it, access denied, throttling and every other error are failed
// reads.
inline bool is_bedrock_unavailable_error(const std::exception& error) {
  if (aws::is_bedrock_unavailable_error(error)) return true;
  if (dynamic_cast<const aws::sdk::EndpointConnectionError*>(&error) == nullptr) return false;
  return std::string_view(error.what()).find("Couldn't resolve host name") != std::string_view::npos;
}

// The pricing snapshot loader of this plug-in: the shipped snapshot, made once
// per process under std::call_once (worker threads of an organization scan
// reach it at the same moment) and kept for the life of the process. The
// loader reads its file at its first price question, once. A loader that
// could not be made is tried again at the next call.
inline const pricing::SnapshotLoader& shared_snapshot() {
  static std::once_flag once;
  static std::unique_ptr<const pricing::SnapshotLoader> loader;
  std::call_once(once, [] { loader = std::make_unique<const pricing::SnapshotLoader>(); });
  return *loader;
}

// Every summary under `list_key` of a paged Bedrock listing (`method`, named
// `operation` in errors), in listing order: pages of "maxResults" 100, each
// after the first sending the "nextToken" of the page before; a page without
// a token or with an empty one is the last. SDK errors pass through (pages
// read before are dropped); a token sent twice throws PaginationError
// instead of looping; a reply member of the wrong kind throws TypeError.
inline std::vector<Json> list_all(aws::sdk::Client& bedrock, const char* method, const char* list_key,
                                  const char* operation) {
  std::vector<Json> summaries;
  std::set<std::string> sent;
  std::string token;
  while (true) {
    Json params = Json::object();
    params["maxResults"] = 100;
    if (!token.empty()) params["nextToken"] = token;
    const Json page = bedrock.call(method, params);
    for (const Json& summary : optional_list(page, list_key)) summaries.push_back(summary);
    token = optional_text(page, "nextToken");
    if (token.empty()) return summaries;
    if (!sent.insert(token).second) throw aws::sdk::PaginationError(operation);
  }
}

// Every provisioned-throughput summary of the region, of every status
// (list_all).
inline std::vector<Json> list_provisioned_throughputs(aws::sdk::Client& bedrock) {
  return list_all(bedrock, "list_provisioned_model_throughputs", "provisionedModelSummaries",
                  "ListProvisionedModelThroughputs");
}

// The Bedrock client of a region and every provisioned throughput it lists.
struct RegionThroughputs {
  std::unique_ptr<aws::sdk::Client> bedrock;
  std::vector<Json> summaries;
};

// Opens the region's Bedrock client and lists its throughputs. Absent when
// nothing can be judged there:
// - Bedrock is not offered in the region: the debug line
//   "<rule>: Skipping <region>: Bedrock unavailable", and the run is clean;
// - the client cannot be made for another reason: the warning
//   "<rule>: Bedrock client not available in <region> (<error type>)"
//   followed by `client_note`;
// - the listing fails with an error reply or an unreachable endpoint for
//   another reason (access denied, throttling): the warning
//   "<rule>: list_provisioned_model_throughputs failed in <region>. Required
//   IAM: bedrock:ListProvisionedModelThroughputs. (<error type>)".
// After either warning the region is recorded in `options.skipped`: a region
// that could not be read is a failed run, not a clean one. Any other error
// (a malformed reply, a paging loop) passes through and fails the run.
inline std::optional<RegionThroughputs> open_region_throughputs(
    const AwsSessionInterface& session, const std::string& region, const std::string& rule_id,
    const ScanOptions& options, spdlog::logger& logger, std::string_view client_note = "") {
  const auto unavailable = [&] { logger.debug("{}: Skipping {}: Bedrock unavailable", rule_id, region); };
  const auto unread = [&](const std::string& why) {
    if (options.skipped != nullptr) options.skipped->add(region, why);
  };
  RegionThroughputs found;
  try {
    found.bedrock = session.client("bedrock", in_region(region));
  } catch (const std::exception& error) {
    if (is_bedrock_unavailable_error(error)) {
      unavailable();
      return std::nullopt;
    }
    logger.warn("{}: Bedrock client not available in {} ({}){}", rule_id, region, error_type_name(error),
                client_note);
    unread(failure_text("Bedrock client", error));
    return std::nullopt;
  }
  try {
    found.summaries = list_provisioned_throughputs(*found.bedrock);
  } catch (const aws::sdk::SdkError& error) {
    const bool service_error = dynamic_cast<const aws::sdk::ClientError*>(&error) != nullptr ||
                               dynamic_cast<const aws::sdk::EndpointConnectionError*>(&error) != nullptr;
    if (!service_error) throw;
    if (is_bedrock_unavailable_error(error)) {
      unavailable();
      return std::nullopt;
    }
    logger.warn(
        "{}: list_provisioned_model_throughputs failed in {}. Required IAM: "
        "bedrock:ListProvisionedModelThroughputs. ({})",
        rule_id, region, error_type_name(error));
    unread(failure_text("ListProvisionedModelThroughputs", error));
    return std::nullopt;
  }
  return found;
}

// What the rules read of one provisioned-throughput summary.
struct Throughput {
  std::string arn;               // "provisionedModelArn"
  std::string id;                // the text after the ARN's last "/", else the ARN
  std::string model_id;          // from "modelArn", else "foundationModelArn", else "modelId"
  std::int64_t model_units = 0;  // "modelUnits", else "desiredModelUnits", else 0
  std::string commitment;        // "commitmentDuration", else "NoCommitment"
  std::string status;            // "status", else "unknown"
};

// The number of model units under `key`, 0 when absent or null. ValueError
// when it is not a whole number from 0 up: no such summary comes from AWS.
inline std::int64_t model_units_of(const Json& summary, const char* key) {
  const auto it = summary.find(key);
  if (it == summary.end() || it->is_null()) return 0;
  const bool whole = it->is_number_integer() &&
                     (it->is_number_unsigned() ? it->get<std::uint64_t>() <=
                                                     std::uint64_t(std::numeric_limits<std::int64_t>::max())
                                               : it->get<std::int64_t>() >= 0);
  if (!whole) throw ValueError(std::string(key) + " " + it->dump() + " is not a number of model units");
  return it->get<std::int64_t>();
}

// Reads one summary. The model id is the text after the last "/" of the
// model ARN ("modelArn", or "foundationModelArn" when that is empty), and
// "modelId" (or `missing_model_id` when absent) when that gives nothing.
// Throws KeyError when "provisionedModelArn" is absent, TypeError for a value
// of the wrong kind, ValueError for model units that are not a count.
inline Throughput read_throughput(const Json& summary, const std::string& missing_model_id) {
  if (!summary.is_object()) throw TypeError("provisioned throughput summary must be an object");
  Throughput pt;
  pt.arn = required_text(summary, "provisionedModelArn");
  pt.id = aws::_strip_arn(pt.arn);
  std::string model_text = optional_text(summary, "modelArn");
  if (model_text.empty()) model_text = optional_text(summary, "foundationModelArn");
  pt.model_id = aws::_strip_arn(model_text);
  if (pt.model_id.empty()) pt.model_id = optional_text(summary, "modelId", missing_model_id);
  pt.model_units = model_units_of(summary, "modelUnits");
  if (pt.model_units == 0) pt.model_units = model_units_of(summary, "desiredModelUnits");
  pt.commitment = optional_text(summary, "commitmentDuration", "NoCommitment");
  pt.status = optional_text(summary, "status", "unknown");
  return pt;
}

// The resource's tags, "key" to "value" in reply order, a repeated key
// keeping its last value. A failed read throws ResourceReadError
// ("ListTagsForResource failed (<code>)"), an entry without "key" or "value"
// KeyError. Rules read tags through tag_read.
inline Json fetch_tags(aws::sdk::Client& bedrock, const std::string& arn) {
  Json reply;
  try {
    reply = bedrock.call("list_tags_for_resource", Json{{"resourceARN", arn}});
  } catch (const aws::sdk::SdkError& error) {
    throw ResourceReadError("ListTagsForResource", error);
  }
  Json tags = Json::object();
  for (const Json& entry : optional_list(reply, "tags")) {
    if (!entry.is_object()) throw TypeError("tags entries must be objects");
    const std::string key = required_text(entry, "key");
    tags[key] = required_text(entry, "value");
  }
  return tags;
}

// fetch_tags as a TagRead: a refused read or a malformed reply is a failed
// read, which exempts nothing and counts only where the resource is reported.
inline TagRead tag_read(aws::sdk::Client& bedrock, const std::string& arn) {
  return read_tags("ListTagsForResource", [&] { return fetch_tags(bedrock, arn); });
}

// True when one of the owner keys "Owner", "owner", "Team", "team",
// "cost-centre" or "CostCentre" is among the tags, whatever its value.
inline bool has_owner_tag(const Json& tags) {
  for (const char* key : {"Owner", "owner", "Team", "team", "cost-centre", "CostCentre"}) {
    if (tags.contains(key)) return true;
  }
  return false;
}

// ---- Bedrock spend from Cost Explorer --------------------------------------

// "YYYY-MM-DD" of the UTC day holding `t`.
inline std::string iso_date(TimePoint t) {
  const std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(t)};
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                     static_cast<unsigned>(day.day()));
}

// The GetCostAndUsage request for the account's Bedrock cost by usage type
// over the `days` whole days before the scan day (End is exclusive), monthly.
inline Json bedrock_cost_request(TimePoint scan_time, int days) {
  Json request = Json::object();
  request["TimePeriod"] =
      Json{{"Start", iso_date(scan_time - std::chrono::days(days))}, {"End", iso_date(scan_time)}};
  request["Granularity"] = "MONTHLY";
  request["Metrics"] = Json::array({"UnblendedCost"});
  request["Filter"] =
      Json{{"Dimensions", Json{{"Key", "SERVICE"}, {"Values", Json::array({"Amazon Bedrock"})}}}};
  request["GroupBy"] = Json::array({Json{{"Type", "DIMENSION"}, {"Key", "USAGE_TYPE"}}});
  return request;
}

// The account's Bedrock cost by usage type over `days` days before the scan
// day, as one reply holding the "ResultsByTime" of every page: a grouped reply
// pages by "NextPageToken", and a first page alone would understate the spend.
// `ce` is a guarded Cost Explorer client of us-east-1. SDK errors pass
// through; a token sent twice throws PaginationError.
inline Json bedrock_cost_by_usage_type(aws::sdk::Client& ce, TimePoint scan_time, int days) {
  Json request = bedrock_cost_request(scan_time, days);
  Json results = Json::array();
  std::set<std::string> sent;
  while (true) {
    const Json reply = ce.call("get_cost_and_usage", request);
    for (const Json& period : optional_list(reply, "ResultsByTime")) results.push_back(period);
    const std::string token = optional_text(reply, "NextPageToken");
    if (token.empty()) break;
    if (!sent.insert(token).second) throw aws::sdk::PaginationError("GetCostAndUsage");
    request["NextPageToken"] = token;
  }
  return Json{{"ResultsByTime", std::move(results)}};
}

// An amount of a Cost Explorer reply: a number, or decimal text with blanks
// around it allowed. Absent for anything else (text that is not a finite
// number, null, another kind).
inline std::optional<double> read_cost_amount(const Json& amount) {
  if (amount.is_number()) {
    const double value = amount.get<double>();
    return std::isfinite(value) ? std::optional(value) : std::nullopt;
  }
  if (!amount.is_string()) return std::nullopt;
  const std::string& text = amount.get_ref<const std::string&>();
  const auto first = text.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string::npos) return std::nullopt;
  const auto last = text.find_last_not_of(" \t\n\r\f\v");
  const std::string trimmed = text.substr(first, last - first + 1);
  char* end = nullptr;
  const double value = std::strtod(trimmed.c_str(), &end);
  if (end != trimmed.c_str() + trimmed.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// One group of a Cost Explorer reply grouped by usage type.
struct UsageCost {
  std::string usage_type;  // the first of "Keys"; "" when there is none
  std::optional<double>
      amount;  // "Metrics"."UnblendedCost"."Amount" ("0" when a level is missing); absent when unreadable
};

// The groups of every period, in reply order. TypeError when a period, a
// group, "Metrics" or "UnblendedCost" is not an object, or a usage type is
// not text: a reply of that shape is no Cost Explorer reply.
inline std::vector<UsageCost> usage_costs(const Json& response) {
  std::vector<UsageCost> costs;
  if (!response.is_object()) throw TypeError("Cost Explorer reply must be an object");
  for (const Json& period : optional_list(response, "ResultsByTime")) {
    if (!period.is_object()) throw TypeError("ResultsByTime entries must be objects");
    for (const Json& group : optional_list(period, "Groups")) {
      if (!group.is_object()) throw TypeError("Groups entries must be objects");
      UsageCost cost;
      const Json keys = optional_list(group, "Keys");
      if (!keys.empty()) {
        if (!keys[0].is_string()) throw TypeError("usage type must be text");
        cost.usage_type = keys[0].get<std::string>();
      }
      const Json metrics = group.value("Metrics", Json::object());
      if (!metrics.is_object()) throw TypeError("Metrics must be an object");
      const Json unblended = metrics.value("UnblendedCost", Json::object());
      if (!unblended.is_object()) throw TypeError("UnblendedCost must be an object");
      cost.amount = read_cost_amount(unblended.contains("Amount") ? unblended["Amount"] : Json("0"));
      costs.push_back(std::move(cost));
    }
  }
  return costs;
}

// Warns once, naming the rule, the region and how many Cost Explorer groups
// of the spend were left out because their amount is not a number, and
// records each (by its usage type) as skipped: the spend is then partial.
inline void skip_unreadable_amounts(const ScanOptions& options, spdlog::logger& logger,
                                    const std::string& rule_id, const std::string& region,
                                    const std::vector<std::string>& usage_types) {
  if (usage_types.empty()) return;
  std::string names;
  for (const auto& type : usage_types) names += (names.empty() ? "" : ", ") + (type.empty() ? "\"\"" : type);
  logger.warn("{}: skipped {} Cost Explorer group(s) in {} whose amount is not a number: {}", rule_id,
              usage_types.size(), region, names);
  if (options.skipped == nullptr) return;
  for (const auto& type : usage_types)
    options.skipped->add(type.empty() ? "\"\"" : type, "amount is not a number");
}

}  // namespace corvane::rules::bedrock
