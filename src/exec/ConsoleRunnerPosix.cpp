// TChildProcess on Linux: pipe2, a vfork-style clone into a new session with a parent-death
// signal, poll on pidfds and pipes, a kill of the child's process group. Only POSIX and Linux
// calls live here, each through the system seam, except the child's own calls before its exec.
#include <sys/prctl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exec/ChildProcess.h"
#include "exec/ConsoleRunnerPlatform.h"
#include "exec/ProgramSearch.h"
#include "os/SysCallsPosix.h"

extern char** environ;

namespace cm {

namespace {

using Clock = std::chrono::steady_clock;

// The longest single poll of a wait without a time limit, so that the loop looks round now
// and then even if a wake-up was lost.
constexpr int kLongStepMs = 100;
// The step of the waitpid checks for a child without a process descriptor.
constexpr int kFallbackStepMs = 10;

// Reads everything the pipe holds now without blocking. Returns false once the pipe has reached
// its end (every writer closed) or failed.
bool DrainAvailable(int fd, std::string& into, size_t limit = SIZE_MAX) {
  char buf[65536];
  size_t taken = 0;
  while (taken < limit) {
    ssize_t n = sys::read(fd, buf, sizeof(buf));
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      taken += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
  return true;
}

// Makes a relative program path absolute against our own folder: the child changes to WorkDir
// before the program is looked up, but the program is meant relative to the caller's folder.
std::string AnchorProgram(const std::string& program, const std::string& workDir) {
  if (workDir.empty() || program.find('/') == std::string::npos || program.front() == '/') {
    return program;
  }
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(program, ec);
  return ec ? program : abs.string();
}

// Everything the child needs, made before the clone: the child shares our memory until its exec
// and may make only async-signal-safe calls, so it allocates nothing and takes no lock.
struct TSpawnPlan {
  // The paths to try in turn: the program itself, or one per PATH entry and our own GnuPG's.
  std::vector<std::string> Candidates;
  bool Searched = false;
  std::vector<char*> Argv;
  const char* WorkDir = nullptr;  // null: stay in our folder
  int Fds[3] = {-1, -1, -1};      // what becomes the child's standard input, output and error
  bool NewSession = true;         // false: the child stays with our terminal
  pid_t Parent = 0;
  // Set by the child when a step before the exec, or every exec, failed.
  int Err = 0;
};

// The size of the child's own stack; it makes a few system calls and nothing else.
constexpr size_t kChildStackBytes = 64 * 1024;
struct alignas(64) TChildStack {
  char Bytes[kChildStackBytes];
};

// Child side from here to SpawnChild: no call goes through the system seam, whose fault
// counters take a lock that another thread of ours may hold.

// Gives every signal we catch its default action again before the mask is opened, so that none
// of our handlers runs in the child; SIGPIPE, which we may ignore, gets its default too. Other
// ignored signals stay ignored, as across an exec.
void ResetSignalHandlers() {
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_DFL) continue;
    if (old.sa_handler == SIG_IGN && sig != SIGPIPE) continue;
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
  }
}

// Puts the plan's descriptors on 0, 1 and 2. Each is first moved above 2 (as a close-on-exec
// copy that the exec drops), so that one that already sits on 0, 1 or 2 (a caller started
// without them) is not closed by a dup2 onto it. Returns false when a step failed.
bool SetUpStdFds(const TSpawnPlan& plan) {
  int from[3];
  for (int i = 0; i < 3; ++i) {
    from[i] = plan.Fds[i] > STDERR_FILENO ? plan.Fds[i] : fcntl(plan.Fds[i], F_DUPFD_CLOEXEC, 3);
    if (from[i] < 0) return false;
  }
  for (int i = 0; i < 3; ++i) {
    if (dup2(from[i], i) < 0) return false;
  }
  return true;
}

// Execs the first candidate that can be run, with posix_spawnp's rules for the search: a
// missing or refused candidate passes on to the next, any other failure ends the search, and
// a refusal on the way is what is reported when nothing could be run. Returns the error.
int ExecFirst(const TSpawnPlan& plan) {
  bool denied = false;
  int err = ENOENT;
  for (const std::string& candidate : plan.Candidates) {
    execve(candidate.c_str(), plan.Argv.data(), environ);
    err = errno;
    if (!plan.Searched) return err;
    if (err == EACCES) {
      denied = true;
    } else if (err != ENOENT && err != ENOTDIR && err != ESTALE && err != ENODEV &&
               err != ETIMEDOUT) {
      return err;
    }
  }
  return denied ? EACCES : err;
}

// The child until its exec: a session of its own (no controlling terminal, so gpg cannot stop
// to ask on /dev/tty), death with us, the working folder, the descriptors, an open signal mask.
// A failed step leaves its errno in the plan for us to report.
int SpawnChild(void* arg) {
  TSpawnPlan& plan = *static_cast<TSpawnPlan*>(arg);
  ResetSignalHandlers();
  if ((plan.NewSession && setsid() < 0) || prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
    plan.Err = errno;
    _exit(127);
  }
  // Killed before the death signal was set, we left the child to another parent: it goes at
  // once, as it would have gone with us.
  if (getppid() != plan.Parent) _exit(127);
  if ((plan.WorkDir && chdir(plan.WorkDir) != 0) || !SetUpStdFds(plan)) {
    plan.Err = errno;
    _exit(127);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  plan.Err = ExecFirst(plan);
  _exit(127);
}

// Starts the plan's child and returns once it has exec'd or failed (CLONE_VFORK: it runs in our
// memory meanwhile, on a stack of its own). Every signal is blocked around the clone, so no
// handler of ours runs in the child before it has reset them. The death signal is tied to the
// thread that clones, not to the process: every child is started from the main (UI) thread,
// which lives as long as the program. Returns 0 with pid set, or the errno value of the failure.
int CloneChild(pid_t& pid, TSpawnPlan& plan) {
  std::unique_ptr<TChildStack> stack(new TChildStack);
  plan.Parent = getpid();
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  // The stack grows down on every platform we build for: the child starts at its top.
  pid = sys::clone(SpawnChild, stack->Bytes + kChildStackBytes, CLONE_VM | CLONE_VFORK | SIGCHLD,
                   &plan);
  const int cloneErr = errno;
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (pid < 0) return cloneErr;
  if (plan.Err == 0) return 0;
  while (sys::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid = -1;
  return plan.Err;
}

// Opens the null device for the child's standard input and error, close-on-exec so that no
// other child inherits them. Returns false when one cannot be opened.
bool OpenNulls(sys::TFd& in, sys::TFd& err) {
  in = sys::TFd(sys::open("/dev/null", O_RDONLY | O_CLOEXEC));
  err = sys::TFd(sys::open("/dev/null", O_WRONLY | O_CLOEXEC));
  return in.Valid() && err.Valid();
}

// Makes in the read end of a pipe that already holds all of input and has no writer left, so
// that the child reads input and then its end. Returns false when that failed.
bool InputPipe(std::string_view input, sys::TFd& in) {
  int fds[2];
  if (input.size() > kMaxChildInput || sys::pipe2(fds, O_CLOEXEC) != 0) return false;
  in = sys::TFd(fds[0]);
  sys::TFd write(fds[1]);
  // A pipe holds at least 4096 bytes, so this never waits for a reader.
  return sys::write(write.Get(), input.data(), input.size()) ==
             static_cast<ssize_t>(input.size()) &&
         write.Close() == 0;
}

// Spawns the program: AppName as a path (a bare name in our folder, as Windows takes it), else
// the first argument searched in PATH, then in our own GnuPG folder. Returns 0 or the errno value
// of the failure.
int Spawn(pid_t& pid, std::vector<std::string>& args, const std::string& appName,
          const std::string& workDir, const int (&fds)[3], bool newSession) {
  TSpawnPlan plan;
  plan.NewSession = newSession;
  plan.Argv.reserve(args.size() + 1);
  for (std::string& a : args) plan.Argv.push_back(a.data());
  plan.Argv.push_back(nullptr);
  plan.WorkDir = workDir.empty() ? nullptr : workDir.c_str();
  std::copy(std::begin(fds), std::end(fds), plan.Fds);
  if (!appName.empty()) {
    plan.Candidates = {
        AnchorProgram(appName.find('/') == std::string::npos ? "./" + appName : appName, workDir)};
  } else {
    if (args.front().empty()) return ENOENT;
    plan.Searched = args.front().find('/') == std::string::npos;
    plan.Candidates = plan.Searched
                          ? ProgramCandidates(args.front())
                          : std::vector<std::string>{AnchorProgram(args.front(), workDir)};
  }
  return CloneChild(pid, plan);
}

// Ends the child and everything in its process group, then reaps the child. The child leads a
// session of its own, so its pid is the group's id; the child itself is named as well in case it
// moved to another group. A daemon that made a session of its own (gpg-agent) is not ours and
// stays. The pipe is not waited for: a process that left the group may hold it for ever.
void EndChildTree(pid_t pid) {
  sys::kill(-pid, SIGKILL);
  sys::kill(pid, SIGKILL);
  while (sys::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Returns the exit code as the result form: 0, or the code | ExitCodeFlag. A child ended by a
// signal reports 128 + the signal number, as the shells do.
int32_t ExitResult(int status) {
  int32_t code = 0;
  if (WIFEXITED(status)) {
    code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    code = 128 + WTERMSIG(status);
  }
  return code == 0 ? 0 : (code | ExitCodeFlag);
}

// Reaps the child if it has ended. Returns its result, or the system error code when its status
// cannot be had (someone else reaped it); nothing while it runs.
std::optional<int32_t> ReapIfEnded(pid_t pid) {
  for (;;) {
    int status = 0;
    pid_t r = sys::waitpid(pid, &status, WNOHANG);
    if (r == pid) return ExitResult(status);
    if (r == 0) return std::nullopt;
    if (errno != EINTR) return errno;
  }
}

// Returns the milliseconds left until deadline, rounded up; never below 0.
int64_t MsLeft(Clock::time_point deadline) {
  Clock::duration left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  return std::chrono::ceil<std::chrono::milliseconds>(left).count();
}

}  // namespace

struct TChildProcess::TOs {
  pid_t Pid = -1;
  sys::TFd ReadEnd;
  sys::TFd Pidfd;
  // False once the pipe has reached its end: every writer has closed it.
  bool PipeOpen = true;
};

void TChildProcess::TOsDeleter::operator()(TOs* os) const { delete os; }

int32_t TChildProcess::Start(const std::string& CmdLine, const std::string& WorkDir,
                             const std::string& AppName, bool /*Hidden*/, bool WithTerminal,
                             std::string_view Input) {
  *this = TChildProcess();
  int fds[2];
  if (sys::pipe2(fds, O_CLOEXEC) != 0) return StartCode = kRunPipeFailed;
  std::unique_ptr<TOs, TOsDeleter> os(new TOs);
  os->ReadEnd = sys::TFd(fds[0]);
  sys::TFd writeEnd(fds[1]);

  sys::TFd nullIn, nullErr;
  if (!OpenNulls(nullIn, nullErr)) return StartCode = kRunHandleFailed;
  if (!Input.empty() && !InputPipe(Input, nullIn)) return StartCode = kRunHandleFailed;
  std::vector<std::string> args = SplitCommandLine(CmdLine);
  if (args.empty() && !AppName.empty()) args.push_back(AppName);
  if (args.empty()) return StartCode = ENOENT;
  // Our own standard input and error where we have them; a closed one stays the null device.
  const int in =
      WithTerminal && sys::fcntl(STDIN_FILENO, F_GETFD) >= 0 ? STDIN_FILENO : nullIn.Get();
  const int err =
      WithTerminal && sys::fcntl(STDERR_FILENO, F_GETFD) >= 0 ? STDERR_FILENO : nullErr.Get();
  const int spawnErr =
      Spawn(os->Pid, args, AppName, WorkDir, {in, writeEnd.Get(), err}, !WithTerminal);
  if (spawnErr != 0) return StartCode = spawnErr;

  // Our copy of the write end goes at once, so that the pipe ends with the child's last byte.
  CloseFailed = writeEnd.Close() != 0;
  // Only our end is non-blocking; the child's end is a separate open file and stays blocking.
  sys::fcntl(os->ReadEnd.Get(), F_SETFL, O_NONBLOCK);
  os->Pidfd = sys::TFd(sys::pidfd_open(os->Pid));
  ChildId = os->Pid;
  Os = std::move(os);
  Phase = TPhase::Running;
  return 0;
}

int TChildProcess::WaitAny(std::span<TChildProcess* const> children, int waitMs) {
  const bool forever = waitMs < 0;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : waitMs);
  // Each poll entry names its child and whether it is the pipe or the process descriptor.
  struct TEntry {
    TChildProcess* child;
    bool isPipe;
  };
  std::vector<pollfd> fds;
  std::vector<TEntry> entries;
  for (;;) {
    const int done = FirstDone(children);
    if (done >= 0) return done;
    fds.clear();
    entries.clear();
    bool anyRunning = false;
    bool fallback = false;  // a child without a process descriptor: its end is looked for
    for (TChildProcess* c : children) {
      if (!c || !c->Running()) continue;
      anyRunning = true;
      if (c->Os->Pidfd.Valid()) {
        fds.push_back({c->Os->Pidfd.Get(), POLLIN, 0});
        entries.push_back({c, false});
      } else {
        fallback = true;
      }
      if (c->Os->PipeOpen) {
        fds.push_back({c->Os->ReadEnd.Get(), POLLIN, 0});
        entries.push_back({c, true});
      }
    }
    if (!anyRunning) return -1;

    const int64_t left = forever ? kLongStepMs : MsLeft(deadline);
    const int step =
        static_cast<int>(std::min<int64_t>(left, fallback ? kFallbackStepMs : kLongStepMs));
    const int rc = sys::poll(fds.data(), fds.size(), step);
    // Poll itself failing leaves only the plain checks, in short steps.
    const bool pollFailed = rc < 0 && errno != EINTR;
    if (pollFailed) ::usleep(static_cast<useconds_t>(std::min(step, kFallbackStepMs)) * 1000);
    for (size_t i = 0; i < fds.size(); ++i) {
      if (!pollFailed && (rc <= 0 || fds[i].revents == 0)) continue;
      TChildProcess& c = *entries[i].child;
      if (entries[i].isPipe) {
        c.Os->PipeOpen = DrainAvailable(fds[i].fd, c.Captured);
      } else if (std::optional<int32_t> end = ReapIfEnded(c.Os->Pid)) {
        c.MarkEnded(*end);
      }
    }
    if (fallback || pollFailed) {
      for (TChildProcess* c : children) {
        if (!c || !c->Running() || (c->Os->Pidfd.Valid() && !pollFailed)) continue;
        if (std::optional<int32_t> end = ReapIfEnded(c->Os->Pid)) c->MarkEnded(*end);
      }
    }
    if (!forever && left == 0) return FirstDone(children);
  }
}

void TChildProcess::Kill() {
  if (Phase != TPhase::Running) return;
  EndChildTree(Os->Pid);
  Os.reset();
  Phase = TPhase::Killed;
}

void TChildProcess::Release() {
  if (Phase != TPhase::Running) return;
  // The child is not reaped: it stays ours to collect, as a child left after a time-out is.
  Os.reset();
  Phase = TPhase::Released;
}

void TChildProcess::DrainLeft() {
  if (!Os || !Os->PipeOpen) return;
  // One pipe's worth bounds the read: a process the child started may go on writing.
  int capacity = 65536;
#ifdef F_GETPIPE_SZ
  int sz = sys::fcntl(Os->ReadEnd.Get(), F_GETPIPE_SZ);
  if (sz > 0) capacity = sz;
#endif
  Os->PipeOpen = DrainAvailable(Os->ReadEnd.Get(), Captured, static_cast<size_t>(capacity));
}

}  // namespace cm
