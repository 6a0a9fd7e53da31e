// The progress texts of a run and the rate behind their time left.
#include "repair/RunProgress.h"

#include <cmath>

#include "env/Translate.h"

namespace cm {

// Turns a run's section counter into one line of text. TRunProgress::Section remembers where and
// when counting began, SectionProgressText scales the elapsed time to the sections left, and
// TimeLeftText words the resulting seconds.
std::string TimeLeftText(double seconds) {
  if (seconds < 60) return Tr("less than a minute left");
  // Rounded before the tests: 90 seconds read as 2 minutes, and 3570 round to 60 minutes, so they
  // fall through to "about an hour left".
  const double minutes = std::round(seconds / 60);
  if (minutes < 2) return Tr("about a minute left");
  if (minutes < 60) return TrFormat("about %u minutes left", static_cast<unsigned>(minutes));
  const double hours = std::round(seconds / 3600);
  if (hours < 2) return Tr("about an hour left");
  return TrFormat("about %u hours left", static_cast<unsigned>(hours));
}

std::string SectionProgressText(int32_t k, int32_t n, int32_t done, double elapsedSeconds) {
  std::string text =
      TrFormat("Section %u of %u", static_cast<unsigned>(k), static_cast<unsigned>(n));
  if (done < kSectionsBeforeEstimate || k > n || elapsedSeconds < 0) return text;
  // Section k is itself still to do, hence the + 1: 3 done in 30 seconds with k = 4 of 10 leave 7
  // sections, 70 seconds.
  return text + ", " + TimeLeftText(elapsedSeconds / done * (n - k + 1));
}

std::string FileProgressText(size_t k, size_t total) {
  return TrFormat("Mail file %u of %u", static_cast<unsigned>(k), static_cast<unsigned>(total));
}

std::string TRunProgress::Section(int32_t k, int32_t n, TClock::time_point now) {
  if (!Started || k < LastK || n != Total) {
    Started = true;
    FirstK = k, Total = n, Start = now;
  }
  LastK = k;
  // Only the sections since the clock started count for the rate.
  const double elapsed = std::chrono::duration<double>(now - Start).count();
  return SectionProgressText(k, n, k - FirstK, elapsed);
}

}  // namespace cm
