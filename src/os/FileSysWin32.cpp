// The core's file operations on Windows: CreateFileW and friends through the system seam, Win32
// error codes as they are.
#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>

#include "os/FileSys.h"
#include "os/FileSysPlatform.h"
#include "os/SysCallsWin32.h"

namespace cm {

// --- helpers ---------------------------------------------------------------------------------

namespace {

constexpr size_t kCopyBufferSize = 64 * 1024;
constexpr DWORD kIoPiece = 1u << 24;

// Classes and flags of Windows 10 that the headers hide from our target version. Older systems
// refuse them with ERROR_INVALID_PARAMETER; FAT volumes and many shares with the others.
const auto kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
const auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD kDispositionDelete = 0x1;
constexpr DWORD kDispositionPosixSemantics = 0x2;
constexpr DWORD kDispositionIgnoreReadOnly = 0x10;  // 1809 and later
constexpr DWORD kRenameReplaceIfExists = 0x1;
constexpr DWORD kRenamePosixSemantics = 0x2;
constexpr DWORD kRenameIgnoreReadOnly = 0x40;  // 1809 and later
// FILE_RENAME_INFO with the flags word in place of ReplaceIfExists.
struct TRenameInfoEx {
  DWORD Flags;
  HANDLE RootDirectory;
  DWORD FileNameLength;
  WCHAR FileName[1];
};

bool Unsupported(DWORD err) {
  return err == ERROR_INVALID_PARAMETER || err == ERROR_INVALID_FUNCTION ||
         err == ERROR_NOT_SUPPORTED;
}

bool SetAttributes(HANDLE h, DWORD attrs) {
  FILE_BASIC_INFO change{};  // zero times: leave them as they are
  change.FileAttributes = attrs ? attrs : FILE_ATTRIBUTE_NORMAL;
  return sys::SetFileInformationByHandle(h, FileBasicInfo, &change, sizeof change) != FALSE;
}

HANDLE AsHandle(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

TSysError Failure(TSysOp op, DWORD code, const std::filesystem::path& path) {
  return TSysError{op, path, static_cast<int>(code)};
}

// Stamps an open file; false (GetLastError set) when it cannot be asked. The change time comes
// from the basic information, as BY_HANDLE_FILE_INFORMATION has none.
bool StampOfHandle(HANDLE h, TFileStamp* stamp) {
  BY_HANDLE_FILE_INFORMATION info{};
  FILE_BASIC_INFO basic{};
  if (!sys::GetFileInformationByHandle(h, &info) ||
      !sys::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) {
    return false;
  }
  TFileStamp s;
  s.Size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  uint64_t ticks = (static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                   info.ftLastWriteTime.dwLowDateTime;
  s.MTimeNs = static_cast<int64_t>(ticks * 100);  // 100 ns units since 1601
  s.CTimeNs = basic.ChangeTime.QuadPart * 100;
  s.Device = info.dwVolumeSerialNumber;
  s.Inode = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  *stamp = s;
  return true;
}

// Opens a file or folder only to look at it, whoever else has it open. Reading attributes is
// no access to the content, so no share mode stands in its way.
HANDLE OpenForQuery(const std::filesystem::path& path) {
  return sys::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

}  // namespace

std::filesystem::path PathFromUtf8(std::string_view text) {
  return std::filesystem::path(Widen(text));
}

TSysResult<bool> IsReadOnlyFile(const std::filesystem::path& path) {
  const DWORD attr = sys::GetFileAttributesW(path.c_str());
  if (attr == INVALID_FILE_ATTRIBUTES) return {false, LastSysError(TSysOp::Stat, path)};
  return {(attr & FILE_ATTRIBUTE_READONLY) != 0, {}};
}

bool FileExists(const std::filesystem::path& path) {
  DWORD attr = sys::GetFileAttributesW(path.c_str());
  if (attr == INVALID_FILE_ATTRIBUTES) return false;
  if ((attr & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return (attr & FILE_ATTRIBUTE_DIRECTORY) == 0;
  // A link counts when its target is a file: ask the target itself.
  sys::THandle h(OpenForQuery(path));
  if (!h.Valid()) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  return sys::GetFileInformationByHandle(h.Get(), &info) &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

TSysError GetFileStamp(const std::filesystem::path& path, TFileStamp* stamp) {
  sys::THandle h(OpenForQuery(path));
  if (!h.Valid() || !StampOfHandle(h.Get(), stamp)) return LastSysError(TSysOp::Stat, path);
  return {};
}

// --- the platform half of the readers and the writer -------------------------------------------

namespace {

// The attributes a copy takes over from its original; not the archive bit, which tells backup
// programs that the content is new, nor what the system keeps to itself (compression,
// encryption, sparse).
constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                  FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// Returns true when the DACL holds an entry that was set on the file itself, not inherited from
// its folder (a denial among them); one that cannot be read counts as such.
bool HasOwnEntries(PACL dacl) {
  ACL_SIZE_INFORMATION size{};
  if (!GetAclInformation(dacl, &size, sizeof size, AclSizeInformation)) return true;
  for (DWORD i = 0; i < size.AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace) || !(static_cast<ACE_HEADER*>(ace)->AceFlags & INHERITED_ACE))
      return true;
  }
  return false;
}

// Gives the open file h the DACL of `from` when that one is protected from inheritance or holds
// entries of its own: the copy is renamed over the mail file and keeps its own security, and the
// folder's inherited entries alone could be more open than the original (a denial lost). A DACL
// made of inherited entries only is the same for files that lie side by side, and a missing one
// (everyone may do everything) is better not copied. Returns 0 or the system error code.
DWORD ApplyDaclOf(const std::filesystem::path& from, HANDLE h) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = sys::GetNamedSecurityInfoW(from.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                        nullptr, nullptr, &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return rc;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (dacl && GetSecurityDescriptorControl(sd, &control, &revision)) {
    const bool isProtected = (control & SE_DACL_PROTECTED) != 0;
    if (isProtected || HasOwnEntries(dacl)) {
      const SECURITY_INFORMATION what =
          DACL_SECURITY_INFORMATION | (isProtected ? PROTECTED_DACL_SECURITY_INFORMATION
                                                   : UNPROTECTED_DACL_SECURITY_INFORMATION);
      rc = sys::SetSecurityInfo(h, SE_FILE_OBJECT, what, nullptr, nullptr, dacl, nullptr);
    }
  }
  LocalFree(sd);
  return rc;
}

// Gives the open file h the DACL (ApplyDaclOf) and the kept attributes of `from`, the read-only
// state among them. Returns 0 or the system error code.
DWORD ApplyPermissionsOf(const std::filesystem::path& from, HANDLE h) {
  DWORD a = sys::GetFileAttributesW(from.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return GetLastError();
  if (const DWORD rc = ApplyDaclOf(from, h); rc != 0) return rc;
  FILE_BASIC_INFO basic{};
  if (!sys::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic))
    return GetLastError();
  DWORD wanted = (basic.FileAttributes & ~kKeptAttributes) | (a & kKeptAttributes);
  if (wanted == basic.FileAttributes) return 0;
  return SetAttributes(h, wanted) ? 0 : GetLastError();
}

}  // namespace

namespace fileio {

TSysError OpenForReading(const std::filesystem::path& path, TNativeHandle* out, TFileStamp* stamp) {
  // Others may go on reading the mail file, but nobody may write it while it is read.
  sys::THandle h(sys::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN,
                                  nullptr));
  if (!h.Valid() || !StampOfHandle(h.Get(), stamp)) return LastSysError(TSysOp::Open, path);
  *out = TNativeHandle(reinterpret_cast<intptr_t>(h.Release()));
  return {};
}

TSysError ReadSome(intptr_t handle, char* dst, size_t n, size_t* got) {
  DWORD part = 0;
  const DWORD want = static_cast<DWORD>(std::min<size_t>(n, kIoPiece));
  if (!sys::ReadFile(AsHandle(handle), dst, want, &part, nullptr))
    return LastSysError(TSysOp::Read);
  *got = part;
  return {};
}

TSysError SeekTo(intptr_t handle, uint64_t offset) {
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(offset);
  if (!sys::SetFilePointerEx(AsHandle(handle), at, nullptr, FILE_BEGIN))
    return LastSysError(TSysOp::Seek);
  return {};
}

TSysError OpenForWriting(const std::filesystem::path& path, TWriteMode mode, TNativeHandle* out) {
  const bool createNew = mode == TWriteMode::CreateNew;
  if (mode == TWriteMode::Append) {
    // Added to at its end only; a link of that name is opened as the link itself and refused.
    HANDLE h = sys::CreateFileW(path.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return LastSysError(TSysOp::Create, path);
    *out = TNativeHandle(reinterpret_cast<intptr_t>(h));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
      (void)out->Close();
      return {TSysOp::Create, path, ERROR_INVALID_NAME};
    }
    return {};
  }
  // Readers may look at it while it grows, nobody else may write it. Reading its attributes
  // lets CopyAttributes work through this handle. A new file's link of that name counts as
  // taken: it is neither followed nor replaced; and the creator of a new file may always set its
  // DACL, so asking for that right costs nothing.
  const DWORD access = GENERIC_WRITE | FILE_READ_ATTRIBUTES | (createNew ? WRITE_DAC : 0);
  const DWORD flags = FILE_ATTRIBUTE_NORMAL | (createNew ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  HANDLE h = sys::CreateFileW(path.c_str(), access, FILE_SHARE_READ, nullptr,
                              createNew ? CREATE_NEW : CREATE_ALWAYS, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastSysError(TSysOp::Create, path);
  *out = TNativeHandle(reinterpret_cast<intptr_t>(h));
  return {};
}

TSysError WriteAll(intptr_t handle, const char* src, size_t n) {
  for (size_t done = 0; done < n;) {
    DWORD put = 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(n - done, kIoPiece));
    if (!sys::WriteFile(AsHandle(handle), src + done, want, &put, nullptr))
      return LastSysError(TSysOp::Write);
    done += put;
  }
  return {};
}

TSysError SyncToDisk(intptr_t handle) {
  if (!sys::FlushFileBuffers(AsHandle(handle))) return LastSysError(TSysOp::Sync);
  return {};
}

TAttributeCopy CopyAttributes(const std::filesystem::path& from, intptr_t handle) {
  // The owner stays the user who made the copy: giving a file away takes a privilege that normal
  // users lack, and the owner's implicit rights are ones the user has on the folder's files.
  TAttributeCopy copy;
  if (const DWORD rc = ApplyPermissionsOf(from, AsHandle(handle)); rc != 0)
    copy.Error = Failure(TSysOp::Permissions, rc, from);
  return copy;
}

int NotOpenCode() { return ERROR_INVALID_HANDLE; }

}  // namespace fileio

// --- names -----------------------------------------------------------------------------------

namespace {

// Removes the name of the file open as h (with DELETE access) even when the file is read-only,
// as unlink does on POSIX; its other names keep the read-only state, which belongs to the file.
// POSIX semantics free the name at once even while others hold the file. Returns 0 or the
// system error code.
DWORD RemoveName(HANDLE h) {
  DWORD flags = kDispositionDelete | kDispositionPosixSemantics | kDispositionIgnoreReadOnly;
  if (sys::SetFileInformationByHandle(h, kFileDispositionInfoEx, &flags, sizeof flags)) return 0;
  if (DWORD err = GetLastError(); !Unsupported(err)) return err;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!sys::GetFileInformationByHandle(h, &info)) return GetLastError();
  const DWORD attrs = info.dwFileAttributes;
  const bool readOnly = (attrs & FILE_ATTRIBUTE_READONLY) != 0;
  if (readOnly && !SetAttributes(h, attrs & ~FILE_ATTRIBUTE_READONLY)) return GetLastError();
  FILE_DISPOSITION_INFO gone{TRUE};
  DWORD rc = sys::SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone)
                 ? 0
                 : GetLastError();
  if (readOnly && (rc != 0 || info.nNumberOfLinks > 1) && !SetAttributes(h, attrs)) {
    // Better keep the name than take the read-only state from the file's other names.
    rc = GetLastError();
    gone.DeleteFile = FALSE;
    sys::SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone);
    SetAttributes(h, attrs);
  }
  return rc;
}

}  // namespace

TSysError DeleteFileIfExists(const std::filesystem::path& path) {
  if (sys::DeleteFileW(path.c_str())) return {};
  const DWORD err = GetLastError();
  if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return {};
  if (err != ERROR_ACCESS_DENIED) return Failure(TSysOp::Delete, err, path);
  // Perhaps read-only (a copy or backup of a read-only mail file): POSIX removes it all the same.
  sys::THandle h(sys::CreateFileW(path.c_str(),
                                  DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.Valid()) return LastSysError(TSysOp::Delete, path);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!sys::GetFileInformationByHandle(h.Get(), &info)) return LastSysError(TSysOp::Delete, path);
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_READONLY)) return Failure(TSysOp::Delete, err, path);
  const DWORD rc = RemoveName(h.Get());
  return rc == 0 ? TSysError{} : Failure(TSysOp::Delete, rc, path);
}

