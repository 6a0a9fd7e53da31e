// Tests of the replacement's checks before gpg runs: the names beside the mail file, a swap a
// killed run left half done, and the refusals of the lock. No gpg here.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "RepairSupport.h"
#include "TestFiles.h"
#include "repair/MailScan.h"
#include "repair/run/Replacement.h"

namespace cm {
namespace {

using test::Exists;
using test::ReadBytes;
using test::WriteBytes;

const std::string kMail =
    "From a\n\n-----BEGIN PGP MESSAGE-----\n\nold\n-----END PGP MESSAGE-----\ntail\n";
const std::string kRepaired =
    "From a\n\n-----BEGIN PGP MESSAGE-----\n\nnew one\n-----END PGP MESSAGE-----\ntail\n";

class ReplacementTest : public ::testing::Test {
 protected:
  // The replacement of Mail, its context made as a run makes it.
  bool CheckNames() {
    Index = ScanMailFile(Mail);
    Input.MailFile = Mail;
    Input.Index = &Index;
    Run = std::make_unique<TRunContext>(Input, Driver);
    Run->MailFile = Mail;
    Run->OutName = WorkingCopyName(Mail);
    TReplacement swap(*Run);
    swap.ChooseBackup();
    return swap.CheckNames();
  }

  test::TScratchDir Dir{"cmswap-"};
  std::string Mail = Dir / "Inbox", Bak = BackupName(Mail), NewBak = Bak + ".new";
  TMailIndex Index;
  TRunInput Input;
  test::TRecordingDriver Driver;
  std::unique_ptr<TRunContext> Run;
};

TEST_F(ReplacementTest, ALeftoverUnderTheBackupsWorkingNameIsJudgedByItsContent) {
  struct Case {
    const char* Name;
    std::string MailFile, Leftover;
    bool Goes;           // the run may go on
    const char* Error;   // the start of what it reports, or ""
    const char* Backup;  // what the backup holds afterwards (nullptr: none there)
    bool LeftoverStays;
  } cases[] = {
      {"a copy of the mail file is dropped", kMail, kMail, true, "", nullptr, false},
      {"an empty one is cleared", kMail, "", true, "", nullptr, false},
      {"the old mail file finishes the swap", kRepaired, kMail, false, "An interrupted repair of",
       kMail.c_str(), false},
      {"anything else is left alone", kMail, "From x\n\nsomething else\n", false, "\"", nullptr,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::filesystem::remove(Bak);
    WriteBytes(Mail, c.MailFile);
    WriteBytes(NewBak, c.Leftover);
    Driver.Errors.clear();
    EXPECT_EQ(CheckNames(), c.Goes);
    ASSERT_EQ(Driver.Errors.size(), *c.Error == 0 ? 0u : 1u);
    if (*c.Error != 0) {
      EXPECT_EQ(Driver.Errors[0].rfind(c.Error, 0), 0u) << Driver.Errors[0];
    }
    EXPECT_EQ(Exists(Bak), c.Backup != nullptr);
    if (c.Backup) {
      EXPECT_EQ(ReadBytes(Bak), c.Backup);
    }
    EXPECT_EQ(Exists(NewBak), c.LeftoverStays);
    EXPECT_EQ(ReadBytes(Mail), c.MailFile);  // never touched here
  }
}

TEST_F(ReplacementTest, ANameThatSomethingElseHoldsRefusesTheRunBeforeGpg) {
  WriteBytes(Mail, kMail);
  struct Case {
    const char* Name;
    std::string Path;
  } cases[] = {{"a folder at the copy's name", WorkingCopyName(Mail)},
               {"a folder at the backup's working name", NewBak}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::filesystem::create_directory(c.Path);
    Driver.Errors.clear();
    EXPECT_FALSE(CheckNames());
    ASSERT_EQ(Driver.Errors.size(), 1u);
    EXPECT_EQ(Driver.Errors[0].rfind("\"" + c.Path + "\" is in the way", 0), 0u)
        << Driver.Errors[0];
    EXPECT_EQ(Run->Result.Outcome, TRunOutcome::NotReplaced);
    std::filesystem::remove(c.Path);
  }
  // Our own leftover copy is cleared, and the run goes on.
  WriteBytes(WorkingCopyName(Mail), "half a copy");
  EXPECT_TRUE(CheckNames());
  EXPECT_FALSE(Exists(WorkingCopyName(Mail)));
}

TEST_F(ReplacementTest, AReadOnlyMailFileIsRefusedUnlessAllowed) {
  WriteBytes(Mail, kMail);
  ASSERT_EQ(chmod(Mail.c_str(), 0400), 0);
  for (bool allowed : {false, true}) {
    SCOPED_TRACE(allowed);
    Index = ScanMailFile(Mail);
    Input.MailFile = Mail;
    Input.Index = &Index;
    Input.AllowReadOnly = allowed;
    Driver.Errors.clear();
    TRunContext run(Input, Driver);
    run.MailFile = Mail;
    EXPECT_EQ(TReplacement(run).TakeLock(), allowed);
    EXPECT_EQ(Driver.Errors.empty(), allowed);
    if (!allowed) {
      EXPECT_NE(Driver.Errors[0].find("is read-only"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace cm
