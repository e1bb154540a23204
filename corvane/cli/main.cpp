// The corvane executable: wires the commands of commands/ into one command
// line and maps their outcome to the exit status. Results go to standard
// output, progress and errors to standard error.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "corvane/cli/commands/command.h"

namespace {

std::string one_line(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  namespace cli = corvane::cli;
  CLI::App app{"Corvane: a read-only cost-waste scanner for AWS", "corvane"};
  app.set_version_flag("--version", std::string("corvane ") + CORVANE_VERSION);
  app.require_subcommand(1);

  const std::vector<cli::Command> commands = {
#define CORVANE_COMMAND(name) cli::add_##name##_command(app),
#include "corvane/cli/commands/commands.def"
#undef CORVANE_COMMAND
  };

  CLI11_PARSE(app, argc, argv);

  try {
    for (const auto& command : commands)
      if (command.app->parsed()) return command.run(std::cout, std::cerr);
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "corvane: error: " << one_line(e.what()) << std::endl;
    return 1;
  }
  return 0;
}
