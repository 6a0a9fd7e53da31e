// Runner behaviour that only Windows has: AppName instead of the search, a shown console, the
// ANSI code page.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "env/SpecialFolders.h"
#include "exec/ChildProcess.h"
#include "exec/ConsoleRunner.h"
#include "exec/ProgramSearch.h"

namespace cm {
namespace {

using Clock = std::chrono::steady_clock;
using Lines = std::vector<std::string>;

std::string Child(const std::string& options) {
  return std::string("\"") + CM_TEST_CHILD + "\" " + options;
}

// Runs cmdLine hidden and without a time limit, as gpg is run, but stops it after 20 s: a child
// that waits for an answer for ever then gives kRunStopped instead of hanging the test. Returns
// the result and the seconds the run took.
std::pair<int32_t, double> RunAsGpg(const std::string& cmdLine, Lines* out) {
  const Clock::time_point start = Clock::now();
  TRunnerUi ui;
  ui.StopRequested = [start] { return Clock::now() - start > std::chrono::seconds(20); };
  const int32_t result = RunHiddenCapture(cmdLine, "", out, 850, ui);
  return {result, std::chrono::duration<double>(Clock::now() - start).count()};
}

// Where gpg asks its questions without --batch: the console, or standard input.
constexpr const char* kAsks[] = {"--ask-console", "--ask-stdin"};

TEST(ConsoleRunnerWin32, AppNameIsStartedWhateverTheFirstToken) {
  Lines out;
  // The first token names no program; CreateProcessW takes the program from AppName.
  EXPECT_EQ(RunConsoleCapture(CM_TEST_CHILD, "no-such-program --print x --exit 4", "", true, false,
                              0, false, &out, 850),
            4 | ExitCodeFlag);
  EXPECT_EQ(out, Lines{"x"});
}

TEST(ConsoleRunnerWin32, ShownConsoleStillSendsItsOutputToThePipe) {
  Lines out;
  EXPECT_EQ(RunConsoleCapture("", std::string("\"") + CM_TEST_CHILD + "\" --print shown", "", false,
                              false, 0, false, &out, 850),
            0);
  EXPECT_EQ(out, Lines{"shown"});
}

TEST(ConsoleRunnerWin32, ChildsErrorsAreLostAndItHasNoTerminal) {
  // Its errors go nowhere, and it has no terminal to open.
  Lines out;
  ASSERT_EQ(RunHiddenCapture(std::string("\"") + CM_TEST_CHILD + "\" --stderr oops --tty --print x",
                             "", &out, 850),
            0);
  EXPECT_EQ(out, (Lines{"notty", "x"}));
}

TEST(ConsoleRunnerWin32, ChildThatAsksForAnAnswerFailsAtOnce) {
  for (const char* ask : kAsks) {
    SCOPED_TRACE(ask);
    Lines out;
    const auto [result, seconds] = RunAsGpg(Child(std::string("--print asking ") + ask), &out);
    EXPECT_EQ(result, 2 | ExitCodeFlag);
    EXPECT_LT(seconds, 5.0);
    EXPECT_EQ(out, Lines{"asking"});
  }
}

TEST(ConsoleRunnerWin32, ChildOfAProgramWithoutConsoleFailsAtOnceWhenItAsks) {
  // The window program has no console of its own: the child must not get one either, and its
  // output still comes through the pipe.
  for (const char* ask : kAsks) {
    SCOPED_TRACE(ask);
    Lines out;
    const std::string inner = Child(std::string("--print asking ") + ask);
    const auto [result, seconds] =
        RunAsGpg(std::string("\"") + CM_WINDOW_HOST + "\" " + QuoteArgument(inner), &out);
    ASSERT_EQ(result, 0);
    EXPECT_LT(seconds, 5.0);
    EXPECT_EQ(out, (Lines{"result " + std::to_string(2 | ExitCodeFlag), "asking"}));
  }
}

// A bare program name runs from the PATH, else from the GnuPG folder beside the program; never
// from the current folder or the program's own folder, where Windows' own search looks first
// (a gpg.exe left in a download folder).
TEST(ConsoleRunnerWin32, BareNameIsFoundOnThePathThenBesideUsNeverInTheCurrentFolder) {
  namespace fs = std::filesystem;
  const std::string name = "cm-search-" + std::to_string(GetCurrentProcessId());
  const fs::path scratch = fs::temp_directory_path() / name;
  const fs::path own = OwnGnupgFolder();
  ASSERT_FALSE(own.empty());
  const fs::path ownCopy = own / (name + ".exe");
  const fs::path beside = fs::path(ProgramFolder()) / (name + ".exe");
  fs::create_directories(own);
  for (const fs::path& dir : {scratch / "cwd", scratch / "path", scratch / "empty"})
    fs::create_directories(dir);
  for (const fs::path& to :
       {scratch / "cwd" / (name + ".exe"), scratch / "path" / (name + ".exe"), ownCopy, beside}) {
    // A copy a failed run left goes first: MinGW's copy_file does not overwrite.
    std::error_code ec;
    fs::remove(to, ec);
    fs::copy_file(CM_TEST_CHILD, to);
  }
  const fs::path before = fs::current_path();
  fs::current_path(scratch / "cwd");
  const char* oldPath = std::getenv("PATH");
  const std::string savedPath = oldPath ? oldPath : "";

  struct Case {
    fs::path PathFolder;
    fs::path Runs;  // empty: nothing is found
  } cases[] = {
      {scratch / "path", scratch / "path" / (name + ".exe")},
      {scratch / "empty", ownCopy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.PathFolder.string());
    ASSERT_EQ(_putenv_s("PATH", c.PathFolder.string().c_str()), 0);
    TChildProcess child;
    ASSERT_EQ(child.Start(name + " --self", ""), 0);
    ASSERT_TRUE(child.Poll(20000));
    std::string out = child.TakeOutput();
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    EXPECT_TRUE(fs::equivalent(out, c.Runs)) << out;
    EXPECT_EQ(FindProgram(name).Own, c.Runs == ownCopy);
  }
  // Without the one beside us, the copies in the current folder and in our folder stay unused.
  fs::remove(ownCopy);
  TChildProcess child;
  EXPECT_EQ(child.Start(name + " --self", ""), 2);
  EXPECT_EQ(FindProgram(name).Path, "");

  ASSERT_EQ(_putenv_s("PATH", savedPath.c_str()), 0);
  fs::current_path(before);
  std::error_code ec;
  fs::remove(beside, ec);
  fs::remove(own, ec);  // only when empty
  fs::remove(own.parent_path().parent_path(), ec);
  fs::remove_all(scratch, ec);
}

TEST(CodePageToTextWin32, ZeroIsTheAnsiCodePage) {
  // Code page 0 (CP_ACP) is a real code page on Windows, unlike on POSIX.
  EXPECT_EQ(CodePageToText("abc", 0), "abc");
  EXPECT_EQ(CodePageToText("abc", static_cast<int32_t>(GetACP())), "abc");
}

}  // namespace
}  // namespace cm
