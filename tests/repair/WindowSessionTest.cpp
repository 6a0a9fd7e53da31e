// Tests of the window's decisions without a window: what a mail file, a folder and a profile
// load, what "Repair" refuses or asks first, the labels and the texts after a run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "GpgTestHome.h"
#include "repair/WindowSession.h"

namespace fs = std::filesystem;

namespace cm {
namespace {

using test::ReadBytes;
using test::WriteBytes;

const char kSection[] = "-----BEGIN PGP MESSAGE-----\n\nhQEMA\n-----END PGP MESSAGE-----\n";
const std::string kHead = "From - Mon Jan 1 10:00:00 2024\nSubject: s\n\n";

class WindowSession : public testing::Test {
 protected:
  fs::path Write(const std::string& rel, const std::string& text) {
    const fs::path p = fs::path(Scratch.Path()) / rel;
    fs::create_directories(p.parent_path());
    WriteBytes(p.string(), text);
    return p;
  }
  // A profile: a local inbox with two sections, a sent folder with none, and an offline copy.
  fs::path MakeProfile() {
    Write("profile/Mail/Local Folders/Inbox", kHead + kSection + kHead + kSection);
    Write("profile/Mail/Local Folders/Sent", kHead + "plain\n");
    Write("profile/ImapMail/imap.example.org/INBOX", kHead + kSection);
    return fs::path(Scratch.Path()) / "profile";
  }
  static std::pair<std::string, std::string> Counts(const TAnalysis& a) {
    return a.Counts.value_or(std::pair<std::string, std::string>{"-", "-"});
  }

