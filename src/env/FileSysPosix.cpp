// POSIX file layer: thin wrappers over open/read/write/rename/link/fsync with the fault seam.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

#include "env/ByteBufferFill.h"
#include "env/FaultPoint.h"
#include "env/FileSys.h"
#include "env/UserError.h"

namespace cm {
namespace {

// Does the program's file work on POSIX descriptors: whole-file reads, a sequential reader, a
// buffered writer, renames and links, and a run lock. Many operations ask fault::Hit before the
// system call, so an injected error leaves by the same way as a real one. Readers throw
// CannotOpenFileError with the path, ReadWorkFile and the writer throw through ThrowIo, and
// renames and links return a system code, 0 for success. A durable save needs its order: Write,
// Flush(true), Close, then ReplaceFileDurably.
constexpr size_t kOutBufferSize = 64 * 1024;

[[noreturn]] void ThrowIo(int err) { throw SystemIoError(ErrnoToSystemCode(err)); }

TFileStamp StampOf(const struct stat& st) {
  TFileStamp s;
  s.Size = static_cast<uint64_t>(st.st_size);
  // Seconds and nanoseconds join in one number: 2 s and 5 ns give 2000000005. The change time
  // below also moves on a chmod or a new hard link, not only on a write.
  s.MTimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.CTimeNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  s.Device = static_cast<uint64_t>(st.st_dev);
  s.Inode = static_cast<uint64_t>(st.st_ino);
  return s;
}

// Retries a descriptor call that a signal interrupted.
template <typename F>
auto NoIntr(F f) {
  // The call must return a negative value and set errno on failure; errno is still that of the
  // last try when this returns.
  decltype(f()) r;
  do r = f();
  while (r < 0 && errno == EINTR);
  return r;
}

// Reads the whole of an open descriptor into one buffer sized from fstat; returns 0 or errno.
int ReadFd(int fd, std::string* out, TFileStamp* stamp) {
  struct stat st;
  if (fstat(fd, &st) != 0) return errno;
  if (stamp) *stamp = StampOf(st);
  std::string bytes;
  size_t size = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  bytes.resize(size);
  size_t got = 0;
  for (;;) {
    // If fstat said 100 bytes and the file grew to 130, the loop fills 100, the probe appends 30,
    // and a second probe returns 0 and ends it. Only a read of 0 bytes counts as the end, never
    // the size from fstat.
    if (got == bytes.size()) {
      // The file may have grown since fstat (or be a pipe-like file of size 0): probe for more.
      char probe[4096];
      ssize_t n = NoIntr([&] { return ::read(fd, probe, sizeof probe); });
      if (n < 0) return errno;
      if (n == 0) break;
      bytes.append(probe, static_cast<size_t>(n));
      got = bytes.size();
      continue;
    }
    ssize_t n = NoIntr([&] { return ::read(fd, bytes.data() + got, bytes.size() - got); });
    if (n < 0) return errno;
    if (n == 0) {
      bytes.resize(got);  // shrank meanwhile
      break;
    }
    got += static_cast<size_t>(n);
  }
  *out = std::move(bytes);
  return 0;
}

int SyncFolderOf(const std::filesystem::path& file) {
  std::filesystem::path dir = file.parent_path();
  // A bare name such as "mail" has an empty parent, and open fails on an empty path.
  if (dir.empty()) dir = ".";
  int fd = NoIntr([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return errno;
  int rc = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  // Some file systems cannot sync a folder; the rename itself has then still happened.
  if (rc == EINVAL || rc == ENOTSUP) rc = 0;
  return rc;
}

// Returns 0 or errno. O_EXCL makes an existing target fail with EEXIST, and that return comes
// before the unlink at the end, so a file that was already there is never removed.
int CopyFileContent(const std::filesystem::path& from, const std::filesystem::path& to) {
  int in = NoIntr([&] { return ::open(from.c_str(), O_RDONLY | O_CLOEXEC); });
  if (in < 0) return errno;
  int out = NoIntr([&] {
    return ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  });
  if (out < 0) {
    int e = errno;
    ::close(in);
    return e;
  }
  int rc = 0;
  struct stat st;
  // fchmod is not cut down by the umask as the mode given to open is. The mask drops the file
  // type: 0100644 becomes 0644. A failure here skips the copy loop and falls through to the
  // cleanup.
  if (::fstat(in, &st) != 0 || ::fchmod(out, st.st_mode & 07777) != 0) rc = errno;
  std::string buf(kOutBufferSize, '\0');
  while (rc == 0) {
    ssize_t n = NoIntr([&] { return ::read(in, buf.data(), buf.size()); });
    if (n < 0) {
      rc = errno;
      break;
    }
    if (n == 0) break;
    // write may take fewer bytes than offered, so the rest is offered again from done.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = NoIntr([&] { return ::write(out, buf.data() + done, n - done); });
      if (w < 0) {
        rc = errno;
        break;
      }
      done += w;
    }
    if (rc) break;
  }
  if (rc == 0 && ::fsync(out) != 0) rc = errno;
  // A close error counts too, but must not hide an earlier one. Any error removes the partial
  // copy, so the target name holds a complete file or nothing.
  if (::close(out) != 0 && rc == 0) rc = errno;
  ::close(in);
  if (rc != 0) ::unlink(to.c_str());
  return rc;
}

}  // namespace

std::filesystem::path PathFromUtf8(std::string_view text) {
  return std::filesystem::path(std::string(text));
}

bool FileExists(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string ReadWholeFile(const std::filesystem::path& path, TFileStamp* stamp) {
  int err = 0;
  if (fault::Hit(fault::kRead, &err)) throw CannotOpenFileError(path.string(), err);
  int fd = NoIntr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) throw CannotOpenFileError(path.string(), errno);
  std::string bytes;
  err = ReadFd(fd, &bytes, stamp);
  ::close(fd);
  if (err) throw CannotOpenFileError(path.string(), err);
  return bytes;
}

TByteBuffer ReadWholeFileBuffer(const std::filesystem::path& path, TFileStamp* stamp) {
  int err = 0;
  if (fault::Hit(fault::kRead, &err)) throw CannotOpenFileError(path.string(), err);
  int fd = NoIntr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) throw CannotOpenFileError(path.string(), errno);
  // Closes the descriptor on each way out, including an exception thrown while the buffer is
  // filled.
  struct TCloser {
    int Fd;
    ~TCloser() { ::close(Fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) throw CannotOpenFileError(path.string(), errno);
  TByteBuffer bytes;
  err = detail::FillByteBuffer(st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0, &bytes,
                               [fd](char* dst, size_t room, size_t* got) {
                                 ssize_t n = NoIntr([&] { return ::read(fd, dst, room); });
                                 if (n < 0) return errno;
                                 *got = static_cast<size_t>(n);
                                 return 0;
                               });
  if (err) throw CannotOpenFileError(path.string(), err);
  // The stamp describes the file before the read began, and is handed out only when the whole read
  // succeeded.
  if (stamp) *stamp = StampOf(st);
  return bytes;
}

std::string ReadWorkFile(const std::filesystem::path& path) {
  int err = 0;
  if (fault::Hit(fault::kRead, &err)) ThrowIo(err);
  int fd = NoIntr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) ThrowIo(errno);
  std::string bytes;
  err = ReadFd(fd, &bytes, nullptr);
  ::close(fd);
  if (err) ThrowIo(err);
  return bytes;
}

TInFile::~TInFile() {
  if (Handle >= 0) ::close(static_cast<int>(Handle));
}

// The source is left at -1, so its destructor does not close a descriptor number that the new
// owner holds or that the system has since given to another file.
TInFile::TInFile(TInFile&& other) noexcept
    : Handle(std::exchange(other.Handle, -1)),
      OpenedStamp(other.OpenedStamp),
      Path(std::move(other.Path)) {}

TInFile& TInFile::operator=(TInFile&& other) noexcept {
  if (this != &other) {
    if (Handle >= 0) ::close(static_cast<int>(Handle));
    Handle = std::exchange(other.Handle, -1);
    OpenedStamp = other.OpenedStamp;
    Path = std::move(other.Path);
  }
  return *this;
}

// The old file is closed first and Handle stays -1 until everything has succeeded, so a failed
// Open leaves the object closed. Path is set early so that later errors name the right file.
void TInFile::Open(const std::filesystem::path& path) {
  if (Handle >= 0) ::close(static_cast<int>(Handle));
  Handle = -1;
  Path = path;
  int err = 0;
  if (fault::Hit(fault::kRead, &err)) throw CannotOpenFileError(path.string(), err);
  int fd = NoIntr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) throw CannotOpenFileError(path.string(), errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    err = errno;
    ::close(fd);
    throw CannotOpenFileError(path.string(), err);
  }
#ifdef POSIX_FADV_SEQUENTIAL
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  OpenedStamp = StampOf(st);
  Handle = fd;
}

// Fewer than n bytes come back only at the end of the file. An armed fault counts one call per
// Read, however many system reads it takes.
size_t TInFile::Read(char* dst, size_t n) {
  if (Handle < 0) throw CannotOpenFileError(Path.string(), EBADF);
  int err = 0;
  if (fault::Hit(fault::kRead, &err)) throw CannotOpenFileError(Path.string(), err);
  size_t got = 0;
  while (got < n) {
    ssize_t r = NoIntr([&] { return ::read(static_cast<int>(Handle), dst + got, n - got); });
    if (r < 0) throw CannotOpenFileError(Path.string(), errno);
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

void TInFile::Seek(uint64_t offset) {
  if (Handle < 0 || ::lseek(static_cast<int>(Handle), static_cast<off_t>(offset), SEEK_SET) < 0)
    throw CannotOpenFileError(Path.string(), Handle < 0 ? EBADF : errno);
}

bool GetFileStamp(const std::filesystem::path& path, TFileStamp* stamp) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  *stamp = StampOf(st);
  return true;
}

// Buf holds bytes that Write has accepted but the system has not yet received.
struct TOutFile::Impl {
  int Fd = -1;
  std::string Buf;

  // Writes the buffer out; returns 0 or errno (the buffer is dropped either way).
  int Drain() {
    size_t done = 0;
    int rc = 0;
    while (done < Buf.size()) {
      ssize_t n = NoIntr([&] { return ::write(Fd, Buf.data() + done, Buf.size() - done); });
      if (n < 0) {
        rc = errno;
        break;
      }
      done += static_cast<size_t>(n);
    }
    Buf.clear();
    return rc;
  }
};

TOutFile::TOutFile() : P(std::make_unique<Impl>()) {}

// Closes without draining: bytes still in the buffer are dropped, so a file to be kept needs
// Close, which also reports errors.
TOutFile::~TOutFile() {
  if (P->Fd >= 0) ::close(P->Fd);
}

namespace {
void OpenOut(int* fdOut, std::string* buf, const std::filesystem::path& path, int flags) {
  if (*fdOut >= 0) ::close(*fdOut);
  *fdOut = -1;
  buf->clear();
  int err = 0;
  if (fault::Hit(fault::kCreate, &err)) ThrowIo(err);
  // 0600: a working file may hold a plaintext; the mail file's own bits are copied at the end.
  int fd =
      NoIntr([&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0600); });
  if (fd < 0) ThrowIo(errno);
  *fdOut = fd;
  buf->reserve(kOutBufferSize);
}
}  // namespace

void TOutFile::Create(const std::filesystem::path& path) {
  OpenOut(&P->Fd, &P->Buf, path, O_TRUNC);
}

void TOutFile::CreateNew(const std::filesystem::path& path) {
  // O_EXCL refuses a name that exists, even as a dangling link, where Create would truncate the
  // file.
  OpenOut(&P->Fd, &P->Buf, path, O_EXCL | O_NOFOLLOW);
}

// Works on the open descriptor, so it must come before Close.
int TOutFile::CopyPermissionsFrom(const std::filesystem::path& from) {
  if (P->Fd < 0) return ErrnoToSystemCode(EBADF);
  struct stat st;
  if (::stat(from.c_str(), &st) != 0) return ErrnoToSystemCode(errno);
  if (::fchmod(P->Fd, st.st_mode & 07777) != 0) return ErrnoToSystemCode(errno);
  return 0;
}

void TOutFile::Write(std::string_view bytes) {
  if (P->Fd < 0) ThrowIo(EBADF);
  int err = 0;
  if (fault::Hit(fault::kWrite, &err)) ThrowIo(err);
  // With 60000 bytes pending, a piece of 10000 would pass 65536, so the 60000 go out first and the
  // piece waits in the buffer. Any pending bytes plus a piece of full size also pass the limit, so
  // the assign below never overwrites pending data.
  if (P->Buf.size() + bytes.size() > kOutBufferSize) {
    if (int rc = P->Drain()) ThrowIo(rc);
  }
  if (bytes.size() >= kOutBufferSize) {
    P->Buf.assign(bytes);  // one large piece goes out at once
    if (int rc = P->Drain()) ThrowIo(rc);
    return;
  }
  P->Buf.append(bytes);
}

void TOutFile::Flush(bool toDisk) {
  if (P->Fd < 0) ThrowIo(EBADF);
  int err = 0;
  if (fault::Hit(fault::kFlush, &err)) ThrowIo(err);
  if (int rc = P->Drain()) ThrowIo(rc);
  // fsync covers only what the system already has, hence the drain before it.
  if (toDisk && ::fsync(P->Fd) != 0) ThrowIo(errno);
}

// Does nothing on a closed file. The descriptor is closed and the state reset before the throw, so
// a failed Close is not repeated by the destructor; the first error is the one reported.
void TOutFile::Close() {
  if (P->Fd < 0) return;
  int err = 0;
  int rc = fault::Hit(fault::kClose, &err) ? err : P->Drain();
  if (::close(P->Fd) != 0 && rc == 0) rc = errno;
  P->Fd = -1;
  P->Buf.clear();
  if (rc) ThrowIo(rc);
}

bool TOutFile::IsOpen() const { return P->Fd >= 0; }

bool DeleteFileIfExists(const std::filesystem::path& path) {
  int err = 0;
  if (fault::Hit(fault::kDelete, &err)) return false;
  // A file that is already gone counts as deleted.
  return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

int RenameFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  int err = 0;
  if (fault::Hit(fault::kRename, &err)) return ErrnoToSystemCode(err);
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : ErrnoToSystemCode(errno);
}

// rename swaps the name in one step, and syncing the folder makes the swap last through a crash.
// The source's content is not synced here; Flush(true) must have done that. An error from the sync
// step comes after the swap, so the target may already be the new file.
int ReplaceFileDurably(const std::filesystem::path& source, const std::filesystem::path& target) {
  int err = 0;
  if (fault::Hit(fault::kReplace, &err)) return ErrnoToSystemCode(err);
  if (::rename(source.c_str(), target.c_str()) != 0) return ErrnoToSystemCode(errno);
  if (fault::Hit(fault::kSync, &err)) return ErrnoToSystemCode(err);
  return ErrnoToSystemCode(SyncFolderOf(target));
}

// Never replaces an existing target: link fails with EEXIST, which is not among the errors that
// lead to a copy.
int LinkOrCopyFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  int err = 0;
  if (fault::Hit(fault::kLink, &err)) return ErrnoToSystemCode(err);
  if (::link(from.c_str(), to.c_str()) == 0) return ErrnoToSystemCode(SyncFolderOf(to));
  err = errno;
  // File systems without hard links (FAT, some network shares) get a real copy instead.
  if (err != EPERM && err != EXDEV && err != EMLINK && err != ENOTSUP && err != ENOSYS)
    return ErrnoToSystemCode(err);
  return ErrnoToSystemCode(CopyFileContent(from, to));
}

