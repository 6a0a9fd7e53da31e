// What every part of a run shares: its input, its driver, its result so far, the mail file as
// scanned, the working files and the watch over gpg's calls.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "exec/ConsoleRunner.h"
#include "os/FileSys.h"
#include "repair/RepairRun.h"
#include "repair/run/RunFiles.h"

namespace cm {

// A gpg call that the run ends itself: on a stop request, or when the time-out ran out.
struct TGpgWatch {
  TRunDriver* Driver = nullptr;
  int32_t TimeoutSeconds = 0;
  std::chrono::steady_clock::time_point Deadline;
  bool TimedOut = false;

  void Start() {
    TimedOut = false;
    Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(TimeoutSeconds);
  }
  bool Stop() {
    if (Driver->StopRequested()) return true;
    if (TimeoutSeconds > 0 && std::chrono::steady_clock::now() >= Deadline) TimedOut = true;
    return TimedOut;
  }
};

// The run's shared state from the preparation to the commit; the parts of a run each hold it.
struct TRunContext {
  TRunContext(const TRunInput& input, TRunDriver& driver)
      : Input(input), Index(input.Index->Sections), Driver(driver), Expected(input.Index->Stamp) {
    Watch.Driver = &driver;
    Watch.TimeoutSeconds = input.GpgTimeoutSeconds;
    if (!input.Passphrase.empty()) PassphraseLine = input.Passphrase + "\n";
  }
  TRunContext(const TRunContext&) = delete;
  TRunContext& operator=(const TRunContext&) = delete;

  // Reports text and ends the run as not replaced; returns false for the caller to pass on.
  bool Refuse(const std::string& text) {
    Driver.ReportError(text);
    Result.Outcome = TRunOutcome::NotReplaced;
    return false;
  }
  // What every gpg call of the run reads on its standard input: the passphrase and a line end;
  // empty when none was given.
  std::string_view GpgInput() const { return PassphraseLine; }
  // A gpg call ("gpg ...") as the run makes it: with the passphrase options when one was given.
  std::string GpgCall(std::string cmd) const {
    return WithPassphraseInput(std::move(cmd), Input.Passphrase);
  }
  ~TRunContext() { std::fill(PassphraseLine.begin(), PassphraseLine.end(), '\0'); }
  // Makes the run's fresh private folder once (MakeRunFolder) and names its working files.
  void MakeWorkFolder();
  // Ends the run as stopped: nothing on disk changed, no working file stays.
  bool Stopped() {
    Files.Abandon();
    Result.Outcome = TRunOutcome::Stopped;
    return false;
  }

  const TRunInput& Input;
  const std::vector<TSectionSpan>& Index;
  TRunDriver& Driver;
  TRunResult Result;
  TFileStamp Expected;  // the mail file as it was scanned
  TGpgWatch Watch;
  TRunFiles Files;
  TRunnerUi Ui;
  // The mail file the links lead to, and the name its copy is written under.
  std::filesystem::path MailFile, OutName;
  // The private folder (ending with a delimiter) and the single-section working files in it.
  std::string TempDir, EncName, PlainName;

 private:
  std::string PassphraseLine;
};

}  // namespace cm