  test::TScratchDir Scratch;
  TWindowSession S;
};

TEST_F(WindowSession, AMailFileIsScannedCountedAndRunWithoutAQuestion) {
  const fs::path inbox = Write("Inbox", kHead + kSection + kHead + "plain\n");
  S.TakePicked(inbox);
  EXPECT_EQ(S.StartAnalysis(), "Analyzing file");
  const TAnalysis a = S.Analyze({});
  EXPECT_TRUE(a.Loaded);
  EXPECT_EQ(a.Error, "");
  EXPECT_FALSE(a.FillList);
  EXPECT_EQ(Counts(a), std::make_pair(std::string("Total number of mails: 2"),
                                      std::string("Number of encrypted sections: 1")));
  EXPECT_TRUE(S.Loaded());
  EXPECT_EQ(S.EncIndex().size(), 1u);
  EXPECT_EQ(S.SectionsToRepair({}), 1u);
  const TRunRequest r = S.PrepareRun({});
  EXPECT_EQ(r.Error, "");
  EXPECT_EQ(r.Question, "");
  EXPECT_EQ(r.Caption, "Encrypt using public key");
  EXPECT_EQ(r.Prompt, "User ID:");
  EXPECT_EQ(S.FilesInRun(), 0u);

  // The same text again keeps what is loaded; a new one drops it but keeps the path and its
  // sections, where the file dialog starts.
  S = TWindowSession("typed");
  S.TakePicked(inbox);
  S.Analyze({});
  EXPECT_FALSE(S.FieldChanged("typed"));
  EXPECT_TRUE(S.Loaded());
  EXPECT_TRUE(S.FieldChanged("typedx"));
  EXPECT_FALSE(S.Loaded());
  EXPECT_EQ(S.MailFile(), inbox);
  EXPECT_EQ(S.EncIndex().size(), 1u);
}

TEST_F(WindowSession, WhatIsNoMailFileOrNotThereIsRefusedWithItsReason) {
  const fs::path inbox = Write("Inbox", kHead + kSection);
  const fs::path notes = Write("notes.txt", "Dear all,\nsee you.\n");
  S.TakePicked(inbox);
  S.Analyze({});

  // No mail file: refused with the reason, the labels emptied, nothing loaded.
  S.TakePicked(notes);
  EXPECT_EQ(S.StartAnalysis(), "Analyzing file");
  TAnalysis a = S.Analyze({});
  EXPECT_FALSE(a.Loaded);
  EXPECT_NE(a.Error.find("\"" + notes.string() + "\" is not a mail file: it has neither"),
            std::string::npos)
      << a.Error;
  EXPECT_EQ(Counts(a), std::make_pair(std::string(), std::string()));
  EXPECT_FALSE(S.Loaded());

  // A path that names nothing: typed, it is refused at once; analysed, the scan finds no file
  // and what was loaded stays, with its labels.
  S.TakePicked(inbox);
  S.Analyze({});
  EXPECT_EQ(S.TakeTyped(fs::path(Scratch.Path()) / "missing"), "File not found!");
  EXPECT_EQ(S.StartAnalysis(), "");
  a = S.Analyze({});
  EXPECT_FALSE(a.Loaded);
  EXPECT_EQ(a.Error, "File not found!");
  EXPECT_FALSE(a.Counts);
  EXPECT_EQ(S.MailIndex().Sections.size(), 1u);
  EXPECT_EQ(S.TakeTyped(Scratch.Path()), "");
}

// A folder the user picks: its mail files, a maildir as one, or nothing to repair.
TEST_F(WindowSession, AFoldersMailFilesAreCountedAndRunOneAfterTheOther) {
  struct TCase {
    const char* Name;
    std::vector<std::pair<std::string, std::string>> Files;
    std::string Count, Sections, Error;
    size_t Runs;
  } cases[] = {
      {"mail files",
       {{"Inbox", kHead + kSection + kHead + "plain\n"},
        {"Sent", kHead + kSection + kSection},
        {"Inbox.msf", "// summary\n"}},
       "Total number of mails in 2 mail files: 3",
       "Number of encrypted sections: 3",
       "",
       2},
      {"maildir",
       {{"cur/1:2,S", kHead + kSection}, {"new/2", kHead + kSection}, {"tmp/.keep", ""}},
       "Total number of mails in 1 mail files: 2",
       "Number of encrypted sections: 2",
       "",
       1},
      {"no mail file",
       {{"notes.msf", "// summary\n"}},
       "Total number of mails in 0 mail files: 0",
       "Number of encrypted sections: 0",
       "The folder holds no mail file.",
       0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    for (const auto& [name, text] : c.Files) Write(std::string(c.Name) + "/" + name, text);
    S.TakePicked(fs::path(Scratch.Path()) / c.Name);
    EXPECT_EQ(S.StartAnalysis(), "Analyzing folder");
    const TAnalysis a = S.Analyze({});
    EXPECT_TRUE(a.Loaded);
    EXPECT_FALSE(a.FillList);
    EXPECT_EQ(Counts(a), std::make_pair(c.Count, c.Sections));
    EXPECT_TRUE(S.FolderLoaded());
    EXPECT_FALSE(S.ProfileLoaded());
    const TRunRequest r = S.PrepareRun({});
    EXPECT_EQ(r.Error, c.Error);
    EXPECT_EQ(r.Question, "");
    if (c.Error.empty()) {
      EXPECT_EQ(S.FilesInRun(), c.Runs);
    }
  }
  // A file picked after a folder leaves the folder.
  S.TakePicked(fs::path(Scratch.Path()) / "mail files/Inbox");
  S.Analyze({});
  EXPECT_FALSE(S.FolderLoaded());
  EXPECT_EQ(S.SectionsToRepair({}), 1u);
}

TEST_F(WindowSession, AProfilesRowsAreChosenGreyedAndKeptUncheckedWhenReadAgain) {
  const fs::path profile = MakeProfile();
  S.TakeProfile(profile);
  EXPECT_EQ(S.StartAnalysis(), "Analyzing folder");
  TAnalysis a = S.Analyze({});
  EXPECT_TRUE(a.FillList);
  // The offline copy is no runnable file of the count's but is counted among the mails.
  EXPECT_EQ(Counts(a), std::make_pair(std::string("Total number of mails in 3 mail files: 4"),
                                      std::string("Number of encrypted sections: 3")));
  std::vector<TFileRow> rows = S.FileRows();
  ASSERT_EQ(rows.size(), 3u);
  struct TRow {
    const char* Folder;
    const char* Mails;
    const char* Sections;
    bool Checked, Grey, Refused;
  } want[] = {
      {"ImapMail/imap.example.org/INBOX", "1", "1", false, true, true},
      {"Mail/Local Folders/Inbox", "2", "2", true, false, false},
      {"Mail/Local Folders/Sent", "1", "0", false, true, true},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(want[i].Folder);
    EXPECT_EQ(rows[i].Folder, want[i].Folder);
    EXPECT_EQ(rows[i].Mails, want[i].Mails);
    EXPECT_EQ(rows[i].Sections, want[i].Sections);
    EXPECT_EQ(rows[i].Checked, want[i].Checked);
    EXPECT_EQ(rows[i].Grey, want[i].Grey);
    EXPECT_EQ(S.RefusedCheck(static_cast<long>(i)).has_value(), want[i].Refused);
    EXPECT_EQ(S.RowNote(static_cast<long>(i)), rows[i].Note);
  }
  EXPECT_EQ(S.RefusedCheck(0), OfflineRowText());
  EXPECT_FALSE(S.RowNote(3));
  EXPECT_FALSE(S.RefusedCheck(-1));

  // Only the checked, choosable rows count and run.
  EXPECT_EQ(S.SectionsToRepair({true, true, true}), 2u);
  EXPECT_EQ(S.SectionsToRepair({false, false, false}), 0u);
  EXPECT_EQ(S.PrepareRun({false, false, false}).Error,
            "No mail file is chosen: check the mail files to repair.");
  const TRunRequest r = S.PrepareRun({true, true, false});
  EXPECT_EQ(r.Error, "");
  EXPECT_EQ(r.Question, "") << "the offline copy cannot be chosen, so nothing is asked";
  EXPECT_EQ(S.FilesInRun(), 1u);

  // Read again with the inbox unchecked: it stays unchecked; a new file is chosen at once.
  Write("profile/Mail/Local Folders/Archive", kHead + kSection);
  a = S.Analyze({false, false, false});
  rows = S.FileRows();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[1].Folder, "Mail/Local Folders/Archive");
  EXPECT_TRUE(rows[1].Checked);
  EXPECT_EQ(rows[2].Folder, "Mail/Local Folders/Inbox");
  EXPECT_FALSE(rows[2].Checked);

  // A mail file picked leaves the profile; Forget drops everything.
  S.TakePicked(profile / "Mail/Local Folders/Inbox");
  S.StartAnalysis();
  EXPECT_FALSE(S.ProfileLoaded());
  S.TakeProfile(profile);
  S.Analyze({});
  S.Forget();
  EXPECT_FALSE(S.Loaded());
  EXPECT_FALSE(S.ProfileLoaded());
  EXPECT_TRUE(S.Offered().empty());
}

// Offline copies are asked about before the run, naming them; a profile in use is refused whole.
TEST_F(WindowSession, OfflineCopiesAreAskedAboutAndAProfileInUseIsRefused) {
  const fs::path profile = MakeProfile();
  const std::string anyway = "\n\nRepair anyway?";

  S.TakePicked(profile / "ImapMail/imap.example.org/INBOX");
  S.Analyze({});
  EXPECT_EQ(S.PrepareRun({}).Question, OfflineNoteText() + anyway);

  // The folder button on a profile takes all of its mail files, the offline copy among them.
  S.TakePicked(profile);
  S.Analyze({});
  EXPECT_FALSE(S.ProfileLoaded());
  const std::string question = S.PrepareRun({}).Question;
  EXPECT_EQ(question.find("Thunderbird's offline copies of mail on an IMAP server are among these "
                          "mail files:\n    ImapMail/imap.example.org/INBOX\nRepairing them"),
            0u)
      << question;
  EXPECT_TRUE(question.ends_with(anyway)) << question;
  EXPECT_EQ(S.FilesInRun(), 3u);

  // Thunderbird running on the profile: its lock link names a live process (this one).
  fs::create_symlink("127.0.0.1:+" + std::to_string(::getpid()), profile / "lock");
  for (const bool asProfile : {false, true}) {
    SCOPED_TRACE(asProfile ? "profile" : "folder");
    asProfile ? S.TakeProfile(profile) : S.TakePicked(profile);
    S.Analyze({});
    const TRunRequest r = S.PrepareRun({true, true, true});
    EXPECT_NE(r.Error.find("belongs to a Thunderbird profile that is in use"), std::string::npos)
        << r.Error;
    EXPECT_EQ(r.Question, "");
  }
}

#ifdef CRYPTMEND_IMAP
// The profile's IMAP accounts: listed after its files, chosen alone, asked for their password.
TEST_F(WindowSession, AProfilesImapAccountsAreRowsOfTheirOwnThatRunAlone) {
  const fs::path profile = MakeProfile();
  Write("profile/prefs.js", R"(user_pref("mail.accountmanager.accounts", "account1,account2");
user_pref("mail.account.account1.server", "server1");
user_pref("mail.account.account2.server", "server2");
user_pref("mail.server.server1.type", "imap");
user_pref("mail.server.server1.hostname", "imap.example.org");
user_pref("mail.server.server1.userName", "alice");
user_pref("mail.server.server1.socketType", 3);
user_pref("mail.server.server1.name", "Work");
user_pref("mail.server.server2.type", "imap");
user_pref("mail.server.server2.hostname", "mail.example.net");
user_pref("mail.server.server2.userName", "bob@example.net");
user_pref("mail.server.server2.socketType", 3);
user_pref("mail.server.server2.authMethod", 10);
)");
  S.TakeProfile(profile);
  S.Analyze({});
  const std::vector<TFileRow> rows = S.FileRows();
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_FALSE(rows[2].Account);
  for (size_t i : {3u, 4u}) {
    EXPECT_TRUE(rows[i].Account);
    EXPECT_FALSE(rows[i].Checked) << "a server's run is chosen by the user only";
    EXPECT_FALSE(rows[i].Grey);
    EXPECT_EQ(rows[i].Mails + rows[i].Sections, "") << "not known before the server is asked";
    EXPECT_FALSE(S.RefusedCheck(static_cast<long>(i)));
    EXPECT_EQ(S.RowNote(static_cast<long>(i)), rows[i].Note);
  }
  EXPECT_EQ(rows[3].Folder, "Work (IMAP account on imap.example.org)");
  EXPECT_EQ(rows[3].Note, "repaired on the server; its password is asked for");
  EXPECT_EQ(rows[4].Folder, "bob@example.net@mail.example.net (IMAP account on mail.example.net)");
  EXPECT_FALSE(S.RowNote(5));

  // An account checked unchecks every other row; a file checked unchecks the accounts.
  struct TCase {
    long Row;
    std::vector<bool> Before, After;
  } cases[] = {
      {3, {false, true, false, true, false}, {false, false, false, true, false}},
      {4, {false, true, false, true, true}, {false, false, false, false, true}},
      {1, {false, true, false, true, false}, {false, true, false, false, false}},
      {1, {false, false, false, false, false}, {false, false, false, false, false}},
      {7, {false, true, false, true, false}, {false, true, false, true, false}},
  };
  for (const TCase& c : cases) EXPECT_EQ(S.ChecksAfter(c.Row, c.Before), c.After) << c.Row;

  // Checked with a file (the boxes set by hand): refused; alone: its password is asked.
  EXPECT_EQ(S.PrepareRun({false, true, false, true, false}).Error,
            "An IMAP account is repaired alone: uncheck the other rows.");
  EXPECT_FALSE(S.AccountInRun());
  TRunRequest r = S.PrepareRun({false, false, false, true, false});
  EXPECT_EQ(r.Error, "");
  EXPECT_EQ(r.Question, "");
  EXPECT_EQ(r.Caption, "Encrypt using public key");
  ASSERT_TRUE(r.SignIn);
  EXPECT_EQ(r.SignIn->Prompt, "Password of the IMAP account alice@imap.example.org:");
  EXPECT_EQ(r.SignIn->Note, "");
  EXPECT_TRUE(S.AccountInRun());
  EXPECT_EQ(S.FilesInRun(), 0u);
  r = S.PrepareRun({false, false, false, false, true});
  ASSERT_TRUE(r.SignIn);
  EXPECT_NE(r.SignIn->Note.find("app password"), std::string::npos) << r.SignIn->Note;
  // Files again: no account in the run.
  r = S.PrepareRun({false, true, false, false, false});
  EXPECT_FALSE(r.SignIn);
  EXPECT_FALSE(S.AccountInRun());
  EXPECT_EQ(S.FilesInRun(), 1u);

  // Another path drops the accounts with the profile.
  S.FieldChanged("elsewhere");
  EXPECT_TRUE(S.Accounts().empty());
}

TEST(WindowSessionTexts, AnAccountsRunEndsWithTheServersLinesAndWhyItEnded) {
  TImapResult r;
  r.MessagesFound = 3;
  r.MessagesRepaired = 1;
  r.BackupFolder = "/home/u/backups/alice@host";
  r.Run.Outcome = TRunOutcome::NotReplaced;
  r.Error = "The server broke the connection.";
  TRunEnd end = AccountRunEnd(r);
  // One message was stored before the server ended the run: not "Nothing was changed".
  EXPECT_EQ(end.Status, "Messages repaired on the server: 1");
  EXPECT_EQ(end.Summary,
            "Messages with sections: 3\nMessages repaired on the server: 1\n"
            "The originals are kept in \"/home/u/backups/alice@host\".\n\n"
            "The server broke the connection.");
  EXPECT_EQ(end.Error, "");

  r.Error.clear();
  r.Run.Outcome = TRunOutcome::Done;
  r.Run.SectionsReplaced = 3;
  r.Run.Notes = {"A note."};
  end = AccountRunEnd(r);
  EXPECT_EQ(end.Status, RunStatusText(r.Run));
  EXPECT_TRUE(end.Summary.starts_with(RunSummaryText(r.Run) + "\n\nMessages with sections: 3\n"))
      << end.Summary;
  EXPECT_TRUE(end.Summary.ends_with("\".\n\nA note.")) << end.Summary;
}
#endif

TEST(WindowSessionTexts, TheStatusBarNamesTheFileAndTheOldFilesNameOnly) {
  TFileEntry e;
  e.File = "/home/u/Mail/Local Folders/Inbox";
  EXPECT_EQ(FileStartingText(2, 5, e), "Mail file 2 of 5: Inbox");
  EXPECT_EQ(OldFileText("/home/u/Mail/Local Folders/.Inbox.bak"), "Old file: .Inbox.bak");
}

// The runs with the real gpg: what the window shows after a file's and a folder's run.
TEST_F(WindowSession, TheRunsEndWithTheStatusBackupAndSummaryShown) {
  test::TGpgTestHome home;
  const std::string mail = kHead + home.Encrypt("Secret.\n", home.OldFpr);
  const fs::path copy = Write("profile/ImapMail/imap.example.org/INBOX", mail);
  const fs::path local = Write("profile/Mail/Local Folders/Inbox", mail);
  test::TRecordingDriver recorder;
  struct TDriver : TManyDriver {
    test::TRecordingDriver* R;
    void SetStatus(const std::string& t) override { R->SetStatus(t); }
    void ReportError(const std::string& t) override { R->ReportError(t); }
    void ShowText(const std::string& title, const std::string& t) override {
      R->ShowText(title, t);
    }
  } driver;
  driver.R = &recorder;
  const TKeyAnswer answer{"new@example.org", false, false};

  // One file, an offline copy: "Done!", its backup, and the summary repeats the note asked.
  S.TakePicked(copy);
  S.Analyze({});
  S.PrepareRun({});
  TRunEnd end = S.Run(answer, driver);
  EXPECT_EQ(end.Status, "Done!");
  EXPECT_EQ(end.Backup, BackupName(copy.string()));
  EXPECT_EQ(ReadBytes(end.Backup), mail);
  EXPECT_TRUE(end.Summary.starts_with("Done")) << end.Summary;
  EXPECT_TRUE(end.Summary.ends_with("\n\n" + OfflineNoteText())) << end.Summary;

  // A refusal (no key for the user ID) was reported: the status says so, no summary.
  S.Analyze({});
  S.PrepareRun({});
  end = S.Run(TKeyAnswer{"nobody@example.org"}, driver);
  EXPECT_TRUE(end.Status.has_value());
  EXPECT_NE(end.Status, "Done!");
  EXPECT_EQ(end.Summary, "");
  EXPECT_EQ(end.Backup, "");
  EXPECT_FALSE(recorder.Errors.empty());

  // The profile's chosen file: the status is the run's own, the summary names the file.
  S.TakeProfile(fs::path(Scratch.Path()) / "profile");
  S.Analyze({});
  ASSERT_EQ(S.PrepareRun({true, true}).Error, "");
  end = S.Run(answer, driver);
  EXPECT_FALSE(end.Status);
  EXPECT_EQ(end.Backup, "");
  EXPECT_TRUE(end.Summary.starts_with("Summary of 1 mail files:\n")) << end.Summary;
  EXPECT_NE(end.Summary.find("Inbox"), std::string::npos) << end.Summary;
  EXPECT_EQ(ReadBytes(BackupName(local.string())), mail);
  EXPECT_NE(end.Summary.find(NextStepsLines(1)), std::string::npos) << end.Summary;
}

}  // namespace
}  // namespace cm
