// Runs the test child through the console runner: results, captured bytes, waits, hand-on,
// stops.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ProcessFacts.h"
#include "env/UserError.h"
#include "exec/ConsoleRunner.h"
#include "exec/ConsoleRunnerPlatform.h"

namespace cm {
namespace {

using Clock = std::chrono::steady_clock;
using Lines = std::vector<std::string>;

// The command line that starts the test child with the given options.
std::string Child(const std::string& options) {
  // The quotes keep the path one argument even if it holds a space.
  return std::string("\"") + CM_TEST_CHILD + "\" " + options;
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Records what the runner asks of the user interface.
struct TUiLog {
  int messageRounds = 0;
  std::vector<std::pair<std::string, std::string>> shown;
  std::vector<std::pair<std::string, std::string>> errors;
  // The callbacks capture this, so the log must stay alive and in place for as long as the
  // returned object is used. StopRequested is left unset; tests that need a stop add their own.
  TRunnerUi Ui() {
    TRunnerUi ui;
    ui.ProcessMessages = [this] { ++messageRounds; };
    ui.ShowTextWindow = [this](const std::string& t, const std::string& s) {
      shown.emplace_back(t, s);
    };
    ui.ReportTitledError = [this](const std::string& t, const std::string& s) {
      errors.emplace_back(t, s);
    };
    return ui;
  }
};

// A zero exit code comes back as plain 0, any other with ExitCodeFlag set: exit 2 gives 2 |
// ExitCodeFlag. The hex case writes one CRLF two CR three LF LF, so three kinds of line break are
// met and the last LF yields an empty line.
TEST(ConsoleRunner, ResultCodeAndLinesFollowTheChild) {
  struct Case {
    const char* options;
    int32_t result;
    Lines lines;
  } cases[] = {
      {"--print word", 0, {"word"}},
      {"--print word --exit 2", 2 | ExitCodeFlag, {"word"}},
      {"--write \"a b\" --exit 1", 1 | ExitCodeFlag, {"a b"}},
      {"--exit 0", 0, {}},
      {"--write one --hex 0d0a --write two --hex 0d --write three --hex 0a --hex 0a",
       0,
       {"one", "two", "three", ""}},
      {"--exit 255", 255 | ExitCodeFlag, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    // The old entry must be gone afterwards, even for a child that prints nothing: a finished run
    // replaces the list, it does not append.
    Lines out{"earlier"};
    TUiLog log;
    EXPECT_EQ(RunConsoleProgram(Child(c.options), "", true, 0, false, &out, log.Ui()), c.result);
    EXPECT_EQ(out, c.lines);
    EXPECT_TRUE(log.shown.empty());
    EXPECT_FALSE(test::ChildStillRunning());  // the ended child was reaped
  }
}

TEST(ConsoleRunner, MissingProgramLeavesTheListAndShowsNothing) {
  // The named program lies in a folder that exists: a missing folder is error 3 on Windows.
  for (const std::string& app :
       {std::string(), std::string(CM_TEST_WORKDIR "/cm-no-such-program")}) {
    Lines out{"earlier"};
    TUiLog log;
    // Taken before the run, so that a pipe end or other handle left open by the failed start shows
    // up as a difference.
    int before = test::OpenHandleCount();
    // Errors are asked for here, yet none is reported: a program that is not found is told by the
    // result 2 alone.
    EXPECT_EQ(RunConsoleCapture(app, "cm-no-such-program-4711 --x", "", true, true, 0, false, &out,
                                850, log.Ui()),
              2);
    EXPECT_EQ(out, Lines{"earlier"});
    EXPECT_TRUE(log.shown.empty());
    EXPECT_TRUE(log.errors.empty());
    EXPECT_EQ(test::OpenHandleCount(), before);
  }
}

TEST(ConsoleRunner, ChunkSizedOutputArrivesWhole) {
  // The lengths sit around the 1024-byte chunk: one short, exact, one over, then a part chunk, two
  // full ones and several. No line break is written, so a seam between chunks would show as a
  // second line or a missing byte.
  for (int n : {1023, 1024, 1025, 1500, 2048, 5000}) {
    SCOPED_TRACE(n);
    Lines out;
    ASSERT_EQ(RunHiddenCapture(Child("--bytes " + std::to_string(n)), "", &out, 850), 0);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], std::string(n, 'x'));
  }
}

// A zero byte discards what follows it in its own chunk, and reading goes on with the next. With
// the zero at 10, 10 bytes of the first chunk stay and the 3000 - 1024 = 1976 after it; at 1024 it
// opens the second chunk, so 1024 stay, none of the second, and the last 3000 - 2048 = 952.
TEST(ConsoleRunner, ZeroByteDropsTheRestOfItsChunkOnly) {
  struct Case {
    int zeroAt;
    size_t kept;  // of 3000 bytes, in 1024-byte chunks
  } cases[] = {{0, 1976},          {10, 10 + 1976},    {1023, 1023 + 1976},
               {1024, 1024 + 952}, {2047, 2047 + 952}, {2999, 2999}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zeroAt);
    Lines out;
    ASSERT_EQ(RunHiddenCapture(Child("--zero-at " + std::to_string(c.zeroAt) + " --bytes 3000"), "",
                               &out, 850),
              0);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], std::string(c.kept, 'x'));
  }
}

