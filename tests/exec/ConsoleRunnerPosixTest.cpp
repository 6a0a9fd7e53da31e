// The POSIX start of a child: children whose owner is killed with SIGKILL before it could end
// them must not go on running; a bare program name is searched in PATH as posix_spawnp does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ProcFs.h"
#include "ProcessFacts.h"
#include "TestEnv.h"
#include "TestFiles.h"
#include "exec/ChildProcess.h"
#include "exec/ProgramSearch.h"

namespace cm {
namespace {

using Clock = std::chrono::steady_clock;

std::string Child(const std::string& options) {
  return std::string("\"") + CM_TEST_CHILD + "\" " + options;
}

// Waits up to seconds until no process holds mark. Returns those still there; ends them, so that
// a failed test leaves nothing behind.
std::vector<pid_t> SurvivorsAfter(const std::string& mark, double seconds) {
  const Clock::time_point deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                        std::chrono::duration<double>(seconds));
  std::vector<pid_t> left = test::ProcessesWith({mark});
  while (!left.empty() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    left = test::ProcessesWith({mark});
  }
  for (pid_t p : left) kill(p, SIGKILL);
  return left;
}

// Forks an owner that starts up to `count` hanging children carrying mark, one after the other,
// holds them all, writes each child's id to the returned descriptor and waits to be killed.
// Returns the owner's id. The caller keeps the descriptor open until the owner is dead, so that
// no write of the owner ends it early with SIGPIPE.
pid_t StartOwner(const std::string& mark, int count, int& ids) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  const pid_t owner = fork();
  if (owner != 0) {
    close(fds[1]);
    ids = fds[0];
    return owner;
  }
  close(fds[0]);
  std::vector<TChildProcess> children(static_cast<size_t>(count));
  for (TChildProcess& c : children) {
    if (c.Start(Child(mark + " --sleep 60000"), "") != 0) _exit(1);
    const long long id = c.Id();
    if (write(fds[1], &id, sizeof id) != sizeof id) _exit(1);
  }
  for (;;) pause();
}

TEST(ParentDeath, ChildOfAKilledOwnerEndsAtOnce) {
  const std::string mark = "cm-owner-killed-" + std::to_string(getpid());
  int ids = -1;
  const pid_t owner = StartOwner(mark, 1, ids);
  ASSERT_GT(owner, 0);
  long long id = 0;
  ASSERT_EQ(read(ids, &id, sizeof id), static_cast<ssize_t>(sizeof id));
  ASSERT_FALSE(test::ProcessEnds(id, 0.2)) << "the child did not start";

  ASSERT_EQ(kill(owner, SIGKILL), 0);
  ASSERT_EQ(waitpid(owner, nullptr, 0), owner);
  close(ids);
  EXPECT_TRUE(test::ProcessEnds(id, 1.0)) << "the child outlived its owner";
  EXPECT_EQ(SurvivorsAfter(mark, 0.0), std::vector<pid_t>{});
}

// The kill lands at random moments while the owner is busy starting children, so now and then
// inside a start: a child whose owner died before it could tie its end to the owner's must end
// too.
TEST(ParentDeath, OwnerKilledWhileStartingLeavesNoChild) {
  std::mt19937 random(4711);
  std::uniform_int_distribution<int> afterUs(0, 20000);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string mark =
        "cm-owner-starting-" + std::to_string(getpid()) + "-" + std::to_string(round);
    int ids = -1;
    const pid_t owner = StartOwner(mark, 200, ids);
    ASSERT_GT(owner, 0);
    // Once the first child runs, the owner is inside its loop of starts.
    long long first = 0;
    ASSERT_EQ(read(ids, &first, sizeof first), static_cast<ssize_t>(sizeof first));
    std::this_thread::sleep_for(std::chrono::microseconds(afterUs(random)));
    ASSERT_EQ(kill(owner, SIGKILL), 0);
    ASSERT_EQ(waitpid(owner, nullptr, 0), owner);
    close(ids);
    // A child killed inside its start still has to be scheduled to end: on a loaded machine
    // that can take longer than the second the plain case is given.
    EXPECT_EQ(SurvivorsAfter(mark, 3.0), std::vector<pid_t>{});
  }
}

