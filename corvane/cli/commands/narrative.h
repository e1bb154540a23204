// The executive narrative as the front end makes it: the deterministic one,
// or with --ai-narrative the model-written one, falling back to the
// deterministic one when the model fails.
#pragma once

#include <ostream>

#include "corvane/base/json.h"
#include "corvane/output/manifest.h"
#include "corvane/output/narrative.h"

namespace corvane::cli {

// With `ai`, asks the Messages API (key from ANTHROPIC_API_KEY, base URL from
// ANTHROPIC_BASE_URL); on any failure writes one warning line to `err` saying
// why (never the key) and returns the deterministic narrative instead.
// Either way a partial scan's narrative says so (output::tell_partial_scan).
output::ExecutiveNarrative make_narrative(const output::ScanEnvelope& envelope, bool ai, std::ostream& err);

}  // namespace corvane::cli
