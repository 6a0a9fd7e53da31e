// The texts a run shows at its end: the status, the summary and what the user does next.
#include <gtest/gtest.h>

#include <string>

#include "repair/RepairRun.h"

namespace cm {
namespace {

// Builds run results in memory and compares the texts made from them with literal strings: the
// status whole, the end text by its start, its fixed ending and the key and backup path in
// between. ResultOf numbers the sections from 1 in list order and gives every result the same
// reason, backup path and recipient, whatever its outcome. So a key or path that is absent from an
// end text was left out by the text code, not for lack of data.
TRunResult ResultOf(TRunOutcome outcome, std::initializer_list<TSectionOutcome> sections) {
  TRunResult r;
  r.Outcome = outcome;
  uint32_t n = 0;
  for (TSectionOutcome o : sections) {
    TSectionReport& s = r.Sections.emplace_back();
    s.Number = ++n, s.Outcome = o, s.Reason = "no secret key";
    // Counts by section alone, not by the run's outcome: SectionFailed with {Replaced, Failed}
    // still gets SectionsReplaced 1.
    if (o == TSectionOutcome::Replaced) ++r.SectionsReplaced;
  }
  r.BackupFile = "/m/.Inbox.bak";
  TGpgKey key;
  key.KeyId = "0123456789ABCDEF01234567";
  key.UserId = "New <new@example.org>";
  r.Recipients = {key};
  return r;
}

TEST(RunEndTexts, DoneOnlyWhenEverySectionWasReplacedAndNeverReplacedWhenNothingWas) {
  using O = TSectionOutcome;
  const TRunResult all = ResultOf(TRunOutcome::Done, {O::Replaced, O::Replaced});
  const TRunResult some = ResultOf(TRunOutcome::Done, {O::Replaced, O::Kept});
  const TRunResult failed = ResultOf(TRunOutcome::SectionFailed, {O::Replaced, O::Failed});
  const TRunResult stopped = ResultOf(TRunOutcome::Stopped, {O::Replaced});
  const TRunResult unchanged = ResultOf(TRunOutcome::Unchanged, {O::AlreadyForRecipient});
  struct Case {
    const char* Name;
    // A reference, so the results above must outlive the table.
    const TRunResult& Result;
    const char* Status;
    const char* EndStart;
  } cases[] = {
      {"all", all, "Done!", "Done: all 2 encrypted sections were replaced.\n\n"},
      {"some", some, "Replaced: 1. Kept as they are, could not be decrypted: 1.",
       "Replaced: 1. Kept as they are, could not be decrypted: 1.\nSection 2 was kept"},
      {"failed", failed, "Nothing was changed. Failed: 1.",
       "Nothing was changed. Failed: 1.\nSection 2 failed: no secret key."},
      {"stopped", stopped, "Stopped: nothing was changed.", "Stopped: nothing was changed."},
      {"unchanged", unchanged, "Nothing was changed",
       "Nothing was changed. Kept as they are, already for the recipient: 1."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(RunStatusText(c.Result), c.Status);
    const std::string end = RunEndText(c.Result);
    // substr stops at the end of a short text, so a text that is cut off fails the comparison and
    // does not throw.
    EXPECT_EQ(end.substr(0, std::string(c.EndStart).size()), c.EndStart) << end;
    // Compared as a bool below, so each check works both ways: the part must be there when this is
    // true and absent when it is false.
    const bool replaced = ReplacedCount(c.Result) > 0;
    // Keys, backup and the next steps only where something was replaced.
    EXPECT_EQ(end.find("0123456789ABCDEF01234567") != std::string::npos, replaced) << end;
    EXPECT_EQ(end.find("\"/m/.Inbox.bak\"") != std::string::npos, replaced) << end;
    EXPECT_EQ(end.ends_with("To check a mail, open it in Thunderbird.\nOnce the mails open with "
                            "the new key, the old file can be deleted."),
              replaced)
        << end;
  }
  // One section of this result is marked Replaced, yet the summary of a failed run must not
  // mention it.
  EXPECT_EQ(RunSummaryText(failed).find("Replaced"), std::string::npos);
  EXPECT_EQ(NextStepsText(0), "");
  EXPECT_NE(NextStepsText(2).find("Thunderbird reads the folder again by itself"),
            std::string::npos);
}

}  // namespace
}  // namespace cm