// Writes a file with the given mode bits.
void WriteFile(const std::filesystem::path& path, const std::string& text, mode_t mode) {
  std::filesystem::create_directories(path.parent_path());
  test::WriteBytes(path, text);
  chmod(path.c_str(), mode);
}

TEST(PathSearch, BareNameFollowsTheRulesOfTheSearch) {
  const std::filesystem::path dir = std::filesystem::path(CM_TEST_WORKDIR) / "path-search";
  std::filesystem::remove_all(dir);
  // cm-tool: not executable in "denied", not a program at all in "garbage", a script in "good"
  // and, printing something else, in the folder the child is started in.
  WriteFile(dir / "denied/cm-tool", "#!/bin/sh\necho denied\n", 0644);
  WriteFile(dir / "garbage/cm-tool",
            "\x7f"
            "ELF but no program\n",
            0755);
  WriteFile(dir / "good/cm-tool", "#!/bin/sh\necho good \"$1\"\n", 0755);
  WriteFile(dir / "work/cm-tool", "#!/bin/sh\necho work\n", 0755);
  WriteFile(dir / "plain", "a file where a folder is expected\n", 0644);
  const std::string d = dir.string() + "/";
  struct Case {
    std::optional<std::string> path;
    int32_t start;
    const char* output;
  } cases[] = {
      // A missing folder, a file, a refusal: the search goes on.
      {d + "missing:" + d + "plain:" + d + "denied:" + d + "good", 0, "good arg\n"},
      // A refusal is what is left when nothing else was found.
      {d + "denied:" + d + "missing", EACCES, ""},
      {d + "missing", ENOENT, ""},
      // Any other failure ends the search.
      {d + "garbage:" + d + "good", ENOEXEC, ""},
      // An empty entry is the child's working folder.
      {d + "missing::" + d + "good", 0, "work\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.value_or("(unset)"));
    test::TEnvGuard env;
    env.Set("PATH", c.path);
    TChildProcess child;
    ASSERT_EQ(child.Start("cm-tool arg", (dir / "work").string()), c.start);
    if (c.start != 0) continue;
    ASSERT_TRUE(child.Poll(10000));
    EXPECT_EQ(child.Result(), 0);
    EXPECT_EQ(child.TakeOutput(), c.output);
  }
  EXPECT_FALSE(test::ChildStillRunning());
  std::filesystem::remove_all(dir);
}

// A bare name the PATH lacks is taken from the GnuPG folder beside the program (gnupg/bin), and
// only then: one on the PATH comes first. FindProgram names what the start runs.
TEST(PathSearch, OwnGnupgFolderComesAfterThePath) {
  const std::filesystem::path own = OwnGnupgFolder();
  ASSERT_FALSE(own.empty());
  const std::string name = "cm-own-tool-" + std::to_string(getpid());
  const std::filesystem::path dir = std::filesystem::path(CM_TEST_WORKDIR) / "own-search";
  std::filesystem::remove_all(dir);
  WriteFile(own / name, "#!/bin/sh\necho own\n", 0755);
  WriteFile(dir / "path" / name, "#!/bin/sh\necho path\n", 0755);
  struct Case {
    std::string path;
    const char* output;
    bool own;
  } cases[] = {
      {(dir / "empty").string(), "own\n", true},
      {(dir / "empty").string() + ":" + (dir / "path").string(), "path\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    test::TEnvGuard env;
    env.Set("PATH", c.path);
    const TFoundProgram found = FindProgram(name);
    EXPECT_EQ(found.Own, c.own);
    EXPECT_EQ(found.Path, ((c.own ? own : dir / "path") / name).string());
    TChildProcess child;
    ASSERT_EQ(child.Start(name, ""), 0);
    ASSERT_TRUE(child.Poll(10000));
    EXPECT_EQ(child.TakeOutput(), c.output);
  }
  test::TEnvGuard env;
  env.Set("PATH", (dir / "empty").string());
  EXPECT_EQ(FindProgram(name + "-missing").Path, "");
  std::filesystem::remove(own / name);
  std::error_code ec;
  std::filesystem::remove(own, ec);  // only when no other test's program is left in it
  std::filesystem::remove(own.parent_path().parent_path(), ec);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace cm
