// The remediation proposal a finding may carry. Nothing in the system runs
// its script, applies its Terraform or starts its workflow.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/base/json.h"

namespace corvane {

struct Remediation {
  bool safe_to_automate = false;
  bool requires_approval = true;
  std::optional<std::string> cli_script;
  std::optional<std::string> terraform;
  std::optional<std::string> openops;
  std::vector<std::string> preconditions;
  long long estimated_effort_minutes = 5;
  std::vector<std::string> rollback_steps;
  bool reversible = true;
  std::string risk_summary;

  // The ten keys in field order; an absent artifact is written as null.
  Json to_dict() const;

  // Reads the ten keys; other keys (the envelope's "explanation") are
  // ignored. Absent keys take the defaults above; a null artifact is none.
  // Throws KeyError naming "safe_to_automate" or "requires_approval" when
  // absent (the former first), TypeError when `data` is not an object or a
  // value has the wrong kind (the message names the key).
  static Remediation from_dict(const Json& data);

  friend bool operator==(const Remediation&, const Remediation&) = default;
};

// An optional Remediation kept on the heap. It reads like
// std::optional<Remediation>; a finding holds one, and a finding without a
// proposal then costs a pointer instead of a whole Remediation, which counts
// when a scan file of a hundred thousand findings is loaded.
class OptionalRemediation {
 public:
  OptionalRemediation() = default;
  OptionalRemediation(std::nullopt_t) {}
  OptionalRemediation(Remediation value) : value_(std::make_unique<Remediation>(std::move(value))) {}
  OptionalRemediation(const std::optional<Remediation>& value) {
    if (value) value_ = std::make_unique<Remediation>(*value);
  }
  OptionalRemediation(std::optional<Remediation>&& value) {
    if (value) value_ = std::make_unique<Remediation>(std::move(*value));
  }
  OptionalRemediation(const OptionalRemediation& other)
      : value_(other.value_ ? std::make_unique<Remediation>(*other.value_) : nullptr) {}
  OptionalRemediation(OptionalRemediation&&) noexcept = default;
  OptionalRemediation& operator=(const OptionalRemediation& other) {
    if (this != &other) value_ = other.value_ ? std::make_unique<Remediation>(*other.value_) : nullptr;
    return *this;
  }
  OptionalRemediation& operator=(OptionalRemediation&&) noexcept = default;

  bool has_value() const { return value_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  // Like std::optional: only when has_value().
  const Remediation& operator*() const { return *value_; }
  Remediation& operator*() { return *value_; }
  const Remediation* operator->() const { return value_.get(); }
  Remediation* operator->() { return value_.get(); }
  // Throws std::bad_optional_access when empty.
  const Remediation& value() const {
    if (!value_) throw std::bad_optional_access();
    return *value_;
  }
  void reset() { value_.reset(); }
  // A copy as std::optional, for code that takes one.
  operator std::optional<Remediation>() const {
    return value_ ? std::optional<Remediation>(*value_) : std::nullopt;
  }

  friend bool operator==(const OptionalRemediation& a, const OptionalRemediation& b) {
    return a.value_ && b.value_ ? *a.value_ == *b.value_ : a.value_ == b.value_;
  }
  friend bool operator==(const OptionalRemediation& a, std::nullopt_t) { return !a.value_; }

 private:
  std::unique_ptr<Remediation> value_;
};

}  // namespace corvane
