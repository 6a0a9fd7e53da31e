// Test helpers around the run: a driver that records what the run tells it, one call that scans
// and repairs a mail file, and the backups a test puts beside a mail file. Toolkit-free; the
// run reaches gpg only when a test makes it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "repair/RepairRun.h"

namespace cm::test {

// A run driver that records every call; hooks let a test act at a chosen moment.
class TRecordingDriver : public TRunDriver {
 public:
  void SetStatus(const std::string& text) override;
  void Progress(int32_t k, int32_t n) override { Progresses.emplace_back(k, n); }
  void ReportError(const std::string& text) override { Errors.push_back(text); }
  void ProcessPendingEvents() override;
  void ShowText(const std::string& title, const std::string& text) override {
    Shown.emplace_back(title, text);
  }
  bool StopRequested() override { return StopWhen && StopWhen(); }

  std::vector<std::string> Statuses;
  std::vector<std::string> Errors;
  std::vector<std::pair<int32_t, int32_t>> Progresses;
  std::vector<std::pair<std::string, std::string>> Shown;
  int EventCalls = 0;

  std::function<void(const std::string&)> OnStatus;  // after recording the status
  std::function<void()> OnEvents;
  std::function<bool()> StopWhen;
};

// Loads and scans mailFile, then runs the repair for userId through driver.
// jobs 0 takes the program's default.
TRunResult RepairFile(const std::string& mailFile, const std::string& userId, TRunDriver& driver,
                      int32_t gpgTimeoutSeconds = 0, int32_t jobs = 0);

// The content of the backup an earlier run left beside a mail file.
inline constexpr const char* kOlderBackup = "older backup\r\n";

// Returns where a run keeps the old content when an older backup is there, which it never
// replaces.
std::string NewBackupName(const std::string& mailFile);

// Puts bytes in place as the mail file and kOlderBackup as its backup, as files of their own,
// after removing what an earlier run left under the names a run writes.
void PlaceMailAndOlderBackup(const std::string& mailFile, const std::string& bytes);

}  // namespace cm::test
