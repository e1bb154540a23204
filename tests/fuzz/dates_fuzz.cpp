// Fuzz target: every date reader, on text and on the input's bytes as an
// epoch number. Each either reads a date of years 1..9999 or throws
// std::invalid_argument.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "corvane/base/isotime.h"
#include "corvane/providers/aws/sdk/protocol/shape_walk.h"

namespace {

void check(corvane::TimePoint t) {
  if (t < corvane::kEarliestTime || t > corvane::kLatestTime) std::abort();
  // The writer reads back what it wrote.
  if (corvane::parse_iso(corvane::iso_format(t)) != t) std::abort();
}

template <typename Read>
void attempt(Read read) {
  try {
    check(read());
  } catch (const std::invalid_argument&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  attempt([&] { return corvane::parse_iso(text); });
  attempt([&] { return corvane::parse_rfc822(text); });
  attempt([&] { return corvane::aws::sdk::detail::to_time(corvane::Json(text)); });
  if (size >= sizeof(double)) {
    double number;
    std::memcpy(&number, data, sizeof number);
    attempt([&] { return corvane::from_epoch_seconds(number); });
    attempt([&] { return corvane::from_epoch_millis(number); });
    attempt([&] { return corvane::aws::sdk::detail::to_time(corvane::Json(number)); });
  }
  return 0;
}
