// Runner behaviour that only Windows has: AppName instead of the search, a shown console, the
// ANSI code page.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <string>
#include <vector>

#include "exec/ConsoleRunner.h"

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

TEST(CodePageToTextWin32, ZeroIsTheAnsiCodePage) {
  // Code page 0 (CP_ACP) is a real code page on Windows, unlike on POSIX.
  EXPECT_EQ(CodePageToText("abc", 0), "abc");
  EXPECT_EQ(CodePageToText("abc", static_cast<int32_t>(GetACP())), "abc");
}

}  // namespace
}  // namespace cm
