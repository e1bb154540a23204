// What the Cost Explorer rules share: their one guarded query, the name of
// the error type their warning gives, the scaling of a window's amount to a
// month, and how their advisory proposals are made and attached. Header-only; each plug-in carries its own
// copy.
#pragma once

#include <climits>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "corvane/base/errors.h"
#include "corvane/base/log.h"
#include "corvane/core/base_rule.h"
#include "corvane/providers/aws/cost_explorer.h"
#include "corvane/providers/aws/permissions.h"
#include "corvane/remediation/artifact_text.h"
#include "corvane/rules/advisory.h"
#include "corvane/rules/rule_helpers.h"

namespace corvane::rules::commitment {

// The average length of a month in days: what a window's amount is scaled by.
inline constexpr double kDaysPerMonth = 30.44;

// `window_amount`, accrued over `lookback_days` days, as the amount of one
// 30.44-day month. `lookback_days` must be positive (query_cost_explorer
// refuses any other window before a finding can be made).
inline double per_month(double window_amount, double lookback_days) {
  return window_amount * kDaysPerMonth / lookback_days;
}

// The evidence text that says how a monthly figure was made:
// "<what> of the 90-day window, scaled to a 30.44-day month".
inline std::string monthly_basis(std::string_view what, std::int64_t lookback_days) {
  return fmt::format("{} of the {}-day window, scaled to a 30.44-day month", what, lookback_days);
}

// The finding `data` describes, with `rule`'s stamped proposal made from the
// draft's evidence before the monthly waste is set, then the waste.
inline Finding with_proposal(const BaseRule& rule, FindingData data, std::optional<double> monthly_waste) {
  const Remediation proposal = stamp_proposal_headers(rule.generate_remediation(Finding(data)));
  data.estimated_monthly_waste_usd = monthly_waste;
  data.remediation = proposal;
  return Finding(std::move(data));
}

// How one rule's query is named when it fails.
struct CostExplorerQuery {
  std::string_view rule_id;      // "AWS-RI-001"
  std::string_view resource_id;  // what a failed read leaves unjudged, for the skip record
  std::string_view operation;    // "GetReservationUtilization", for the skip record
  // The rule's warning, with "{}" where the error type's name goes.
  std::string_view warning;
};

// Makes a Cost Explorer client from `session` for `region`, takes the window
// of `options.lookback_days` days ending on the scan day, and returns what
// `read(client, start, end)` gives (a copy: the client dies here).
//
// Absent when the account's commitment data could not be read, and the run
// is then recorded as partial in `options.skipped`:
// - any error of the three steps (a throttled read after the client's
//   retries, an unreachable endpoint, a look-back that is not a positive
//   number of days) is logged as the rule's warning, naming the error's type
//   without its message;
// - a refused read (access denied), which the client turns into an empty
//   answer and warns about itself, adds no warning of the rule.
template <class Read>
auto query_cost_explorer(const AwsSessionInterface& session, const std::string& region,
                         const ScanOptions& options, spdlog::logger& logger, const CostExplorerQuery& query,
                         Read&& read)
    -> std::optional<std::decay_t<
        std::invoke_result_t<Read, aws::CostExplorerClient&, const std::string&, const std::string&>>> {
  const auto record = [&](const std::string& reason) {
    if (options.skipped != nullptr) options.skipped->add(std::string(query.resource_id), reason);
  };
  try {
    if (options.lookback_days <= 0 || options.lookback_days > INT_MAX) {
      throw ValueError(
          fmt::format("lookback_days must be a positive number of days, not {}", options.lookback_days));
    }
    aws::CostExplorerClient client(session, region, options.sleeper);
    const auto [start, end] = aws::CostExplorerClient::make_date_range(
        static_cast<int>(options.lookback_days), options.effective_scan_time());
    auto result = read(client, start, end);
    if (const auto& code = client.refusal()) {
      record(std::string(query.operation) + " failed (" + *code + ")");
      return std::nullopt;
    }
    return result;
  } catch (const std::exception& error) {
    logger.warn("{}", fmt::format(fmt::runtime(query.warning), error_type_name(error)));
    record(failure_text(query.operation, error));
    return std::nullopt;
  }
}

}  // namespace corvane::rules::commitment
