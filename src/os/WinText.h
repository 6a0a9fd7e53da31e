// Helpers of the Win32 implementation files: UTF-8 <-> UTF-16 at the API boundary, system
// messages, folders only the current user may enter. Only Win32 files include it.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

namespace cm {

// Converts UTF-8 text to UTF-16 for a W function; invalid bytes become U+FFFD.
std::wstring Widen(std::string_view text);

// Converts UTF-16 text from a W function to UTF-8; a lone surrogate becomes U+FFFD.
std::string Narrow(std::wstring_view text);

// Returns the text of a zero-terminated buffer up to its first zero, as UTF-8.
std::string NarrowZ(const wchar_t* buffer, size_t capacity);

// Returns the system's own description of an error code, without its line break.
std::string SystemMessage(DWORD code);

// Security attributes whose DACL grants the current user alone full control, inheriting
// nothing from the parent folder. Ready is false when the token could not be read.
class TOwnerOnlySecurity {
 public:
  TOwnerOnlySecurity();
  ~TOwnerOnlySecurity();
  TOwnerOnlySecurity(const TOwnerOnlySecurity&) = delete;
  TOwnerOnlySecurity& operator=(const TOwnerOnlySecurity&) = delete;

  // Returns true when the file or folder's owner is the current user.
  bool OwnsPath(const std::wstring& path) const;

  bool Ready = false;
  SECURITY_ATTRIBUTES Attr{};
  PSID UserSid = nullptr;

 private:
  std::vector<BYTE> User;
  PACL Acl = nullptr;
  SECURITY_DESCRIPTOR Sd{};
};

}  // namespace cm
