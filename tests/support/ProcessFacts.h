// Process facts the runner tests check that differ per platform: open handles, left children,
// ended processes, and the system calls whose failure stands for each runner fault.
#pragma once

#include <memory>

namespace cm::test {

// Returns the number of descriptors (handles on Windows) this process holds open.
int OpenHandleCount();

// Returns true when a child of this process is still running; reaps nothing.
bool ChildStillRunning();

// Waits for every child of this process that is left and reaps it.
void ReapChildren();

// Returns true when the process with this id has ended or ends within the given time; a process
// that died but waits for its parent to collect it counts as ended.
bool ProcessEnds(long long id, double seconds);

// Lowers this process's open-file limit so that the next pipe cannot be created, for as long
// as the returned object lives. Returns null where the platform has no such limit.
std::shared_ptr<void> ExhaustOpenFiles();

// Failures that the system never gives on demand, forced through the system seam to reach the
// paths that handle them.
enum class TRunnerFault {
  HandleSetup,  // setting up the child's handles fails ("DuplicateHandle failed")
  WriteClose,   // closing the runner's copy of the write end fails ("Closing handle failed")
  NoPidfd,      // the kernel has no process descriptors: the waitpid steps take over (POSIX)
};
// Arms the fault for the runs made while the returned object lives; null where the platform
// has no such fault.
std::shared_ptr<void> ForceRunnerFault(TRunnerFault fault);

}  // namespace cm::test
