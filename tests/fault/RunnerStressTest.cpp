// The console runner under load: many runs in a row, a child with a huge output, a child that
// never ends. Nothing may leak: no descriptor, no child left unreaped.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "ProcessFacts.h"
#include "exec/ConsoleRunner.h"

namespace cm {
namespace {

using Lines = std::vector<std::string>;

std::string Child(const std::string& options) {
  return std::string("\"") + CM_TEST_CHILD + "\" " + options;
}

// True when this process has no child at all, running or ended but not reaped (a zombie).
bool NoChildLeft() {
  siginfo_t info{};
  return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
}

// The pids of this thread's running children (the runner starts them from the calling thread).
std::vector<pid_t> ChildPids() {
  std::ifstream in("/proc/self/task/" + std::to_string(gettid()) + "/children");
  std::vector<pid_t> pids;
  for (pid_t p; in >> p;) pids.push_back(p);
  return pids;
}

TEST(RunnerStress, ThousandRunsLeakNoDescriptorAndNoChild) {
  ASSERT_TRUE(NoChildLeft());
  const int before = test::OpenHandleCount();
  for (int i = 0; i < 1000; ++i) {
    Lines out;
    // Alternate the two entry points and a non-zero exit code, as a run does.
    int32_t result = i % 2 ? RunHiddenCapture(Child("--print ok"), "", &out, 65001)
                           : RunConsoleProgram(Child("--print ok --exit 2"), "", true, 0, false,
                                               &out);
    ASSERT_EQ(result, i % 2 ? 0 : (2 | ExitCodeFlag)) << "run " << i;
    ASSERT_EQ(out, Lines{"ok"}) << "run " << i;
    if (i % 100 == 0) {
      ASSERT_EQ(test::OpenHandleCount(), before) << "run " << i;
    }
  }
  EXPECT_EQ(test::OpenHandleCount(), before);
  EXPECT_TRUE(NoChildLeft());
}

TEST(RunnerStress, HundredMebibytesOfOutputArriveWhole) {
  constexpr size_t kBytes = size_t{100} << 20;
  const int before = test::OpenHandleCount();
  Lines out;
  ASSERT_EQ(RunHiddenCapture(Child("--bytes " + std::to_string(kBytes) + " --print ! --print end"),
                             "", &out, 65001),
            0);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].size(), kBytes + 1);
  EXPECT_EQ(out[0].find_first_not_of('x'), kBytes);
  EXPECT_EQ(out[1], "end");
  EXPECT_EQ(test::OpenHandleCount(), before);
  EXPECT_TRUE(NoChildLeft());
}

TEST(RunnerStress, NeverEndingChildTimesOutAndKeepsRunning) {
  const int before = test::OpenHandleCount();
  Lines out{"earlier"};
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RunConsoleProgram(Child("--print started --sleep 3600000"), "", true, 500, false, &out),
            kRunTimedOut);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(took, 0.45);
  EXPECT_LT(took, 5.0);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(test::OpenHandleCount(), before);

  // The runner never ends a child: it still runs, and this test ends it.
  std::vector<pid_t> pids = ChildPids();
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(test::ChildStillRunning());
  ASSERT_EQ(kill(pids[0], SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pids[0], &status, 0), pids[0]);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_TRUE(NoChildLeft());
}

}  // namespace
}  // namespace cm
