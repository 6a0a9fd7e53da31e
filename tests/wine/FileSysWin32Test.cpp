// The file layer on Windows: share modes, the texts of the Win32 error codes, replacement and
// the private working folder.
#include <windows.h>
// The security API needs the types of windows.h first.
#include <aclapi.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "env/SpecialFolders.h"
#include "env/UserError.h"
#include "env/UserFiles.h"
#include "os/FileSys.h"
#include "os/ProcessInfo.h"
#include "os/WinText.h"
#include "repair/MailScan.h"
#include "repair/ProfileLock.h"
#include "repair/RepairRun.h"
#include "DoubleArmour.h"
#include "GpgDoubleOnPath.h"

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
    Dir = MakePrivateFolder(TempFolder(), "fs-test-").Value;
    ASSERT_FALSE(Dir.empty());
  }
  void TearDown() override {
    FaultInjection::Reset();
    RemoveFolderTree(Dir);
    if (!Other.empty()) RemoveFolderTree(Other);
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
  static bool ReadOnly(const fs::path& p) {
    DWORD a = GetFileAttributesW(p.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY);
  }
  static void SetReadOnly(const fs::path& p, bool on) {
    DWORD a = GetFileAttributesW(p.c_str());
    SetFileAttributesW(p.c_str(), on ? a | FILE_ATTRIBUTE_READONLY : a & ~FILE_ATTRIBUTE_READONLY);
  }
  // Makes `link` a symbolic link to `target`; false where the system cannot (Windows without
  // the privilege or developer mode; Wine 8 answers success and makes nothing).
  static bool SymLink(const fs::path& link, const fs::path& target) {
    const DWORD unprivileged = 0x2;
    if (!CreateSymbolicLinkW(link.c_str(), target.c_str(), unprivileged)) return false;
    DWORD a = GetFileAttributesW(link.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT);
  }
  // Returns true when this system and volume rename with POSIX semantics (Windows 10 1607 and
  // later on NTFS): only then may a file be renamed over a name that someone holds open, even
  // with delete sharing. Wine 8 and older systems refuse the rename class.
  bool PosixRenameHere() {
    fs::path from = Put("probe-from", "");
    Put("probe-to", "");
    HANDLE h =
        CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    std::wstring to = (Dir / "probe-to").wstring();
    std::string buf(sizeof(FILE_RENAME_INFO) + to.size() * sizeof(wchar_t), '\0');
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
    const DWORD replaceAndPosix = 0x3;
    std::memcpy(info, &replaceAndPosix, sizeof replaceAndPosix);
    info->FileNameLength = static_cast<DWORD>(to.size() * sizeof(wchar_t));
    std::memcpy(info->FileName, to.data(), info->FileNameLength);
    bool ok = SetFileInformationByHandle(h, static_cast<FILE_INFO_BY_HANDLE_CLASS>(22), info,
                                         static_cast<DWORD>(buf.size()));
    CloseHandle(h);
    fs::remove(from);
    fs::remove(Dir / "probe-to");
    return ok;
  }
  // Returns a fresh folder on another volume than Dir (Wine: Z:\tmp), empty when there is none
  // we may write.
  fs::path OtherVolumeFolder() {
    BY_HANDLE_FILE_INFORMATION ours{};
    HANDLE h = CreateFileW(Dir.c_str(), FILE_READ_ATTRIBUTES, 7, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    GetFileInformationByHandle(h, &ours);
    CloseHandle(h);
    for (wchar_t drive = L'C'; drive <= L'Z'; ++drive) {
      std::wstring root = std::wstring(1, drive) + L":\\";
      DWORD serial = 0;
      if (GetDriveTypeW(root.c_str()) != DRIVE_FIXED ||
          !GetVolumeInformationW(root.c_str(), nullptr, 0, &serial, nullptr, nullptr, nullptr, 0) ||
          serial == ours.dwVolumeSerialNumber) {
        continue;
      }
      for (const std::wstring& parent : {root + L"tmp", root}) {
        fs::path dir = MakePrivateFolder(parent, "fs-test-").Value;
        if (!dir.empty()) return Other = dir;
      }
    }
    return {};
  }
  fs::path Dir, Other;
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
  // The whole-file read: the page buffer the scan loads mail files into.
  const std::function<std::string(const fs::path&)> reads[] = {
      [](const fs::path& p) {
        TFileStamp stamp;
        TByteBuffer b = ReadWholeFileBuffer(p, &stamp);
        TFileStamp now;
        EXPECT_TRUE(GetFileStamp(p, &now).Ok());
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
  ASSERT_TRUE(GetFileStamp(mail, &now).Ok());
  EXPECT_TRUE(text.Stamp == now);
  // The block scan reads the file through TInFile: the same lines, and the same stamp.
  const TMailIndex index = ScanMailFile(mail, 5);
  EXPECT_EQ(index.Lines, 4u);
  EXPECT_TRUE(index.Bom);
  EXPECT_EQ(index.Mails, 1u);
  EXPECT_TRUE(index.Stamp == now);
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
         FaultInjection::FailNth("WriteFile", 1, ERROR_TOO_MANY_OPEN_FILES);
         TOutFile out;
         out.Create(Dir / "w.tmp");
         out.Write("x");
         out.Close();  // the buffered byte goes out here
       },
       "Too many open files"},
      {"closing the file fails",
       [&] {
         FaultInjection::FailNthOn("CloseHandle", "c.tmp", 1, ERROR_ACCESS_DENIED);
         TOutFile out;
         out.Create(Dir / "c.tmp");
         out.Close();
       },
       "File access denied"},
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
  EXPECT_NE(ErrorText([&] { out.Write("x"); }), "<none>") << "a closed file takes no writes";
  EXPECT_EQ(Content(Dir / "out.tmp"), "head\r\n" + big + "tail");
}

TEST_F(FileSysWin32, ReplacementKeepsOldOrNewContentAndReportsAHolder) {
  fs::path mail = Put("Inbox", "old");
  fs::path copy = Put("Inbox.tmp", "new");
  // Thunderbird holds its files open without delete sharing: the replacement must fail and
  // leave both files as they were.
  HANDLE holder = Hold(mail, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  int rc = ReplaceFileDurably(copy, mail).Code;
  CloseHandle(holder);
  EXPECT_TRUE(rc == ERROR_ACCESS_DENIED || rc == ERROR_SHARING_VIOLATION) << rc;
  EXPECT_EQ(Content(mail), "old");
  EXPECT_EQ(Content(copy), "new");

  EXPECT_EQ(ReplaceFileDurably(copy, mail).Code, 0);
  EXPECT_EQ(Content(mail), "new");
  EXPECT_FALSE(FileExists(copy));
}

TEST_F(FileSysWin32, BackupIsASecondNameAndRenameReplacesAnOldOne) {
  fs::path mail = Put("Inbox", "mail");
  Put("Inbox.bak", "older backup");
  EXPECT_EQ(LinkOrCopyFile(mail, Dir / "Inbox.bak.new").Code, 0);
  EXPECT_EQ(LinkOrCopyFile(mail, Dir / "Inbox.bak.new").Code, ERROR_ALREADY_EXISTS);
  EXPECT_EQ(RenameFile(Dir / "Inbox.bak.new", Dir / "Inbox.bak").Code, 0);
  EXPECT_EQ(Content(Dir / "Inbox.bak"), "mail");
  EXPECT_EQ(Content(mail), "mail");
  EXPECT_EQ(RenameFile(Dir / "missing", Dir / "x").Code, ERROR_FILE_NOT_FOUND);
}

// Where no second name can be made (another volume here; FAT and some shares for real), the
// backup is a copy: made new, with the content and the read-only state of the mail file.
TEST_F(FileSysWin32, BackupIsACopyWhereNoLinkCanBeMade) {
  fs::path other = OtherVolumeFolder();
  if (other.empty()) GTEST_SKIP() << "no second volume to write to";
  std::string big(300000, 'm');
  fs::path mail = Put("Inbox", big);
  SetReadOnly(mail, true);
  EXPECT_EQ(LinkOrCopyFile(mail, other / "Inbox.bak.new").Code, 0);
  EXPECT_EQ(Content(other / "Inbox.bak.new"), big);
  EXPECT_TRUE(ReadOnly(other / "Inbox.bak.new"));
  EXPECT_FALSE(SameFile(mail, other / "Inbox.bak.new"));
  SetReadOnly(mail, false);
  SetReadOnly(other / "Inbox.bak.new", false);
}

TEST_F(FileSysWin32, ExistenceStampsAndDeletion) {
  fs::path f = Put("f", "1");
  EXPECT_TRUE(FileExists(f));
  EXPECT_FALSE(FileExists(Dir));  // a folder is no file
  EXPECT_FALSE(FileExists(Dir / "none"));
  TFileStamp before, after;
  ASSERT_TRUE(GetFileStamp(f, &before).Ok());
  ReadWholeFileBuffer(f, &after);
  EXPECT_EQ(before, after);
  Put("f", "12");
  ASSERT_TRUE(GetFileStamp(f, &after).Ok());
  EXPECT_NE(before, after);
  EXPECT_TRUE(DeleteFileIfExists(f).Ok());
  EXPECT_TRUE(DeleteFileIfExists(f).Ok());  // already gone counts as done
  EXPECT_FALSE(GetFileStamp(f, &after).Ok());

  // Read-only names go as on POSIX (the copy and backup of a read-only mail file); the state
  // belongs to the file, so its other name stays read-only.
  fs::path ro = Put("ro", "1");
  ASSERT_TRUE(CreateHardLinkW((Dir / "ro2").c_str(), ro.c_str(), nullptr));
  SetReadOnly(ro, true);
  EXPECT_TRUE(DeleteFileIfExists(Dir / "ro2").Ok());
  EXPECT_FALSE(fs::exists(Dir / "ro2"));
  EXPECT_TRUE(ReadOnly(ro));
  EXPECT_TRUE(DeleteFileIfExists(ro).Ok());
  EXPECT_FALSE(fs::exists(ro));
}

TEST_F(FileSysWin32, WorkingFolderIsOursAloneAndGoesWhole) {
  fs::path work = MakePrivateFolder(Dir, "run-").Value;
  ASSERT_FALSE(work.empty());
  EXPECT_EQ(work.filename().string().rfind("run-", 0), 0u);
  EXPECT_NE(MakePrivateFolder(Dir, "run-").Value, work);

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

// The copy of a run is made new: whatever already holds its name is refused and kept as it is.
TEST_F(FileSysWin32, CreateNewRefusesAnExistingNameAndKeepsWhatIsThere) {
  fs::path taken = Put("Inbox.tmp", "planted");
  fs::create_directories(Dir / "folder.tmp");
  for (const fs::path& name : {taken, Dir / "folder.tmp"}) {
    SCOPED_TRACE(name.string());
    TOutFile out;
    EXPECT_NE(ErrorText([&] { out.CreateNew(name); }), "<none>");
    EXPECT_NE(ErrorText([&] { out.Write("x"); }), "<none>") << "nothing was opened";
  }
  EXPECT_EQ(Content(taken), "planted");
  EXPECT_TRUE(fs::is_directory(Dir / "folder.tmp"));

  TOutFile out;
  out.CreateNew(Dir / "fresh.tmp");
  out.Write("new");
  out.Close();
  EXPECT_EQ(Content(Dir / "fresh.tmp"), "new");
}

// The repaired file keeps the mail file's read-only state; it is set before the last buffered
// bytes go out, and those must still reach the file.
TEST_F(FileSysWin32, CopyAttributesFromGivesTheReadOnlyStateThroughTheOpenFile) {
  for (bool readOnly : {true, false}) {
    SCOPED_TRACE(readOnly);
    fs::path mail = Put("Inbox", "mail");
    SetReadOnly(mail, readOnly);
    TOutFile out;
    out.CreateNew(Dir / "Inbox.tmp");
    out.Write("repaired");
    EXPECT_EQ(out.CopyAttributesFrom(mail).Error.Code, 0);
    out.Flush(true);
    out.Close();
    EXPECT_EQ(Content(Dir / "Inbox.tmp"), "repaired");
    EXPECT_EQ(ReadOnly(Dir / "Inbox.tmp"), readOnly);
    EXPECT_EQ(ReadOnly(mail), readOnly);
    SetReadOnly(mail, false);
    SetReadOnly(Dir / "Inbox.tmp", false);
    fs::remove(Dir / "Inbox.tmp");
  }
  TOutFile out;
  out.CreateNew(Dir / "x.tmp");
  EXPECT_EQ(out.CopyAttributesFrom(Dir / "missing").Error.Code, ERROR_FILE_NOT_FOUND);
}

// A leftover of a killed run is removed; anything else of that name stays untouched.
TEST_F(FileSysWin32, ClearLeftoverFileRemovesOnlyAPlainFileWithOneName) {
  Put("plain.tmp", "partial copy");
  Put("readonly.tmp", "copy of a read-only mail file");
  SetReadOnly(Dir / "readonly.tmp", true);
  fs::create_directories(Dir / "folder.tmp");
  Put("linked", "the mail file");
  ASSERT_TRUE(CreateHardLinkW((Dir / "linked.tmp").c_str(), (Dir / "linked").c_str(), nullptr));
  struct Case {
    const char* name;
    TNameState state;
    bool stays;
  } cases[] = {
      {"none.tmp", TNameState::Free, false},     {"plain.tmp", TNameState::Free, false},
      {"readonly.tmp", TNameState::Free, false}, {"folder.tmp", TNameState::Blocked, true},
      {"linked.tmp", TNameState::Blocked, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ClearLeftoverFile(Dir / c.name), c.state);
    EXPECT_EQ(fs::exists(Dir / c.name), c.stays);
  }
  EXPECT_EQ(Content(Dir / "linked"), "the mail file");
  EXPECT_EQ(Content(Dir / "linked.tmp"), "the mail file");

  // Held open by a program that does not share deletion: not ours to remove.
  fs::path held = Put("held.tmp", "x");
  HANDLE other = Hold(held, GENERIC_READ, FILE_SHARE_READ);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  EXPECT_EQ(ClearLeftoverFile(held), TNameState::Blocked);
  CloseHandle(other);
  EXPECT_EQ(Content(held), "x");
}

TEST_F(FileSysWin32, SameFileAndRealPathNameTheFileItself) {
  fs::path mail = Put("Inbox", "same");
  fs::path twin = Put("Twin", "same");
  ASSERT_TRUE(CreateHardLinkW((Dir / "Second").c_str(), mail.c_str(), nullptr));
  fs::create_directories(Dir / "sub");
  EXPECT_TRUE(SameFile(mail, Dir / "Second"));
  EXPECT_TRUE(SameFile(mail, Dir / "sub" / ".." / "Inbox"));
  EXPECT_FALSE(SameFile(mail, twin));  // same content, another file
  EXPECT_FALSE(SameFile(mail, Dir / "missing"));

  fs::path real = RealPath(Dir / "sub" / ".." / "Inbox").Value;
  ASSERT_FALSE(real.empty());
  std::wstring text = real.wstring();
  EXPECT_NE(text.rfind(LR"(\\?\)", 0), 0u) << Narrow(text);
  EXPECT_EQ(text.find(L".."), std::wstring::npos) << Narrow(text);
  EXPECT_TRUE(real.is_absolute()) << Narrow(text);
  EXPECT_EQ(real.filename(), L"Inbox");
  EXPECT_TRUE(SameFile(real, mail));
  EXPECT_EQ(RealPath(mail).Value, real);
  EXPECT_TRUE(RealPath(Dir / "missing").Value.empty());
}

// Links: a planted link is never created through, removed or followed to the wrong place.
TEST_F(FileSysWin32, LinksAreTakenNamesAndResolveToTheirTarget) {
  fs::path mail = Put("Inbox", "mail");
  if (!SymLink(Dir / "link", mail)) GTEST_SKIP() << "no symbolic links here";
  ASSERT_TRUE(SymLink(Dir / "dangling.tmp", Dir / "elsewhere"));

  TOutFile out;
  EXPECT_NE(ErrorText([&] { out.CreateNew(Dir / "dangling.tmp"); }), "<none>");
  EXPECT_FALSE(fs::exists(Dir / "elsewhere"));  // nothing made where the link points
  EXPECT_EQ(ClearLeftoverFile(Dir / "link"), TNameState::Blocked);
  EXPECT_EQ(ClearLeftoverFile(Dir / "dangling.tmp"), TNameState::Blocked);
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(Dir / "link")));
  EXPECT_EQ(Content(mail), "mail");
  EXPECT_EQ(RealPath(Dir / "link").Value, RealPath(mail).Value);
  EXPECT_TRUE(SameFile(Dir / "link", mail));
}

TEST_F(FileSysWin32, SameSizeEditWithItsOldTimeChangesTheStamp) {
  fs::path mail = Put("Inbox", "From - a\r\n");
  TFileStamp before, after;
  ASSERT_TRUE(GetFileStamp(mail, &before).Ok());
  FILETIME written{};
  HANDLE h = Hold(mail, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(GetFileTime(h, nullptr, nullptr, &written));
  Sleep(30);  // past the granularity of file times
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, "From - b", 8, &n, nullptr));
  ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &written));  // as a careless tool puts it back
  CloseHandle(h);
  ASSERT_TRUE(GetFileStamp(mail, &after).Ok());
  EXPECT_EQ(after.Size, before.Size);
  EXPECT_EQ(after.MTimeNs, before.MTimeNs);
  EXPECT_NE(after.CTimeNs, before.CTimeNs);
  EXPECT_NE(after, before);
}

