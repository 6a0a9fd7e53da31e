// Runs a console program with its standard output captured; one implementation file per platform.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace cm {

// Set on a result when the child ran and ended with a non-zero exit code (bit 29).
inline constexpr int32_t ExitCodeFlag = 0x20000000;
// A non-zero time-out ran out while the child was still running.
inline constexpr int32_t kRunTimedOut = 258;
// The pipe was not created.
inline constexpr int32_t kRunPipeFailed = 535;
// The read end was not duplicated, or the runner's copy of the write end failed to close.
inline constexpr int32_t kRunHandleFailed = static_cast<int32_t>(0x80070006u);
// ui.StopRequested ended the run while the child was running (Windows' ERROR_CANCELLED; no
// start failure gives it, and it lacks ExitCodeFlag).
inline constexpr int32_t kRunStopped = 1223;

// Returns true when the child was started and has ended, whatever its exit code.
inline bool RunSucceeded(int32_t result) { return result == 0 || (result & ExitCodeFlag) != 0; }

// What the runner needs from the program's user interface. Every member may be empty.
struct TRunnerUi {
  // Processes all pending window messages; called between the waits of an unbounded run.
  std::function<void()> ProcessMessages;
  // Shows captured output modally in the text viewer (ShowTextWindow with Delay 0).
  std::function<void(const std::string& title, const std::string& text)> ShowTextWindow;
  // Shows a titled error dialog (only used when ShowErrors is set).
  std::function<void(const std::string& title, const std::string& msg)> ReportTitledError;
  // Returns true when the run must end now; checked at every wait step (at most 100 ms apart),
  // also in bounded waits. The runner then ends the child and every process it started that
  // stayed in its process group (its job on Windows) and returns kRunStopped.
  std::function<bool()> StopRequested;
};

// Runs CmdLine as a child with standard output captured, waits for it, decodes the output from
// CodePage and hands it to Output (replacing its lines) or, when Hidden and no Output, to
// ui.ShowTextWindow with AppName as title. Timeout 0 waits for ever, pumping ui.ProcessMessages
// at most every 100 ms; any other value waits |Timeout| ms without pumping. Either wait asks
// ui.StopRequested at every step, from right after the start on.
// Returns 0, exit code | ExitCodeFlag, 258, 259 | ExitCodeFlag, 535, kRunHandleFailed,
// kRunStopped, or the system error code of a failed start (2 for a missing program). A stopped
// run, like a failed start, leaves Output untouched and shows nothing.
// A non-empty Input is the child's whole standard input (TChildProcess::Start).
// Throws TUserError when the output cannot be decoded ("No mapping for the Unicode character
// exists in the target multi-byte code page", "Invalid code page"); every handle is closed first.
[[nodiscard]] int32_t RunConsoleCapture(const std::string& AppName, const std::string& CmdLine,
                                        const std::string& WorkDir, bool Hidden, bool ShowErrors,
                                        int32_t Timeout, bool ExitCodeOnTimeout,
                                        std::vector<std::string>* Output, int32_t CodePage,
                                        const TRunnerUi& ui = {}, std::string_view Input = {});

// RunConsoleCapture with no AppName, ShowErrors false and code page 850.
[[nodiscard]] int32_t RunConsoleProgram(const std::string& CmdLine, const std::string& WorkDir,
                                        bool Hidden, int32_t Timeout, bool ExitCodeOnTimeout,
                                        std::vector<std::string>* Output, const TRunnerUi& ui = {},
                                        std::string_view Input = {});

// RunConsoleCapture with no AppName, Hidden true, ShowErrors false, Timeout 0, no exit code on
// time-out.
[[nodiscard]] int32_t RunHiddenCapture(const std::string& CmdLine, const std::string& WorkDir,
                                       std::vector<std::string>* Output, int32_t CodePage,
                                       const TRunnerUi& ui = {}, std::string_view Input = {});

// Runs CmdLine (searched in PATH) with this program's terminal: in our session with our standard
// input and error (our console on Windows), so that the child, or the agent it asks, may put a
// question to the user there. Its standard output is captured into Output as RunHiddenCapture
// does; the wait has no limit and pumps ui.ProcessMessages. Returns as RunConsoleCapture.
[[nodiscard]] int32_t RunWithTerminal(const std::string& CmdLine, std::vector<std::string>* Output,
                                      int32_t CodePage, const TRunnerUi& ui = {});

// Returns arg quoted so that SplitCommandLine (and the Microsoft C runtime) gives it back as one
// argument, exactly, whatever blanks, quotes and backslashes it holds. Not for the program name.
std::string QuoteArgument(const std::string& arg);

// Decodes bytes from a Windows code page into UTF-8 text (the core's text form).
// Empty input gives empty text without a look-up. Throws TUserError on invalid UTF-8 for 65001
// and "Invalid code page" for a code page the system does not support.
std::string CodePageToText(const std::string& bytes, int32_t CodePage);

// Turns a child's captured standard output into text as the runner does: of each 1024-byte
// chunk only the bytes before its first zero byte, decoded from CodePage. Throws as
// CodePageToText.
std::string CapturedText(std::string_view captured, int32_t CodePage);

// Splits captured text into lines at CR LF, CR or LF; a final line break adds no empty line.
std::vector<std::string> SplitTextLines(const std::string& text);

// Splits a command line into arguments by the Microsoft C runtime rules (blanks and tabs
// separate, double quotes group, backslashes escape only before a quote, "" inside quotes is a
// literal quote), so that a child gets the same argv on POSIX as on Windows. The first argument
// is the program name, read as the runtime reads it: quotes toggle, backslashes are literal.
// The line ends at its first zero byte. Blank input gives no arguments.
std::vector<std::string> SplitCommandLine(const std::string& cmdLine);

}  // namespace cm
