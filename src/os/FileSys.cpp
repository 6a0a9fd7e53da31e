// The platform-free half of the file layer: the writer's buffer, the readers, and the texts
// their failures carry; the calls to the system are the platform's (FileSysPlatform.h).
#include "os/FileSys.h"

#include <algorithm>
#include <utility>

#include "os/ByteBufferFill.h"
#include "os/FileSysPlatform.h"
// The readers that throw (TInFile, ReadWholeFileBuffer) throw the error value inside the user
// error.
#include "env/UserError.h"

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

TByteBuffer ReadWholeFileBuffer(const std::filesystem::path& path, TFileStamp* stamp) {
  TByteBuffer bytes;
  if (TSysError error = ReadAll(path, &bytes, stamp); !error.Ok()) throw CannotOpenFileError(error);
  return bytes;
}

std::string ReadWorkFile(const std::filesystem::path& path) {
  TByteBuffer bytes;
  if (TSysError error = ReadAll(path, &bytes, nullptr); !error.Ok()) throw SystemIoError(error);
  return std::string(bytes.View());
}

void TInFile::Open(const std::filesystem::path& path) {
  Handle.Close();
  Path = path;
  if (TSysError error = fileio::OpenForReading(path, &Handle, &OpenedStamp); !error.Ok())
    throw CannotOpenFileError(WithPath(std::move(error), path));
}

size_t TInFile::Read(char* dst, size_t n) {
  if (!Handle.Valid()) throw CannotOpenFileError({TSysOp::Read, Path, fileio::NotOpenCode()});
  size_t got = 0;
  while (got < n) {
    size_t part = 0;
    const TSysError error =
        fileio::ReadSome(Handle.Get(), dst + got, std::min(n - got, detail::kReadStep), &part);
    if (!error.Ok()) throw CannotOpenFileError(WithPath(error, Path));
    if (part == 0) break;
    got += part;
  }
  return got;
}

void TInFile::Seek(uint64_t offset) {
  const TSysError error = Handle.Valid() ? fileio::SeekTo(Handle.Get(), offset)
                                         : TSysError{TSysOp::Seek, Path, fileio::NotOpenCode()};
  if (!error.Ok()) throw CannotOpenFileError(WithPath(error, Path));
}

void TOutFile::Open(const std::filesystem::path& path, bool createNew) {
  Handle.Close();
  Buf.clear();
  Path = path;
  Check(fileio::OpenForWriting(path, createNew, &Handle));
  Buf.reserve(kOutBufferSize);
}

void TOutFile::Create(const std::filesystem::path& path) { Open(path, false); }

void TOutFile::CreateNew(const std::filesystem::path& path) { Open(path, true); }

TAttributeCopy TOutFile::CopyAttributesFrom(const std::filesystem::path& from) {
  TAttributeCopy copy;
  if (!Handle.Valid()) {
    copy.Error = {TSysOp::Permissions, Path, fileio::NotOpenCode()};
    return copy;
  }
  copy = fileio::CopyAttributes(from, Handle.Get());
  copy.Error = WithPath(std::move(copy.Error), from);
  return copy;
}

TSysError TOutFile::Drain() {
  const TSysError error = fileio::WriteAll(Handle.Get(), Buf.data(), Buf.size());
  Buf.clear();
  return error;
}

void TOutFile::Check(TSysError error) const {
  if (!error.Ok()) throw SystemIoError(WithPath(std::move(error), Path));
}

void TOutFile::Write(std::string_view bytes) {
  if (!Handle.Valid()) Check({TSysOp::Write, Path, fileio::NotOpenCode()});
  if (Buf.size() + bytes.size() > kOutBufferSize) Check(Drain());
  if (bytes.size() >= kOutBufferSize) {
    // One large piece goes out at once, without a copy into the buffer.
    Check(fileio::WriteAll(Handle.Get(), bytes.data(), bytes.size()));
    return;
  }
  Buf.append(bytes);
}

void TOutFile::Flush(bool toDisk) {
  if (!Handle.Valid()) Check({TSysOp::Sync, Path, fileio::NotOpenCode()});
  Check(Drain());
  if (toDisk) Check(fileio::SyncToDisk(Handle.Get()));
}

void TOutFile::Close() {
  if (!Handle.Valid()) return;
  TSysError error = Drain();
  // Closed whether or not the last bytes went out: a failed file is not written on.
  const int closed = Handle.Close();
  if (error.Ok() && closed != 0) error = TSysError{TSysOp::Close, Path, closed};
  Check(std::move(error));
}

std::filesystem::path PartName(const std::filesystem::path& to) {
  std::filesystem::path part = to;
  part += ".part";
  return part;
}

TSwapHold::~TSwapHold() { Release(); }

}  // namespace cm
