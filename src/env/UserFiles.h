// The reads and writes of a run, which raise a failure as the user's error text: the file layer
// of os/ gives the failed call, this gives it the words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "env/UserError.h"
#include "os/FileSys.h"

namespace cm {

// Reads a whole file into a byte buffer, as ReadWholeFile does. Throws TUserError "Cannot open
// file \"%s\". %s" with the path and the system's reason; std::bad_alloc when there is no memory
// for it.
TByteBuffer ReadWholeFileBuffer(const std::filesystem::path& path, TFileStamp* stamp = nullptr);

// Reads a whole working file (a section's armour).
// Throws SystemIoError from the system's code ("The specified file was not found", ...).
std::string ReadWorkFile(const std::filesystem::path& path);

// A file read block by block (TFileReader). Every failure throws TUserError "Cannot open file
// \"%s\". %s" with the path and the system's reason.
class TInFile {
 public:
  // Opens an existing file for reading.
  void Open(const std::filesystem::path& path);
  // Reads up to n bytes at the current position; returns how many (fewer only at the end, 0
  // there).
  size_t Read(char* dst, size_t n);
  // Moves the position to offset (from the file's start).
  void Seek(uint64_t offset);
  const TFileStamp& Stamp() const { return File.Stamp(); }

 private:
  TFileReader File;
};

// A file written through a buffer (TFileWriter). Every failure throws SystemIoError with the
// file's path.
class TOutFile {
 public:
  void Create(const std::filesystem::path& path);
  // Creates a new file exclusively: an existing file or a link of that name makes it fail, so
  // nothing planted there is ever opened or truncated.
  void CreateNew(const std::filesystem::path& path);
  // Adds to the end of a plain file, made when missing; never through a link.
  void OpenToAppend(const std::filesystem::path& path);
  // As TFileWriter::CopyAttributesFrom: reports, never throws.
  TAttributeCopy CopyAttributesFrom(const std::filesystem::path& from) {
    return File.CopyAttributesFrom(from);
  }
  void Write(std::string_view bytes);  // buffered
  void Flush(bool toDisk);             // toDisk: fsync / FlushFileBuffers
  void Close();

 private:
  TFileWriter File;
};

}  // namespace cm
