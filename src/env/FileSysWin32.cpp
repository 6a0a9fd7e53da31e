// The core's file operations on Windows: CreateFileW and friends, Win32 error codes as they are.
#include <windows.h>
// The security API needs the types of windows.h first.
#include <aclapi.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>

#include "env/FaultPoint.h"
#include "env/FileSys.h"
#include "env/Translate.h"
#include "env/UserError.h"
#include "env/WinText.h"

namespace cm {

// --- reading ---------------------------------------------------------------------------------

namespace {

constexpr size_t kOutBufferSize = 64 * 1024;
constexpr DWORD kIoPiece = 1u << 24;

[[noreturn]] void ThrowIo(DWORD err) { throw SystemIoError(static_cast<int>(err)); }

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
  return SetFileInformationByHandle(h, FileBasicInfo, &change, sizeof change) != FALSE;
}

TUserError OpenError(const std::filesystem::path& path, DWORD err) {
  return TUserError("Cannot open file \"%s\". %s", Narrow(path.wstring()), SystemMessage(err));
}

// Stamps an open file; false (GetLastError set) when it cannot be asked. The change time comes
// from the basic information, as BY_HANDLE_FILE_INFORMATION has none.
bool StampOfHandle(HANDLE h, TFileStamp* stamp) {
  BY_HANDLE_FILE_INFORMATION info{};
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandle(h, &info) ||
      !GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) {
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
  return CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// Reads the whole of an open file; returns 0 or the system error code.
DWORD ReadHandle(HANDLE h, std::string* out, TFileStamp* stamp) {
  TFileStamp opened;
  if (!StampOfHandle(h, &opened)) return GetLastError();
  if (stamp) *stamp = opened;
  const uint64_t size = opened.Size;
  std::string bytes;
  try {
    bytes.resize(static_cast<size_t>(size));
  } catch (const std::exception&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  size_t got = 0;
  while (got < bytes.size()) {
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>(bytes.size() - got, kIoPiece));
    if (!ReadFile(h, bytes.data() + got, want, &n, nullptr)) return GetLastError();
    if (n == 0) break;  // shrank meanwhile
    got += n;
  }
  bytes.resize(got);
  *out = std::move(bytes);
  return 0;
}

// Opens an existing file for reading; others may read it too but not write it meanwhile.
HANDLE OpenForReading(const std::filesystem::path& path) {
  return CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
}

}  // namespace

std::filesystem::path PathFromUtf8(std::string_view text) {
  return std::filesystem::path(Widen(text));
}

bool FileExists(const std::filesystem::path& path) {
  DWORD attr = GetFileAttributesW(path.c_str());
  if (attr == INVALID_FILE_ATTRIBUTES) return false;
  if ((attr & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return (attr & FILE_ATTRIBUTE_DIRECTORY) == 0;
  // A link counts when its target is a file: ask the target itself.
  HANDLE h = OpenForQuery(path);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  bool isFile = GetFileInformationByHandle(h, &info) &&
                (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  CloseHandle(h);
  return isFile;
}

std::string ReadWholeFile(const std::filesystem::path& path, TFileStamp* stamp) {
  int fault = 0;
  if (fault::Hit(fault::kRead, &fault)) throw OpenError(path, static_cast<DWORD>(fault));
  HANDLE h = OpenForReading(path);
  if (h == INVALID_HANDLE_VALUE) throw OpenError(path, GetLastError());
  std::string bytes;
  DWORD err = ReadHandle(h, &bytes, stamp);
  CloseHandle(h);
  if (err == ERROR_NOT_ENOUGH_MEMORY) throw TUserError("Out of memory");
  if (err) throw OpenError(path, err);
  return bytes;
}

std::string ReadWorkFile(const std::filesystem::path& path) {
  int fault = 0;
  if (fault::Hit(fault::kRead, &fault)) ThrowIo(static_cast<DWORD>(fault));
  HANDLE h = OpenForReading(path);
  if (h == INVALID_HANDLE_VALUE) ThrowIo(GetLastError());
  std::string bytes;
  DWORD err = ReadHandle(h, &bytes, nullptr);
  CloseHandle(h);
  if (err) ThrowIo(err);
  return bytes;
}

TInFile::~TInFile() {
  if (Handle != -1) CloseHandle(reinterpret_cast<HANDLE>(Handle));
}

TInFile::TInFile(TInFile&& other) noexcept
    : Handle(std::exchange(other.Handle, -1)),
      OpenedStamp(other.OpenedStamp),
      Path(std::move(other.Path)) {}

TInFile& TInFile::operator=(TInFile&& other) noexcept {
  if (this != &other) {
    if (Handle != -1) CloseHandle(reinterpret_cast<HANDLE>(Handle));
    Handle = std::exchange(other.Handle, -1);
    OpenedStamp = other.OpenedStamp;
    Path = std::move(other.Path);
  }
  return *this;
}

void TInFile::Open(const std::filesystem::path& path) {
  if (Handle != -1) CloseHandle(reinterpret_cast<HANDLE>(Handle));
  Handle = -1;
  Path = path;
  int fault = 0;
  if (fault::Hit(fault::kRead, &fault)) throw OpenError(path, static_cast<DWORD>(fault));
  HANDLE h = OpenForReading(path);
  if (h == INVALID_HANDLE_VALUE) throw OpenError(path, GetLastError());
  if (!StampOfHandle(h, &OpenedStamp)) {
    DWORD err = GetLastError();
    CloseHandle(h);
    throw OpenError(path, err);
  }
  Handle = reinterpret_cast<intptr_t>(h);
}

size_t TInFile::Read(char* dst, size_t n) {
  if (Handle == -1) throw OpenError(Path, ERROR_INVALID_HANDLE);
  int fault = 0;
  if (fault::Hit(fault::kRead, &fault)) throw OpenError(Path, static_cast<DWORD>(fault));
  size_t got = 0;
  while (got < n) {
    DWORD part = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>(n - got, kIoPiece));
    if (!ReadFile(reinterpret_cast<HANDLE>(Handle), dst + got, want, &part, nullptr))
      throw OpenError(Path, GetLastError());
    if (part == 0) break;
    got += part;
  }
  return got;
}

void TInFile::Seek(uint64_t offset) {
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(offset);
  if (Handle == -1 || !SetFilePointerEx(reinterpret_cast<HANDLE>(Handle), at, nullptr, FILE_BEGIN))
    throw OpenError(Path, Handle == -1 ? ERROR_INVALID_HANDLE : GetLastError());
}

bool GetFileStamp(const std::filesystem::path& path, TFileStamp* stamp) {
  HANDLE h = OpenForQuery(path);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool ok = StampOfHandle(h, stamp);
  DWORD err = GetLastError();
  CloseHandle(h);
  SetLastError(err);  // the caller may report why
  return ok;
}

// --- writing ---------------------------------------------------------------------------------

struct TOutFile::Impl {
  HANDLE H = INVALID_HANDLE_VALUE;
  std::string Buf;

  // Writes the buffer out; returns 0 or the system error code (the buffer is dropped either way).
  DWORD Drain() {
    size_t done = 0;
    DWORD rc = 0;
    while (done < Buf.size()) {
      DWORD n = 0;
      DWORD want = static_cast<DWORD>(std::min<size_t>(Buf.size() - done, kIoPiece));
      if (!WriteFile(H, Buf.data() + done, want, &n, nullptr)) {
        rc = GetLastError();
        break;
      }
      done += n;
    }
    Buf.clear();
    return rc;
  }
};

TOutFile::TOutFile() : P(std::make_unique<Impl>()) {}

TOutFile::~TOutFile() {
  if (P->H != INVALID_HANDLE_VALUE) CloseHandle(P->H);
}

namespace {

// Opens an output file: readers may look at it while it grows, nobody else may write it. Reading
// its attributes lets CopyPermissionsFrom work through this handle.
void OpenOut(HANDLE* out, std::string* buf, const std::filesystem::path& path, DWORD disposition,
             DWORD access, DWORD flags) {
  if (*out != INVALID_HANDLE_VALUE) CloseHandle(*out);
  *out = INVALID_HANDLE_VALUE;
  buf->clear();
  int fault = 0;
  if (fault::Hit(fault::kCreate, &fault)) ThrowIo(static_cast<DWORD>(fault));
  HANDLE h =
      CreateFileW(path.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES | access, FILE_SHARE_READ,
                  nullptr, disposition, FILE_ATTRIBUTE_NORMAL | flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) ThrowIo(GetLastError());
  *out = h;
  buf->reserve(kOutBufferSize);
}

// Gives the open file h the read-only state of `from` and, when `from` has a DACL of its own
// (protected from inheritance), that DACL; rights inherited from the folder are the same for
// files that lie side by side. Returns 0 or the system error code.
DWORD ApplyPermissionsOf(const std::filesystem::path& from, HANDLE h) {
  DWORD a = GetFileAttributesW(from.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return GetLastError();
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = GetNamedSecurityInfoW(from.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                   nullptr, &dacl, nullptr, &sd);
  if (rc == ERROR_SUCCESS) {
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (GetSecurityDescriptorControl(sd, &control, &revision) && (control & SE_DACL_PROTECTED)) {
      rc = SetSecurityInfo(h, SE_FILE_OBJECT,
                           DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                           nullptr, dacl, nullptr);
    }
    LocalFree(sd);
    if (rc != ERROR_SUCCESS) return rc;
  }
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) return GetLastError();
  DWORD wanted = (basic.FileAttributes & ~FILE_ATTRIBUTE_READONLY) | (a & FILE_ATTRIBUTE_READONLY);
  if (wanted == basic.FileAttributes) return 0;
  return SetAttributes(h, wanted) ? 0 : GetLastError();
}

}  // namespace

void TOutFile::Create(const std::filesystem::path& path) {
  OpenOut(&P->H, &P->Buf, path, CREATE_ALWAYS, 0, 0);
}

void TOutFile::CreateNew(const std::filesystem::path& path) {
  // A link of that name counts as taken: it is neither followed nor replaced. The creator of a
  // new file may always set its DACL, so asking for that right costs nothing here.
  OpenOut(&P->H, &P->Buf, path, CREATE_NEW, WRITE_DAC, FILE_FLAG_OPEN_REPARSE_POINT);
}

int TOutFile::CopyPermissionsFrom(const std::filesystem::path& from) {
  if (P->H == INVALID_HANDLE_VALUE) return ERROR_INVALID_HANDLE;
  return static_cast<int>(ApplyPermissionsOf(from, P->H));
}

void TOutFile::Write(std::string_view bytes) {
  if (P->H == INVALID_HANDLE_VALUE) ThrowIo(ERROR_INVALID_HANDLE);
  int fault = 0;
  if (fault::Hit(fault::kWrite, &fault)) ThrowIo(static_cast<DWORD>(fault));
  if (P->Buf.size() + bytes.size() > kOutBufferSize) {
    if (DWORD rc = P->Drain()) ThrowIo(rc);
  }
  if (bytes.size() >= kOutBufferSize) {
    P->Buf.assign(bytes);  // one large piece goes out at once
    if (DWORD rc = P->Drain()) ThrowIo(rc);
    return;
  }
  P->Buf.append(bytes);
}

void TOutFile::Flush(bool toDisk) {
  if (P->H == INVALID_HANDLE_VALUE) ThrowIo(ERROR_INVALID_HANDLE);
  int fault = 0;
  if (fault::Hit(fault::kFlush, &fault)) ThrowIo(static_cast<DWORD>(fault));
  if (DWORD rc = P->Drain()) ThrowIo(rc);
  if (toDisk && !FlushFileBuffers(P->H)) ThrowIo(GetLastError());
}

void TOutFile::Close() {
  if (P->H == INVALID_HANDLE_VALUE) return;
  int fault = 0;
  DWORD rc = fault::Hit(fault::kClose, &fault) ? static_cast<DWORD>(fault) : P->Drain();
  if (!CloseHandle(P->H) && rc == 0) rc = GetLastError();
  P->H = INVALID_HANDLE_VALUE;
  P->Buf.clear();
  if (rc) ThrowIo(rc);
}

bool TOutFile::IsOpen() const { return P->H != INVALID_HANDLE_VALUE; }

// --- names -----------------------------------------------------------------------------------

namespace {

// Removes the name of the file open as h (with DELETE access) even when the file is read-only,
// as unlink does on POSIX; its other names keep the read-only state, which belongs to the file.
// POSIX semantics free the name at once even while others hold the file. Returns 0 or the
// system error code.
DWORD RemoveName(HANDLE h) {
  DWORD flags = kDispositionDelete | kDispositionPosixSemantics | kDispositionIgnoreReadOnly;
  if (SetFileInformationByHandle(h, kFileDispositionInfoEx, &flags, sizeof flags)) return 0;
  if (DWORD err = GetLastError(); !Unsupported(err)) return err;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return GetLastError();
  const DWORD attrs = info.dwFileAttributes;
  const bool readOnly = (attrs & FILE_ATTRIBUTE_READONLY) != 0;
  if (readOnly && !SetAttributes(h, attrs & ~FILE_ATTRIBUTE_READONLY)) return GetLastError();
  FILE_DISPOSITION_INFO gone{TRUE};
  DWORD rc =
      SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone) ? 0 : GetLastError();
  if (readOnly && (rc != 0 || info.nNumberOfLinks > 1) && !SetAttributes(h, attrs)) {
    // Better keep the name than take the read-only state from the file's other names.
    rc = GetLastError();
    gone.DeleteFile = FALSE;
    SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone);
    SetAttributes(h, attrs);
  }
  return rc;
}

}  // namespace

bool DeleteFileIfExists(const std::filesystem::path& path) {
  int fault = 0;
  if (fault::Hit(fault::kDelete, &fault)) return false;
  if (DeleteFileW(path.c_str())) return true;
  DWORD err = GetLastError();
  if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return true;
  if (err != ERROR_ACCESS_DENIED) return false;
  // Perhaps read-only (a copy or backup of a read-only mail file): POSIX removes it all the same.
  HANDLE h = CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  bool removed = GetFileInformationByHandle(h, &info) &&
                 (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) && RemoveName(h) == 0;
  CloseHandle(h);
  return removed;
}

namespace {

// Renames `from` to `to`, replacing a file there, through a handle of `from`. POSIX semantics
// free the target's name even while others hold it open with delete sharing (our own run lock
// holds the mail file so), which the classic rename refuses; a read-only target is replaced as
// on POSIX. Returns ERROR_NOT_SUPPORTED when the system or the volume cannot rename so.
DWORD RenameReplacing(const std::filesystem::path& from, const std::filesystem::path& to,
                      bool toDisk) {
  // The rename takes a full path (or one relative to a folder handle).
  std::wstring full(GetFullPathNameW(to.c_str(), 0, nullptr, nullptr), L'\0');
  DWORD n = full.empty() ? 0
                         : GetFullPathNameW(to.c_str(), static_cast<DWORD>(full.size()),
                                            full.data(), nullptr);
  if (n == 0 || n >= full.size()) return n ? ERROR_FILENAME_EXCED_RANGE : GetLastError();
  constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  constexpr DWORD kFlags = FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS;
  // Write access lets the rename be flushed; a read-only file is renamed without it.
  HANDLE h = toDisk ? CreateFileW(from.c_str(), DELETE | SYNCHRONIZE | GENERIC_WRITE, kShareAll,
                                  nullptr, OPEN_EXISTING, kFlags, nullptr)
                    : INVALID_HANDLE_VALUE;
  bool canFlush = h != INVALID_HANDLE_VALUE;
  if (!canFlush) {
    h = CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, kShareAll, nullptr, OPEN_EXISTING, kFlags,
                    nullptr);
  }
  if (h == INVALID_HANDLE_VALUE) return GetLastError();
  std::string buf(sizeof(TRenameInfoEx) + n * sizeof(wchar_t), '\0');
  auto* info = reinterpret_cast<TRenameInfoEx*>(buf.data());
  info->FileNameLength = n * sizeof(wchar_t);
  std::copy(full.data(), full.data() + n, info->FileName);
  DWORD rc = ERROR_NOT_SUPPORTED;
  for (DWORD extra : {kRenameIgnoreReadOnly, DWORD{0}}) {
    info->Flags = kRenameReplaceIfExists | kRenamePosixSemantics | extra;
    if (SetFileInformationByHandle(h, kFileRenameInfoEx, info, static_cast<DWORD>(buf.size()))) {
      rc = 0;
      break;
    }
    rc = GetLastError();
    if (!Unsupported(rc)) break;
    rc = ERROR_NOT_SUPPORTED;
  }
  if (rc == 0 && canFlush && !FlushFileBuffers(h)) rc = GetLastError();
  CloseHandle(h);
  return rc;
}

DWORD Rename(const std::filesystem::path& from, const std::filesystem::path& to, bool toDisk) {
  DWORD rc = RenameReplacing(from, to, toDisk);
  if (rc != ERROR_NOT_SUPPORTED) return rc;
  // The classic rename: it fails while anyone holds the target open.
  DWORD how = MOVEFILE_REPLACE_EXISTING | (toDisk ? MOVEFILE_WRITE_THROUGH : 0);
  return MoveFileExW(from.c_str(), to.c_str(), how) ? 0 : GetLastError();
}

}  // namespace

int RenameFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  int fault = 0;
  if (fault::Hit(fault::kRename, &fault)) return fault;
  // Like rename() on POSIX: an existing target file is replaced in the same step.
  return static_cast<int>(Rename(from, to, false));
}

int ReplaceFileDurably(const std::filesystem::path& source, const std::filesystem::path& target) {
  int fault = 0;
  if (fault::Hit(fault::kReplace, &fault)) return fault;
  // On one volume this is a single rename that replaces the target, so the target always has
  // its old or its new content; it returns once the change is flushed (a read-only copy, which
  // cannot be opened for writing, is renamed without the flush).
  DWORD rc = Rename(source, target, true);
  if (rc == 0 && fault::Hit(fault::kSync, &fault)) return fault;
  return static_cast<int>(rc);
}

namespace {

// Copies `from` to a new file `to` that is on disk, with the permissions of `from`, when this
// returns; returns 0 or the system error code and leaves no `to` behind on failure.
DWORD CopyToNewFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  HANDLE in = CreateFileW(from.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                          FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (in == INVALID_HANDLE_VALUE) return GetLastError();
  // Made new, never through a link; removed through its own handle if anything fails.
  HANDLE out =
      CreateFileW(to.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES | WRITE_DAC | DELETE, 0, nullptr,
                  CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (out == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    CloseHandle(in);
    return err;
  }
  DWORD rc = 0;
  std::string buf(kOutBufferSize, '\0');
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(in, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr)) {
      rc = GetLastError();
      break;
    }
    if (got == 0) break;
    DWORD put = 0;  // a file opened for synchronous writes takes all or fails
    if (!WriteFile(out, buf.data(), got, &put, nullptr)) {
      rc = GetLastError();
      break;
    }
  }
  CloseHandle(in);
  if (rc == 0 && !FlushFileBuffers(out)) rc = GetLastError();
  // The read-only state comes last: a read-only file could no longer be removed on failure.
  if (rc == 0) rc = ApplyPermissionsOf(from, out);
  if (rc != 0) {
    FILE_DISPOSITION_INFO gone{TRUE};
    SetFileInformationByHandle(out, FileDispositionInfo, &gone, sizeof gone);
  }
  CloseHandle(out);
  return rc;
}

}  // namespace

int LinkOrCopyFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  int fault = 0;
  if (fault::Hit(fault::kLink, &fault)) return fault;
  if (CreateHardLinkW(to.c_str(), from.c_str(), nullptr)) return 0;
  DWORD err = GetLastError();
  // FAT volumes and some network shares have no hard links: make a real copy there.
  if (err != ERROR_INVALID_FUNCTION && err != ERROR_NOT_SUPPORTED && err != ERROR_NOT_SAME_DEVICE &&
      err != ERROR_ACCESS_DENIED && err != ERROR_TOO_MANY_LINKS) {
    return static_cast<int>(err);
  }
  return static_cast<int>(CopyToNewFile(from, to));
}

TNameState ClearLeftoverFile(const std::filesystem::path& path) {
  // One handle for the look and the removal, so that what is removed is what was looked at; a
  // link is opened itself, never followed. Anyone holding the file without delete sharing, or
  // a file we may not delete, makes the open fail: blocked. The owner is not asked: deletion
  // rights already say whose the file is, and an elevated user's files belong to the
  // Administrators group.
  HANDLE h =
      CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND ? TNameState::Free
                                                                      : TNameState::Blocked;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  bool plain = GetFileInformationByHandle(h, &info) && info.nNumberOfLinks == 1 &&
               (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT |
                                         FILE_ATTRIBUTE_DEVICE)) == 0;
  // A copy made from a read-only mail file is read-only itself; it goes all the same.
  bool removed = plain && RemoveName(h) == 0;
  CloseHandle(h);
  return removed ? TNameState::Free : TNameState::Blocked;
}

