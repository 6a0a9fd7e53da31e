// Control characters from a message are shown escaped; letters in any script stay.
#include <gtest/gtest.h>

#include "env/ShownText.h"

namespace cm {
namespace {

// Well-formed UTF-8 passes through, except that a C1 control in it becomes one escape: C2 9B is
// shown as \x9B. Bytes that form no valid sequence are escaped one by one.
TEST(ShownText, ControlsAreEscapedAndLettersKept) {
  // The row with NUL passes its length, 7, because the literal would otherwise end there. Some
  // literals are split so that a hex escape does not swallow the letters after it.
  const struct {
    const char* Name;
    std::string In, Out;
  } cases[] = {
      {"plain", "Meeting at noon", "Meeting at noon"},
      {"terminal title and clear", "a\x1b]0;owned\x07\x1b[2Jb", "a\\x1B]0;owned\\x07\\x1B[2Jb"},
      {"line ends, NUL and DEL", std::string("x\r\ny\0z\x7F", 7), "x\\x0D\\x0Ay\\x00z\\x7F"},
      {"TAB stays a blank", "a\tb", "a\tb"},
      {"letters beyond ASCII",
       "Gr\xC3\xBC\xC3\x9F"
       "e \xE2\x82\xAC \xF0\x9F\x93\xA7",
       "Gr\xC3\xBC\xC3\x9F"
       "e \xE2\x82\xAC \xF0\x9F\x93\xA7"},
      {"C1 control in UTF-8 (CSI)",
       "a\xC2\x9B"
       "2Jb",
       "a\\x9B2Jb"},
      {"raw C1 byte",
       "a\x9B"
       "2Jb",
       "a\\x9B2Jb"},
      {"Latin-1 letter, not UTF-8", "Caf\xE9", "Caf\\xE9"},
      {"overlong ESC", "\xC0\x9B", "\\xC0\\x9B"},
      {"cut sequence at the end", "ok\xE2\x82", "ok\\xE2\\x82"},
      {"surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(ControlsEscaped(c.In), c.Out) << c.Name;
}

}  // namespace
}  // namespace cm
