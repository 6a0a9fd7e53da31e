// Runs a program in a console and prints what it left on the screen, as a user would see it in a
// console window. Start it with CREATE_NO_WINDOW: that gives it a console of its own without a
// window (a headless one under Wine), which the program inherits.
//   cm_console_host PROGRAM [ARG...]
// Exit status: the program's (125 when it could not be started). Standard output: the screen's
// lines up to the cursor, blanks at their ends cut, in UTF-8.
#include <windows.h>

#include <string>

#include "os/WinText.h"

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 125;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE screen =
      CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  &inherit, OPEN_EXISTING, 0, nullptr);
  if (screen == INVALID_HANDLE_VALUE) return 125;
  // Wide enough that no line of the program's wraps, long enough for all of them.
  const SHORT width = 400;
  SetConsoleScreenBufferSize(screen, COORD{width, 200});

  // The arguments are the test's own: none holds a double quote.
  std::wstring cmd;
  for (int i = 1; i < argc; ++i) cmd += (i > 1 ? L" \"" : L"\"") + std::wstring(argv[i]) + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = screen;
  si.hStdError = screen;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi))
    return 125;
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 125;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);

  CONSOLE_SCREEN_BUFFER_INFO info{};
  GetConsoleScreenBufferInfo(screen, &info);
  std::wstring rows;
  std::wstring row(static_cast<size_t>(info.dwSize.X), L' ');
  for (SHORT y = 0; y < info.dwCursorPosition.Y; ++y) {
    DWORD got = 0;
    ReadConsoleOutputCharacterW(screen, row.data(), info.dwSize.X, COORD{0, y}, &got);
    std::wstring line = row.substr(0, got);
    line.erase(line.find_last_not_of(L' ') + 1);
    rows += line + L"\n";
  }
  const std::string text = cm::Narrow(rows);
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written,
            nullptr);
  return static_cast<int>(code);
}
