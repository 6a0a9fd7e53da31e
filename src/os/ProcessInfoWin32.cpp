// Process ids on Windows: GetCurrentProcessId and the exit code of an opened process.
#include "os/ProcessInfo.h"
#include "os/SysCallsWin32.h"

namespace cm {

int CurrentProcessId() { return static_cast<int>(GetCurrentProcessId()); }

bool ProcessIsRunning(int pid) {
  if (pid <= 0) return false;
  sys::THandle h(
      sys::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  // Access denied proves that the process exists, so it counts as running; any other failure to
  // open counts as not running.
  if (!h.Valid()) return GetLastError() == ERROR_ACCESS_DENIED;
  DWORD code = 0;
  // An ended process can still be opened while someone holds a handle to it, so the exit code has
  // to decide.
  return sys::GetExitCodeProcess(h.Get(), &code) && code == STILL_ACTIVE;
}

int UsableCores() {
  DWORD_PTR process = 0, system = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0) {
    int n = 0;
    // Each pass clears the lowest set bit: 1011 becomes 1010, 1000, then 0, giving 3.
    for (; process != 0; process &= process - 1) ++n;
    return n;
  }
  SYSTEM_INFO info;
  ::GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? static_cast<int>(info.dwNumberOfProcessors) : 1;
}

}  // namespace cm