namespace {

// Returns the full form of path (the rename by handle takes no other); empty with the last
// error set when there is none.
std::wstring FullPath(const std::filesystem::path& path) {
  std::wstring full(sys::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr), L'\0');
  const DWORD n = full.empty()
                      ? 0
                      : sys::GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()),
                                              full.data(), nullptr);
  if (n >= full.size()) SetLastError(ERROR_FILENAME_EXCED_RANGE);
  if (n == 0 || n >= full.size()) return {};
  full.resize(n);
  return full;
}

// Renames the file open as h to the full path `to`, replacing a file there: with POSIX
// semantics, and ignoring a read-only target where the system can. Returns ERROR_NOT_SUPPORTED
// when the system or the volume cannot rename so.
DWORD RenameByHandle(HANDLE h, const std::wstring& to) {
  std::string buf(sizeof(TRenameInfoEx) + to.size() * sizeof(wchar_t), '\0');
  auto* info = reinterpret_cast<TRenameInfoEx*>(buf.data());
  info->FileNameLength = static_cast<DWORD>(to.size() * sizeof(wchar_t));
  std::copy(to.begin(), to.end(), info->FileName);
  for (DWORD extra : {kRenameIgnoreReadOnly, DWORD{0}}) {
    info->Flags = kRenameReplaceIfExists | kRenamePosixSemantics | extra;
    if (sys::SetFileInformationByHandle(h, kFileRenameInfoEx, info, static_cast<DWORD>(buf.size())))
      return 0;
    if (DWORD rc = GetLastError(); !Unsupported(rc)) return rc;
  }
  return ERROR_NOT_SUPPORTED;
}

