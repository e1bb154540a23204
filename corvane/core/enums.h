// The text-valued enumerations of a finding and the finding class.
//
// Every enumeration is written and compared by its value text; a member is
// made from a text by exact, case-sensitive match. None carries an order:
// components that rank levels keep their own tables.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {

enum class Cloud { AWS, AZURE, GCP };
enum class Category {
  ORPHANED,
  IDLE,
  OVERPROVISIONED,
  COMMITMENT_MISMATCH,
  SCHEDULE_BLINDNESS,
  MODERNIZATION
};
enum class Confidence { LOW, MEDIUM, HIGH };
enum class BlastRadiusLevel { LOW, MEDIUM, HIGH };
enum class DriftStatus { NEW, RECURRING, RESOLVED };
enum class OwnershipSignal { OWNED, UNOWNED, UNKNOWN };
enum class PriorityLabel { P1, P2, P3, P4 };

// EnumInfo<E>::name is the enumeration's name (used in error texts);
// EnumInfo<E>::members lists (member, value text) in declaration order.
template <class E>
struct EnumInfo;

template <>
struct EnumInfo<Cloud> {
  static constexpr std::string_view name = "Cloud";
  static constexpr std::array<std::pair<Cloud, std::string_view>, 3> members{
      {{Cloud::AWS, "aws"}, {Cloud::AZURE, "azure"}, {Cloud::GCP, "gcp"}}};
};
template <>
struct EnumInfo<Category> {
  static constexpr std::string_view name = "Category";
  static constexpr std::array<std::pair<Category, std::string_view>, 6> members{
      {{Category::ORPHANED, "orphaned"},
       {Category::IDLE, "idle"},
       {Category::OVERPROVISIONED, "overprovisioned"},
       {Category::COMMITMENT_MISMATCH, "commitment_mismatch"},
       {Category::SCHEDULE_BLINDNESS, "schedule_blindness"},
       {Category::MODERNIZATION, "modernization"}}};
};
template <>
struct EnumInfo<Confidence> {
  static constexpr std::string_view name = "Confidence";
  static constexpr std::array<std::pair<Confidence, std::string_view>, 3> members{
      {{Confidence::LOW, "LOW"}, {Confidence::MEDIUM, "MEDIUM"}, {Confidence::HIGH, "HIGH"}}};
};
template <>
struct EnumInfo<BlastRadiusLevel> {
  static constexpr std::string_view name = "BlastRadiusLevel";
  static constexpr std::array<std::pair<BlastRadiusLevel, std::string_view>, 3> members{
      {{BlastRadiusLevel::LOW, "LOW"},
       {BlastRadiusLevel::MEDIUM, "MEDIUM"},
       {BlastRadiusLevel::HIGH, "HIGH"}}};
};
template <>
struct EnumInfo<DriftStatus> {
  static constexpr std::string_view name = "DriftStatus";
  static constexpr std::array<std::pair<DriftStatus, std::string_view>, 3> members{
      {{DriftStatus::NEW, "NEW"},
       {DriftStatus::RECURRING, "RECURRING"},
       {DriftStatus::RESOLVED, "RESOLVED"}}};
};
template <>
struct EnumInfo<OwnershipSignal> {
  static constexpr std::string_view name = "OwnershipSignal";
  static constexpr std::array<std::pair<OwnershipSignal, std::string_view>, 3> members{
      {{OwnershipSignal::OWNED, "OWNED"},
       {OwnershipSignal::UNOWNED, "UNOWNED"},
       {OwnershipSignal::UNKNOWN, "UNKNOWN"}}};
};
template <>
struct EnumInfo<PriorityLabel> {
  static constexpr std::string_view name = "PriorityLabel";
  static constexpr std::array<std::pair<PriorityLabel, std::string_view>, 4> members{
      {{PriorityLabel::P1, "P1"},
       {PriorityLabel::P2, "P2"},
       {PriorityLabel::P3, "P3"},
       {PriorityLabel::P4, "P4"}}};
};

// The value text of a member.
template <class E>
constexpr std::string_view to_text(E member) {
  for (const auto& [m, text] : EnumInfo<E>::members) {
    if (m == member) return text;
  }
  return {};
}

// The member whose value is exactly `text`, if any.
template <class E>
constexpr std::optional<E> find_member(std::string_view text) {
  for (const auto& [m, value] : EnumInfo<E>::members) {
    if (value == text) return m;
  }
  return std::nullopt;
}