namespace {

// The volume and file id of what path names (links followed); false when it cannot be read.
bool IdOf(const std::filesystem::path& path, BY_HANDLE_FILE_INFORMATION* info) {
  HANDLE h = OpenForQuery(path);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool ok = GetFileInformationByHandle(h, info) != FALSE;
  CloseHandle(h);
  return ok;
}

}  // namespace

bool SameFile(const std::filesystem::path& a, const std::filesystem::path& b) {
  BY_HANDLE_FILE_INFORMATION ia{}, ib{};
  return IdOf(a, &ia) && IdOf(b, &ib) && ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
         ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
}

std::filesystem::path RealPath(const std::filesystem::path& path) {
  HANDLE h = OpenForQuery(path);
  if (h == INVALID_HANDLE_VALUE) return {};
  std::wstring name(MAX_PATH, L'\0');
  DWORD n = 0;
  for (;;) {
    n = GetFinalPathNameByHandleW(h, name.data(), static_cast<DWORD>(name.size()),
                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n < name.size()) break;
    name.resize(n);  // too small: n is the size needed, with the terminating zero
  }
  CloseHandle(h);
  if (n == 0) return {};
  name.resize(n);
  // The system answers in its long form; the run shows and quotes the usual one.
  if (name.rfind(LR"(\\?\UNC\)", 0) == 0) return L"\\" + name.substr(7);
  if (name.rfind(LR"(\\?\)", 0) == 0) return name.substr(4);
  return name;
}

