// Internal to the file layer: fills a byte buffer from an open file, whatever reads it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <new>

#include "os/FileSys.h"

namespace cm::detail {

// Bytes asked for per read call: large enough that the calls cost nothing, small enough for
// the size limits of read() and ReadFile.
constexpr size_t kReadStep = size_t{16} << 20;

// Reads a file that measured expectedSize bytes when it was opened into *out, calling
// read(dst, room, &got) until it reports the end (got == 0). read returns 0 or an error code;
// that code is returned (and *out left alone) on failure. A file that grew meanwhile is read
// on to its new end, one that shrank gives what was there: every byte read is kept and nothing
// past the end is made up. Throws std::bad_alloc when there is no memory.
template <typename ReadFn>
int FillByteBuffer(uint64_t expectedSize, TByteBuffer* out, ReadFn read) {
  if (expectedSize >= SIZE_MAX) throw std::bad_alloc();
  // One spare byte: the read that sees the end of an unchanged file lands in this buffer too,
  // so no second buffer and no copy is needed.
  TByteBuffer buf(static_cast<size_t>(expectedSize) + 1);
  size_t got = 0;
  for (;;) {
    if (got == buf.Capacity()) buf.Reserve(got + got / 2 + kReadStep);  // it grew meanwhile
    size_t n = 0;
    if (int err = read(buf.Data() + got, std::min(buf.Capacity() - got, kReadStep), &n)) return err;
    if (n == 0) break;
    got += n;
    buf.SetSize(got);
  }
  *out = std::move(buf);
  return 0;
}

}  // namespace cm::detail
