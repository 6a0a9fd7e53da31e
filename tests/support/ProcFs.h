// POSIX test helpers that read the process table from /proc: processes by their command line,
// the children of a process.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace cm::test {

// Returns the ids of the processes whose command line holds every one of parts (a zombie has
// none, so it is left out).
std::vector<pid_t> ProcessesWith(const std::vector<std::string>& parts);

// Returns the ids of the running children of process pid, of all its threads.
std::vector<pid_t> ChildrenOf(pid_t pid);

// Returns the program name of process pid (its comm, "" when it is gone).
std::string ProgramName(pid_t pid);

}  // namespace cm::test
