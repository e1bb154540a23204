// The corvane executable: wires the commands of commands/ into one command
// line and maps their outcome to the exit status (command.h). Results go to
// standard output, progress and errors to standard error.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "corvane/base/fd_buffer.h"
#include "corvane/base/json_words.h"
#include "corvane/base/stop_signals.h"
#include "corvane/base/terminal_text.h"
#include "corvane/cli/commands/command.h"
#include "corvane/cli/commands/common.h"

namespace {

namespace cli = corvane::cli;

// Error texts may quote AWS replies or scan files: control characters go, and
// line breaks become blanks.
std::string one_line(std::string text) {
  text = corvane::without_control_characters(text);
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

// The command line as the user sees it: "corvane" or "corvane scan".
std::string command_path(const CLI::App* command) {
  std::string path;
  for (const CLI::App* app = command; app != nullptr; app = app->get_parent())
    path = app->get_name() + (path.empty() ? "" : " " + path);
  return path;
}

int usage_error(const std::string& message, const CLI::App* command) {
  std::cout.flush();
  std::cerr << "corvane: error: " << one_line(message) << "\n"
            << "Run '" << command_path(command) << " --help' for usage." << std::endl;
  return cli::kExitUsageError;
}

// The edit distance of two option names, a swap of neighbours counting one
// ("outptu" is one from "output").
std::size_t edit_distance(const std::string& a, const std::string& b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      d[i][j] =
          std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// The one of `names` that `given` is a slip or two away from, the nearest
// first; "" when none is.
std::string nearest_name(const std::string& given, const std::vector<std::string>& names) {
  std::string nearest;
  std::size_t best = std::max<std::size_t>(1, given.size() / 3) + 1;  // a slip or two, not another word
  for (const std::string& name : names) {
    // A name cut short ("--out") is as near as a slip.
    const std::size_t distance =
        given.size() >= 3 && name.rfind(given, 0) == 0 ? 1 : edit_distance(given, name);
    if (distance < best) {
      best = distance;
      nearest = name;
    }
  }
  return nearest;
}

// "unknown option --outptu: did you mean --output?" when one of `command`'s
// options is a slip away; else the option alone.
std::string unknown_option(const std::string& given, const CLI::App* command) {
  const std::string name = given.substr(0, given.find('='));
  const auto first = name.find_first_not_of('-');
  const std::string bare = first == std::string::npos ? std::string() : name.substr(first);
  std::vector<std::string> long_names;
  for (const CLI::Option* option : command->get_options())
    for (const std::string& long_name : option->get_lnames()) long_names.push_back(long_name);
  const std::string nearest = nearest_name(bare, long_names);
  return "unknown option " + name + (nearest.empty() ? "" : ": did you mean --" + nearest + "?");
}

// "unknown command 'scna': did you mean scan?" when a command is a slip
// away; else the list of commands.
std::string unknown_command(const std::string& given, const std::vector<cli::Command>& commands) {
  std::vector<std::string> names;
  for (const auto& command : commands) names.push_back(command.app->get_name());
  const std::string nearest = nearest_name(given, names);
  if (!nearest.empty()) return "unknown command '" + given + "': did you mean " + nearest + "?";
  std::string listed;
  for (const auto& name : names) listed += (listed.empty() ? "" : ", ") + name;
  return "unknown command '" + given + "' (commands: " + listed + ")";
}

// An option where a value or an argument could stand: "-1" and "-" are values.
bool looks_like_option(const std::string& word) {
  return word.size() > 1 && word[0] == '-' && !(word[1] >= '0' && word[1] <= '9') && word[1] != '.';
}

// The parser's complaint in words. What was left over is said first: an
// unknown option misleads every check after it ("--format is required"
// for a misspelt --fromat).
std::string parse_error_text(const CLI::ParseError& error, const CLI::App& app, const CLI::App* command) {
  const std::vector<std::string> left = app.remaining(true);
  for (const auto& word : left)
    if (looks_like_option(word)) return unknown_option(word, command);
  if (!left.empty()) {
    std::string quoted;
    for (const auto& word : left) quoted += (quoted.empty() ? "'" : ", '") + word + "'";
    return (left.size() == 1 ? "unexpected argument " : "unexpected arguments ") + quoted;
  }
  const std::string text = error.what();
  // An option given twice.
  const auto at_most = text.find(": At Most 1 required but received ");
  if (at_most != std::string::npos) return text.substr(0, at_most) + " was given more than once";
  // An option at the end of the line, without its value.
  const auto needs = text.find(": 1 required ");
  if (needs != std::string::npos && text.size() > 8 && text.compare(text.size() - 8, 8, " missing") == 0)
    return text.substr(0, needs) + " needs a value";
  // A missing argument, named as --help names it ("scan_file").
  const std::string required = " is required";
  if (!text.empty() && text[0] != '-' && text.size() > required.size() &&
      text.compare(text.size() - required.size(), required.size(), required) == 0) {
    std::string argument = text.substr(0, text.size() - required.size());
    std::replace(argument.begin(), argument.end(), '_', ' ');
    return "the " + argument + " is missing";
  }
  // A value our own check refused carries its option's name already.
  const auto colon = text.find(": ");
  if (colon != std::string::npos && text.compare(colon + 2, colon + 1, text.substr(0, colon) + " ") == 0)
    return text.substr(colon + 2);
  return text;
}

// A standard stream the program was started without gets a descriptor that
// refuses writes, so that no file opened later takes its number and receives
// what was meant for the stream; writes to it then fail and are reported.
void hold_closed_standard_streams() {
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    const int held = ::open("/dev/null", O_RDONLY);
    if (held >= 0 && held != fd) {
      ::dup2(held, fd);
      ::close(held);
    }
  }
}

// Standard output through a buffer that keeps the system's reason for a
// failed write. Never destroyed: std::cout is flushed at exit.
void keep_standard_output_errors() {
  static corvane::FdBuffer* const buffer = new corvane::FdBuffer(STDOUT_FILENO);
  std::cout.rdbuf(buffer);
}

// `status`, unless what was written to standard output did not all arrive:
// then 1 with the reason, or quietly 128 + SIGPIPE when the reader has gone.
int with_standard_output_checked(int status) {
  try {
    cli::check_written(std::cout);
  } catch (const cli::ReaderGone&) {
    return 128 + SIGPIPE;
  } catch (const cli::CliError& e) {
    std::cerr << "corvane: error: " << e.what() << std::endl;
    return cli::kExitRuntimeError;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  hold_closed_standard_streams();  // before anything opens a file
  // First, so that every thread inherits the blocked stop signals: a command
  // acts on Ctrl+C on one thread where it can take its locks (a scan ends
  // on the console's, so nothing is drawn after "Interrupted").
  corvane::receive_stop_signals_on_own_thread();
  keep_standard_output_errors();

  CLI::App app{"Corvane: a read-only cost-waste scanner for AWS", "corvane"};
  app.set_version_flag("--version", std::string("corvane ") + CORVANE_VERSION);
  app.require_subcommand(0, 1);  // a missing command is reported below, with the list

  cli::ConsoleSettings console;
  cli::add_console_options(app, console);
  const std::vector<cli::Command> commands = {
#define CORVANE_COMMAND(name) cli::add_##name##_command(app),
#include "corvane/cli/commands/commands.def"
#undef CORVANE_COMMAND
  };
  std::string names;
  for (const auto& command : commands) {
    cli::add_console_options(*command.app, console);
    names += (names.empty() ? "" : ", ") + command.app->get_name();
  }

  // The first word that is not an option names the command.
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word.empty() || word[0] == '-') continue;
    bool known = false;
    for (const auto& command : commands) known = known || command.app->check_name(word);
    if (!known) return usage_error(unknown_command(word, commands), &app);
    break;
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& done) {  // --help, --version
    return with_standard_output_checked(app.exit(done));
  } catch (const CLI::ParseError& error) {
    const auto parsed = app.get_subcommands();
    const CLI::App* command = parsed.empty() ? &app : parsed.back();
    return usage_error(parse_error_text(error, app, command), command);
  }

  for (const auto& command : commands) {
    if (!command.app->parsed()) continue;
    std::optional<corvane::StopAction> stop;
    if (!command.takes_stop_signals) stop.emplace(cli::end_on_stop(nullptr));
    try {
      cli::apply_console_settings(console);
      const int status = command.run(std::cout, std::cerr);
      // A stop that comes while the process ends still ends it saying what
      // stands, with the stop's status. Never destroyed.
      stop.reset();
      static corvane::StopAction* const ending = new corvane::StopAction(cli::end_on_stop(nullptr));
      static_cast<void>(ending);
      return with_standard_output_checked(status);
    } catch (const cli::UsageError& e) {
      return usage_error(e.what(), command.app);
    } catch (const cli::ReaderGone&) {
      return 128 + SIGPIPE;
    } catch (const std::exception& e) {
      std::cout.flush();
      // A library's own error text is not for the user: JSON errors in words.
      std::cerr << "corvane: error: " << one_line(corvane::json_error_words(e)) << std::endl;
      return cli::kExitRuntimeError;
    }
  }
  return usage_error("a command is required (commands: " + names + ")", &app);
}
