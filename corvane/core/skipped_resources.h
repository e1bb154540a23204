// What one rule run could not judge. A rule records each resource it skips
// because a read, a probe or the record itself failed; the per-account
// scanner turns a non-empty record into the run's failed-rules entry, so a
// partial result is never mistaken for a complete one.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace corvane {

struct SkippedResource {
  std::string resource_id;  // the id, or "#<position>" when even the id is missing
  std::string reason;       // "DescribeImages failed (Throttling)", "missing field 'CreateTime'"
};

// Header-only so plug-ins need link nothing more. Safe to share between
// threads: a rule may record from several at once.
class SkippedResources {
 public:
  void add(std::string resource_id, std::string reason) {
    std::lock_guard lock(mutex_);
    items_.push_back({std::move(resource_id), std::move(reason)});
  }

  std::vector<SkippedResource> items() const {
    std::lock_guard lock(mutex_);
    return items_;
  }

  bool empty() const {
    std::lock_guard lock(mutex_);
    return items_.empty();
  }

  // "2 resource(s) skipped: DescribeImages failed (Throttling)"; distinct
  // reasons in first-seen order, joined by "; ". Empty when nothing was skipped.
  std::string summary() const {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return "";
    std::vector<std::string> reasons;
    for (const auto& item : items_) {
      bool seen = false;
      for (const auto& r : reasons) seen = seen || r == item.reason;
      if (!seen) reasons.push_back(item.reason);
    }
    std::string text = std::to_string(items_.size()) + " resource(s) skipped: ";
    for (std::size_t i = 0; i < reasons.size(); ++i) text += (i ? "; " : "") + reasons[i];
    return text;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<SkippedResource> items_;
};

}  // namespace corvane
