// Tests of JoinPath, CutNumberField and the embedded name from gpg's status lines.
#include "repair/GpgStatus.h"

#include <gtest/gtest.h>

namespace cm {
namespace {

TEST(JoinPath, Table) {
  struct {
    std::string Folder, Name, Expected;
  } cases[] = {
      {"/t/", "x", "/t/x"}, {"/t", "x", "/t/x"}, {"", "x", "x"}, {"/t/", "", "/t/"},
      {"", "", ""},         {"/", "x", "/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinPath(c.Folder, c.Name), c.Expected) << c.Folder;
}

TEST(CutNumberField, Table) {
  struct {
    std::string Text;
    int64_t Value;
    std::string Rest;
  } cases[] = {
      {"62 0 letter.txt", 62, "0 letter.txt"},
      {"  \t12 rest", 12, "rest"},
      {"abc def", -1, "def"},
      {"42", 42, ""},
      {"", -1, ""},
      {"-7 x", -7, "x"},
      {"$1F x", 31, "x"},
      {"0x10 x", 16, "x"},
      {"99999999999999999999 x", -1, "x"},
      {"1  two", 1, " two"},
  };
  for (const auto& c : cases) {
    std::string t = c.Text;
    EXPECT_EQ(CutNumberField(t, ' ', -1), c.Value) << c.Text;
    EXPECT_EQ(t, c.Rest) << c.Text;
  }
  EXPECT_EQ(ReplaceChar("a%b%", '%', ' '), "a b ");
}

std::vector<std::string> Status(const std::string& plaintextFields, bool followed = true) {
  std::vector<std::string> s = {"[GNUPG:] ENC_TO 0123 18 0", "[GNUPG:] DECRYPTION_OKAY",
                                "[GNUPG:] PLAINTEXT " + plaintextFields};
  if (followed) s.push_back("[GNUPG:] PLAINTEXT_LENGTH 12");
  return s;
}

TEST(EmbeddedName, Table) {
  struct {
    const char* Why;
    std::vector<std::string> Lines;
    std::string Expected;
  } cases[] = {
      {"plain name", Status("62 0 letter.txt"), "letter.txt"},
      {"[ in the name cuts before the byte in front of it", Status("62 0 report[1].txt"),
       "repor"},
      {"backslash folders", Status("62 0 ..\\..\\x.txt"), "x.txt"},
      {"drive", Status("62 0 C:\\x.txt"), "x.txt"},
      {"slash folders", Status("62 0 a/b"), "b"},
      {"last status line", Status("62 0 letter.txt", false), ""},
      {"no name field", Status("62 1700000000"), ""},
      {"no PLAINTEXT line", {"[GNUPG:] DECRYPTION_OKAY", "[GNUPG:] END_DECRYPTION"}, ""},
      {"dec.tmp stays a name (the run sees it is the same file)", Status("62 0 DEC.tmp"),
       "DEC.tmp"},
      {"%20 decoded", Status("62 0 my%20file.txt"), "my file.txt"},
      {"% without two hex digits is a blank", Status("62 0 50%off%4.txt"), "50 off 4.txt"},
      {"%25 is a percent sign", Status("62 0 100%25.txt"), "100%.txt"},
      {"escaped slash is a folder part", Status("62 0 a%2Fb.txt"), "b.txt"},
      {"double quote refused", Status("62 0 a\"b.txt"), ""},
      {"enc.tmp in any case is no name", Status("62 0 Enc.TMP"), ""},
      {"control byte refused", Status("62 0 a\x01.txt"), ""},
      {"decoded LF refused", Status("62 0 a%0Ab.txt"), ""},
      {"raw bytes >= 0x80 kept", Status("62 0 \xC3\xA4rger.txt"), "\xC3\xA4rger.txt"},
      {"device name with extension", Status("62 0 CON.txt"), ""},
      {"device name", Status("62 0 lpt3"), ""},
      {"com0 is no device", Status("62 0 com0"), "com0"},
      {"trailing dot", Status("62 0 x."), ""},
      {"dots only", Status("62 0 a/.."), ""},
      {"pipe", Status("62 0 a|b"), ""},
      {"star and question mark", Status("62 0 *?"), ""},
      {"folder only", Status("62 0 dir/"), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(EmbeddedName(c.Lines), c.Expected) << c.Why;
}

TEST(IsRefusedFileName, TrailingBlankAndDeviceWithBlank) {
  EXPECT_TRUE(IsRefusedFileName("x "));
  EXPECT_TRUE(IsRefusedFileName("nul .txt"));
  EXPECT_TRUE(IsRefusedFileName(""));
  EXPECT_FALSE(IsRefusedFileName("console.txt"));
}

}  // namespace
}  // namespace cm
