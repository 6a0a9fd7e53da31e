// The platform-free half of the console program runner: entry points, the wait loop over one
// TChildProcess, collection, hand-on, and the splitting of command lines and captured text.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "env/Translate.h"
#include "exec/ChildProcess.h"
#include "exec/ConsoleRunner.h"
#include "exec/ConsoleRunnerPlatform.h"

namespace cm {

namespace {

// The Windows runner reads the pipe in chunks of this size into a zero-terminated buffer.
constexpr size_t kChunkSize = 1024;

// The step of an unbounded wait between two rounds of message processing, and the longest
// single wait of a bounded one, so that a stop is seen within it.
constexpr int kMessageStepMs = 100;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

enum class TWaitEnd { Ended, TimedOut, Stopped };

// Returns true when the run must end now and the child has not ended on its own already: a
// child that has just ended keeps its result and output.
bool StopWanted(const TRunnerUi& ui, TChildProcess& child) {
  return ui.StopRequested && ui.StopRequested() && !child.Poll(0);
}

// Waits for the child as RunConsoleCapture describes: Timeout 0 without a limit in steps with
// message processing between them, else |Timeout| ms without it. Every step asks for a stop
// first, the first one right after the start.
TWaitEnd WaitForChild(TChildProcess& child, int32_t Timeout, const TRunnerUi& ui) {
  if (Timeout == 0) {
    for (;;) {
      if (StopWanted(ui, child)) return TWaitEnd::Stopped;
      if (child.Poll(kMessageStepMs)) return TWaitEnd::Ended;
      if (ui.ProcessMessages) ui.ProcessMessages();
    }
  }
  using Clock = std::chrono::steady_clock;
  const int64_t limitMs = Timeout < 0 ? -static_cast<int64_t>(Timeout) : Timeout;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limitMs);
  for (;;) {
    if (StopWanted(ui, child)) return TWaitEnd::Stopped;
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return TWaitEnd::TimedOut;
    const int64_t leftMs = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    if (child.Poll(static_cast<int>(std::min<int64_t>(leftMs, kMessageStepMs)))) {
      return TWaitEnd::Ended;
    }
  }
}

}  // namespace

TChildRun RunChild(const std::string& AppName, const std::string& CmdLine,
                   const std::string& WorkDir, bool Hidden, bool ShowErrors, int32_t Timeout,
                   bool ExitCodeOnTimeout, const TRunnerUi& ui, bool WithTerminal,
                   std::string_view Input) {
  TChildRun run;
  TChildProcess child;
  run.Result = child.Start(CmdLine, WorkDir, AppName, Hidden, WithTerminal, Input);
  if (run.Result != 0) {
    if (run.Result == kRunPipeFailed) {
      ReportRunnerError(ShowErrors, ui, "Stdout pipe creation failed");
    } else if (run.Result == kRunHandleFailed) {
      ReportRunnerError(ShowErrors, ui, "DuplicateHandle failed");
    }
    return run;
  }

  const TWaitEnd end = WaitForChild(child, Timeout, ui);
  if (end == TWaitEnd::Stopped) {
    // Nothing of a stopped run is handed on, and a failed close of the write end is not worth a
    // dialog when the user asked to end.
    child.Kill();
    run.Result = kRunStopped;
    return run;
  }
  // A child that ended right at the time-out gives its exit code after all.
  if (end == TWaitEnd::TimedOut && ExitCodeOnTimeout) child.Poll(0);
  const int32_t state = child.Result();
  if (state == kRunHandleFailed) {
    ReportRunnerError(ShowErrors, ui, "Closing handle failed");
    run.Result = kRunHandleFailed;
    return run;
  }
  run.Result = (end == TWaitEnd::Ended || ExitCodeOnTimeout) ? state : kRunTimedOut;
  // What the child left in the pipe is read without waiting for the pipe's end: a process the
  // child started may hold the write end for ever.
  if (RunSucceeded(run.Result)) run.Captured = child.TakeOutput();
  // A child still running after a time-out goes on without us.
  child.Release();
  run.HandOn = true;
  return run;
}

std::string KeepChunkText(std::string_view captured) {
  std::string kept;
  kept.reserve(captured.size());
  for (size_t start = 0; start < captured.size(); start += kChunkSize) {
    std::string_view chunk = captured.substr(start, kChunkSize);
    kept.append(chunk.substr(0, chunk.find('\0')));
  }
  return kept;
}

std::string CapturedText(std::string_view captured, int32_t CodePage) {
  return CodePageToText(KeepChunkText(captured), CodePage);
}

