// How a command of the corvane front end plugs into the executable: each
// command file defines `add_<name>_command`, which registers its subcommand
// and options on the application and returns the function that runs it.
// The list of commands is commands.def, one line a command.
#pragma once

#include <functional>
#include <ostream>

#include <CLI/CLI.hpp>

namespace corvane::cli {

// The exit status of every command.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitRuntimeError = 1;  // the command could not do its work
inline constexpr int kExitUsageError = 2;    // bad command line: nothing was done
inline constexpr int kExitPartial = 3;       // a result was written, but parts could not be evaluated

// Runs a parsed command: its result goes to `out`, console text (progress,
// warnings) to `err`. Returns the exit status; bad input throws CliError,
// other failures throw their own errors, which main() reports.
using CommandRun = std::function<int(std::ostream& out, std::ostream& err)>;

struct Command {
  CLI::App* app = nullptr;  // the subcommand, owned by the parent application
  CommandRun run;           // reads the options the parse filled in
  // The command waits for Ctrl+C itself; otherwise a stop signal removes the
  // command's unfinished files and ends it with "Interrupted".
  bool takes_stop_signals = false;
};

#define CORVANE_COMMAND(name) Command add_##name##_command(CLI::App& parent);
#include "corvane/cli/commands/commands.def"
#undef CORVANE_COMMAND

}  // namespace corvane::cli
