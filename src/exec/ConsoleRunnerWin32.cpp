// The runner's Win32 half: anonymous pipe, CreateProcessW into a job object, the 100 ms wait
// loop, the end of the job on a stop. Only the spawn-and-wait steps live here; decoding and
// handing the text on are platform-free.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "env/WinText.h"
#include "exec/ConsoleRunnerPlatform.h"

namespace cm {
namespace {

// The 32-bit program hands the system the classic 12-byte and 68-byte structures.
static_assert(sizeof(void*) != 4 || sizeof(SECURITY_ATTRIBUTES) == 12);
static_assert(sizeof(void*) != 4 || sizeof(STARTUPINFOW) == 68);

constexpr DWORD kWaitStepMs = 100;

// Closes a handle when the runner leaves by any way.
class THandle {
 public:
  THandle() = default;
  explicit THandle(HANDLE h) : H(h) {}
  ~THandle() { Close(); }
  THandle(const THandle&) = delete;
  THandle& operator=(const THandle&) = delete;
  HANDLE* Out() { return &H; }
  HANDLE Get() const { return H; }
  // Returns false when CloseHandle failed; the handle counts as released either way.
  bool Close() {
    if (H == nullptr) return true;
    BOOL ok = CloseHandle(H);
    H = nullptr;
    return ok != FALSE;
  }

 private:
  HANDLE H = nullptr;
};

// The job that holds the child and every process it starts, so that a stop can end them all.
// While the runner waits, the job ends its processes when it is closed, so that they do not
// outlive this program if it dies; a run that ends otherwise lets them go first, so that a child
// left after a time-out or an agent it started goes on running, as on POSIX.
class TJob {
 public:
  TJob() {
    H = CreateJobObjectW(nullptr, nullptr);
    if (H != nullptr && !SetKillOnClose(true)) {
      CloseHandle(H);
      H = nullptr;
    }
  }
  ~TJob() {
    if (H == nullptr) return;
    SetKillOnClose(false);
    CloseHandle(H);
  }
  TJob(const TJob&) = delete;
  TJob& operator=(const TJob&) = delete;
  // Puts a process that has not run yet into the job. Returns false when there is no job or the
  // system refuses (a nested job where the system has none): a stop then ends the child alone.
  bool Assign(HANDLE process) {
    if (H == nullptr) return false;
    if (AssignProcessToJobObject(H, process)) return true;
    CloseHandle(H);
    H = nullptr;
    return false;
  }
  // Ends every process of the job. Returns false when there is no job or that failed.
  bool Terminate(UINT code) { return H != nullptr && TerminateJobObject(H, code) != FALSE; }

 private:
  bool SetKillOnClose(bool on) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    info.BasicLimitInformation.LimitFlags = on ? JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE : 0;
    return SetInformationJobObject(H, JobObjectExtendedLimitInformation, &info, sizeof info) !=
           FALSE;
  }

  HANDLE H = nullptr;
};

// Returns true when the run must end now and the child has not ended on its own already: a
// child that has just ended keeps its result and output.
bool StopWanted(const TRunnerUi& ui, HANDLE process) {
  return ui.StopRequested && ui.StopRequested() && WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
}

// Moves what the pipe holds right now into raw without ever blocking: a pipe that another
// process still holds open (a program the child started) may stay empty for ever.
// Returns true when anything was read.
bool DrainPipe(HANDLE read, std::string& raw) {
  bool any = false;
  char buf[16 * 1024];
  for (;;) {
    DWORD avail = 0;
    if (!PeekNamedPipe(read, nullptr, 0, nullptr, &avail, nullptr) || avail == 0) return any;
    DWORD got = 0;
    if (!ReadFile(read, buf, std::min<DWORD>(avail, sizeof buf), &got, nullptr) || got == 0) {
      return any;
    }
    raw.append(buf, got);
    any = true;
  }
}

}  // namespace

