/*
 * Builds an ApiCallDescriptor and rejects an empty service, an empty operation or a negative fixed
 * count with a ValueError that names the call.
 */
#include "corvane/core/api_call.h"

#include "corvane/base/errors.h"

namespace corvane {

ApiCallDescriptor::ApiCallDescriptor(std::string service, std::string operation, std::string call_pattern,
                                     std::int64_t fixed_count, std::string note)
    : service_(std::move(service)),
      operation_(std::move(operation)),
      call_pattern_(std::move(call_pattern)),
      fixed_count_(fixed_count),
      note_(std::move(note)) {
  // The checks read the moved-in members, and the service is checked first so that the next
  // message can name it.
  if (service_.empty()) throw ValueError("ApiCallDescriptor needs a service name");
  if (operation_.empty())
    throw ValueError("ApiCallDescriptor of service '" + service_ + "' needs an operation");
  if (fixed_count_ < 0) {
    throw ValueError("ApiCallDescriptor " + service_ + "." + operation_ + " has a negative fixed_count");
  }
}

}  // namespace corvane
