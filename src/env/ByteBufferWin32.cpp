// Windows pages of the byte buffer (VirtualAlloc) and the whole-file read into one.
#include <windows.h>

#include <algorithm>

#include "env/ByteBufferFill.h"
#include "env/FaultPoint.h"
#include "env/FileSys.h"
#include "env/UserError.h"
#include "env/WinText.h"

namespace cm {

char* TByteBuffer::AllocatePages(size_t* bytes) {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  const size_t page = info.dwPageSize;
  if (*bytes > SIZE_MAX - page) return nullptr;
  const size_t rounded = (*bytes + page - 1) / page * page;
  void* p = VirtualAlloc(nullptr, rounded, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (!p) return nullptr;
  *bytes = rounded;
  return static_cast<char*>(p);
}

void TByteBuffer::FreePages(char* ptr, size_t) { VirtualFree(ptr, 0, MEM_RELEASE); }

namespace {

// The same text as every other failed open on Windows: the path in UTF-8 and the system's reason.
TUserError OpenFailure(const std::filesystem::path& path, DWORD err) {
  return TUserError("Cannot open file \"%s\". %s", Narrow(path.wstring()), SystemMessage(err));
}

}  // namespace

TByteBuffer ReadWholeFileBuffer(const std::filesystem::path& path, TFileStamp* stamp) {
  int err = 0;
  if (fault::Hit(fault::kRead, &err)) throw OpenFailure(path, static_cast<DWORD>(err));
  // Others may go on reading the mail file, but nobody may write it while it is read.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    throw OpenFailure(path, GetLastError());
  struct TCloser {
    HANDLE H;
    ~TCloser() { CloseHandle(H); }
  } closer{h};
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(h, &size))
    throw OpenFailure(path, GetLastError());
  // The stamp comes from the one function that makes stamps, so that it compares equal to a
  // later GetFileStamp; nobody can write the file while this handle is open.
  TFileStamp opened;
  if (stamp && !GetFileStamp(path, &opened))
    throw OpenFailure(path, GetLastError());
  TByteBuffer bytes;
  err = detail::FillByteBuffer(static_cast<uint64_t>(size.QuadPart), &bytes,
                               [h](char* dst, size_t room, size_t* got) {
                                 DWORD n = 0;
                                 if (!ReadFile(h, dst, static_cast<DWORD>(room), &n, nullptr))
                                   return static_cast<int>(GetLastError());
                                 *got = n;
                                 return 0;
                               });
  if (err) throw OpenFailure(path, static_cast<DWORD>(err));
  if (stamp) *stamp = opened;
  return bytes;
}

}  // namespace cm
