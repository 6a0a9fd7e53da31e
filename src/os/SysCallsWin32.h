// The Win32 table of the system seam (see SysCalls.h): one thin wrapper per call, named and
// called as the call itself (cm::sys::CreateFileW, cm::sys::MoveFileExW, ...). A wrapper that is
// to fail sets the last error (or returns it, for the calls that return one) without making the
// call; CloseHandle closes all the same, so that a forced failure leaks nothing. Only Win32
// implementation files include this header.
#pragma once

#include <windows.h>
// The security API needs the types of windows.h first.
#include <aclapi.h>
#include <sddl.h>

#include <string>
#include <string_view>

#include "os/SysCalls.h"
#include "os/WinText.h"

// Every call of the table, in the order FaultInjection::Calls() lists them.
// clang-format off
#define CM_SYS_CALLS(X) \
  X(CreateFileW) \
  X(ReadFile) \
  X(WriteFile) \
  X(CloseHandle) \
  X(FlushFileBuffers) \
  X(SetFilePointerEx) \
  X(GetFileInformationByHandle) \
  X(GetFileInformationByHandleEx) \
  X(SetFileInformationByHandle) \
  X(GetFileAttributesW) \
  X(SetFileAttributesW) \
  X(DeleteFileW) \
  X(MoveFileExW) \
  X(CreateHardLinkW) \
  X(GetFullPathNameW) \
  X(GetFinalPathNameByHandleW) \
  X(LockFileEx) \
  X(CreateDirectoryW) \
  X(RemoveDirectoryW) \
  X(FindFirstFileW) \
  X(FindNextFileW) \
  X(GetNamedSecurityInfoW) \
  X(SetSecurityInfo) \
  X(SetEntriesInAclW) \
  X(OpenProcessToken) \
  X(GetTokenInformation) \
  X(ConvertSidToStringSidW) \
  X(GetTempPathW) \
  X(VirtualAlloc) \
  X(OpenProcess) \
  X(GetExitCodeProcess) \
  X(CreatePipe) \
  X(DuplicateHandle) \
  X(CreateProcessW) \
  X(ResumeThread) \
  X(TerminateProcess) \
  X(WaitForSingleObject) \
  X(WaitForMultipleObjects) \
  X(PeekNamedPipe) \
  X(CreateJobObjectW) \
  X(AssignProcessToJobObject) \
  X(SetInformationJobObject) \
  X(TerminateJobObject)
// clang-format on

#include "os/SysCallsTable.h"