TChildRun RunChild(const std::string& AppName, const std::string& CmdLine,
                   const std::string& WorkDir, bool Hidden, bool ShowErrors, int32_t Timeout,
                   bool ExitCodeOnTimeout, const TRunnerUi& ui) {
  TChildRun run;

  // 1. The pipe: both ends inheritable, the system's default buffer.
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof(SECURITY_ATTRIBUTES);
  sa.lpSecurityDescriptor = nullptr;
  sa.bInheritHandle = TRUE;
  THandle readInheritable, write;
  if (!CreatePipe(readInheritable.Out(), write.Out(), &sa, 0)) {
    ReportRunnerError(ShowErrors, ui, "Stdout pipe creation failed");
    run.Result = RunPipeFailed;
    return run;
  }

  // 2.-3. A private, non-inheritable read end, so the child inherits only the write end.
  THandle read;
  if (!DuplicateHandle(GetCurrentProcess(), readInheritable.Get(), GetCurrentProcess(), read.Out(),
                       0, FALSE, DUPLICATE_SAME_ACCESS) ||
      RunnerFault == TRunnerFault::HandleSetup) {
    ReportRunnerError(ShowErrors, ui, "DuplicateHandle failed");
    run.Result = RunHandleFailed;
    return run;
  }
  readInheritable.Close();

  // 4.-5. Standard output into the pipe; no standard input, standard error discarded.
  STARTUPINFOW si{};
  si.cb = sizeof(STARTUPINFOW);
  si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;  // 0x101
  si.wShowWindow = SW_SHOWNORMAL;
  si.hStdInput = nullptr;
  si.hStdOutput = write.Get();
  si.hStdError = nullptr;
  // Suspended until it is in the job, so that nothing it starts can escape the job.
  const DWORD flags = NORMAL_PRIORITY_CLASS | CREATE_SUSPENDED | (Hidden ? CREATE_NO_WINDOW : 0);

  // 6. CreateProcessW may write into the command line, so it gets a copy of its own.
  const std::wstring app = Widen(AppName);
  const std::wstring dir = Widen(WorkDir);
  const std::wstring cmd = Widen(CmdLine);
  std::vector<wchar_t> cmdBuf(cmd.begin(), cmd.end());
  cmdBuf.push_back(L'\0');
  TJob job;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(app.empty() ? nullptr : app.c_str(), cmdBuf.data(), nullptr, nullptr, TRUE,
                      flags, nullptr, dir.empty() ? nullptr : dir.c_str(), &si, &pi)) {
    run.Result = static_cast<int32_t>(GetLastError());
    write.Close();
    read.Close();
    return run;
  }
  THandle process(pi.hProcess), thread(pi.hThread);
  job.Assign(process.Get());
  if (ResumeThread(thread.Get()) == static_cast<DWORD>(-1)) {
    run.Result = static_cast<int32_t>(GetLastError());
    TerminateProcess(process.Get(), static_cast<UINT>(run.Result));
    WaitForSingleObject(process.Get(), INFINITE);
    return run;
  }

  // 7. Wait, draining the pipe between the steps so that a large output cannot block the
  // child. While output keeps coming the next step is short, so the child is never held up.
  // Every round asks for a stop first, the first one right after the start.
  int32_t result = 0;
  bool stopped = false;
  if (Timeout == 0) {
    DWORD step = kWaitStepMs;
    for (;;) {
      if (StopWanted(ui, process.Get())) {
        stopped = true;
        break;
      }
      // Anything but a time-out ends the loop; a failed wait shows in the exit-code query.
      if (WaitForSingleObject(process.Get(), step) != WAIT_TIMEOUT) break;
      step = DrainPipe(read.Get(), run.Captured) ? 1 : kWaitStepMs;
      if (ui.ProcessMessages) ui.ProcessMessages();
    }
  } else {
    // One bounded wait without message processing, cut into steps only for draining.
    const int64_t limit = Timeout < 0 ? -static_cast<int64_t>(Timeout) : Timeout;
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(limit);
    for (;;) {
      if (StopWanted(ui, process.Get())) {
        stopped = true;
        break;
      }
      const ULONGLONG now = GetTickCount64();
      const DWORD left = now >= deadline
                             ? 0
                             : static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, kWaitStepMs));
      if (WaitForSingleObject(process.Get(), DrainPipe(read.Get(), run.Captured) ? 0 : left) !=
          WAIT_TIMEOUT) {
        break;
      }
      if (left == 0) {
        result = RunTimedOut;
        break;
      }
    }
  }

  if (stopped) {
    // The whole job goes, or the child alone when it is in none. Nothing of a stopped run is
    // handed on, and a failed close of the write end is not worth a dialog when the user asked
    // to end.
    if (!job.Terminate(static_cast<UINT>(RunStopped))) {
      TerminateProcess(process.Get(), static_cast<UINT>(RunStopped));
    }
    WaitForSingleObject(process.Get(), INFINITE);
    run.Result = RunStopped;
    return run;
  }

  // 8. The exit code; 0 keeps the result so far (0, or 258 after a time-out).
  if (result == 0 || ExitCodeOnTimeout) {
    DWORD code = 0;
    if (!GetExitCodeProcess(process.Get(), &code)) {
      result = static_cast<int32_t>(GetLastError());
    } else if (code != 0) {
      result = static_cast<int32_t>(code) | ExitCodeFlag;
    }
  }
  run.Result = result;

  // 9.-10. Release the child, then the runner's copy of the write end, which lets the pipe end
  // after the child's last byte.
  process.Close();
  thread.Close();
  if (!write.Close() || RunnerFault == TRunnerFault::WriteClose) {
    ReportRunnerError(ShowErrors, ui, "Closing handle failed");
    run.Result = RunHandleFailed;
    run.Captured.clear();
    return run;
  }

  // 11. Collect what is left without waiting for other holders of the pipe; the platform-free
  // part applies the chunk rule, decodes and hands the text on.
  if (RunSucceeded(result)) DrainPipe(read.Get(), run.Captured);
  read.Close();
  run.HandOn = true;
  return run;
}

}  // namespace cm
