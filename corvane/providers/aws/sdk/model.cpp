#include "corvane/providers/aws/sdk/model.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <regex>

#include "corvane/base/files.h"
#include "corvane/providers/aws/sdk/errors.h"

#ifndef CORVANE_AWS_MODELS_BUILD_DIR
#define CORVANE_AWS_MODELS_BUILD_DIR ""
#endif

namespace corvane::aws::sdk {

namespace fs = std::filesystem;

namespace {

std::string text_or_empty(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::vector<std::string> one_or_many(const Json& entry, const char* key) {
  std::vector<std::string> out;
  auto it = entry.find(key);
  if (it == entry.end()) return out;
  if (it->is_string()) {
    out.push_back(it->get<std::string>());
  } else if (it->is_array()) {
    for (const auto& v : *it)
      if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

Json read_json_file(const fs::path& path) {
  const auto text = read_file(path);
  if (!text) throw std::runtime_error("Cannot read AWS model file " + path.string());
  return parse_json(*text);
}

// The newest "<stem>-YYYY-MM-DD.min.json" in the models directory, or empty.
fs::path find_model_file(const std::string& stem) {
  static const std::regex dated(R"(\d{4}-\d{2}-\d{2}\.min\.json)");
  fs::path best;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(models_directory(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() <= stem.size() + 1 || name.compare(0, stem.size(), stem) != 0 || name[stem.size()] != '-')
      continue;
    if (!std::regex_match(name.substr(stem.size() + 1), dated)) continue;
    if (best.empty() || name > best.filename().string()) best = entry.path();
  }
  return best;
}

// Adds (or replaces) the overlay's entries for one service. The overlay is
// read once per process; a models directory without one adds nothing.
void apply_paginator_overlay(const std::string& stem, Json& paginators) {
  static const Json overlay = [] {
    const fs::path file = fs::path(models_directory()) / kPaginatorOverlayFile;
    return fs::exists(file) ? read_json_file(file) : Json::object();
  }();
  auto entries = overlay.find(stem);
  if (entries == overlay.end() || !entries->is_object()) return;
  if (!paginators.is_object()) paginators = Json::object();
  Json& pages = paginators["pagination"];
  if (!pages.is_object()) pages = Json::object();
  for (auto it = entries->begin(); it != entries->end(); ++it) pages[it.key()] = it.value();
}

}  // namespace

ServiceModel::ServiceModel(std::string service_name, Json api, Json paginators)
    : service_name_(std::move(service_name)), api_(std::move(api)), paginators_(std::move(paginators)) {
  if (!api_.is_object()) throw std::invalid_argument("AWS model of " + service_name_ + " is not an object");
  metadata_ = api_.value("metadata", Json::object());
  if (auto shapes = api_.find("shapes"); shapes != api_.end() && shapes->is_object()) {
    for (auto it = shapes->begin(); it != shapes->end(); ++it) shape_index_.emplace(it.key(), &it.value());
  }
  if (auto ops = api_.find("operations"); ops != api_.end() && ops->is_object()) {
    operations_.reserve(ops->size());
    for (auto it = ops->begin(); it != ops->end(); ++it) {
      const Json& def = it.value();
      OperationModel op;
      op.name = it.key();
      op.python_name = xform_name(op.name);
      op.definition = &def;
      const Json http = def.value("http", Json::object());
      op.http_method = http.value("method", std::string("POST"));
      op.request_uri = http.value("requestUri", std::string("/"));
      if (auto in = def.find("input"); in != def.end() && in->is_object()) op.input = &*in;
      if (auto out = def.find("output"); out != def.end() && out->is_object()) {
        op.output = &*out;
        op.output_result_wrapper = text_or_empty(*out, "resultWrapper");
      }
      by_name_.emplace(op.name, operations_.size());
      by_python_name_.emplace(op.python_name, operations_.size());
      operations_.push_back(std::move(op));
    }
  }
}

const ServiceModel& ServiceModel::load(const std::string& service_name) {
  struct Entry {
    std::once_flag once;
    std::unique_ptr<ServiceModel> model;
    std::exception_ptr error;
  };
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<Entry>> cache;

  const std::string stem = model_file_stem(service_name);
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(mutex);
    auto& slot = cache[stem];
    if (!slot) slot = std::make_shared<Entry>();
    entry = slot;
  }
  std::call_once(entry->once, [&] {
    try {
      const fs::path api_file = find_model_file(stem);
      if (api_file.empty()) throw UnknownServiceError(service_name);
      std::string pag_name = api_file.filename().string();
      pag_name.replace(pag_name.size() - std::string(".min.json").size(), std::string::npos,
                       ".paginators.json");
      const fs::path pag_file = api_file.parent_path() / pag_name;
      Json paginators = fs::exists(pag_file) ? read_json_file(pag_file) : Json::object();
      apply_paginator_overlay(stem, paginators);
      entry->model = std::make_unique<ServiceModel>(stem, read_json_file(api_file), std::move(paginators));
    } catch (...) {
      entry->error = std::current_exception();
    }
  });
  if (entry->error) std::rethrow_exception(entry->error);
  return *entry->model;
}

std::string ServiceModel::protocol() const { return text_or_empty(metadata_, "protocol"); }
std::string ServiceModel::endpoint_prefix() const { return text_or_empty(metadata_, "endpointPrefix"); }
std::string ServiceModel::signing_name() const {
  std::string name = text_or_empty(metadata_, "signingName");
  return name.empty() ? endpoint_prefix() : name;
}
std::string ServiceModel::api_version() const { return text_or_empty(metadata_, "apiVersion"); }
std::string ServiceModel::json_version() const {
  std::string v = text_or_empty(metadata_, "jsonVersion");
  return v.empty() ? "1.0" : v;
}
std::string ServiceModel::target_prefix() const { return text_or_empty(metadata_, "targetPrefix"); }
std::optional<std::string> ServiceModel::global_endpoint() const {
  std::string g = text_or_empty(metadata_, "globalEndpoint");
  if (g.empty()) return std::nullopt;
  return g;
}

const OperationModel* ServiceModel::operation(const std::string& python_name) const {
  auto it = by_python_name_.find(python_name);
  return it == by_python_name_.end() ? nullptr : &operations_[it->second];
}

const OperationModel* ServiceModel::operation_by_name(const std::string& name) const {
  auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : &operations_[it->second];
}

std::vector<std::string> ServiceModel::operation_names() const {
  std::vector<std::string> names;
  names.reserve(operations_.size());
  for (const auto& op : operations_) names.push_back(op.python_name);
  return names;
}

const Json& ServiceModel::shape(const std::string& name) const {
  auto it = shape_index_.find(name);
  if (it == shape_index_.end())
    throw std::out_of_range("Shape '" + name + "' is not in the " + service_name_ + " model");
  return *it->second;
}

const Json* ServiceModel::resolve_ref(const Json& ref) const {
  const Json* node = &ref;
  // Named shapes refer to other names at most a few levels deep; the bound
  // keeps a malformed model from looping.
  for (int depth = 0; depth < 16; ++depth) {
    if (!node->is_object()) return nullptr;
    auto named = node->find("shape");
    if (named == node->end() || !named->is_string()) return node;
    auto it = shape_index_.find(named->get<std::string>());
    if (it == shape_index_.end()) return nullptr;
    node = it->second;
  }
  return nullptr;
}

bool ServiceModel::can_paginate(const std::string& python_name) const {
  return paginator(python_name).has_value();
}

std::optional<PaginatorSpec> ServiceModel::paginator(const std::string& python_name) const {
  const OperationModel* op = operation(python_name);
  if (!op) return std::nullopt;
  auto pages = paginators_.find("pagination");
  if (pages == paginators_.end() || !pages->is_object()) return std::nullopt;
  auto entry = pages->find(op->name);
  if (entry == pages->end() || !entry->is_object()) return std::nullopt;
  PaginatorSpec spec;
  spec.input_tokens = one_or_many(*entry, "input_token");
  spec.output_tokens = one_or_many(*entry, "output_token");
  spec.result_keys = one_or_many(*entry, "result_key");
  if (auto more = text_or_empty(*entry, "more_results"); !more.empty()) spec.more_results = more;
  if (auto limit = text_or_empty(*entry, "limit_key"); !limit.empty()) spec.limit_key = limit;
  if (spec.result_keys.empty() && op->output) {
    // Some entries (ListAccounts, ListSecrets) name no result key: the one
    // list member of the reply besides the tokens is what pages.
    std::vector<std::string> lists;
    const Json* out = resolve_ref(*op->output);
    if (out && out->contains("members") && out->at("members").is_object()) {
      const Json& members = out->at("members");
      for (auto it = members.begin(); it != members.end(); ++it) {
        const Json* member = resolve_ref(it.value());
        if (!member || member->value("type", std::string()) != "list") continue;
        if (std::find(spec.output_tokens.begin(), spec.output_tokens.end(), it.key()) !=
            spec.output_tokens.end())
          continue;
        lists.push_back(it.key());
      }
    }
    if (lists.size() == 1) spec.result_keys = std::move(lists);
  }
  // Entries without tokens (DescribeAddresses) page once: one reply holds everything.
  if (spec.input_tokens.size() != spec.output_tokens.size()) return std::nullopt;
  return spec;
}

std::string xform_name(const std::string& name) {
  if (name.find('_') != std::string::npos) return name;
  // Names the general rule splits wrongly.
  static const std::map<std::string, std::string> special = {
      {"CreateCachediSCSIVolume", "create_cached_iscsi_volume"},
      {"DescribeCachediSCSIVolumes", "describe_cached_iscsi_volumes"},
      {"DescribeStorediSCSIVolumes", "describe_stored_iscsi_volumes"},
      {"CreateStorediSCSIVolume", "create_stored_iscsi_volume"},
      {"ListHITsForQualificationType", "list_hits_for_qualification_type"},
      {"ExecutePartiQLStatement", "execute_partiql_statement"},
      {"ExecutePartiQLTransaction", "execute_partiql_transaction"},
      {"ExecutePartiQLBatch", "execute_partiql_batch"},
  };
  if (auto it = special.find(name); it != special.end()) return it->second;

  static const std::regex plural_acronym("[A-Z]{2,}s$");
  static const std::regex first_cap("(.)([A-Z][a-z]+)");
  static const std::regex end_cap("([a-z0-9])([A-Z])");
  std::string work = name;
  std::smatch m;
  if (std::regex_search(work, m, plural_acronym)) {
    // "ListARNs" -> "List_arns".
    std::string tail = m.str();
    for (auto& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    work = work.substr(0, work.size() - tail.size()) + "_" + tail;
  }
  work = std::regex_replace(work, first_cap, "$1_$2");
  work = std::regex_replace(work, end_cap, "$1_$2");
  for (auto& c : work) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return work;
}

std::string model_file_stem(const std::string& service_name) {
  static const std::map<std::string, std::string> aliases = {
      {"cloudwatch", "monitoring"},
      {"elbv2", "elasticloadbalancingv2"},
      {"elb", "elasticloadbalancing"},
  };
  auto it = aliases.find(service_name);
  return it == aliases.end() ? service_name : it->second;
}

std::string models_directory() {
  if (const char* env = std::getenv("CORVANE_AWS_MODELS"); env && *env) return env;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const fs::path installed = exe.parent_path().parent_path() / "share" / "corvane" / "aws-models";
    if (fs::is_directory(installed, ec)) return installed.string();
  }
  return CORVANE_AWS_MODELS_BUILD_DIR;
}

}  // namespace corvane::aws::sdk
