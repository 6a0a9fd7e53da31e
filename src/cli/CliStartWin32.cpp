// Start of the command line on Windows: the arguments come as UTF-16 (wmain, linked with
// -municode), since the ANSI argv turns every letter beyond the ANSI code page into "?"; text
// for a console goes out as UTF-16, everything else as the program's UTF-8.
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "cli/CliStart.h"
#include "os/WinText.h"

namespace cm {
namespace {

// Returns how much of text ends with a whole UTF-8 character: a character cut by a flush in
// the middle of a write waits for its other bytes.
size_t WholeCharacters(std::string_view text) {
  size_t lead = text.size(), trailing = 0;
  while (lead > 0 && trailing < 3 && (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80)
    --lead, ++trailing;
  if (lead == 0) return text.size();
  const unsigned char c = static_cast<unsigned char>(text[lead - 1]);
  const size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  return trailing + 1 < length ? lead - 1 : text.size();
}

// A stream buffer that writes to a console with WriteConsoleW. The console would read our
// UTF-8 bytes in its own code page (437, 850, 1252...) and garble every letter beyond ASCII;
// as UTF-16 any file name shows as it is, whatever code page the console has.
class TConsoleBuf : public std::streambuf {
 public:
  explicit TConsoleBuf(HANDLE console) : Console(console) {}
  ~TConsoleBuf() override { Write(Pending.size()); }

 protected:
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) Pending += traits_type::to_char_type(c);
    if (Pending.size() >= kChunk) Write(WholeCharacters(Pending));
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    Pending.append(s, static_cast<size_t>(n));
    if (Pending.size() >= kChunk) Write(WholeCharacters(Pending));
    return n;
  }
  int sync() override { return Write(WholeCharacters(Pending)) ? 0 : -1; }

 private:
  static constexpr size_t kChunk = 4096;

  // Writes the first n bytes of what is pending; false when the console refused them (they
  // are dropped, as a closed console takes nothing more).
  bool Write(size_t n) {
    const std::wstring wide = Widen(std::string_view(Pending).substr(0, n));
    Pending.erase(0, n);
    for (size_t done = 0; done < wide.size();) {
      DWORD written = 0;
      const DWORD piece = static_cast<DWORD>(std::min<size_t>(wide.size() - done, 8192));
      if (!WriteConsoleW(Console, wide.data() + done, piece, &written, nullptr) || written == 0)
        return false;
      done += written;
    }
    return true;
  }

  HANDLE Console;
  std::string Pending;
};

// Puts a stream on its console while it lives, when the standard handle is one; a pipe or a
// file keeps the stream as it is and gets the program's UTF-8.
class TConsoleStream {
 public:
  TConsoleStream(std::ostream& stream, DWORD which) : Stream(stream) {
    const HANDLE h = GetStdHandle(which);
    DWORD mode = 0;
    if (h == nullptr || h == INVALID_HANDLE_VALUE || !GetConsoleMode(h, &mode)) return;
    Stream.flush();
    Buf = std::make_unique<TConsoleBuf>(h);
    Before = Stream.rdbuf(Buf.get());
  }
  ~TConsoleStream() {
    if (!Buf) return;
    Stream.flush();
    Stream.rdbuf(Before);
  }
  TConsoleStream(const TConsoleStream&) = delete;
  TConsoleStream& operator=(const TConsoleStream&) = delete;

 private:
  std::ostream& Stream;
  std::unique_ptr<TConsoleBuf> Buf;
  std::streambuf* Before = nullptr;
};

}  // namespace

std::optional<std::string> ReadSecretFromTerminal(const std::string& prompt) {
  HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                          OPEN_EXISTING, 0, nullptr);
  if (in == INVALID_HANDLE_VALUE) return std::nullopt;
  DWORD mode = 0;
  const bool quiet = GetConsoleMode(in, &mode) != 0;
  if (quiet) SetConsoleMode(in, (mode | ENABLE_LINE_INPUT) & ~ENABLE_ECHO_INPUT);
  std::cerr << prompt << std::flush;
  std::wstring line;
  wchar_t c = 0;
  DWORD got = 0;
  bool ok = true;
  while ((ok = ReadConsoleW(in, &c, 1, &got, nullptr) != 0) && got == 1 && c != L'\n')
    if (c != L'\r') line.push_back(c);
  if (quiet) SetConsoleMode(in, mode);
  CloseHandle(in);
  std::cerr << std::endl;
  if (!ok) return std::nullopt;
  return Narrow(line);
}

std::optional<std::string> ReadSecretFromDescriptor(int fd) {
  std::string secret;
  char c = 0;
  for (;;) {
    const int n = _read(fd, &c, 1);
    if (n < 0) return std::nullopt;
    if (n == 0 || c == '\n') break;
    secret.push_back(c);
  }
  if (!secret.empty() && secret.back() == '\r') secret.pop_back();
  return secret;
}

bool StderrIsTerminal() {
  // A console rewrites a line only once it is asked to take the terminal sequences (Windows 10).
  const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (err == INVALID_HANDLE_VALUE || !GetConsoleMode(err, &mode)) return false;
  return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
         SetConsoleMode(err, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

}  // namespace cm

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(cm::Narrow(argv[i]));
  std::vector<char*> pointers;
  for (std::string& arg : args) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  cm::TConsoleStream out(std::cout, STD_OUTPUT_HANDLE), err(std::cerr, STD_ERROR_HANDLE);
  return cm::CliMain(argc, pointers.data());
}
