// Process ids on POSIX: getpid and a null signal.
#include "os/ProcessInfo.h"
#include "os/SysCallsPosix.h"

namespace cm {

int CurrentProcessId() { return static_cast<int>(::getpid()); }

bool ProcessIsRunning(int pid) {
  if (pid <= 0) return false;
  return sys::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace cm
