// TChildProcess on POSIX systems: pipe2, posix_spawn in a new session, poll on pidfds and
// pipes, a kill of the child's process group. Only POSIX and Linux calls live here, each through
// the system seam.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "exec/ChildProcess.h"
#include "exec/ConsoleRunnerPlatform.h"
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

// Owns the spawn attributes and file actions.
struct TSpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool actionsOk = false;
  bool attrOk = false;
  ~TSpawnSetup() {
    if (actionsOk) posix_spawn_file_actions_destroy(&actions);
    if (attrOk) posix_spawnattr_destroy(&attr);
  }
};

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

// Gives the child the write end as its standard output, /dev/null for the rest, and a session
// of its own: with no controlling terminal, gpg cannot stop to ask on /dev/tty. Standard input
// is replaced before the dup2, so a write end that landed on 0, 1 or 2 (a caller started
// without them) still reaches the child's standard output. Returns false when a step failed.
bool SetUpSpawn(TSpawnSetup& setup, int writeFd, const std::string& workDir) {
  if (sys::posix_spawn_file_actions_init(&setup.actions) != 0) return false;
  setup.actionsOk = true;
  if (sys::posix_spawnattr_init(&setup.attr) != 0) return false;
  setup.attrOk = true;
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  return (workDir.empty() ||
          sys::posix_spawn_file_actions_addchdir_np(&setup.actions, workDir.c_str()) == 0) &&
         sys::posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY,
                                               0) == 0 &&
         sys::posix_spawn_file_actions_adddup2(&setup.actions, writeFd, STDOUT_FILENO) == 0 &&
         sys::posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY,
                                               0) == 0 &&
         sys::posix_spawnattr_setsigmask(&setup.attr, &none) == 0 &&
         sys::posix_spawnattr_setsigdefault(&setup.attr, &defaults) == 0 &&
         sys::posix_spawnattr_setflags(
             &setup.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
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

// Spawns the program: AppName as a path (a bare name in our folder, as Windows takes it), else
// the first argument searched in PATH. Returns 0 or the errno value of the failure.
int Spawn(pid_t& pid, std::vector<std::string>& args, const std::string& appName,
          const std::string& workDir, TSpawnSetup& setup) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (!appName.empty()) {
    std::string program =
        AnchorProgram(appName.find('/') == std::string::npos ? "./" + appName : appName, workDir);
    return sys::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(),
                            environ);
  }
  std::string program = AnchorProgram(args.front(), workDir);
  return sys::posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(),
                           environ);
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
                             const std::string& AppName, bool /*Hidden*/) {
  *this = TChildProcess();
  int fds[2];
  if (sys::pipe2(fds, O_CLOEXEC) != 0) return StartCode = kRunPipeFailed;
  std::unique_ptr<TOs, TOsDeleter> os(new TOs);
  os->ReadEnd = sys::TFd(fds[0]);
  sys::TFd writeEnd(fds[1]);

  TSpawnSetup setup;
  if (!SetUpSpawn(setup, writeEnd.Get(), WorkDir)) return StartCode = kRunHandleFailed;
  std::vector<std::string> args = SplitCommandLine(CmdLine);
  if (args.empty() && !AppName.empty()) args.push_back(AppName);
  if (args.empty()) return StartCode = ENOENT;
  const int spawnErr = Spawn(os->Pid, args, AppName, WorkDir, setup);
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
