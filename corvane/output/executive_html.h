// The executive report as one HTML page: the envelope and the narrative
// reduced to seventeen template values and rendered with
// "executive_report.html.j2" from the templates directory.
#pragma once

#include <optional>
#include <string>

#include "corvane/base/json.h"
#include "corvane/output/manifest.h"
#include "corvane/output/narrative.h"

namespace corvane::output::boardbook {

// The template's seventeen values, in order. Pure.
Json executive_html_context(const ScanEnvelope& envelope, const ExecutiveNarrative& narrative);

// The page. Without a narrative, the deterministic one of the envelope.
// Throws templates::TemplateNotFound before reading the envelope when the
// template is missing, templates::TemplateError when rendering fails.
std::string generate_executive_html(const ScanEnvelope& envelope,
                                    const std::optional<ExecutiveNarrative>& narrative = std::nullopt);

}  // namespace corvane::output::boardbook
