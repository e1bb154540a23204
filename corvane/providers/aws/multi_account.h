// The organization-wide scan: every active account of an AWS Organization,
// the management account through the management session and every other
// one through an assumed role, scanned on a pool of worker threads and
// merged into one result under one lock.
//
// The per-account scanner (which runs the rules of one account) belongs to
// the front end; it is injected as an AccountScanFn so that this library
// does not link the command line.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "corvane/base/json.h"
#include "corvane/base/pyfloat.h"
#include "corvane/base/work_pool.h"
#include "corvane/cli/console.h"
#include "corvane/core/base_rule.h"
#include "corvane/core/finding.h"
#include "corvane/core/scan_services.h"
#include "corvane/providers/aws/organizations.h"

namespace corvane::aws {

// Summary of one account whose scan was merged.
struct AccountScanResult {
  std::string account_id;
  std::string account_name;
  std::int64_t finding_count = 0;
  // The account's waste sum rounded to 2 places (0 without findings).
  double monthly_waste_usd = 0.0;
  std::int64_t failed_rule_count = 0;

  // {"account_id", "account_name", "finding_count", "monthly_waste_usd",
  // "failed_rule_count"}: the envelope's per-account summary. The waste is the
  // integer 0 for an account without findings, a real number otherwise.
  Json to_dict() const;
};

// An account that could not be scanned.
struct FailedAccount {
  std::string account_id;
  std::string account_name;
  std::string error;  // the message text of the error that stopped it

  // {"account_id", "account_name", "error"}.
  Json to_dict() const;
};

// The merged outcome of one organization scan. Lists grow in the order
// accounts are merged or fail (order of finishing on the pool, listing order
// with one worker); within an account, the per-account scanner's order.
struct MultiAccountScanResult {
  std::vector<Finding> findings;
  // The per-account scanner's rule-failure records, unchanged.
  std::vector<Json> failed_rules;
  std::vector<AccountScanResult> account_results;
  std::vector<FailedAccount> failed_accounts;

  // True when a rule or an account failed.
  bool is_partial() const { return !failed_rules.empty() || !failed_accounts.empty(); }
};

// Called with a rule id and a region as the per-account scanner goes; may be
// called from several worker threads at once.
using RuleProgressFn = std::function<void(const std::string& rule_id, const std::string& region)>;

// What one account's scan is given. The references live for the call.
struct AccountScanRequest {
  const AccountInfo& account;
  // The management session for the management account, else the account's
  // assumed-role session.
  const AwsSessionInterface& session;
  const std::vector<std::shared_ptr<const BaseRule>>& rules;
  const CostEstimatorInterface* cost_estimator;
  const ExemptionCheckerInterface* exemption_checker;
  const std::string& tenant_id;
  const std::optional<std::vector<std::string>>& regions;  // absent: the scanner chooses
  const RuleProgressFn& on_rule_progress;                  // may be empty
  // The pool every account's rule runs share, of `max_workers` threads, so
  // that the limit holds across accounts; null with one worker (everything
  // on the calling thread).
  WorkPool* rule_pool = nullptr;
};

// What one account's scan yields: its findings and rule failures, in order.
struct AccountScan {
  std::vector<Finding> findings;
  std::vector<Json> failed_rules;
};

// The per-account scanner. Runs on worker threads, several at once with the
// same rules, estimator and checker. An error it throws fails that account.
using AccountScanFn = std::function<AccountScan(const AccountScanRequest& request)>;

// The settings besides the management session, the role name, the rules and
// the per-account scanner.
struct MultiAccountOptions {
  const CostEstimatorInterface* cost_estimator = nullptr;        // borrowed
  const ExemptionCheckerInterface* exemption_checker = nullptr;  // borrowed
  std::string tenant_id = "default";
  std::vector<std::string> exclude_accounts;  // account ids left out
  std::optional<std::string> external_id;     // sent with AssumeRole when not empty
  // 1: accounts and their rule runs one after the other on the calling
  // thread; otherwise the number of accounts scanned at once, and the number
  // of rule runs, of all accounts together, in flight at once (below 1 is
  // refused by `scan`).
  int max_workers = 5;
  // Makes member sessions from the role's credentials (see
  // assume_role_session); empty: the SDK's own.
  MemberSessionFactory member_session_factory;
  // Where the progress lines go; null: the module's console on standard error.
  cli::Console* console = nullptr;
};

// The sum, in list order, of the findings' estimated monthly waste (absent
// counts as 0.0), with Neumaier's compensated summation; 0 for no findings.
double waste_sum(const std::vector<Finding>& findings);

// The money format of console lines (corvane/base/pyfloat.h).
using ::corvane::format_money;

// Scans every active account of the organization. Holds its settings only;
// `scan` may be called again, and by several threads at once. The management
// session, the estimator and the checker are borrowed and must outlive it.
class MultiAccountScanner {
 public:
  MultiAccountScanner(std::shared_ptr<const AwsSessionInterface> management_session, std::string role_name,
                      std::vector<std::shared_ptr<const BaseRule>> rules, AccountScanFn scan_account,
                      MultiAccountOptions options = {});

  // Discovers the organization's active accounts, drops the excluded ones,
  // prints the header line and scans each account, then prints the totals
  // line (and the failures line when an account failed).
  //
  // Throws, before printing anything, what the caller-identity call or
  // discovery throws; throws ValueError "max_workers must be greater than 0"
  // after the header line when the pool size is below 1. An account whose
  // session cannot be opened, or whose scan throws, is recorded as a
  // FailedAccount and the others go on, in both modes. Returns after every
  // worker thread has finished.
  MultiAccountScanResult scan(const std::optional<std::vector<std::string>>& regions = std::nullopt,
                              const RuleProgressFn& on_rule_progress = nullptr) const;

  const std::set<std::string>& exclude_accounts() const { return exclude_accounts_; }
  int max_workers() const { return options_.max_workers; }

 private:
  struct ScanState;

  // The per-account task: opens the account's session, scans it without the
  // lock, then merges it (or records its failure) and prints its line under
  // the lock. A refused role's line adds the AWS error and a hint naming
  // --role-name and --external-id. Errors of the scan itself leave the task.
  // `idx` is the account's position in the listing; the line's label counts
  // completed accounts instead.
  void _scan_single_account(ScanState& state, std::size_t idx, const AccountInfo& account) const;
  // Records an account whose task threw: an error log line, then, under the
  // lock, a FailedAccount and its FAILED line.
  void record_failure(ScanState& state, const AccountInfo& account, const std::string& error) const;
  cli::Console& console() const;

  std::shared_ptr<const AwsSessionInterface> management_session_;
  std::string role_name_;
  std::vector<std::shared_ptr<const BaseRule>> rules_;
  AccountScanFn scan_account_;
  MultiAccountOptions options_;
  std::set<std::string> exclude_accounts_;
};

}  // namespace corvane::aws