// Throws ValueError "'<text>' is not a valid <Enumeration>".
[[noreturn]] void throw_invalid_enum_value(std::string_view text, std::string_view enum_name);

// The member whose value is exactly `text`; throws ValueError naming the text
// and the enumeration otherwise (wrong case included).
template <class E>
E from_text(std::string_view text) {
  if (auto m = find_member<E>(text)) return *m;
  throw_invalid_enum_value(text, EnumInfo<E>::name);
}

// A field that holds either a member of E or a text, as enumeration fields of
// a finding may. A text equal to a member's value is that member; any other
// text is kept as given. Both forms compare, hash and serialise by text, so a
// member and its value text behave alike.
template <class E>
class EnumText {
 public:
  EnumText() = default;
  EnumText(E member) : member_(member) {}
  EnumText(std::string text) : member_(find_member<E>(text)) {
    if (!member_ && !text.empty()) other_ = std::make_unique<std::string>(std::move(text));
  }
  EnumText(std::string_view text) : EnumText(std::string(text)) {}
  EnumText(const char* text) : EnumText(std::string(text)) {}
  EnumText(const EnumText& other)
      : member_(other.member_),
        other_(other.other_ ? std::make_unique<std::string>(*other.other_) : nullptr) {}
  EnumText(EnumText&&) noexcept = default;
  EnumText& operator=(const EnumText& other) {
    if (this != &other) {
      member_ = other.member_;
      other_ = other.other_ ? std::make_unique<std::string>(*other.other_) : nullptr;
    }
    return *this;
  }
  EnumText& operator=(EnumText&&) noexcept = default;

  // The member's value text, or the stored text.
  const std::string& text() const {
    if (member_) return member_texts()[index_of(*member_)];
    static const std::string empty;
    return other_ ? *other_ : empty;
  }
  // The member, when the text is a member's value.
  std::optional<E> member() const { return member_; }
  bool is_member() const { return member_.has_value(); }

  friend bool operator==(const EnumText& a, const EnumText& b) { return a.text() == b.text(); }
  friend bool operator==(const EnumText& a, E b) { return a.text() == to_text(b); }
  friend bool operator==(const EnumText& a, std::string_view b) { return a.text() == b; }
  friend bool operator==(const EnumText& a, const char* b) { return a.text() == b; }
  friend bool operator==(const EnumText& a, const std::string& b) { return a.text() == b; }

 private:
  // A member's text is shared by every value holding it; only a text that is
  // no member's is stored, so a finding's six enumeration fields stay small.
  static const std::vector<std::string>& member_texts() {
    static const std::vector<std::string> texts = [] {
      std::vector<std::string> out;
      for (const auto& [m, text] : EnumInfo<E>::members) out.emplace_back(text);
      return out;
    }();
    return texts;
  }
  static std::size_t index_of(E member) {
    std::size_t i = 0;
    for (const auto& [m, text] : EnumInfo<E>::members) {
      if (m == member) return i;
      ++i;
    }
    return 0;
  }

  std::optional<E> member_;
  std::unique_ptr<std::string> other_;  // a text that is no member's value
};

using CloudValue = EnumText<Cloud>;
using CategoryValue = EnumText<Category>;
using ConfidenceValue = EnumText<Confidence>;
using BlastRadiusValue = EnumText<BlastRadiusLevel>;
using DriftStatusValue = EnumText<DriftStatus>;
using OwnershipValue = EnumText<OwnershipSignal>;

// Finding class texts: a cost-reduction finding or a cleanliness / security
// signal without direct savings.
inline constexpr std::string_view FINDING_CLASS_COST = "cost";
inline constexpr std::string_view FINDING_CLASS_HYGIENE = "hygiene";

// Rules whose findings are always hygiene, whatever their waste.
inline const std::set<std::string, std::less<>> HYGIENE_RULES_ALWAYS = {"AWS-SG-001", "AWS-BEDROCK-003"};
// Below this monthly waste (US dollars) a finding is hygiene.
inline constexpr double _HYGIENE_COST_CEILING = 1.0;

// "hygiene" for a rule of HYGIENE_RULES_ALWAYS, for an absent waste and for a
// waste below _HYGIENE_COST_CEILING; "cost" otherwise (1.0 is cost).
std::string classify_finding(std::string_view rule_id, std::optional<double> monthly_waste_usd);

}  // namespace corvane