// Renames `from` to `to`, replacing a file there, through a handle of `from`. POSIX semantics
// free the target's name even while others hold it open with delete sharing (our own run lock
// holds the mail file so), which the classic rename refuses; a read-only target is replaced as
// on POSIX. Returns ERROR_NOT_SUPPORTED when the system or the volume cannot rename so.
DWORD RenameReplacing(const std::filesystem::path& from, const std::filesystem::path& to,
                      bool toDisk) {
  const std::wstring full = FullPath(to);
  if (full.empty()) return GetLastError();
  constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  constexpr DWORD kFlags = FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS;
  // Write access lets the rename be flushed; a read-only file is renamed without it.
  sys::THandle h(toDisk ? sys::CreateFileW(from.c_str(), DELETE | SYNCHRONIZE | GENERIC_WRITE,
                                           kShareAll, nullptr, OPEN_EXISTING, kFlags, nullptr)
                        : INVALID_HANDLE_VALUE);
  const bool canFlush = h.Valid();
  if (!canFlush) {
    *h.Out() = sys::CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, kShareAll, nullptr,
                                OPEN_EXISTING, kFlags, nullptr);
  }
  if (!h.Valid()) return GetLastError();
  DWORD rc = RenameByHandle(h.Get(), full);
  if (rc == 0 && canFlush && !sys::FlushFileBuffers(h.Get())) rc = GetLastError();
  return rc;
}