TEST(ConsoleRunner, DecodesUtf8AndCodePage850) {
  Lines out;
  // "Grüße €" in UTF-8, then a second line.
  ASSERT_EQ(RunHiddenCapture(Child("--hex 4772c3bcc39f6520e282ac0a --print end"), "", &out, 65001),
            0);
  // The literal is split after \x9F because the e that follows is a hex digit and would be taken
  // into the escape.
  EXPECT_EQ(out, (Lines{"Gr\xC3\xBC\xC3\x9F"
                        "e \xE2\x82\xAC",
                        "end"}));
  ASSERT_EQ(RunHiddenCapture(Child("--hex 81e1"), "", &out, 850), 0);
  EXPECT_EQ(out, Lines{"\xC3\xBC\xC3\x9F"});
}

// The child itself ends normally; the failure comes from decoding what it wrote. The exception
// must still pass through with handles closed, and the caller's list must keep its old entry since
// no decoded text exists to replace it.
TEST(ConsoleRunner, InvalidUtf8ThrowsAndClosesEverything) {
  Lines out{"earlier"};
  int before = test::OpenHandleCount();
  try {
    (void)RunHiddenCapture(Child("--utf8-invalid"), "", &out, 65001);  // throws before a result
    FAIL() << "no error";
  } catch (const TUserError& e) {
    EXPECT_EQ(e.Key,
              "No mapping for the Unicode character exists in the target multi-byte code page");
  }
  EXPECT_EQ(test::OpenHandleCount(), before);
  EXPECT_EQ(out, Lines{"earlier"});
  EXPECT_FALSE(test::ChildStillRunning());  // reaped, no zombie left
}

TEST(ConsoleRunner, TimeoutLeavesTheChildRunningAndEmptiesTheList) {
  Lines out{"earlier"};
  TUiLog log;
  Clock::time_point start = Clock::now();
  // The time-out is negative, yet the bounds below expect a wait of about its size, 500 ms: the
  // sign does not turn it into an endless or an immediate return.
  EXPECT_EQ(
      RunConsoleProgram(Child("--print early --sleep 1500"), "", true, -500, false, &out, log.Ui()),
      kRunTimedOut);
  double took = SecondsSince(start);
  EXPECT_GE(took, 0.45);
  EXPECT_LT(took, 2.0);
  // The child had printed "early", but a plain time-out hands on nothing and still clears the old
  // entry. A failed start, by contrast, leaves the list alone.
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(log.messageRounds, 0);  // a bounded wait pumps nothing
  EXPECT_TRUE(test::ChildStillRunning());
  // The child sleeps on after the run has returned; left there, it could be counted by a later
  // test that asks whether a child still runs.
  test::ReapChildren();
}

