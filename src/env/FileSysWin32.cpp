// The core's file operations on Windows: CreateFileW and friends, Win32 error codes as they are.
#include <windows.h>
#include <aclapi.h>

#include <algorithm>
#include <map>
#include <string>

#include "env/FileSys.h"
#include "env/Translate.h"
#include "env/UserError.h"
#include "env/WinText.h"

namespace cm {
namespace {

std::wstring W(const std::filesystem::path& p) { return p.wstring(); }

// --- fault injection -------------------------------------------------------------------------

struct TFault {
  int Nth = 0;
  int Err = 0;
  int Calls = 0;
};
std::map<std::string, TFault, std::less<>>& Faults() {
  static std::map<std::string, TFault, std::less<>> faults;
  return faults;
}

// Counts a call of op; returns the error to fail it with, or 0.
int InjectedError(std::string_view op) {
  auto& faults = Faults();
  auto it = faults.find(op);
  if (it == faults.end()) return 0;
  return ++it->second.Calls == it->second.Nth ? it->second.Err : 0;
}

// --- messages --------------------------------------------------------------------------------

// Returns the system's own description of an error code, without its trailing line break.
std::string SystemMessage(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring text = n ? std::wstring(buf, n) : std::wstring();
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
    text.pop_back();
  return Narrow(text);
}

// --- security: folders only the current user may enter ----------------------------------------

// A DACL that grants full control to the current user alone and inherits nothing from above.
class TOwnerOnlySecurity {
 public:
  TOwnerOnlySecurity() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    DWORD len = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &len);
    User.resize(len);
    bool ok = len && GetTokenInformation(token, TokenUser, User.data(), len, &len);
    CloseHandle(token);
    if (!ok) return;
    PSID sid = reinterpret_cast<TOKEN_USER*>(User.data())->User.Sid;
    EXPLICIT_ACCESSW ea{};
    ea.grfAccessPermissions = GENERIC_ALL;
    ea.grfAccessMode = SET_ACCESS;
    ea.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    ea.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    ea.Trustee.TrusteeType = TRUSTEE_IS_USER;
    ea.Trustee.ptstrName = static_cast<LPWSTR>(sid);
    if (SetEntriesInAclW(1, &ea, nullptr, &Acl) != ERROR_SUCCESS) return;
    if (!InitializeSecurityDescriptor(&Sd, SECURITY_DESCRIPTOR_REVISION)) return;
    if (!SetSecurityDescriptorDacl(&Sd, TRUE, Acl, FALSE)) return;
    SetSecurityDescriptorControl(&Sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
    Attr.nLength = sizeof Attr;
    Attr.lpSecurityDescriptor = &Sd;
    Attr.bInheritHandle = FALSE;
    Ready = true;
  }
  ~TOwnerOnlySecurity() {
    if (Acl) LocalFree(Acl);
  }
  TOwnerOnlySecurity(const TOwnerOnlySecurity&) = delete;
  TOwnerOnlySecurity& operator=(const TOwnerOnlySecurity&) = delete;

  bool Ready = false;
  SECURITY_ATTRIBUTES Attr{};

 private:
  std::vector<BYTE> User;
  PACL Acl = nullptr;
  SECURITY_DESCRIPTOR Sd{};
};

}  // namespace

// --- reading ---------------------------------------------------------------------------------

