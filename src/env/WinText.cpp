// UTF-8 <-> UTF-16 conversions for the Win32 implementation files.
#include "env/WinText.h"

#include <windows.h>

namespace cm {

// Converts between UTF-8 and UTF-16 in two system calls, one without a buffer to learn the length
// and one to fill a string of that size.
std::wstring Widen(std::string_view text) {
  // The system call fails on a length of zero, so empty text returns here.
  if (text.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view text) {
  if (text.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                              nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

std::string NarrowZ(const wchar_t* buffer, size_t capacity) {
  // Stopping at capacity keeps the scan inside a buffer that holds no zero.
  size_t len = 0;
  while (len < capacity && buffer[len] != L'\0') ++len;
  return Narrow(std::wstring_view(buffer, len));
}

}  // namespace cm
