// The core's file operations: readers, the writer, names, the run lock and private folders; the
// platform-free half lives in FileSys.cpp, the rest in one file per platform, and every call
// they make to the system goes through the seam of SysCalls.h. Every failure comes back as a
// TSysError; the user's texts are made from it above this layer (env/UserFiles.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "os/SysCalls.h"
#include "os/SysError.h"

namespace cm {

// Size, modification and change time and file id, enough to notice that another program changed
// a file (the change time also catches a same-size edit whose modification time was put back).
struct TFileStamp {
  uint64_t Size = 0;
  int64_t MTimeNs = 0;
  int64_t CTimeNs = 0;
  uint64_t Device = 0;
  uint64_t Inode = 0;
  bool operator==(const TFileStamp&) const = default;
};

// Returns the path that a UTF-8 text names: the core keeps paths that are also texts (shown,
// put on gpg's command line) as UTF-8 strings. On Windows the name becomes UTF-16 (as Widen
// does: an invalid byte becomes U+FFFD); elsewhere the bytes stay as they are. A plain
// std::string would not do on Windows: MinGW's path takes its bytes for Latin-1, while
// path::string() gives UTF-8, so a name with any letter beyond ASCII would not come back.
std::filesystem::path PathFromUtf8(std::string_view text);

// Returns true when path names an existing file (a folder does not count; a link counts when
// its target is a file).
bool FileExists(const std::filesystem::path& path);

// An owning block of bytes, move-only, that holds a whole file. Its memory comes straight from
// the system's page allocator where it can (no zeroing pass of its own, large pages where the
// system offers them) and from the heap otherwise; it is released when the buffer goes.
class TByteBuffer {
 public:
  TByteBuffer() = default;
  // Allocates room for at least capacity bytes; Size() is 0. Throws std::bad_alloc.
  explicit TByteBuffer(size_t capacity);
  ~TByteBuffer();
  TByteBuffer(TByteBuffer&& other) noexcept;
  TByteBuffer& operator=(TByteBuffer&& other) noexcept;
  TByteBuffer(const TByteBuffer&) = delete;
  TByteBuffer& operator=(const TByteBuffer&) = delete;

  char* Data() { return Ptr; }
  const char* Data() const { return Ptr; }
  size_t Size() const { return Length; }
  size_t Capacity() const { return Room; }
  std::string_view View() const { return std::string_view(Ptr, Length); }
  // Sets the number of bytes in use; size must not exceed Capacity(). The bytes stay.
  void SetSize(size_t size) { Length = size; }
  // Makes room for at least capacity bytes, keeping the bytes in use. Throws std::bad_alloc.
  void Reserve(size_t capacity);
  // Releases the memory; the buffer is then empty with no room.
  void Reset();

 private:
  // Platform hook (ByteBufferPosix.cpp, ByteBufferWin32.cpp): returns memory for *bytes bytes
  // straight from the system, after rounding *bytes up to the system's page size, or nullptr
  // when the system refuses (the caller then falls back to the heap).
  static char* AllocatePages(size_t* bytes);
  // Platform hook: gives back what AllocatePages returned, with the rounded size.
  static void FreePages(char* ptr, size_t bytes);

  char* Ptr = nullptr;
  size_t Length = 0;
  size_t Room = 0;
  bool Paged = false;  // from AllocatePages (else from the heap)
};

// Reads a whole file into *out (on Windows others may read, not write, meanwhile): the stamp is
// taken when the file is opened, and a file that grows or shrinks while it is read gives exactly
// the bytes read. Returns the failed call with the path (*out is then left alone); throws
// std::bad_alloc when there is no memory for it.
[[nodiscard]] TSysError ReadWholeFile(const std::filesystem::path& path, TByteBuffer* out,
                                      TFileStamp* stamp = nullptr);

// A file read block by block, from its start or from an offset; its stamp is taken when it is
// opened. Move-only; closed when it goes. Every failure carries the file's path.
class TFileReader {
 public:
  // Opens an existing file for reading (on Windows others may read, not write, meanwhile).
  [[nodiscard]] TSysError Open(const std::filesystem::path& path);
  // Reads up to n bytes at the current position into dst; Value is how many (fewer only at the
  // end, 0 there).
  [[nodiscard]] TSysResult<size_t> Read(char* dst, size_t n);
  // Moves the position to offset (from the file's start).
  [[nodiscard]] TSysError Seek(uint64_t offset);
  const TFileStamp& Stamp() const { return OpenedStamp; }