DWORD Rename(const std::filesystem::path& from, const std::filesystem::path& to, bool toDisk) {
  DWORD rc = RenameReplacing(from, to, toDisk);
  if (rc != ERROR_NOT_SUPPORTED) return rc;
  // The classic rename: it fails while anyone holds the target open.
  DWORD how = MOVEFILE_REPLACE_EXISTING | (toDisk ? MOVEFILE_WRITE_THROUGH : 0);
  return sys::MoveFileExW(from.c_str(), to.c_str(), how) ? 0 : GetLastError();
}

}  // namespace

TSysError RenameFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Like rename() on POSIX: an existing target file is replaced in the same step.
  const DWORD rc = Rename(from, to, false);
  return rc == 0 ? TSysError{} : Failure(TSysOp::Rename, rc, from);
}

TSysError ReplaceFileDurably(const std::filesystem::path& source,
                             const std::filesystem::path& target) {
  // On one volume this is a single rename that replaces the target, so the target always has
  // its old or its new content; it returns once the change is flushed (a read-only copy, which
  // cannot be opened for writing, is renamed without the flush).
  const DWORD rc = Rename(source, target, true);
  return rc == 0 ? TSysError{} : Failure(TSysOp::Replace, rc, target);
}

namespace {

// Copies the bytes of in to out; returns 0 or the system error code.
DWORD CopyBytes(HANDLE in, HANDLE out) {
  std::string buf(kCopyBufferSize, '\0');
  for (;;) {
    DWORD got = 0;
    if (!sys::ReadFile(in, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr))
      return GetLastError();
    if (got == 0) return 0;
    DWORD put = 0;  // a file opened for synchronous writes takes all or fails
    if (!sys::WriteFile(out, buf.data(), got, &put, nullptr)) return GetLastError();
  }
}

// Copies `from` to a new file `to` that is on disk, with the permissions of `from`, when this
// returns; returns 0 or the system error code and leaves no `to` behind on failure.
DWORD CopyToNewFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  sys::THandle in(sys::CreateFileW(from.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!in.Valid()) return GetLastError();
  // Made new, never through a link; removed through its own handle if anything fails.
  sys::THandle out(sys::CreateFileW(
      to.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES | WRITE_DAC | DELETE, 0, nullptr, CREATE_NEW,
      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!out.Valid()) return GetLastError();
  DWORD rc = CopyBytes(in.Get(), out.Get());
  (void)in.Close();  // only read: its close cannot lose a byte of the copy
  if (rc == 0 && !sys::FlushFileBuffers(out.Get())) rc = GetLastError();
  // The read-only state comes last: a read-only file could no longer be removed on failure.
  if (rc == 0) rc = ApplyPermissionsOf(from, out.Get());
  if (rc != 0) {
    FILE_DISPOSITION_INFO gone{TRUE};
    sys::SetFileInformationByHandle(out.Get(), FileDispositionInfo, &gone, sizeof gone);
  }
  return rc;
}

}  // namespace

TSysError LinkOrCopyFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (sys::CreateHardLinkW(to.c_str(), from.c_str(), nullptr)) return {};
  const DWORD err = GetLastError();
  // FAT volumes and some network shares have no hard links: make a real copy there.
  if (err != ERROR_INVALID_FUNCTION && err != ERROR_NOT_SUPPORTED && err != ERROR_NOT_SAME_DEVICE &&
      err != ERROR_ACCESS_DENIED && err != ERROR_TOO_MANY_LINKS) {
    return Failure(TSysOp::Link, err, to);
  }
  const std::filesystem::path part = PartName(to);
  DWORD rc = CopyToNewFile(from, part);
  // Without MOVEFILE_REPLACE_EXISTING: an existing `to` makes it fail.
  if (rc == 0 && !sys::MoveFileExW(part.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH))
    rc = GetLastError();
  if (rc != 0) sys::DeleteFileW(part.c_str());
  return rc == 0 ? TSysError{} : Failure(TSysOp::Link, rc, to);
}

