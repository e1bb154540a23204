/*
 * Keeps the category display table once, as an ordered list and as a map built from it on first
 * use. It answers lookups with two fallbacks for values outside the table.
 */
#include "corvane/core/category_names.h"

#include "corvane/base/text.h"

namespace corvane {

const std::vector<std::pair<std::string, std::string>>& category_display_names() {
  static const std::vector<std::pair<std::string, std::string>> kNames = {
      {"orphaned", "Orphaned Resources"},
      {"idle", "Idle Resources"},
      {"overprovisioned", "Overprovisioned Resources"},
      {"commitment_mismatch", "Commitment Mismatches"},
      {"schedule_blindness", "Schedule-Blind Resources"},
      {"modernization", "Modernization Opportunities"},
  };
  return kNames;
}

const std::map<std::string, std::string>& category_display_name_map() {
  // The map is built from the list on its first call, so both always hold the same pairs.
  static const std::map<std::string, std::string> kMap(category_display_names().begin(),
                                                        category_display_names().end());
  return kMap;
}

std::string category_display_name(std::string_view key) {
  const auto& names = category_display_name_map();
  // find needs a std::string because the map uses the default less, so each lookup copies the
  // view.
  const auto it = names.find(std::string(key));
  return it != names.end() ? it->second : title_label(key);
}

std::string category_name_or_value(std::string_view key) {
  const auto& names = category_display_name_map();
  const auto it = names.find(std::string(key));
  return it != names.end() ? it->second : std::string(key);
}

}  // namespace corvane
