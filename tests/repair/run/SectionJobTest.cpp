// Tests of one section's way through gpg that need no key: the file gpg reads, where a
// plaintext goes to be encrypted again, what an undecryptable section becomes, and a gpg that
// cannot be called.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "RepairSupport.h"
#include "TestEnv.h"
#include "TestFiles.h"
#include "repair/MailScan.h"
#include "repair/run/SectionJob.h"

namespace cm {
namespace {

using test::Exists;
using test::ReadBytes;

// Drives the steps around a section's gpg calls directly, with small inputs and scratch folders in
// place of keys. Plain functions are checked by the files they leave: WriteSectionFile by its
// bytes, MovePlaintext by the new path it stores in the job. The fixture then builds a run context
// and its recipients for TSectionGpg, whose verdict is read back from the job's Fate, Kept and
// Reason. The last test lets a whole section start with no gpg to be found.
TEST(SectionJob, TheFileGpgReadsEndsEveryLineWithCrLf) {
  struct Case {
    const char* Name;
    std::string Bytes, Written;
  } cases[] = {
      {"LF", "a\nb\n", "a\r\nb\r\n"},
      {"CR LF", "a\r\nb\r\n", "a\r\nb\r\n"},
      {"lone CR", "a\rb\r", "a\r\nb\r\n"},
      {"mixed, an empty line kept", "a\r\rb\n\nc\r\n", "a\r\n\r\nb\r\n\r\nc\r\n"},
      {"no line end at the end", "a\nb", "a\r\nb\r\n"},
      {"nothing", "", ""},
  };
  test::TScratchDir dir("cmsec-");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    WriteSectionFile(dir / "enc.tmp", c.Bytes);
    EXPECT_EQ(ReadBytes(dir / "enc.tmp"), c.Written);
  }
}

TEST(SectionJob, APlaintextIsEncryptedFromItsEmbeddedNameInAFolderOfItsOwn) {
  test::TScratchDir dir("cmsec-");
  for (const char* name : {"letter.txt", "dec.tmp", "enc.tmp", ""}) {
    SCOPED_TRACE(name);
    TSectionJob job;
    job.Dir = dir / "3";
    job.DecName = dir / "3";  // as a group's call decrypts "3.asc"
    test::WriteBytes(job.DecName, "plain");
    ASSERT_TRUE(MovePlaintext(job, name));
    // The folder is the job's Dir with "p" appended, so "3" gives "3p/letter.txt"; an empty
    // embedded name falls back to "dec.tmp".
    const std::string want = dir / ("3p/" + std::string(*name ? name : "dec.tmp"));
    EXPECT_EQ(job.DecName, want);
    EXPECT_EQ(ReadBytes(want), "plain");
    EXPECT_FALSE(Exists(dir / "3"));
  }
  // A name the folder cannot take keeps the plaintext where it is.
  TSectionJob job;
  job.Dir = dir / "4";
  job.DecName = dir / "4";
  test::WriteBytes(job.DecName, "plain");
  EXPECT_FALSE(MovePlaintext(job, "no/such/folder/name"));
  EXPECT_EQ(job.DecName, dir / "4");
  EXPECT_EQ(ReadBytes(dir / "4"), "plain");
}

class SectionGpgTest : public ::testing::Test {
 protected:
  // Input keeps a pointer to Index, so both are members and outlive the contexts each test makes
  // from them.
  SectionGpgTest() {
    Index = ScanMailBytes("");
    Input.Index = &Index;
  }
  TSectionJob Undecryptable(int32_t exitCode) {
    TRunContext run(Input, Driver);
    TRunRecipients to(run);
    TSectionJob job;
    TSectionGpg(run, to).Undecryptable(job, "no secret key", exitCode);
    return job;
  }
  TMailIndex Index;
  TRunInput Input;
  test::TRecordingDriver Driver;
};

TEST_F(SectionGpgTest, AnUndecryptableSectionEndsTheRunUnlessItIsKeptOrOnlyChecked) {
  struct Case {
    const char* Name;
    bool Keep, Check;
    // 139 is 128 + 11, the shell's code for a process ended by a segmentation fault. It keeps a
    // crash apart from gpg's own failure code 2, so a crash fails the repair even where
    // undecryptable sections may be kept.
    int32_t ExitCode;
    TSectionFate Fate;
    TSectionOutcome Kept;
  } cases[] = {
      {"a repair", false, false, 2, TSectionFate::Failed, TSectionOutcome::SignedOnly},
      {"kept", true, false, 2, TSectionFate::Unchanged, TSectionOutcome::Kept},
      {"kept, but gpg crashed", true, false, 139, TSectionFate::Failed,
       TSectionOutcome::SignedOnly},
      {"a check", false, true, 2, TSectionFate::Unchanged, TSectionOutcome::Failed},
      {"a check, gpg crashed", false, true, 139, TSectionFate::Unchanged, TSectionOutcome::Failed},
      {"a check that keeps", true, true, 2, TSectionFate::Unchanged, TSectionOutcome::Kept},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Input.KeepUndecryptable = c.Keep;
    Input.CheckOnly = c.Check;
    const TSectionJob job = Undecryptable(c.ExitCode);
    EXPECT_EQ(job.Fate, c.Fate);
    EXPECT_EQ(job.Kept, c.Kept);
    EXPECT_EQ(job.Reason, "no secret key");
  }
}

TEST_F(SectionGpgTest, AGpgThatCannotBeCalledLeavesNoWorkingFileAndSaysSo) {
  test::TScratchDir dir("cmsec-");
  test::TEnvGuard env;
  // The folder "empty" is not created, so the search of PATH has nowhere to find a gpg.
  env.Set("PATH", dir / "empty");  // no gpg anywhere
  TRunContext run(Input, Driver);
  TRunRecipients to(run);
  TSectionJob job;
  // With the closing slash, names appended to Dir land inside the scratch folder, which is where
  // the check for "dec.tmp" looks.
  job.Dir = dir.Path() + "/";
  job.Bytes = "-----BEGIN PGP MESSAGE-----\n\nx\n-----END PGP MESSAGE-----\n";
  TSectionGpg(run, to).Section(job);
  EXPECT_EQ(job.Fate, TSectionFate::GpgMissing);
  EXPECT_FALSE(Exists(dir / "dec.tmp"));
}

}  // namespace
}  // namespace cm
