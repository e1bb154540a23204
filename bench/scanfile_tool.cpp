// Large scan files: makes one, loads it, formats it. One operation a run, so
// `/usr/bin/time -v` gives each its own peak memory; scanfile_compare.sh
// runs it beside the Python reference (scanfile_reference.py).
//
//   scanfile_tool generate <findings> <file>
//   scanfile_tool load <file>                       one pass, checksum verified
//   scanfile_tool load-whole <file>                 text, JSON tree, then findings
//   scanfile_tool format <json|csv|ndjson> <file> <out>
//
// Times go to standard output as "<step>_seconds <value>".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "corvane/base/atomic_file.h"
#include "corvane/base/files.h"
#include "corvane/base/json.h"
#include "corvane/output/formatters.h"
#include "corvane/output/manifest.h"
#include "corvane/output/scan_reader.h"

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Findings shaped like the unattached-volume rule's: evidence with numbers,
// dates and a nested block, tags, and on every fourth a remediation, about
// 1.4 KB of indented JSON each.
Finding made_finding(int i) {
  const std::string n = std::to_string(i);
  const std::string account = std::to_string(300000000000LL + i % 20);
  Json evidence = {{"volume_type", i % 3 == 0 ? "gp2" : "gp3"},
                   {"size_gib", 100 + i % 900},
                   {"days_unattached", 30 + i % 400},
                   {"create_time", "2025-0" + std::to_string(1 + i % 9) + "-1" + std::to_string(i % 10) +
                                       "T08:15:3" + std::to_string(i % 10) + "+00:00"},
                   {"price_per_gib_month", 0.08},
                   {"cost_estimate_quality", "exact"},
                   {"blast_radius_reason", "No downstream dependencies detected"},
                   {"attachment_history", {{"last_instance", "i-0" + n}, {"detached_days", i % 97}}},
                   {"sample_coverage_ratio", 0.5 + (i % 50) / 100.0}};
  Json tags = {{"Name", "data-volume-" + n}, {"team", i % 2 ? "payments" : "search \"beta\""},
               {"cost-center", "CC-" + std::to_string(i % 50)}};
  Remediation remediation;
  remediation.cli_script = "aws ec2 create-snapshot --volume-id \"vol-0" + n +
                           "\" && aws ec2 delete-volume --volume-id \"vol-0" + n + "\"\n";
  remediation.preconditions = {"Snapshot taken", "Owner agreed"};
  remediation.rollback_steps = {"Create a volume from the snapshot"};
  remediation.risk_summary = "Low: the volume is not attached";
  return Finding({.tenant_id = "default",
                  .cloud = Cloud::AWS,
                  .account_id = account,
                  .region = i % 2 ? "us-east-1" : "eu-west-1",
                  .resource_id = "vol-0" + n,
                  .resource_type = "ec2:volume",
                  .rule_id = "AWS-EBS-001",
                  .category = Category::ORPHANED,
                  .confidence = i % 5 ? Confidence::HIGH : Confidence::MEDIUM,
                  .evidence = evidence,
                  .tags = tags,
                  .blast_radius = BlastRadiusLevel::LOW,
                  .account_name = "Account " + std::to_string(i % 20),
                  .estimated_monthly_waste_usd = 8.0 + (i % 1000) * 0.13,
                  .cumulative_waste_usd = (8.0 + (i % 1000) * 0.13) * (30 + i % 400) / 30.44,
                  .priority_score = 40.0 + (i % 600) / 10.0,
                  .priority_label = i % 3 ? "P2" : "P1",
                  .remediation = i % 4 == 0 ? std::optional<Remediation>(remediation) : std::nullopt,
                  .finding_id = "00000000-0000-4000-8000-" + std::string(12 - std::min<std::size_t>(12, n.size()), '0') + n,
                  .scanned_at = "2026-01-15T10:30:00+00:00"});
}

int usage() {
  std::cerr << "usage: scanfile_tool generate <findings> <file> | load <file> | load-whole <file> |"
               " format <json|csv|ndjson> <file> <out>\n";
  return 2;
}

output::ScanEnvelope load(const std::string& path) {
  auto envelope = output::read_scan_file(path, true);
  if (!envelope) {
    std::cerr << "not read in one pass: " << path << "\n";
    std::exit(1);
  }
  return std::move(*envelope);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string command = argv[1];
  if (command == "generate" && argc == 4) {
    const int count = std::atoi(argv[2]);
    std::vector<Finding> findings;
    findings.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) findings.push_back(made_finding(i));
    output::ScanEnvelopeOptions options;
    options.scanned_at = "2026-01-15T10:30:00+00:00";
    options.failed_rules = {Json{{"rule_id", "AWS-EC2-001"}, {"region", "eu-west-1"}, {"error", "AccessDenied"}}};
    const output::ScanEnvelope envelope("default", "aws", {"us-east-1", "eu-west-1"}, "deep", std::move(findings),
                                        options);
    write_file_atomically(argv[3], [&](std::ostream& out) { output::JsonFormatter().write(envelope, out); });
    return 0;
  }
  if (command == "load" && argc == 3) {
    const auto start = Clock::now();
    const auto envelope = load(argv[2]);
    std::printf("load_seconds %.3f\nfindings %zu\n", seconds_since(start), envelope.findings.size());
    return 0;
  }
  if (command == "load-whole" && argc == 3) {
    const auto start = Clock::now();
    const auto envelope = output::ScanEnvelope::from_dict(parse_json(*read_file(argv[2])), true);
    std::printf("load_seconds %.3f\nfindings %zu\n", seconds_since(start), envelope.findings.size());
    return 0;
  }
  if (command == "format" && argc == 5) {
    const auto loaded = Clock::now();
    const auto envelope = load(argv[3]);
    std::printf("load_seconds %.3f\n", seconds_since(loaded));
    const auto formatter = output::get_formatter(argv[2]);
    const auto start = Clock::now();
    std::ofstream out(argv[4], std::ios::binary);
    formatter->write(envelope, out);
    out.close();
    std::printf("format_seconds %.3f\n", seconds_since(start));
    return out ? 0 : 1;
  }
  return usage();
}
