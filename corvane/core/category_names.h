// The one display name of each finding category. Every report, the
// narratives and the console show these; the dashboard's scan.js holds the
// same table, and a test keeps the two equal.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {

// Category value -> display name, in the categories' order.
const std::vector<std::pair<std::string, std::string>>& category_display_names();

// The same table as a map, for the reports' lookups.
const std::map<std::string, std::string>& category_display_name_map();

// The display name of category value `key`; a value outside the table reads
// as its words ("ec2_spot" -> "Ec2 Spot"), never as the raw key.
std::string category_display_name(std::string_view key);

// The display name of `key`; a value outside the table as it stands
// ("ec2_spot"), for the priority queues, which print it uncapitalised.
std::string category_name_or_value(std::string_view key);

}  // namespace corvane
