// The progress texts of a run ("Section 162 of 300, about 2 minutes left"), from the rate of the
// sections done so far; shared by the window and the command line, toolkit-free.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace cm {

// The estimate is left out until this many sections are done: the first ones include gpg's and
// the agent's start and would promise too much or too little.
constexpr int32_t kSectionsBeforeEstimate = 3;

// Returns the translated time left for `seconds`: "less than a minute left", "about a minute
// left", "about %u minutes left", "about an hour left", "about %u hours left".
std::string TimeLeftText(double seconds);

// Returns "Section k of n", with ", <time left>" when at least kSectionsBeforeEstimate sections
// were done in elapsedSeconds: the rest (section k to n) is estimated at their rate.
std::string SectionProgressText(int32_t k, int32_t n, int32_t done, double elapsedSeconds);

// Returns "Mail file %u of %u" (translated).
std::string FileProgressText(size_t k, size_t total);

// Follows one file's run through its Progress calls and gives the text of each. The clock starts
// at the first section: the key proof and the lock before it are no section's time.
class TRunProgress {
 public:
  using TClock = std::chrono::steady_clock;
  // Starts a new file's sections (a folder's next file, a new run).
  void Restart() { Started = false; }
  // Section k (1-based) of n begins at `now`; returns its text. A k that goes back or an n that
  // changes starts the count again.
  std::string Section(int32_t k, int32_t n, TClock::time_point now);

 private:
  bool Started = false;
  int32_t FirstK = 0, LastK = 0, Total = 0;
  TClock::time_point Start;
};

}  // namespace cm