// Windows renames nothing over an open file, and no mail delivery program appends to a
// Thunderbird mail file there: nothing is held.
TSysError TSwapHold::Take(const std::filesystem::path&, bool, int) { return {}; }

bool TSwapHold::Look(TFileStamp*, uint64_t*) const { return false; }

TSysError TSwapHold::CopyTo(const std::filesystem::path& to) const {
  return Failure(TSysOp::Open, ERROR_INVALID_HANDLE, to);
}

void TSwapHold::Release() {}

TNameState ClearLeftoverFile(const std::filesystem::path& path) {
  // One handle for the look and the removal, so that what is removed is what was looked at; a
  // link is opened itself, never followed. Anyone holding the file without delete sharing, or
  // a file we may not delete, makes the open fail: blocked. The owner is not asked: deletion
  // rights already say whose the file is, and an elevated user's files belong to the
  // Administrators group.
  sys::THandle h(sys::CreateFileW(
      path.c_str(), DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
      FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.Valid()) {
    DWORD err = GetLastError();
    if (IsNameTooLong(static_cast<int>(err))) return TNameState::TooLong;
    return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND ? TNameState::Free
                                                                      : TNameState::Blocked;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  bool plain = sys::GetFileInformationByHandle(h.Get(), &info) && info.nNumberOfLinks == 1 &&
               (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT |
                                         FILE_ATTRIBUTE_DEVICE)) == 0;
  // A copy made from a read-only mail file is read-only itself; it goes all the same.
  return plain && RemoveName(h.Get()) == 0 ? TNameState::Free : TNameState::Blocked;
}

namespace {

// The volume and file id of what path names (links followed); false when it cannot be read.
bool IdOf(const std::filesystem::path& path, BY_HANDLE_FILE_INFORMATION* info) {
  sys::THandle h(OpenForQuery(path));
  return h.Valid() && sys::GetFileInformationByHandle(h.Get(), info) != FALSE;
}

}  // namespace

bool SameFile(const std::filesystem::path& a, const std::filesystem::path& b) {
  BY_HANDLE_FILE_INFORMATION ia{}, ib{};
  return IdOf(a, &ia) && IdOf(b, &ib) && ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
         ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
}

TSysResult<std::filesystem::path> RealPath(const std::filesystem::path& path) {
  sys::THandle h(OpenForQuery(path));
  if (!h.Valid()) return {{}, LastSysError(TSysOp::Resolve, path)};
  std::wstring name(MAX_PATH, L'\0');
  DWORD n = 0;
  for (;;) {
    n = sys::GetFinalPathNameByHandleW(h.Get(), name.data(), static_cast<DWORD>(name.size()),
                                       FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n < name.size()) break;
    name.resize(n);  // too small: n is the size needed, with the terminating zero
  }
  if (n == 0) return {{}, LastSysError(TSysOp::Resolve, path)};
  name.resize(n);
  // The system answers in its long form; the run shows and quotes the usual one.
  if (name.rfind(LR"(\\?\UNC\)", 0) == 0) return {L"\\" + name.substr(7), {}};
  if (name.rfind(LR"(\\?\)", 0) == 0) return {name.substr(4), {}};
  return {name, {}};
}

TSysResult<std::filesystem::path> AbsolutePath(const std::filesystem::path& path) {
  if (path.empty()) return {{}, Failure(TSysOp::Resolve, ERROR_INVALID_PARAMETER, path)};
  std::wstring full = FullPath(path);
  if (full.empty()) return {{}, LastSysError(TSysOp::Resolve, path)};
  return {std::filesystem::path(full), {}};
}

// --- the run lock ----------------------------------------------------------------------------

namespace {

// The locked byte lies far beyond any mail file's end: Windows locks keep others from reading
// and writing the locked range, and no one ever reads or writes there.
constexpr uint64_t kLockOffset = 0x7FFFFFFF'FFFFFFF0ull;

}  // namespace

TSysError TRunLock::TryLock(const std::filesystem::path& file) {
  // Full sharing: Thunderbird may go on reading and writing, and the run may rename over the
  // file's name while this handle holds it.
  sys::THandle h(sys::CreateFileW(file.c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.Valid()) return LastSysError(TSysOp::Open, file);
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(kLockOffset);
  at.OffsetHigh = static_cast<DWORD>(kLockOffset >> 32);
  // Locks belong to the handle, so a second run in this same process is kept off as well.
  if (!sys::LockFileEx(h.Get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
    return LastSysError(TSysOp::Lock, file);
  Handle = TNativeHandle(reinterpret_cast<intptr_t>(h.Release()));
  return {};
}

// --- private folders -------------------------------------------------------------------------

TSysResult<std::filesystem::path> MakePrivateFolder(const std::filesystem::path& parent,
                                                    std::string_view prefix) {
  TOwnerOnlySecurity security;
  if (!security.Ready) return {{}, LastSysError(TSysOp::MakeFolder, parent)};
  static unsigned counter = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned salt = GetCurrentProcessId() * 2654435761u ^ GetTickCount() ^ (++counter * 40503u);
    char name[16];
    std::snprintf(name, sizeof name, "%08x", salt);
    std::filesystem::path dir = parent / Widen(std::string(prefix) + name);
    if (sys::CreateDirectoryW(dir.wstring().c_str(), &security.Attr)) return {dir, {}};
    if (GetLastError() != ERROR_ALREADY_EXISTS) return {{}, LastSysError(TSysOp::MakeFolder, dir)};
  }
  return {{}, TSysError{TSysOp::MakeFolder, parent, ERROR_ALREADY_EXISTS}};
}

void RemoveFolderTree(const std::filesystem::path& path) {
  std::wstring dir = path.wstring();
  DWORD attr = sys::GetFileAttributesW(dir.c_str());
  if (attr == INVALID_FILE_ATTRIBUTES) return;
  // A link is removed itself; what it points to is never entered.
  if ((attr & FILE_ATTRIBUTE_DIRECTORY) && !(attr & FILE_ATTRIBUTE_REPARSE_POINT)) {
    WIN32_FIND_DATAW fd;
    HANDLE find = sys::FindFirstFileW((dir + L"\\*").c_str(), &fd);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        std::wstring name = fd.cFileName;
        if (name == L"." || name == L"..") continue;
        RemoveFolderTree(path / name);
      } while (sys::FindNextFileW(find, &fd));
      FindClose(find);
    }
  }
  if (attr & FILE_ATTRIBUTE_READONLY)
    sys::SetFileAttributesW(dir.c_str(), attr & ~FILE_ATTRIBUTE_READONLY);
  if (attr & FILE_ATTRIBUTE_DIRECTORY) {
    sys::RemoveDirectoryW(dir.c_str());
  } else {
    sys::DeleteFileW(dir.c_str());
  }
}

// --- folders -----------------------------------------------------------------------------------

namespace {

// Every reparse point counts as a link (symbolic links and junctions alike): never followed.
TNameKind KindOfAttributes(DWORD attr) {
  if (attr & FILE_ATTRIBUTE_REPARSE_POINT) return TNameKind::Link;
  if (attr & FILE_ATTRIBUTE_DIRECTORY) return TNameKind::Folder;
  if (attr & FILE_ATTRIBUTE_DEVICE) return TNameKind::Other;
  return TNameKind::File;
}

}  // namespace

TSysResult<std::vector<TFolderEntry>> ListFolder(const std::filesystem::path& dir) {
  TSysResult<std::vector<TFolderEntry>> out;
  WIN32_FIND_DATAW fd;
  HANDLE find = sys::FindFirstFileW((dir.wstring() + L"\\*").c_str(), &fd);
  if (find == INVALID_HANDLE_VALUE) {
    out.Error = LastSysError(TSysOp::List, dir);
    return out;
  }
  for (;;) {
    const std::wstring name = fd.cFileName;
    if (name != L"." && name != L"..")
      out.Value.push_back({std::filesystem::path(name), KindOfAttributes(fd.dwFileAttributes)});
    if (!sys::FindNextFileW(find, &fd)) {
      if (GetLastError() != ERROR_NO_MORE_FILES) out.Error = LastSysError(TSysOp::List, dir);
      break;
    }
  }
  FindClose(find);
  return out;
}

TSysResult<TNameInfo> GetNameInfo(const std::filesystem::path& path) {
  const DWORD attr = sys::GetFileAttributesW(path.c_str());
  if (attr == INVALID_FILE_ATTRIBUTES) return {{}, LastSysError(TSysOp::Stat, path)};
  TNameInfo info{KindOfAttributes(attr), 1};
  if (info.Kind != TNameKind::File) return {info, {}};
  // The number of names is known only through a handle of the file itself.
  sys::THandle h(sys::CreateFileW(
      path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION byHandle{};
  if (!h.Valid() || !sys::GetFileInformationByHandle(h.Get(), &byHandle))
    return {{}, LastSysError(TSysOp::Stat, path)};
  info.Links = byHandle.nNumberOfLinks;
  return {info, {}};
}

TSysResult<uint64_t> FileSize(const std::filesystem::path& path) {
  sys::THandle h(OpenForQuery(path));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!h.Valid() || !sys::GetFileInformationByHandle(h.Get(), &info))
    return {0, LastSysError(TSysOp::Stat, path)};
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE))
    return {0, Failure(TSysOp::Stat, ERROR_INVALID_FUNCTION, path)};
  return {(static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow, {}};
}

TSysError MakeFolder(const std::filesystem::path& dir, bool /*ownerOnly*/) {
  if (sys::CreateDirectoryW(dir.c_str(), nullptr)) return {};
  const DWORD err = GetLastError();
  if (err == ERROR_ALREADY_EXISTS) {
    const DWORD attr = sys::GetFileAttributesW(dir.c_str());
    if (attr != INVALID_FILE_ATTRIBUTES && KindOfAttributes(attr) == TNameKind::Folder) return {};
  }
  return Failure(TSysOp::MakeFolder, err, dir);
}

TSysError MakeSymbolicLink(const std::filesystem::path&, const std::filesystem::path& link) {
  return Failure(TSysOp::Link, ERROR_NOT_SUPPORTED, link);
}

}  // namespace cm
