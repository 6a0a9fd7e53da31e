// Windows test for a Thunderbird profile in use: a running Thunderbird holds parent.lock open
// without sharing, so it cannot be opened exclusively.
#include <string>

#include "os/SysCallsWin32.h"
#include "repair/ProfileLock.h"

namespace cm {
namespace {

bool ParentLockHeld(const std::filesystem::path& file) {
  DWORD attr = sys::GetFileAttributesW(file.c_str());
  if (attr == INVALID_FILE_ATTRIBUTES || (attr & FILE_ATTRIBUTE_DIRECTORY)) return false;
  sys::THandle h(sys::CreateFileW(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  if (h.Valid()) return false;
  DWORD err = GetLastError();
  return err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION;
}

}  // namespace

bool ProfileFolderLocked(const std::filesystem::path& dir) {
  return ParentLockHeld(dir / "parent.lock");
}

}  // namespace cm
