#include "corvane/cli/commands/pricing_snapshot.h"

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <system_error>

#include "corvane/cli/commands/common.h"
#include "corvane/pricing/snapshot_loader.h"

namespace corvane::cli {

namespace {

constexpr const char* kEnvironmentName = "CORVANE_PRICING_SNAPSHOT";

}  // namespace

void add_pricing_snapshot_option(CLI::App& command, std::optional<std::string>& path) {
  command.add_option(
      "--pricing-snapshot", path,
      "Pricing snapshot to read instead of the installed one (as scripts/refresh_pricing_snapshot "
      "writes it); default: $" +
          std::string(kEnvironmentName) + " when set");
}

std::optional<ChosenSnapshot> chosen_pricing_snapshot(const std::optional<std::string>& option) {
  if (option) return ChosenSnapshot{*option, "--pricing-snapshot"};
  if (const char* value = std::getenv(kEnvironmentName); value != nullptr && *value != '\0')
    return ChosenSnapshot{value, kEnvironmentName};
  return std::nullopt;
}

std::optional<ChosenSnapshot> select_pricing_snapshot(const std::optional<std::string>& option) {
  const std::optional<ChosenSnapshot> chosen = chosen_pricing_snapshot(option);
  pricing::select_snapshot_path(chosen ? chosen->path : "");
  if (!chosen) return chosen;
  std::error_code ec;
  const auto status = std::filesystem::status(chosen->path, ec);
  if (!std::filesystem::exists(status))
    throw UsageError(chosen->named_by + " " + chosen->path + ": no such file");
  if (std::filesystem::is_directory(status))
    throw UsageError(chosen->named_by + " " + chosen->path + ": a folder, not a pricing snapshot file");
  return chosen;
}

std::string not_a_snapshot(const ChosenSnapshot& chosen, const std::string& problem) {
  return chosen.named_by + " " + chosen.path + " is not a pricing snapshot: " + problem +
         "; expected {\"generated_at\": ..., \"prices\": {resource type: {variant: {region: price}}}}, "
         "as scripts/refresh_pricing_snapshot writes it";
}

void use_pricing_snapshot(const std::optional<std::string>& option) {
  const auto chosen = select_pricing_snapshot(option);
  if (!chosen) return;
  std::string problem;
  try {
    const pricing::SnapshotLoader snapshot(chosen->path);
    problem = pricing::snapshot_shape_problem(snapshot.load());
    if (problem.empty()) snapshot.generated_at();
  } catch (const std::exception& error) {
    // The loader's sentence names the file after its prefix; said once, as the user named it.
    const std::string text = error.what();
    const std::string loader_prefix = "Failed to load pricing snapshot: " + chosen->path + " ";
    if (text.rfind(loader_prefix, 0) == 0)
      throw UsageError(chosen->named_by + " " + chosen->path + " " + text.substr(loader_prefix.size()));
    throw UsageError(chosen->named_by + " " + chosen->path + ": " + text);
  }
  if (!problem.empty()) throw UsageError(not_a_snapshot(*chosen, problem));
}

}  // namespace corvane::cli
