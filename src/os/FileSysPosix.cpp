// The core's file operations on POSIX: open/read/write/rename/link/fsync through the system seam,
// errno values as they are.
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "os/FileSys.h"
#include "os/FileSysPlatform.h"
#include "os/ProcessInfo.h"
#include "os/SysCallsPosix.h"

namespace cm {
namespace {

constexpr size_t kCopyBufferSize = 64 * 1024;

TFileStamp StampOf(const struct stat& st) {
  TFileStamp s;
  s.Size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  s.MTimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.CTimeNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  s.Device = static_cast<uint64_t>(st.st_dev);
  s.Inode = static_cast<uint64_t>(st.st_ino);
  return s;
}

int Fd(intptr_t handle) { return static_cast<int>(handle); }

// Makes a rename or a new name in the folder of file durable; returns 0 or errno.
int SyncFolderOf(const std::filesystem::path& file) {
  std::filesystem::path dir = file.parent_path();
  if (dir.empty()) dir = ".";
  sys::TFd fd(sys::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.Valid()) return errno;
  int rc = sys::fsync(fd.Get()) == 0 ? 0 : errno;
  // Some file systems cannot sync a folder; the rename itself has then still happened.
  if (rc == EINVAL || rc == ENOTSUP) rc = 0;
  return rc;
}

// Copies the bytes of in to out; returns 0 or errno.
int CopyBytes(int in, int out) {
  std::string buf(kCopyBufferSize, '\0');
  for (;;) {
    const ssize_t n = sys::read(in, buf.data(), buf.size());
    if (n < 0) return errno;
    if (n == 0) return 0;
    const TSysError error = fileio::WriteAll(out, buf.data(), static_cast<size_t>(n));
    if (!error.Ok()) return error.Code;
  }
}

// Copies what the open file `in` holds from its current position to a new file `to`, with the
// permission bits of `in`, on disk when this returns; returns 0 or errno and leaves no `to`
// behind on failure.
int CopyToNewFile(int in, const std::filesystem::path& to) {
  sys::TFd out(sys::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out.Valid()) return errno;
  int rc = 0;
  struct stat st;
  if (sys::fstat(in, &st) != 0 || sys::fchmod(out.Get(), st.st_mode & 07777) != 0) rc = errno;
  if (rc == 0) rc = CopyBytes(in, out.Get());
  if (rc == 0 && sys::fsync(out.Get()) != 0) rc = errno;
  if (const int closed = out.Close(); rc == 0) rc = closed;
  if (rc != 0) sys::unlink(to.c_str());
  return rc;
}

// Copies the file `from` to a new file `to` as CopyToNewFile does.
int CopyFileContent(const std::filesystem::path& from, const std::filesystem::path& to) {
  sys::TFd in(sys::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.Valid()) return errno;
  return CopyToNewFile(in.Get(), to);
}

TSysError Failure(TSysOp op, int code, const std::filesystem::path& path) {
  return TSysError{op, path, code};
}

// --- attributes of the copy --------------------------------------------------------------------

constexpr std::string_view kAccessAcl = "system.posix_acl_access";

// Gives the copy `to` the owner and group of st where the system lets us: a user who is not
// root can give a file away to no one, but may give it one of their own groups.
void CopyOwner(const struct stat& st, const struct stat& mine, int to, TAttributeCopy* copy) {
  const bool owner = st.st_uid != mine.st_uid, group = st.st_gid != mine.st_gid;
  if ((!owner && !group) || sys::fchown(to, st.st_uid, st.st_gid) == 0) return;
  if (!owner) {
    copy->GroupKept = false;
    return;
  }
  copy->OwnerKept = false;
  copy->GroupKept = !group || sys::fchown(to, static_cast<uid_t>(-1), st.st_gid) == 0;
}

// A file system without extended attributes has none to copy.
bool NoAttributes(int err) { return err == ENOTSUP || err == ENOSYS; }

// Reads what get(buf, size) gives, a list or a value whose size the system says first; asks
// again when it grew in between. *gone when the attribute went meanwhile.
template <typename Get>
TSysError ReadSized(Get get, std::string* out, bool* gone = nullptr) {
  for (;;) {
    const ssize_t size = get(nullptr, 0);
    if (size >= 0) {
      out->assign(static_cast<size_t>(size), '\0');
      const ssize_t got = size == 0 ? 0 : get(out->data(), out->size());
      if (got >= 0) {
        out->resize(static_cast<size_t>(got));
        return {};
      }
    }
    if (errno == ERANGE) continue;
    if (gone && errno == ENODATA) {
      *gone = true;
      return {};
    }
    return LastSysError(TSysOp::Permissions);
  }
}

// Copies every extended attribute of the open file `from` to `to`; one that `to` refuses is
// noted in copy. Returns the failure to read them.
TSysError CopyExtendedAttributes(int from, int to, TAttributeCopy* copy) {
  std::string names;
  TSysError error = ReadSized(
      [from](char* buf, size_t size) { return sys::flistxattr(from, buf, size); }, &names);
  if (!error.Ok()) return NoAttributes(error.Code) ? TSysError{} : error;
  for (size_t at = 0; at < names.size();) {
    const size_t end = std::min(names.find('\0', at), names.size());
    const std::string name = names.substr(at, end - at);
    at = end + 1;
    if (name.empty()) continue;
    std::string value;
    bool gone = false;
    error = ReadSized(
        [&](char* buf, size_t size) { return sys::fgetxattr(from, name.c_str(), buf, size); },
        &value, &gone);
    if (!error.Ok()) return error;
    if (gone || sys::fsetxattr(to, name.c_str(), value.data(), value.size(), 0) == 0) continue;
    if (name == kAccessAcl)
      copy->AclKept = false;
    else
      copy->LostAttributes.push_back(name);
  }
  return {};
}

}  // namespace

std::filesystem::path PathFromUtf8(std::string_view text) {
  return std::filesystem::path(std::string(text));
}

// --- the platform half of the readers and the writer -------------------------------------------

namespace fileio {

TSysError OpenForReading(const std::filesystem::path& path, TNativeHandle* out, TFileStamp* stamp) {
  sys::TFd fd(sys::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return LastSysError(TSysOp::Open, path);
  struct stat st;
  if (sys::fstat(fd.Get(), &st) != 0) return LastSysError(TSysOp::Open, path);
  // Only a hint: refused or not, the file reads the same.
  sys::posix_fadvise(fd.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  *stamp = StampOf(st);
  *out = TNativeHandle(fd.Release());
  return {};
}

TSysError ReadSome(intptr_t handle, char* dst, size_t n, size_t* got) {
  const ssize_t r = sys::read(Fd(handle), dst, n);
  if (r < 0) return LastSysError(TSysOp::Read);
  *got = static_cast<size_t>(r);
  return {};
}

TSysError SeekTo(intptr_t handle, uint64_t offset) {
  if (sys::lseek(Fd(handle), static_cast<off_t>(offset), SEEK_SET) < 0)
    return LastSysError(TSysOp::Seek);
  return {};
}

TSysError OpenForWriting(const std::filesystem::path& path, TWriteMode mode, TNativeHandle* out) {
  // 0600: a working file may hold a plaintext; the mail file's own bits are copied at the end.
  const int how = mode == TWriteMode::Replace     ? O_TRUNC
                  : mode == TWriteMode::CreateNew ? O_EXCL | O_NOFOLLOW
                                                  : O_APPEND | O_NOFOLLOW | O_NONBLOCK;
  const int fd = sys::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | how, 0600);
  if (fd < 0) return LastSysError(TSysOp::Create, path);
  *out = TNativeHandle(fd);
  if (mode == TWriteMode::Append) {
    // A fifo or a device planted under the name is no file to add to (O_NONBLOCK keeps the open
    // of a fifo from waiting for a reader).
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      (void)out->Close();
      return {TSysOp::Create, path, EINVAL};
    }
    (void)fcntl(fd, F_SETFL, O_APPEND);
  }
  return {};
}

TSysError WriteAll(intptr_t handle, const char* src, size_t n) {
  for (size_t done = 0; done < n;) {
    const ssize_t w = sys::write(Fd(handle), src + done, n - done);
    if (w < 0) return LastSysError(TSysOp::Write);
    done += static_cast<size_t>(w);
  }
  return {};
}

TSysError SyncToDisk(intptr_t handle) {
  if (sys::fsync(Fd(handle)) != 0) return LastSysError(TSysOp::Sync);
  return {};
}

TAttributeCopy CopyAttributes(const std::filesystem::path& from, intptr_t handle) {
  TAttributeCopy copy;
  const int fd = Fd(handle);
  sys::TFd source(sys::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st, mine;
  if (!source.Valid() || sys::fstat(source.Get(), &st) != 0 || sys::fstat(fd, &mine) != 0) {
    copy.Error = LastSysError(TSysOp::Permissions, from);
    return copy;
  }
  // In this order: a change of owner clears the set-ID bits and file capabilities, and the access
  // list rewrites the group bits, which the bits then set back to the list's mask.
  CopyOwner(st, mine, fd, &copy);
  copy.Error = CopyExtendedAttributes(source.Get(), fd, &copy);
  if (!copy.Error.Ok()) return copy;
  mode_t mode = st.st_mode & 07777;
  // Group and other bits meant for another owner or group would open the file to others.
  if (!copy.OwnerKept || !copy.GroupKept) mode &= S_IRWXU;
  // Without its list the group bits (the list's mask) would be the owning group's own.
  if (!copy.AclKept) mode &= ~static_cast<mode_t>(S_IRWXG);
  if (sys::fchmod(fd, mode) != 0) copy.Error = LastSysError(TSysOp::Permissions, from);
  return copy;
}

int NotOpenCode() { return EBADF; }

}  // namespace fileio

// --- files by name -----------------------------------------------------------------------------

TSysResult<bool> IsReadOnlyFile(const std::filesystem::path& path) {
  struct stat st;
  if (sys::stat(path.c_str(), &st) != 0) return {false, LastSysError(TSysOp::Stat, path)};
  return {(st.st_mode & S_IWUSR) == 0, {}};
}

bool FileExists(const std::filesystem::path& path) {
  struct stat st;
  return sys::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

TSysError GetFileStamp(const std::filesystem::path& path, TFileStamp* stamp) {
  struct stat st;
  if (sys::stat(path.c_str(), &st) != 0) return LastSysError(TSysOp::Stat, path);
  *stamp = StampOf(st);
  return {};
}

TSysError DeleteFileIfExists(const std::filesystem::path& path) {
  if (sys::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return LastSysError(TSysOp::Delete, path);
}

TSysError RenameFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (sys::rename(from.c_str(), to.c_str()) != 0) return LastSysError(TSysOp::Rename, from);
  return {};
}

TSysError ReplaceFileDurably(const std::filesystem::path& source,
                             const std::filesystem::path& target) {
  if (sys::rename(source.c_str(), target.c_str()) != 0)
    return LastSysError(TSysOp::Replace, target);
  if (const int rc = SyncFolderOf(target); rc != 0) return Failure(TSysOp::Sync, rc, target);
  return {};
}

TSysError LinkOrCopyFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (sys::link(from.c_str(), to.c_str()) == 0) {
    const int rc = SyncFolderOf(to);
    return rc == 0 ? TSysError{} : Failure(TSysOp::Sync, rc, to);
  }
  const int err = errno;
  // File systems without hard links (FAT, some network shares) get a real copy instead.
  if (err != EPERM && err != EXDEV && err != EMLINK && err != ENOTSUP && err != ENOSYS)
    return Failure(TSysOp::Link, err, to);
  const std::filesystem::path part = PartName(to);
  int rc = CopyFileContent(from, part);
  if (rc == 0 && sys::link(part.c_str(), to.c_str()) != 0) rc = errno;
  if (rc == 0 || FileExists(part)) sys::unlink(part.c_str());
  if (rc == 0) rc = SyncFolderOf(to);
  return rc == 0 ? TSysError{} : Failure(TSysOp::Link, rc, to);
}

namespace {

// Creates `path` anew with our process id in it; returns 0 or errno (EEXIST: it is there).
int WritePidFile(const std::filesystem::path& path) {
  sys::TFd made(sys::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!made.Valid()) return errno;
  const std::string pid = std::to_string(CurrentProcessId()) + "\n";
  (void)fileio::WriteAll(made.Get(), pid.data(), pid.size());
  return 0;
}

// Makes the dot-lock file with our process id in it, the form other programs write and read.
// It is written under a name of its own and then linked into place, so that the lock never
// exists without the id: a run killed in between would leave an empty lock that no one could
// tell from a living one. Returns 0, or errno (EEXIST: someone holds it).
int MakeDotLock(const std::filesystem::path& lockFile) {
  std::filesystem::path own = lockFile;
  own += "." + std::to_string(CurrentProcessId());
  (void)sys::unlink(own.c_str());  // only a killed process with our id could have left it
  if (const int err = WritePidFile(own); err != 0) return err == EEXIST ? EIO : err;
  const int rc = sys::link(own.c_str(), lockFile.c_str()) == 0 ? 0 : errno;
  (void)sys::unlink(own.c_str());
  // File systems without hard links (FAT, some shares) take the lock file as it is made.
  if (rc == EPERM || rc == ENOTSUP || rc == ENOSYS || rc == EXDEV) return WritePidFile(lockFile);
  return rc;
}

// A dot-lock whose process id names a process that has gone was left by a program that was
// killed (one of our runs, say): it holds nothing and is removed. Any other content is
// somebody's lock.
void RemoveDeadDotLock(const std::filesystem::path& lockFile) {
  sys::TFd fd(sys::open(lockFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.Valid()) return;
  char text[32] = {};
  const ssize_t n = sys::read(fd.Get(), text, sizeof text - 1);
  if (n <= 0) return;
  char* end = nullptr;
  const long pid = std::strtol(text, &end, 10);
  if (end == text || (*end != '\n' && *end != '\0') || pid <= 0) return;
  if (!ProcessIsRunning(static_cast<int>(pid))) sys::unlink(lockFile.c_str());
}

}  // namespace

TSysError TSwapHold::Take(const std::filesystem::path& file, bool dotLock, int waitMs) {
  Release();
  sys::TFd fd(sys::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return LastSysError(TSysOp::Open, file);
  // A read lock is enough to keep out a writer that asks for its write lock, and needs no
  // write access to the file.
  struct flock lock = {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  std::filesystem::path lockFile = file;
  lockFile += ".lock";
  for (int waited = 0;; waited += 50) {
    int err = 0;
    if (sys::fcntl(fd.Get(), F_SETLK, &lock) != 0) {
      err = errno;
    } else if (dotLock && DotLock.empty()) {
      int made = MakeDotLock(lockFile);
      if (made == EEXIST) {
        RemoveDeadDotLock(lockFile);
        made = MakeDotLock(lockFile);
      }
      if (made == 0) {
        DotLock = lockFile;
      } else if (made == EEXIST) {
        err = EWOULDBLOCK;
      }
      // A folder where no lock file can be made holds no program that would use one either.
    }
    if (err == 0) break;
    if (err != EACCES && err != EAGAIN && err != EWOULDBLOCK)
      return Failure(TSysOp::Lock, err, file);
    if (waited >= waitMs)
      return Failure(TSysOp::Lock, EWOULDBLOCK,
                     DotLock.empty() && dotLock && FileExists(lockFile) ? lockFile : file);
    ::usleep(50 * 1000);
  }
  Handle = TNativeHandle(fd.Release());
  return {};
}

bool TSwapHold::Look(TFileStamp* stamp, uint64_t* links) const {
  struct stat st;
  if (!Handle.Valid() || sys::fstat(static_cast<int>(Handle.Get()), &st) != 0) return false;
  *stamp = StampOf(st);
  *links = st.st_nlink;
  return true;
}

TSysError TSwapHold::CopyTo(const std::filesystem::path& to) const {
  if (!Handle.Valid()) return Failure(TSysOp::Open, EBADF, to);
  const int in = static_cast<int>(Handle.Get());
  const int rc = sys::lseek(in, 0, SEEK_SET) != 0 ? errno : CopyToNewFile(in, to);
  return rc == 0 ? TSysError{} : Failure(TSysOp::Write, rc, to);
}

void TSwapHold::Release() {
  // Closing the descriptor drops the fcntl lock, even when the close reports an error.
  (void)Handle.Close();
  // Asked twice: a lock file left behind would hold up every delivery until someone removes it.
  if (!DotLock.empty() && sys::unlink(DotLock.c_str()) != 0 && errno != ENOENT)
    (void)sys::unlink(DotLock.c_str());
  // The name the lock was written under, had its removal after the link failed.
  if (!DotLock.empty()) {
    std::filesystem::path own = DotLock;
    own += "." + std::to_string(CurrentProcessId());
    struct stat st;
    if (sys::lstat(own.c_str(), &st) == 0) (void)sys::unlink(own.c_str());
  }
  DotLock.clear();
}

TNameState ClearLeftoverFile(const std::filesystem::path& path) {
  struct stat st;
  if (sys::lstat(path.c_str(), &st) != 0)
    return errno == ENOENT        ? TNameState::Free
           : IsNameTooLong(errno) ? TNameState::TooLong
                                  : TNameState::Blocked;
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid())
    return TNameState::Blocked;
  return DeleteFileIfExists(path).Ok() ? TNameState::Free : TNameState::Blocked;
}

bool SameFile(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct stat sa, sb;
  return sys::stat(a.c_str(), &sa) == 0 && sys::stat(b.c_str(), &sb) == 0 &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

TSysResult<std::filesystem::path> RealPath(const std::filesystem::path& path) {
  char* real = sys::realpath(path.c_str(), nullptr);
  if (!real) return {{}, LastSysError(TSysOp::Resolve, path)};
  std::filesystem::path out(real);
  std::free(real);
  return {std::move(out), {}};
}

TSysResult<std::filesystem::path> AbsolutePath(const std::filesystem::path& path) {
  if (path.empty()) return {{}, Failure(TSysOp::Resolve, EINVAL, path)};
  if (path.is_absolute()) return {path, {}};
  std::string cwd(256, '\0');
  while (sys::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return {{}, LastSysError(TSysOp::Resolve, path)};
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(std::strlen(cwd.c_str()));
  return {std::filesystem::path(cwd) / path, {}};
}

// --- the run lock and private folders ----------------------------------------------------------

TSysError TRunLock::TryLock(const std::filesystem::path& file) {
  sys::TFd fd(sys::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return LastSysError(TSysOp::Open, file);
  // flock, not fcntl: mail programs that lock the file with fcntl or dot files are not held
  // up, and closing another descriptor of the file does not drop it.
  if (sys::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) return LastSysError(TSysOp::Lock, file);
  Handle = TNativeHandle(fd.Release());
  return {};
}

TSysResult<std::filesystem::path> MakePrivateFolder(const std::filesystem::path& parent,
                                                    std::string_view prefix) {
  std::string tmpl = (parent / std::string(prefix)).string() + "XXXXXX";
  // mkdtemp creates it 0700.
  if (sys::mkdtemp(tmpl.data()) == nullptr) return {{}, LastSysError(TSysOp::MakeFolder, parent)};
  return {tmpl, {}};
}

namespace {

// Removes what path names, a folder with everything in it; a link is removed itself, never
// followed. Goes on past a name that will not go, so that as little as possible is left.
void RemoveName(const std::filesystem::path& path, TNameKind kind) {
  if (kind != TNameKind::Folder) {
    sys::unlink(path.c_str());
    return;
  }
  for (const TFolderEntry& e : ListFolder(path).Value) RemoveName(path / e.Name, e.Kind);
  sys::rmdir(path.c_str());
}

}  // namespace

void RemoveFolderTree(const std::filesystem::path& path) {
  // A second pass for what the first left: a working folder may hold a plaintext, and a removal
  // refused once (an interrupted or briefly refused call) often goes through the next time.
  for (int pass = 0; pass < 2; ++pass) {
    const TSysResult<TNameInfo> info = GetNameInfo(path);
    if (info.Ok())
      RemoveName(path, info.Value.Kind);
    else if (info.Error.Code == ENOENT)
      return;
  }
}

// --- folders -----------------------------------------------------------------------------------

namespace {

TNameKind KindOfMode(mode_t mode) {
  if (S_ISREG(mode)) return TNameKind::File;
  if (S_ISDIR(mode)) return TNameKind::Folder;
  if (S_ISLNK(mode)) return TNameKind::Link;
  return TNameKind::Other;
}

// Owns an open folder; closedir gives it back whatever it reports, so it is made directly.
struct TDirTraits {
  using Value = DIR*;
  static constexpr DIR* Empty() { return nullptr; }
  static bool Valid(DIR* d) { return d != nullptr; }
  static int Close(DIR* d) { return ::closedir(d) == 0 ? 0 : errno; }
};

}  // namespace

TSysResult<std::vector<TFolderEntry>> ListFolder(const std::filesystem::path& dir) {
  TSysResult<std::vector<TFolderEntry>> out;
  TOwned<TDirTraits> d(sys::opendir(dir.c_str()));
  if (!d.Valid()) {
    out.Error = LastSysError(TSysOp::List, dir);
    return out;
  }
  for (;;) {
    errno = 0;  // readdir leaves it alone at the end
    const dirent* e = sys::readdir(d.Get());
    if (!e) {
      if (errno != 0) out.Error = LastSysError(TSysOp::List, dir);
      return out;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    TFolderEntry entry{std::filesystem::path(std::string(name)), TNameKind::Other};
    switch (e->d_type) {
      case DT_REG:
        entry.Kind = TNameKind::File;
        break;
      case DT_DIR:
        entry.Kind = TNameKind::Folder;
        break;
      case DT_LNK:
        entry.Kind = TNameKind::Link;
        break;
      case DT_UNKNOWN: {
        // Some file systems do not say: ask the name itself.
        struct stat st;
        if (sys::lstat((dir / entry.Name).c_str(), &st) == 0) entry.Kind = KindOfMode(st.st_mode);
        break;
      }
      default:
        break;
    }
    out.Value.push_back(std::move(entry));
  }
}

TSysResult<TNameInfo> GetNameInfo(const std::filesystem::path& path) {
  struct stat st;
  if (sys::lstat(path.c_str(), &st) != 0) return {{}, LastSysError(TSysOp::Stat, path)};
  return {{KindOfMode(st.st_mode), static_cast<uint64_t>(st.st_nlink)}, {}};
}

TSysResult<uint64_t> FileSize(const std::filesystem::path& path) {
  struct stat st;
  if (sys::stat(path.c_str(), &st) != 0) return {0, LastSysError(TSysOp::Stat, path)};
  if (!S_ISREG(st.st_mode))
    return {0, Failure(TSysOp::Stat, S_ISDIR(st.st_mode) ? EISDIR : ENOTSUP, path)};
  return {static_cast<uint64_t>(st.st_size), {}};
}

TSysError MakeFolder(const std::filesystem::path& dir, bool ownerOnly) {
  if (sys::mkdir(dir.c_str(), ownerOnly ? 0700 : 0777) != 0) {
    const int err = errno;
    struct stat st;
    if (err == EEXIST && sys::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Failure(TSysOp::MakeFolder, err, dir);
  }
  // The umask may have taken more than group and others' bits.
  if (ownerOnly && sys::chmod(dir.c_str(), 0700) != 0)
    return LastSysError(TSysOp::Permissions, dir);
  return {};
}

TSysError MakeSymbolicLink(const std::filesystem::path& target, const std::filesystem::path& link) {
  if (sys::symlink(target.c_str(), link.c_str()) != 0) return LastSysError(TSysOp::Link, link);
  return {};
}

}  // namespace cm
