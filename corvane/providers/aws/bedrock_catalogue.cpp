/*
 * Holds the catalogue tables of Bedrock foundation-model ids grouped by vendor and family, and
 * answers lookups over them by bare id or ARN. Each lookup first reduces its input with
 * _strip_arn, then scans _ALL_FAMILIES vendor by vendor and family by family in table order, so
 * the first match wins. newer_versions relies on each family listing its ids newest first.
 * is_bedrock_unavailable_error stands apart: it sorts SDK exceptions into regional absence versus
 * errors that must surface.
 */
#include "corvane/providers/aws/bedrock_catalogue.h"

#include <algorithm>
#include <cctype>

#include "corvane/providers/aws/sdk/errors.h"

namespace corvane::aws {

// Within a family the ids run newest first; newer_versions treats every id before a model as
// newer, so an id inserted out of order changes its answers.
const FamilyTable CLAUDE_FAMILIES = {
    {"claude-sonnet",
     {"anthropic.claude-3-5-sonnet-20241022-v2:0", "anthropic.claude-3-5-sonnet-20240620-v1:0",
      "anthropic.claude-3-sonnet-20240229-v1:0"}},
    {"claude-haiku", {"anthropic.claude-3-5-haiku-20241022-v1:0", "anthropic.claude-3-haiku-20240307-v1:0"}},
    {"claude-opus", {"anthropic.claude-3-opus-20240229-v1:0"}},
};

const FamilyTable NOVA_FAMILIES = {
    {"nova-pro", {"amazon.nova-pro-v1:0"}},
    {"nova-lite", {"amazon.nova-lite-v1:0"}},
    {"nova-micro", {"amazon.nova-micro-v1:0"}},
};

const FamilyTable LLAMA_FAMILIES = {
    {"llama3-70b", {"meta.llama3-70b-instruct-v1:0"}},
    {"llama3-8b", {"meta.llama3-8b-instruct-v1:0"}},
};

const FamilyTable MISTRAL_FAMILIES = {
    {"mistral-large", {"mistral.mistral-large-2407-v1:0"}},
};

// Every lookup scans in this order; a family key or id listed twice would resolve to its first
// occurrence.
const std::vector<std::pair<std::string, const FamilyTable*>> _ALL_FAMILIES = {
    {"claude", &CLAUDE_FAMILIES},
    {"nova", &NOVA_FAMILIES},
    {"llama", &LLAMA_FAMILIES},
    {"mistral", &MISTRAL_FAMILIES},
};

const std::set<std::string> TOP_TIER_MODELS = {
    "anthropic.claude-3-opus-20240229-v1:0",
    "anthropic.claude-3-5-sonnet-20241022-v2:0",
    "anthropic.claude-3-5-sonnet-20240620-v1:0",
    "anthropic.claude-3-sonnet-20240229-v1:0",
    "amazon.nova-pro-v1:0",
    "meta.llama3-70b-instruct-v1:0",
    "mistral.mistral-large-2407-v1:0",
};

// A failed connection is left out on purpose: it must surface as an error.
const std::set<std::string> _REGIONAL_UNAVAILABLE_CODES = {"UnknownEndpointError", "UnknownServiceError"};

namespace {

// Linear search by family key across all vendors; the pointer refers into a static table, so it
// stays valid for the program's life.
const std::vector<std::string>* family_versions(const std::string& family_key) {
  for (const auto& [vendor, table] : _ALL_FAMILIES) {
    for (const auto& [key, versions] : *table) {
      if (key == family_key) return &versions;
    }
  }
  return nullptr;
}

// The unsigned char cast keeps std::tolower defined for bytes above 127.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

}  // namespace

// Only the last slash counts: "a/b/c" gives "c", and a trailing slash gives an empty id.
std::string _strip_arn(const std::string& model_arn) {
  const auto slash = model_arn.rfind('/');
  return slash == std::string::npos ? model_arn : model_arn.substr(slash + 1);
}

std::optional<std::string> classify_family(const std::string& model_arn_or_id) {
  const std::string model_id = _strip_arn(model_arn_or_id);
  // An ARN ending in a slash strips to an empty id and stays unclassified.
  if (model_id.empty()) return std::nullopt;
  for (const auto& [vendor, table] : _ALL_FAMILIES) {
    for (const auto& [key, versions] : *table) {
      // Exact, case-sensitive match, so an id with any extra suffix is not found.
      if (std::find(versions.begin(), versions.end(), model_id) != versions.end()) return key;
    }
  }
  return std::nullopt;
}

bool is_top_tier(const std::string& model_arn_or_id) {
  return TOP_TIER_MODELS.count(_strip_arn(model_arn_or_id)) != 0;
}

std::vector<std::string> newer_versions(const std::string& model_arn_or_id,
                                        const std::set<std::string>& available_models) {
  const std::string model_id = _strip_arn(model_arn_or_id);
  const auto family = classify_family(model_id);
  if (!family) return {};
  const auto* versions = family_versions(*family);
  if (versions == nullptr) return {};
  // The model is in this family, so every entry before its position is newer. For the oldest of
  // three versions, the loop offers the first two, keeping only those in available_models, newest
  // first.
  const auto position = std::find(versions->begin(), versions->end(), model_id);
  std::vector<std::string> newer;
  for (auto it = versions->begin(); it != position; ++it) {
    if (available_models.count(*it) != 0) newer.push_back(*it);
  }
  return newer;
}

bool is_bedrock_unavailable_error(const std::exception& exc) {
  const auto* sdk_error = dynamic_cast<const sdk::SdkError*>(&exc);
  if (sdk_error == nullptr) return false;
  // Matches the exception's kind name, not its text.
  if (_REGIONAL_UNAVAILABLE_CODES.count(sdk_error->kind()) != 0) return true;

  const auto* client_error = dynamic_cast<const sdk::ClientError*>(&exc);
  if (client_error == nullptr) return false;
  const Json& response = client_error->response();
  if (!response.is_object()) return false;

  const auto error_it = response.find("Error");
  // A missing or non-object Error block becomes an empty object, so the lookups below find
  // nothing.
  const Json block = (error_it != response.end() && error_it->is_object()) ? *error_it : Json::object();
  std::string code;
  if (const auto it = block.find("Code"); it != block.end())
    code = it->is_string() ? it->get<std::string>() : it->dump();
  if (_REGIONAL_UNAVAILABLE_CODES.count(code) != 0) return true;

  std::string message;
  if (const auto it = block.find("Message"); it != block.end()) {
    message = it->is_string() ? it->get<std::string>() : it->dump();
  }
  // Only the message is lowercased; the code comparison stays case-sensitive, so
  // "validationexception" does not match.
  message = lower(message);
  // "Invalid region name" mentions region but neither supported nor enabled, so it gives false;
  // "not available" alone is enough.
  return code == "ValidationException" &&
         (contains(message, "not available") ||
          (contains(message, "region") && (contains(message, "supported") || contains(message, "enabled"))));
}

}  // namespace corvane::aws
