// POSIX side of the runner tests' process facts: /proc/self/fd, waitid, kill, RLIMIT_NOFILE.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "ProcessFacts.h"
#include "os/SysCalls.h"

namespace cm::test {

int OpenHandleCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

bool ChildStillRunning() {
  siginfo_t info{};
  if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;  // no children
  return info.si_pid == 0;
}

void ReapChildren() {
  while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
  }
}

bool ProcessEnds(long long id, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    if (kill(static_cast<pid_t>(id), 0) != 0 && errno == ESRCH) return true;
    // A killed grandchild stays a zombie until the process that inherited it collects it.
    std::ifstream stat("/proc/" + std::to_string(id) + "/stat");
    std::string line;
    std::getline(stat, line);
    size_t name = line.rfind(')');
    if (name != std::string::npos && name + 2 < line.size() &&
        (line[name + 2] == 'Z' || line[name + 2] == 'X')) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::shared_ptr<void> ExhaustOpenFiles() {
  auto saved = std::make_shared<rlimit>();
  getrlimit(RLIMIT_NOFILE, saved.get());
  // The lowest free descriptor number becomes the limit, so no new descriptor fits.
  int lowest = open("/dev/null", O_RDONLY | O_CLOEXEC);
  close(lowest);
  rlimit low = *saved;
  low.rlim_cur = static_cast<rlim_t>(lowest);
  setrlimit(RLIMIT_NOFILE, &low);
  return std::shared_ptr<void>(saved.get(),
                               [saved](void*) { setrlimit(RLIMIT_NOFILE, saved.get()); });
}

std::shared_ptr<void> ForceRunnerFault(TRunnerFault fault) {
  switch (fault) {
    case TRunnerFault::HandleSetup:
      // The child's standard input and error are the null device, opened before the start.
      FaultInjection::FailNthOn("open", "/dev/null", 1, EMFILE);
      break;
    case TRunnerFault::WriteClose:
      // The start's first close is the one of the runner's copy of the write end.
      FaultInjection::FailNth("close", 1, EIO);
      break;
    case TRunnerFault::NoPidfd:
      FaultInjection::FailFromNth("pidfd_open", 1, ENOSYS);
      break;
  }
  return std::shared_ptr<void>(nullptr, [](void*) { FaultInjection::Reset(); });
}

}  // namespace cm::test
