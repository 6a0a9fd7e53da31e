// The one form in which the system layer reports a failure on its way up: what it was doing, on
// which path, and the system's own code. User texts are made from it where it is shown.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

namespace cm {

// What the system layer was doing when the system refused.
enum class TSysOp : uint8_t {
  None,
  Open,         // opening a file to read it
  Read,         // reading a file or a pipe
  Seek,         // moving a reader's position
  Create,       // creating or emptying a file to write it
  Write,        // writing a file
  Sync,         // making written bytes or a rename durable
  Close,        // closing a file that was written
  Stat,         // asking for a file's size, times and id
  Rename,       // giving a file another name
  Replace,      // putting a file in the place of another
  Link,         // making a second name or a copy of a file
  Delete,       // removing a file's name
  Lock,         // taking an advisory lock
  MakeFolder,   // making a folder
  List,         // listing a folder's entries
  Permissions,  // copying permission bits
  Resolve,      // resolving links and dots of a path
  Decode,       // text in a code page that does not hold it
  CodePage,     // a code page the system does not know
};

// A failed call: Code is errno on POSIX and GetLastError() on Windows, exactly as the system gave
// it; 0 means that nothing failed.
struct [[nodiscard]] TSysError {
  TSysOp Op = TSysOp::None;
  std::filesystem::path Path;
  int Code = 0;

  bool Ok() const { return Code == 0; }
  // Returns true when a lock was refused only because someone else holds it.
  bool Busy() const;
};

// A value or, when Error is set, the failure that kept it from being made.
template <typename T>
struct [[nodiscard]] TSysResult {
  T Value{};
  TSysError Error;
  bool Ok() const { return Error.Ok(); }
};

// How the user texts sort the system's codes; each platform maps its own codes.
enum class TSysCodeKind : uint8_t {
  NotFound,     // no such file
  BadName,      // no such folder, or a name too long
  TooManyOpen,  // no descriptor or handle left
  Denied,       // access denied
  NoMapping,    // a character the code page cannot hold
  Busy,         // held by someone else (a lock)
  Other,
};

// Returns the kind of a system code (per platform).
TSysCodeKind KindOfSystemCode(int code);

// Returns true when the code says that a name or a path is longer than the system takes (per
// platform).
bool IsNameTooLong(int code);

// Returns the system's own description of a code, without a final line break (per platform).
std::string SystemDescription(int code);

// Returns the error value of the call that has just failed: the platform's errno or
// GetLastError(), read at once.
TSysError LastSysError(TSysOp op, const std::filesystem::path& path = {});

}  // namespace cm
