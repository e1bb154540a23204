// The declaration of one AWS call that a rule's scan makes, read by the
// dry-run planner without calling AWS.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace corvane {

// How often a declared call is made. The planner compares with kFixedCall
// only; any other text is planned as a per-resource call.
inline constexpr const char* kFixedCall = "fixed";
inline constexpr const char* kPerResourceCall = "per_resource";
inline constexpr const char* kPerResourceConditionalCall = "per_resource_conditional";

// Immutable once made: fields are read through accessors. Two descriptors are
// equal when all five fields are. Copyable and safe to share between threads.
class ApiCallDescriptor {
 public:
  // `service` is the SDK service name ("ec2", "ce"), `operation` the snake
  // case operation ("describe_volumes"). `fixed_count` is the number of calls
  // per run of the rule for one region and account, read only for the
  // "fixed" pattern. Throws ValueError when service or operation is empty or
  // fixed_count is negative.
  ApiCallDescriptor(std::string service, std::string operation, std::string call_pattern = kFixedCall,
                    std::int64_t fixed_count = 1, std::string note = "");

  const std::string& service() const { return service_; }
  const std::string& operation() const { return operation_; }
  const std::string& call_pattern() const { return call_pattern_; }
  std::int64_t fixed_count() const { return fixed_count_; }
  const std::string& note() const { return note_; }

  bool operator==(const ApiCallDescriptor&) const = default;

 private:
  std::string service_;
  std::string operation_;
  std::string call_pattern_;
  std::int64_t fixed_count_;
  std::string note_;
};

}  // namespace corvane
