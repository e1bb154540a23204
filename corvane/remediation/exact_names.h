// Keeps every proposal to the names of its own finding. The sanitiser makes a
// value inert, but a name it changes is some other resource's name (or none):
// a proposal whose commands would carry such a name holds comments only.
// Every proposal passes here on its way out (the scan's findings, the
// remediate command's files), whichever rule made it. Header-only and pure.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "corvane/base/json.h"
#include "corvane/core/base_rule.h"
#include "corvane/core/finding.h"
#include "corvane/core/remediation.h"
#include "corvane/remediation/artifact_text.h"
#include "corvane/remediation/sanitize.h"

namespace corvane {

namespace exact_names_detail {

inline bool is_alnum(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
}

// The forms a changed evidence text takes in an artifact (sanitised, and as
// a Terraform address part), without surrounding spaces.
inline void collect_changed_names(const Json& value, std::vector<std::string>& out) {
  if (value.is_string()) {
    const std::string& raw = value.get_ref<const std::string&>();
    if (sanitize_shell_arg(raw) == raw) return;
    for (std::string form : {sanitize_shell_arg(raw), ArtifactValue::address(raw).str()}) {
      const auto first = form.find_first_not_of(' ');
      if (first == std::string::npos) continue;
      form = form.substr(first, form.find_last_not_of(' ') - first + 1);
      if (form.find_first_not_of('_') != std::string::npos) out.push_back(std::move(form));
    }
  } else if (value.is_array() || value.is_object()) {
    for (const auto& item : value) collect_changed_names(item, out);
  }
}

// Whether `test` holds for a line of `text` that is neither blank nor a
// comment: every format's comment begins with "#".
template <class Test>
bool any_command_line(std::string_view text, Test test) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    const std::size_t lead = line.find_first_not_of(" \t");
    if (lead != std::string_view::npos && line[lead] != '#' && test(line)) return true;
    start = end + 1;
  }
  return false;
}

// Whether `name` stands, as a whole word, on a line of `text` that is not a
// comment.
inline bool used_outside_comments(std::string_view text, std::string_view name) {
  return any_command_line(text, [name](std::string_view line) {
    for (std::size_t at = line.find(name); at != std::string_view::npos; at = line.find(name, at + 1)) {
      const bool open = at == 0 || !is_alnum(line[at - 1]);
      const bool close = at + name.size() == line.size() || !is_alnum(line[at + name.size()]);
      if (open && close) return true;
    }
    return false;
  });
}

// Whether every line of `text` that is not blank is a comment.
inline bool comments_only(std::string_view text) {
  return !any_command_line(text, [](std::string_view) { return true; });
}

}  // namespace exact_names_detail

// Why no command may name `finding`'s resource, or "" when one may: its id
// must pass the sanitiser unchanged.
inline std::string changed_id_reason(const Finding& finding) {
  if (sanitize_shell_arg(finding.resource_id) != finding.resource_id)
    return "the resource id holds characters that cannot be used safely";
  return "";
}

// The comment line saying why no command is written, `reason` being one
// changed_name_reason gives.
inline std::string no_command_line(std::string_view reason) {
  return "# No command is written: " + std::string(reason) + ".\n";
}

// Why `proposal` may not name anything for `finding`, or "" when it may:
// the finding's resource id must pass the sanitiser unchanged, and no
// evidence text the sanitiser would change may stand in its artifacts
// outside a comment, in any form.
inline std::string changed_name_reason(const Finding& finding, const Remediation& proposal) {
  if (std::string reason = changed_id_reason(finding); !reason.empty()) return reason;
  std::vector<std::string> changed;
  exact_names_detail::collect_changed_names(finding.evidence, changed);
  for (const std::optional<std::string>* artifact :
       {&proposal.cli_script, &proposal.terraform, &proposal.openops}) {
    if (!*artifact) continue;
    for (const std::string& name : changed) {
      if (exact_names_detail::used_outside_comments(**artifact, name))
        return "a name it acts on holds characters that cannot be used safely";
    }
  }
  return "";
}

// The comment lines that stand for an artifact of `finding` when
// changed_name_reason gives `reason`: what was found and why no command is
// written. Every value passes the sanitiser, as in any artifact.
inline std::string changed_name_comment(const Finding& finding, std::string_view reason) {
  const std::string resource_id = sanitize_shell_arg(finding.resource_id);
  return "# Corvane Remediation — " + sanitize_shell_arg(finding.rule_id) +
         "\n"
         "# Finding: " +
         sanitize_shell_arg(finding.finding_id) +
         "\n"
         "# Found: " +
         sanitize_shell_arg(finding.resource_type) + " in " + sanitize_shell_arg(finding.region) +
         ", account " + sanitize_shell_arg(finding.account_id) +
         "\n"
         "# Resource id, with the characters that cannot be used removed: " +
         (resource_id.empty() ? std::string("(none left)") : resource_id) + "\n" + no_command_line(reason);
}

// Whether `proposal` answers `reason` itself: it has an artifact, and each
// it has holds comments only and carries no_command_line(reason). A rule
// whose own note never held a command keeps it so.
inline bool answers_changed_name(const Remediation& proposal, std::string_view reason) {
  const std::string line = no_command_line(reason);
  bool any = false;
  for (const std::optional<std::string>* artifact :
       {&proposal.cli_script, &proposal.terraform, &proposal.openops}) {
    if (!*artifact) continue;
    if (!exact_names_detail::comments_only(**artifact) || (*artifact)->find(line) == std::string::npos)
      return false;
    any = true;
  }
  return any;
}

// `proposal` as it is when changed_name_reason finds nothing or the proposal
// answers the reason itself (answers_changed_name); otherwise each artifact
// it has (script, Terraform, workflow) replaced by changed_name_comment,
// nothing to automate and a person's approval required. Either way with its
// banners stamped.
inline Remediation keep_to_exact_names(const Finding& finding, Remediation proposal) {
  const std::string reason = changed_name_reason(finding, proposal);
  if (!reason.empty() && !answers_changed_name(proposal, reason)) {
    const std::string comment = changed_name_comment(finding, reason);
    proposal.safe_to_automate = false;
    proposal.requires_approval = true;
    if (proposal.cli_script) proposal.cli_script = "#!/bin/bash\n" + comment;
    if (proposal.terraform) proposal.terraform = comment;
    if (proposal.openops) proposal.openops = comment;
  }
  return stamp_proposal_headers(proposal);
}

}  // namespace corvane
