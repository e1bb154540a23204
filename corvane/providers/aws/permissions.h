// The IAM actions each detection rule needs, and the action groups of the
// optional features. Read-only data, safe to read from any thread once the
// library is loaded.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace corvane {

using PermissionList = std::vector<std::string>;

// An ordered map from rule id to its IAM actions, kept in declaration order.
class PermissionTable {
 public:
  using Entry = std::pair<std::string, PermissionList>;

  explicit PermissionTable(std::vector<Entry> entries);

  // The actions of `rule_id`. Throws KeyError naming the id when it has no
  // entry.
  const PermissionList& at(const std::string& rule_id) const;
  bool contains(const std::string& rule_id) const;
  // The rule ids, in table order.
  std::vector<std::string> keys() const;
  std::size_t size() const { return entries_.size(); }

  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
};

// Every rule's actions, keyed by the 49 rule ids. All are describe, list or
// get actions.
extern const PermissionTable RULE_PERMISSIONS;

// Groups the IAM policy generator adds for optional features.
extern const PermissionList COMMON_PERMISSIONS;
extern const PermissionList ORG_PERMISSIONS;
extern const PermissionList PRICING_PERMISSIONS;
extern const PermissionList CUR_PERMISSIONS;
// The S3 scan-history store: reads, writes and deletes its own objects.
extern const PermissionList BUCKETVAULT_PERMISSIONS;
extern const PermissionList INGESTION_PERMISSIONS;
extern const PermissionList TAGGING_PERMISSIONS;
extern const PermissionList BEDROCK_PERMISSIONS;

// What Cost Explorer requests cost, for the user.
extern const std::string SPENDLENS_CAVEAT;

}  // namespace corvane