// The flag after the time-out is true here, which changes both outcomes: the result is 259 with
// ExitCodeFlag instead of kRunTimedOut, and the output read so far reaches the list.
TEST(ConsoleRunner, ExitCodeOnTimeoutReportsStillRunningWithoutHanging) {
  Lines out;
  Clock::time_point start = Clock::now();
  // A second for the child to start and print: a program start under Wine on a busy machine
  // can take longer than a few hundred milliseconds.
  EXPECT_EQ(RunConsoleProgram(Child("--print early --sleep 4000"), "", true, 1000, true, &out),
            259 | ExitCodeFlag);
  // Below the child's 4 seconds of sleep, so the run cannot have waited for its end.
  EXPECT_LT(SecondsSince(start), 3.0);
  EXPECT_EQ(out, Lines{"early"});  // what was written before the time-out
  EXPECT_TRUE(test::ChildStillRunning());
  test::ReapChildren();
}

// The 10 seconds are a limit, not a duration: a child that ends early ends the wait, with its own
// exit code.
TEST(ConsoleRunner, BoundedWaitEndsWithTheChild) {
  Lines out;
  Clock::time_point start = Clock::now();
  EXPECT_EQ(RunConsoleProgram(Child("--print done --exit 3"), "", true, 10000, false, &out),
            3 | ExitCodeFlag);
  EXPECT_LT(SecondsSince(start), 5.0);
  EXPECT_EQ(out, Lines{"done"});
}

// Ten MiB is far more than a pipe holds, so a runner that read only after the child's end would
// wait forever. Time-outs 0 and 20000 take the unbounded and the bounded wait through the same
// load.
TEST(ConsoleRunner, LargeOutputDoesNotBlockTheChild) {
  for (int32_t timeout : {0, 20000}) {
    SCOPED_TRACE(timeout);
    Lines out;
    ASSERT_EQ(RunConsoleProgram(Child("--bytes 10485760 --print ! --print last"), "", true, timeout,
                                false, &out),
              0);
    ASSERT_EQ(out.size(), 2u);
    // The bytes end without a line break, so the "!" joins them: 10485760 + 1.
    EXPECT_EQ(out[0].size(), 10485761u);
    EXPECT_EQ(out[1], "last");
  }
}

// A process that outlives the child keeps the pipe's write end open, so the end of the output
// never arrives in time. The child's own exit has to end the run, and what it wrote just before,
// "after", must still be read.
TEST(ConsoleRunner, GrandchildHoldingThePipeDoesNotDelayTheEnd) {
  for (int32_t timeout : {0, 8000}) {
    SCOPED_TRACE(timeout);
    Lines out;
    Clock::time_point start = Clock::now();
    EXPECT_EQ(RunConsoleProgram(Child("--print before --hold --print after"), "", true, timeout,
                                false, &out),
              0);
    EXPECT_LT(SecondsSince(start), 3.0);
    EXPECT_EQ(out, (Lines{"before", "after"}));
  }
}

TEST(ConsoleRunner, UnboundedWaitProcessesMessages) {
  TUiLog log;
  Lines out;
  // Long enough for two message steps even when a loaded machine wakes the wait late; at most
  // one round a step (and one more at each end), or the wait would spin.
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(RunConsoleProgram(Child("--sleep 1000 --print x"), "", true, 0, false, &out, log.Ui()),
            0);
  EXPECT_GE(log.messageRounds, 2);
  // Allows ten rounds a second plus two: a run of 1.2 seconds may pump at most 14 times.
  EXPECT_LE(log.messageRounds, static_cast<int>(SecondsSince(start) * 10) + 2);
  EXPECT_EQ(out, Lines{"x"});
}

