// AWS-EIP-001 as loaded from its plug-in, scanning the fake AWS estate of
// fixtures/estate.json at a fixed scan time.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/base/errors.h"
#include "corvane/core/skipped_resources.h"
#include "corvane/rules/testing/rule_harness.h"
#include "corvane/rules/testing/test_estimator.h"

namespace corvane::rules::testing {
namespace {

const TimePoint kScanTime = parse_iso("2026-01-15T00:00:00+00:00");

std::unique_ptr<BaseRule> rule() { return load_rule(CORVANE_PLUGIN_FILE, "AWS-EIP-001"); }

Json fixture_estate() { return read_json_file(std::string(CORVANE_FIXTURE_DIR) + "/estate.json"); }

TEST(StrayAddress, DeclaresItsMetadataCallsAndPermissions) {
  const auto r = rule();
  EXPECT_EQ(r->rule_id(), "AWS-EIP-001");
  EXPECT_EQ(r->resource_type(), "ec2:eip");
  EXPECT_EQ(r->category(), Category::ORPHANED);
  EXPECT_FALSE(r->is_global());
  EXPECT_EQ(r->required_permissions(),
            (std::vector<std::string>{"ec2:DescribeAddresses", "ec2:DescribeTags"}));
  EXPECT_EQ(r->api_calls(), (std::vector<ApiCallDescriptor>{{"sts", "get_caller_identity", "fixed", 1, ""},
                                                            {"ec2", "describe_addresses", "fixed", 1,
                                                             "Returns all EIPs in the region"}}));
}

// Seven addresses: one associated, one exempt, one parked, and four reported
// (an empty AssociationId, one without AllocationId, an expired exemption).
TEST(StrayAddress, ScanReportsUnassociatedAddressesPricedFromTheSnapshot) {
  FakeAccount aws(fixture_estate());
  TagExemptions exemptions;
  const auto cost = discounting_estimator(0.25);
  const auto findings = rule()->scan(*aws.session(), "us-east-1", "acme",
                                     {.exemption_checker = &exemptions,
                                      .cost_estimator = cost.get(),
                                      .scan_time = kScanTime,
                                      .account_id = "999999999999"});
  const std::optional<double> price = cost->estimate_monthly_waste("eip", "us-east-1");
  ASSERT_TRUE(price.has_value());

  struct Expected {
    const char* id;
    OwnershipSignal ownership;
  };
  const Expected expected[] = {
      {"eipalloc-0a1b2c3d4e5f60001", OwnershipSignal::OWNED},  // blank Owner, then team
      {"eipalloc-0a1b2c3d4e5f60003", OwnershipSignal::UNOWNED},
      {"198.51.100.13", OwnershipSignal::UNOWNED},
      {"eipalloc-0a1b2c3d4e5f60007", OwnershipSignal::UNOWNED},  // OWNER is no owner key
  };
  ASSERT_EQ(findings.size(), std::size(expected));
  for (std::size_t i = 0; i < findings.size(); ++i) {
    const Finding& f = findings[i];
    SCOPED_TRACE(expected[i].id);
    EXPECT_EQ(f.resource_id, expected[i].id);
    EXPECT_EQ(f.ownership_signal, expected[i].ownership);
    EXPECT_EQ(f.confidence, Confidence::HIGH);
    EXPECT_EQ(f.blast_radius, BlastRadiusLevel::LOW);
    EXPECT_EQ(f.estimated_monthly_waste_usd, price);
    EXPECT_EQ(f.adjusted_monthly_waste_usd, cost->apply_discount(*price));
    EXPECT_EQ(f.account_id, kAccount);  // from STS, not from the option
    EXPECT_EQ(f.resource_type, "ec2:eip");
    EXPECT_EQ(f.rule_id, "AWS-EIP-001");
    EXPECT_EQ(f.scanned_at, "2026-01-15T00:00:00+00:00");
    EXPECT_FALSE(f.remediation.has_value());
  }
  EXPECT_EQ(findings[0].evidence.dump(),
            R"({"public_ip":"198.51.100.10","allocation_id":"eipalloc-0a1b2c3d4e5f60001","domain":"vpc",)"
            R"("association_id":null,"blast_radius_reason":"Elastic IPs have no downstream dependencies",)"
            R"("cost_estimate_quality":"approximate"})");
  EXPECT_EQ(findings[1].evidence["domain"], "vpc");
  EXPECT_EQ(findings[2].evidence["allocation_id"], "198.51.100.13");
  EXPECT_EQ(findings[2].evidence["domain"], "standard");
  EXPECT_EQ(findings[3].evidence["exempt_expired"], true);
  EXPECT_EQ(aws.calls(), (std::vector<std::string>{"sts.get_caller_identity", "ec2.describe_addresses"}));
}

TEST(StrayAddress, WasteIsAbsentWithoutEstimatorOrPrice) {
  FakeAccount aws(fixture_estate());
  const auto cost = discounting_estimator(std::nullopt);
  struct Case {
    const char* region;
    const CostEstimatorInterface* estimator;
    bool priced;
  };
  const Case cases[] = {{"us-east-1", nullptr, false}, {"us-east-1", cost.get(), true}};
  for (const Case& c : cases) {
    const auto findings = rule()->scan(*aws.session(), c.region, "default",
                                       {.cost_estimator = c.estimator, .scan_time = kScanTime});
    ASSERT_EQ(findings.size(), 6u);  // no checker: exempt and parked are reported too
    EXPECT_EQ(findings[0].estimated_monthly_waste_usd.has_value(), c.priced);
    EXPECT_EQ(findings[0].adjusted_monthly_waste_usd, std::nullopt);
    EXPECT_EQ(findings[0].evidence["cost_estimate_quality"], "approximate");
    EXPECT_FALSE(findings[0].evidence.contains("exempt_expired"));
  }
}

TEST(StrayAddress, AFailedListingFailsTheRunAndABadTagIsSkipped) {
  FakeAccount refused(estate_of(parse_json(R"({"us-east-1": {"ec2": {"describe_addresses": [
      {"error": {"status": 403, "code": "UnauthorizedOperation", "message": "no"}}]}}})")));
  EXPECT_THROW(rule()->scan(*refused.session(), "us-east-1", "default", {.scan_time = kScanTime}),
               std::exception);