// --- the run lock ----------------------------------------------------------------------------

namespace {

// The locked byte lies far beyond any mail file's end: Windows locks keep others from reading
// and writing the locked range, and no one ever reads or writes there.
constexpr uint64_t kLockOffset = 0x7FFFFFFF'FFFFFFF0ull;

}  // namespace

TRunLock::~TRunLock() { Release(); }

void TRunLock::Release() {
  // Closing the handle releases its lock.
  if (Handle != -1) CloseHandle(reinterpret_cast<HANDLE>(Handle));
  Handle = -1;
}

int TRunLock::TryLock(const std::filesystem::path& file) {
  // Full sharing: Thunderbird may go on reading and writing, and the run may rename over the
  // file's name while this handle holds it.
  HANDLE h = CreateFileW(file.c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return static_cast<int>(GetLastError());
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(kLockOffset);
  at.OffsetHigh = static_cast<DWORD>(kLockOffset >> 32);
  // Locks belong to the handle, so a second run in this same process is kept off as well.
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    DWORD err = GetLastError();
    CloseHandle(h);
    return err == ERROR_LOCK_VIOLATION ? kLockBusy : static_cast<int>(err);
  }
  if (Handle != -1) CloseHandle(reinterpret_cast<HANDLE>(Handle));
  Handle = reinterpret_cast<intptr_t>(h);
  return 0;
}

