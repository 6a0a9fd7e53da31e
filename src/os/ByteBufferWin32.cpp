// Windows pages of the byte buffer: VirtualAlloc.
#include "os/FileSys.h"
#include "os/SysCallsWin32.h"

namespace cm {

// Rounds the request up to whole pages: with 4096-byte pages, 5000 bytes become 8192. *bytes
// changes only on success.
char* TByteBuffer::AllocatePages(size_t* bytes) {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  const size_t page = info.dwPageSize;
  if (*bytes > SIZE_MAX - page) return nullptr;
  const size_t rounded = (*bytes + page - 1) / page * page;
  void* p = sys::VirtualAlloc(nullptr, rounded, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (!p) return nullptr;
  *bytes = rounded;
  return static_cast<char*>(p);
}

// MEM_RELEASE requires a size of 0 and frees the whole reservation.
void TByteBuffer::FreePages(char* ptr, size_t) { VirtualFree(ptr, 0, MEM_RELEASE); }

}  // namespace cm
