// Process ids: our own, and whether another process still runs; one file per platform.
#pragma once

namespace cm {

// Returns the id of this process.
int CurrentProcessId();

// Returns true when a process with this id exists (also one we may not signal or open).
bool ProcessIsRunning(int pid);

// Returns how many processors this process may run on (its affinity; at least 1).
int UsableCores();

}  // namespace cm
