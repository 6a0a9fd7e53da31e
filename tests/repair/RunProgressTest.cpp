// The text a run shows while it goes: the section count and, once a few are done, the time left.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "repair/RunProgress.h"

namespace cm {
namespace {

TEST(RunProgressText, SectionCountAndTimeLeftOnceAFewAreDone) {
  struct Case {
    int32_t K, N, Done;
    double Seconds;
    const char* Want;
  } cases[] = {
      {1, 300, 0, 0, "Section 1 of 300"},
      {3, 300, 2, 1, "Section 3 of 300"},                          // too few done for a rate
      {4, 300, 3, 1.5, "Section 4 of 300, about 2 minutes left"},  // 0.5 s a section, 297 left
      {162, 300, 161, 100, "Section 162 of 300, about a minute left"},
      {290, 300, 289, 289, "Section 290 of 300, less than a minute left"},
      {11, 1000, 10, 60, "Section 11 of 1000, about 2 hours left"},
      {11, 500, 10, 80, "Section 11 of 500, about an hour left"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SectionProgressText(c.K, c.N, c.Done, c.Seconds), c.Want) << c.K << "/" << c.N;
  EXPECT_EQ(FileProgressText(2, 5), "Mail file 2 of 5");
}

TEST(RunProgressText, RateCountsFromTheFirstSectionSeenAndRestartsForANewFile) {
  using namespace std::chrono_literals;
  TRunProgress meter;
  const auto t0 = TRunProgress::TClock::time_point{} + 1000s;
  // The first call starts the clock: the key proof before it is no section's time.
  EXPECT_EQ(meter.Section(1, 100, t0), "Section 1 of 100");
  EXPECT_EQ(meter.Section(3, 100, t0 + 20s), "Section 3 of 100");
  EXPECT_EQ(meter.Section(4, 100, t0 + 30s), "Section 4 of 100, about 16 minutes left");
  // A folder's next file: its own count, its own clock.
  EXPECT_EQ(meter.Section(1, 10, t0 + 500s), "Section 1 of 10");
  meter.Restart();
  EXPECT_EQ(meter.Section(5, 10, t0 + 600s), "Section 5 of 10");
}

}  // namespace
}  // namespace cm
