// Reading a large scan file without holding its text, a JSON tree of all of
// it and the findings at the same time.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "corvane/base/json.h"
#include "corvane/output/manifest.h"

namespace corvane::output {

// The envelope ScanEnvelope::from_dict(parse_json(<file text>), verify) would
// give for the scan file at `path`, read in one pass: the findings are built
// one by one from their own part of the file, which is let go behind the
// reader. `accept`, when given, sees the envelope object's members other
// than "findings" before the envelope is made and may refuse them.
//
// Returns nothing, having thrown nothing, whenever it cannot give that same
// envelope for sure: a file that cannot be mapped (missing, empty, not a
// regular file), malformed or too deeply nested JSON, a document from_dict
// refuses, a member `accept` refuses, a duplicate "findings" member. The
// caller then reads the file as before, which gives the exact error texts.
std::optional<ScanEnvelope> read_scan_file(const std::filesystem::path& path, bool verify,
                                           const std::function<bool(const Json& members)>& accept = {});

}  // namespace corvane::output