// The run lock keeps a second run off, also one in this same process, and nothing else:
// Thunderbird's reads and writes and the scan go ahead.
TEST_F(FileSysWin32, RunLockKeepsOnlyASecondRunOff) {
  fs::path mail = Put("Inbox", "old");
  auto lock = std::make_unique<TRunLock>();
  ASSERT_EQ(lock->TryLock(mail).Code, 0);
  {
    TRunLock second;
    EXPECT_TRUE(second.TryLock(mail).Busy());
  }
  EXPECT_TRUE(TRunLock().TryLock(mail).Busy());  // the failed try took nothing

  // Thunderbird reads and appends; the scan reads the whole file.
  HANDLE other = Hold(mail, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  char got[3] = {};
  DWORD n = 0;
  EXPECT_TRUE(ReadFile(other, got, 3, &n, nullptr));
  EXPECT_EQ(std::string(got, n), "old");
  EXPECT_TRUE(WriteFile(other, "+new", 4, &n, nullptr));
  CloseHandle(other);
  EXPECT_EQ(ReadWholeFileBuffer(mail).View(), "old+new");
  EXPECT_EQ(LoadMailText(mail).Line(0), "old+new");
  lock.reset();
  EXPECT_EQ(TRunLock().TryLock(mail).Code, 0);
  EXPECT_EQ(TRunLock().TryLock(Dir / "missing").Code, ERROR_FILE_NOT_FOUND);
}

// The end of a run renames over the mail file while its own lock holds it. Only a rename with
// POSIX semantics may do that; elsewhere the replacement is refused and changes nothing.
TEST_F(FileSysWin32, RunEndRenamesOverTheLockedMailFile) {
  const bool posix = PosixRenameHere();
  fs::path mail = Put("Inbox", "old");
  Put("Inbox.bak", "older backup");
  Put("Inbox.tmp", "repaired");
  TRunLock lock;
  ASSERT_EQ(lock.TryLock(mail).Code, 0);
  EXPECT_EQ(LinkOrCopyFile(mail, Dir / "Inbox.bak.new").Code, 0);
  int rc = ReplaceFileDurably(Dir / "Inbox.tmp", mail).Code;
  if (!posix) {
    EXPECT_EQ(rc, ERROR_ACCESS_DENIED);
    EXPECT_EQ(Content(mail), "old");
    EXPECT_EQ(Content(Dir / "Inbox.tmp"), "repaired");
    GTEST_SKIP() << "no POSIX renames here: the held mail file cannot be replaced";
  }
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(RenameFile(Dir / "Inbox.bak.new", Dir / "Inbox.bak").Code, 0);
  EXPECT_EQ(Content(mail), "repaired");
  EXPECT_EQ(Content(Dir / "Inbox.bak"), "old");
  EXPECT_FALSE(fs::exists(Dir / "Inbox.tmp"));
  EXPECT_FALSE(fs::exists(Dir / "Inbox.bak.new"));
  // The lock stayed with the old content; the new mail file is free for the next run.
  EXPECT_EQ(TRunLock().TryLock(mail).Code, 0);
  EXPECT_TRUE(TRunLock().TryLock(Dir / "Inbox.bak").Busy());
}

// The names a run makes beside a mail file keep letters beyond the ANSI code page: the core
// keeps paths as UTF-8 texts, which only PathFromUtf8 turns back into the same names.
TEST_F(FileSysWin32, NamesBesideTheMailFileKeepEveryLetter) {
  const std::string dir = Narrow(Dir.wstring()) + "\\Ωμέγα";
  EXPECT_EQ(PathFromUtf8(dir).wstring(), Dir.wstring() + L"\\\x03A9\x03BC\x03AD\x03B3\x03B1");
  const struct {
    std::string Made, Want;
  } cases[] = {
      {BackupName(dir + "\\受信箱"), dir + "\\.受信箱.bak"},
      {WorkingCopyName(dir + "\\受信箱"), dir + "\\.受信箱.tmp"},
      {MaildirBackupFolder(dir + "\\受信箱\\"), dir + "\\.受信箱.bak"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.Made, c.Want);
}

// A run driver that only records what it is told.
class TQuietDriver : public TRunDriver {
 public:
  void SetStatus(const std::string&) override {}
  void ReportError(const std::string& text) override { Errors.push_back(text); }
  void ShowText(const std::string&, const std::string&) override {}
  std::vector<std::string> Errors;
};

// Repairs a mail file for the double's "New" key (a read-only one too, where asked).
TRunOutcome RepairForNew(const fs::path& mail, TRunDriver& driver, bool allowReadOnly = false) {
  TMailIndex index = ScanMailFile(mail);
  TRunInput input{.MailFile = mail, .Index = &index, .UserId = "new@example.org"};
  input.AllowReadOnly = allowReadOnly;
  return RepairMailFile(input, driver).Outcome;
}

// A section of the double's "Old" key between two lines.
const std::string kSectionMail = "From - a\n" +
                                 test::DoubleArmour({{"1111AAAA2222BBBC"}, "", "secret\n"}, "\n") +
                                 "last";

// A whole run through the gpg.exe double: it takes the lock, checks the names, writes the copy
// and replaces the mail file. Where the replacement is refused (a read-only mail file without
// POSIX renames), the mail file, the older backup and the folder stay as they were.
TEST_F(FileSysWin32, RunReplacesTheMailFileOrLeavesItAsItWas) {
  test::TGpgDoubleOnPath gpg;
  const bool posix = PosixRenameHere();
  for (bool readOnly : {false, true}) {
    SCOPED_TRACE(readOnly);
    fs::path mail = Put("Inbox", kSectionMail);
    Put(".Inbox.bak", "older backup");
    Put(".Inbox.tmp", "left by a killed run");
    SetReadOnly(mail, readOnly);
    TQuietDriver d;
    std::string error =
        ErrorText([&] { EXPECT_EQ(RepairForNew(mail, d, readOnly), TRunOutcome::Done); });
    EXPECT_EQ(d.Errors, std::vector<std::string>{});
    // The lock is given up before the replacement, so only a read-only mail file, which the
    // plain rename of Windows (not Wine's) refuses to replace, may be left as it was where
    // there are no POSIX renames.
    if (posix || !readOnly || error == "<none>") {
      EXPECT_EQ(error, "<none>");
      const std::string repaired = Content(mail);
      test::TDoubleMessage m;
      EXPECT_TRUE(test::ReadDoubleArmour(repaired, &m)) << repaired;
      EXPECT_EQ(m.KeyIds, std::vector<std::string>{"3333CCCC4444DDDE"});
      EXPECT_EQ(m.Plaintext, "secret\n");
      EXPECT_EQ(repaired.rfind("From - a\n-----BEGIN PGP MESSAGE-----\n", 0), 0u) << repaired;
      EXPECT_TRUE(repaired.ends_with("-----END PGP MESSAGE-----\nlast")) << repaired;
      // The earlier backup stays; this run's goes beside it.
      EXPECT_EQ(Content(Dir / ".Inbox.bak"), "older backup");
      EXPECT_EQ(Content(Dir / ".Inbox.bak.2"), kSectionMail);
      SetReadOnly(Dir / ".Inbox.bak.2", false);
      fs::remove(Dir / ".Inbox.bak.2");
    } else {
      EXPECT_EQ(error, "Cannot replace the mail file \"" + Narrow(mail.wstring()) +
                           "\". File access denied");
      EXPECT_EQ(Content(mail), kSectionMail);
      EXPECT_EQ(Content(Dir / ".Inbox.bak"), "older backup");
    }
    EXPECT_EQ(ReadOnly(mail), readOnly);
    EXPECT_FALSE(fs::exists(Dir / ".Inbox.tmp"));
    EXPECT_FALSE(fs::exists(Dir / ".Inbox.bak.2.new"));
    SetReadOnly(mail, false);
    SetReadOnly(Dir / ".Inbox.bak", false);
  }
}

TEST_F(FileSysWin32, RunIsRefusedWhileLockedOrWhenANameIsInTheWay) {
  // Both refusals come before any gpg call.
  fs::path mail = Put("Inbox", kSectionMail);
  {
    TRunLock other;
    ASSERT_EQ(other.TryLock(mail).Code, 0);
    TQuietDriver d;
    EXPECT_EQ(RepairForNew(mail, d), TRunOutcome::NotReplaced);
    ASSERT_EQ(d.Errors.size(), 1u);
    EXPECT_NE(d.Errors[0].find("being repaired already"), std::string::npos) << d.Errors[0];
  }
  // The copy's name is a second name of another file: not a leftover of ours.
  Put("Other", "another file");
  ASSERT_TRUE(CreateHardLinkW((Dir / ".Inbox.tmp").c_str(), (Dir / "Other").c_str(), nullptr));
  TQuietDriver d;
  EXPECT_EQ(RepairForNew(mail, d), TRunOutcome::NotReplaced);
  ASSERT_EQ(d.Errors.size(), 1u);
  EXPECT_NE(d.Errors[0].find("is in the way"), std::string::npos) << d.Errors[0];
  EXPECT_EQ(Content(mail), kSectionMail);
  EXPECT_EQ(Content(Dir / ".Inbox.tmp"), "another file");
  EXPECT_FALSE(fs::exists(Dir / ".Inbox.bak"));
}

// The folder calls: listing with kinds, names of a file, sizes, one folder made, full paths.
TEST_F(FileSysWin32, FolderCallsListMeasureAndMake) {
  Put("Inbox", "hello");
  fs::create_directory(Dir / "Inbox.sbd");
  ASSERT_TRUE(CreateHardLinkW((Dir / "second").c_str(), (Dir / "Inbox").c_str(), nullptr));

  const auto list = ListFolder(Dir);
  ASSERT_TRUE(list.Ok()) << list.Error.Code;
  std::map<std::wstring, TNameKind> got;
  for (const TFolderEntry& e : list.Value) got[e.Name.wstring()] = e.Kind;
  const std::map<std::wstring, TNameKind> want = {
      {L"Inbox", TNameKind::File}, {L"Inbox.sbd", TNameKind::Folder}, {L"second", TNameKind::File}};
  EXPECT_EQ(got, want);
  const auto missing = ListFolder(Dir / "missing");
  EXPECT_FALSE(missing.Ok());
  EXPECT_EQ(missing.Error.Op, TSysOp::List);

  EXPECT_EQ(GetNameInfo(Dir / "second").Value.Links, 2u);
  EXPECT_EQ(GetNameInfo(Dir / "Inbox.sbd").Value.Kind, TNameKind::Folder);
  EXPECT_EQ(GetNameInfo(Dir / "missing").Error.Code, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(FileSize(Dir / "Inbox").Value, 5u);
  EXPECT_FALSE(FileSize(Dir / "Inbox.sbd").Ok());

  EXPECT_TRUE(MakeFolder(Dir / "new", true).Ok());
  EXPECT_TRUE(fs::is_directory(Dir / "new"));
  EXPECT_TRUE(MakeFolder(Dir / "new", true).Ok()) << "a folder there counts as made";
  EXPECT_EQ(MakeFolder(Dir / "Inbox", false).Code, ERROR_ALREADY_EXISTS);
  EXPECT_FALSE(MakeFolder(Dir / "missing" / "sub", false).Ok());

  const fs::path cwd = fs::current_path();
  fs::current_path(Dir);
  const auto full = AbsolutePath("Inbox.sbd\\..\\Inbox");
  fs::current_path(cwd);
  ASSERT_TRUE(full.Ok());
  EXPECT_TRUE(SameFile(full.Value, Dir / "Inbox"));
  EXPECT_TRUE(full.Value.is_absolute());
}

}  // namespace
}  // namespace cm
