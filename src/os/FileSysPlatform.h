// Internal to the file layer: what each platform gives the platform-free half (FileSys.cpp) for
// its readers and its writer (FileSysPosix.cpp, FileSysWin32.cpp). Each returns the failed call
// as an error value with its operation; the half that knows the path adds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "os/FileSys.h"

namespace cm::fileio {

// Opens an existing file for reading (on Windows others may read, not write, meanwhile) and
// stamps it through the open descriptor.
TSysError OpenForReading(const std::filesystem::path& path, TNativeHandle* out, TFileStamp* stamp);

// Reads up to n bytes with one call (at most what one call may take); *got is 0 at the end.
TSysError ReadSome(intptr_t handle, char* dst, size_t n, size_t* got);

// Moves the position to offset from the file's start.
TSysError SeekTo(intptr_t handle, uint64_t offset);

// Opens a file for writing, readable by its owner alone (a working file may hold a plaintext):
// created or emptied, or, with createNew, created new, an existing name or a link refused.
TSysError OpenForWriting(const std::filesystem::path& path, TWriteMode mode, TNativeHandle* out);

// Writes all n bytes.
TSysError WriteAll(intptr_t handle, const char* src, size_t n);

// Makes what was written durable on disk.
TSysError SyncToDisk(intptr_t handle);

// Gives the open file the attributes of `from` (TFileWriter::CopyAttributesFrom).
TAttributeCopy CopyAttributes(const std::filesystem::path& from, intptr_t handle);

// The system's code for a call on a file that is not open.
int NotOpenCode();

}  // namespace cm::fileio
