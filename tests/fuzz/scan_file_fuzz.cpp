// Fuzz target: a saved scan file read back as an envelope, checksum verified.
// Bad files end in the loader's documented errors; anything else is a finding.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "corvane/base/errors.h"
#include "corvane/base/json.h"
#include "corvane/output/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    corvane::output::ScanEnvelope::from_dict(corvane::parse_json(text), /*verify=*/true);
  } catch (const corvane::Json::exception&) {
  } catch (const corvane::KeyError&) {
  } catch (const corvane::ValueError&) {
  } catch (const corvane::TypeError&) {
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
