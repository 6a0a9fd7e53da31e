// The POSIX table of the system seam (see SysCalls.h): one thin wrapper per call, named and
// called as the call itself (cm::sys::open, cm::sys::rename, ...). A wrapper that is to fail sets
// errno (or returns the error, for the calls that return one) without making the call; close
// closes all the same, as Linux's close gives the descriptor up whatever it reports. Calls that
// a signal can interrupt are made again. Only POSIX implementation files include this header.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

#include "os/SysCalls.h"

// Every call of the table, in the order FaultInjection::Calls() lists them.
// clang-format off
#define CM_SYS_CALLS(X) \
  X(open) \
  X(read) \
  X(write) \
  X(close) \
  X(fstat) \
  X(stat) \
  X(lstat) \
  X(lseek) \
  X(fsync) \
  X(posix_fadvise) \
  X(fchmod) \
  X(fchown) \
  X(flistxattr) \
  X(fgetxattr) \
  X(fsetxattr) \
  X(chmod) \
  X(access) \
  X(rename) \
  X(link) \
  X(symlink) \
  X(unlink) \
  X(mkdir) \
  X(rmdir) \
  X(opendir) \
  X(readdir) \
  X(mkdtemp) \
  X(realpath) \
  X(readlink) \
  X(getcwd) \
  X(flock) \
  X(fcntl) \
  X(mmap) \
  X(madvise) \
  X(kill) \
  X(pipe2) \
  X(clone) \
  X(pidfd_open) \
  X(poll) \
  X(waitpid)
// clang-format on

#include "os/SysCallsTable.h"

