// Process facts the runner tests check that differ per platform: open handles, left children,
// ended processes.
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

}  // namespace cm::test
