// Child processes of the tests: posix_spawn with both output pipes drained by poll.
#include "TestProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace cm::test {

namespace {

// A pseudo-terminal as a pipe: [0] our side to read, [1] the child's; both close-on-exec.
bool OpenTerminal(int fds[2]) {
  // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
  fds[0] = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fds[0] < 0 || grantpt(fds[0]) != 0 || unlockpt(fds[0]) != 0) return false;
  fds[1] = open(ptsname(fds[0]), O_RDWR | O_NOCTTY | O_CLOEXEC);
  return fds[1] >= 0;
}

}  // namespace

TProcResult RunProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                       const TEnvChanges& env,
                       const std::function<void(const std::string&, pid_t)>& onErr,
                       bool errOnTerminal) {
  std::vector<std::string> envText;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    // Drops each inherited variable that env names: one with a new value is added once below, and
    // one with nullopt stays out.
    if (!env.count(name)) envText.push_back(entry);
  }
  for (const auto& [name, value] : env) {
    if (value) envText.push_back(name + "=" + *value);
  }
  // envp and argv only point into envText and argText, so neither vector nor its strings may
  // change until the spawn call has returned.
  std::vector<char*> envp, argv;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argText = args;
  for (auto& a : argText) argv.push_back(a.data());
  argv.push_back(nullptr);

  int outPipe[2], errPipe[2];
  // Close-on-exec keeps the original descriptors out of the child; the dup2 actions below give it
  // copies as 1 and 2, which stay open.
  if (pipe2(outPipe, O_CLOEXEC) != 0 ||
      (errOnTerminal ? !OpenTerminal(errPipe) : pipe2(errPipe, O_CLOEXEC) != 0)) {
    std::perror("pipe2");
    std::abort();
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent must give up its write ends, or the reads below would never see the end of the
  // output.
  close(outPipe[1]);
  close(errPipe[1]);
  if (rc != 0) {
    std::fprintf(stderr, "cannot start %s: %s\n", program.c_str(), std::strerror(rc));
    std::abort();
  }

  TProcResult result;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  char buf[65536];
  while (open > 0) {
    // Without onErr the wait has no limit, so a result of 0, a timeout, occurs only when there is
    // an onErr to call.
    const int ready = poll(fds, 2, onErr ? 50 : -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) {
      onErr(result.Err, pid);  // also while the child is silent, so a test can act on time
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      // A terminal's reader gets EIO once the child's side is closed: its end.
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        // poll skips an entry with a negative descriptor, so the other stream is drained alone
        // until open reaches 0.
        fds[i].fd = -1;
        --open;
        continue;
      }
      (i == 0 ? result.Out : result.Err).append(buf, static_cast<size_t>(n));
      if (i == 1 && onErr) onErr(result.Err, pid);
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by SIGKILL (9) gives 128 + 9 = 137, as a shell reports it.
  result.Exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace cm::test
