// The platform-free half of the file layer: the writer's buffer and the readers, whose failures
// carry their file's path; the calls to the system are the platform's (FileSysPlatform.h).
#include "os/FileSys.h"

#include <algorithm>
#include <utility>

#include "os/ByteBufferFill.h"
#include "os/FileSysPlatform.h"

namespace cm {
namespace {

constexpr size_t kOutBufferSize = 64 * 1024;

TSysError WithPath(TSysError error, const std::filesystem::path& path) {
  if (error.Path.empty()) error.Path = path;
  return error;
}

// Reads a whole file; returns the failed call, with the path.
TSysError ReadAll(const std::filesystem::path& path, TByteBuffer* out, TFileStamp* stamp) {
  TNativeHandle handle;
  TFileStamp opened;
  TSysError error = fileio::OpenForReading(path, &handle, &opened);
  if (error.Ok()) {
    detail::FillByteBuffer(opened.Size, out, [&](char* dst, size_t room, size_t* got) {
      error = fileio::ReadSome(handle.Get(), dst, room, got);
      return error.Code;
    });
  }
  if (error.Ok() && stamp) *stamp = opened;
  return WithPath(std::move(error), path);
}

}  // namespace

TSysError ReadWholeFile(const std::filesystem::path& path, TByteBuffer* out, TFileStamp* stamp) {
  TByteBuffer bytes;
  TSysError error = ReadAll(path, &bytes, stamp);
  if (error.Ok()) *out = std::move(bytes);
  return error;
}

TSysError TFileReader::Open(const std::filesystem::path& path) {
  (void)Handle.Close();  // a file only read loses nothing when its close fails
  Path = path;
  return WithPath(fileio::OpenForReading(path, &Handle, &OpenedStamp), path);
}

TSysResult<size_t> TFileReader::Read(char* dst, size_t n) {
  TSysResult<size_t> result;
  if (!Handle.Valid()) {
    result.Error = {TSysOp::Read, Path, fileio::NotOpenCode()};
    return result;
  }
  while (result.Value < n) {
    size_t part = 0;
    TSysError error = fileio::ReadSome(Handle.Get(), dst + result.Value,
                                       std::min(n - result.Value, detail::kReadStep), &part);
    if (!error.Ok()) {
      result.Error = WithPath(std::move(error), Path);
      return result;
    }
    if (part == 0) break;
    result.Value += part;
  }
  return result;
}

TSysError TFileReader::Seek(uint64_t offset) {
  if (!Handle.Valid()) return {TSysOp::Seek, Path, fileio::NotOpenCode()};
  return WithPath(fileio::SeekTo(Handle.Get(), offset), Path);
}

TSysError TFileWriter::Open(const std::filesystem::path& path, TWriteMode mode) {
  // A file left open is given up as the destructor gives it up: Close() is where it counts.
  (void)Handle.Close();
  Buf.clear();
  Path = path;
  TSysError error = fileio::OpenForWriting(path, mode, &Handle);
  if (error.Ok()) Buf.reserve(kOutBufferSize);
  return Checked(std::move(error));
}

TSysError TFileWriter::Create(const std::filesystem::path& path) {
  return Open(path, TWriteMode::Replace);
}

TSysError TFileWriter::CreateNew(const std::filesystem::path& path) {
  return Open(path, TWriteMode::CreateNew);
}

TSysError TFileWriter::OpenToAppend(const std::filesystem::path& path) {
  return Open(path, TWriteMode::Append);
}

TAttributeCopy TFileWriter::CopyAttributesFrom(const std::filesystem::path& from) {
  TAttributeCopy copy;
  if (!Handle.Valid()) {
    copy.Error = {TSysOp::Permissions, Path, fileio::NotOpenCode()};
    return copy;
  }
  copy = fileio::CopyAttributes(from, Handle.Get());
  copy.Error = WithPath(std::move(copy.Error), from);
  return copy;
}

TSysError TFileWriter::Drain() {
  TSysError error = fileio::WriteAll(Handle.Get(), Buf.data(), Buf.size());
  Buf.clear();
  return error;
}

TSysError TFileWriter::Checked(TSysError error) const { return WithPath(std::move(error), Path); }

TSysError TFileWriter::Write(std::string_view bytes) {
  if (!Handle.Valid()) return Checked({TSysOp::Write, Path, fileio::NotOpenCode()});
  if (Buf.size() + bytes.size() > kOutBufferSize) {
    if (TSysError error = Drain(); !error.Ok()) return Checked(std::move(error));
  }
  // One large piece goes out at once, without a copy into the buffer.
  if (bytes.size() >= kOutBufferSize)
    return Checked(fileio::WriteAll(Handle.Get(), bytes.data(), bytes.size()));
  Buf.append(bytes);
  return {};
}

TSysError TFileWriter::Flush(bool toDisk) {
  if (!Handle.Valid()) return Checked({TSysOp::Sync, Path, fileio::NotOpenCode()});
  if (TSysError error = Drain(); !error.Ok()) return Checked(std::move(error));
  if (toDisk) return Checked(fileio::SyncToDisk(Handle.Get()));
  return {};
}

TSysError TFileWriter::Close() {
  if (!Handle.Valid()) return {};
  TSysError error = Drain();
  // Closed whether or not the last bytes went out: a failed file is not written on.
  const int closed = Handle.Close();
  if (error.Ok() && closed != 0) error = TSysError{TSysOp::Close, Path, closed};
  return Checked(std::move(error));
}

std::filesystem::path PartName(const std::filesystem::path& to) {
  std::filesystem::path part = to;
  part += ".part";
  return part;
}

TSwapHold::~TSwapHold() { Release(); }

}  // namespace cm
