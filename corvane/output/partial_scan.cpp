#include "corvane/output/partial_scan.h"

#include <vector>

namespace corvane::output {
namespace {

// `value`'s text when it is a non-empty string, control characters left out.
std::string text_of(const Json& entry, const char* key) {
  const auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return "";
  std::string out;
  for (const char c : it->get_ref<const std::string&>())
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) out += c;
  return out;
}

std::string counted(std::size_t n, const std::string& noun) {
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

std::string short_list(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size() && i < kPartialNamesShown; ++i) out += (i ? ", " : "") + names[i];
  if (names.size() > kPartialNamesShown) out += ", +" + std::to_string(names.size() - kPartialNamesShown) + " more";
  return out;
}

}  // namespace

std::optional<std::string> partial_scan_notice(const ScanEnvelope& envelope) {
  if (!envelope.is_partial()) return std::nullopt;
  std::vector<std::string> accounts, runs;
  for (const Json& failed : envelope.failed_accounts) {
    const std::string name = text_of(failed, "account_name");
    accounts.push_back(text_of(failed, "account_id") + (name.empty() ? "" : " (" + name + ")"));
  }
  for (const Json& failed : envelope.failed_rules) {
    const std::string account = text_of(failed, "account_id");
    runs.push_back(text_of(failed, "rule_id") + " in " + text_of(failed, "region") +
                   (account.empty() ? "" : " (" + account + ")"));
  }
  std::string counts;
  if (!accounts.empty()) counts = counted(accounts.size(), "account");
  if (!runs.empty()) counts += (counts.empty() ? "" : " and ") + counted(runs.size(), "rule run");
  std::string notice = "Partial scan: " + counts +
                       " could not be evaluated; the figures cover only what was evaluated.";
  if (!accounts.empty()) notice += " Accounts not scanned: " + short_list(accounts) + ".";
  if (!runs.empty()) notice += " Rule runs failed or incomplete: " + short_list(runs) + ".";
  return notice;
}

}  // namespace corvane::output
