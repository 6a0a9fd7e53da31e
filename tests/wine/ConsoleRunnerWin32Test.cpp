// Runner behaviour that only Windows has: AppName instead of the search, a shown console, the
// ANSI code page.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "exec/ConsoleRunner.h"

namespace cm {
namespace {

using Lines = std::vector<std::string>;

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
  // Wine gives a child whose standard input is a null handle its hidden console's input, where
  // Windows gives it none; so the test of an empty standard input runs on Windows only.
  Lines out;
  ASSERT_EQ(RunHiddenCapture(std::string("\"") + CM_TEST_CHILD + "\" --stderr oops --tty --print x",
                             "", &out, 850),
            0);
  EXPECT_EQ(out, (Lines{"notty", "x"}));
}

TEST(CodePageToTextWin32, ZeroIsTheAnsiCodePage) {
  // Code page 0 (CP_ACP) is a real code page on Windows, unlike on POSIX.
  EXPECT_EQ(CodePageToText("abc", 0), "abc");
  EXPECT_EQ(CodePageToText("abc", static_cast<int32_t>(GetACP())), "abc");
}

}  // namespace
}  // namespace cm