void ReportRunnerError(bool ShowErrors, const TRunnerUi& ui, std::string_view text) {
  if (ShowErrors && ui.ReportTitledError)
    ui.ReportTitledError(Tr("Error executing process"), Tr(text));
}

int32_t RunConsoleCapture(const std::string& AppName, const std::string& CmdLine,
                          const std::string& WorkDir, bool Hidden, bool ShowErrors, int32_t Timeout,
                          bool ExitCodeOnTimeout, std::vector<std::string>* Output,
                          int32_t CodePage, const TRunnerUi& ui, std::string_view Input) {
  TChildRun run = RunChild(AppName, CmdLine, WorkDir, Hidden, ShowErrors, Timeout,
                           ExitCodeOnTimeout, ui, false, Input);
  if (!run.HandOn) return run.Result;

  // A time-out or an unreadable exit code delivers nothing, not even what was drained.
  std::string text;
  if (RunSucceeded(run.Result)) {
    std::string captured = std::move(run.Captured);
    text = CapturedText(captured, CodePage);
  }

  if (Output) {
    *Output = SplitTextLines(text);
  } else if (Hidden) {
    if (ui.ShowTextWindow) ui.ShowTextWindow(AppName, text);
  }
  return run.Result;
}

int32_t RunConsoleProgram(const std::string& CmdLine, const std::string& WorkDir, bool Hidden,
                          int32_t Timeout, bool ExitCodeOnTimeout, std::vector<std::string>* Output,
                          const TRunnerUi& ui, std::string_view Input) {
  return RunConsoleCapture(std::string(), CmdLine, WorkDir, Hidden, false, Timeout,
                           ExitCodeOnTimeout, Output, 850, ui, Input);
}

int32_t RunHiddenCapture(const std::string& CmdLine, const std::string& WorkDir,
                         std::vector<std::string>* Output, int32_t CodePage, const TRunnerUi& ui,
                         std::string_view Input) {
  return RunConsoleCapture(std::string(), CmdLine, WorkDir, true, false, 0, false, Output, CodePage,
                           ui, Input);
}

int32_t RunWithTerminal(const std::string& CmdLine, std::vector<std::string>* Output,
                        int32_t CodePage, const TRunnerUi& ui) {
  TChildRun run = RunChild(std::string(), CmdLine, std::string(), false, false, 0, false, ui, true);
  if (run.HandOn && RunSucceeded(run.Result))
    *Output = SplitTextLines(CapturedText(run.Captured, CodePage));
  return run.Result;
}

std::string QuoteArgument(const std::string& arg) {
  std::string out = "\"";
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    // Backslashes count double only before a quote: the quote itself is escaped too.
    out.append(c == '"' ? 2 * slashes + 1 : slashes, '\\');
    slashes = 0;
    out += c;
  }
  // Before the closing quote they count double as well.
  out.append(2 * slashes, '\\');
  return out + '"';
}

std::vector<std::string> SplitTextLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      lines.emplace_back(text, start, i - start);
      i += (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
      start = i;
    } else {
      ++i;
    }
  }
  if (start < text.size()) lines.emplace_back(text, start, text.size() - start);
  return lines;
}

std::vector<std::string> SplitCommandLine(const std::string& cmdLine) {
  std::vector<std::string> args;
  // The line ends at its first zero byte, as a C string handed to the system would.
  const char* p = cmdLine.c_str();
  const char* end = p + std::char_traits<char>::length(p);
  while (p < end && IsBlank(*p)) ++p;
  if (p == end) return args;

  // The program name: quotes toggle and vanish, backslashes are plain characters (a folder
  // path may end in one).
  std::string arg;
  bool inQuote = false;
  while (p < end && (inQuote || !IsBlank(*p))) {
    if (*p == '"') {
      inQuote = !inQuote;
    } else {
      arg += *p;
    }
    ++p;
  }
  args.push_back(std::move(arg));

  for (;;) {
    while (p < end && IsBlank(*p)) ++p;
    if (p == end) break;
    arg.clear();
    inQuote = false;
    for (;;) {
      size_t slashes = 0;
      while (p < end && *p == '\\') {
        ++p;
        ++slashes;
      }
      bool copy = true;
      if (p < end && *p == '"') {
        if (slashes % 2 == 0) {
          if (inQuote && p + 1 < end && p[1] == '"') {
            ++p;  // "" inside quotes is one literal quote and the quote goes on
          } else {
            copy = false;
            inQuote = !inQuote;
          }
        }
        slashes /= 2;
      }
      arg.append(slashes, '\\');
      if (p == end || (!inQuote && IsBlank(*p))) break;
      if (copy) arg += *p;
      ++p;
    }
    args.push_back(std::move(arg));
  }
  return args;
}

}  // namespace cm
