// The per-account scanner: every enabled rule in every requested region of
// one account, with one scan time, rule failures recorded instead of ending
// the scan.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/base/isotime.h"
#include "corvane/base/json.h"
#include "corvane/base/work_pool.h"
#include "corvane/core/base_rule.h"
#include "corvane/core/finding.h"
#include "corvane/core/scan_services.h"

namespace corvane::cli {

// The region used when none is requested and the session has none, and the
// home of account-wide rules when no region is requested.
inline constexpr const char* kFallbackRegion = "us-east-1";

// One rule run (rule, region) that ended with an error.
struct RuleFailure {
  std::string rule_id;
  std::string region;
  std::string error;  // the error's message text
  std::string account_id;  // the scanned account's, as its findings carry it

  // {"rule_id", "region", "error", "account_id"}: the envelope's
  // failed-rules entry, which names its account in every scan.
  Json to_dict() const;
  friend bool operator==(const RuleFailure&, const RuleFailure&) = default;
};

// What one account's scan yields. Findings and failures are in serial order
// (region by region, rules in the order given within a region), whatever
// order parallel runs end in.
struct AccountScanOutcome {
  std::vector<Finding> findings;
  std::vector<RuleFailure> failed_rules;
  std::string account_id;
  std::vector<std::string> regions;  // the regions actually scanned
  TimePoint scan_time;
  // Rule runs that returned (those that skipped resources included), none
  // counted when no call but STS's got an answer: runs that skipped every
  // resource read nothing. Zero with failures means nothing of the account
  // could be evaluated.
  std::size_t runs_completed = 0;
};

// Called with a rule run's rule id and region. The scanner makes the calls
// of one account one at a time, but accounts scanned in parallel may call
// the same callback from several threads at once.
using RuleProgress = std::function<void(const std::string& rule_id, const std::string& region)>;

// Options of one account's scan besides the regions and the progress callback.
struct AccountScanOptions {
  // Absent: the current UTC time when the scan starts. Every rule run of the
  // scan gets the same value.
  std::optional<TimePoint> scan_time;
  // Absent: asked of STS GetCallerIdentity through the session.
  std::optional<std::string> account_id;
  // Rule id to threshold name to value.
  std::map<std::string, std::map<std::string, double>> thresholds;
  std::int64_t lookback_days = 30;
  // Where the rule runs go, at most the pool's size at once (several
  // accounts may share one pool). Null: one after the other on the calling
  // thread. Either way the outcome lists them in serial order.
  WorkPool* pool = nullptr;
  // Called after each rule run, from the thread that ran it.
  RuleProgress on_finished;
};

// Scans one account through one guarded session. Holds borrowed services:
// the session, the cost estimator and the exemption checker must outlive the
// scanner. Holds no state between scans; the same rule instances, estimator
// and checker may serve several scanners on several threads at once.
class AWSScanner {
 public:
  AWSScanner(const AwsSessionInterface& session, std::vector<std::shared_ptr<const BaseRule>> rules,
             const CostEstimatorInterface* cost_estimator = nullptr,
             const ExemptionCheckerInterface* exemption_checker = nullptr, std::string tenant_id = "default");

  // Runs every rule in every region of `regions` (absent or empty: the
  // session's default region, else us-east-1), the account-wide rules once,
  // in the first region, on `options.pool` when given. `on_progress` is
  // called as each run starts, in serial order (region by region, rules in
  // the order given) and never for two runs at once; an exception it throws
  // starts no further run and leaves the scan once the running ones end.
  // A rule run that throws is logged at info level (the front end warns
  // about the recorded failures once) and recorded as a RuleFailure; the
  // scan goes on. A run that skipped resources keeps its findings and is
  // recorded as a RuleFailure whose error is SkippedResources::summary().
  // Errors resolving the account id (no credentials, STS refused) are not
  // caught: without an account the scan cannot begin.
  // The runs share their reads (aws::SharedReads): a read several runs make
  // is sent once, a region's answers are dropped when its last run ends and
  // nothing is kept past the call.
  AccountScanOutcome scan_with_status(const std::optional<std::vector<std::string>>& regions = std::nullopt,
                                      const RuleProgress& on_progress = nullptr,
                                      const AccountScanOptions& options = {}) const;

  // The regions a scan with `regions` would cover, in order, duplicates removed.
  std::vector<std::string> resolve_regions(const std::optional<std::vector<std::string>>& regions) const;

 private:
  const AwsSessionInterface& session_;
  std::vector<std::shared_ptr<const BaseRule>> rules_;
  const CostEstimatorInterface* cost_estimator_;
  const ExemptionCheckerInterface* exemption_checker_;
  std::string tenant_id_;
};

// The account id STS GetCallerIdentity names for `session` (its "Account").
// Throws what the SDK throws, and std::runtime_error when the answer has no
// "Account".
std::string caller_account_id(const AwsSessionInterface& session,
                              const std::optional<std::string>& region = std::nullopt);

// A new instance of each rule class, in order.
std::vector<std::shared_ptr<const BaseRule>> instantiate_rules(
    const std::vector<std::shared_ptr<const RuleDescriptor>>& rule_classes);

}  // namespace corvane::cli
