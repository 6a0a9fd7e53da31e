// The MSW main window under Wine, with gpg.exe answered by the test double: a typed path is
// analysed and the prompt lists the usable keys, "Repair" for a user ID typed into the prompt,
// the summary of a kept section in the viewer, a mail file another program holds without
// sharing, and closing the window while gpg hangs. With GnuPG for Windows itself (run by
// WindowRepairWithGpg.sh, which makes the keys and judges the file on Linux): a typed path
// repaired for a user ID typed into the prompt.
#include <windows.h>
// After windows.h, whose types the headers below need (tlhelp32.h: the process snapshot).
#include <gtest/gtest.h>
#include <tlhelp32.h>
#include <wx/statbmp.h>
#include <wx/timer.h>
#include <wx/uiaction.h>
#include <wx/weakref.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "DoubleArmour.h"
#include "TestText.h"
#include "UiTest.h"
#include "repair/RepairRun.h"
#include "ui/MailRepairMain.h"
#include "ui/Show.h"
#include "ui/dialogs/KeyPrompt.h"

namespace cm {
namespace {

namespace fs = std::filesystem;
using test::TDoubleMessage;

// The double's key ring: the encryption subkeys its sections name, and a key nobody has.
constexpr char kOldKey[] = "1111AAAA2222BBBC";
constexpr char kNewKey[] = "3333CCCC4444DDDE";
constexpr char kLostKey[] = "5555EEEE6666FFFF";

std::string ReadBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// Sets an environment variable of this process (and so of the programs it starts) for a test.
class TEnvVar {
 public:
  TEnvVar(const wchar_t* name, const std::wstring& value) : Name(name) {
    wchar_t old[32768];
    const DWORD n = GetEnvironmentVariableW(name, old, 32768);
    Had = n > 0 && n < 32768;
    if (Had) Old.assign(old, n);
    SetEnvironmentVariableW(name, value.c_str());
  }
  ~TEnvVar() { SetEnvironmentVariableW(Name, Had ? Old.c_str() : nullptr); }
  TEnvVar(const TEnvVar&) = delete;
  TEnvVar& operator=(const TEnvVar&) = delete;

 private:
  const wchar_t* Name;
  std::wstring Old;
  bool Had = false;
};

std::wstring EnvValue(const wchar_t* name) {
  wchar_t value[32768];
  const DWORD n = GetEnvironmentVariableW(name, value, 32768);
  return n > 0 && n < 32768 ? std::wstring(value, n) : std::wstring();
}

fs::path TempBase() {
  wchar_t buf[MAX_PATH + 1];
  return fs::path(std::wstring(buf, GetTempPathW(MAX_PATH + 1, buf)));
}

// The ids of the processes of a program (such as gpg.exe) that run now.
std::vector<DWORD> Processes(const wchar_t* exe = L"gpg.exe") {
  std::vector<DWORD> ids;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return ids;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e))
    if (_wcsicmp(e.szExeFile, exe) == 0) ids.push_back(e.th32ProcessID);
  CloseHandle(snap);
  return ids;
}

// Another program that holds a file open without sharing, until the object goes.
class THolder {
 public:
  explicit THolder(const fs::path& file) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE read = nullptr, write = nullptr;
    if (!CreatePipe(&read, &write, &sa, 0)) return;
    SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = write;
    std::wstring cmd = L"\"" + fs::path(CM_HOLD_FILE).wstring() + L"\" \"" + file.wstring() + L"\"";
    PROCESS_INFORMATION pi{};
    if (CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                       nullptr, &si, &pi)) {
      Process = pi.hProcess;
      CloseHandle(pi.hThread);
    }
    CloseHandle(write);
    // "held" once the file is open; the end of the pipe when the program could not open it.
    char buf[8] = {};
    DWORD got = 0;
    Held = Process && ReadFile(read, buf, 4, &got, nullptr) && std::string(buf, got) == "held";
    CloseHandle(read);
  }
  ~THolder() { Release(); }
  void Release() {
    if (!Process) return;
    TerminateProcess(Process, 0);
    WaitForSingleObject(Process, 10000);
    CloseHandle(Process);
    Process = nullptr;
  }
  bool Held = false;

 private:
  HANDLE Process = nullptr;
};

