// Process ids on POSIX: getpid and a null signal.
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "env/ProcessInfo.h"

namespace cm {

int CurrentProcessId() { return static_cast<int>(::getpid()); }

bool ProcessIsRunning(int pid) {
  if (pid <= 0) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace cm
