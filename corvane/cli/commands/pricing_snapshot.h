// Which pricing snapshot a command reads: `--pricing-snapshot FILE`, else
// the CORVANE_PRICING_SNAPSHOT environment variable, else the installed one.
#pragma once

#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "corvane/base/json.h"

namespace corvane::cli {

// Adds --pricing-snapshot. CORVANE_PRICING_SNAPSHOT is read when the
// command runs, not while the line is parsed: only the commands that read
// prices stop on a wrong one, and --help never does.
void add_pricing_snapshot_option(CLI::App& command, std::optional<std::string>& path);

// The snapshot file a command was pointed at, with how the user named it
// ("--pricing-snapshot" or "CORVANE_PRICING_SNAPSHOT"), for messages.
struct ChosenSnapshot {
  std::string path;
  std::string named_by;
};

// The snapshot file the option, else the environment, names; none for the
// installed one. Looks at nothing on disk.
std::optional<ChosenSnapshot> chosen_pricing_snapshot(const std::optional<std::string>& option);

// Points every price look-up of this process, the rule plug-ins' own
// loaders included, at the option's file, else the environment's, else the
// installed snapshot, and returns the file chosen (none: the installed one).
// A chosen path that names no file is a UsageError naming it as the user
// named it. Call it before any rule runs.
std::optional<ChosenSnapshot> select_pricing_snapshot(const std::optional<std::string>& option);

// "<how it was named> <path> is not a pricing snapshot: <problem>; expected
// ...": the message for a file of the wrong shape, saying what one holds.
std::string not_a_snapshot(const ChosenSnapshot& chosen, const std::string& problem);

// select_pricing_snapshot, then the chosen file read whole: one that does not
// read as a snapshot, or lacks its shape, is a UsageError naming it, since
// the rules would otherwise fall back to fixed prices without a word.
void use_pricing_snapshot(const std::optional<std::string>& option);

}  // namespace corvane::cli