namespace cm::sys {

namespace detail {

// The path a call names: its first argument when that is a path (or a handle opened by one,
// while something is armed), else none.
inline std::string PathArg() { return {}; }
template <typename... R>
std::string PathArg(const wchar_t* path, R...) {
  return path ? Narrow(path) : std::string();
}
template <typename... R>
std::string PathArg(wchar_t* path, R...) {
  return path ? Narrow(path) : std::string();
}
template <typename... R>
std::string PathArg(HANDLE handle, R...) {
  return PathOfHandle(reinterpret_cast<intptr_t>(handle));
}
template <typename T, typename... R>
std::string PathArg(T, R...) {
  return {};
}

// Returns true when this call is to fail; *err is then its Win32 error code.
template <typename... A>
bool Fails(TCall call, int* err, A... args) {
  return Armed() && HitSlow(static_cast<int>(call), PathArg(args...), err);
}

}  // namespace detail

// A call that reports its failure through GetLastError, with the value it returns then.
#define CM_SYS_LAST_ERROR_CALL(name, fail)              \
  template <typename... A>                              \
  inline auto name(A... a)->decltype(::name(a...)) {    \
    int err = 0;                                        \
    if (detail::Fails(TCall::name, &err, a...)) {       \
      ::SetLastError(static_cast<DWORD>(err));          \
      return static_cast<decltype(::name(a...))>(fail); \
    }                                                   \
    return ::name(a...);                                \
  }
// A call that returns its error code.
#define CM_SYS_RESULT_CALL(name)                                                \
  template <typename... A>                                                      \
  inline DWORD name(A... a) {                                                   \
    int err = 0;                                                                \
    if (detail::Fails(TCall::name, &err, a...)) return static_cast<DWORD>(err); \
    return ::name(a...);                                                        \
  }

CM_SYS_LAST_ERROR_CALL(ReadFile, FALSE)
CM_SYS_LAST_ERROR_CALL(WriteFile, FALSE)
CM_SYS_LAST_ERROR_CALL(FlushFileBuffers, FALSE)
CM_SYS_LAST_ERROR_CALL(SetFilePointerEx, FALSE)
CM_SYS_LAST_ERROR_CALL(GetFileInformationByHandle, FALSE)
CM_SYS_LAST_ERROR_CALL(GetFileInformationByHandleEx, FALSE)
CM_SYS_LAST_ERROR_CALL(SetFileInformationByHandle, FALSE)
CM_SYS_LAST_ERROR_CALL(GetFileAttributesW, INVALID_FILE_ATTRIBUTES)
CM_SYS_LAST_ERROR_CALL(SetFileAttributesW, FALSE)
CM_SYS_LAST_ERROR_CALL(DeleteFileW, FALSE)
CM_SYS_LAST_ERROR_CALL(MoveFileExW, FALSE)
CM_SYS_LAST_ERROR_CALL(CreateHardLinkW, FALSE)
CM_SYS_LAST_ERROR_CALL(GetFullPathNameW, 0)
CM_SYS_LAST_ERROR_CALL(GetFinalPathNameByHandleW, 0)
CM_SYS_LAST_ERROR_CALL(LockFileEx, FALSE)
CM_SYS_LAST_ERROR_CALL(CreateDirectoryW, FALSE)
CM_SYS_LAST_ERROR_CALL(RemoveDirectoryW, FALSE)
CM_SYS_LAST_ERROR_CALL(FindFirstFileW, INVALID_HANDLE_VALUE)
CM_SYS_LAST_ERROR_CALL(FindNextFileW, FALSE)
CM_SYS_LAST_ERROR_CALL(OpenProcessToken, FALSE)
CM_SYS_LAST_ERROR_CALL(GetTokenInformation, FALSE)
CM_SYS_LAST_ERROR_CALL(ConvertSidToStringSidW, FALSE)
CM_SYS_LAST_ERROR_CALL(GetTempPathW, 0)
CM_SYS_LAST_ERROR_CALL(VirtualAlloc, nullptr)
CM_SYS_LAST_ERROR_CALL(OpenProcess, nullptr)
CM_SYS_LAST_ERROR_CALL(GetExitCodeProcess, FALSE)
CM_SYS_LAST_ERROR_CALL(CreatePipe, FALSE)
CM_SYS_LAST_ERROR_CALL(DuplicateHandle, FALSE)
CM_SYS_LAST_ERROR_CALL(CreateProcessW, FALSE)
CM_SYS_LAST_ERROR_CALL(ResumeThread, static_cast<DWORD>(-1))
CM_SYS_LAST_ERROR_CALL(TerminateProcess, FALSE)
CM_SYS_LAST_ERROR_CALL(WaitForSingleObject, WAIT_FAILED)
CM_SYS_LAST_ERROR_CALL(WaitForMultipleObjects, WAIT_FAILED)
CM_SYS_LAST_ERROR_CALL(PeekNamedPipe, FALSE)
CM_SYS_LAST_ERROR_CALL(CreateJobObjectW, nullptr)
CM_SYS_LAST_ERROR_CALL(AssignProcessToJobObject, FALSE)
CM_SYS_LAST_ERROR_CALL(SetInformationJobObject, FALSE)
CM_SYS_LAST_ERROR_CALL(TerminateJobObject, FALSE)
CM_SYS_RESULT_CALL(GetNamedSecurityInfoW)
CM_SYS_RESULT_CALL(SetSecurityInfo)
CM_SYS_RESULT_CALL(SetEntriesInAclW)

#undef CM_SYS_LAST_ERROR_CALL
#undef CM_SYS_RESULT_CALL

// CreateFileW; the handle's path is remembered for FailNthOn while something is armed.
inline HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                          DWORD disposition, DWORD flags, HANDLE templateFile) {
  int err = 0;
  if (detail::Fails(TCall::CreateFileW, &err, path)) {
    ::SetLastError(static_cast<DWORD>(err));
    return INVALID_HANDLE_VALUE;
  }
  HANDLE h = ::CreateFileW(path, access, share, security, disposition, flags, templateFile);
  if (h != INVALID_HANDLE_VALUE && detail::Armed())
    detail::Remember(reinterpret_cast<intptr_t>(h), Narrow(path));
  return h;
}

// CloseHandle; one that is to fail is closed all the same.
inline BOOL CloseHandle(HANDLE h) {
  int err = 0;
  const bool fails = detail::Fails(TCall::CloseHandle, &err, h);
  if (detail::Armed()) detail::Forget(reinterpret_cast<intptr_t>(h));
  const BOOL ok = ::CloseHandle(h);
  if (!fails) return ok;
  ::SetLastError(static_cast<DWORD>(err));
  return FALSE;
}

// Owns a handle (nullptr and INVALID_HANDLE_VALUE hold nothing).
struct THandleTraits {
  using Value = HANDLE;
  static HANDLE Empty() { return nullptr; }
  static bool Valid(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static int Close(HANDLE h) { return sys::CloseHandle(h) ? 0 : static_cast<int>(GetLastError()); }
};
using THandle = TOwned<THandleTraits>;

}  // namespace cm::sys
