// The full HTML report: the envelope reduced to 21 template values and
// rendered with "report.html.j2" from the templates directory beside the
// report code.
#pragma once

#include <filesystem>
#include <map>
#include <ostream>
#include <string>

#include "corvane/base/json.h"
#include "corvane/output/manifest.h"
#include "corvane/output/templates/engine/engine.h"

namespace corvane::output::webbook {

// <report library folder>/corvane/templates.
extern const std::filesystem::path TEMPLATES_DIR;
extern const std::map<std::string, std::string>& _CATEGORY_LABELS;

// The template's 21 values, in order; `coverage_rules` as given. Pure.
Json html_report_context(const ScanEnvelope& envelope, const Json& coverage_rules);

// Owns its template environment (loader over TEMPLATES_DIR, autoescaping,
// `commafy`). One generator renders any number of reports, one at a time.
class HtmlReportGenerator {
 public:
  HtmlReportGenerator();

  // Writes the page of `envelope` to `out` as it renders, one finding's row
  // at a time. Loads the rule plug-ins for the coverage catalogue on first
  // use. Throws templates::TemplateNotFound before writing anything, or
  // templates::TemplateError, after which `out` holds the page up to the
  // failing tag.
  void write(const ScanEnvelope& envelope, std::ostream& out) const;

  // The page of `envelope` as one text; throws as write() does.
  std::string generate(const ScanEnvelope& envelope) const;

 private:
  templates::Environment _env;
};

}  // namespace corvane::output::webbook