TNameState ClearLeftoverFile(const std::filesystem::path& path) {
  struct stat st;
  // lstat looks at the name itself, so a symbolic link is Blocked below as not a regular file.
  if (::lstat(path.c_str(), &st) != 0)
    return errno == ENOENT ? TNameState::Free : TNameState::Blocked;
  // Only a plain file of our own with a single name is removed; a second hard link means the
  // content is also in use under another name.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid())
    return TNameState::Blocked;
  return ::unlink(path.c_str()) == 0 || errno == ENOENT ? TNameState::Free : TNameState::Blocked;
}

bool SameFile(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct stat sa, sb;
  // stat follows links, so a symbolic or hard link to a file is the same file. If either path
  // cannot be examined the answer is false.
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

std::filesystem::path RealPath(const std::filesystem::path& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return {};
  std::filesystem::path out(real);
  // realpath allocated this with malloc; the path holds its own copy.
  std::free(real);
  return out;
}

TRunLock::~TRunLock() { Release(); }

void TRunLock::Release() {
  if (Handle >= 0) ::close(static_cast<int>(Handle));  // releases the flock
  Handle = -1;
}

// The lock belongs to this open of the file, so a second TryLock on a file already held here gives
// kLockBusy.
int TRunLock::TryLock(const std::filesystem::path& file) {
  int fd = NoIntr([&] { return ::open(file.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return ErrnoToSystemCode(errno);
  // flock, not fcntl: mail programs that lock the file with fcntl or dot files are not held
  // up, and closing another descriptor of the file does not drop it.
  if (NoIntr([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) != 0) {
    int e = errno;
    ::close(fd);
    return e == EWOULDBLOCK ? kLockBusy : ErrnoToSystemCode(e);
  }
  // The earlier lock is let go only once the new one is held, so a failed attempt keeps it.
  if (Handle >= 0) ::close(static_cast<int>(Handle));
  Handle = fd;
  return 0;
}

std::filesystem::path MakePrivateFolder(const std::filesystem::path& parent,
                                        std::string_view prefix) {
  // Parent "/tmp" and prefix "x-" give "/tmp/x-XXXXXX"; mkdtemp overwrites the six letters in
  // place, so tmpl then names the folder made.
  std::string tmpl = (parent / std::string(prefix)).string() + "XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return {};  // mkdtemp creates it 0700
  return tmpl;
}

void RemoveFolderTree(const std::filesystem::path& path) {
  // Taking an error code keeps remove_all from throwing on a file system error; what could not be
  // removed stays, unreported.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);  // does not follow links inside the folder
}

}  // namespace cm
