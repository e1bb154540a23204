// What the system knows of Amazon Bedrock foundation models: families and
// their version order (newest first), the top-tier set, and which SDK errors
// only mean that Bedrock is not offered in a region. Metadata only: no prices,
// no AWS calls. Every table is immutable and every function pure, so any
// thread may use them.
#pragma once

#include <exception>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace corvane::aws {

// Family key to that family's model ids, newest first, in table order.
using FamilyTable = std::vector<std::pair<std::string, std::vector<std::string>>>;

extern const FamilyTable CLAUDE_FAMILIES;
extern const FamilyTable NOVA_FAMILIES;
extern const FamilyTable LLAMA_FAMILIES;
extern const FamilyTable MISTRAL_FAMILIES;

// Vendor key to its family table: "claude", "nova", "llama", "mistral", in that order.
extern const std::vector<std::pair<std::string, const FamilyTable*>> _ALL_FAMILIES;

extern const std::set<std::string> TOP_TIER_MODELS;

// SDK error kinds that mean the region has no Bedrock endpoint.
extern const std::set<std::string> _REGIONAL_UNAVAILABLE_CODES;

// The model id of an ARN: the text after the last "/", else the text itself.
std::string _strip_arn(const std::string& model_arn);

// The family key holding the model (bare id or ARN); absent when not catalogued.
std::optional<std::string> classify_family(const std::string& model_arn_or_id);

bool is_top_tier(const std::string& model_arn_or_id);

// The newer versions of the model's family found in `available_models`,
// newest first; empty for an unknown model or the newest version.
std::vector<std::string> newer_versions(const std::string& model_arn_or_id,
                                        const std::set<std::string>& available_models);

// True when the error only says that Bedrock is not offered in the region: an
// unknown endpoint or service, or a ValidationException whose message says the
// model is not available or the region is not supported or enabled. False for
// every error that must surface: access denied, throttling, and a failed
// connection (an unreachable endpoint is no proof that the service is absent).
bool is_bedrock_unavailable_error(const std::exception& exc);

}  // namespace corvane::aws
