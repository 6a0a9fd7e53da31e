// The command line on Windows, started as a Windows shell starts it (a UTF-16 command line):
// names beyond the ANSI code page in what it opens, makes and prints, on a pipe and on a
// console, and a Thunderbird profile in use.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "DoubleArmour.h"
#include "GpgDoubleOnPath.h"
#include "env/SpecialFolders.h"
#include "os/FileSys.h"
#include "os/WinText.h"

namespace cm {
namespace {

namespace fs = std::filesystem;

// Greek and Japanese: outside every ANSI code page that has the other.
const std::string kGreek = "Ωμέγα", kJapanese = "受信箱";
const std::string kOneSection =
    "From - Mon Jan  6 10:00:00 2025\nSubject: plain\n\nhello\n\n"
    "From - Tue Jan  7 10:00:00 2025\nSubject: encrypted\n\n-----BEGIN PGP MESSAGE-----\n\n"
    "hF4DAAAAAAAAAAASAQdAbm90IGEgcmVhbCBtZXNzYWdl\n=abcd\n-----END PGP MESSAGE-----\n";
const std::string kNoSection = "From - Mon Jan  6 10:00:00 2025\nSubject: plain\n\nhello\n";

// The programs of the build, beside this one.
fs::path Beside(const wchar_t* name) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  return fs::path(self).parent_path() / name;
}

struct TRunResult {
  DWORD Exit = 0;
  std::string Out, Err;  // as the program wrote them, CR LF read as LF
};

std::string Unix(std::string text) {
  for (size_t at; (at = text.find("\r\n")) != std::string::npos;) text.erase(at, 1);
  return text;
}

// Reads a pipe to its end.
std::string Drain(HANDLE pipe) {
  std::string bytes;
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0) bytes.append(buf, n);
  return bytes;
}

// Starts program with the arguments (UTF-8, each quoted; none holds a quote) in a UTF-16
// command line, its standard output and error on pipes of ours, read side by side so that
// neither fills up; returns when it has ended.
TRunResult RunProgram(const fs::path& program, const std::vector<std::string>& args,
                      DWORD flags = CREATE_NO_WINDOW) {
  std::wstring cmd = L"\"" + program.wstring() + L"\"";
  for (const std::string& arg : args) cmd += L" \"" + Widen(arg) + L"\"";
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE outRead, outWrite, errRead, errWrite;
  EXPECT_TRUE(CreatePipe(&outRead, &outWrite, &inherit, 0));
  EXPECT_TRUE(CreatePipe(&errRead, &errWrite, &inherit, 0));
  SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nul;
  si.hStdOutput = outWrite;
  si.hStdError = errWrite;
  PROCESS_INFORMATION pi{};
  const BOOL started = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, flags, nullptr,
                                      nullptr, &si, &pi);
  CloseHandle(outWrite);
  CloseHandle(errWrite);
  CloseHandle(nul);
  TRunResult r;
  if (started) {
    std::thread errReader([&] { r.Err = Unix(Drain(errRead)); });
    r.Out = Unix(Drain(outRead));
    errReader.join();
    WaitForSingleObject(pi.hProcess, INFINITE);
    GetExitCodeProcess(pi.hProcess, &r.Exit);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  EXPECT_TRUE(started) << Narrow(cmd);
  CloseHandle(outRead);
  CloseHandle(errRead);
  return r;
}

