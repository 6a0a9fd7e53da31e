// What the runner's entry points share with its wait loop and with the tests: the result of one
// run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "exec/ConsoleRunner.h"

namespace cm {

// What one platform run hands back to RunConsoleCapture.
struct TChildRun {
  // The result code: 0, exit code | ExitCodeFlag, 258, 259 | ExitCodeFlag, kRunStopped or an
  // error code.
  int32_t Result = 0;
  // False when the run ended before a child was waited for (pipe, handle or start failure, or
  // a failed close of the write end) or was stopped: then Output is left untouched and nothing
  // is shown.
  bool HandOn = false;
  // Every byte the child wrote to its standard output while the runner watched it.
  std::string Captured;
};

// Starts CmdLine as a TChildProcess, drains its pipe while waiting as RunConsoleCapture
// describes, and returns the result and the raw bytes. Shows the set-up dialogs through
// ui.ReportTitledError when ShowErrors is set. Every handle it opens is closed before it returns
// or throws; a child still running after a time-out is left running, a child still running when
// ui.StopRequested says so is ended with its tree and reaped. WithTerminal: as
// TChildProcess::Start, and Input.
[[nodiscard]] TChildRun RunChild(const std::string& AppName, const std::string& CmdLine,
                                 const std::string& WorkDir, bool Hidden, bool ShowErrors,
                                 int32_t Timeout, bool ExitCodeOnTimeout, const TRunnerUi& ui,
                                 bool WithTerminal = false, std::string_view Input = {});

// Applies the 1024-byte chunk rule to a whole captured stream: of each 1024-byte chunk only the
// bytes before its first zero byte are kept. Returns the kept bytes in order.
std::string KeepChunkText(std::string_view captured);

// Reports a set-up failure in the runner's titled error dialog when ShowErrors is set.
void ReportRunnerError(bool ShowErrors, const TRunnerUi& ui, std::string_view text);

}  // namespace cm
