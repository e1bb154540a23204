#include "corvane/providers/aws/sdk/client.h"

#include <optional>
#include <string_view>

#include "corvane/base/text.h"

namespace corvane::aws::sdk {

namespace {

std::vector<std::string> split(const std::string& text, const std::string& sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const auto at = text.find(sep, start);
    parts.push_back(trim(
        std::string_view(text).substr(start, at == std::string::npos ? std::string::npos : at - start), " "));
    if (at == std::string::npos) return parts;
    start = at + sep.size();
  }
}

bool truthy(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return true;
}

Json search_path(const Json& page, const std::string& path) {
  const Json* node = &page;
  for (const auto& segment : split(path, ".")) {
    std::string name = segment;
    std::vector<long long> indexes;
    if (auto bracket = segment.find('['); bracket != std::string::npos) {
      name = segment.substr(0, bracket);
      std::size_t pos = bracket;
      while (pos < segment.size() && segment[pos] == '[') {
        const auto close = segment.find(']', pos);
        if (close == std::string::npos) return nullptr;
        indexes.push_back(std::stoll(segment.substr(pos + 1, close - pos - 1)));
        pos = close + 1;
      }
    }
    if (!name.empty()) {
      if (!node->is_object()) return nullptr;
      auto it = node->find(name);
      if (it == node->end()) return nullptr;
      node = &*it;
    }
    for (long long index : indexes) {
      if (!node->is_array()) return nullptr;
      const long long size = static_cast<long long>(node->size());
      if (index < 0) index += size;
      if (index < 0 || index >= size) return nullptr;
      node = &(*node)[static_cast<std::size_t>(index)];
    }
  }
  return *node;
}

// Sets (creating objects on the way) or erases a dotted member path.
void set_path(Json& root, const std::string& path, Json value) {
  Json* node = &root;
  const auto parts = split(path, ".");
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (!node->is_object()) return;
    node = &(*node)[parts[i]];
    if (node->is_null()) *node = Json::object();
  }
  if (node->is_object()) (*node)[parts.back()] = std::move(value);
}

void erase_path(Json& root, const std::string& path) {
  Json* node = &root;
  const auto parts = split(path, ".");
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (!node->is_object() || !node->contains(parts[i])) return;
    node = &(*node)[parts[i]];
  }
  if (node->is_object()) node->erase(parts.back());
}

}  // namespace

Json search_page(const Json& page, const std::string& expression) {
  for (const auto& alternative : split(expression, "||")) {
    Json v = search_path(page, alternative);
    if (truthy(v)) return v;
  }
  return nullptr;
}

Paginator::Paginator(Client& client, std::string operation, Json params, PaginatorSpec spec)
    : client_(&client), operation_(std::move(operation)), params_(std::move(params)), spec_(std::move(spec)) {
  if (params_.is_null()) params_ = Json::object();
  auto config = params_.find("PaginationConfig");
  if (config == params_.end()) return;
  const Json cfg = *config;
  params_.erase("PaginationConfig");
  if (!cfg.is_object()) return;
  if (auto size = cfg.find("PageSize"); size != cfg.end() && spec_.limit_key)
    params_[*spec_.limit_key] = *size;
  if (auto start = cfg.find("StartingToken");
      start != cfg.end() && start->is_string() && !spec_.input_tokens.empty())
    params_[spec_.input_tokens.front()] = *start;
  if (auto max = cfg.find("MaxItems"); max != cfg.end() && max->is_number_integer())
    max_items_ = max->get<long long>();
}

Paginator::iterator Paginator::begin() { return iterator(this); }

Paginator::iterator::iterator(Paginator* owner)
    : owner_(owner), next_params_(owner->params_), done_(false), items_left_(owner->max_items_) {
  fetch();
}

void Paginator::iterator::fetch() {
  const PaginatorSpec& spec = owner_->spec_;
  const Json sent = std::move(next_params_);
  next_params_ = nullptr;
  if (pages_ == 0) {
    // A StartingToken counts as sent: a reply naming it again is a loop.
    Json tokens = Json::array();
    for (const auto& input : spec.input_tokens)
      tokens.push_back(sent.is_object() && sent.contains(input) ? sent[input] : Json());
    tokens_sent_.insert(compact_dumps(tokens));
  }
  ++pages_;
  page_ = owner_->client_->call(owner_->operation_, sent);

  if (items_left_ >= 0 && !spec.result_keys.empty()) {
    // Cut the page down to what MaxItems still allows, and stop there.
    Json items = search_page(page_, spec.result_keys.front());
    if (items.is_array()) {
      if (static_cast<long long>(items.size()) >= items_left_) {
        items.erase(items.begin() + items_left_, items.end());
        set_path(page_, spec.result_keys.front(), std::move(items));
        items_left_ = 0;
        return;
      }
      items_left_ -= static_cast<long long>(items.size());
    }
  }

  if (spec.more_results && !truthy(search_page(page_, *spec.more_results))) return;
  Json next = owner_->params_;
  Json tokens = Json::array();
  bool any = false;
  for (std::size_t i = 0; i < spec.output_tokens.size() && i < spec.input_tokens.size(); ++i) {
    Json token = search_page(page_, spec.output_tokens[i]);
    const std::string& input = spec.input_tokens[i];
    tokens.push_back(token);
    if (token.is_null()) {
      next.erase(input);
    } else {
      any = true;
      next[input] = std::move(token);
    }
  }
  if (!any) return;
  if (!tokens_sent_.insert(compact_dumps(tokens)).second || pages_ >= kMaxPages) throw loop_error();
  next_params_ = std::move(next);
}

PaginationError Paginator::iterator::loop_error() const {
  const std::string& name = owner_->spec_.operation_name;
  return PaginationError(name.empty() ? owner_->operation_ : name);
}

Paginator::iterator& Paginator::iterator::operator++() {
  if (next_params_.is_null()) {
    done_ = true;
    page_ = nullptr;
  } else {
    fetch();
  }
  return *this;
}

Json Paginator::build_full_result() {
  // A result key no page carried stays absent (ListObjectsV2 without a
  // delimiter has no CommonPrefixes), as the Python SDK leaves it.
  std::vector<std::optional<Json>> lists(spec_.result_keys.size());
  Json result = Json::object();
  for (const Json& page : *this) {
    for (std::size_t i = 0; i < spec_.result_keys.size(); ++i) {
      // Not search_page: an empty list is still the key being there.
      Json items = search_path(page, spec_.result_keys[i]);
      if (!items.is_array()) continue;
      if (!lists[i]) lists[i] = Json::array();
      for (auto& item : items) lists[i]->push_back(std::move(item));
    }
    if (page.is_object())
      for (auto it = page.begin(); it != page.end(); ++it) result[it.key()] = it.value();
  }
  for (std::size_t i = 0; i < spec_.result_keys.size(); ++i)
    if (lists[i]) set_path(result, spec_.result_keys[i], std::move(*lists[i]));
  for (const auto& expression : spec_.output_tokens)
    for (const auto& alternative : split(expression, "||"))
      if (alternative.find('[') == std::string::npos) erase_path(result, alternative);
  return result;
}

}  // namespace corvane::aws::sdk
