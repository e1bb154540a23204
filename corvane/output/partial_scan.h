// The one text that says a scan is partial: every report, the narrative and
// the console's drift line use it, so a reader meets the same words
// wherever the scan is described.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/output/manifest.h"

namespace corvane::output {

// `key`'s text in a stored entry (a failed account or rule run) when it is a
// string, control characters left out; "" otherwise.
std::string entry_text(const Json& entry, const char* key);

// How many names of failed accounts, and of failed rule runs, the notice
// lists before "+N more".
inline constexpr std::size_t kPartialNamesShown = 3;

// For a partial envelope (a failed account or rule run), the notice:
//   "Partial scan: 1 account and 2 rule runs could not be evaluated; the
//   figures cover only what was evaluated. Accounts not scanned:
//   333333333333 (Sandbox). Rule runs failed or incomplete: AWS-EBS-001 in
//   us-east-1 (111111111111), AWS-EC2-001 in eu-west-1."
// Each list names at most kPartialNamesShown items, then ", +N more".
// Control characters of the stored names are left out. Absent for a
// complete scan.
std::optional<std::string> partial_scan_notice(const ScanEnvelope& envelope);

// The notice's first sentence, which both of its forms begin with:
// "Partial scan: 1 account and 2 rule runs could not be evaluated; the
// figures cover only what was evaluated." Absent for a complete scan.
std::optional<std::string> partial_scan_statement(const ScanEnvelope& envelope);

// The IAM action that a refusal (`error`) of rule `rule_id`'s run asks for,
// or "" — given by a caller that can read the loaded rules' permissions
// (coverage.h's refused_action_of_rule).
using RefusedActionLookup = std::function<std::string(const std::string& rule_id, const std::string& error)>;

// The role a member account could not assume, read from its stored error
// ("Cannot assume role <role ARN>. Ensure the role exists and trusts the
// management account."): the role ARN; "" for any other error.
inline std::string refused_role(const std::string& error) {
  static constexpr std::string_view kHead = "Cannot assume role ";
  static constexpr std::string_view kTail = ". Ensure the role exists and trusts the management account.";
  const std::string_view text(error);
  if (text.size() <= kHead.size() + kTail.size() || !text.starts_with(kHead) || !text.ends_with(kTail))
    return "";
  return std::string(text.substr(kHead.size(), text.size() - kHead.size() - kTail.size()));
}

// What a member account whose role was refused needs granted:
// "sts:AssumeRole on <role ARN>, and the role's trust of the management
// account"; "" for any other error (refused_role). Inline: the coverage
// catalogue's list of failed runs names it too.
inline std::string refused_role_action(const std::string& error) {
  const std::string role = refused_role(error);
  return role.empty() ? "" : "sts:AssumeRole on " + role + ", and the role's trust of the management account";
}

// What to grant for the largest gap of a partial scan, as one phrase: for
// the first refused member account (a whole account is the largest gap)
// "sts:AssumeRole on <role ARN>"; else the IAM action that the most failed
// rule runs ask for (`refused_action_of`), the first named on a tie. Absent
// when no refusal names what to grant.
std::optional<std::string> largest_gap_grant(const ScanEnvelope& envelope,
                                             const RefusedActionLookup& refused_action_of = {});

// The notice in full, as the narrative gives it: its first sentence, then
// every failed account and rule run on a line of its own, none left out:
//   "Not evaluated:
//     - Account 333333333333 (Sandbox) not scanned: <error> (IAM action
//       needed: sts:AssumeRole on <role ARN>, and the role's trust of the
//       management account)
//     - AWS-RS-002 in us-east-1, account 111111111111: <error> (IAM action
//       needed: redshift:DescribeClusters)"
// A rule run's action is named where `refused_action_of` names one, a
// refused account's by refused_role_action. Control
// characters of the stored texts are left out. Absent for a complete scan.
std::optional<std::string> partial_scan_notice_in_full(const ScanEnvelope& envelope,
                                                       const RefusedActionLookup& refused_action_of = {});

// True when the scan is partial and found nothing: what little it could
// evaluate supports no maturity or governance conclusion.
inline bool evaluated_too_little(const ScanEnvelope& envelope) {
  return envelope.is_partial() && envelope.findings.empty();
}

}  // namespace corvane::output
