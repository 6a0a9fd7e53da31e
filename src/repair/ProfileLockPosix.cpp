// POSIX test for a Thunderbird profile in use: the fcntl lock on .parentlock or the lock link.
#include <cstdlib>
#include <string>

#include "os/ProcessInfo.h"
#include "os/SysCallsPosix.h"
#include "repair/ProfileLock.h"

namespace cm {
namespace {

bool ParentLockHeld(const std::filesystem::path& file) {
  sys::TFd fd(sys::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.Valid()) return false;
  struct flock fl {};
  // A write lock conflicts with read and write locks alike, so a holder of either kind is found;
  // start 0 with length 0 covers the whole file.
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  // F_GETLK takes no lock: it sets l_type to F_UNLCK when the lock could be had, else describes
  // the holder. This process's own locks are not reported.
  return sys::fcntl(fd.Get(), F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
}

bool LockLinkLive(const std::filesystem::path& link) {
  char target[512];
  ssize_t n = sys::readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return false;
  std::string t(target, static_cast<size_t>(n));
  // The last plus sign counts: "host:+4242" gives pid 4242, while "host:+" and "host:+42x" count
  // as not held.
  size_t plus = t.rfind('+');
  if (plus == std::string::npos || plus + 1 >= t.size()) return false;
  char* end = nullptr;
  long pid = std::strtol(t.c_str() + plus + 1, &end, 10);
  if (*end != '\0' || pid <= 0) return false;
  return ProcessIsRunning(static_cast<int>(pid));
}

}  // namespace

bool ProfileFolderLocked(const std::filesystem::path& dir) {
  struct stat st;
  const std::filesystem::path parentLock = dir / ".parentlock";
  const std::filesystem::path lock = dir / "lock";
  // lstat does not follow links, so only a regular file is opened here.
  if (sys::lstat(parentLock.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ParentLockHeld(parentLock))
    return true;
  return sys::lstat(lock.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && LockLinkLive(lock);
}

}  // namespace cm
