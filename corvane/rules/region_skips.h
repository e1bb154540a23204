// The resources one rule run skips in one region, warned about together: a
// read that fails the same way for many resources (a permission the whole
// region lacks, throttling) gives one warning naming the reason and the
// count instead of one per resource. Header-only.
#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "corvane/base/log.h"
#include "corvane/core/base_rule.h"
#include "corvane/rules/rule_helpers.h"

namespace corvane::rules {

// Belongs to one scan call; not shared between threads.
class RegionSkips {
 public:
  // `noun` names the resources in the grouped warning ("tables").
  RegionSkips(const ScanOptions& options, spdlog::logger& logger, std::string rule_id, std::string region,
              std::string noun)
      : options_(options),
        logger_(logger),
        rule_id_(std::move(rule_id)),
        region_(std::move(region)),
        noun_(std::move(noun)) {}

  RegionSkips(const RegionSkips&) = delete;
  RegionSkips& operator=(const RegionSkips&) = delete;

  // Warns about what report() has not yet warned about, also when the scan
  // ends with an error.
  ~RegionSkips() {
    try {
      report();
    } catch (...) {
    }
  }

  // Records the skip in the run's skipped resources at once; its warning
  // waits for report().
  void add(const std::string& resource_id, const std::string& reason) {
    if (options_.skipped != nullptr) options_.skipped->add(resource_id, reason);
    for (auto& group : groups_) {
      if (group.reason == reason) {
        group.resources.push_back(resource_id);
        return;
      }
    }
    groups_.push_back({reason, {resource_id}});
  }

  // One warning per distinct reason, in first-seen order: a reason of one
  // resource as skip_resource words it; of several, "skipped <n> <noun>
  // (<first ids>, ...)". Each skip is warned about once.
  void report() {
    for (const auto& group : groups_) {
      std::string what = group.resources.front();
      if (group.resources.size() > 1) {
        what = std::to_string(group.resources.size()) + " " + noun_ + " (";
        for (std::size_t i = 0; i < group.resources.size() && i < kNamed; ++i)
          what += (i ? ", " : "") + group.resources[i];
        if (group.resources.size() > kNamed) what += ", ...";
        what += ")";
      }
      warn_skipped(options_, logger_, rule_id_, region_, what, group.reason);
    }
    groups_.clear();
  }

 private:
  // How many ids a grouped warning names; all of them are in the skipped record.
  static constexpr std::size_t kNamed = 5;

  struct Group {
    std::string reason;
    std::vector<std::string> resources;
  };

  const ScanOptions& options_;
  spdlog::logger& logger_;
  std::string rule_id_;
  std::string region_;
  std::string noun_;
  std::vector<Group> groups_;
};

}  // namespace corvane::rules
