#include "corvane/providers/aws/multi_account.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <utility>

#include "corvane/base/compensated_sum.h"
#include "corvane/base/errors.h"
#include "corvane/base/log.h"
#include "corvane/base/pyfloat.h"
#include "corvane/core/resource_grouping.h"

namespace corvane::aws {

namespace {

const char* kLoggerName = "corvane.providers.aws.multi_account";

std::string message_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// The "Account" of STS GetCallerIdentity; KeyError when the answer has none.
std::string caller_account(const AwsSessionInterface& session, const sdk::ClientOptions& options) {
  auto sts = session.client("sts", options);
  const Json answer = sts->call("get_caller_identity", Json::object());
  if (!answer.is_object() || !answer.contains("Account") || !answer["Account"].is_string())
    throw KeyError("'Account'");
  return answer["Account"].get<std::string>();
}

// What a refused role's console line adds after the error: the AWS error
// beneath it and where to look.
std::string refused_role_detail(const std::exception& error) {
  std::string detail;
  try {
    std::rethrow_if_nested(error);
  } catch (const std::exception& cause) {
    const std::string text = cause.what();
    detail += " AWS error: " + text + (text.ends_with('.') ? "" : ".");
  } catch (...) {
  }
  return detail + " Check the role name (--role-name) and the external id (--external-id).";
}

}  // namespace

Json AccountScanResult::to_dict() const {
  Json out = Json::object();
  out["account_id"] = account_id;
  out["account_name"] = account_name;
  out["finding_count"] = finding_count;
  // A sum over no findings is the integer 0, which JSON writes as 0.
  if (finding_count == 0) {
    out["monthly_waste_usd"] = 0;
  } else {
    out["monthly_waste_usd"] = monthly_waste_usd;
  }
  out["failed_rule_count"] = failed_rule_count;
  return out;
}

Json FailedAccount::to_dict() const {
  Json out = Json::object();
  out["account_id"] = account_id;
  out["account_name"] = account_name;
  out["error"] = error;
  return out;
}

double waste_sum(const std::vector<Finding>& findings) {
  std::vector<double> values;
  values.reserve(findings.size());
  for (const auto& finding : findings) values.push_back(finding.estimated_monthly_waste_usd.value_or(0.0));
  return compensated_sum(values);
}

// The state one `scan` call shares with its per-account tasks.
struct MultiAccountScanner::ScanState {
  MultiAccountScanResult result;
  std::mutex lock;  // guards `result` and the per-account console lines
  std::optional<std::string> mgmt_account_id;
  std::size_t total_accounts = 0;
  // Accounts whose line has been printed; guarded by `lock`. Lines count
  // completed accounts, so [1/n] comes before [n/n] whatever the order of finishing.
  std::size_t completed = 0;
  const std::optional<std::vector<std::string>>& regions;
  const RuleProgressFn& on_rule_progress;
  // The rule runs' pool shared by every account; null with one worker.
  WorkPool* rule_pool = nullptr;

