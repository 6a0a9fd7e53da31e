// POSIX pages of the byte buffer: an anonymous private mapping, never a mapping of a file.
#include "os/FileSys.h"
#include "os/SysCallsPosix.h"

namespace cm {

// Anonymous memory rather than a mapping of the mail file itself: another program that
// truncates the file would turn our next access into SIGBUS. Large pages (where the kernel
// offers them on request) cut the page faults of a 1 GiB read from 262144 to 512, which is
// most of the cost of filling fresh memory; MAP_POPULATE would fault the same small pages in
// ahead instead and measured slower.
char* TByteBuffer::AllocatePages(size_t* bytes) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  if (*bytes > SIZE_MAX - page) return nullptr;
  const size_t rounded = (*bytes + page - 1) / page * page;
  void* p = sys::mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
#ifdef MADV_HUGEPAGE
  sys::madvise(p, rounded, MADV_HUGEPAGE);  // only a hint: refused or not, the memory is usable
#endif
  *bytes = rounded;
  return static_cast<char*>(p);
}

void TByteBuffer::FreePages(char* ptr, size_t bytes) { ::munmap(ptr, bytes); }

}  // namespace cm