class WindowUnderWine : public testing::Test {
 protected:
  void SetUp() override {
    Dir = TempBase() / ("cm-win-" + std::to_string(GetCurrentProcessId()) + "-" +
                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(Dir);
    fs::create_directories(Dir / "tmp");
    Mail = Dir / "Inbox";
    // The double first on the PATH, the run's working folders in the test's own folder.
    Env.emplace_back(L"PATH", fs::path(CM_GPG_DOUBLE_DIR).wstring() + L";" + EnvValue(L"PATH"));
    Env.emplace_back(L"TMP", (Dir / "tmp").wstring());
    Env.emplace_back(L"TEMP", (Dir / "tmp").wstring());
    Env.emplace_back(L"CM_GPG_DOUBLE_LOG", (Dir / "gpg.log").wstring());
    W = new TfrmMailDecrypt;
    Window = W;
    W->Show();
    W->Raise();
    test::Pump(50);
  }
  void TearDown() override {
    test::ForgetModalActions();
    if (Window) Window->Destroy();
    test::Pump(20);
    Env.clear();
    std::error_code ec;
    fs::remove_all(Dir, ec);
  }

  // A mail file of three mails: two with a section each (for the given keys), one plain.
  void WriteMail(const char* secondKey = kOldKey) {
    Original = "From - Mon Jan 1 10:00:00 2024\r\nSubject: one\r\n\r\n" +
               test::DoubleArmour({{kOldKey}, "letter1.txt", "Letter one.\n"}) +
               "From - Tue Jan 2 10:00:00 2024\r\nSubject: two\r\n\r\n" +
               test::DoubleArmour({{secondKey}, "letter2.txt", "Letter two.\n"}) +
               "From - Wed Jan 3 10:00:00 2024\r\n\r\nplain\r\n";
    WriteBytes(Mail, Original);
  }
  wxString MailPath() const { return wxString(Mail.wstring()); }

  // Types text into an edit with real key presses; returns once it shows the text (or after
  // some seconds: the test's checks then say what is missing).
  void Type(wxTextCtrl* edit, const wxString& text) {
    edit->SetFocus();
    test::Pump(30);
    wxUIActionSimulator().Text(text.utf8_str());
    test::PumpUntil([&] { return edit->GetValue() == text; }, 5000);
  }
  void ClickRepair() { test::Press(W->btnDecrypt); }
  wxString Labels() const { return W->laCount->GetLabel() + "|" + W->laEncCount->GetLabel(); }

  // The command lines gpg.exe was called with, one a line.
  std::vector<std::string> GpgCalls() const {
    std::vector<std::string> lines;
    std::istringstream in(ReadBytes(Dir / "gpg.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The files the run left in the temporary folder. Folders do not count: the private folder
  // stays, and Wine lets go of the folder a killed gpg worked in a moment late, so its empty
  // group folder can stay behind.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(Dir / "tmp", ec))
      if (!e.is_directory()) files.push_back(e.path().string());
    return files;
  }

  fs::path Dir, Mail;
  std::string Original;
  std::deque<TEnvVar> Env;
  TfrmMailDecrypt* W = nullptr;
  wxWeakRef<wxFrame> Window;
  std::string Unexpected;  // dialogs no step wanted
};

// The sections of a mail file, read back in the double's form.
std::vector<TDoubleMessage> Messages(const std::string& text) {
  std::vector<TDoubleMessage> out;
  for (const std::string& s : test::Sections(text)) {
    TDoubleMessage m;
    EXPECT_TRUE(test::ReadDoubleArmour(s, &m)) << s;
    out.push_back(m);
  }
  return out;
}

// The text outside the sections, a "#" in place of each.
std::string Outside(const std::string& text) {
  std::string out;
  size_t from = 0;
  for (const std::string& s : test::Sections(text)) {
    const size_t at = text.find(s, from);
    out.append(text, from, at - from).append("#");
    from = at + s.size();
  }
  return out.append(text, from, std::string::npos);
}

TEST_F(WindowUnderWine, TypedPathIsAnalysedAndThePromptListsTheUsableKeys) {
  WriteMail();
  Type(W->leTbMailFile, MailPath());
  ASSERT_EQ(W->leTbMailFile->GetValue(), MailPath());
  wxString labelsAtPrompt, caption, prompt, edit;
  std::vector<std::vector<std::string>> rows;
  bool focusInEdit = false;
  test::WhenModals({{test::IsPrompt,
                     [&](wxDialog* d) {
                       auto* p = static_cast<TKeyPromptDialog*>(d);
                       labelsAtPrompt = Labels();
                       caption = p->GetTitle();
                       prompt = p->laPrompt->GetLabel();
                       edit = p->edUserId->GetValue();
                       focusInEdit = wxWindow::FindFocus() == p->edUserId;
                       for (long r = 0; r < p->lvKeys->GetItemCount(); ++r)
                         rows.push_back(test::Row(p->lvKeys, r));
                       wxUIActionSimulator().Char(WXK_ESCAPE);  // a real Esc: Cancel
                     }}},
                   &Unexpected);
  ClickRepair();
  EXPECT_EQ(Unexpected, "");
  EXPECT_EQ(labelsAtPrompt, "Total number of mails: 3|Number of encrypted sections: 2");
  EXPECT_EQ(W->GetMailFile(), MailPath());
  EXPECT_EQ(caption, "Encrypt using public key");
  EXPECT_EQ(prompt, "User ID:");
  EXPECT_EQ(edit, "");
  EXPECT_TRUE(focusInEdit);
  // The expired key is listed with its reason (greyed, it cannot be picked). The double lists
  // no secret keys.
  const std::vector<std::vector<std::string>> want = {
      {"Old <old@example.org>", "1111AAAA2222BBBB", "", "2023-11-14", "never", ""},
      {"New <new@example.org>", "3333CCCC4444DDDD", "", "2023-11-14", "never", ""},
      {"Gone <gone@example.org>", "7777AAAA8888BBBB", "", "2023-11-14", "2023-11-14",
       "expired 2023-11-14"}};
  EXPECT_EQ(rows, want);
  // Cancelled: gpg only listed the keys (and which have their secret key), nothing was written.
  EXPECT_EQ(GpgCalls(), (std::vector<std::string>{"--batch --with-colons --fixed-list-mode --list-keys",
                                                  "--batch --with-colons --list-secret-keys"}));
  EXPECT_EQ(ReadBytes(Mail), Original);
  EXPECT_FALSE(fs::exists(BackupName(Mail.string())));
  EXPECT_FALSE(fs::exists(WorkingCopyName(Mail.string())));
  EXPECT_TRUE(W->StatusBar->GetStatusText().empty());
}

TEST_F(WindowUnderWine, RepairForAUserIdTypedIntoThePrompt) {
  WriteMail();
  W->leTbMailFile->SetValue(MailPath());
  wxString summary;
  test::WhenModals({{test::IsPrompt,
                     [&](wxDialog* d) {
                       auto* p = static_cast<TKeyPromptDialog*>(d);
                       Type(p->edUserId, "new@example.org");
                       wxUIActionSimulator().Char(WXK_RETURN);  // Enter answers OK
                     }},
                    {test::IsViewer,
                     [&](wxDialog* d) {
                       summary = static_cast<TfrmShow*>(d)->memShow->GetValue();
                       d->EndModal(wxID_OK);
                     }}},
                   &Unexpected);
  ClickRepair();
  EXPECT_EQ(Unexpected, "");
  // The end says what happened, for whom, where the old file is, and what to do next.
  EXPECT_EQ(summary.rfind("Done: all 2 encrypted sections were replaced.\n", 0), 0u) << summary;
  EXPECT_NE(summary.find("New <new@example.org>"), wxString::npos) << summary;
  EXPECT_NE(summary.find("The old mail file is kept as"), wxString::npos) << summary;
  EXPECT_NE(summary.find("Next: Thunderbird reads the folder again by itself."), wxString::npos);
  EXPECT_EQ(W->StatusBar->GetStatusText(), "Done!");
  EXPECT_EQ(W->StatusBar->GetStatusText(1), "Old file: .Inbox.bak");
  EXPECT_EQ(Labels(), "Total number of mails: 3|Number of encrypted sections: 2");

  EXPECT_EQ(ReadBytes(BackupName(Mail.string())), Original);
  const std::string repaired = ReadBytes(Mail);
  EXPECT_EQ(Outside(repaired), Outside(Original));
  const std::vector<TDoubleMessage> sections = Messages(repaired);
  ASSERT_EQ(sections.size(), 2u);
  const char* letters[] = {"Letter one.\n", "Letter two.\n"};
  const char* names[] = {"letter1.txt", "letter2.txt"};
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(sections[i].KeyIds, std::vector<std::string>{kNewKey});
    EXPECT_EQ(sections[i].Name, names[i]);
    EXPECT_EQ(sections[i].Plaintext, letters[i]);
  }
  // The user ID went to gpg as typed: proven first, then in every encryption.
  const std::vector<std::string> calls = GpgCalls();
  ASSERT_FALSE(calls.empty());
  // The prompt's listing (its keys, then which have their secret key), then the proof.
  EXPECT_EQ(calls[0], "--batch --with-colons --fixed-list-mode --list-keys");
  EXPECT_EQ(calls[1], "--batch --with-colons --list-secret-keys");
  EXPECT_EQ(calls[2], "--batch --with-colons --fixed-list-mode --list-keys -- new@example.org");
  int encryptions = 0;
  for (const std::string& call : calls) {
    if (call.find("--encrypt-files") == std::string::npos && call.find(" -e ") == std::string::npos)
      continue;
    ++encryptions;
    EXPECT_NE(call.find(" -r new@example.org "), std::string::npos) << call;
  }
  EXPECT_GE(encryptions, 1);
  EXPECT_EQ(Leftovers(), std::vector<std::string>());
}

TEST_F(WindowUnderWine, AKeptSectionIsListedInTheViewer) {
  WriteMail(kLostKey);
  W->leTbMailFile->SetValue(MailPath());
  wxString title, text;
  bool fixedFont = false, okShown = false;
  test::WhenModals({{test::IsPrompt,
                     [&](wxDialog* d) {
                       auto* p = static_cast<TKeyPromptDialog*>(d);
                       // The second row (New, before the expired key) picked with the keyboard
                       // puts its fingerprint into the edit; Space ticks the box that keeps what
                       // no key opens. Keys rather than clicks: Wine let a click go astray now and
                       // then on a loaded machine.
                       wxUIActionSimulator sim;
                       p->lvKeys->SetFocus();
                       test::Pump(30);
                       sim.Char(WXK_HOME);
                       test::PumpUntil([&] { return !p->edUserId->GetValue().empty(); }, 5000);
                       sim.Char(WXK_DOWN);
                       test::PumpUntil(
                           [&] {
                             return p->edUserId->GetValue() ==
                                    "0123456789ABCDEF012345673333CCCC4444DDDD";
                           },
                           5000);
                       p->cbKeep->SetFocus();
                       test::Pump(30);
                       sim.Char(' ');
                       test::PumpUntil([&] { return p->cbKeep->GetValue(); }, 5000);
                       EXPECT_TRUE(p->cbKeep->GetValue());
                       EXPECT_EQ(p->edUserId->GetValue(),
                                 "0123456789ABCDEF012345673333CCCC4444DDDD");
                       p->btnOK->SetFocus();
                       test::Pump(30);
                       sim.Char(WXK_RETURN);
                       test::PumpUntil([&] { return p->GetReturnCode() != 0; }, 5000);
                       // The click did not arrive: the run does not start, and the test fails
                       // below.
                       if (p->GetReturnCode() == 0) p->EndModal(wxID_CANCEL);
                     }},
                    {test::IsViewer,
                     [&](wxDialog* d) {
                       auto* v = static_cast<TfrmShow*>(d);
                       title = v->GetTitle();
                       text = v->memShow->GetValue();
                       fixedFont = v->memShow->GetFont().IsFixedWidth();
                       okShown = v->btnOK->IsShownOnScreen();
                       v->btnOK->SetFocus();
                       test::Pump(30);
                       wxUIActionSimulator().Char(WXK_RETURN);
                     }}},
                   &Unexpected);
  ClickRepair();
  EXPECT_EQ(Unexpected, "");
  EXPECT_EQ(title, "Repair summary");
  EXPECT_EQ(text.rfind("Replaced: 1. Kept as they are, could not be decrypted: 1.\n"
                       "Section 2 was kept as it is: no secret key for key ID 5555EEEE6666FFFF.",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("    Subject: two"), wxString::npos) << text;
  EXPECT_TRUE(fixedFont);
  EXPECT_TRUE(okShown);
  EXPECT_EQ(frmShow, nullptr);
  // Not "Done!": a section was kept as it was.
  EXPECT_EQ(W->StatusBar->GetStatusText(),
            "Replaced: 1. Kept as they are, could not be decrypted: 1.");
  // The first section for the new key, the second as it was.
  const std::string repaired = ReadBytes(Mail);
  ASSERT_EQ(test::Sections(repaired).size(), 2u);
  EXPECT_EQ(Messages(repaired)[0].KeyIds, std::vector<std::string>{kNewKey});
  EXPECT_EQ(test::Sections(repaired)[1], test::Sections(Original)[1]);
  EXPECT_EQ(ReadBytes(BackupName(Mail.string())), Original);
}

TEST_F(WindowUnderWine, AMailFileHeldWithoutSharingReachesTheGeneralErrorDisplay) {
  WriteMail();
  THolder holder(Mail);
  ASSERT_TRUE(holder.Held);
  W->leTbMailFile->SetValue(MailPath());
  wxString title;
  std::string message;
  bool icon = false;
  test::WhenModals({{test::IsMessage,
                     [&](wxDialog* d) {
                       title = d->GetTitle();
                       message = test::StaticTexts(d);
                       // The dialog wraps its text at blanks to a readable width.
                       std::replace(message.begin(), message.end(), '\n', ' ');
                       for (wxWindow* child : d->GetChildren())
                         icon = icon || dynamic_cast<wxStaticBitmap*>(child) != nullptr;
                       wxUIActionSimulator().Char(WXK_RETURN);
                     }}},
                   &Unexpected);
  ClickRepair();
  EXPECT_EQ(Unexpected, "");
  EXPECT_EQ(title, wxTheApp->GetAppDisplayName());
  // The system's own reason for the sharing violation, after our text.
  const std::string start = "Cannot open file \"" + MailPath().utf8_string() + "\". ";
  EXPECT_EQ(message.rfind(start, 0), 0u) << message;
  EXPECT_GT(message.size(), start.size() + 10) << message;
  EXPECT_EQ(message.back(), '.');
  EXPECT_TRUE(icon);
  // The handler ended in the scan; no key was asked for, and the window goes on.
  EXPECT_EQ(Labels(), "Analyzing file|");
  EXPECT_TRUE(GpgCalls().empty());
  holder.Release();
  test::WhenModals({{test::IsPrompt, [](wxDialog* d) { d->EndModal(wxID_CANCEL); }}}, &Unexpected);
  ClickRepair();
  EXPECT_EQ(Unexpected, "");
  EXPECT_EQ(Labels(), "Total number of mails: 3|Number of encrypted sections: 2");
  EXPECT_EQ(ReadBytes(Mail), Original);
}

// The close box while gpg hangs in an encryption with a plaintext on disk: the run ends gpg and
// everything it started within a second, removes its files, then the window closes.
TEST_F(WindowUnderWine, ClosingWhileGpgHangsEndsItAndLeavesNothing) {
  WriteMail();
  TEnvVar hang(L"CM_GPG_DOUBLE_HANG", L"letter1.txt");
  W->leTbMailFile->SetValue(MailPath());
  std::chrono::steady_clock::time_point closed;
  bool plaintextSeen = false, gpgRanAtClose = false;
  // The close box once gpg has begun the first letter's encryption (its call is in the log
  // before it hangs), looked for at the run's event rounds.
  auto encrypting = [&] {
    for (const std::string& call : GpgCalls())
      if ((call.find("--encrypt-files") != std::string::npos ||
           call.find(" -e ") != std::string::npos) &&
          call.find("letter1.txt") != std::string::npos)
        return true;
    return false;
  };
  wxTimer watch;
  watch.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(Dir / "tmp", ec))
      plaintextSeen = plaintextSeen || e.path().filename() == "letter1.txt";
    if (!plaintextSeen || !encrypting() || !Window) return;
    watch.Stop();
    gpgRanAtClose = !Processes().empty();
    closed = std::chrono::steady_clock::now();
    W->Close();
  });
  test::WhenModals({{test::IsPrompt,
                     [&](wxDialog* d) {
                       Type(static_cast<TKeyPromptDialog*>(d)->edUserId, "new@example.org");
                       wxUIActionSimulator().Char(WXK_RETURN);
                       watch.Start(50);
                     }}},
                   &Unexpected);
  ClickRepair();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - closed).count();
  EXPECT_EQ(Unexpected, "");
  ASSERT_TRUE(plaintextSeen);
  EXPECT_TRUE(gpgRanAtClose);
  EXPECT_LT(seconds, 2.0);
  test::Pump(50);
  EXPECT_FALSE(Window) << "the window closes once the run has returned";
  EXPECT_TRUE(Processes().empty());
  EXPECT_EQ(ReadBytes(Mail), Original);
  EXPECT_FALSE(fs::exists(WorkingCopyName(Mail.string())));
  EXPECT_FALSE(fs::exists(BackupName(Mail.string())));
  EXPECT_EQ(Leftovers(), std::vector<std::string>());
}