  // "[k/n] Scanning <id> (<name>)... " for the next completed account k;
  // call holding `lock`.
  std::string line_start(const AccountInfo& account) const;
};

MultiAccountScanner::MultiAccountScanner(std::shared_ptr<const AwsSessionInterface> management_session,
                                         std::string role_name,
                                         std::vector<std::shared_ptr<const BaseRule>> rules,
                                         AccountScanFn scan_account, MultiAccountOptions options)
    : management_session_(std::move(management_session)),
      role_name_(std::move(role_name)),
      rules_(std::move(rules)),
      scan_account_(std::move(scan_account)),
      options_(std::move(options)),
      exclude_accounts_(options_.exclude_accounts.begin(), options_.exclude_accounts.end()) {}

cli::Console& MultiAccountScanner::console() const {
  static cli::Console module_console;
  return options_.console != nullptr ? *options_.console : module_console;
}

MultiAccountScanResult MultiAccountScanner::scan(const std::optional<std::vector<std::string>>& regions,
                                                 const RuleProgressFn& on_rule_progress) const {
  const AwsSessionInterface& management = *management_session_;

  // Without credentials nothing else can work: fail before printing.
  caller_account(management, {});

  std::vector<AccountInfo> accounts = discover_accounts(management);

  if (!exclude_accounts_.empty()) {
    std::vector<AccountInfo> kept;
    for (auto& account : accounts)
      if (!exclude_accounts_.contains(account.account_id)) kept.push_back(std::move(account));
    const std::size_t removed = accounts.size() - kept.size();
    accounts = std::move(kept);
    if (removed > 0) console().print("[muted]Excluded " + std::to_string(removed) + " account(s)[/muted]");
  }

  console().print("[heading]Organization scan:[/heading] " + std::to_string(accounts.size()) + " accounts, " +
                  std::to_string(rules_.size()) + " rules");

  ScanState state{{}, {}, std::nullopt, accounts.size(), 0, regions, on_rule_progress};
  try {
    sdk::ClientOptions us_east_1;
    us_east_1.region_name = "us-east-1";
    state.mgmt_account_id = caller_account(management, us_east_1);
  } catch (const std::exception&) {
    // Without it the management account is scanned through a role like any other.
    state.mgmt_account_id.reset();
  }

  if (options_.max_workers == 1) {
    // One after the other; an account that throws is recorded and the scan
    // goes on, as on the pool.
    for (std::size_t i = 0; i < accounts.size(); ++i) {
      try {
        _scan_single_account(state, i + 1, accounts[i]);
      } catch (...) {
        record_failure(state, accounts[i], message_of(std::current_exception()));
      }
    }
  } else {
    if (options_.max_workers < 1) throw ValueError("max_workers must be greater than 0");

    const auto workers = static_cast<std::size_t>(options_.max_workers);
    // Every account's rule runs share one pool: max_workers bounds the runs
    // in flight across accounts, not per account.
    WorkPool rule_pool(workers);
    state.rule_pool = &rule_pool;

    std::mutex queue_mutex;
    std::condition_variable finished_cv;
    bool abandon = false;
    // Finished submissions in the order of finishing: account index and, when
    // the task threw, the error's text.
    std::deque<std::pair<std::size_t, std::optional<std::string>>> finished;

    // Declared last: leaving the scope (an exception included) waits for
    // its tasks before what they use goes away.
    WorkPool account_pool(std::min(workers, std::max<std::size_t>(accounts.size(), 1)));
    for (std::size_t index = 0; index < accounts.size(); ++index) {
      account_pool.submit([&, index] {
        {
          const std::lock_guard<std::mutex> guard(queue_mutex);
          if (abandon) return;
        }
        std::optional<std::string> error;
        try {
          _scan_single_account(state, index + 1, accounts[index]);
        } catch (...) {
          error = message_of(std::current_exception());
        }
        {
          const std::lock_guard<std::mutex> guard(queue_mutex);
          finished.emplace_back(index, std::move(error));
        }
        finished_cv.notify_one();
      });
    }

    for (std::size_t done = 0; done < accounts.size(); ++done) {
      std::pair<std::size_t, std::optional<std::string>> item;
      {
        std::unique_lock<std::mutex> guard(queue_mutex);
        finished_cv.wait(guard, [&] { return !finished.empty(); });
        item = std::move(finished.front());
        finished.pop_front();
      }
      if (item.second) {
        try {
          record_failure(state, accounts[item.first], *item.second);
        } catch (...) {
          {
            const std::lock_guard<std::mutex> guard(queue_mutex);
            abandon = true;
          }
          throw;  // the pool waits for the running accounts as it goes
        }
      }
    }
  }

  MultiAccountScanResult& result = state.result;
  // As the reports count it: each resource once, a lower bound when
  // something was not evaluated.
  const double total = monthly_counted_once(result.findings);
  console().print("\n[accent.bold]Organization scan complete:[/accent.bold] " +
                  std::to_string(result.findings.size()) + " findings across " +
                  std::to_string(result.account_results.size()) + " accounts (" +
                  (result.is_partial() ? "at least " : "") + "$" + format_money(total) + "/mo)");
  if (!result.failed_accounts.empty()) {
    console().print("[warning]" + std::to_string(result.failed_accounts.size()) +
                    " account(s) failed (see warnings above)[/warning]");
  }
  return std::move(result);
}

std::string MultiAccountScanner::ScanState::line_start(const AccountInfo& account) const {
  const std::string label = "[" + std::to_string(completed + 1) + "/" + std::to_string(total_accounts) + "]";
  // Account names and AWS error texts are outside text: escaped before they
  // meet the console's markup.
  return cli::escape(label) + " Scanning " + cli::escape(account.account_id) + " (" +
         cli::escape(account.account_name) + ")... ";
}

void MultiAccountScanner::record_failure(ScanState& state, const AccountInfo& account,
                                         const std::string& error) const {
  log::get(kLoggerName)->error("Unexpected error scanning {}: {}", account.account_id, error);
  const std::lock_guard<std::mutex> guard(state.lock);
  state.result.failed_accounts.push_back({account.account_id, account.account_name, error});
  // The line comes before the totals that count this account as failed. The
  // failure is recorded whatever happens to the line: a console that breaks
  // here must not turn one failed account into a failed organization scan.
  try {
    console().print(state.line_start(account) + "[error]FAILED[/error]: " + cli::escape(error));
    ++state.completed;
  } catch (...) {
  }
}

void MultiAccountScanner::_scan_single_account(ScanState& state, std::size_t /*idx*/,
                                               const AccountInfo& account) const {
  std::shared_ptr<const AwsSessionInterface> member_session;
  const AwsSessionInterface* session = management_session_.get();
  if (!state.mgmt_account_id || account.account_id != *state.mgmt_account_id) {
    try {
      member_session = assume_role_session(*management_session_, account.account_id, role_name_,
                                           options_.external_id, options_.member_session_factory);
      session = member_session.get();
    } catch (const std::exception& e) {
      std::string shown = e.what();
      if (dynamic_cast<const PermissionError*>(&e) != nullptr) shown += refused_role_detail(e);
      const std::lock_guard<std::mutex> guard(state.lock);
      state.result.failed_accounts.push_back({account.account_id, account.account_name, e.what()});
      console().print(state.line_start(account) + "[error]FAILED[/error]: " + cli::escape(shown));
      ++state.completed;
      return;
    }
  }

  // The scan and the waste sum run without the lock, beside other accounts.
  AccountScan scanned = scan_account_(
      AccountScanRequest{account, *session, rules_, options_.cost_estimator, options_.exemption_checker,
                         options_.tenant_id, state.regions, state.on_rule_progress, state.rule_pool});
  const double waste = waste_sum(scanned.findings);
  AccountScanResult summary{account.account_id, account.account_name,
                            static_cast<std::int64_t>(scanned.findings.size()),
                            scanned.findings.empty() ? 0.0 : py_round(waste, 2),
                            static_cast<std::int64_t>(scanned.failed_rules.size())};
  // The line counts each resource once, as the reports' account rows do.
  const std::string line_end = "[success]" + std::to_string(scanned.findings.size()) +
                               " findings[/success] (" + (scanned.failed_rules.empty() ? "" : "at least ") +
                               "$" + format_money(monthly_counted_once(scanned.findings)) + "/mo)";

  // One unit: either all of the account lands in the result, or none of it.
  const std::lock_guard<std::mutex> guard(state.lock);
  MultiAccountScanResult& result = state.result;
  const std::size_t findings_before = result.findings.size();
  const std::size_t rules_before = result.failed_rules.size();
  const std::size_t accounts_before = result.account_results.size();
  try {
    result.findings.reserve(findings_before + scanned.findings.size());
    result.failed_rules.reserve(rules_before + scanned.failed_rules.size());
    result.account_results.reserve(accounts_before + 1);
    for (auto& finding : scanned.findings) result.findings.push_back(std::move(finding));
    for (auto& failure : scanned.failed_rules) result.failed_rules.push_back(std::move(failure));
    result.account_results.push_back(std::move(summary));
    console().print(state.line_start(account) + line_end);
    ++state.completed;
  } catch (...) {
    result.findings.erase(result.findings.begin() + static_cast<std::ptrdiff_t>(findings_before),
                          result.findings.end());
    result.failed_rules.erase(result.failed_rules.begin() + static_cast<std::ptrdiff_t>(rules_before),
                              result.failed_rules.end());
    result.account_results.erase(
        result.account_results.begin() + static_cast<std::ptrdiff_t>(accounts_before),
        result.account_results.end());
    throw;
  }
}

}  // namespace corvane::aws
