// What the Cost Explorer rules share: their one guarded query, the name of
// the error type their warning gives, the scaling of a window's amount to a
// month, and how their advisory proposals are made and attached. Header-only; each plug-in carries its own
// copy.
#pragma once

#include <cxxabi.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "corvane/base/errors.h"
#include "corvane/base/log.h"
#include "corvane/core/base_rule.h"
#include "corvane/providers/aws/cost_explorer.h"
#include "corvane/providers/aws/permissions.h"
#include "corvane/remediation/artifact_text.h"
#include "corvane/rules/rule_helpers.h"

namespace corvane::rules::commitment {

// The rule's entry of RULE_PERMISSIONS, or no actions when it has none.
inline PermissionList permissions_or_none(const std::string& rule_id) {
  return RULE_PERMISSIONS.contains(rule_id) ? RULE_PERMISSIONS.at(rule_id) : PermissionList{};
}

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

// The unqualified name of the error's dynamic type ("ClientError",
// "ValueError"), as the rules' warnings give it.
inline std::string error_type_name(const std::exception& error) {
  const char* mangled = typeid(error).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                   std::free);
  std::string name = status == 0 && demangled ? demangled.get() : mangled;
  const std::size_t colons = name.rfind("::");
  return colons == std::string::npos ? name : name.substr(colons + 2);
}

// The value of `key` in a finding's evidence, or `fallback` when the key or
// the whole evidence object is missing.
inline Json evidence_value(const Json& evidence, const char* key, Json fallback) {
  if (!evidence.is_object()) return fallback;
  const auto it = evidence.find(key);
  return it == evidence.end() ? fallback : *it;
}

// An id of the evidence for an alert line: "unknown" when missing, "" when
// present without a value, the text otherwise. Throws TypeError naming the
// key for any other kind of value.
inline std::string evidence_id(const Json& evidence, const char* key) {
  const Json value = evidence_value(evidence, key, "unknown");
  if (value.is_null()) return "";
  if (!value.is_string()) throw TypeError(std::string(key) + " must be text");
  return value.get<std::string>();
}

// A number of the evidence for an alert line: its plain form, `fallback`'s
// when the key is missing, "?" for a value that is no number (outside text
// never stands where a number goes).
inline ArtifactValue evidence_number(const Json& evidence, const char* key, const Json& fallback) {
  const Json value = evidence_value(evidence, key, fallback);
  return ArtifactValue::number(&value, "?");
}

// An advisory proposal: `alert` in the OpenOps field and nothing to run, so
// it needs approval, is reversible and carries no execution risk.
inline Remediation advisory_alert(std::string alert, std::vector<std::string> preconditions,
                                  long long effort_minutes) {
  return Remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = std::nullopt,
      .terraform = std::nullopt,
      .openops = std::move(alert),
      .preconditions = std::move(preconditions),
      .estimated_effort_minutes = effort_minutes,
      .rollback_steps = {},
      .reversible = true,
      .risk_summary = "No execution risk — advisory only",
  };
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
