// What a reader sees of a report, for tests that look at it as a reader
// does: a PDF's text page by page (poppler's pdftotext) and an HTML page's
// live document (headless Chromium's --dump-dom). Absent when the tool is
// not installed (scripts/setup.sh --tests installs both).
#pragma once

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/run_program.h"
#include "tests/support/text.h"

namespace corvane::testing {

inline constexpr const char* kPdfToText = "/usr/bin/pdftotext";
inline constexpr const char* kChromiumProgram = "/usr/bin/chromium";

// The text of each page of `pdf`, in page order.
inline std::optional<std::vector<std::string>> pdf_page_texts(const std::filesystem::path& pdf,
                                                              const std::filesystem::path& home) {
  if (::access(kPdfToText, X_OK) != 0) return std::nullopt;
  const auto run = run_program(kPdfToText, {pdf.string(), "-"}, {"HOME=" + home.string(), "PATH=/usr/bin:/bin"});
  if (run.status != 0) return std::vector<std::string>{};
  // pdftotext ends every page with a form feed.
  return lines_of(run.out, "\f");
}

// The live document of the page at `address` after its scripts ran, with no
// request leaving the machine; `home` holds Chromium's profile.
inline std::optional<std::string> live_document(const std::string& address, const std::filesystem::path& home) {
  if (::access(kChromiumProgram, X_OK) != 0) return std::nullopt;
  const auto run = run_program(
      kChromiumProgram,
      {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
       "--disable-background-networking", "--disable-component-update", "--disable-sync",
       "--user-data-dir=" + (home / "chromium-profile").string(), "--host-resolver-rules=MAP * ~NOTFOUND",
       "--virtual-time-budget=5000", "--dump-dom", address},
      {"HOME=" + home.string(), "PATH=/usr/bin:/bin"});
  return run.status == 0 ? run.out : std::string();
}

}  // namespace corvane::testing
