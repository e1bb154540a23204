// Rendering the HTML and PDF reports of a 2,000-finding envelope.
#include <benchmark/benchmark.h>

#include "corvane/output/executive_html.h"
#include "corvane/output/executive_pdf.h"
#include "corvane/output/html_report.h"
#include "corvane/output/onepager.h"

namespace {

corvane::output::ScanEnvelope large_envelope() {
  using namespace corvane;
  std::vector<Finding> findings;
  const char* categories[] = {"orphaned", "idle", "overprovisioned", "modernization", "schedule_blindness"};
  for (int i = 0; i < 2000; ++i) {
    findings.push_back(Finding({.tenant_id = "bench",
                                .cloud = Cloud::AWS,
                                .account_id = std::to_string(100000000000LL + i % 7),
                                .region = "us-east-1",
                                .resource_id = "vol-" + std::to_string(i),
                                .resource_type = "ec2:volume",
                                .rule_id = "AWS-EBS-001",
                                .category = categories[i % 5],
                                .confidence = Confidence::HIGH,
                                .blast_radius = BlastRadiusLevel::LOW,
                                .estimated_monthly_waste_usd = 1.25 * (i % 97),
                                .priority_label = "P" + std::to_string(1 + i % 4)}));
  }
  return output::ScanEnvelope("bench", "aws", {"us-east-1"}, "quick", std::move(findings));
}

void BM_FullHtmlReport(benchmark::State& state) {
  const auto envelope = large_envelope();
  const corvane::output::webbook::HtmlReportGenerator generator;
  for (auto _ : state) benchmark::DoNotOptimize(generator.generate(envelope));
}
BENCHMARK(BM_FullHtmlReport)->Unit(benchmark::kMillisecond);

void BM_ExecutiveHtmlReport(benchmark::State& state) {
  const auto envelope = large_envelope();
  for (auto _ : state)
    benchmark::DoNotOptimize(corvane::output::boardbook::generate_executive_html(envelope));
}
BENCHMARK(BM_ExecutiveHtmlReport)->Unit(benchmark::kMillisecond);

void BM_ExecutivePdfReport(benchmark::State& state) {
  const auto envelope = large_envelope();
  for (auto _ : state) benchmark::DoNotOptimize(corvane::output::boardbook::generate_executive_pdf(envelope));
}
BENCHMARK(BM_ExecutivePdfReport)->Unit(benchmark::kMillisecond);

void BM_OnePagerPdf(benchmark::State& state) {
  const auto envelope = large_envelope();
  for (auto _ : state) benchmark::DoNotOptimize(corvane::output::onepager::generate_onepager(envelope));
}
BENCHMARK(BM_OnePagerPdf)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
