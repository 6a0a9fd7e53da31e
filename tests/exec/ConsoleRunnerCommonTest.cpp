// Command-line splitting and line splitting of the console runner.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exec/ConsoleRunner.h"

namespace cm {
namespace {

using Args = std::vector<std::string>;

TEST(SplitCommandLine, FollowsTheMicrosoftRuntimeRules) {
  struct Case {
    const char* line;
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
  const std::vector<std::string> args = {"",           "plain",   "two words", "tab\there",
                                         "say \"hi\"", "trail\\", "a\\\\\"b",  "\\\\server\\x y\\",
                                         "-o x",       "\"",      "\\\"",      "\"\""};
  for (const std::string& arg : args) {
    SCOPED_TRACE(arg);
    EXPECT_EQ(SplitCommandLine("gpg --import -- " + QuoteArgument(arg) + " next"),
              (std::vector<std::string>{"gpg", "--import", "--", arg, "next"}));
  }
}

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

}  // namespace
}  // namespace cm
