// What a proposal for a finding whose names AWS could not have given must be:
// a notice workflow without commands, and a person's approval.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "corvane/core/remediation.h"

namespace corvane::rules::testing {

// Expects `proposal` to hold no script and no Terraform, and an OpenOps
// workflow named `workflow` that only notifies with `message_end` in it.
inline void expect_notice_without_commands(const Remediation& proposal, const std::string& workflow,
                                           const std::string& message_end) {
  EXPECT_FALSE(proposal.cli_script.has_value());
  EXPECT_FALSE(proposal.terraform.has_value());
  ASSERT_TRUE(proposal.openops.has_value());
  EXPECT_EQ(proposal.openops->rfind("name: \"" + workflow + "\"\n", 0), 0u) << *proposal.openops;
  EXPECT_NE(proposal.openops->find(message_end), std::string::npos) << *proposal.openops;
  EXPECT_EQ(proposal.openops->find("execute"), std::string::npos) << *proposal.openops;
  EXPECT_TRUE(proposal.requires_approval);
  EXPECT_FALSE(proposal.safe_to_automate);
}

}  // namespace corvane::rules::testing
