/*
 * Turns a finding and its remediation proposal into plain sentences. build_remediation_explanation
 * reads the rule id, resource id, blast-radius text, the evidence's "blast_radius_reason" value
 * and the remediation's preconditions, then passes them to internal::explain to build the text. An
 * advisory rule returns a fixed message at once. Any other rule gets an action sentence, from the
 * verb table or "remediate", then an optional precondition sentence and a blast-radius sentence;
 * end_sentence closes each one without doubling a stop its last piece already brought.
 */
#include "corvane/output/explanation.h"

#include "corvane/base/pyfloat.h"

namespace corvane::output {

// Ids are matched exactly, case included. Of these kinds, explain acts only on "advisory", so
// changing any other rule's kind here does not change the text.
const std::map<std::string, std::string> RULE_REMEDIATION_TYPE = {
    {"AWS-EBS-001", "delete"},  {"AWS-EIP-001", "delete"},    {"AWS-SG-001", "delete"},
    {"AWS-AMI-001", "delete"},  {"AWS-SNAP-001", "delete"},   {"AWS-S3-001", "delete"},
    {"AWS-EC2-001", "delete"},  {"AWS-ELB-001", "delete"},    {"AWS-CWL-001", "delete"},
    {"AWS-NGW-001", "delete"},  {"AWS-EC2-002", "modify"},    {"AWS-EBS-002", "modify"},
    {"AWS-RDS-001", "modify"},  {"AWS-S3-002", "add_config"}, {"AWS-EC2-003", "tag"},
    {"AWS-RI-001", "advisory"}, {"AWS-SP-001", "advisory"},   {"AWS-SP-002", "advisory"},
};

namespace {

// Words between "This script will " and the resource id.
const std::map<std::string, std::string> kRuleAction = {
    {"AWS-EBS-001", "delete orphaned EBS volume"},
    {"AWS-EIP-001", "release unassociated Elastic IP"},
    {"AWS-SG-001", "delete unused security group"},
    {"AWS-AMI-001", "deregister orphaned AMI"},
    {"AWS-SNAP-001", "delete orphaned EBS snapshot"},
    {"AWS-S3-001", "delete empty S3 bucket"},
    {"AWS-EC2-001", "terminate idle EC2 instance"},
    {"AWS-ELB-001", "delete idle load balancer"},
    {"AWS-CWL-001", "delete empty CloudWatch log group"},
    {"AWS-NGW-001", "delete idle NAT Gateway"},
    {"AWS-EC2-002", "rightsize overprovisioned EC2 instance"},
    {"AWS-EBS-002", "migrate EBS volume to recommended type"},
    {"AWS-RDS-001", "rightsize overprovisioned RDS instance"},
    {"AWS-S3-002", "add lifecycle policy to S3 bucket"},
    {"AWS-EC2-003", "add schedule tag to EC2 instance"},
};

// Empty text, zero, false, null and empty containers are no reason at all.
bool is_blank(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  // A reason of false is dropped, while true is kept and printed as "True".
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number_integer()) return v.get<long long>() == 0;
  if (v.is_number_unsigned()) return v.get<unsigned long long>() == 0;
  if (v.is_number_float()) return v.get<double>() == 0.0;
  // Only top-level emptiness counts: [] and {} are blank, but [0] or {"a": ""} are not.
  if (v.is_array() || v.is_object()) return v.empty();
  return false;
}

// Strings come out unquoted, booleans as "True"/"False", floats through py_repr, integers through
// dump (3 gives "3"), and arrays or objects through py_dumps.
std::string text_form(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_number_float()) return py_repr(v.get<double>());
  if (v.is_number()) return v.dump();
  return py_dumps(v);
}

// Ends a sentence with a full stop, unless its last piece brought one.
void end_sentence(std::string& text) {
  // Only the last character is checked, so "Has snapshots." keeps its single stop while "Confirm
  // owner" gains one; empty text becomes ".".
  if (text.empty() || (text.back() != '.' && text.back() != '!' && text.back() != '?')) text += ".";
}

}  // namespace

namespace internal {

std::string explain(const std::string& rule_id, const std::string& resource_id,
                    const std::string& blast_radius, const Json& reason,
                    const std::vector<std::string>& preconditions) {
  const auto kind = RULE_REMEDIATION_TYPE.find(rule_id);
  // Returning here means preconditions, blast radius and reason never reach the advisory text.
  if (kind != RULE_REMEDIATION_TYPE.end() && kind->second == "advisory") {
    return "This is an advisory finding for " + resource_id +
           ". No automated remediation is available \u2014 review the recommendation and "
           "take action through your AWS console or FinOps workflow.";
  }
  const auto action = kRuleAction.find(rule_id);
  std::string text = "This script will ";
  text += action == kRuleAction.end() ? "remediate" : action->second;
  text += " " + resource_id + ".";
  if (!preconditions.empty()) {
    text += " Before proceeding: ";
    for (std::size_t i = 0; i < preconditions.size(); ++i) {
      // Preconditions are joined with "; ", so {"a", "b"} gives "Before proceeding: a; b."
      if (i > 0) text += "; ";
      text += preconditions[i];
    }
    end_sentence(text);
  }
  // No stop is added yet, so a reason can join this same sentence after an em dash; end_sentence
  // closes it below.
  text += " Blast radius is " + blast_radius;
  if (!is_blank(reason)) text += " \u2014 " + text_form(reason);
  end_sentence(text);
  return text;
}

}  // namespace internal

std::string build_remediation_explanation(const Finding& finding, const Remediation* remediation) {
  // An absent proposal gives "" before the rule is looked at, so advisory rules give "" too.
  if (!remediation) return "";
  Json reason;
  // Evidence that is not an object, or lacks the key, leaves reason null, which is_blank treats as
  // no reason.
  if (finding.evidence.is_object()) {
    const auto it = finding.evidence.find("blast_radius_reason");
    if (it != finding.evidence.end()) reason = *it;
  }
  return internal::explain(finding.rule_id, finding.resource_id, finding.blast_radius.text(), reason,
                           remediation->preconditions);
}

}  // namespace corvane::output