 private:
  TNativeHandle Handle;
  TFileStamp OpenedStamp;
  std::filesystem::path Path;
};

// Stamps an existing file (links followed).
TSysError GetFileStamp(const std::filesystem::path& path, TFileStamp* stamp);

// What became of a file's attributes on their way to another file. Error is a failure that
// kept them from being copied at all (the source could not be read, the bits could not be set);
// the rest says what could not be kept, in which case the copy was given the stricter form: only
// the owner's bits when the owner or the group was lost, no group bits when the access list was.
struct TAttributeCopy {
  TSysError Error;
  bool OwnerKept = true;
  bool GroupKept = true;
  bool AclKept = true;                      // the POSIX access list (the file's ACL)
  std::vector<std::string> LostAttributes;  // names of other extended attributes not kept
};

// How a file is opened for writing: created or emptied, created only when it is new, or added to.
enum class TWriteMode : uint8_t { Replace, CreateNew, Append };

// A file opened for writing: created or emptied, written sequentially through a buffer of its
// own, flushed, closed. Every failure carries the file's path.
class TFileWriter {
 public:
  TFileWriter() = default;
  ~TFileWriter() = default;  // closes without reporting, if still open
  TFileWriter(const TFileWriter&) = delete;
  TFileWriter& operator=(const TFileWriter&) = delete;

  // Creates or empties the file.
  [[nodiscard]] TSysError Create(const std::filesystem::path& path);
  // Creates a new file exclusively: an existing file or a link of that name makes it fail, so
  // nothing planted there is ever opened or truncated.
  [[nodiscard]] TSysError CreateNew(const std::filesystem::path& path);
  // Opens a file to add to its end, creating it (owner only) when it is missing. A link or
  // anything but a plain file of that name makes it fail: what was planted is never written.
  [[nodiscard]] TSysError OpenToAppend(const std::filesystem::path& path);
  // Gives the open file what `from` has of owner, group, extended attributes (ACLs among them)
  // and permission bits, or on Windows its own DACL and attributes, through the open file's own
  // descriptor, never by name; never leaves it more open than `from`. Write the bytes out first
  // (Flush): a write may clear what the system keeps only for unchanged files.
  TAttributeCopy CopyAttributesFrom(const std::filesystem::path& from);
  [[nodiscard]] TSysError Write(std::string_view bytes);  // buffered
  [[nodiscard]] TSysError Flush(bool toDisk);             // toDisk: fsync / FlushFileBuffers
  // Closes the file (a closed one again: nothing to do); the handle goes even when the last
  // bytes fail to go out.
  [[nodiscard]] TSysError Close();

 private:
  [[nodiscard]] TSysError Open(const std::filesystem::path& path, TWriteMode mode);
  // Writes the buffer out and empties it (whether or not the write worked).
  [[nodiscard]] TSysError Drain();
  // Returns error with this file's path.
  TSysError Checked(TSysError error) const;

  TNativeHandle Handle;
  std::string Buf;
  std::filesystem::path Path;
};

// Returns true when the file's owner may not write it (POSIX: no owner write bit; Windows: the
// read-only attribute); links followed.
TSysResult<bool> IsReadOnlyFile(const std::filesystem::path& path);

// Deletes a file; a file that is not there counts as deleted.
TSysError DeleteFileIfExists(const std::filesystem::path& path);

// Renames, replacing a file of the target name.
TSysError RenameFile(const std::filesystem::path& from, const std::filesystem::path& to);

// Replaces target by source so that target always exists with its old or its new content and
// the change is on disk when this returns (rename + fsync of the folder; ReplaceFileW /
// MoveFileEx write-through on Windows).
TSysError ReplaceFileDurably(const std::filesystem::path& source,
                             const std::filesystem::path& target);

// Makes `to` a second name of the file `from` (a hard link) or, where links are not supported,
// a copy of it that is on disk when this returns. An existing `to` makes it fail. The copy is
// written as PartName(to) and takes the name `to` only once it is complete and on disk, so a
// `to` that exists is never a copy cut short; a failed copy leaves neither name behind.
TSysError LinkOrCopyFile(const std::filesystem::path& from, const std::filesystem::path& to);

// Holds a mail file through its replacement: the locks that mail delivery programs honour (an
// fcntl lock on the file and, where asked, the dot-lock file "NAME.lock"), and a descriptor of
// the file that is about to be renamed over, so that what became of it can be told afterwards
// (mail appended in the meantime; moved away under another name). Windows has neither such
// programs nor a way to rename over an open file: there it holds nothing and tells nothing.
// The locks go when it goes.
class TSwapHold {
 public:
  TSwapHold() = default;
  ~TSwapHold();
  TSwapHold(const TSwapHold&) = delete;
  TSwapHold& operator=(const TSwapHold&) = delete;
  // Takes the locks, asking again for up to waitMs while another program holds them; Busy() on
  // the error when one still does (Path then names what holds it).
  TSysError Take(const std::filesystem::path& file, bool dotLock, int waitMs);
  // The held file's stamp and how many names it has now; false when that cannot be told.
  [[nodiscard]] bool Look(TFileStamp* stamp, uint64_t* links) const;
  // Copies what the held file holds now to a new file `to`, on disk when this returns; a failed
  // copy leaves no `to` behind.
  TSysError CopyTo(const std::filesystem::path& to) const;
  // Releases the locks and removes the dot-lock file.
  void Release();

