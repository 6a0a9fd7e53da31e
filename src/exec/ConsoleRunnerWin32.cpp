// TChildProcess on Windows: an anonymous pipe, CreateProcessW into a job object, waits on the
// process handles with the pipes drained between them, the end of the job on a kill. Only the
// Win32 calls live here, each through the system seam; decoding and handing the text on are
// platform-free.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "exec/ChildProcess.h"
#include "exec/ConsoleRunnerPlatform.h"
#include "exec/ProgramSearch.h"
#include "os/SysCallsWin32.h"

namespace cm {
namespace {

// The 32-bit program hands the system the classic 12-byte and 68-byte structures.
static_assert(sizeof(void*) != 4 || sizeof(SECURITY_ATTRIBUTES) == 12);
static_assert(sizeof(void*) != 4 || sizeof(STARTUPINFOW) == 68);

// The longest single wait: an anonymous pipe cannot be waited on, so it is drained at least
// this often.
constexpr DWORD kWaitStepMs = 100;
// The wait while output came lately: a child that fills the pipe between two looks is held up
// for no longer than this.
constexpr DWORD kBusyStepMs = 10;
// How many quiet rounds after the last output still use the short wait.
constexpr int kBusyRounds = 10;

using sys::THandle;

// The job that holds the child and every process it starts, so that a kill can end them all.
// While the object holds it, the job ends its processes when it is closed, so that they do not
// outlive this program if it dies; an object that lets it go otherwise lets them go first, so
// that a child left after a time-out or an agent it started goes on running, as on POSIX.
class TJob {
 public:
  TJob() {
    H = sys::CreateJobObjectW(nullptr, nullptr);
    if (H != nullptr && !SetKillOnClose(true)) {
      sys::CloseHandle(H);
      H = nullptr;
    }
  }
  ~TJob() {
    if (H == nullptr) return;
    SetKillOnClose(false);
    sys::CloseHandle(H);
  }
  TJob(const TJob&) = delete;
  TJob& operator=(const TJob&) = delete;
  // Puts a process that has not run yet into the job. Returns false when there is no job or the
  // system refuses (a nested job where the system has none): a kill then ends the child alone.
  bool Assign(HANDLE process) {
    if (H == nullptr) return false;
    if (sys::AssignProcessToJobObject(H, process)) return true;
    sys::CloseHandle(H);
    H = nullptr;
    return false;
  }
  // Ends every process of the job. Returns false when there is no job or that failed.
  bool Terminate(UINT code) { return H != nullptr && sys::TerminateJobObject(H, code) != FALSE; }

 private:
  bool SetKillOnClose(bool on) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    info.BasicLimitInformation.LimitFlags = on ? JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE : 0;
    return sys::SetInformationJobObject(H, JobObjectExtendedLimitInformation, &info, sizeof info) !=
           FALSE;
  }

