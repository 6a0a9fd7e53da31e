// Expansion of folder placeholders ("%appdata%", "%progpath%", ...) in a path the user typed.
#pragma once

#include <string>

namespace cm {

// Returns path with every known placeholder replaced by its folder or name. Placeholders are
// matched without regard to case; a value is looked up only when its placeholder occurs; folder
// values lose one trailing delimiter; "%user%" and "%computer%" are removed; any other name in
// percent signs stays as typed. Never fails: a folder the system cannot supply is inserted as
// the empty text (or the look-up's own fall-back).
std::string ExpandPathPlaceholders(std::string path);

}  // namespace cm
