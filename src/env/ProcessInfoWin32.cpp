// Process ids on Windows: GetCurrentProcessId and the exit code of an opened process.
#include <windows.h>

#include "env/ProcessInfo.h"

namespace cm {

int CurrentProcessId() { return static_cast<int>(GetCurrentProcessId()); }

bool ProcessIsRunning(int pid) {
  if (pid <= 0) return false;
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!h) return GetLastError() == ERROR_ACCESS_DENIED;
  DWORD code = 0;
  bool running = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
  CloseHandle(h);
  return running;
}

}  // namespace cm