namespace cm::sys {

namespace detail {

// The path a call names: its first argument when that is one, else none.
inline std::string PathArg() { return {}; }
template <typename... R>
std::string PathArg(const char* path, R...) {
  return path ? path : "";
}
template <typename... R>
std::string PathArg(char* path, R...) {
  return path ? path : "";
}
template <typename T, typename... R>
std::string PathArg(T, R...) {
  return {};
}

// Returns true when this call is to fail; *err is then its errno value.
inline bool Fails(TCall call, std::string_view path, int* err) {
  return Armed() && HitSlow(static_cast<int>(call), path, err);
}
template <typename... A>
bool FailsWithPath(TCall call, int* err, A... args) {
  return Armed() && HitSlow(static_cast<int>(call), PathArg(args...), err);
}
inline bool FailsOnFd(TCall call, int fd, int* err) {
  return Armed() && HitSlow(static_cast<int>(call), PathOfHandle(fd), err);
}

}  // namespace detail

// A call that reports its failure in errno, with the value it returns then.
#define CM_SYS_ERRNO_CALL(name, fail)                     \
  template <typename... A>                                \
  inline auto name(A... a)->decltype(::name(a...)) {      \
    int err = 0;                                          \
    if (detail::FailsWithPath(TCall::name, &err, a...)) { \
      errno = err;                                        \
      return static_cast<decltype(::name(a...))>(fail);   \
    }                                                     \
    return ::name(a...);                                  \
  }
// The same for a call on a descriptor (its first argument).
#define CM_SYS_FD_CALL(name, fail)                               \
  template <typename... A>                                       \
  inline auto name(int fd, A... a)->decltype(::name(fd, a...)) { \
    int err = 0;                                                 \
    if (detail::FailsOnFd(TCall::name, fd, &err)) {              \
      errno = err;                                               \
      return static_cast<decltype(::name(fd, a...))>(fail);      \
    }                                                            \
    return ::name(fd, a...);                                     \
  }
// A call that returns its error number instead of setting errno.
#define CM_SYS_RESULT_CALL(name)                                    \
  template <typename... A>                                          \
  inline int name(A... a) {                                         \
    int err = 0;                                                    \
    if (detail::FailsWithPath(TCall::name, &err, a...)) return err; \
    return ::name(a...);                                            \
  }

CM_SYS_FD_CALL(fstat, -1)
CM_SYS_ERRNO_CALL(stat, -1)
CM_SYS_ERRNO_CALL(lstat, -1)
CM_SYS_FD_CALL(lseek, -1)
CM_SYS_FD_CALL(fsync, -1)
CM_SYS_FD_CALL(fchmod, -1)
CM_SYS_FD_CALL(fchown, -1)
CM_SYS_FD_CALL(flistxattr, -1)
CM_SYS_FD_CALL(fgetxattr, -1)
CM_SYS_FD_CALL(fsetxattr, -1)
CM_SYS_FD_CALL(fcntl, -1)
CM_SYS_ERRNO_CALL(chmod, -1)
CM_SYS_ERRNO_CALL(access, -1)
CM_SYS_ERRNO_CALL(rename, -1)
CM_SYS_ERRNO_CALL(link, -1)
CM_SYS_ERRNO_CALL(symlink, -1)
CM_SYS_ERRNO_CALL(unlink, -1)
CM_SYS_ERRNO_CALL(mkdir, -1)
CM_SYS_ERRNO_CALL(rmdir, -1)
CM_SYS_ERRNO_CALL(opendir, nullptr)
CM_SYS_ERRNO_CALL(readdir, nullptr)
CM_SYS_ERRNO_CALL(mkdtemp, nullptr)
CM_SYS_ERRNO_CALL(realpath, nullptr)
CM_SYS_ERRNO_CALL(readlink, -1)
CM_SYS_ERRNO_CALL(mmap, MAP_FAILED)
CM_SYS_ERRNO_CALL(madvise, -1)
CM_SYS_ERRNO_CALL(kill, -1)
CM_SYS_ERRNO_CALL(pipe2, -1)
CM_SYS_ERRNO_CALL(clone, -1)
CM_SYS_ERRNO_CALL(poll, -1)
CM_SYS_ERRNO_CALL(waitpid, -1)
CM_SYS_RESULT_CALL(posix_fadvise)

#undef CM_SYS_ERRNO_CALL
#undef CM_SYS_FD_CALL
#undef CM_SYS_RESULT_CALL

// open, made again when a signal interrupts it; the descriptor's path is remembered for
// FailNthOn while something is armed.
inline int open(const char* path, int flags, mode_t mode = 0) {
  int err = 0;
  if (detail::Fails(TCall::open, path, &err)) {
    errno = err;
    return -1;
  }
  int fd;
  do fd = ::open(path, flags, mode);
  while (fd < 0 && errno == EINTR);
  if (fd >= 0 && detail::Armed()) detail::Remember(fd, path);
  return fd;
}

inline ssize_t read(int fd, void* buf, size_t n) {
  int err = 0;
  if (detail::FailsOnFd(TCall::read, fd, &err)) {
    errno = err;
    return -1;
  }
  ssize_t r;
  do r = ::read(fd, buf, n);
  while (r < 0 && errno == EINTR);
  return r;
}

inline ssize_t write(int fd, const void* buf, size_t n) {
  int err = 0;
  if (detail::FailsOnFd(TCall::write, fd, &err)) {
    errno = err;
    return -1;
  }
  ssize_t r;
  do r = ::write(fd, buf, n);
  while (r < 0 && errno == EINTR);
  return r;
}

inline int flock(int fd, int op) {
  int err = 0;
  if (detail::FailsOnFd(TCall::flock, fd, &err)) {
    errno = err;
    return -1;
  }
  int r;
  do r = ::flock(fd, op);
  while (r < 0 && errno == EINTR);
  return r;
}

// close, never made again: Linux gives the descriptor up even when close reports EINTR. One that
// is to fail is closed all the same.
inline int close(int fd) {
  int err = 0;
  const bool fails = detail::FailsOnFd(TCall::close, fd, &err);
  if (detail::Armed()) detail::Forget(fd);
  const int rc = ::close(fd);
  if (!fails) return rc;
  errno = err;
  return -1;
}

// getcwd: its first argument is the buffer to fill, not a path it names.
inline char* getcwd(char* buf, size_t size) {
  int err = 0;
  if (detail::Fails(TCall::getcwd, {}, &err)) {
    errno = err;
    return nullptr;
  }
  return ::getcwd(buf, size);
}

// A descriptor of a child process, for poll (Linux 5.3 and later; -1 with ENOSYS elsewhere).
inline int pidfd_open(pid_t pid) {
  int err = 0;
  if (detail::Fails(TCall::pidfd_open, {}, &err)) {
    errno = err;
    return -1;
  }
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

// Owns a descriptor.
struct TFdTraits {
  using Value = int;
  static constexpr int Empty() { return -1; }
  static bool Valid(int fd) { return fd >= 0; }
  static int Close(int fd) { return sys::close(fd) == 0 || errno == EINTR ? 0 : errno; }
};
using TFd = TOwned<TFdTraits>;

}  // namespace cm::sys
