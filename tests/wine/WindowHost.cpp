// Runs a command line through the console runner from a program that has no console, as the
// window program runs gpg, and prints what the runner gave back.
//   cm_window_host COMMAND-LINE
// Standard output (inherited handles: a window program has no console to print on): a line
// "result N" with the runner's result code, then the captured lines. Exit status 0, or 125
// without a command line.
#include <windows.h>

#include <string>
#include <vector>

#include "exec/ConsoleRunner.h"
#include "os/WinText.h"

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 125;
  std::vector<std::string> lines;
  const int32_t result = cm::RunHiddenCapture(cm::Narrow(argv[1]), "", &lines, 850);
  std::string text = "result " + std::to_string(result) + "\n";
  for (const std::string& line : lines) text += line + "\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written,
            nullptr);
  return 0;
}
