// Tests of which mail files of a profile are offered, chosen, greyed and why.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "TestFiles.h"
#include "repair/ProfileChoice.h"

namespace fs = std::filesystem;

namespace cm {
namespace {

// Checks how a profile's mail files become rows for the user to pick from, and which of these rows
// reach the repair. OfferFile is tested with hand-made entries and scan results. OfferProfileFiles
// then scans a small profile on disk, and its rows go with a list of checks into ChosenEntries and
// ChosenSections. A row's place in the offered list ties it to its check, so both lists have to
// keep the same order.
const char kSection[] = "-----BEGIN PGP MESSAGE-----\n\nhQEMA\n-----END PGP MESSAGE-----\n";

// The defaults describe a plain mail file, so a case spells out just what sets it apart.
TFileEntry Entry(const fs::path& file, TFileEntry::TKind kind = TFileEntry::kMail,
                 bool offline = false, std::string why = {}) {
  TFileEntry e;
  e.File = file;
  e.Kind = kind;
  e.Offline = offline;
  e.Why = std::move(why);
  return e;
}

TEST(ProfileChoice, DecidesEachRowFromItsKindAndScan) {
  // Nothing is created at this path. The result of the scan is passed in as Count or Error.
  const fs::path p = "/home/u/.thunderbird/x.default";
  struct TCase {
    const char* Name;
    TFileEntry E;
    std::optional<TMailCount> Count;
    std::string Error;
    bool Choosable, Chosen, Greyed;
    std::string Note;
  } cases[] = {
      {"sections", Entry(p / "Mail/Local Folders/Inbox"), TMailCount{3, 2}, "", true, true, false,
       ""},
      {"no sections", Entry(p / "Mail/Local Folders/Sent"), TMailCount{4, 0}, "", false, false,
       false, ""},
      {"offline copy", Entry(p / "ImapMail/imap.example.org/INBOX", TFileEntry::kMail, true),
       TMailCount{2, 5}, "", false, false, true, OfflineRowText()},
      {"unreadable", Entry(p / "Mail/a/Trash"), std::nullopt, "File access denied", false, false,
       true, "File access denied"},
      {"link", Entry(p / "Mail/a/Link", TFileEntry::kLink, false, "a link"), std::nullopt, "",
       false, false, true, "a link"},
  };
  // Not choosable and greyed are separate: a file without sections cannot be chosen but is not
  // greyed and has no note, while an offline copy is greyed even with 5 sections.
  for (const TCase& c : cases) {
    const TOfferedFile f = OfferFile(c.E, p, c.Count, c.Error);
    EXPECT_EQ(f.Choosable, c.Choosable) << c.Name;
    EXPECT_EQ(f.Chosen, c.Chosen) << c.Name;
    EXPECT_EQ(f.Greyed, c.Greyed) << c.Name;
    EXPECT_EQ(f.Note, c.Note) << c.Name;
  }
  EXPECT_EQ(OfferFile(cases[0].E, p, cases[0].Count).Shown, "Mail/Local Folders/Inbox");
  // The number of sections is kept on a row that cannot be chosen.
  EXPECT_EQ(OfferFile(cases[2].E, p, cases[2].Count).Sections, 5u);
}

TEST(ProfileChoice, TheProfilesFilesAreScannedAndOnlyChoosableChosenOnesRun) {
  const test::TScratchDir scratch("cmchoice-");
  const fs::path profile = scratch.Path();
  auto write = [&](const std::string& rel, const std::string& text) {
    test::PutFile(profile / rel, text);
  };
  const std::string mail = "From - Mon Jan 1 10:00:00 2024\nSubject: s\n\n";
  write("ImapMail/imap.example.org/INBOX", mail + kSection);
  // Three mails, two of them with a section, so the counts of mails and sections differ and cannot
  // be mixed up unnoticed.
  write("Mail/Local Folders/Inbox", mail + kSection + mail + kSection + mail + "plain\n");
  write("Mail/pop.example.org/Inbox", mail + "plain\n");
  const std::vector<TOfferedFile> offered = OfferProfileFiles(profile);
  // The rows are read by index below, in path order: ImapMail, Mail/Local Folders,
  // Mail/pop.example.org.
  ASSERT_EQ(offered.size(), 3u);
  EXPECT_EQ(offered[0].Shown, "ImapMail/imap.example.org/INBOX");
  EXPECT_TRUE(offered[0].Greyed);
  EXPECT_FALSE(offered[0].Choosable);
  EXPECT_EQ(offered[1].Shown, "Mail/Local Folders/Inbox");
  EXPECT_EQ(offered[1].Mails, 3u);
  EXPECT_EQ(offered[1].Sections, 2u);
  EXPECT_TRUE(offered[1].Chosen);
  EXPECT_EQ(offered[2].Mails, 1u);
  EXPECT_FALSE(offered[2].Chosen || offered[2].Choosable);

  // A check on a row that cannot be chosen does not bring it into the run.
  std::vector<bool> chosen = {true, true, true};
  std::vector<TFileEntry> run = ChosenEntries(offered, chosen);
  ASSERT_EQ(run.size(), 1u);
  EXPECT_EQ(run[0].File, profile / "Mail/Local Folders/Inbox");
  // The section in the offline INBOX is left out although its row is checked; with it the sum
  // would be 3.
  EXPECT_EQ(ChosenSections(offered, chosen), 2u);
  // Unchecks the one choosable row. The other two stay checked and still add nothing.
  chosen[1] = false;
  EXPECT_TRUE(ChosenEntries(offered, chosen).empty());
  EXPECT_EQ(ChosenSections(offered, chosen), 0u);
}

}  // namespace
}  // namespace cm