// The window with GnuPG for Windows, in the GnuPG home that GNUPGHOME names: CM_WINDOW_GPG_DIR
// is gpg's folder, CM_WINDOW_MAIL the mail file to repair for new@example.org. The script that
// sets them checks the repaired file and its backup afterwards; without them there is nothing to
// run.
class WindowWithWindowsGpg : public testing::Test {
 protected:
  void SetUp() override {
    GpgDir = EnvValue(L"CM_WINDOW_GPG_DIR");
    Mail = EnvValue(L"CM_WINDOW_MAIL");
    if (GpgDir.empty() || Mail.empty()) GTEST_SKIP() << "run by WindowRepairWithGpg.sh";
    Dir = Mail.parent_path();
    fs::create_directories(Dir / "tmp");
    Env.emplace_back(L"PATH", GpgDir.wstring() + L";" + EnvValue(L"PATH"));
    Env.emplace_back(L"TMP", (Dir / "tmp").wstring());
    Env.emplace_back(L"TEMP", (Dir / "tmp").wstring());
    W = new TfrmMailDecrypt;
    Window = W;
    W->Show();
    W->Raise();
    test::Pump(50);
  }
  void TearDown() override {
    test::ForgetModalActions();
    if (Window) Window->Destroy();
    test::Pump(20);
    // The agent that the run's gpg started keeps the standard handles it was given: stopped
    // here, it cannot outlive the test.
    if (!GpgDir.empty()) StopAgent();
    Env.clear();
  }
  void StopAgent() {
    std::wstring cmd = L"\"" + (GpgDir / "gpgconf.exe").wstring() + L"\" --kill gpg-agent";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                               nullptr, nullptr, &si, &pi));
    WaitForSingleObject(pi.hProcess, 30000);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    EXPECT_TRUE(test::PumpUntil([] { return Processes(L"gpg-agent.exe").empty(); }, 5000))
        << "a gpg-agent still runs after gpgconf --kill gpg-agent";
  }

  fs::path GpgDir, Mail, Dir;
  std::deque<TEnvVar> Env;
  TfrmMailDecrypt* W = nullptr;
  wxWeakRef<wxFrame> Window;
  std::string Unexpected;
};

