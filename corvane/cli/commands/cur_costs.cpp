#include "corvane/cli/commands/cur_costs.h"

#include <exception>
#include <limits>
#include <utility>

#include "corvane/base/errors.h"
#include "corvane/cli/commands/common.h"
#include "corvane/pricing/cur/enricher.h"

namespace corvane::cli {

namespace {

// The failures in one entry's text: the first named, the rest counted.
std::string joined_failures(const std::vector<std::string>& failures) {
  std::string text = "CUR costs incomplete, the findings concerned keep their estimates: " + failures.front();
  if (failures.size() > 1) text += " (+" + std::to_string(failures.size() - 1) + " more)";
  return text;
}

}  // namespace

void add_cur_options(CLI::App& cmd, CurSettings& settings) {
  cmd.add_option("--cur-database", settings.database,
                 "Athena database of the Cost and Usage Report table (with --cur-table: actual costs replace "
                 "estimates)");
  cmd.add_option("--cur-table", settings.table, "Cost and Usage Report table in Athena (letters, digits, _)");
  cmd.add_option("--cur-output-location", settings.output_location,
                 "Where Athena writes query results, s3://BUCKET/PREFIX/ (default: the workgroup's)");
  cmd.add_option("--cur-region", settings.region, "Region of the Athena queries")
      ->capture_default_str()
      ->each([&settings](const std::string&) { settings.region_given = true; });
  takes_whole_number(cmd.add_option("--cur-lookback-days", settings.lookback_days,
                                    "Days of CUR line items averaged into a month")
                         ->capture_default_str()
                         ->each([&settings](const std::string&) { settings.lookback_given = true; }),
                     1, std::numeric_limits<int>::max());
}

void check_cur_settings(const CurSettings& settings) {
  const bool any =
      settings.requested() || settings.output_location || settings.region_given || settings.lookback_given;
  if (!any) return;
  if (!settings.database) throw UsageError("--cur-table and the other --cur-* options need --cur-database");
  if (!settings.table) throw UsageError("--cur-database needs --cur-table");
  const auto named = [](const char* option, const std::function<void()>& check) {
    try {
      check();
    } catch (const ValueError& e) {
      throw UsageError(std::string(option) + ": " + e.what());
    }
  };
  named("--cur-database", [&] { cur::check_database_name(*settings.database); });
  named("--cur-table", [&] { cur::check_table_name(*settings.table); });
  if (settings.output_location)
    named("--cur-output-location", [&] { cur::check_output_location(*settings.output_location); });
  named("--cur-lookback-days", [&] { cur::check_lookback_days(settings.lookback_days); });
  try {
    if (parse_regions({settings.region}).size() != 1) throw UsageError("");
  } catch (const UsageError&) {
    throw UsageError("--cur-region takes one AWS region name such as us-east-1, not '" + settings.region +
                     "'");
  }
}

CurCosts::CurCosts(const CurSettings& settings, const AwsSessionInterface& session, cur::PollSleeper sleeper)
    : settings_(settings) {
  try {
    client_ =
        std::make_unique<cur::AthenaClient>(session, *settings_.database, *settings_.table,
                                            settings_.output_location, settings_.region, std::move(sleeper));
    if (!client_->validate_table(&problem_)) problem_ = "the table could not be read: " + problem_;
  } catch (const std::exception& e) {
    problem_ = std::string("the Athena client could not be made: ") + e.what();
  }
}

CurCosts::~CurCosts() = default;

void CurCosts::enrich(std::vector<Finding>& findings, std::vector<Json>& failed_rules) {
  findings_ = findings.size();
  std::vector<std::string> failures;
  if (problem_.empty()) {
    const auto done = cur::enrich_findings_with_cur(findings, *client_, settings_.lookback_days);
    replaced_ = done.replaced;
    failures = done.failures;
  } else {
    failures.push_back(*settings_.database + "." + *settings_.table + ": " + problem_);
  }
  if (!failures.empty())
    failed_rules.push_back(
        Json{{"rule_id", kCurFailureId}, {"region", settings_.region}, {"error", joined_failures(failures)}});
}

std::string CurCosts::summary() const {
  return "Actual costs from the CUR: " + std::to_string(replaced_) + " of " + std::to_string(findings_) +
         " finding(s) (" + *settings_.database + "." + *settings_.table + ", last " +
         std::to_string(settings_.lookback_days) + " day(s))";
}

std::string cur_table_line(const CurSettings& settings, const AwsSessionInterface& session, bool& healthy) {
  std::string problem;
  try {
    cur::AthenaClient client(session, *settings.database, *settings.table, settings.output_location,
                             settings.region);
    if (client.validate_table(&problem))
      return "CUR table: OK, " + *settings.database + "." + *settings.table + " can be read in " +
             settings.region;
  } catch (const std::exception& e) {
    problem = e.what();
  }
  healthy = false;
  return "CUR table: FAILED: " + *settings.database + "." + *settings.table + ": " + problem;
}

}  // namespace corvane::cli
