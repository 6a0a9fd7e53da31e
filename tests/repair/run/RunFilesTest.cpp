// Tests of the run's working files: what a leftover under the backup's working name is to the
// mail file, the names beside it, and what giving up the run's files removes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "TestFiles.h"
#include "repair/RepairRun.h"
#include "repair/run/RunFiles.h"

namespace cm {
namespace {

using test::Exists;
using test::WriteBytes;

std::string Armour(const std::string& body) {
  return "-----BEGIN PGP MESSAGE-----\n\n" + body + "\n-----END PGP MESSAGE-----\n";
}

const std::string kMail = "From a\nSubject: one\n\n" + Armour("old1") + "text\n" + Armour("old2");
const std::string kRepaired =
    "From a\nSubject: one\n\n" + Armour("a longer new one") + "text\n" + Armour("new2");

TEST(CompareLeftover, TellsTheOldMailFileFromACopyAndFromAnythingElse) {
  struct Case {
    const char* Name;
    std::string Leftover, MailFile;
    TLeftover Expected;
  } cases[] = {
      {"the mail file as it is", kMail, kMail, TLeftover::CopyOfMailFile},
      {"the mail file before new mail", kMail, kMail + "From b\n\nhi\n", TLeftover::CopyOfMailFile},
      {"what a repair moved away", kMail, kRepaired, TLeftover::OldMailFile},
      {"moved away, then a new mail", kMail, kRepaired + "From b\n\nhi\n", TLeftover::OldMailFile},
      {"moved away, then bytes that are no mail", kMail, kRepaired + "junk\n", TLeftover::Unknown},
      {"other bytes between the sections", kMail,
       "From a\nSubject: two\n\n" + Armour("x") + "text\n" + Armour("y"), TLeftover::Unknown},
      {"fewer sections in the mail file", kMail, "From a\nSubject: one\n\n" + Armour("x"),
       TLeftover::Unknown},
      {"no section in the leftover", "From a\n\nplain\n", "From a\n\nother\n", TLeftover::Unknown},
  };
  test::TScratchDir dir("cmleft-");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    WriteBytes(dir / "left", c.Leftover);
    WriteBytes(dir / "mail", c.MailFile);
    EXPECT_EQ(CompareLeftover(dir / "left", dir / "mail"), c.Expected);
  }
}

TEST(RunFileNames, HiddenBesideTheMailFileAndNoEarlierBackupReplaced) {
  test::TScratchDir dir("cmnames-");
  const std::string mail = dir / "Inbox";
  EXPECT_EQ(BackupName(mail), dir / ".Inbox.bak");
  EXPECT_EQ(WorkingCopyName(mail), dir / ".Inbox.tmp");
  const std::string bak = BackupName(mail);
  EXPECT_EQ(FreeBackupName(bak), bak);
  WriteBytes(bak, "first");
  WriteBytes(bak + ".2", "second");
  EXPECT_EQ(FreeBackupName(bak), bak + ".3");
  // A folder under a name is no backup of ours: left for the run's checks to refuse.
  std::filesystem::remove(bak + ".2");
  std::filesystem::create_directory(bak + ".2");
  EXPECT_EQ(FreeBackupName(bak), bak + ".2");
}

TEST(RunFiles, AbandonRemovesThePartialCopyAndTheWorkingFolderButNothingElse) {
  test::TScratchDir dir("cmfiles-");
  WriteBytes(dir / "mail", "mail");
  {
    TRunFiles files;
    files.WorkDir = dir / "work";
    std::filesystem::create_directories(files.WorkDir / "g0");
    WriteBytes(dir / "work/g0/dec.tmp", "plaintext");
    files.OutName = dir / "copy";
    files.Out = std::make_unique<TOutFile>();
    files.Out->CreateNew(files.OutName);
    files.OutCreated = true;
    files.Out->Write("partial");
  }  // given up with the run
  EXPECT_FALSE(Exists(dir / "work"));
  EXPECT_FALSE(Exists(dir / "copy"));
  EXPECT_TRUE(Exists(dir / "mail"));

  // A copy that became the mail file is no longer the run's to remove.
  TRunFiles files;
  files.OutName = dir / "mail";
  files.OutCreated = false;
  files.Abandon();
  EXPECT_TRUE(Exists(dir / "mail"));
}

}  // namespace
}  // namespace cm
