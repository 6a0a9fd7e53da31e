// Text from a message made safe to show: on a terminal, in a report or in the window.
#pragma once

#include <string>
#include <string_view>

namespace cm {

// Returns text with every control character written as \xNN: C0 controls but TAB, DEL, the C1
// controls (U+0080 to U+009F) and every byte that is not part of valid UTF-8 (the code point
// for a C1 control, the byte itself otherwise). Valid UTF-8 letters stay as they are. A sender
// chooses these texts (names, Subject, From): raw, they could retitle or clear a terminal.
std::string ControlsEscaped(std::string_view text);

}  // namespace cm
