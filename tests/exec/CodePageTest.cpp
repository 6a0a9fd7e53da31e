// Code-page decoding of a child's output, the same on every platform (iconv on POSIX, the
// system's conversion on Windows).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "env/UserError.h"
#include "exec/ConsoleRunner.h"

namespace cm {
namespace {

// Each code page gets bytes whose UTF-8 form is known. The UTF-16 cases give an explicit length
// because they hold zero bytes, at which a plain literal would be cut short. 3D D8 00 DE under
// 1200 reads low byte first as the surrogate pair D83D DE00, which is the single character
// U+1F600, so four UTF-8 bytes come out. A leading UTF-8 byte order mark is kept, not stripped.
TEST(CodePageToText, DecodesEachCodePage) {
  struct Case {
    std::string bytes;
    int32_t codePage;
    std::string text;
  } cases[] = {
      {"\x81", 850, "\xC3\xBC"},
      {"abc\xE1\xFF", 850, "abc\xC3\x9F\xC2\xA0"},
      {std::string("a\0\xFC\0", 4), 1200, "a\xC3\xBC"},
      {std::string("\0a\0\xFC", 4), 1201, "a\xC3\xBC"},
      {std::string("\x3D\xD8\x00\xDE", 4), 1200, "\xF0\x9F\x98\x80"},
      {"\xEF\xBB\xBFgr\xC3\xBC\xC3\x9F", 65001, "\xEF\xBB\xBFgr\xC3\xBC\xC3\x9F"},
      {"\xF0\x9F\x98\x80", 65001, "\xF0\x9F\x98\x80"},
      {"+AKQ-a", 65000,
       "\xC2\xA4"
       "a"},
      {"\x80", 1252, "\xE2\x82\xAC"},
      {"\xE9", 28591, "\xC3\xA9"},
      {"\xC1", 20866, "\xD0\xB0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codePage);
    EXPECT_EQ(CodePageToText(c.bytes, c.codePage), c.text);
  }
}

// Malformed means more than a stray byte: a sequence cut off at the end, an overlong form (C0 AF),
// an encoded surrogate (ED A0 80) and a value above U+10FFFF (F4 90 80 80) must all throw.
TEST(CodePageToText, RejectsMalformedUtf8AndUnknownCodePages) {
  struct Case {
    std::string bytes;
    int32_t codePage;
    const char* error;
  } cases[] = {
      {"a\xC3(", 65001,
       "No mapping for the Unicode character exists in the target multi-byte code page"},
      {"\xC3", 65001,
       "No mapping for the Unicode character exists in the target multi-byte code page"},
      {"\xC0\xAF", 65001,
       "No mapping for the Unicode character exists in the target multi-byte code page"},
      {"\xED\xA0\x80", 65001,
       "No mapping for the Unicode character exists in the target multi-byte code page"},
      {"\xF4\x90\x80\x80", 65001,
       "No mapping for the Unicode character exists in the target multi-byte code page"},
      {"\xFF", 65001,
       "No mapping for the Unicode character exists in the target multi-byte code page"},
      {"a", 12345, "Invalid code page"},
#ifndef _WIN32
      {"a", 0, "Invalid code page"},  // Windows reads 0 as its ANSI code page
#endif
      {"a", -850, "Invalid code page"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codePage);
    try {
      CodePageToText(c.bytes, c.codePage);
      // Without this a call that returns normally would pass unnoticed; it is non-fatal, so the
      // remaining cases still run.
      ADD_FAILURE() << "no error";
    } catch (const TUserError& e) {
      EXPECT_EQ(e.Key, c.error);
    }
  }
}

// 12345 is refused for the input "a" above, so empty input has to return before the code page is
// judged.
TEST(CodePageToText, EmptyInputNeedsNoCodePage) {
  for (int32_t cp : {12345, 0, 65001, 850}) EXPECT_EQ(CodePageToText("", cp), "");
}

}  // namespace
}  // namespace cm
