// refresh_pricing_snapshot: rewrites the pricing snapshot from AWS's Price
// List Query API for exactly what the price table asks, through the guarded
// read-only session. The API is free and answers in us-east-1, eu-central-1
// and ap-south-1.
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <CLI/CLI.hpp>

#include "corvane/base/atomic_file.h"
#include "corvane/base/isotime.h"
#include "corvane/base/stop_signals.h"
#include "corvane/pricing/snapshot_refresh.h"
#include "corvane/providers/aws/sdk/session.h"
#include "corvane/providers/aws/session.h"

int main(int argc, char** argv) {
  using namespace corvane;
  // First, before any thread starts: Ctrl+C, SIGTERM and a hangup are taken
  // on one thread, and the snapshot is replaced whole or not at all.
  receive_stop_signals_on_own_thread();
  CLI::App app{"Refresh the pricing snapshot from the AWS Price List Query API", "refresh_pricing_snapshot"};
  std::string table_path;
  std::string output_path;
  std::string api_region = "us-east-1";
  std::optional<std::string> profile;
  app.add_option("--table", table_path,
                 "The price table (default: the installed one, share/corvane/data/price_queries.json)");
  app.add_option("--output", output_path, "The snapshot to replace (data/pricing-snapshot.json)")->required();
  app.add_option("--api-region", api_region, "Where to ask the Price List API")
      ->check(CLI::IsMember({"us-east-1", "eu-central-1", "ap-south-1"}));
  app.add_option("--profile", profile, "The AWS profile to use");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return app.exit(error) == 0 ? 0 : 2;
  }
  if (output_path.empty()) {
    std::cerr << "refresh_pricing_snapshot: --output needs a file path, not an empty one\n";
    return 2;
  }

  // A stop removes an unfinished snapshot and says what stands; the rename
  // that puts a new one in place waits for no stop to come first.
  const bool written_through = is_written_through(output_path);
  const auto before = file_key(output_path);  // a replacement is another file
  const StopAction stop([&output_path, written_through, before](int signal) {
    remove_unfinished_files();
    const std::string line = written_through ? "Interrupted\n"
                             : file_key(output_path) == before
                                 ? "Interrupted: " + output_path + " is unchanged\n"
                                 : "Interrupted after " + output_path + " was written\n";
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, line.data(), line.size());
    ::_exit(128 + signal);
  });

  // The output is checked as every output is, before a price is asked.
  const std::string table_file = table_path.empty() ? pricing::default_price_table_path() : table_path;
  try {
    pricing::check_output(output_path, table_file,
                          table_path.empty() ? "the installed price table" : "--table");
  } catch (const pricing::OutputRefused& error) {
    std::error_code ec;
    const bool kept = std::filesystem::is_regular_file(output_path, ec);
    std::cerr << "refresh_pricing_snapshot: " << error.what()
              << (kept ? "; " + output_path + " is unchanged" : std::string()) << "\n";
    return 2;
  }

  try {
    const pricing::PriceTable table = pricing::load_price_table(table_file);
    aws::sdk::SessionOptions options;
    options.profile_name = profile;
    options.region_name = api_region;
    const aws::SafeBoto3Session session(std::make_shared<aws::sdk::Session>(options), api_region);
    aws::sdk::ClientOptions client_options;
    client_options.region_name = api_region;
    auto client = session.client("pricing", client_options);

    std::cerr << "Asking the Price List API for " << table.entry_count() << " entries ("
              << table.queries.size() << " prices in " << table.regions.size() << " regions)\n";
    const pricing::RefreshResult result = pricing::refresh_file(*client, table, output_path, utc_now());
    for (const std::string& missing : result.missing) std::cerr << "missing: " << missing << "\n";
    std::cerr << "Wrote " << output_path << ": " << result.answered << " of " << table.entry_count()
              << " entries priced, " << result.missing.size() << " missing\n";
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "refresh_pricing_snapshot: " << error.what() << "; " << output_path << " is unchanged\n";
    return 1;
  }
}
