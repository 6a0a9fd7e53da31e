// The platform-free half of the console program runner: entry points, collection, hand-on, and
// the splitting of command lines and captured text.
#include <cstddef>
#include <string>
#include <vector>

#include "env/Translate.h"
#include "exec/ConsoleRunner.h"
#include "exec/ConsoleRunnerPlatform.h"

namespace cm {

namespace {

// The Windows runner reads the pipe in chunks of this size into a zero-terminated buffer.
constexpr size_t ChunkSize = 1024;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::string KeepChunkText(std::string_view captured) {
  std::string kept;
  kept.reserve(captured.size());
  for (size_t start = 0; start < captured.size(); start += ChunkSize) {
    std::string_view chunk = captured.substr(start, ChunkSize);
    kept.append(chunk.substr(0, chunk.find('\0')));
  }
  return kept;
}

void ReportRunnerError(bool ShowErrors, const TRunnerUi& ui, std::string_view text) {
  if (ShowErrors && ui.ReportTitledError)
    ui.ReportTitledError(Tr("Error executing process"), Tr(text));
}

int32_t RunConsoleCapture(const std::string& AppName, const std::string& CmdLine,
                          const std::string& WorkDir, bool Hidden, bool ShowErrors, int32_t Timeout,
                          bool ExitCodeOnTimeout, std::vector<std::string>* Output,
                          int32_t CodePage, const TRunnerUi& ui) {
  TChildRun run =
      RunChild(AppName, CmdLine, WorkDir, Hidden, ShowErrors, Timeout, ExitCodeOnTimeout, ui);
  if (!run.HandOn) return run.Result;

  // A time-out or an unreadable exit code delivers nothing, not even what was drained.
  std::string text;
  if (RunSucceeded(run.Result)) {
    std::string bytes = KeepChunkText(run.Captured);
    run.Captured.clear();
    run.Captured.shrink_to_fit();
    text = CodePageToText(bytes, CodePage);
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
                          const TRunnerUi& ui) {
  return RunConsoleCapture(std::string(), CmdLine, WorkDir, Hidden, false, Timeout,
                           ExitCodeOnTimeout, Output, 850, ui);
}

int32_t RunHiddenCapture(const std::string& CmdLine, const std::string& WorkDir,
                         std::vector<std::string>* Output, int32_t CodePage, const TRunnerUi& ui) {
  return RunConsoleCapture(std::string(), CmdLine, WorkDir, true, false, 0, false, Output, CodePage,
                           ui);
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
