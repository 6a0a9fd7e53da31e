// Spawns, watches, drains and on a stop ends a console child on POSIX systems: pipe2,
// posix_spawn in a new session, poll on a pidfd and the pipe, a kill of the child's process
// group. Only POSIX and Linux calls live here.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "env/UserError.h"
#include "exec/ConsoleRunnerPlatform.h"

extern char** environ;

namespace cm {

namespace {

using Clock = std::chrono::steady_clock;

// The step of an unbounded wait between two rounds of message processing, and the longest
// single poll of any wait, so that a stop is seen within it.
constexpr int MessageStepMs = 100;
// The step of the waitpid poll used when the kernel has no pidfd_open.
constexpr int FallbackStepMs = 10;
// The exit code a Windows process reports while it is still running.
constexpr int32_t StillActive = 259;

// Owns one file descriptor and closes it on every way out.
class TFd {
 public:
  TFd() = default;
  explicit TFd(int fd) : fd_(fd) {}
  ~TFd() { Close(); }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes the descriptor; returns false when close reported an error (the descriptor is gone
  // either way on Linux, so it is never closed twice).
  bool Close() {
    if (fd_ < 0) return true;
    int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 || errno == EINTR;
  }

 private:
  int fd_ = -1;
};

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

int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

// Reads everything the pipe holds now without blocking. Returns false once the pipe has reached
// its end (every writer closed) or failed.
bool DrainAvailable(int fd, std::string& into, size_t limit = SIZE_MAX) {
  char buf[65536];
  size_t taken = 0;
  while (taken < limit) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      taken += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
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

// Ends the child and everything in its process group, then reaps the child. The child leads a
// session of its own, so its pid is the group's id; the child itself is named as well in case it
// moved to another group. A daemon that made a session of its own (gpg-agent) is not ours and
// stays. The pipe is not waited for: a process that left the group may hold it for ever.
void EndChildTree(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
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

}  // namespace

TChildRun RunChild(const std::string& AppName, const std::string& CmdLine,
                   const std::string& WorkDir, bool /*Hidden*/, bool ShowErrors, int32_t Timeout,
                   bool ExitCodeOnTimeout, const TRunnerUi& ui) {
  TChildRun run;

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ReportRunnerError(ShowErrors, ui, "Stdout pipe creation failed");
    run.Result = RunPipeFailed;
    return run;
  }
  TFd readEnd(fds[0]);
  TFd writeEnd(fds[1]);

  // The child gets the write end as its standard output, /dev/null for the rest, and a session
  // of its own: with no controlling terminal, gpg cannot stop to ask on /dev/tty. Standard
  // input is replaced before the dup2, so a write end that landed on 0, 1 or 2 (a caller
  // started without them) still reaches the child's standard output.
  TSpawnSetup setup;
  bool setupOk = false;
  if (posix_spawn_file_actions_init(&setup.actions) == 0) {
    setup.actionsOk = true;
    if (posix_spawnattr_init(&setup.attr) == 0) {
      setup.attrOk = true;
      sigset_t none, defaults;
      sigemptyset(&none);
      sigemptyset(&defaults);
      sigaddset(&defaults, SIGPIPE);
      setupOk =
          (WorkDir.empty() ||
           posix_spawn_file_actions_addchdir_np(&setup.actions, WorkDir.c_str()) == 0) &&
          posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY,
                                           0) == 0 &&
          posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.get(), STDOUT_FILENO) == 0 &&
          posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY,
                                           0) == 0 &&
          posix_spawnattr_setsigmask(&setup.attr, &none) == 0 &&
          posix_spawnattr_setsigdefault(&setup.attr, &defaults) == 0 &&
          posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                                    POSIX_SPAWN_SETSIGDEF) == 0;
    }
  }
  if (!setupOk || RunnerFault == TRunnerFault::HandleSetup) {
    ReportRunnerError(ShowErrors, ui, "DuplicateHandle failed");
    run.Result = RunHandleFailed;
    return run;
  }

  std::vector<std::string> args = SplitCommandLine(CmdLine);
  if (args.empty() && !AppName.empty()) args.push_back(AppName);
  if (args.empty()) {
    run.Result = ErrnoToSystemCode(ENOENT);
    return run;
  }
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int spawnErr;
  if (!AppName.empty()) {
    std::string program =
        AnchorProgram(AppName.find('/') == std::string::npos ? "./" + AppName : AppName, WorkDir);
    spawnErr =
        posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  } else {
    std::string program = AnchorProgram(args.front(), WorkDir);
    spawnErr =
        posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  }
  if (spawnErr != 0) {
    run.Result = ErrnoToSystemCode(spawnErr);
    return run;
  }

  // Our copy of the write end goes at once, so that the pipe ends with the child's last byte.
  // A failed close is reported after the wait, where the run would have closed it.
  bool writeCloseFailed = !writeEnd.Close() || RunnerFault == TRunnerFault::WriteClose;
  // Only our end is non-blocking; the child's end is a separate open file and stays blocking.
  ::fcntl(readEnd.get(), F_SETFL, O_NONBLOCK);
  bool pipeOpen = true;
  TFd pidfd(RunnerFault == TRunnerFault::NoPidfd ? -1 : PidfdOpen(pid));

  const bool bounded = Timeout != 0;
  const int64_t limitMs = Timeout < 0 ? -static_cast<int64_t>(Timeout) : Timeout;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limitMs);
  const int stepMs = pidfd.valid() ? MessageStepMs : FallbackStepMs;

  bool ended = false;
  int status = 0;
  // Returns 1 once the child has ended and is reaped, 0 while it runs, -1 with errno set when
  // its status cannot be had (someone else reaped it).
  auto reapIfEnded = [&]() {
    for (;;) {
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) return 1;
      if (r == 0) return 0;
      if (errno != EINTR) return -1;
    }
  };
  int waitErr = 0;
  bool stopped = false;
  Clock::time_point stepEnd = Clock::now() + std::chrono::milliseconds(MessageStepMs);
  while (!ended) {
    // The first round comes right after the start, so a stop that came in meanwhile counts. A
    // child that has just ended on its own is taken as ended: its result and output stand.
    if (ui.StopRequested && ui.StopRequested()) {
      int r = reapIfEnded();
      if (r == 0) {
        stopped = true;
      } else {
        ended = true;
        if (r < 0) waitErr = errno;
      }
      break;
    }
    Clock::time_point now = Clock::now();
    int64_t waitMs;
    if (bounded) {
      if (now >= deadline) break;
      waitMs = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      if (waitMs > MessageStepMs) waitMs = MessageStepMs;
    } else {
      if (now >= stepEnd) {
        if (ui.ProcessMessages) ui.ProcessMessages();
        stepEnd = Clock::now() + std::chrono::milliseconds(MessageStepMs);
        continue;
      }
      waitMs = std::chrono::ceil<std::chrono::milliseconds>(stepEnd - now).count();
    }
    if (!pidfd.valid() && waitMs > stepMs) waitMs = stepMs;

    pollfd pfd[2];
    nfds_t n = 0;
    int pidIndex = -1;
    int pipeIndex = -1;
    if (pidfd.valid()) {
      pidIndex = static_cast<int>(n);
      pfd[n++] = {pidfd.get(), POLLIN, 0};
    }
    if (pipeOpen) {
      pipeIndex = static_cast<int>(n);
      pfd[n++] = {readEnd.get(), POLLIN, 0};
    }
    int rc = ::poll(pfd, n, static_cast<int>(waitMs));
    if (rc < 0 && errno != EINTR) {
      // Poll itself failing leaves only the plain wait; fall back to short steps.
      ::usleep(static_cast<useconds_t>(stepMs) * 1000);
    }
    if (rc > 0 && pipeIndex >= 0 && pfd[pipeIndex].revents != 0) {
      pipeOpen = DrainAvailable(readEnd.get(), run.Captured);
    }
    if (pidIndex < 0 || (rc > 0 && pfd[pidIndex].revents != 0)) {
      int r = reapIfEnded();
      if (r != 0) {
        ended = true;
        if (r < 0) waitErr = errno;
      }
    }
  }

  if (stopped) {
    // Nothing of a stopped run is handed on, and a failed close of the write end is not worth a
    // dialog when the user asked to end.
    EndChildTree(pid);
    run.Result = RunStopped;
    run.Captured.clear();
    return run;
  }

  int32_t result = ended ? 0 : RunTimedOut;
  if (ended) {
    result = waitErr ? ErrnoToSystemCode(waitErr) : ExitResult(status);
  } else if (ExitCodeOnTimeout) {
    int r = reapIfEnded();
    if (r > 0) {
      result = ExitResult(status);
    } else if (r == 0) {
      result = StillActive | ExitCodeFlag;
    } else {
      result = ErrnoToSystemCode(errno);
    }
  }

  if (writeCloseFailed) {
    ReportRunnerError(ShowErrors, ui, "Closing handle failed");
    run.Result = RunHandleFailed;
    run.Captured.clear();
    return run;
  }

  // What the child left in the pipe is read now, without waiting for the pipe's end: a process
  // the child started may hold the write end for ever. One pipe's worth bounds the read.
  if (pipeOpen && RunSucceeded(result)) {
    int capacity = 65536;
#ifdef F_GETPIPE_SZ
    int sz = ::fcntl(readEnd.get(), F_GETPIPE_SZ);
    if (sz > 0) capacity = sz;
#endif
    DrainAvailable(readEnd.get(), run.Captured, static_cast<size_t>(capacity));
  }
  run.Result = result;
  run.HandOn = true;
  return run;
}

}  // namespace cm
