#include "corvane/remediation/exact_names.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/findings.h"

namespace corvane {
namespace {

const std::string kHostileId = "vol-0a1b\x1b[2J;touch PWNED;";

Finding volume_finding(const std::string& resource_id, Json evidence = Json::object()) {
  FindingData data = testing::unattached_volume(resource_id);
  data.evidence = std::move(evidence);
  data.finding_id = "0b6a4c1e-2f3d-4e5f-8a9b-0c1d2e3f4a5b";
  return Finding(std::move(data));
}

// A proposal as a rule would make it: each value through the sanitiser.
Remediation volume_proposal(const std::string& volume_id, const std::string& snapshot = "snap-1") {
  const std::string id = sanitize_shell_arg(volume_id);
  const std::string address = ArtifactValue::address(volume_id).str();
  const std::string snap = sanitize_shell_arg(snapshot);
  return Remediation{
      .cli_script = "#!/bin/bash\n# Resource: " + id + "\nVOLUME_ID=\"" + id +
                    "\"\naws ec2 delete-snapshot --snapshot-id=\"" + snap + "\"\n",
      .terraform = "# Resource: " + id + "\nremoved {\n  from = aws_ebs_volume.orphaned_" + address + "\n}\n",
      .openops = "# Snapshot: " + snap + "\nname: \"remediate-" + id + "\"\n",
      .preconditions = {"Volume is in 'available' state"},
      .rollback_steps = {"Restore volume from snapshot if one exists"},
  };
}

bool has_control_character(const std::string& text) {
  for (const char c : text)
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == '\x7f') return true;
  return false;
}

// Every line but the shebang is a comment.
bool comments_only(const std::string& text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    if (!line.empty() && line[0] != '#') return false;
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return true;
}

TEST(KeepToExactNames, AProposalActingOnAChangedNameHoldsCommentsOnly) {
  struct Case {
    std::string what;
    std::string resource_id;
    Json evidence;
    std::string snapshot;  // placed in a command, and in the workflow's comment
    const char* reason;    // nullptr: the proposal stands as the rule made it
  };
  const std::vector<Case> cases = {
      {"a clean id", "vol-0a1b2c3d4e5f60001", Json::object(), "snap-1", nullptr},
      {"an id with an escape and separators", kHostileId, Json::object(), "snap-1",
       "the resource id holds characters that cannot be used safely"},
      {"an id the sanitiser would cut", "vol-" + std::string(300, 'a'), Json::object(), "snap-1",
       "the resource id holds characters that cannot be used safely"},
      {"an evidence name in a command", "vol-1", Json{{"snapshots", Json::array({"snap-2;reboot"})}},
       "snap-2;reboot", "a name it acts on holds characters that cannot be used safely"},
      {"a changed evidence text no command carries", "vol-1", Json{{"note", "moved;away"}}, "snap-1",
       nullptr},
      {"a changed evidence text inside a longer word", "vol-1", Json{{"note", "nap!"}}, "snap-1", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Finding finding = volume_finding(c.resource_id, c.evidence);
    const Remediation made = volume_proposal(c.resource_id, c.snapshot);
    const Remediation kept = keep_to_exact_names(finding, made);
    if (c.reason == nullptr) {
      EXPECT_EQ(kept, stamp_proposal_headers(made));
      continue;
    }
    EXPECT_FALSE(kept.safe_to_automate);
    EXPECT_TRUE(kept.requires_approval);
    EXPECT_EQ(kept.preconditions, made.preconditions);
    EXPECT_EQ(kept.rollback_steps, made.rollback_steps);
    for (const auto* artifact : {&kept.cli_script, &kept.terraform, &kept.openops}) {
      ASSERT_TRUE(artifact->has_value());
      EXPECT_TRUE(comments_only(**artifact)) << **artifact;
      EXPECT_FALSE(has_control_character(**artifact)) << **artifact;
      EXPECT_NE((*artifact)->find("# No command is written: " + std::string(c.reason) + ".\n"),
                std::string::npos)
          << **artifact;
      EXPECT_NE((*artifact)->find("# Found: ec2:volume in us-east-1, account 123456789012\n"),
                std::string::npos);
    }
    EXPECT_TRUE(kept.cli_script->starts_with("#!/bin/bash\n" + std::string(PROPOSAL_HEADER_BASH)));
    EXPECT_TRUE(kept.terraform->starts_with(PROPOSAL_HEADER_TF));
  }
}

// A proposal that says itself, in comments only, that no command is written
// for the reason stands as made; a note of comments that does not say it is
// replaced like any other artifact.
TEST(KeepToExactNames, AProposalThatAlreadySaysNoCommandIsWrittenStands) {
  const Finding finding = volume_finding(kHostileId);
  const std::string note = "# Unused volume\n# Volume: " + sanitize_shell_arg(kHostileId) + "\n";
  const std::string said = no_command_line(changed_id_reason(finding));
  ASSERT_EQ(said, "# No command is written: the resource id holds characters that cannot be used safely.\n");

  const Remediation answered{.requires_approval = true, .openops = note + said};
  EXPECT_EQ(keep_to_exact_names(finding, answered), stamp_proposal_headers(answered));

  const struct {
    const char* what;
    Remediation proposal;
  } replaced[] = {
      {"a note that does not say it", Remediation{.openops = note}},
      {"the line beside a command", Remediation{.cli_script = "#!/bin/bash\n" + said + "rm -f x\n",
                                                .openops = note + said}},
      {"the line for another reason",
       Remediation{.openops = note + no_command_line("a name it acts on holds characters that cannot be used "
                                                     "safely")}},
  };
  for (const auto& c : replaced) {
    SCOPED_TRACE(c.what);
    const Remediation kept = keep_to_exact_names(finding, c.proposal);
    ASSERT_TRUE(kept.openops.has_value());
    EXPECT_EQ(*kept.openops, changed_name_comment(finding, changed_id_reason(finding)));
  }
}

TEST(KeepToExactNames, OnlyTheArtifactsAProposalHasAreReplaced) {
  const Finding finding = volume_finding(kHostileId);
  Remediation advice = volume_proposal(kHostileId);
  advice.cli_script = std::nullopt;
  advice.terraform = std::nullopt;
  const Remediation kept = keep_to_exact_names(finding, advice);
  EXPECT_FALSE(kept.cli_script.has_value());
  EXPECT_FALSE(kept.terraform.has_value());
  ASSERT_TRUE(kept.openops.has_value());
  EXPECT_TRUE(comments_only(*kept.openops));

  const Remediation nothing_to_run{.risk_summary = "advisory"};
  EXPECT_EQ(keep_to_exact_names(finding, nothing_to_run), nothing_to_run);
}

}  // namespace
}  // namespace corvane