  HANDLE H = nullptr;
};

// Moves what the pipe holds right now into raw without ever blocking: a pipe that another
// process still holds open (a program the child started) may stay empty for ever. At most
// limit bytes are read. Returns true when anything was read.
bool DrainPipe(HANDLE read, std::string& raw, size_t limit = SIZE_MAX) {
  bool any = false;
  char buf[16 * 1024];
  while (limit > 0) {
    DWORD avail = 0;
    if (!sys::PeekNamedPipe(read, nullptr, 0, nullptr, &avail, nullptr) || avail == 0) return any;
    const DWORD want = static_cast<DWORD>(std::min<size_t>({avail, sizeof buf, limit}));
    DWORD got = 0;
    if (!sys::ReadFile(read, buf, want, &got, nullptr) || got == 0) return any;
    raw.append(buf, got);
    limit -= got;
    any = true;
  }
  return any;
}

// Returns the ended process's exit code in the result form: 0, or the code | ExitCodeFlag; the
// system error code when it cannot be read.
int32_t ExitResult(HANDLE process) {
  DWORD code = 0;
  if (!sys::GetExitCodeProcess(process, &code)) return static_cast<int32_t>(GetLastError());
  return code == 0 ? 0 : (static_cast<int32_t>(code) | ExitCodeFlag);
}

// The standard handles a child starts with.
struct TStdio {
  HANDLE Input = nullptr;
  HANDLE Output = nullptr;
  HANDLE Error = nullptr;
};

// Returns the console flag of a child's creation. A hidden child gets no console at all: in a
// hidden one (CREATE_NO_WINDOW) a question put there (gpg without --batch on an untrusted key
// reads the console, not standard input) waits for ever for an answer nobody can give; without
// one it fails at once. A child with our terminal shares our console; a shown one gets ours, or
// a window of its own when we have none.
DWORD ConsoleFlag(bool hidden, bool withTerminal) {
  return hidden && !withTerminal ? DETACHED_PROCESS : 0;
}

// Creates the child suspended with the given standard handles and console flag. Returns 0 or the
// system error code of the failure.
DWORD CreateSuspended(const std::string& appName, const std::string& cmdLine,
                      const std::string& workDir, const TStdio& stdio, DWORD consoleFlag,
                      PROCESS_INFORMATION& pi) {
  STARTUPINFOW si{};
  si.cb = sizeof(STARTUPINFOW);
  si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;  // 0x101
  si.wShowWindow = SW_SHOWNORMAL;
  si.hStdInput = stdio.Input;
  si.hStdOutput = stdio.Output;
  si.hStdError = stdio.Error;
  // Suspended until it is in the job, so that nothing it starts can escape the job.
  const DWORD flags = NORMAL_PRIORITY_CLASS | CREATE_SUSPENDED | consoleFlag;
  // CreateProcessW may write into the command line, so it gets a copy of its own.
  const std::wstring app = Widen(appName);
  const std::wstring dir = Widen(workDir);
  const std::wstring cmd = Widen(cmdLine);
  std::vector<wchar_t> cmdBuf(cmd.begin(), cmd.end());
  cmdBuf.push_back(L'\0');
  if (!sys::CreateProcessW(app.empty() ? nullptr : app.c_str(), cmdBuf.data(), nullptr, nullptr,
                           TRUE, flags, nullptr, dir.empty() ? nullptr : dir.c_str(), &si, &pi)) {
    return GetLastError();
  }
  return 0;
}

// Returns the standard handles of a child with standard output on write: with our terminal our
// standard input and error; hidden, standard input on the null device, which answers every read
// with its end, so that a child that waits for an answer there fails at once; shown, none (the
// console's own). A hidden child's error output is lost. nul receives the null device's handle,
// which must stay open until the child has started (when it holds a handle already, that is
// the child's standard input). Returns false when it cannot be opened.
bool ChildStdio(bool hidden, bool withTerminal, HANDLE write, SECURITY_ATTRIBUTES& inherit,
                THandle& nul, TStdio& stdio) {
  stdio = TStdio{nullptr, write, nullptr};
  if (nul.Valid()) {
    stdio.Input = nul.Get();
  } else if (withTerminal) {
    stdio.Input = GetStdHandle(STD_INPUT_HANDLE);
    stdio.Error = GetStdHandle(STD_ERROR_HANDLE);
  } else if (hidden) {
    *nul.Out() = sys::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  &inherit, OPEN_EXISTING, 0, nullptr);
    if (!nul.Valid()) return false;
    stdio.Input = nul.Get();
  }
  return true;
}

// Finds the program of a command line whose first argument is a bare name (no folder part) with
// ProgramCandidates, into program. Windows' own search is not used for it: that looks in the
// current folder and in our own folder before PATH. Returns false when such a name is found
// nowhere; other command lines leave program empty, for CreateProcessW to read.
bool FindBareProgram(const std::string& cmdLine, std::string& program) {
  program.clear();
  const std::vector<std::string> args = SplitCommandLine(cmdLine);
  if (args.empty() || args.front().empty()) return true;
  const std::string& name = args.front();
  if (name.find_first_of("\\/:") != std::string::npos) return true;
  program = FindProgram(name).Path;
  return !program.empty();
}

// Makes in the inheritable read end of a pipe that already holds all of input and has no writer
// left, so that the child reads input and then its end. Returns false when that failed.
bool InputPipe(std::string_view input, SECURITY_ATTRIBUTES& inherit, THandle& in) {
  THandle write;
  if (input.size() > kMaxChildInput ||
      !sys::CreatePipe(in.Out(), write.Out(), &inherit, static_cast<DWORD>(kMaxChildInput)))
    return false;
  // Only the read end goes to the child; with the write end it would never see the input end.
  if (!SetHandleInformation(write.Get(), HANDLE_FLAG_INHERIT, 0)) return false;
  DWORD written = 0;
  return sys::WriteFile(write.Get(), input.data(), static_cast<DWORD>(input.size()), &written,
                        nullptr) &&
         written == input.size() && write.Close() == 0;
}

}  // namespace

struct TChildProcess::TOs {
  THandle Read;
  THandle Process;
  TJob Job;
};

void TChildProcess::TOsDeleter::operator()(TOs* os) const { delete os; }

