// The file layer's failures raised as the user's error texts: a reader's as "Cannot open file",
// a writer's and a working file's through the I/O table.
#include "env/UserFiles.h"

#include <utility>

namespace cm {
namespace {

void RaiseOpenError(TSysError error) {
  if (!error.Ok()) throw CannotOpenFileError(error);
}

void RaiseIoError(TSysError error) {
  if (!error.Ok()) throw SystemIoError(error);
}

}  // namespace

TByteBuffer ReadWholeFileBuffer(const std::filesystem::path& path, TFileStamp* stamp) {
  TByteBuffer bytes;
  RaiseOpenError(ReadWholeFile(path, &bytes, stamp));
  return bytes;
}

std::string ReadWorkFile(const std::filesystem::path& path) {
  TByteBuffer bytes;
  RaiseIoError(ReadWholeFile(path, &bytes));
  return std::string(bytes.View());
}

void TInFile::Open(const std::filesystem::path& path) { RaiseOpenError(File.Open(path)); }

size_t TInFile::Read(char* dst, size_t n) {
  TSysResult<size_t> got = File.Read(dst, n);
  RaiseOpenError(std::move(got.Error));
  return got.Value;
}

void TInFile::Seek(uint64_t offset) { RaiseOpenError(File.Seek(offset)); }

void TOutFile::Create(const std::filesystem::path& path) { RaiseIoError(File.Create(path)); }

void TOutFile::CreateNew(const std::filesystem::path& path) { RaiseIoError(File.CreateNew(path)); }

void TOutFile::OpenToAppend(const std::filesystem::path& path) {
  RaiseIoError(File.OpenToAppend(path));
}

void TOutFile::Write(std::string_view bytes) { RaiseIoError(File.Write(bytes)); }

void TOutFile::Flush(bool toDisk) { RaiseIoError(File.Flush(toDisk)); }

void TOutFile::Close() { RaiseIoError(File.Close()); }

}  // namespace cm