// With no list to fill, a hidden run sends its text to the window under the program's name, even
// when that text is empty. A run that is not hidden opens no window.
TEST(ConsoleRunner, HiddenWithoutListGoesToTheViewer) {
  const std::string app = CM_TEST_CHILD;
  struct Case {
    bool hidden;
    const char* options;
    int32_t timeout;
    bool shown;
    const char* text;
  } cases[] = {
      {true, "--print one --print two", 0, true, "one\ntwo\n"},
      {true, "--exit 0", 0, true, ""},
      {true, "--print late --sleep 800", 200, true, ""},  // a time-out shows an empty text
      {false, "--print one", 0, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    TUiLog log;
    // What the window shows is the point here, not the code.
    (void)RunConsoleCapture(app, Child(c.options), "", c.hidden, false, c.timeout, false, nullptr,
                            850, log.Ui());
    ASSERT_EQ(log.shown.size(), c.shown ? 1u : 0u);
    if (c.shown) {
      EXPECT_EQ(log.shown[0].first, app);
      EXPECT_EQ(log.shown[0].second, c.text);
    }
    // The time-out case leaves a child asleep for 800 ms after a wait of 200, which must not reach
    // into the next case.
    test::ReapChildren();
  }
}

TEST(ConsoleRunner, ChildGetsSplitArgumentsAndTheWorkingFolder) {
  Lines out;
  ASSERT_EQ(RunHiddenCapture(Child("--args \"a b\" c\\\"d \"\" e\\\\f"), "", &out, 850), 0);
  // The escaped quote arrives as a bare quote and the empty pair as an empty argument, while the
  // two backslashes before f stay two because no quote follows them. The first line is the program
  // name without its quotes.
  EXPECT_EQ(out, (Lines{CM_TEST_CHILD, "--args", "a b", "c\"d", "", "e\\\\f"}));
  ASSERT_EQ(RunHiddenCapture(Child("--pwd"), CM_TEST_WORKDIR, &out, 850), 0);
  EXPECT_EQ(out, Lines{CM_TEST_WORKDIR});
}

// A folder that cannot be entered must fail the start instead of running the child elsewhere. The
// test asks for a failure but fixes no code, and the list stays untouched as with a missing
// program.
TEST(ConsoleRunner, MissingWorkingFolderFailsTheStart) {
  Lines out{"earlier"};
  int32_t result =
      RunHiddenCapture(Child("--print x"), CM_TEST_WORKDIR "/no-such-folder", &out, 850);
  EXPECT_FALSE(RunSucceeded(result));
  EXPECT_NE(result, 0);
  EXPECT_EQ(out, Lines{"earlier"});
}

TEST(ConsoleRunner, ChildHasNoInputNoTerminalAndItsErrorsAreLost) {
  Lines out;
  ASSERT_EQ(
      RunHiddenCapture(Child("--stdin --stderr oops --tty --session --print x"), "", &out, 850), 0);
  // "oops" is absent, so standard error is not mixed into the captured text. The input is at its
  // end at once, so a child that reads it cannot hang waiting for a user.
  EXPECT_EQ(out, (Lines{"eof", "notty", "own-session", "x"}));
}

TEST(ConsoleRunner, PipeFailureIsReportedOnlyWhenAsked) {
  for (bool showErrors : {false, true}) {
    TUiLog log;
    Lines out{"earlier"};
    int32_t result;
    {
      // Lives only in this block, so that the checks below run after it is gone; result is
      // declared outside for the same reason.
      auto limit = test::ExhaustOpenFiles();
      if (!limit) GTEST_SKIP() << "no open-file limit on this platform";
      result = RunConsoleCapture("", Child("--print x"), "", true, showErrors, 0, false, &out, 850,
                                 log.Ui());
    }
    EXPECT_EQ(result, kRunPipeFailed);
    EXPECT_EQ(out, Lines{"earlier"});
    EXPECT_TRUE(log.shown.empty());
    if (showErrors) {
      ASSERT_EQ(log.errors.size(), 1u);
      EXPECT_EQ(log.errors[0].first, "Error executing process");
      EXPECT_EQ(log.errors[0].second, "Stdout pipe creation failed");
    } else {
      EXPECT_TRUE(log.errors.empty());
    }
  }
}

TEST(ConsoleRunner, AbnormalEndIsAFlaggedResult) {
  Lines out;
  int32_t result = RunHiddenCapture(Child("--print before --abort"), "", &out, 850);
  EXPECT_NE(result & ExitCodeFlag, 0);
  // The flag alone would read as an exit code of 0, so an abnormal end must also set some other
  // bit.
  EXPECT_NE(result, ExitCodeFlag);
  EXPECT_EQ(out, Lines{"before"});
}

TEST(ConsoleRunner, RelativeProgramIsFoundFromOurFolderNotTheChilds) {
  namespace fs = std::filesystem;
  const fs::path child = CM_TEST_CHILD;
  const fs::path saved = fs::current_path();
  // Our folder and the child's are made to differ, so a relative name looked up in the wrong one
  // is not found.
  fs::current_path(child.parent_path());
  const std::string name = child.filename().string();
  Lines viaCmdLine, viaAppName;
  int32_t r1 = RunHiddenCapture("\"./" + name + "\" --pwd", CM_TEST_WORKDIR, &viaCmdLine, 850);
  // The program comes from the first argument here; "child" in the command line is merely the name
  // the process is given, not what is run.
  int32_t r2 = RunConsoleCapture(name, "child --pwd", CM_TEST_WORKDIR, true, false, 0, false,
                                 &viaAppName, 850);
  // The current folder belongs to the whole process, so it is put back before the checks; both
  // results are already held.
  fs::current_path(saved);
  EXPECT_EQ(r1, 0);
  EXPECT_EQ(viaCmdLine, Lines{CM_TEST_WORKDIR});
  EXPECT_EQ(r2, 0);
  EXPECT_EQ(viaAppName, Lines{CM_TEST_WORKDIR});
}

// Reads the id that the test child's --grandchild wrote; 0 while the file is not there.
long long GrandchildId(const std::filesystem::path& file) {
  std::ifstream in(file);
  // Stays 0 when the file cannot be opened, since reading from a failed stream does not change it.
  long long id = 0;
  in >> id;
  return id;
}

TEST(ConsoleRunner, StopEndsAHangingChildAndItsGrandchildAtOnce) {
  struct Case {
    const char* name;
    int32_t timeout;
    bool toList;      // the output goes to a list, else to the viewer
    bool stopAtOnce;  // the stop came in while the child was being started
  } cases[] = {
      {"unbounded wait", 0, true, false},
      {"bounded wait", 30000, false, false},
      {"stop during the start", 0, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path idFile =
        std::filesystem::path(CM_TEST_WORKDIR) / ("stop-" + std::to_string(&c - cases) + ".id");
    // A file left from an earlier run would trigger the stop before this run's grandchild exists.
    std::filesystem::remove(idFile);
    TUiLog log;
    TRunnerUi ui = log.Ui();
    // The stop comes once the grandchild is known, so that it must be ended as well.
    std::optional<Clock::time_point> stopAt;
    // The runner may ask repeatedly: the first yes records the moment, and later answers stay yes.
    // The time limit below counts from that moment, not from the start of the run.
    ui.StopRequested = [&] {
      if (!stopAt && (c.stopAtOnce || std::filesystem::exists(idFile))) stopAt = Clock::now();
      return stopAt.has_value();
    };
    Lines out{"earlier"};
    const std::string cmd =
        Child("--print early --grandchild \"" + idFile.string() + "\" --sleep 60000");
    int32_t result = RunConsoleCapture("", cmd, "", true, false, c.timeout, false,
                                       c.toList ? &out : nullptr, 850, ui);
    ASSERT_TRUE(stopAt.has_value());
    EXPECT_LT(SecondsSince(*stopAt), 2.0);
    EXPECT_EQ(result, kRunStopped);
    EXPECT_FALSE(RunSucceeded(result));
    // A stop leaves the list as it was, unlike a time-out, which clears it.
    EXPECT_EQ(out, Lines{"earlier"});
    EXPECT_TRUE(log.shown.empty());
    EXPECT_TRUE(log.errors.empty());
    EXPECT_FALSE(test::ChildStillRunning());
    const long long grandchild = GrandchildId(idFile);
    if (c.stopAtOnce) {
      EXPECT_EQ(log.messageRounds, 0);  // asked before the first wait step
    } else {
      EXPECT_GT(grandchild, 0);
    }
    // With a stop at once the child may be ended before it starts a grandchild or writes the id;
    // then there is nothing to look for.
    if (grandchild > 0) {
      EXPECT_TRUE(test::ProcessEnds(grandchild, 2.0));
    }
    std::filesystem::remove(idFile);
  }
}

// When the end of the child and the stop meet, the child's own result and output win over
// kRunStopped.
TEST(ConsoleRunner, StopAfterTheChildEndedChangesNothing) {
  struct Case {
    int32_t timeout;
    const char* options;
    int32_t result;
  } cases[] = {{0, "--print done", 0}, {10000, "--print done --exit 3", 3 | ExitCodeFlag}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    TRunnerUi ui;
    // The stop is held back until the child has ended on its own: the runner meets both at once.
    ui.StopRequested = [] {
      const Clock::time_point start = Clock::now();
      // The limit of 3 seconds keeps a child that fails to end from hanging the test here.
      while (test::ChildStillRunning() && SecondsSince(start) < 3.0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return true;
    };
    Lines out;
    EXPECT_EQ(RunConsoleProgram(Child(c.options), "", true, c.timeout, false, &out, ui), c.result);
    EXPECT_EQ(out, Lines{"done"});
    EXPECT_FALSE(test::ChildStillRunning());
  }
}

TEST(ConsoleRunner, HandleFailuresGiveTheHandleCodeAndTheirDialog) {
  struct Case {
    test::TRunnerFault fault;
    const char* text;
  } cases[] = {{test::TRunnerFault::HandleSetup, "DuplicateHandle failed"},
               {test::TRunnerFault::WriteClose, "Closing handle failed"}};
  for (const Case& c : cases) {
    for (bool showErrors : {false, true}) {
      SCOPED_TRACE(c.text);
      TUiLog log;
      Lines out{"earlier"};
      int before = test::OpenHandleCount();
      int32_t result;
      {
        // The forced fault spans just the run, so the handle count and the child check below are
        // taken without it.
        auto fault = test::ForceRunnerFault(c.fault);
        result = RunConsoleCapture("", Child("--print x"), "", true, showErrors, 0, false, &out,
                                   850, log.Ui());
      }
      EXPECT_EQ(result, kRunHandleFailed);
      // Pins the number behind the constant, so that a changed value fails here even though the
      // line above would still pass.
      EXPECT_EQ(result, -2147024890);
      EXPECT_EQ(out, Lines{"earlier"});
      EXPECT_TRUE(log.shown.empty());
      EXPECT_EQ(test::OpenHandleCount(), before);
      EXPECT_FALSE(test::ChildStillRunning());
      if (showErrors) {
        ASSERT_EQ(log.errors.size(), 1u);
        EXPECT_EQ(log.errors[0].first, "Error executing process");
        EXPECT_EQ(log.errors[0].second, c.text);
      } else {
        EXPECT_TRUE(log.errors.empty());
      }
    }
  }
}

// The fault is held for the whole test, so three runs go without process descriptors: one that
// ends on its own, one that times out and one whose pipe is held open after the child's end.
TEST(ConsoleRunner, WaitWorksWithoutProcessDescriptors) {
  auto fault = test::ForceRunnerFault(test::TRunnerFault::NoPidfd);
  TUiLog log;
  Lines out;
  EXPECT_EQ(RunConsoleProgram(Child("--sleep 250 --bytes 200000 --print ! --exit 4"), "", true, 0,
                              false, &out, log.Ui()),
            4 | ExitCodeFlag);
  ASSERT_EQ(out.size(), 1u);
  // The 200000 bytes and the "!" form one line.
  EXPECT_EQ(out[0].size(), 200001u);
  EXPECT_GE(log.messageRounds, 1);
  Clock::time_point start = Clock::now();
  EXPECT_EQ(RunConsoleProgram(Child("--sleep 2000"), "", true, 300, false, &out), kRunTimedOut);
  EXPECT_LT(SecondsSince(start), 1.5);
  Clock::time_point held = Clock::now();
  // The child of the run before sleeps for 2 seconds and was left at 300 ms, so it can still be
  // alive: this run has to notice the end of its own child, not of just any.
  EXPECT_EQ(RunConsoleProgram(Child("--print a --hold"), "", true, 0, false, &out), 0);
  EXPECT_LT(SecondsSince(held), 3.0);
  EXPECT_EQ(out, Lines{"a"});
  test::ReapChildren();
}

}  // namespace
}  // namespace cm
