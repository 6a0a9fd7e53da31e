// The texts users see for failed file operations, from the platform's own codes.
#include <gtest/gtest.h>

#include <cerrno>

#include "env/UserError.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace cm {
namespace {

std::string TextOf(int code) { return SystemIoError(TSysError{TSysOp::Write, {}, code}).Text(); }

#ifndef _WIN32
// The text shown names the operation, the file and the system's message, once: a text that
// names its file already stays as it is.
TEST(UserError, ShownTextNamesTheOperationTheFileAndTheReason) {
  const struct {
    TSysError Failed;
    const char* Shown;
  } cases[] = {
      {{TSysOp::Write, "/m/.Inbox.tmp", ENOSPC},
       "I/O error 28 while writing \"/m/.Inbox.tmp\": No space left on device"},
      {{TSysOp::Close, "/m/.Inbox.tmp", EIO},
       "I/O error 5 while writing \"/m/.Inbox.tmp\": Input/output error"},
      {{TSysOp::Sync, "/m", EIO}, "I/O error 5 while saving \"/m\" to the disk: Input/output error"},
      {{TSysOp::Rename, "/m/Inbox", EBUSY},
       "I/O error 16 while renaming \"/m/Inbox\": Device or resource busy"},
      {{TSysOp::Create, "/m/x/enc.tmp", EACCES},
       "File access denied while creating \"/m/x/enc.tmp\": Permission denied"},
      {{TSysOp::Write, {}, EACCES}, "File access denied (Permission denied)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ShownErrorText(SystemIoError(c.Failed)), c.Shown) << c.Failed.Path;
  EXPECT_EQ(ShownErrorText(CannotOpenFileError({TSysOp::Open, "/m/Inbox", EACCES})),
            "Cannot open file \"/m/Inbox\". Permission denied");
  EXPECT_EQ(ShownErrorText(TUserError("I/O error %d", 32)), "I/O error 32");
}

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
  for (const auto& c : cases) EXPECT_EQ(TextOf(c.err), c.text) << "errno " << c.err;
}
#else
TEST(UserError, WindowsCodesGiveTheirTexts) {
  EXPECT_EQ(TextOf(2), "The specified file was not found");
  EXPECT_EQ(TextOf(5), "File access denied");
  EXPECT_EQ(TextOf(32), "I/O error 32");
}
#endif

TEST(UserError, TheErrorKeepsTheFailedCall) {
  const TSysError failed{TSysOp::Create, "/m/.Inbox.tmp", ENOENT};
  const TUserError e = SystemIoError(failed);
  EXPECT_EQ(e.System.Op, TSysOp::Create);
  EXPECT_EQ(e.System.Path, "/m/.Inbox.tmp");
  EXPECT_EQ(e.System.Code, ENOENT);
  EXPECT_EQ(CannotOpenFileError(failed).Text().rfind("Cannot open file \"/m/.Inbox.tmp\". ", 0),
            0u);
}

}  // namespace
}  // namespace cm
