// Tests of the byte buffer and of filling it from a file that changes size while it is read.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "os/ByteBufferFill.h"
#include "os/FileSys.h"

namespace cm {
namespace {

// 7 and 26 share no factor, so 26 neighbouring bytes are all different: "ahovc..." for k = 0, 1,
// 2, 3, 4. A piece copied to a wrong offset therefore shows, unless it is off by a multiple of 26.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t k = 0; k < n; ++k) s[k] = static_cast<char>('a' + k * 7 % 26);
  return s;
}

struct FillCase {
  const char* Name;
  uint64_t Measured;  // the size seen when the file was opened
  size_t Actual;      // the bytes that are there when it is read
  size_t PerCall;     // most bytes one read call gives
};

TEST(FillByteBuffer, KeepsExactlyTheBytesThatWereThere) {
  // Cases built from the step itself cross its border whatever its value is.
  const size_t step = detail::kReadStep;
  const std::vector<FillCase> cases = {
      {"empty", 0, 0, SIZE_MAX},
      {"unchanged", 1000, 1000, SIZE_MAX},
      {"unchanged, short reads", 1000, 1000, 7},
      {"unchanged, more than one step", step + 5, step + 5, SIZE_MAX},
      {"grew by one byte (the spare one)", 1000, 1001, SIZE_MAX},
      {"grew by two bytes", 1000, 1002, SIZE_MAX},
      {"grew a lot", 10, step * 2 + 3, SIZE_MAX},
      {"measured 0 but has bytes", 0, 5000, 300},
      {"shrank", 5000, 10, SIZE_MAX},
      {"shrank to nothing", 5000, 0, SIZE_MAX},
  };
  for (const FillCase& c : cases) {
    const std::string data = Pattern(c.Actual);
    size_t at = 0;
    TByteBuffer out;
    // The reader gives at most PerCall bytes and reports 0 bytes with return value 0 once the data
    // is used up; that is how the end of the file looks to the fill loop.
    int rc = detail::FillByteBuffer(c.Measured, &out, [&](char* dst, size_t room, size_t* got) {
      *got = std::min({room, c.PerCall, data.size() - at});
      std::memcpy(dst, data.data() + at, *got);
      at += *got;
      return 0;
    });
    ASSERT_EQ(rc, 0) << c.Name;
    EXPECT_EQ(out.Size(), data.size()) << c.Name;
    EXPECT_TRUE(out.View() == data) << c.Name;
    // Only the size must match exactly; spare room behind the bytes is allowed.
    EXPECT_GE(out.Capacity(), out.Size()) << c.Name;
  }
}

TEST(FillByteBuffer, ReadErrorIsReturnedAndLeavesTheTargetAlone) {
  TByteBuffer out(4);
  std::memcpy(out.Data(), "keep", 4);
  out.SetSize(4);
  int calls = 0;
  int rc = detail::FillByteBuffer(100, &out, [&](char* dst, size_t, size_t* got) {
    // The first call delivers 10 of the 100 bytes and the second fails, so there is a partial
    // result that must not reach the target.
    if (++calls == 2) return 5;
    std::memset(dst, 'x', 10);
    *got = 10;
    return 0;
  });
  EXPECT_EQ(rc, 5);
  EXPECT_EQ(out.View(), "keep");
}

TEST(ByteBuffer, ReserveKeepsTheBytesAndMoveLeavesTheSourceEmpty) {
  TByteBuffer a(3);
  std::memcpy(a.Data(), "abc", 3);
  a.SetSize(3);
  // Growing from 3 bytes to 8 MiB needs new memory, so the old bytes have to be carried over.
  a.Reserve(size_t{8} << 20);
  EXPECT_GE(a.Capacity(), size_t{8} << 20);
  EXPECT_EQ(a.View(), "abc");
  TByteBuffer b(std::move(a));
  EXPECT_EQ(b.View(), "abc");
  EXPECT_EQ(a.Data(), nullptr);  // NOLINT(bugprone-use-after-move): the moved-from state
  EXPECT_EQ(a.Capacity(), 0u);
  // Assigning to a moved-from buffer makes it usable again.
  a = std::move(b);
  EXPECT_EQ(a.View(), "abc");
  a.Reset();
  EXPECT_EQ(a.Size(), 0u);
  EXPECT_EQ(a.Data(), nullptr);
}

}  // namespace
}  // namespace cm
