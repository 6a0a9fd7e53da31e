// Byte buffer of the file layer: ownership, growth and the heap fallback (pages: per platform).
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "os/FileSys.h"

namespace cm {

TByteBuffer::TByteBuffer(size_t capacity) {
  size_t bytes = capacity > 0 ? capacity : 1;
  if (char* p = AllocatePages(&bytes)) {
    Ptr = p;
    Room = bytes;
    Paged = true;
    return;
  }
  Ptr = static_cast<char*>(std::malloc(capacity > 0 ? capacity : 1));
  if (!Ptr) throw std::bad_alloc();
  Room = capacity;
}

TByteBuffer::~TByteBuffer() { Reset(); }

TByteBuffer::TByteBuffer(TByteBuffer&& other) noexcept
    : Ptr(std::exchange(other.Ptr, nullptr)),
      Length(std::exchange(other.Length, 0)),
      Room(std::exchange(other.Room, 0)),
      Paged(std::exchange(other.Paged, false)) {}

TByteBuffer& TByteBuffer::operator=(TByteBuffer&& other) noexcept {
  if (this != &other) {
    Reset();
    Ptr = std::exchange(other.Ptr, nullptr);
    Length = std::exchange(other.Length, 0);
    Room = std::exchange(other.Room, 0);
    Paged = std::exchange(other.Paged, false);
  }
  return *this;
}

void TByteBuffer::Reserve(size_t capacity) {
  if (capacity <= Room) return;
  // A copy, not an in-place growth: this happens only when a file grew while it was read.
  TByteBuffer bigger(capacity);
  if (Length) std::memcpy(bigger.Ptr, Ptr, Length);
  bigger.Length = Length;
  *this = std::move(bigger);
}

void TByteBuffer::Reset() {
  if (Ptr) {
    if (Paged)
      FreePages(Ptr, Room);
    else
      std::free(Ptr);
  }
  Ptr = nullptr;
  Length = 0;
  Room = 0;
  Paged = false;
}

}  // namespace cm
