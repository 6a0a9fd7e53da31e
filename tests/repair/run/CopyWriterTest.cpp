// Tests of the copy writer's pieces that decide bytes: a new armour in its old section's place,
// and the stretches copied between sections with the start of a mail caught on the way.
#include <gtest/gtest.h>

#include <string>

#include "TestFiles.h"
#include "env/UserError.h"
#include "repair/run/CopyWriter.h"

namespace cm {
namespace {

const std::string kGpgArmour =
    "-----BEGIN PGP MESSAGE-----\n\nhQEMA\r\n=abcd\n-----END PGP MESSAGE-----\n";

TEST(ArmourInPlace, TheNewArmourTakesTheOldSectionsLineEndsAndWhatFollowedItsEnd) {
  struct Case {
    const char* Name;
    std::string Old, Armour, Expected;
  } cases[] = {
      {"CR LF lines", "-----BEGIN PGP MESSAGE-----\r\nold\r\n-----END PGP MESSAGE-----\r\n",
       kGpgArmour,
       "-----BEGIN PGP MESSAGE-----\r\n\r\nhQEMA\r\n=abcd\r\n-----END PGP MESSAGE-----\r\n"},
      {"LF lines, blank lines around gpg's armour left out",
       "-----BEGIN PGP MESSAGE-----\nold\n-----END PGP MESSAGE-----\n", "\n\n" + kGpgArmour + "\n",
       "-----BEGIN PGP MESSAGE-----\n\nhQEMA\n=abcd\n-----END PGP MESSAGE-----\n"},
      {"lone CR lines", "-----BEGIN PGP MESSAGE-----\rold\r-----END PGP MESSAGE-----\r", kGpgArmour,
       "-----BEGIN PGP MESSAGE-----\r\rhQEMA\r=abcd\r-----END PGP MESSAGE-----\r"},
      {"text after the END marker stays after the new one",
       "-----BEGIN PGP MESSAGE-----\nold\n  -----END PGP MESSAGE-----</pre>\n", kGpgArmour,
       "-----BEGIN PGP MESSAGE-----\n\nhQEMA\n=abcd\n-----END PGP MESSAGE-----</pre>\n"},
      {"the file's last line without a line end",
       "-----BEGIN PGP MESSAGE-----\r\nold\r\n-----END PGP MESSAGE-----", kGpgArmour,
       "-----BEGIN PGP MESSAGE-----\r\n\r\nhQEMA\r\n=abcd\r\n-----END PGP MESSAGE-----"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(ArmourInPlace(c.Armour, TArmourPlace(c.Old)), c.Expected);
  }
}

TEST(CopyStretch, CopiesUpToTheOffsetAndCatchesTheBytesAskedFor) {
  test::TScratchDir dir("cmcopy-");
  const std::string bytes = "0123456789abcdefghij";
  test::WriteBytes(dir / "in", bytes);
  TInFile in;
  in.Open(dir / "in");
  TOutFile out;
  out.Create(dir / "out");
  std::string buffer(3, '\0');  // smaller than a stretch: the pieces must join up
  std::string tap;
  uint64_t pos = 0;
  CopyStretch(in, &pos, 12, &out, buffer, &tap, 5, 9);
  EXPECT_EQ(pos, 12u);
  EXPECT_EQ(tap, "5678");
  CopyStretch(in, &pos, 15, nullptr, buffer);  // read past, not copied
  CopyStretch(in, &pos, 20, &out, buffer);
  out.Close();
  EXPECT_EQ(test::ReadBytes(dir / "out"), "0123456789abfghij");
  // A file that ends before the offset is no longer the one scanned.
  EXPECT_THROW(CopyStretch(in, &pos, 25, nullptr, buffer), TUserError);
}

}  // namespace
}  // namespace cm
