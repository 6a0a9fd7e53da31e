// Windows test for a Thunderbird profile in use: a running Thunderbird holds parent.lock open
// without sharing, so it cannot be opened exclusively.
#include <windows.h>

#include <string>

#include "repair/ProfileLock.h"

namespace cm {
namespace {

bool ParentLockHeld(const std::filesystem::path& file) {
  DWORD attr = GetFileAttributesW(file.c_str());
  if (attr == INVALID_FILE_ATTRIBUTES || (attr & FILE_ATTRIBUTE_DIRECTORY)) return false;
  HANDLE h = CreateFileW(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    CloseHandle(h);
    return false;
  }
  DWORD err = GetLastError();
  return err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION;
}

}  // namespace

bool ProfileFolderLocked(const std::filesystem::path& dir) {
  return ParentLockHeld(dir / "parent.lock");
}

}  // namespace cm
