// Win32 side of the runner tests' process facts: the handle count, a Toolhelp snapshot of
// our child processes, waits on a process by its id.
#include <windows.h>
// Toolhelp needs the types of windows.h first.
#include <tlhelp32.h>

#include <vector>

#include "ProcessFacts.h"
#include "os/SysCalls.h"

namespace cm::test {

namespace {

// Returns the ids of the running processes whose parent is this process.
std::vector<DWORD> ChildIds() {
  std::vector<DWORD> ids;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return ids;
  PROCESSENTRY32 entry;
  entry.dwSize = sizeof(entry);
  for (BOOL ok = Process32First(snap, &entry); ok; ok = Process32Next(snap, &entry)) {
    if (entry.th32ParentProcessID == GetCurrentProcessId()) ids.push_back(entry.th32ProcessID);
  }
  CloseHandle(snap);
  return ids;
}

}  // namespace

int OpenHandleCount() {
  DWORD count = 0;
  GetProcessHandleCount(GetCurrentProcess(), &count);
  return static_cast<int>(count);
}

bool ChildStillRunning() { return !ChildIds().empty(); }

void ReapChildren() {
  for (DWORD id : ChildIds()) {
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, id);
    if (h) {
      WaitForSingleObject(h, INFINITE);
      CloseHandle(h);
    }
  }
}

bool ProcessEnds(long long id, double seconds) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(id));
  if (!h) return true;  // no process has this id any more
  DWORD rc = WaitForSingleObject(h, static_cast<DWORD>(seconds * 1000));
  CloseHandle(h);
  return rc == WAIT_OBJECT_0;
}

std::shared_ptr<void> ExhaustOpenFiles() { return nullptr; }

std::shared_ptr<void> ForceRunnerFault(TRunnerFault fault) {
  switch (fault) {
    case TRunnerFault::HandleSetup:
      FaultInjection::FailNth("DuplicateHandle", 1, ERROR_NOT_ENOUGH_MEMORY);
      break;
    case TRunnerFault::WriteClose:
      // The start closes the inheritable read end first, then its copy of the write end.
      FaultInjection::FailNth("CloseHandle", 2, ERROR_INVALID_HANDLE);
      break;
    case TRunnerFault::NoPidfd:
      return nullptr;
  }
  return std::shared_ptr<void>(nullptr, [](void*) { FaultInjection::Reset(); });
}

}  // namespace cm::test
