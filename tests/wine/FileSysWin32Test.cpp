// The file layer on Windows: share modes, the texts of the Win32 error codes, replacement and
// the private working folder.
#include <windows.h>
// The security API needs the types of windows.h first.
#include <aclapi.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "env/FileSys.h"
#include "env/ProcessInfo.h"
#include "env/SpecialFolders.h"
#include "env/UserError.h"
#include "env/WinText.h"
#include "repair/MailScan.h"
#include "repair/ProfileLock.h"

namespace cm {
namespace {

namespace fs = std::filesystem;

bool UnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

class FileSysWin32 : public ::testing::Test {
 protected:
  void SetUp() override {
    Dir = MakePrivateFolder(TempFolder(), "fs-test-");
    ASSERT_FALSE(Dir.empty());
  }
  void TearDown() override {
    FaultInjection::Reset();
    RemoveFolderTree(Dir);
  }
  fs::path Put(const std::string& name, const std::string& content) {
    std::ofstream(Dir / name, std::ios::binary) << content;
    return Dir / name;
  }
  static std::string Content(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Opens a file as another program would: with the given access and sharing.
  static HANDLE Hold(const fs::path& p, DWORD access, DWORD share) {
    return CreateFileW(p.c_str(), access, share, nullptr, OPEN_EXISTING, 0, nullptr);
  }
  fs::path Dir;
};

// Returns the user text of the error that f raises; "<none>" when it raises none.
template <typename F>
std::string ErrorText(F f) {
  try {
    f();
  } catch (const TUserError& e) {
    return e.Text();
  }
  return "<none>";
}

TEST_F(FileSysWin32, ScanReadsBesideReadersButNotBesideAWriter) {
  // Both whole-file reads: the string one and the page buffer the scan loads mail files into.
  const std::function<std::string(const fs::path&)> reads[] = {
      [](const fs::path& p) { return ReadWholeFile(p); },
      [](const fs::path& p) {
        TFileStamp stamp;
        TByteBuffer b = ReadWholeFileBuffer(p, &stamp);
        TFileStamp now;
        EXPECT_TRUE(GetFileStamp(p, &now));
        EXPECT_TRUE(stamp == now) << "the stamp of the read must match a later look-up";
        return std::string(b.Data(), b.Size());
      },
  };
  for (const auto& read : reads) {
    fs::path mail = Put("Inbox", "From - x\r\n");
    HANDLE reader = Hold(mail, GENERIC_READ, FILE_SHARE_READ);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    EXPECT_EQ(read(mail), "From - x\r\n");
    CloseHandle(reader);

    // Mail arriving meanwhile would be lost: a program that writes it keeps the scan out.
    HANDLE writer = Hold(mail, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    std::string text = ErrorText([&] { read(mail); });
    CloseHandle(writer);
    std::string path = Narrow(mail.wstring());
    EXPECT_EQ(text.rfind("Cannot open file \"" + path + "\". ", 0), 0u) << text;
    EXPECT_GT(text.size(), path.size() + 22) << "the system's reason is missing: " << text;
  }
}

// A run removes the working folders of runs whose process has gone, so this must not be wrong.
TEST_F(FileSysWin32, ProcessesThatEndedAreNotRunning) {
  EXPECT_TRUE(ProcessIsRunning(CurrentProcessId()));
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  wchar_t cmd[] = L"cmd.exe /c exit 0";
  ASSERT_TRUE(CreateProcessW(nullptr, cmd, nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                             nullptr, &si, &pi));
  WaitForSingleObject(pi.hProcess, 10000);
  const int pid = static_cast<int>(pi.dwProcessId);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  EXPECT_FALSE(ProcessIsRunning(pid));
  EXPECT_FALSE(ProcessIsRunning(0));
}

TEST_F(FileSysWin32, MailTextLoadsItsLinesAndStamp) {
  fs::path mail = Put("Inbox",
                      "\xEF\xBB\xBF"
                      "From - a\r\nb\nc\rlast");
  TMailText text = LoadMailText(mail);
  ASSERT_EQ(text.Count(), 4u);
  EXPECT_TRUE(text.HasBom());
  EXPECT_EQ(text.Line(0), "From - a");
  EXPECT_EQ(text.Line(3), "last");
  TFileStamp now;
  ASSERT_TRUE(GetFileStamp(mail, &now));
  EXPECT_TRUE(text.Stamp == now);
}

TEST_F(FileSysWin32, RunFilesReportTheTextsOfTheSystemCodes) {
  fs::path held = Put("held.tmp", "x");
  HANDLE other = Hold(held, GENERIC_READ, 0);  // another program holds it, sharing nothing
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  struct Case {
    const char* what;
    std::function<void()> op;
    std::string text;
  } cases[] = {
      {"held by another program", [&] { TOutFile().Create(held); }, "I/O error 32"},
      {"held, read back", [&] { ReadWorkFile(held); }, "I/O error 32"},
      {"missing file", [&] { ReadWorkFile(Dir / "none.tmp"); }, "The specified file was not found"},
      {"missing folder", [&] { TOutFile().Create(Dir / "none" / "x.tmp"); },
       "Invalid file name - %s"},
      {"a folder", [&] { TOutFile().Create(Dir); }, "File access denied"},
      {"too many open files",
       [&] {
         FaultInjection::FailNth("write", 1, ERROR_TOO_MANY_OPEN_FILES);
         TOutFile out;
         out.Create(Dir / "w.tmp");
         out.Write("x");
       },
       "Too many open files"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ErrorText(c.op), c.text);
  }
  CloseHandle(other);
}

TEST_F(FileSysWin32, OutFileWritesWhatItIsGivenAcrossItsBuffer) {
  std::string big(200000, 'b');
  TOutFile out;
  out.Create(Dir / "out.tmp");
  out.Write("head\r\n");
  out.Write(big);
  out.Flush(true);
  out.Write("tail");
  out.Close();
  EXPECT_FALSE(out.IsOpen());
  EXPECT_EQ(Content(Dir / "out.tmp"), "head\r\n" + big + "tail");
}

TEST_F(FileSysWin32, ReplacementKeepsOldOrNewContentAndReportsAHolder) {
  fs::path mail = Put("Inbox", "old");
  fs::path copy = Put("Inbox.tmp", "new");
  // Thunderbird holds its files open without delete sharing: the replacement must fail and
  // leave both files as they were.
  HANDLE holder = Hold(mail, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  int rc = ReplaceFileDurably(copy, mail);
  CloseHandle(holder);
  EXPECT_TRUE(rc == ERROR_ACCESS_DENIED || rc == ERROR_SHARING_VIOLATION) << rc;
  EXPECT_EQ(Content(mail), "old");
  EXPECT_EQ(Content(copy), "new");

  EXPECT_EQ(ReplaceFileDurably(copy, mail), 0);
  EXPECT_EQ(Content(mail), "new");
  EXPECT_FALSE(FileExists(copy));
}

TEST_F(FileSysWin32, BackupIsASecondNameAndRenameReplacesAnOldOne) {
  fs::path mail = Put("Inbox", "mail");
  Put("Inbox.bak", "older backup");
  EXPECT_EQ(LinkOrCopyFile(mail, Dir / "Inbox.bak.new"), 0);
  EXPECT_EQ(LinkOrCopyFile(mail, Dir / "Inbox.bak.new"), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(RenameFile(Dir / "Inbox.bak.new", Dir / "Inbox.bak"), 0);
  EXPECT_EQ(Content(Dir / "Inbox.bak"), "mail");
  EXPECT_EQ(Content(mail), "mail");
  EXPECT_EQ(RenameFile(Dir / "missing", Dir / "x"), ERROR_FILE_NOT_FOUND);
}

TEST_F(FileSysWin32, ExistenceStampsAndDeletion) {
  fs::path f = Put("f", "1");
  EXPECT_TRUE(FileExists(f));
  EXPECT_FALSE(FileExists(Dir));  // a folder is no file
  EXPECT_FALSE(FileExists(Dir / "none"));
  TFileStamp before, after;
  ASSERT_TRUE(GetFileStamp(f, &before));
  ReadWholeFile(f, &after);
  EXPECT_EQ(before, after);
  Put("f", "12");
  ASSERT_TRUE(GetFileStamp(f, &after));
  EXPECT_NE(before, after);
  EXPECT_TRUE(DeleteFileIfExists(f));
  EXPECT_TRUE(DeleteFileIfExists(f));  // already gone counts as done
  EXPECT_FALSE(GetFileStamp(f, &after));
}

TEST_F(FileSysWin32, WorkingFolderIsOursAloneAndGoesWhole) {
  fs::path work = MakePrivateFolder(Dir, "run-");
  ASSERT_FALSE(work.empty());
  EXPECT_EQ(work.filename().string().rfind("run-", 0), 0u);
  EXPECT_NE(MakePrivateFolder(Dir, "run-"), work);

  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(work.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                  nullptr, &dacl, nullptr, &sd),
            ERROR_SUCCESS);
  ASSERT_NE(dacl, nullptr);
  // Windows keeps our one entry. Wine does not store a folder's DACL; it reports the user and
  // SYSTEM, built from the Unix permission bits it set from ours.
  TOwnerOnlySecurity me;
  BYTE system[SECURITY_MAX_SID_SIZE];
  DWORD systemSize = sizeof system;
  ASSERT_TRUE(CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &systemSize));
  EXPECT_LE(dacl->AceCount, UnderWine() ? 2 : 1);
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACCESS_ALLOWED_ACE* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
    EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    PSID sid = reinterpret_cast<PSID>(&ace->SidStart);
    EXPECT_TRUE(EqualSid(sid, me.UserSid) || (UnderWine() && EqualSid(sid, system))) << i;
  }
  LocalFree(sd);

  fs::create_directories(work / "a" / "b");
  std::ofstream(work / "a" / "b" / "dec.tmp") << "plain";
  SetFileAttributesW((work / "a" / "b" / "dec.tmp").c_str(), FILE_ATTRIBUTE_READONLY);
  RemoveFolderTree(work);
  EXPECT_FALSE(fs::exists(work));
}

TEST_F(FileSysWin32, ProfileInUseWhileParentLockIsHeld) {
  fs::create_directories(Dir / "profile" / "Mail" / "Local Folders");
  fs::path lock = Put("profile/parent.lock", "");
  fs::path mail = Dir / "profile" / "Mail" / "Local Folders" / "Inbox";
  EXPECT_FALSE(ProfileInUse(mail));
  HANDLE held = Hold(lock, GENERIC_READ | GENERIC_WRITE, 0);  // as Thunderbird holds it
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(ProfileInUse(mail));
  CloseHandle(held);
  EXPECT_FALSE(ProfileInUse(mail));
}

}  // namespace
}  // namespace cm