bool FileExists(const std::filesystem::path& path) {
  DWORD attr = GetFileAttributesW(W(path).c_str());
  if (attr == INVALID_FILE_ATTRIBUTES) return false;
  if ((attr & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return (attr & FILE_ATTRIBUTE_DIRECTORY) == 0;
  // A link counts when its target is a file: ask the target itself.
  HANDLE h = CreateFileW(W(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  bool isFile = GetFileInformationByHandle(h, &info) &&
                (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  CloseHandle(h);
  return isFile;
}

namespace {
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
}  // namespace

std::string ReadWholeFile(const std::filesystem::path& path, TFileStamp* stamp) {
  // Others may go on reading the mail file, but nobody may write it while it is read.
  DWORD err = static_cast<DWORD>(InjectedError("read"));
  HANDLE h = INVALID_HANDLE_VALUE;
  if (err == 0) {
    h = CreateFileW(W(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE) err = GetLastError();
  }
  if (err != 0) throw FileOpenError(path, static_cast<int>(err));

  std::string data;
  BY_HANDLE_FILE_INFORMATION info{};
  bool ok = GetFileInformationByHandle(h, &info) != FALSE;
  if (ok) {
    uint64_t size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (size > data.max_size()) {
      CloseHandle(h);
      throw TUserError("Out of memory");
    }
    try {
      data.resize(static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
      CloseHandle(h);
      throw TUserError("Out of memory");
    }
    size_t done = 0;
    while (ok && done < data.size()) {
      DWORD want = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 24));
      DWORD got = 0;
      ok = ReadFile(h, data.data() + done, want, &got, nullptr) != FALSE;
      if (ok && got == 0) break;  // the file shrank under us: keep what is there
      done += got;
    }
    data.resize(done);
  }
  err = ok ? 0 : GetLastError();
  CloseHandle(h);
  if (!ok) throw SystemIoError(static_cast<int>(err));
  if (stamp) *stamp = StampOf(info);
  return data;
}

bool GetFileStamp(const std::filesystem::path& path, TFileStamp* stamp) {
  HANDLE h = CreateFileW(W(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  bool ok = GetFileInformationByHandle(h, &info) != FALSE;
  CloseHandle(h);
  if (ok && stamp) *stamp = StampOf(info);
  return ok;
}

// --- writing ---------------------------------------------------------------------------------

struct TOutFile::Impl {
  HANDLE H = INVALID_HANDLE_VALUE;
  std::string Buf;
};

TOutFile::TOutFile() : P(std::make_unique<Impl>()) {}

TOutFile::~TOutFile() {
  if (P->H != INVALID_HANDLE_VALUE) CloseHandle(P->H);
}

bool TOutFile::IsOpen() const { return P->H != INVALID_HANDLE_VALUE; }

void TOutFile::Create(const std::filesystem::path& path) {
  if (IsOpen()) Close();
  if (int err = InjectedError("create")) throw SystemIoError(err);
  // Readers may look at the copy while it grows; nobody else may write it.
  HANDLE h = CreateFileW(W(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw SystemIoError(static_cast<int>(GetLastError()));
  P->H = h;
  P->Buf.clear();
}

namespace {
constexpr size_t kOutBuffer = 64 * 1024;

void WriteAll(HANDLE h, const char* data, size_t size) {
  while (size > 0) {
    if (int err = InjectedError("write")) throw SystemIoError(err);
    DWORD want = static_cast<DWORD>(std::min<size_t>(size, 1u << 24));
    DWORD done = 0;
    if (!WriteFile(h, data, want, &done, nullptr)) {
      throw SystemIoError(static_cast<int>(GetLastError()));
    }
    if (done == 0) throw SystemIoError(ERROR_HANDLE_DISK_FULL);
    data += done;
    size -= done;
  }
}
}  // namespace

void TOutFile::Write(std::string_view bytes) {
  if (!IsOpen()) throw SystemIoError(ERROR_INVALID_HANDLE);
  if (P->Buf.size() + bytes.size() > kOutBuffer) {
    WriteAll(P->H, P->Buf.data(), P->Buf.size());
    P->Buf.clear();
    if (bytes.size() > kOutBuffer) {
      WriteAll(P->H, bytes.data(), bytes.size());
      return;
    }
  }
  P->Buf.append(bytes);
}

void TOutFile::Flush(bool toDisk) {
  if (!IsOpen()) throw SystemIoError(ERROR_INVALID_HANDLE);
  WriteAll(P->H, P->Buf.data(), P->Buf.size());
  P->Buf.clear();
  if (!toDisk) return;
  if (int err = InjectedError("flush")) throw SystemIoError(err);
  if (!FlushFileBuffers(P->H)) throw SystemIoError(static_cast<int>(GetLastError()));
}

void TOutFile::Close() {
  if (!IsOpen()) return;
  HANDLE h = P->H;
  try {
    WriteAll(h, P->Buf.data(), P->Buf.size());
  } catch (...) {
    CloseHandle(h);
    P->H = INVALID_HANDLE_VALUE;
    P->Buf.clear();
    throw;
  }
  P->Buf.clear();
  P->H = INVALID_HANDLE_VALUE;
  int err = InjectedError("close");
  if (!CloseHandle(h) && err == 0) err = static_cast<int>(GetLastError());
  if (err) throw SystemIoError(err);
}

// --- names -----------------------------------------------------------------------------------

bool DeleteFileIfExists(const std::filesystem::path& path) {
  if (InjectedError("delete")) return false;
  return DeleteFileW(W(path).c_str()) != FALSE;
}

int RenameFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (int err = InjectedError("rename")) return err;
  // A plain rename: it fails when the target exists, as the run expects.
  return MoveFileExW(W(from).c_str(), W(to).c_str(), 0) ? 0 : static_cast<int>(GetLastError());
}

int ReplaceFileDurably(const std::filesystem::path& source, const std::filesystem::path& target) {
  if (int err = InjectedError("replace")) return err;
  // On one volume this is a single rename that replaces the target, so the target always has
  // its old or its new content; write-through returns only once the change is on disk.
  if (MoveFileExW(W(source).c_str(), W(target).c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return 0;
  }
  return static_cast<int>(GetLastError());
}

void CopyPermissions(const std::filesystem::path& from, const std::filesystem::path& to) {
  // The folder's inherited rights apply to both; copy the file's own DACL and read-only flag.
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring src = W(from), dst = W(to);
  if (GetNamedSecurityInfoW(src.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, &dacl, nullptr, &sd) == ERROR_SUCCESS) {
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(sd, &control, &revision);
    SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION;
    what |= (control & SE_DACL_PROTECTED) ? PROTECTED_DACL_SECURITY_INFORMATION
                                          : UNPROTECTED_DACL_SECURITY_INFORMATION;
    SetNamedSecurityInfoW(dst.data(), SE_FILE_OBJECT, what, nullptr, nullptr, dacl, nullptr);
    LocalFree(sd);
  }
  DWORD a = GetFileAttributesW(src.c_str());
  DWORD b = GetFileAttributesW(dst.c_str());
  if (a != INVALID_FILE_ATTRIBUTES && b != INVALID_FILE_ATTRIBUTES) {
    SetFileAttributesW(dst.c_str(), (b & ~FILE_ATTRIBUTE_READONLY) | (a & FILE_ATTRIBUTE_READONLY));
  }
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
    if (CreateDirectoryW(W(dir).c_str(), &security.Attr)) return dir;
    if (GetLastError() != ERROR_ALREADY_EXISTS) return {};
  }
  return {};
}

void RemoveFolderTree(const std::filesystem::path& path) {
  std::wstring dir = W(path);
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
  if (attr & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(dir.c_str(), attr & ~FILE_ATTRIBUTE_READONLY);
  if (attr & FILE_ATTRIBUTE_DIRECTORY) {
    RemoveDirectoryW(dir.c_str());
  } else {
    DeleteFileW(dir.c_str());
  }
}

namespace FaultInjection {
void FailNth(std::string_view op, int nth, int errnum) {
  auto& faults = Faults();
  if (nth <= 0) {
    faults.erase(std::string(op));
    return;
  }
  faults[std::string(op)] = TFault{nth, errnum, 0};
}
void Reset() { Faults().clear(); }
}  // namespace FaultInjection

}  // namespace cm
