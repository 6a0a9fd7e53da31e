// Drives TChildProcess itself with the test child: several children watched at once, kills, the
// end of a child whose owner goes away, large outputs side by side.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ProcessFacts.h"
#include "exec/ChildProcess.h"

namespace cm {
namespace {

using Clock = std::chrono::steady_clock;

std::string Child(const std::string& options) {
  return std::string("\"") + CM_TEST_CHILD + "\" " + options;
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The two ways a caller that runs several children from one thread may wait for them.
enum class TWaitStyle { WaitAny, PollEach };

const char* StyleName(TWaitStyle style) {
  return style == TWaitStyle::WaitAny ? "WaitAny" : "Poll(0) on each";
}

// Waits until every child has ended. Returns false when that took longer than seconds.
bool WaitForAll(std::vector<TChildProcess>& children, TWaitStyle style, double seconds) {
  std::vector<TChildProcess*> open;
  for (TChildProcess& c : children) open.push_back(&c);
  const Clock::time_point start = Clock::now();
  while (!open.empty()) {
    if (SecondsSince(start) > seconds) return false;
    if (style == TWaitStyle::WaitAny) {
      const int i = TChildProcess::WaitAny(open, 100);
      if (i < 0) continue;
      EXPECT_FALSE(open[i]->Running());
      open.erase(open.begin() + i);
    } else {
      std::erase_if(open, [](TChildProcess* c) { return c->Poll(0); });
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
  }
  return true;
}

// Starts a child that prints, leaves a grandchild holding its output and hangs, and waits until
// the grandchild's id is known. Returns that id (0 when it never appeared).
long long StartHangingWithGrandchild(TChildProcess& child, const std::string& tag) {
  const std::filesystem::path idFile =
      std::filesystem::path(CM_TEST_WORKDIR) / ("child-" + tag + ".id");
  std::filesystem::remove(idFile);
  EXPECT_EQ(child.Start(
                Child("--print early --grandchild \"" + idFile.string() + "\" --sleep 60000"), ""),
            0);
  long long id = 0;
  const Clock::time_point start = Clock::now();
  while (id == 0 && SecondsSince(start) < 20.0 && !child.Poll(50)) {
    std::ifstream(idFile) >> id;
  }
  std::filesystem::remove(idFile);
  return id;
}

TEST(ChildProcess, SeveralAtOnceKeepTheirOwnOutputAndExitCode) {
  struct Case {
    const char* options;
    int32_t result;
    const char* output;
  } cases[] = {
      {"--print a --sleep 400 --exit 3", 3 | ExitCodeFlag, "a\n"},
      {"--sleep 150 --print b", 0, "b\n"},
      {"--print c", 0, "c\n"},
      {"--write dd --sleep 250 --exit 7", 7 | ExitCodeFlag, "dd"},
  };
  for (TWaitStyle style : {TWaitStyle::WaitAny, TWaitStyle::PollEach}) {
    SCOPED_TRACE(StyleName(style));
    std::vector<TChildProcess> children(std::size(cases));
    for (size_t i = 0; i < children.size(); ++i) {
      ASSERT_EQ(children[i].Start(Child(cases[i].options), ""), 0);
      EXPECT_NE(children[i].Id(), 0);
    }
    ASSERT_TRUE(WaitForAll(children, style, 30.0));
    for (size_t i = 0; i < children.size(); ++i) {
      SCOPED_TRACE(cases[i].options);
      EXPECT_EQ(children[i].Result(), cases[i].result);
      EXPECT_EQ(children[i].TakeOutput(), cases[i].output);
      EXPECT_EQ(children[i].TakeOutput(), "");
    }
    EXPECT_FALSE(test::ChildStillRunning());
  }
}

TEST(ChildProcess, LargeOutputsSideBySideDoNotBlock) {
  // Each far beyond a pipe's capacity, so a child that is not drained in time stops for good.
  constexpr size_t kBytes = size_t{1} << 20;
  for (TWaitStyle style : {TWaitStyle::WaitAny, TWaitStyle::PollEach}) {
    SCOPED_TRACE(StyleName(style));
    std::vector<TChildProcess> children(4);
    for (size_t i = 0; i < children.size(); ++i) {
      const std::string options = "--byte " + std::to_string('A' + i) + " --bytes " +
                                  std::to_string(kBytes) + " --print end";
      ASSERT_EQ(children[i].Start(Child(options), ""), 0);
    }
    ASSERT_TRUE(WaitForAll(children, style, 60.0));
    for (size_t i = 0; i < children.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(children[i].Result(), 0);
      const std::string out = children[i].TakeOutput();
      ASSERT_EQ(out.size(), kBytes + 4);
      EXPECT_EQ(out.find_first_not_of(static_cast<char>('A' + i)), kBytes);
      EXPECT_EQ(out.substr(kBytes), "end\n");
    }
  }
}

TEST(ChildProcess, KillEndsAHangingChildAndItsGrandchild) {
  TChildProcess child;
  const long long grandchild = StartHangingWithGrandchild(child, "kill");
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(child.Running());
  EXPECT_EQ(child.Result(), kRunStillActive);

  // A bounded wait for a child that goes on running comes back after its time, not before.
  Clock::time_point start = Clock::now();
  TChildProcess* one[] = {&child};
  EXPECT_EQ(TChildProcess::WaitAny(one, 300), -1);
  EXPECT_GE(SecondsSince(start), 0.28);
  EXPECT_LT(SecondsSince(start), 3.0);
  EXPECT_FALSE(child.Poll(0));

  start = Clock::now();
  child.Kill();
  EXPECT_LT(SecondsSince(start), 2.0);
  EXPECT_FALSE(child.Running());
  EXPECT_TRUE(child.Poll(0));
  EXPECT_EQ(child.Result(), kRunStopped);
  EXPECT_TRUE(test::ProcessEnds(child.Id(), 2.0));
  EXPECT_TRUE(test::ProcessEnds(grandchild, 2.0));
  EXPECT_FALSE(test::ChildStillRunning());
}

TEST(ChildProcess, OwnerThatGoesAwayEndsItsRunningChild) {
  enum class TWay { Thrown, AssignedOver, StartedAgain };
  struct Case {
    TWay way;
    const char* name;
  } cases[] = {{TWay::Thrown, "thrown"},
               {TWay::AssignedOver, "assigned-over"},
               {TWay::StartedAgain, "started-again"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TChildProcess outer;
    long long id = 0;
    long long grandchild = 0;
    try {
      TChildProcess inner;
      grandchild = StartHangingWithGrandchild(inner, c.name);
      id = inner.Id();
      if (c.way == TWay::Thrown) throw std::runtime_error("caller failed");
      // The moved-from object that goes away here must leave the child to its new owner.
      outer = std::move(inner);
    } catch (const std::runtime_error&) {
    }
    ASSERT_GT(grandchild, 0);
    if (c.way != TWay::Thrown) {
      EXPECT_TRUE(outer.Running());
      EXPECT_EQ(outer.Id(), id);
      EXPECT_FALSE(test::ProcessEnds(id, 0.2));
      if (c.way == TWay::AssignedOver) outer = TChildProcess();
      if (c.way == TWay::StartedAgain) {
        EXPECT_EQ(outer.Start(Child("--print next"), ""), 0);
      }
    }
    EXPECT_TRUE(test::ProcessEnds(id, 2.0));
    EXPECT_TRUE(test::ProcessEnds(grandchild, 2.0));
    if (c.way == TWay::StartedAgain) {
      EXPECT_TRUE(outer.Poll(10000));
      EXPECT_EQ(outer.TakeOutput(), "next\n");
    }
    EXPECT_FALSE(test::ChildStillRunning());
  }
}

// Input is all a child reads, then the end, each child its own side by side (parallel gpg
// calls with a passphrase each); too much for the pipe is refused before anything starts.
TEST(ChildProcess, InputIsTheWholeStandardInput) {
  const std::string inputs[] = {"pass phrase\n", std::string(kMaxChildInput - 1, 'x') + "\n"};
  TChildProcess first, second;
  ASSERT_EQ(first.Start(Child("--cat --print end"), "", {}, true, false, inputs[0]), 0);
  ASSERT_EQ(second.Start(Child("--cat --print end"), "", {}, true, false, inputs[1]), 0);
  ASSERT_TRUE(first.Poll(20000));
  ASSERT_TRUE(second.Poll(20000));
  EXPECT_EQ(first.TakeOutput(), inputs[0] + "end\n");
  EXPECT_EQ(second.TakeOutput(), inputs[1] + "end\n");
  TChildProcess none;
  ASSERT_EQ(none.Start(Child("--cat --print end"), ""), 0);
  ASSERT_TRUE(none.Poll(20000));
  EXPECT_EQ(none.TakeOutput(), "end\n") << "without input the null device";
  TChildProcess tooMuch;
  EXPECT_EQ(
      tooMuch.Start(Child("--cat"), "", {}, true, false, std::string(kMaxChildInput + 1, 'x')),
      kRunHandleFailed);
  EXPECT_FALSE(tooMuch.Running());
}

TEST(ChildProcess, FailedStartHoldsNoChild) {
  TChildProcess child;
  EXPECT_EQ(child.Start("cm-no-such-program-4711 --x", ""), 2);
  EXPECT_FALSE(child.Running());
  EXPECT_TRUE(child.Poll(1000));
  EXPECT_EQ(child.Result(), 2);
  EXPECT_EQ(child.Id(), 0);
  EXPECT_EQ(child.TakeOutput(), "");
  child.Kill();
  EXPECT_EQ(child.Result(), 2);
}

}  // namespace
}  // namespace cm
