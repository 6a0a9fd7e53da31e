// Tests of a run's report: the counts a section's report adds, and the message for a section
// that could not be re-encrypted, with its mail's header as the file holds it.
#include <gtest/gtest.h>

#include <string>

#include "RepairSupport.h"
#include "TestFiles.h"
#include "repair/run/RunTexts.h"

namespace cm {
namespace {

TEST(RunTexts, EachOutcomeCountsOnceAndAFailureCountsNowhere) {
  TRunResult result;
  using O = TSectionOutcome;
  for (O outcome :
       {O::Replaced, O::SignedOnly, O::AlreadyForRecipient, O::Kept, O::Failed, O::Replaced}) {
    TSectionReport r;
    r.Outcome = outcome;
    Record(result, r);
  }
  EXPECT_EQ(result.SectionsReplaced, 2);
  EXPECT_EQ(result.SectionsUnchanged, 2);
  EXPECT_EQ(result.SectionsKept, 1);
  ASSERT_EQ(result.Sections.size(), 6u);
  EXPECT_EQ(result.Sections[4].Outcome, O::Failed);

  // A report names the section from 1, and its new keys only once it was replaced.
  TMailIndex index = ScanMailBytes("");
  TRunInput input;
  input.Index = &index;
  test::TRecordingDriver driver;
  TRunContext run(input, driver);
  const TRunRecipients to(run);
  TSectionJob job;
  job.K = 6;
  job.NewKeyIds = {"0123456789ABCDEF"};
  job.Reason = "why";
  EXPECT_EQ(ReportOf(job, O::Replaced, to).Number, 7u);
  EXPECT_EQ(ReportOf(job, O::Replaced, to).NewKeyIds, job.NewKeyIds);
  EXPECT_TRUE(ReportOf(job, O::Failed, to).NewKeyIds.empty());
  EXPECT_EQ(ReportOf(job, O::Failed, to).ForRecipient, -1);  // no recipient proven
}

TEST(RunTexts, AFailedSectionIsNamedWithItsMailsHeader) {
  test::TScratchDir dir("cmtexts-");
  const std::string mail =
      "From - x\nDate: Mon, 1 Jan 2024\nFrom: A <a@example.org>\nX-Other: no\nSubject: Hello\n\n"
      "-----BEGIN PGP MESSAGE-----\n\nx\n-----END PGP MESSAGE-----\n";
  test::WriteBytes(dir / "mail", mail);
  const TMailIndex index = ScanMailBytes(mail);
  ASSERT_EQ(index.Sections.size(), 1u);
  EXPECT_EQ(SectionFailedText(dir / "mail", index.Sections[0], 0, "gpg said no"),
            "Section 1 could not be re-encrypted: gpg said no.\nDate: Mon, 1 Jan 2024\n"
            "From: A <a@example.org>\nSubject: Hello\nThe mail file was left as it is.");
  // A mail file that cannot be read names no header, but still the section.
  EXPECT_EQ(SectionFailedText(dir / "gone", index.Sections[0], 0, "gpg said no"),
            "Section 1 could not be re-encrypted: gpg said no.\nThe mail file was left as it is.");
}

}  // namespace
}  // namespace cm
