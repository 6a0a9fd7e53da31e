// UTF-8 <-> UTF-16 at the Win32 API boundary; only the Win32 implementation files include it.
#pragma once

#include <string>
#include <string_view>

namespace cm {

// Converts UTF-8 text to UTF-16 for a W function; invalid bytes become U+FFFD.
std::wstring Widen(std::string_view text);

// Converts UTF-16 text from a W function to UTF-8; a lone surrogate becomes U+FFFD.
std::string Narrow(std::wstring_view text);

// Returns the text of a zero-terminated buffer up to its first zero, as UTF-8.
std::string NarrowZ(const wchar_t* buffer, size_t capacity);

}  // namespace cm