// --- private folders -------------------------------------------------------------------------

std::filesystem::path MakePrivateFolder(const std::filesystem::path& parent,
                                        std::string_view prefix) {
  TOwnerOnlySecurity security;
  if (!security.Ready) return {};
  static unsigned counter = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned salt = GetCurrentProcessId() * 2654435761u ^ GetTickCount() ^ (++counter * 40503u);
    char name[16];
    std::snprintf(name, sizeof name, "%08x", salt);
    std::filesystem::path dir = parent / Widen(std::string(prefix) + name);
    if (CreateDirectoryW(dir.wstring().c_str(), &security.Attr)) return dir;
    if (GetLastError() != ERROR_ALREADY_EXISTS) return {};
  }
  return {};
}

void RemoveFolderTree(const std::filesystem::path& path) {
  std::wstring dir = path.wstring();
  DWORD attr = GetFileAttributesW(dir.c_str());
  if (attr == INVALID_FILE_ATTRIBUTES) return;
  // A link is removed itself; what it points to is never entered.
  if ((attr & FILE_ATTRIBUTE_DIRECTORY) && !(attr & FILE_ATTRIBUTE_REPARSE_POINT)) {
    WIN32_FIND_DATAW fd;
    HANDLE find = FindFirstFileW((dir + L"\\*").c_str(), &fd);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        std::wstring name = fd.cFileName;
        if (name == L"." || name == L"..") continue;
        RemoveFolderTree(path / name);
      } while (FindNextFileW(find, &fd));
      FindClose(find);
    }
  }
  if (attr & FILE_ATTRIBUTE_READONLY)
    SetFileAttributesW(dir.c_str(), attr & ~FILE_ATTRIBUTE_READONLY);
  if (attr & FILE_ATTRIBUTE_DIRECTORY) {
    RemoveDirectoryW(dir.c_str());
  } else {
    DeleteFileW(dir.c_str());
  }
}

}  // namespace cm
