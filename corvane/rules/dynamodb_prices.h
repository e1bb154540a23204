// DynamoDB list prices, shared by every DynamoDB rule: read and write
// capacity units are priced at their own rates (a read unit costs a fifth of
// a write unit). The snapshot's "dynamodb" type holds them per region; the
// us-east-1 figures below stand in only for a region it lacks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include "corvane/rules/listed_price.h"

namespace corvane::rules {

inline constexpr const char* kDynamoDbPriceType = "dynamodb";
// US dollars per provisioned read capacity unit-hour (us-east-1).
inline constexpr double kDdbReadUnitHourUsd = 0.00013;
// US dollars per provisioned write capacity unit-hour (us-east-1).
inline constexpr double kDdbWriteUnitHourUsd = 0.00065;
// US dollars per GB-month of table storage, standard table class (us-east-1).
inline constexpr double kDdbStorageGbMonthUsd = 0.25;
inline constexpr double kDdbHoursPerMonth = 730.0;

inline PriceQuestion dynamodb_read_units() {
  return {kDynamoDbPriceType, "provisioned_rcu_hour", kDdbReadUnitHourUsd, "DynamoDB read capacity units"};
}
inline PriceQuestion dynamodb_write_units() {
  return {kDynamoDbPriceType, "provisioned_wcu_hour", kDdbWriteUnitHourUsd, "DynamoDB write capacity units"};
}
inline PriceQuestion dynamodb_storage() {
  return {kDynamoDbPriceType, "storage_per_gb_month", kDdbStorageGbMonthUsd, "DynamoDB storage"};
}

// A month of `read_units` and `write_units` of provisioned capacity (each
// counted from 0 up), each unit at its own hourly rate.
inline ListedPrice provisioned_capacity_monthly(const CostEstimatorInterface* estimator,
                                                const std::string& region, std::int64_t read_units,
                                                std::int64_t write_units, spdlog::logger& logger) {
  const double reads = static_cast<double>(std::max<std::int64_t>(read_units, 0)) * kDdbHoursPerMonth;
  const double writes = static_cast<double>(std::max<std::int64_t>(write_units, 0)) * kDdbHoursPerMonth;
  const ListedPrice read = listed_monthly(estimator, dynamodb_read_units(), region, reads, logger);
  const ListedPrice write = listed_monthly(estimator, dynamodb_write_units(), region, writes, logger);
  if (!read.amount || !write.amount) return {};
  return {*read.amount + *write.amount, weaker(read.source, write.source)};
}

// A month of `gib` GB of table storage.
inline ListedPrice storage_monthly(const CostEstimatorInterface* estimator, const std::string& region,
                                   double gib, spdlog::logger& logger) {
  return listed_monthly(estimator, dynamodb_storage(), region, gib, logger);
}

}  // namespace corvane::rules
