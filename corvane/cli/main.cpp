// The corvane command line: option parsing only; the commands live in
// commands.cpp. Results go to standard output, progress and errors to
// standard error.
#include <exception>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "corvane/cli/commands.h"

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

  cli::ScanSettings scan;
  auto* scan_cmd = app.add_subcommand("scan", "Scan one account and write the findings");
  scan_cmd->add_option("--profile", scan.aws_profile, "AWS profile of the credentials");
  scan_cmd->add_option("--region", scan.regions, "Region to scan (repeatable; default: the session's region)")
      ->allow_extra_args(false);
  scan_cmd->add_option("--rules", scan.rules, "Comma-separated rule ids (default: every loaded rule)");
  scan_cmd->add_option("--scan-profile", scan.scan_profile, "Scan profile: quick, deep or audit")
      ->capture_default_str();
  scan_cmd->add_option("--tenant", scan.tenant_id, "Tenant id")->capture_default_str();
  scan_cmd->add_option("--discount-factor", scan.discount_factor,
                       "Fraction taken off list prices, from 0 to 1 (0.3: 30% off)");
  scan_cmd->add_option("--format", scan.format, "Output format: json, csv or ndjson")->capture_default_str();
  scan_cmd->add_option("--output", scan.output, "Write the output to this file instead of standard output");
  scan_cmd->add_flag("--dry-run", scan.dry_run, "List the AWS calls the scan would make; call nothing");
  scan_cmd->add_flag("--estimate-cost", scan.estimate_cost, "Dry run with the cost of the planned calls");
  scan_cmd->add_flag("--org", scan.org, "Scan every active account of the AWS Organization");
  scan_cmd->add_option("--role-name", scan.role_name, "Role assumed in member accounts (with --org)")
      ->capture_default_str();
  scan_cmd->add_option("--external-id", scan.external_id, "External id for the member role (with --org)");
  scan_cmd->add_option("--exclude-accounts", scan.exclude_accounts,
                       "Comma-separated account ids left out of the organization scan");
  scan_cmd->add_option("--workers", scan.workers, "Accounts scanned at the same time (with --org)")
      ->capture_default_str();

  cli::RemediateSettings remediate;
  auto* remediate_cmd = app.add_subcommand("remediate", "Write the remediation proposals of a saved scan");
  remediate_cmd->add_option("scan_file", remediate.scan_file, "Saved scan envelope (JSON)")->required();
  remediate_cmd->add_option("--out", remediate.out_dir, "Folder to write the proposals into")->required();
  remediate_cmd->add_option("--finding", remediate.finding_id, "Only this finding id");

  auto* rules_cmd = app.add_subcommand("rules", "List the detection rules (coverage catalogue)");

  cli::DoctorSettings doctor;
  auto* doctor_cmd =
      app.add_subcommand("doctor", "Check credentials, plug-ins, permissions and pricing data");
  doctor_cmd->add_option("--profile", doctor.aws_profile, "AWS profile of the credentials");
  doctor_cmd->add_option("--region", doctor.region, "Region for the credential check");
  doctor_cmd->add_option("--rules", doctor.rules, "Comma-separated rule ids (default: every loaded rule)");

  CLI11_PARSE(app, argc, argv);

  try {
    if (scan_cmd->parsed()) return cli::run_scan(scan, std::cout, std::cerr);
    if (remediate_cmd->parsed()) return cli::run_remediate(remediate, std::cout, std::cerr);
    if (rules_cmd->parsed()) return cli::run_rules(std::cout, std::cerr);
    if (doctor_cmd->parsed()) return cli::run_doctor(doctor, std::cout, std::cerr);
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "corvane: error: " << one_line(e.what()) << std::endl;
    return 1;
  }
  return 0;
}
