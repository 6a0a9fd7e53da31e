// A small portable child program for the runner tests: writes chosen bytes, sleeps, exits.
// Options act in the order given:
//   --print TEXT      write TEXT and a line feed        --write TEXT   write TEXT as it is
//   --hex HEX         write the bytes given in hex      --utf8-invalid write bytes that are not
//   UTF-8
//   --byte B          byte value for --bytes (default 'x')
//   --zero-at K       make byte K of the next --bytes a zero byte
//   --bytes N         write N bytes                     --args         write each argv entry on a
//   line
//   --pwd             write the current folder          --stderr TEXT  write TEXT to standard error
//   --self            write the path of this program's file (which copy of it runs)
//   --cat             copy standard input to standard output until its end
//   --stdin           write "eof" when standard input is empty at once, else "data"
//   --tty             write "tty" when /dev/tty opens, else "notty"
//   --session         write "own-session" when the child leads a session of its own
//   --ask-console     wait for a line typed at the console (CONIN$ on Windows, else /dev/tty)
//                     and write "answered"; exit 2 at once when there is none to read from
//   --ask-stdin       wait for a line on standard input and write "answered"; exit 2 at its end
//   --sleep MS        sleep                             --hold         leave a process behind
//                                                                      that keeps stdout open ~5 s
//   --exit N          exit with N now                   --abort        end abnormally now
//   --grandchild FILE leave a process behind that keeps stdout open ~60 s and write its id to
//                     FILE (whole: it appears only once complete)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

void Write(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stdout); }

// Reads one answer from the console as gpg does for its questions: straight from the console's
// input, whatever standard input is. Returns false when there is no console to ask.
bool AskConsole() {
  std::fflush(stdout);
#ifdef _WIN32
  HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (in == INVALID_HANDLE_VALUE) return false;
  char buf[256];
  DWORD got = 0;
  const bool read = ReadFile(in, buf, sizeof buf, &got, nullptr) && got > 0;
  CloseHandle(in);
  return read;
#else
  std::FILE* tty = std::fopen("/dev/tty", "r");
  if (!tty) return false;
  char buf[256];
  const bool read = std::fgets(buf, sizeof buf, tty) != nullptr;
  std::fclose(tty);
  return read;
#endif
}

// Reads one answer line from standard input. Returns false at its end or on an error.
bool AskStdin() {
  std::fflush(stdout);
  char buf[256];
  return std::fgets(buf, sizeof buf, stdin) != nullptr;
}

// Leaves a process behind that holds our standard output for ms milliseconds. Returns its id,
// or 0 when it could not be started.
long long StartSleeper(int ms) {
  std::fflush(stdout);
#ifdef _WIN32
  // The copy inherits our standard output handle and just sleeps.
  char path[MAX_PATH];
  GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string cmd = std::string("\"") + path + "\" --sleep " + std::to_string(ms);
  STARTUPINFOA si;
  std::memset(&si, 0, sizeof(si));
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi;
  if (!CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    return 0;
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return pi.dwProcessId;
#else
  pid_t pid = fork();
  if (pid == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    _exit(0);
  }
  return pid > 0 ? pid : 0;
#endif
}

// Writes text to path by a rename, so that a reader never sees it half written.
void WriteWhole(const std::string& path, const std::string& text) {
  { std::ofstream(path + ".tmp") << text; }
  std::error_code ec;
  std::filesystem::rename(path + ".tmp", path, ec);
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  int zeroAt = -1;
  int byte = 'x';
  for (int i = 1; i < argc; ++i) {
    std::string opt = argv[i];
    const char* val = i + 1 < argc ? argv[i + 1] : "";
    if (opt == "--print") {
      Write(std::string(val) + "\n");
      ++i;
    } else if (opt == "--write") {
      Write(val);
      ++i;
    } else if (opt == "--hex") {
      std::string hex = val, out;
      for (size_t k = 0; k + 1 < hex.size(); k += 2) {
        out += static_cast<char>(std::strtol(hex.substr(k, 2).c_str(), nullptr, 16));
      }
      Write(out);
      ++i;
    } else if (opt == "--utf8-invalid") {
      Write("ok \xC3\x28 \xFF\n");
    } else if (opt == "--byte") {
      byte = std::atoi(val);
      ++i;
    } else if (opt == "--zero-at") {
      zeroAt = std::atoi(val);
      ++i;
    } else if (opt == "--bytes") {
      std::string out(static_cast<size_t>(std::atoll(val)), static_cast<char>(byte));
      if (zeroAt >= 0 && static_cast<size_t>(zeroAt) < out.size()) out[zeroAt] = '\0';
      zeroAt = -1;
      Write(out);
      ++i;
    } else if (opt == "--args") {
      for (int k = 0; k < argc; ++k) Write(std::string(argv[k]) + "\n");
    } else if (opt == "--pwd") {
      Write(std::filesystem::current_path().string() + "\n");
    } else if (opt == "--cat") {
#ifdef _WIN32
      _setmode(_fileno(stdin), _O_BINARY);
#endif
      char buf[4096];
      for (size_t n; (n = std::fread(buf, 1, sizeof buf, stdin)) > 0;) Write(std::string(buf, n));
    } else if (opt == "--self") {
#ifdef _WIN32
      char self[MAX_PATH];
      const DWORD n = GetModuleFileNameA(nullptr, self, MAX_PATH);
      Write(std::string(self, n) + "\n");
#else
      Write(std::filesystem::read_symlink("/proc/self/exe").string() + "\n");
#endif
    } else if (opt == "--stderr") {
      std::fputs(val, stderr);
      ++i;
    } else if (opt == "--tty") {
      // Opens the controlling terminal, which a child in a session of its own does not have.
      std::FILE* tty = std::fopen("/dev/tty", "r");
      Write(tty ? "tty\n" : "notty\n");
      if (tty) std::fclose(tty);
    } else if (opt == "--session") {
#ifdef _WIN32
      // A hidden Windows child has no console to share; that is what a session of its own
      // gives on POSIX.
      Write("own-session\n");
#else
      Write(getsid(0) == getpid() ? "own-session\n" : "shared-session\n");
#endif
    } else if (opt == "--ask-console" || opt == "--ask-stdin") {
      if (!(opt == "--ask-console" ? AskConsole() : AskStdin())) return 2;
      Write("answered\n");
    } else if (opt == "--stdin") {
      Write(std::fgetc(stdin) == EOF ? "eof\n" : "data\n");
    } else if (opt == "--sleep") {
      std::fflush(stdout);
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(val)));
      ++i;
    } else if (opt == "--hold") {
      StartSleeper(5000);
    } else if (opt == "--grandchild") {
      WriteWhole(val, std::to_string(StartSleeper(60000)) + "\n");
      ++i;
    } else if (opt == "--abort") {
      std::fflush(stdout);
      std::abort();
    } else if (opt == "--exit") {
      std::fflush(stdout);
      return std::atoi(val);
    }
  }
  std::fflush(stdout);
  return 0;
}
