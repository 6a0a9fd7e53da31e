// Path and file-name rules shared by every platform: joining a folder and a name, the names the
// Windows file system refuses, and names compared without regard to ASCII case.
#pragma once

#include <string>
#include <string_view>

namespace cm {

// Returns folder + name with the platform delimiter between them (added only when folder does
// not already end with one); the folder alone when name is empty, name alone when folder is.
std::string JoinPath(const std::string& folder, const std::string& name);

// Returns true when Windows would refuse name as a file name: empty, control bytes,
// < > : " / \ | ? *, a trailing dot or blank, or a device name (CON, PRN, AUX, NUL, COM1-9,
// LPT1-9, with or without an extension).
bool IsRefusedFileName(const std::string& name);

// Returns true when a and b are equal with ASCII letters compared without regard to case.
bool EqualsNoCase(std::string_view a, std::string_view b);

}  // namespace cm