TRunResult Cli(const std::vector<std::string>& args) {
  return RunProgram(Beside(L"cryptmend-cli.exe"), args);
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class CliWin32 : public ::testing::Test {
 protected:
  void SetUp() override {
    Dir = MakePrivateFolder(PathFromUtf8(TempFolder()), "cli-test-").Value;
    ASSERT_FALSE(Dir.empty());
  }
  void TearDown() override { RemoveFolderTree(Dir); }

  // Writes a file below Dir (rel in UTF-8, "/" between folders); returns its path as the
  // command line names it.
  std::string Put(const std::string& rel, const std::string& bytes) {
    const fs::path p = Dir / PathFromUtf8(rel);
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return Name(rel);
  }
  // The full name of a path below Dir in UTF-8, with Windows' delimiters.
  std::string Name(const std::string& rel) const {
    return Narrow((Dir / PathFromUtf8(rel)).make_preferred().wstring());
  }
  static std::string Content(const std::string& name) {
    std::ifstream in(PathFromUtf8(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Every file below Dir by its name, with its bytes; not parent.lock, which a test holds.
  std::map<std::string, std::string> Tree() const {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(Dir)) {
      const std::string name = Narrow(e.path().wstring());
      if (e.is_regular_file() && e.path().filename() != L"parent.lock") files[name] = Content(name);
    }
    return files;
  }

  fs::path Dir;
};

// What a user types in a console reaches the files as typed, and every name the program
// prints reaches a pipe as UTF-8. Before, the ANSI argv gave "?" for each such letter and the
// run took its own UTF-8 names for Latin-1.
TEST_F(CliWin32, NamesBeyondTheAnsiCodePageOnAPipe) {
  const std::string sections = Put("Posteingang-" + kGreek + "-" + kJapanese, kOneSection);
  TRunResult r = Cli({"scan", sections});
  EXPECT_EQ(r.Exit, 0u) << r.Err;
  EXPECT_EQ(r.Out, "Total number of mails: 2\nNumber of encrypted sections: 1\n");

  // A check (no gpg needed without sections) and its report under such a name.
  const std::string mail = Put(kGreek + "-" + kJapanese, kNoSection);
  const std::string report = Name("Bericht-" + kGreek + ".json");
  r = Cli({"check", mail, "--report", report});
  EXPECT_EQ(r.Exit, 0u) << r.Err;
  EXPECT_EQ(r.Out, "Would be replaced: 0.\n");
  const nlohmann::json doc = nlohmann::json::parse(Content(report), nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << Content(report);
  EXPECT_EQ(doc["file"], mail);

  // A repair through the gpg.exe double: the backup beside the file, named after it.
  const std::string old =
      kNoSection + "\n" + test::DoubleArmour({{"1111AAAA2222BBBC"}, "", "secret\n"}, "\n");
  const std::string sealed = Put(kJapanese + "-" + kGreek, old);
  {
    test::TGpgDoubleOnPath gpg;
    r = Cli({"repair", sealed, "-u", "new@example.org"});
  }
  EXPECT_EQ(r.Exit, 0u) << r.Err;
  const std::string backup = Name("." + kJapanese + "-" + kGreek + ".bak");
  EXPECT_TRUE(Has(r.Err, "The old mail file is kept as \"" + backup + "\".\n")) << r.Err;
  EXPECT_EQ(Content(backup), old);
  test::TDoubleMessage m;
  EXPECT_TRUE(test::ReadDoubleArmour(Content(sealed), &m));
  EXPECT_EQ(m.KeyIds, std::vector<std::string>{"3333CCCC4444DDDE"});
  // Without sections nothing is written: no backup.
  r = Cli({"repair", mail, "-u", "x"});
  EXPECT_EQ(r.Exit, 0u) << r.Err;
  EXPECT_TRUE(Has(r.Err, "No encrypted sections: nothing to do\n")) << r.Err;
  EXPECT_FALSE(fs::exists(Widen(Name("." + kGreek + "-" + kJapanese + ".bak"))));
  EXPECT_EQ(Content(mail), kNoSection);

  // A profile found by --profile: its files named in the progress and in the summary.
  const std::string profile = Name("Profil-" + kGreek + ".default");
  const std::string inbox =
      Put("Profil-" + kGreek + ".default/Mail/Local Folders/" + kJapanese, kNoSection);
  r = Cli({"repair", "--profile", profile, "-u", "x"});
  EXPECT_EQ(r.Exit, 0u) << r.Err;
  EXPECT_TRUE(Has(r.Err, "Mail file 1 of 1: " + inbox + "\n")) << r.Err;
  EXPECT_TRUE(Has(r.Err, "\n" + inbox + ": no encrypted section, left as it is.\n")) << r.Err;
}

// On a console the names show as they are, whatever its code page: the console would read
// UTF-8 bytes in its own (437, 850...) code page.
TEST_F(CliWin32, NamesBeyondTheAnsiCodePageOnAConsole) {
  const std::string a = Put(kGreek, kNoSection), b = Put(kJapanese, kNoSection);
  const fs::path cli = Beside(L"cryptmend-cli.exe"), host = Beside(L"cm_console_host.exe");
  TRunResult r = RunProgram(host, {Narrow(cli.wstring()), "check", a, b});
  EXPECT_EQ(r.Exit, 0u) << r.Out;
  EXPECT_EQ(r.Out, "Mail file 1 of 2: " + a +
                       "\nNo encrypted section: the mail file is left as it is.\n"
                       "Mail file 2 of 2: " +
                       b +
                       "\nNo encrypted section: the mail file is left as it is.\n"
                       "Summary of 2 mail files:\n" +
                       a + ": no encrypted section, left as it is.\n" + b +
                       ": no encrypted section, left as it is.\n");
  // Standard output too: the JSON document names the file.
  r = RunProgram(host, {Narrow(cli.wstring()), "check", "--json", a});
  EXPECT_EQ(r.Exit, 0u) << r.Out;
  // The document is ASCII: letters beyond it as \u escapes.
  EXPECT_TRUE(Has(r.Out, "\"file\": " + nlohmann::json(a).dump(-1, ' ', true) + ",\n")) << r.Out;
}

// Thunderbird holds the profile (parent.lock open without sharing): nothing of it is repaired,
// not even a file outside it that was named first, with the text and exit status of Linux.
TEST_F(CliWin32, ProfileInUseRefusesEveryFile) {
  const std::string profile = Name("Profil-" + kGreek + ".default");
  const std::string inbox =
      Put("Profil-" + kGreek + ".default/Mail/Local Folders/" + kJapanese, kNoSection);
  const std::string imap =
      Put("Profil-" + kGreek + ".default/ImapMail/imap.example.org/INBOX", kNoSection);
  const std::string outside = Put("Outside", kNoSection);
  const std::string lock = Put("Profil-" + kGreek + ".default/parent.lock", "");
  HANDLE held = CreateFileW(PathFromUtf8(lock).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const std::map<std::string, std::string> before = Tree();
  const struct {
    std::vector<std::string> Where;
    std::string Named;  // the first mail file of the profile in the order of the run
  } cases[] = {{{"--profile", profile}, imap}, {{outside, inbox, imap}, inbox}};
  for (const auto& c : cases) {
    std::vector<std::string> args = {"repair", "-u", "new@example.org"};
    args.insert(args.end(), c.Where.begin(), c.Where.end());
    SCOPED_TRACE(c.Where.front());
    TRunResult r = Cli(args);
    EXPECT_EQ(r.Exit, 1u) << r.Err;
    EXPECT_EQ(r.Err, "\"" + c.Named +
                         "\" belongs to a Thunderbird profile that is in use. Close Thunderbird "
                         "first; no mail file was repaired.\n");
    EXPECT_EQ(Tree(), before);
  }
  CloseHandle(held);
}

}  // namespace
}  // namespace cm
