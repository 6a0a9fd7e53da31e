// The core's file operations on Windows: CreateFileW and friends, Win32 error codes as they are.
#include <windows.h>
// The security API needs the types of windows.h first.
#include <aclapi.h>

#include <algorithm>
#include <cstdio>
#include <string>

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

TUserError OpenError(const std::filesystem::path& path, DWORD err) {
  return TUserError("Cannot open file \"%s\". %s", Narrow(path.wstring()), SystemMessage(err));
}

TFileStamp StampOf(const BY_HANDLE_FILE_INFORMATION& info) {
  TFileStamp s;
  s.Size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  uint64_t ticks = (static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                   info.ftLastWriteTime.dwLowDateTime;
  s.MTimeNs = static_cast<int64_t>(ticks * 100);  // 100 ns units since 1601
  s.Device = info.dwVolumeSerialNumber;
  s.Inode = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return s;
}

// Opens a file or folder only to look at it, whoever else has it open.
HANDLE OpenForQuery(const std::filesystem::path& path) {
  return CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// Reads the whole of an open file; returns 0 or the system error code.
DWORD ReadHandle(HANDLE h, std::string* out, TFileStamp* stamp) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return GetLastError();
  if (stamp) *stamp = StampOf(info);
  uint64_t size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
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

bool GetFileStamp(const std::filesystem::path& path, TFileStamp* stamp) {
  HANDLE h = OpenForQuery(path);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  bool ok = GetFileInformationByHandle(h, &info) != FALSE;
  CloseHandle(h);
  if (ok) *stamp = StampOf(info);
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

void TOutFile::Create(const std::filesystem::path& path) {
  if (P->H != INVALID_HANDLE_VALUE) CloseHandle(P->H);
  P->H = INVALID_HANDLE_VALUE;
  P->Buf.clear();
  int fault = 0;
  if (fault::Hit(fault::kCreate, &fault)) ThrowIo(static_cast<DWORD>(fault));
  // Readers may look at the file while it grows; nobody else may write it.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) ThrowIo(GetLastError());
  P->H = h;
  P->Buf.reserve(kOutBufferSize);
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

bool DeleteFileIfExists(const std::filesystem::path& path) {
  int fault = 0;
  if (fault::Hit(fault::kDelete, &fault)) return false;
  if (DeleteFileW(path.c_str())) return true;
  DWORD err = GetLastError();
  return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
}

int RenameFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  int fault = 0;
  if (fault::Hit(fault::kRename, &fault)) return fault;
  // Like rename() on POSIX: an existing target file is replaced in the same step.
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return 0;
  return static_cast<int>(GetLastError());
}

int ReplaceFileDurably(const std::filesystem::path& source, const std::filesystem::path& target) {
  int fault = 0;
  if (fault::Hit(fault::kReplace, &fault)) return fault;
  // On one volume this is a single rename that replaces the target, so the target always has
  // its old or its new content; write-through returns only once the change is on disk.
  if (MoveFileExW(source.c_str(), target.c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return 0;
  }
  return static_cast<int>(GetLastError());
}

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
  if (!CopyFileW(from.c_str(), to.c_str(), TRUE)) return static_cast<int>(GetLastError());
  HANDLE h = CreateFileW(to.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD rc = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
  if (h != INVALID_HANDLE_VALUE) {
    if (!FlushFileBuffers(h)) rc = GetLastError();
    CloseHandle(h);
  }
  if (rc) DeleteFileW(to.c_str());
  return static_cast<int>(rc);
}

int CopyPermissions(const std::filesystem::path& from, const std::filesystem::path& to) {
  DWORD a = GetFileAttributesW(from.c_str());
  DWORD b = GetFileAttributesW(to.c_str());
  if (a == INVALID_FILE_ATTRIBUTES || b == INVALID_FILE_ATTRIBUTES) {
    return static_cast<int>(GetLastError());
  }
  // Rights inherited from the folder are the same for both files, which lie side by side; only
  // a DACL of the mail file's own (protected from inheritance) needs copying.
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = GetNamedSecurityInfoW(from.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                   nullptr, &dacl, nullptr, &sd);
  if (rc == ERROR_SUCCESS) {
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (GetSecurityDescriptorControl(sd, &control, &revision) && (control & SE_DACL_PROTECTED)) {
      std::wstring target = to.wstring();
      rc = SetNamedSecurityInfoW(target.data(), SE_FILE_OBJECT,
                                 DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                 nullptr, nullptr, dacl, nullptr);
    }
    LocalFree(sd);
    if (rc != ERROR_SUCCESS) return static_cast<int>(rc);
  }
  DWORD wanted = (b & ~FILE_ATTRIBUTE_READONLY) | (a & FILE_ATTRIBUTE_READONLY);
  if (wanted != b && !SetFileAttributesW(to.c_str(), wanted)) {
    return static_cast<int>(GetLastError());
  }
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
    std::filesystem::path dir = parent / (std::string(prefix) + name);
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