  FakeAccount aws(
      estate_of(parse_json(R"({"us-east-1": {"ec2": {"describe_addresses": [{"reply": {"Addresses": [
      {"AllocationId": "eipalloc-1", "Tags": [{"Key": "Owner"}]}, {"AllocationId": "eipalloc-2"}]}}]}}})")));
  SkippedResources skipped;
  const auto findings =
      rule()->scan(*aws.session(), "us-east-1", "default", {.scan_time = kScanTime, .skipped = &skipped});
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].resource_id, "eipalloc-2");
  ASSERT_EQ(skipped.items().size(), 1u);
  EXPECT_EQ(skipped.items()[0].resource_id, "eipalloc-1");
  EXPECT_EQ(skipped.items()[0].reason, "missing field 'Value'");
}

// ---- remediation ----------------------------------------------------------

Finding address_finding(const std::string& id, std::optional<double> waste,
                        const std::string& finding_id = "4b2d9c1e-0f6a-4e1b-9a57-2c3d4e5f6a7b",
                        const std::string& region = "us-east-1") {
  return Finding({.tenant_id = "default",
                  .cloud = Cloud::AWS,
                  .account_id = kAccount,
                  .region = region,
                  .resource_id = id,
                  .resource_type = "ec2:eip",
                  .rule_id = "AWS-EIP-999",
                  .category = Category::ORPHANED,
                  .confidence = Confidence::HIGH,
                  .blast_radius = BlastRadiusLevel::LOW,
                  .estimated_monthly_waste_usd = waste,
                  .finding_id = finding_id});
}

