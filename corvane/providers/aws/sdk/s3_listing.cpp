#include "corvane/providers/aws/sdk/s3_listing.h"

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "corvane/providers/aws/sdk/http.h"

namespace corvane::aws::sdk {
namespace {

struct EncodedMembers {
  std::vector<std::string> top;
  std::vector<std::pair<std::string, std::string>> nested;  // list member, then the member of each item
};

const EncodedMembers* encoded_members(const std::string& operation_name) {
  static const std::vector<std::pair<std::string, EncodedMembers>> kTable = {
      {"ListObjects",
       {{"Delimiter", "Marker", "NextMarker", "Prefix"},
        {{"Contents", "Key"}, {"CommonPrefixes", "Prefix"}}}},
      {"ListObjectsV2",
       {{"Delimiter", "Prefix", "StartAfter"}, {{"Contents", "Key"}, {"CommonPrefixes", "Prefix"}}}},
      {"ListObjectVersions",
       {{"KeyMarker", "NextKeyMarker", "Prefix", "Delimiter"},
        {{"Versions", "Key"}, {"DeleteMarkers", "Key"}, {"CommonPrefixes", "Prefix"}}}},
      {"ListMultipartUploads",
       {{"Delimiter", "KeyMarker", "NextKeyMarker", "Prefix"},
        {{"Uploads", "Key"}, {"CommonPrefixes", "Prefix"}}}},
  };
  for (const auto& [name, members] : kTable)
    if (name == operation_name) return &members;
  return nullptr;
}

void transform(const std::string& operation_name, Json& result,
               const std::function<std::string(const std::string&)>& change) {
  const EncodedMembers* members = encoded_members(operation_name);
  if (!members || !result.is_object()) return;
  const auto apply = [&](Json& holder, const std::string& name) {
    auto it = holder.find(name);
    if (it != holder.end() && it->is_string()) *it = change(it->get_ref<const std::string&>());
  };
  for (const auto& name : members->top) apply(result, name);
  for (const auto& [list, member] : members->nested) {
    auto items = result.find(list);
    if (items == result.end() || !items->is_array()) continue;
    for (Json& item : *items)
      if (item.is_object()) apply(item, member);
  }
}

}  // namespace

bool is_url_encodable_listing(const std::string& operation_name) {
  return encoded_members(operation_name) != nullptr;
}

void decode_listing(const std::string& operation_name, Json& result) {
  transform(operation_name, result, [](std::string text) {
    std::replace(text.begin(), text.end(), '+', ' ');
    return uri_decode(text);
  });
}

void encode_listing(const std::string& operation_name, Json& result) {
  transform(operation_name, result, [](const std::string& text) { return uri_encode(text); });
}

}  // namespace corvane::aws::sdk
