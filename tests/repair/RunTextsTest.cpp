// The texts a run shows while it goes and at its end, and how a file is told from a mail file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "repair/MailScan.h"
#include "repair/RepairRun.h"
#include "repair/RunProgress.h"

namespace cm {
namespace {

// Checks the texts for a running and a finished run, and the test that tells mail files from
// others. Progress is tried first through SectionProgressText with plain numbers, then through
// TRunProgress, which keeps a clock between calls, so the order of those calls matters. End texts
// come from results that ResultOf fills in memory. The mail file checks take a string first and
// then a real temporary file.
TEST(RunProgressText, SectionCountAndTimeLeftOnceAFewAreDone) {
  struct Case {
    // K is the section being worked on, so Done is K - 1 in each row.
    int32_t K, N, Done;
    // Time spent on the Done sections. The time left is Seconds / Done for each section still
    // open: 60 s for 10 is 6 s each, and 990 left make 5940 s, 99 minutes, shown as about 2 hours.
    double Seconds;
    const char* Want;
  } cases[] = {
      {1, 300, 0, 0, "Section 1 of 300"},
      {3, 300, 2, 1, "Section 3 of 300"},                          // too few done for a rate
      {4, 300, 3, 1.5, "Section 4 of 300, about 2 minutes left"},  // 0.5 s a section, 297 left
      {162, 300, 161, 100, "Section 162 of 300, about a minute left"},
      {290, 300, 289, 289, "Section 290 of 300, less than a minute left"},
      {11, 1000, 10, 60, "Section 11 of 1000, about 2 hours left"},
      {11, 500, 10, 80, "Section 11 of 500, about an hour left"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SectionProgressText(c.K, c.N, c.Done, c.Seconds), c.Want) << c.K << "/" << c.N;
  EXPECT_EQ(FileProgressText(2, 5), "Mail file 2 of 5");
}

TEST(RunProgressText, RateCountsFromTheFirstSectionSeenAndRestartsForANewFile) {
  using namespace std::chrono_literals;
  TRunProgress meter;
  // Time points are passed in by hand, so the test needs no waiting and gives the same texts on a
  // slow machine.
  const auto t0 = TRunProgress::TClock::time_point{} + 1000s;
  // The first call starts the clock: the key proof before it is no section's time.
  EXPECT_EQ(meter.Section(1, 100, t0), "Section 1 of 100");
  // Two sections in 20 s are still too few for a time.
  EXPECT_EQ(meter.Section(3, 100, t0 + 20s), "Section 3 of 100");
  // Three sections in 30 s are 10 s each; the 97 left need 970 s, a little over 16 minutes.
  EXPECT_EQ(meter.Section(4, 100, t0 + 30s), "Section 4 of 100, about 16 minutes left");
  // A folder's next file: its own count, its own clock.
  EXPECT_EQ(meter.Section(1, 10, t0 + 500s), "Section 1 of 10");
  meter.Restart();
  // After the restart this is the first section seen, so no time is shown though its number is 5.
  // Without it, four sections in the 100 s since the call before would be enough for a rate.
  EXPECT_EQ(meter.Section(5, 10, t0 + 600s), "Section 5 of 10");
}

TRunResult ResultOf(TRunOutcome outcome, std::initializer_list<TSectionOutcome> sections) {
  TRunResult r;
  r.Outcome = outcome;
  uint32_t n = 0;
  for (TSectionOutcome o : sections) {
    TSectionReport& s = r.Sections.emplace_back();
    s.Number = ++n, s.Outcome = o, s.Reason = "no secret key";
    // Goes up even if the outcome says that the run failed or was stopped, as in the "failed" and
    // "stopped" rows below.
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
    const TRunResult& Result;
    const char* Status;
    // Only the start of the end text; the rest is checked by its parts in the loop.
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
    EXPECT_EQ(end.substr(0, std::string(c.EndStart).size()), c.EndStart) << end;
    const bool replaced = ReplacedCount(c.Result) > 0;
    // Keys, backup and the next steps only where something was replaced.
    EXPECT_EQ(end.find("0123456789ABCDEF01234567") != std::string::npos, replaced) << end;
    // The path is searched with its quotes, so it must be shown quoted.
    EXPECT_EQ(end.find("\"/m/.Inbox.bak\"") != std::string::npos, replaced) << end;
    EXPECT_EQ(end.ends_with("To check a mail, open it in Thunderbird.\nOnce the mails open with "
                            "the new key, the old file can be deleted."),
              replaced)
        << end;
  }
  EXPECT_EQ(RunSummaryText(failed).find("Replaced"), std::string::npos);
  EXPECT_EQ(NextStepsText(0), "");
  EXPECT_NE(NextStepsText(2).find("Thunderbird reads the folder again by itself"),
            std::string::npos);
}

TEST(NotMailReason, BinaryAndTextWithoutMailAreNoMailFiles) {
  // The NUL is added as a counted string, since a literal would end there. The text starts with a
  // "From " line, so the row shows that binary data outweighs it.
  const std::string binary = "From x\n" + std::string(1, '\0') + "rest";
  struct Case {
    const char* Name;
    std::string Head;
    // Empty means that nothing speaks against a mail file; an empty head counts as one too.
    const char* Want;
  } cases[] = {
      {"empty (an empty folder)", "", ""},
      {"mbox", "From - Mon Jan 1 00:00:00 2024\r\nSubject: a\r\n\r\nbody\r\n", ""},
      {"mbox after a blank line", "\nFrom - Mon\n", ""},
      {"maildir message", "Return-Path: <a@b>\nSubject: x\n\nbody\n", ""},
      {"NUL byte", binary, "it holds binary data"},
      {"plain text", "Dear all,\nfrom now on no mail.\n",
       "it has neither a \"From \" line nor a mail header"},
      {"From not at a line start", "a note. From here\n",
       "it has neither a \"From \" line nor a mail header"},
  };
  // The last two rows differ from a mail file by little: one has "from " at a line start but in
  // lower case, the other has "From " in the middle of a line.
  for (const Case& c : cases) EXPECT_EQ(NotMailReason(c.Head), c.Want) << c.Name;
  // Only the start counts: a NUL byte past it does not make a mail file binary.
  std::string big = "From a\n" + std::string(kMailHeadBytes, 'x') + std::string(1, '\0');
  // The NUL sits 7 bytes past kMailHeadBytes, the length of the "From a" line before the filler.
  EXPECT_EQ(NotMailReason(big), "");
}

TEST(NotMailReason, ReadsTheFileStartAndNamesTheFile) {
  // The process id keeps test processes that run at the same time from writing to the same file.
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("cm-notmail-" + std::to_string(::getpid()));
  // The stream is a temporary, closed at the end of the statement, so the bytes are in the file
  // before it is read. The NUL after 100000 letters must not turn the reason into binary data.
  std::ofstream(file, std::ios::binary) << std::string(100000, 'a') + std::string(1, '\0');
  EXPECT_EQ(NotMailFileReason(file), "it has neither a \"From \" line nor a mail header");
  // Opening the file again drops the old content. The length 10 is given because the literal holds
  // NULs, which would otherwise cut it short.
  std::ofstream(file, std::ios::binary) << std::string("\x89PNG\r\n\x1a\n\0\0", 10);
  const std::string why = NotMailFileReason(file);
  EXPECT_EQ(why, "it holds binary data");
  EXPECT_EQ(NotMailFileText(file, why),
            "\"" + file.string() + "\" is not a mail file: it holds binary data.");
  // Reached even if a check above fails, since EXPECT_EQ lets the test go on.
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace cm