int32_t TChildProcess::Start(const std::string& CmdLine, const std::string& WorkDir,
                             const std::string& AppName, bool Hidden, bool WithTerminal,
                             std::string_view Input) {
  *this = TChildProcess();
  // The pipe: both ends inheritable, the system's default buffer.
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof(SECURITY_ATTRIBUTES);
  sa.lpSecurityDescriptor = nullptr;
  sa.bInheritHandle = TRUE;
  THandle readInheritable, write;
  if (!sys::CreatePipe(readInheritable.Out(), write.Out(), &sa, 0))
    return StartCode = kRunPipeFailed;

  // A private, non-inheritable read end, so the child inherits only the write end.
  std::unique_ptr<TOs, TOsDeleter> os(new TOs);
  if (!sys::DuplicateHandle(GetCurrentProcess(), readInheritable.Get(), GetCurrentProcess(),
                            os->Read.Out(), 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return StartCode = kRunHandleFailed;
  }
  (void)readInheritable.Close();  // the private copy above is the one we read; this one only goes

  THandle nul;  // closed once the child has its own copy
  if (!Input.empty() && !InputPipe(Input, sa, nul)) return StartCode = kRunHandleFailed;
  TStdio stdio;
  if (!ChildStdio(Hidden, WithTerminal, write.Get(), sa, nul, stdio))
    return StartCode = kRunHandleFailed;
  std::string program = AppName;
  if (program.empty() && !FindBareProgram(CmdLine, program))
    return StartCode = ERROR_FILE_NOT_FOUND;
  PROCESS_INFORMATION pi{};
  const DWORD createErr =
      CreateSuspended(program, CmdLine, WorkDir, stdio, ConsoleFlag(Hidden, WithTerminal), pi);
  if (createErr != 0) return StartCode = static_cast<int32_t>(createErr);
  *os->Process.Out() = pi.hProcess;
  THandle thread(pi.hThread);
  os->Job.Assign(os->Process.Get());
  if (sys::ResumeThread(thread.Get()) == static_cast<DWORD>(-1)) {
    StartCode = static_cast<int32_t>(GetLastError());
    sys::TerminateProcess(os->Process.Get(), static_cast<UINT>(StartCode));
    sys::WaitForSingleObject(os->Process.Get(), INFINITE);
    return StartCode;
  }
  // Our copy of the write end goes at once: a child started after this one must not inherit
  // it, and the pipe then ends with the child's last byte.
  CloseFailed = write.Close() != 0;
  ChildId = pi.dwProcessId;
  Os = std::move(os);
  Phase = TPhase::Running;
  return 0;
}

int TChildProcess::WaitAny(std::span<TChildProcess* const> children, int waitMs) {
  const bool forever = waitMs < 0;
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(forever ? 0 : waitMs);
  int quietRounds = kBusyRounds;
  std::vector<HANDLE> handles;
  for (;;) {
    const int done = FirstDone(children);
    if (done >= 0) return done;
    // Drain first: while output keeps coming the wait is short, so no child is held up.
    bool drained = false;
    handles.clear();
    for (TChildProcess* c : children) {
      if (!c || !c->Running()) continue;
      drained = DrainPipe(c->Os->Read.Get(), c->Captured) || drained;
      if (handles.size() < MAXIMUM_WAIT_OBJECTS) handles.push_back(c->Os->Process.Get());
    }
    if (handles.empty()) return -1;
    quietRounds = drained ? 0 : quietRounds + 1;

    const ULONGLONG now = GetTickCount64();
    const DWORD left = forever ? kWaitStepMs
                       : now >= deadline
                           ? 0
                           : static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, kWaitStepMs));
    DWORD step = drained ? 0 : std::min(left, quietRounds < kBusyRounds ? kBusyStepMs : left);
    // Past the system's limit of handles per wait the rest are looked at after short waits.
    if (handles.size() == MAXIMUM_WAIT_OBJECTS) step = std::min(step, kBusyStepMs);
    sys::WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, step);
    // Anything but a time-out counts as the end; a failed wait shows in the exit-code query.
    for (TChildProcess* c : children) {
      if (!c || !c->Running()) continue;
      if (sys::WaitForSingleObject(c->Os->Process.Get(), 0) != WAIT_TIMEOUT) {
        c->MarkEnded(ExitResult(c->Os->Process.Get()));
      }
    }
    if (!forever && left == 0) return FirstDone(children);
  }
}

void TChildProcess::Kill() {
  if (Phase != TPhase::Running) return;
  // The whole job goes, or the child alone when it is in none.
  if (!Os->Job.Terminate(static_cast<UINT>(kRunStopped))) {
    sys::TerminateProcess(Os->Process.Get(), static_cast<UINT>(kRunStopped));
  }
  sys::WaitForSingleObject(Os->Process.Get(), INFINITE);
  Os.reset();
  Phase = TPhase::Killed;
}

void TChildProcess::Release() {
  if (Phase != TPhase::Running) return;
  // The job lets its processes go before it closes: the child goes on running.
  Os.reset();
  Phase = TPhase::Released;
}

void TChildProcess::DrainLeft() {
  if (!Os) return;
  // Only what the pipe holds at this moment is read: a process the child started may go on
  // writing for ever.
  DWORD avail = 0;
  if (!sys::PeekNamedPipe(Os->Read.Get(), nullptr, 0, nullptr, &avail, nullptr)) return;
  DrainPipe(Os->Read.Get(), Captured, avail);
}

}  // namespace cm
