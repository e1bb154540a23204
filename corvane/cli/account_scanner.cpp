/*
 * Runs one account's scan. It first resolves the regions and the account id, then lays out every
 * (rule, region) run in serial order, with account-wide rules only in the first region. The runs
 * go through run_each; each call claims the next run under a mutex and announces it there, so
 * progress appears in serial order even on a pool. The runs share an aws::SharedReads cache, and a
 * region's entries are released once that region's last run ends. Results are merged afterwards in
 * slot order, so finish order never affects the outcome.
 */
#include "corvane/cli/account_scanner.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "corvane/base/log.h"
#include "corvane/providers/aws/shared_reads.h"
#include "corvane/remediation/exact_names.h"

namespace corvane::cli {

Json RuleFailure::to_dict() const {
  Json out = Json::object();
  out["rule_id"] = rule_id;
  out["region"] = region;
  out["error"] = error;
  out["account_id"] = account_id;
  return out;
}

std::string caller_account_id(const AwsSessionInterface& session, const std::optional<std::string>& region) {
  aws::sdk::ClientOptions options;
  if (region) {
    options.region_name = region;
  } else if (!session.region_name() || session.region_name()->empty()) {
    // The fallback is set only when no region was requested and the session has none (or an empty
    // one). Otherwise the region is left unset and the client takes the session's default.
    options.region_name = kFallbackRegion;  // STS answers this in any region
  }
  auto sts = session.client("sts", options);
  const Json answer = sts->call("get_caller_identity", Json::object());
  // Any answer that is not an object with a string "Account" is rejected, rather than letting the
  // scan carry an empty or non-string id.
  if (!answer.is_object() || !answer.contains("Account") || !answer["Account"].is_string())
    throw std::runtime_error("STS GetCallerIdentity returned no account id");
  return answer["Account"].get<std::string>();
}

std::vector<std::shared_ptr<const BaseRule>> instantiate_rules(
    const std::vector<std::shared_ptr<const RuleDescriptor>>& rule_classes) {
  std::vector<std::shared_ptr<const BaseRule>> rules;
  rules.reserve(rule_classes.size());
  for (const auto& rule_class : rule_classes) rules.push_back(rule_class->factory());
  return rules;
}

AWSScanner::AWSScanner(const AwsSessionInterface& session, std::vector<std::shared_ptr<const BaseRule>> rules,
                       const CostEstimatorInterface* cost_estimator,
                       const ExemptionCheckerInterface* exemption_checker, std::string tenant_id)
    : session_(session),
      rules_(std::move(rules)),
      cost_estimator_(cost_estimator),
      exemption_checker_(exemption_checker),
      tenant_id_(std::move(tenant_id)) {}

std::vector<std::string> AWSScanner::resolve_regions(
    const std::optional<std::vector<std::string>>& regions) const {
  std::vector<std::string> out;
  if (regions) {
    for (const auto& region : *regions)
      if (!region.empty() && std::find(out.begin(), out.end(), region) == out.end()) out.push_back(region);
  }
  if (out.empty()) {
    const auto& own = session_.region_name();
    out.push_back(own && !own->empty() ? *own : std::string(kFallbackRegion));
  }
  return out;
}

AccountScanOutcome AWSScanner::scan_with_status(const std::optional<std::vector<std::string>>& regions,
                                                const RuleProgress& on_progress,
                                                const AccountScanOptions& options) const {
  static const auto logger = log::get("corvane.cli.account_scanner");

  AccountScanOutcome outcome;
  outcome.regions = resolve_regions(regions);
  outcome.scan_time = options.scan_time.value_or(utc_now());
  // STS is asked only when no account id was given, and it is asked in the first resolved region.
  // That region always exists, because resolve_regions never returns an empty list.
  outcome.account_id =
      options.account_id ? *options.account_id : caller_account_id(session_, outcome.regions.front());

  ScanOptions scan_options;
  scan_options.exemption_checker = exemption_checker_;
  scan_options.cost_estimator = cost_estimator_;
  scan_options.scan_time = outcome.scan_time;
  scan_options.account_id = outcome.account_id;
  scan_options.thresholds = options.thresholds;
  scan_options.lookback_days = options.lookback_days;
  // The discount factor is copied only when an estimator exists; otherwise scan_options keeps its
  // default.
  if (cost_estimator_) scan_options.discount_factor = cost_estimator_->discount_factor();

  // The runs in serial order; each fills its own slot, so the outcome's
  // order does not depend on which run ends first.
  struct Run {
    const BaseRule* rule;
    const std::string* region;
    std::vector<Finding> findings;
    std::optional<RuleFailure> failure;
    bool completed = false;
  };
  std::vector<Run> runs;
  // Rule runs still to end per region: a region's shared reads are dropped
  // once its last run ends, so memory follows the runs in flight.
  std::map<std::string, std::size_t> runs_left;
  for (std::size_t i = 0; i < outcome.regions.size(); ++i) {
    for (const auto& rule : rules_) {
      if (rule->is_global() && i != 0) continue;  // account-wide: once, in the first region
      // Each slot points into outcome.regions, which is not resized after this loop, so those
      // pointers stay valid for the whole scan.
      runs.push_back({rule.get(), &outcome.regions[i], {}, std::nullopt});
      ++runs_left[outcome.regions[i]];
    }
  }

  // The runs of this account share their reads: a listing several rules
  // read is sent once. Nothing of it outlives this scan.
  aws::SharedReads shared_reads;
  const aws::SharedReadSession session(session_, shared_reads);

  // A run writes only to its own slot, so findings and failures need no lock. Only the run
  // counters and the dispatch state are shared.
  const auto run = [&](Run& slot) {
    const BaseRule& rule = *slot.rule;
    const std::string& region = *slot.region;
    try {
      // Each run records its own skips; a run that skipped any is partial.
      SkippedResources skipped;
      ScanOptions run_options = scan_options;
      run_options.skipped = &skipped;
      slot.findings = rule.scan(session, region, tenant_id_, run_options);
      slot.completed = true;
      // A run that skipped resources still counts as completed and keeps its findings, and it is
      // also listed as a failure.
      if (!skipped.empty()) slot.failure = RuleFailure{rule.rule_id(), region, skipped.summary(), outcome.account_id};
    } catch (const std::exception& e) {
      logger->info("Rule {} failed in {}: {}", rule.rule_id(), region, e.what());
      slot.failure = RuleFailure{rule.rule_id(), region, e.what(), outcome.account_id};
    } catch (...) {
      logger->info("Rule {} failed in {}: unknown error", rule.rule_id(), region);
      slot.failure = RuleFailure{rule.rule_id(), region, "unknown error", outcome.account_id};
    }
  };

  // Workers take the runs in serial order, announcing each under the lock,
  // so progress reads as a serial scan would print it.
  std::mutex dispatch;
  std::size_t next = 0;
  bool stopped = false;
  // run_each gets one call per run but its index is ignored. Each call instead claims
  // runs[next++], so on a pool the runs start in serial order even when the calls do not. Once
  // `stopped` is set, any call that has not yet claimed a run returns without running one.
  run_each(options.pool, runs.size(), [&](std::size_t) {
    Run* slot;
    {
      const std::lock_guard<std::mutex> guard(dispatch);
      if (stopped || next >= runs.size()) return;
      slot = &runs[next++];
      try {
        if (on_progress) on_progress(slot->rule->rule_id(), *slot->region);
      } catch (...) {
        // `stopped` is set under the same lock that claims runs, so no later call can claim a run
        // after a failed announcement. Calls already claimed finish their runs, and run_each
        // rethrows only after every call has returned.
        stopped = true;
        throw;
      }
    }
    run(*slot);
    bool region_done;
    {
      const std::lock_guard<std::mutex> guard(dispatch);
      // runs_left is shared by all workers, so it is decremented under the lock. The release
      // happens outside the lock, and only the run that brings its region's count to zero performs
      // it.
      region_done = --runs_left[*slot->region] == 0;
    }
    if (region_done) shared_reads.release(*slot->region);
    try {
      if (options.on_finished) options.on_finished(slot->rule->rule_id(), *slot->region);
    } catch (...) {
      const std::lock_guard<std::mutex> guard(dispatch);
      stopped = true;
      throw;
    }
  });

  // The merge walks the slots in serial order, which is why parallel and serial scans produce the
  // same lists.
  for (auto& slot : runs) {
    for (auto& finding : slot.findings) {
      // A finding's remediation is replaced by the result of keep_to_exact_names before the
      // finding is moved into the outcome.
      if (finding.remediation) finding.remediation = keep_to_exact_names(finding, *finding.remediation);
      outcome.findings.push_back(std::move(finding));
    }
    if (slot.failure) outcome.failed_rules.push_back(std::move(*slot.failure));
    if (slot.completed) ++outcome.runs_completed;
  }
  // When the shared reads got no answer at all, the completed runs read nothing, so none of them
  // is counted.
  if (shared_reads.answers() == 0) outcome.runs_completed = 0;
  return outcome;
}

}  // namespace corvane::cli
