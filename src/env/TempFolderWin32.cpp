// Windows temporary folder of the user: a private folder below the system's temporary path.
#include <string>

#include "env/SpecialFolders.h"
#include "os/SysCallsWin32.h"

namespace cm {

namespace {

// The system's temporary path with its delimiter; empty when it cannot be read.
std::wstring TempBase() {
  wchar_t buf[MAX_PATH + 1];
  DWORD n = sys::GetTempPathW(MAX_PATH + 1, buf);
  if (n == 0 || n > MAX_PATH) return {};
  std::wstring base(buf, n);
  if (base.back() != L'\\') base += L'\\';
  return base;
}

}  // namespace

std::string TempFolder() {
  std::wstring base = TempBase();
  if (base.empty()) return {};

  // TMP may name a folder that other users share: the folder is named after our SID, made
  // with a DACL for us alone, and must be a real folder that we own (not a link to elsewhere).
  TOwnerOnlySecurity security;
  wchar_t* sid = nullptr;
  if (!security.Ready || !sys::ConvertSidToStringSidW(security.UserSid, &sid)) return {};
  std::wstring dir = base + L"cryptmend-" + sid;
  LocalFree(sid);
  if (!sys::CreateDirectoryW(dir.c_str(), &security.Attr) &&
      GetLastError() != ERROR_ALREADY_EXISTS) {
    return {};
  }
  DWORD attr = sys::GetFileAttributesW(dir.c_str());
  if (attr == INVALID_FILE_ATTRIBUTES || !(attr & FILE_ATTRIBUTE_DIRECTORY) ||
      (attr & FILE_ATTRIBUTE_REPARSE_POINT) || !security.OwnsPath(dir)) {
    return {};
  }
  return Narrow(dir) + '\\';
}

std::string SystemTempFolder() { return Narrow(TempBase()); }

}  // namespace cm