 private:
  TNativeHandle Handle;
  std::filesystem::path DotLock;  // ours to remove, when we made it
};

// The name under which LinkOrCopyFile writes its copy: "<to>.part".
std::filesystem::path PartName(const std::filesystem::path& to);

// What a name beside the mail file holds before a run writes there.
enum class TNameState {
  Free,     // nothing there (a plain file of ours with one name, left by an earlier run, was
            // removed)
  Blocked,  // a link, a folder, a file with further names or of another user: never touched
  TooLong,  // the file system takes no name that long (or a path that long): nothing there
};
// Makes sure a run may create `path` anew: removes a plain leftover file, refuses the rest.
TNameState ClearLeftoverFile(const std::filesystem::path& path);

// Returns true when both paths name the same file (same device and file id).
bool SameFile(const std::filesystem::path& a, const std::filesystem::path& b);

// Returns the path with every link and "." / ".." resolved (the file itself must exist).
TSysResult<std::filesystem::path> RealPath(const std::filesystem::path& path);

// Returns the path from the root: a relative one is taken from the current folder ("." and ".."
// stay, except on Windows, where the system resolves them).
TSysResult<std::filesystem::path> AbsolutePath(const std::filesystem::path& path);

// An advisory lock that keeps a second run off the same mail file; released when destroyed.
// It does not keep any program from reading or writing the file.
class TRunLock {
 public:
  // Takes the lock on the file without waiting. Busy() tells a lock another run holds from a
  // failed open.
  TSysError TryLock(const std::filesystem::path& file);
  // Gives the lock up early (before the file is renamed over); the destructor then does nothing.
  void Release() { (void)Handle.Close(); }  // the lock goes even when the close fails

 private:
  TNativeHandle Handle;  // closing it releases the lock
};

// Creates a fresh folder only the user can read, below parent, and returns it.
TSysResult<std::filesystem::path> MakePrivateFolder(const std::filesystem::path& parent,
                                                    std::string_view prefix);

// Removes a folder and everything in it (best effort); links inside are removed, never followed.
void RemoveFolderTree(const std::filesystem::path& path);

// What a name holds, the name itself looked at (a link is a link, whatever it points to).
enum class TNameKind : uint8_t { File, Folder, Link, Other };

// A name in a folder: the name alone (no folder before it) and what it holds.
struct TFolderEntry {
  std::filesystem::path Name;
  TNameKind Kind = TNameKind::Other;
};

// Lists a folder's entries without "." and "..", in the system's order. On an error, Value holds
// the entries read before it.
TSysResult<std::vector<TFolderEntry>> ListFolder(const std::filesystem::path& dir);

// What a name holds and, for a file, how many names it has (links not followed).
struct TNameInfo {
  TNameKind Kind = TNameKind::Other;
  uint64_t Links = 0;
};
TSysResult<TNameInfo> GetNameInfo(const std::filesystem::path& path);

// The size of a file (links followed); a folder or a device fails.
TSysResult<uint64_t> FileSize(const std::filesystem::path& path);

// Makes `link` a symbolic link to `target` (an existing name is never replaced). Windows gives
// links only to privileged users: there it fails with ERROR_NOT_SUPPORTED.
TSysError MakeSymbolicLink(const std::filesystem::path& target, const std::filesystem::path& link);

// Makes one folder (its parent must exist); a folder already there counts as made. ownerOnly
// gives it to the user alone on POSIX; on Windows it takes its parent's permissions.
TSysError MakeFolder(const std::filesystem::path& dir, bool ownerOnly);

}  // namespace cm
