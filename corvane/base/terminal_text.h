// Outside text (AWS replies, saved scan files, the model service) made safe
// to show on a terminal.
#pragma once

#include <string>
#include <string_view>

namespace corvane {

// `text` without what a terminal would act on instead of showing: escape
// sequences whole (CSI "ESC [ ... final", and OSC, DCS, SOS, PM and APC
// strings up to BEL or "ESC \"; any other ESC with the character after it),
// the other C0 controls except line feed and tab, DEL, the C1 controls
// (U+0080 to U+009F) and bytes that are not UTF-8. Everything else is kept
// as it is. Pure and thread-safe.
std::string without_control_characters(std::string_view text);

// `text` with the same characters written out instead of removed, as JSON
// writes them: "\u001b" for ESC (and each other C0 control except line feed
// and tab, DEL and the C1 controls), "\xNN" for a byte that is not UTF-8.
// For data shown on a terminal that must still say what it holds. Pure and
// thread-safe.
std::string with_control_characters_escaped(std::string_view text);

}  // namespace corvane
