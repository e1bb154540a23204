/*
 * Turns a scan envelope's failed accounts and failed rule runs into the wording of a partial-scan
 * notice. Each notice starts from partial_scan_statement, which yields nothing for an envelope
 * that is not partial, so callers get std::nullopt rather than an empty notice.
 * partial_scan_notice adds short lists capped at kPartialNamesShown names, while
 * partial_scan_notice_in_full gives every entry its own line with its error. largest_gap_grant
 * picks the single permission to ask for, and every entry field is read through entry_text.
 */
#include "corvane/output/partial_scan.h"

#include <map>
#include <vector>

namespace corvane::output {

// Gives "" for a non-object entry, a missing key or a non-string value, and drops control bytes
// and DEL so that a newline in an error cannot split the notice's lines; UTF-8 bytes are kept.
std::string entry_text(const Json& entry, const char* key) {
  const auto it = entry.is_object() ? entry.find(key) : entry.end();
  if (it == entry.end() || !it->is_string()) return "";
  std::string out;
  for (const char c : it->get_ref<const std::string&>())
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) out += c;
  return out;
}

namespace {

// "1 account", "2 rule runs": the noun takes an "s" for every count but one, zero included.
std::string counted(std::size_t n, const std::string& noun) {
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

// Shows at most kPartialNamesShown names, then counts the rest; with a cap of 3 and five names
// this gives "a, b, c, +2 more".
std::string short_list(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size() && i < kPartialNamesShown; ++i) out += (i ? ", " : "") + names[i];
  if (names.size() > kPartialNamesShown) out += ", +" + std::to_string(names.size() - kPartialNamesShown) + " more";
  return out;
}

// "333333333333 (Sandbox)": a failed account's id, with its name when known.
std::string account_of(const Json& failed) {
  const std::string name = entry_text(failed, "account_name");
  return entry_text(failed, "account_id") + (name.empty() ? "" : " (" + name + ")");
}

}  // namespace

std::optional<std::string> partial_scan_statement(const ScanEnvelope& envelope) {
  if (!envelope.is_partial()) return std::nullopt;
  std::string counts;
  if (!envelope.failed_accounts.empty()) counts = counted(envelope.failed_accounts.size(), "account");
  // Both counts are joined with " and ", as in "1 account and 2 rule runs".
  if (!envelope.failed_rules.empty())
    counts += (counts.empty() ? "" : " and ") + counted(envelope.failed_rules.size(), "rule run");
  return "Partial scan: " + counts + " could not be evaluated; the figures cover only what was evaluated.";
}

std::optional<std::string> partial_scan_notice(const ScanEnvelope& envelope) {
  auto notice = partial_scan_statement(envelope);
  if (!notice) return std::nullopt;
  std::vector<std::string> accounts, runs;
  for (const Json& failed : envelope.failed_accounts) accounts.push_back(account_of(failed));
  for (const Json& failed : envelope.failed_rules) {
    const std::string account = entry_text(failed, "account_id");
    // For example, "AWS-RS-002 in us-east-1 (111111111111)"; the parenthesis is left out when the
    // entry has no account id.
    runs.push_back(entry_text(failed, "rule_id") + " in " + entry_text(failed, "region") +
                   (account.empty() ? "" : " (" + account + ")"));
  }
  if (!accounts.empty()) *notice += " Accounts not scanned: " + short_list(accounts) + ".";
  if (!runs.empty()) *notice += " Rule runs failed or incomplete: " + short_list(runs) + ".";
  return notice;
}

std::optional<std::string> largest_gap_grant(const ScanEnvelope& envelope,
                                             const RefusedActionLookup& refused_action_of) {
  // The first failed account whose error yields a role wins over every rule run.
  for (const Json& failed : envelope.failed_accounts) {
    const std::string role = refused_role(entry_text(failed, "error"));
    if (!role.empty()) return "sts:AssumeRole on " + role;
  }
  if (!refused_action_of) return std::nullopt;
  std::vector<std::string> order;
  std::map<std::string, std::size_t> runs;
  for (const Json& failed : envelope.failed_rules) {
    // Rule runs are grouped by the action the lookup returns, and runs mapped to "" are skipped.
    const std::string action = refused_action_of(entry_text(failed, "rule_id"), entry_text(failed, "error"));
    if (action.empty()) continue;
    if (runs[action]++ == 0) order.push_back(action);
  }
  const std::string* largest = nullptr;
  for (const std::string& action : order)
    if (largest == nullptr || runs[action] > runs[*largest]) largest = &action;
  if (largest == nullptr) return std::nullopt;
  return *largest;
}

std::optional<std::string> partial_scan_notice_in_full(const ScanEnvelope& envelope,
                                                       const RefusedActionLookup& refused_action_of) {
  auto notice = partial_scan_statement(envelope);
  if (!notice) return std::nullopt;
  *notice += " Not evaluated:";
  for (const Json& failed : envelope.failed_accounts) {
    const std::string error = entry_text(failed, "error");
    const std::string action = refused_role_action(error);
    *notice += "\n  - Account " + account_of(failed) + " not scanned: " + error +
               (action.empty() ? "" : " (IAM action needed: " + action + ")");
  }
  for (const Json& failed : envelope.failed_rules) {
    const std::string account = entry_text(failed, "account_id");
    const std::string error = entry_text(failed, "error");
    // Without a lookup, rule-run lines carry no IAM action.
    const std::string action = refused_action_of ? refused_action_of(entry_text(failed, "rule_id"), error) : "";
    *notice += "\n  - " + entry_text(failed, "rule_id") + " in " + entry_text(failed, "region") +
               (account.empty() ? "" : ", account " + account) + ": " + error +
               (action.empty() ? "" : " (IAM action needed: " + action + ")");
  }
  return notice;
}

}  // namespace corvane::output
