// Reads AWS Cost Explorer: total spend, Savings Plans utilization and
// coverage, Reserved Instance utilization. Every request is charged
// (USD 0.01), so each client answers a repeated query from its cache.
#pragma once

#include <any>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane/base/isotime.h"
#include "corvane/base/json.h"
#include "corvane/core/scan_services.h"
#include "corvane/providers/aws/sdk/client.h"
#include "corvane/providers/aws/sdk/session.h"

namespace corvane::aws {

// One Savings Plan over the queried period (amounts in US dollars).
struct SavingsPlanUtilizationRow {
  std::string plan_arn;   // the detail's SavingsPlanArn; "unknown" when Cost Explorer names none
  std::string plan_type;  // "unknown" when missing
  double commitment_usd = 0.0;
  // Absent when Cost Explorer reports no utilization percentage for the
  // plan: the use of the commitment is then unknown, not zero.
  std::optional<double> used_usd;
  std::optional<double> unused_usd;  // never below 0
  std::optional<double> utilization_pct;

  Json to_json() const;  // the fields in this order, absent ones as null
};

// Savings Plans coverage of the whole queried period.
struct SavingsPlanCoverageSummary {
  double total_spend_usd = 0.0;
  double covered_spend_usd = 0.0;
  double uncovered_spend_usd = 0.0;  // never below 0
  double coverage_pct = 0.0;         // 0 when there was no spend; not capped at 100

  Json to_json() const;
};

// One reservation in one period of the report.
struct ReservationUtilizationRow {
  std::string reservation_id;  // "unknown" when missing
  std::string service;         // as reported; never the query's filter
  std::string instance_type;
  std::string region;
  double purchased_hours = 0.0;
  double used_hours = 0.0;
  double unused_hours = 0.0;
  double utilization_pct = 0.0;
  double monthly_waste_usd = 0.0;  // unused hours × (recurring fee ÷ purchased hours)

  Json to_json() const;
};

// A Cost Explorer reader for one rule run. Not thread-safe: one client
// belongs to one thread. Results are cached for the client's life, keyed by
// query and arguments; a failed request stores nothing.
//
// Every request goes through call_with_retry: Cost Explorer's throttling
// error ("LimitExceededException") is retried after 1, 2 and 4 seconds (three
// attempts in all), an access-denied refusal becomes an empty reply, and any
// other failure is raised at once.
//
// Where access is denied, the queries answer "unavailable" (absent) rather
// than zeros that would read as real spend or coverage; the utilization
// lists answer empty.
class CostExplorerClient {
 public:
  // Attempts per request, the first included.
  static constexpr int kMaxRetries = 3;
  // Wait after the first throttled attempt; doubles with each further one.
  static constexpr double kBaseDelaySeconds = 1.0;

  using Sleeper = sdk::Sleeper;

  // Asks `session` for a "ce" client in Cost Explorer's own region of the
  // partition `region` lies in (us-east-1 in the standard partition, whatever
  // region is named). Session errors propagate.
  // `sleeper` waits between throttled attempts; empty: a real sleep. It is
  // also handed to the SDK client.
  explicit CostExplorerClient(const AwsSessionInterface& session, const std::string& region = "us-east-1",
                              Sleeper sleeper = {});

  // (start, end) as YYYY-MM-DD: end is today's UTC date, start `lookback_days`
  // calendar days before it. Unchecked: 0 gives start == end.
  static std::pair<std::string, std::string> make_date_range(int lookback_days = 30);
  static std::pair<std::string, std::string> make_date_range(int lookback_days, TimePoint now);

  // Total unblended cost of the period in US dollars, rounded to cents after
  // summing every month. Absent when Cost Explorer refused access.
  // IAM: ce:GetCostAndUsage.
  std::optional<double> get_total_monthly_spend(const std::string& start_date, const std::string& end_date);

  // One row per Savings Plan, in response order, every page read.
  // Empty when access was refused. IAM: ce:GetSavingsPlansUtilizationDetails.
  const std::vector<SavingsPlanUtilizationRow>& get_savings_plan_utilization(const std::string& start_date,
                                                                             const std::string& end_date);

  // Coverage summed over every page. Absent when access was refused.
  // IAM: ce:GetSavingsPlansCoverage.
  const std::optional<SavingsPlanCoverageSummary>& get_savings_plan_coverage(const std::string& start_date,
                                                                             const std::string& end_date);

  // One row per reservation and period, grouped by subscription, every page
  // read. A non-empty `service` filters on the SERVICE dimension. Empty when
  // access was refused. IAM: ce:GetReservationUtilization.
  const std::vector<ReservationUtilizationRow>& get_reservation_utilization(
      const std::string& start_date, const std::string& end_date,
      const std::optional<std::string>& service = std::nullopt);

  // MD5 (hex) of {"method": method, ...params} written with sorted keys and
  // ", " / ": " separators, ASCII-escaped, absent values as null.
  static std::string cache_key(const std::string& method, const Json& params);

  // Sends `request` as the operation `method_name` ("get_cost_and_usage"...)
  // with the retry policy above. Returns the reply, or an empty object after
  // an access-denied refusal. Throws the last throttling ClientError after
  // three throttled attempts, and any other failure unchanged.
  Json call_with_retry(const std::string& method_name, const Json& request);

  // The error code ("AccessDeniedException") of the first request of this
  // client that was refused access; absent while none was. An empty answer
  // that follows a refusal is no evidence of an empty account.
  const std::optional<std::string>& refusal() const { return refusal_; }

 private:
  // Every page of one operation, following `token_key` ("NextToken",
  // "NextPageToken"). Absent when any page was refused.
  std::optional<std::vector<Json>> all_pages(const std::string& method_name, Json request,
                                             const std::string& token_key);

  std::unique_ptr<sdk::Client> client_;
  Sleeper sleeper_;
  std::map<std::string, std::any> cache_;
  std::optional<std::string> refusal_;
};

}  // namespace corvane::aws