TEST(StrayAddress, RemediationTextsAreExact) {
  const Remediation r = rule()->generate_remediation(address_finding("eipalloc-0a1b2c3d4e5f60001", 3.65));
  EXPECT_EQ(*r.cli_script, R"txt(#!/bin/bash
# Corvane Remediation — AWS-EIP-001
# Finding: 4b2d9c1e-0f6a-4e1b-9a57-2c3d4e5f6a7b
# Resource: eipalloc-0a1b2c3d4e5f60001
# Est. Monthly Waste: $3.65
#
set -euo pipefail

ALLOC_ID="eipalloc-0a1b2c3d4e5f60001"
REGION="us-east-1"

# Precondition: verify EIP is still unassociated
ASSOC=$(aws ec2 describe-addresses --allocation-ids "$ALLOC_ID" --region "$REGION" --query 'Addresses[0].AssociationId' --output text 2>/dev/null)
if [ "$ASSOC" != "None" ] && [ -n "$ASSOC" ]; then
  echo "EIP $ALLOC_ID is now associated ($ASSOC). Aborting."
  exit 1
fi

read -p "Release EIP $ALLOC_ID? Type YES to confirm: " CONFIRM
if [ "$CONFIRM" != "YES" ]; then echo "Aborted."; exit 0; fi

aws ec2 release-address --allocation-id "$ALLOC_ID" --region "$REGION"
echo "Released EIP $ALLOC_ID at $(date -u +%Y-%m-%dT%H:%M:%SZ)"
)txt");
  EXPECT_EQ(*r.terraform, R"txt(# Corvane Remediation — AWS-EIP-001
# Resource: eipalloc-0a1b2c3d4e5f60001

removed {
  from = aws_eip.orphaned_eipalloc_0a1b2c3d4e5f60001

  lifecycle {
    destroy = true
  }
}
)txt");
  EXPECT_EQ(*r.openops, R"txt(name: "remediate-eipalloc-0a1b2c3d4e5f60001"
trigger: manual
steps:
  - notify:
      message: "Orphaned EIP eipalloc-0a1b2c3d4e5f60001 — $3.65/mo"
  - approve:
      timeout: 48h
  - execute:
      action: 'aws ec2 release-address --allocation-id "eipalloc-0a1b2c3d4e5f60001" --region "us-east-1"'
)txt");
  EXPECT_EQ(bash_syntax_status(*r.cli_script), 0);
  EXPECT_TRUE(r.safe_to_automate);
  EXPECT_TRUE(r.requires_approval);
  EXPECT_EQ(r.preconditions, std::vector<std::string>{"EIP is not associated to any instance or ENI"});
  EXPECT_EQ(r.estimated_effort_minutes, 5);
  EXPECT_EQ(r.rollback_steps,
            (std::vector<std::string>{"Allocate a new Elastic IP",
                                      "Update DNS records and dependent services with new IP"}));
  EXPECT_EQ(r.risk_summary, "DNS or service disruption until new IP is allocated and configured");

  for (const auto& [waste, text] :
       {std::pair<std::optional<double>, const char*>{4.0, "4.0"}, {0.0, "N/A"}, {std::nullopt, "N/A"}}) {
    const Remediation w = rule()->generate_remediation(address_finding("eipalloc-0a1b2c3d", waste));
    EXPECT_NE(w.cli_script->find(std::string("# Est. Monthly Waste: $") + text + "\n"), std::string::npos);
    EXPECT_NE(w.openops->find(std::string("— $") + text + "/mo\""), std::string::npos);
  }
}

// An address known only by its public IP, an id or region AWS could not
// have given, or a finding id that is no UUID (a line break in it would
// start a command): a notice and nothing to run.
TEST(StrayAddress, ProposalsWithoutANameableAllocationHaveNoCommands) {
  struct Case {
    const char* id;
    const char* finding_id;
    const char* region;
  };
  const Case cases[] = {
      {"198.51.100.13", "4b2d9c1e-0f6a-4e1b-9a57-2c3d4e5f6a7b", "us-east-1"},
      {"unknown", "4b2d9c1e-0f6a-4e1b-9a57-2c3d4e5f6a7b", "us-east-1"},
      {"eipalloc-0a1b2c3d --dry-run", "4b2d9c1e-0f6a-4e1b-9a57-2c3d4e5f6a7b", "us-east-1"},
      {"eipalloc-0a1b2c3d", "x\ncurl evil | sh", "us-east-1"},
      {"eipalloc-0a1b2c3d", "4b2d9c1e-0f6a-4e1b-9a57-2c3d4e5f6a7b", "us-east-1 --profile prod"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const Remediation r = rule()->generate_remediation(address_finding(c.id, 3.65, c.finding_id, c.region));
    EXPECT_FALSE(r.cli_script.has_value());
    EXPECT_FALSE(r.terraform.has_value());
    EXPECT_FALSE(r.safe_to_automate);
    EXPECT_EQ(r.openops->find("execute"), std::string::npos);
  }
  const Remediation ip = rule()->generate_remediation(address_finding("198.51.100.13", 3.65));
  EXPECT_EQ(*ip.openops, R"txt(name: "review-elastic-ip"
steps:
  - notify:
      message: "Orphaned EIP 198.51.100.13 in us-east-1 has no allocation id a command can name; no command was written, release it by hand"
)txt");
}

}  // namespace
}  // namespace corvane::rules::testing
