// The texts users see for failed file operations, from errno values and Windows codes.
#include <gtest/gtest.h>

#include <cerrno>

#include "env/UserError.h"

namespace cm {
namespace {

TEST(UserError, ErrnoValuesGiveTheirTexts) {
  const struct {
    int err;
    const char* text;
  } cases[] = {
      {ENOENT, "The specified file was not found"},
      {ENOTDIR, "Invalid file name - %s"},
      {ENAMETOOLONG, "Invalid file name - %s"},
      {EMFILE, "Too many open files"},
      {EACCES, "File access denied"},
      {EPERM, "File access denied"},
      // A disk error shares its number with the Windows "access denied": it must not read so.
      {EIO, "I/O error 5"},
      {EINTR, "I/O error 4"},
      {ENOSPC, "I/O error 28"},
      {EROFS, "I/O error 30"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SystemIoError(ErrnoToSystemCode(c.err)).Text(), c.text) << "errno " << c.err;
  }
}

TEST(UserError, WindowsCodesGiveTheirTexts) {
  EXPECT_EQ(SystemIoError(2).Text(), "The specified file was not found");
  EXPECT_EQ(SystemIoError(5).Text(), "File access denied");
  EXPECT_EQ(SystemIoError(32).Text(), "I/O error 32");
}

}  // namespace
}  // namespace cm
