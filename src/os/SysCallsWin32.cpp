// The Win32 half of the system seam: the names of its table and what its error codes mean.
#include "os/SysCallsWin32.h"

#include "os/SysError.h"

namespace cm {

namespace sys::detail {

std::span<const std::string_view> TableNames() { return kCallNames; }

}  // namespace sys::detail

// The empty value -1 is INVALID_HANDLE_VALUE as a number; 0 (nullptr) holds nothing here either,
// though it is a valid descriptor on POSIX.
bool TNativeHandleTraits::Valid(intptr_t v) {
  return sys::THandleTraits::Valid(reinterpret_cast<HANDLE>(v));
}

// Closes through the table's CloseHandle, so an armed fault reaches these handles too; returns 0
// or the last error.
int TNativeHandleTraits::Close(intptr_t v) {
  return sys::THandleTraits::Close(reinterpret_cast<HANDLE>(v));
}

bool IsNameTooLong(int code) { return code == ERROR_FILENAME_EXCED_RANGE; }

TSysCodeKind KindOfSystemCode(int code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
      return TSysCodeKind::NotFound;
    case ERROR_PATH_NOT_FOUND:
      return TSysCodeKind::BadName;
    case ERROR_TOO_MANY_OPEN_FILES:
      return TSysCodeKind::TooManyOpen;
    case ERROR_ACCESS_DENIED:
      return TSysCodeKind::Denied;
    case ERROR_NO_UNICODE_TRANSLATION:
      return TSysCodeKind::NoMapping;
    // What LockFileEx reports when asked not to wait for a range someone else holds; a sharing
    // violation falls to Other.
    case ERROR_LOCK_VIOLATION:
      return TSysCodeKind::Busy;
    default:
      return TSysCodeKind::Other;
  }
}

std::string SystemDescription(int code) { return SystemMessage(static_cast<DWORD>(code)); }

TSysError LastSysError(TSysOp op, const std::filesystem::path& path) {
  // Read before the path is copied, since that copy may allocate and overwrite the thread's last
  // error.
  const int code = static_cast<int>(GetLastError());
  return TSysError{op, path, code};
}

}  // namespace cm
