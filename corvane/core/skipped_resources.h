// What one rule run could not judge. A rule records each resource it skips
// because a read, a probe or the record itself failed, and each read that
// failed for a resource it still reported (a dependency probe, a price or
// tag read the finding can stand without); the per-account scanner turns a
// non-empty record into the run's failed-rules entry, so a partial result is
// never mistaken for a complete one.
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

  // A read that failed for `resource_id`, which was reported all the same.
  void add_failed_read(std::string resource_id, std::string reason) {
    std::lock_guard lock(mutex_);
    failed_reads_.push_back({std::move(resource_id), std::move(reason)});
  }

  std::vector<SkippedResource> items() const {
    std::lock_guard lock(mutex_);
    return items_;
  }

  std::vector<SkippedResource> failed_reads() const {
    std::lock_guard lock(mutex_);
    return failed_reads_;
  }

  bool empty() const {
    std::lock_guard lock(mutex_);
    return items_.empty() && failed_reads_.empty();
  }

  // "2 resource(s) skipped: DescribeImages failed (Throttling)"; distinct
  // reasons in first-seen order, joined by "; ". Failed reads of reported
  // resources follow, naming them: "1 reported resource(s) with a failed
  // read: DescribeRouteTables failed (Throttling) (nat-0abc)". Empty when
  // nothing was recorded.
  std::string summary() const {
    std::lock_guard lock(mutex_);
    std::string text;
    if (!items_.empty()) {
      std::vector<std::string> reasons;
      for (const auto& item : items_) {
        bool seen = false;
        for (const auto& r : reasons) seen = seen || r == item.reason;
        if (!seen) reasons.push_back(item.reason);
      }
      text = std::to_string(items_.size()) + " resource(s) skipped: ";
      for (std::size_t i = 0; i < reasons.size(); ++i) text += (i ? "; " : "") + reasons[i];
    }
    if (!failed_reads_.empty()) {
      if (!text.empty()) text += "; ";
      text += std::to_string(failed_reads_.size()) + " reported resource(s) with a failed read: ";
      for (std::size_t i = 0; i < failed_reads_.size() && i < kNamedReads; ++i)
        text += (i ? "; " : "") + failed_reads_[i].reason + " (" + failed_reads_[i].resource_id + ")";
      if (failed_reads_.size() > kNamedReads) text += "; ...";
    }
    return text;
  }

 private:
  // How many failed reads the summary names; all of them stay recorded.
  static constexpr std::size_t kNamedReads = 5;

  mutable std::mutex mutex_;
  std::vector<SkippedResource> items_;
  std::vector<SkippedResource> failed_reads_;
};

}  // namespace corvane
