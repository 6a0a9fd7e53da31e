// Command-line splitting, line splitting and code-page decoding of the console runner.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "env/UserError.h"
#include "exec/ConsoleRunner.h"

namespace cm {
namespace {

using Args = std::vector<std::string>;

// The rows turn on one rule: 2n backslashes before a quote leave n and the quote opens or closes
// quoting, while 2n+1 leave n and a literal quote. So three backslashes and a quote come out as
// one backslash and a quote. The first word, the program name, is split differently: there a
// backslash never escapes the quote after it.
TEST(SplitCommandLine, FollowsTheMicrosoftRuntimeRules) {
  struct Case {
    const char* line;
    // Blank input must give an empty list, not a list holding one empty string; only a quoted pair
    // yields an empty argument.
    Args args;
  } cases[] = {
      {R"(gpg --output "C:\a b\dec.tmp" --status-fd 1 -d "x")",
       {"gpg", "--output", R"(C:\a b\dec.tmp)", "--status-fd", "1", "-d", "x"}},
      {"", {}},
      {" \t ", {}},
      {"  p\ta \t b  ", {"p", "a", "b"}},
      {R"(p a\b c\\d)", {"p", R"(a\b)", R"(c\\d)"}},  // backslashes alone are literal
      {R"(p a\"b)", {"p", R"(a"b)"}},                 // 1 backslash + quote
      {R"(p a\\"b c")", {"p", R"(a\b c)"}},           // 2 backslashes + quote toggles
      {R"(p a\\\"b)", {"p", R"(a\"b)"}},              // 3 backslashes + quote
      {R"(p a\\\\"b")", {"p", R"(a\\b)"}},            // 4 backslashes + quote
      {R"(p "dir\\" x)", {"p", R"(dir\)", "x"}},      // trailing backslash in quotes
      {R"(p "dir\" x)", {"p", R"(dir" x)"}},          // escaped quote runs on to the end
      {R"(p "" x "")", {"p", "", "x", ""}},           // empty arguments
      {R"(p "a""b")", {"p", R"(a"b)"}},               // "" inside quotes
      {R"(p "a"""b")", {"p", R"(a"b)"}},
      {R"(p a"b c"d)", {"p", "ab cd"}},
      {R"(p "open end)", {"p", "open end"}},
      {R"(p x\)", {"p", R"(x\)"}},  // trailing backslash
      {R"("C:\Program Files\x.exe" y)", {R"(C:\Program Files\x.exe)", "y"}},
      {R"(C:\dir\"x y"z w)", {R"(C:\dir\x yz)", "w"}},  // program name: no escapes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(SplitCommandLine(c.line), c.args);
  }
  // The line ends at a zero byte, as a C string would.
  EXPECT_EQ(SplitCommandLine(std::string("p a\0b c", 8)), (Args{"p", "a"}));
}

// A file name the user gives reaches the child as exactly one argument, whatever it holds.
TEST(QuoteArgument, ComesBackWholeThroughTheSplit) {
  // Each value breaks a naive quoting: an empty one would vanish, blanks would split it, and
  // backslashes before a quote, its own or the closing one, would be halved unless doubled.
  const std::vector<std::string> args = {"",           "plain",   "two words", "tab\there",
                                         "say \"hi\"", "trail\\", "a\\\\\"b",  "\\\\server\\x y\\",
                                         "-o x",       "\"",      "\\\"",      "\"\""};
  for (const std::string& arg : args) {
    SCOPED_TRACE(arg);
    // The value sits after gpg because the first word has its own rules. The trailing word shows
    // that the argument ended: a closing quote that was missing or escaped would swallow it.
    EXPECT_EQ(SplitCommandLine("gpg --import -- " + QuoteArgument(arg) + " next"),
              (std::vector<std::string>{"gpg", "--import", "--", arg, "next"}));
  }
}

// CR LF is one break, but LF CR is two, hence the empty line between a and b. A break ends a line
// rather than starting another, so text ending in one gets no extra empty line.
TEST(SplitTextLines, SplitsAtEveryLineBreakKind) {
  struct Case {
    const char* text;
    Args lines;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\r\nb\rc\nd", {"a", "b", "c", "d"}},
      {"a\r\n\r\n", {"a", ""}},
      {"\n", {""}},
      {"a\n\rb", {"a", "", "b"}},
      {"a\r\r\n", {"a", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SplitTextLines(c.text), c.lines);
  }
}

TEST(CodePageToText, DecodesEachCodePage) {
  struct Case {
    // A std::string with an explicit length, because the UTF-16 rows hold zero bytes at which a C
    // string would stop.
    std::string bytes;
    int32_t codePage;
    // Expected UTF-8. The units D83D DE00, low byte first under 1200, are a surrogate pair and
    // must become one four-byte sequence, not two of three bytes. A leading byte order mark is
    // kept.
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

// Malformed UTF-8 must throw instead of being replaced or dropped: a lead byte without its
// continuation, a cut-off sequence, an overlong form, an encoded surrogate, a value above U+10FFFF
// and a byte that never occurs.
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
      // Reached only when nothing was thrown; it records the failure without leaving the loop, so
      // the remaining rows still run.
      ADD_FAILURE() << "no error";
    } catch (const TUserError& e) {
      EXPECT_EQ(e.Key, c.error);
    }
  }
}

// 12345 is rejected for "a" in the test above, yet must pass here: empty input returns an empty
// string whatever the page, without an error.
TEST(CodePageToText, EmptyInputNeedsNoCodePage) {
  for (int32_t cp : {12345, 0, 65001, 850}) EXPECT_EQ(CodePageToText("", cp), "");
}

}  // namespace
}  // namespace cm