TEST_F(WindowWithWindowsGpg, RepairsATypedPathForATypedUserId) {
  const wxString path(Mail.wstring());
  // The path typed, then Enter analyses it.
  W->leTbMailFile->SetFocus();
  test::Pump(30);
  wxUIActionSimulator().Text(path.utf8_str());
  test::PumpUntil([&] { return W->leTbMailFile->GetValue() == path; }, 5000);
  ASSERT_EQ(W->leTbMailFile->GetValue(), path);
  wxString summary;
  std::vector<std::string> users;
  test::WhenModals({{test::IsPrompt,
                     [&](wxDialog* d) {
                       auto* p = static_cast<TKeyPromptDialog*>(d);
                       for (long r = 0; r < p->lvKeys->GetItemCount(); ++r)
                         users.push_back(test::Row(p->lvKeys, r).at(0));
                       p->edUserId->SetFocus();
                       test::Pump(30);
                       wxUIActionSimulator().Text("new@example.org");
                       test::PumpUntil([&] { return p->edUserId->GetValue() == "new@example.org"; },
                                       5000);
                       wxUIActionSimulator().Char(WXK_RETURN);
                     },
                     60000},
                    {test::IsViewer,
                     [&](wxDialog* d) {
                       summary = static_cast<TfrmShow*>(d)->memShow->GetValue();
                       d->EndModal(wxID_OK);
                     },
                     120000}},
                   &Unexpected);
  test::Press(W->btnDecrypt);
  EXPECT_EQ(Unexpected, "");
  // gpg's own key ring in the prompt: the keys the script made.
  EXPECT_EQ(users, (std::vector<std::string>{"Old <old@example.org>", "New <new@example.org>"}));
  EXPECT_EQ(summary.rfind("Done: all ", 0), 0u) << summary;
  EXPECT_NE(summary.find("New <new@example.org>"), wxString::npos) << summary;
  EXPECT_EQ(W->StatusBar->GetStatusText(), "Done!");
  // The run's working files are gone; the private folder may stay.
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(Dir / "tmp", ec))
    EXPECT_TRUE(e.is_directory()) << e.path().string();
}

}  // namespace
}  // namespace cm
