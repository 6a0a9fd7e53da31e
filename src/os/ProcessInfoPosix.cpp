// Process ids on POSIX: getpid and a null signal.
#include "os/ProcessInfo.h"
#include "os/SysCallsPosix.h"

namespace cm {

int CurrentProcessId() { return static_cast<int>(::getpid()); }

bool ProcessIsRunning(int pid) {
  if (pid <= 0) return false;
  return sys::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 1;
}

}  // namespace cm
