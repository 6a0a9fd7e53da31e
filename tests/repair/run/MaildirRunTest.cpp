// Tests of the maildir run's own decisions, without gpg: what is a maildir, where its old
// messages go, and what a maildir with nothing to repair is left as.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "RepairSupport.h"
#include "TestFiles.h"
#include "repair/RepairRun.h"

namespace fs = std::filesystem;

namespace cm {
namespace {

TEST(MaildirRun, AMaildirHoldsCurAndNewAndKeepsItsOldMessagesInAHiddenFolderBesideIt) {
  struct Case {
    const char* Maildir;
    const char* Backups;
  } cases[] = {{"/m/Inbox", "/m/.Inbox.bak"},
               {"/m/Inbox/", "/m/.Inbox.bak"},
               {"/m/./Inbox", "/m/.Inbox.bak"}};
  for (const Case& c : cases) EXPECT_EQ(MaildirBackupFolder(c.Maildir), c.Backups) << c.Maildir;

  test::TScratchDir dir("cmmd-");
  fs::create_directories(dir / "box/cur");
  EXPECT_FALSE(IsMaildir(dir / "box"));
  fs::create_directories(dir / "box/new");
  EXPECT_TRUE(IsMaildir(dir / "box"));
  test::WriteBytes(dir / "file", "");
  EXPECT_FALSE(IsMaildir(dir / "file"));
}

TEST(MaildirRun, NothingToRepairMakesNoBackupAndALinkIsNamedNotFollowed) {
  test::TScratchDir dir("cmmd-");
  const fs::path box = dir / "box";
  test::PutFile(box / "cur/1:2,S", "From a\n\nplain\n");
  test::PutFile(box / "new/2", "From b\n\nplain too\n");
  test::PutFile(dir / "elsewhere",
                "From c\n\n-----BEGIN PGP MESSAGE-----\n\nx\n"
                "-----END PGP MESSAGE-----\n");
  fs::create_symlink(dir / "elsewhere", box / "new/3");
  for (bool check : {true, false}) {
    SCOPED_TRACE(check);
    TRunInput input;
    input.MailFile = box;
    input.UserId = "nobody";
    input.CheckOnly = check;
    test::TRecordingDriver d;
    const TRunResult r = RepairMaildir(input, d);
    EXPECT_EQ(r.Outcome, check ? TRunOutcome::Done : TRunOutcome::Unchanged);
    EXPECT_TRUE(r.Sections.empty());
    EXPECT_TRUE(d.Errors.empty());
    EXPECT_FALSE(test::Exists(dir / ".box.bak"));
    // A check writes nothing, not even the maildir's tmp/.
    EXPECT_EQ(test::Exists(box / "tmp"), !check);
    ASSERT_EQ(r.Notes.size(), check ? 0u : 1u);
    if (!check) {
      EXPECT_EQ(r.Notes[0], "\"new/3\" is a symbolic link: that message was not repaired.");
    }
    EXPECT_EQ(r.BackupFile, check ? "" : dir / ".box.bak");
  }
}

}  // namespace
}  // namespace cm
