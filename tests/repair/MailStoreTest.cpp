// Tests of the walk through a profile's mail folders.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "TestFiles.h"
#include "os/SysCalls.h"
#include "repair/MailStore.h"

namespace fs = std::filesystem;

namespace cm {
namespace {

// Builds small mail folder trees in a scratch profile and checks how FindMailStore sorts them into
// mail files, maildirs, links and unreadable folders. The tests create files with File, walk the
// profile once, and compare the results through Rel, which makes them relative to the profile. The
// name check and the offline IMAP check are also tested directly, each from a table of cases. Some
// tests take away access or make a system call fail, so permissions have to be restored before the
// scratch folder is removed.
class MailStoreTest : public ::testing::Test {
 protected:
  // Folders the test closed are opened again, so that the scratch folder can go.
  void TearDown() override {
    // The top folder comes first, because the iterator below has to open it.
    fs::permissions(Profile, fs::perms::owner_all, fs::perm_options::add);
    // The iterator enters a folder when it advances, after the body has run for it, so a closed
    // folder is opened just in time. Links are left out because is_directory and permissions both
    // follow them, and the change would land on the link's target.
    for (const auto& e : fs::recursive_directory_iterator(Profile))
      if (e.is_directory() && !e.is_symlink())
        fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add);
  }
  // The content is the same for each file, so the trees differ by name and place alone.
  void File(const std::string& rel) { test::PutFile(Profile / rel, "From - Mon\n"); }
  // lexically_relative works on the text of the path and does not touch the disk, so a link keeps
  // its own name instead of its target's. The order is kept too, which makes the comparisons check
  // the order of the walk.
  std::vector<std::string> Rel(const std::vector<fs::path>& paths) const {
    std::vector<std::string> out;
    for (const fs::path& p : paths) out.push_back(p.lexically_relative(Profile).generic_string());
    return out;
  }
  // Declared before Profile, which is initialized from it.
  test::TScratchDir Scratch{"cmstore-"};
  fs::path Profile = Scratch.Path();
};

TEST_F(MailStoreTest, OnlyMailFileNamesAreListed) {
  const struct {
    const char* Name;
    bool Mail;
  } cases[] = {
      {"Inbox", true},
      {"Unsent Messages", true},
      {"Archive.2023", true},
      {"Notes.bak", true},  // a user's folder name, not one of our backups
      {"Inbox.msf", false},
      {"Inbox.MSF", false},
      {".Inbox.bak", false},
      {".Inbox.tmp", false},
      {".Inbox.bak.new", false},
      {"Inbox~", false},
      {"Inbox.snm", false},
      {"Inbox.toc", false},
      {"rules.dat", false},
      {"popstate.dat", false},
      {"msgFilterRules.dat", false},
      {"filterlog.html", false},
      {"junklog.html", false},
      {"feeds.json", false},
      {"feeditems.json", false},
      {"folderTree.json", false},
      {"global-messages-db.sqlite", false},
  };
  // Each name is tested twice: here by itself, and below as a real file in one folder, so the walk
  // has to agree with the name check.
  for (const auto& c : cases) {
    File(std::string("Mail/Local Folders/") + c.Name);
    EXPECT_EQ(IsMailFileName(c.Name), c.Mail) << c.Name;
  }
  std::vector<std::string> want;
  for (const auto& c : cases)
    if (c.Mail) want.push_back(std::string("Mail/Local Folders/") + c.Name);
  // The table is not in order, but the walk is expected to give a sorted list: Archive.2023,
  // Inbox, Notes.bak, Unsent Messages.
  std::sort(want.begin(), want.end());
  const TMailStore store = FindMailStore(Profile);
  EXPECT_EQ(Rel(store.MailFiles), want);
  EXPECT_TRUE(store.Maildirs.empty());
  EXPECT_TRUE(store.Links.empty());
}

TEST_F(MailStoreTest, WalksAccountsSubfoldersAndNamesWhatItSkips) {
  File("Mail/pop.example.org/Inbox");
  File("Mail/pop.example.org/Inbox.sbd/Work");
  File("Mail/pop.example.org/Inbox.sbd/Work.sbd/Old");
  // Checks the sort order next to a subfolder: '-' comes before '.', so Inbox-2 is listed between
  // Inbox and Inbox.sbd/Work.
  File("Mail/pop.example.org/Inbox-2");
  File("Mail/Local Folders/Trash");
  File("ImapMail/imap.example.org/INBOX");
  File("ImapMail/imap.example.org/INBOX.mozmsgs/1.eml");  // search index, not mail
  File("ImapMail/imap.example.org/.hidden/Inbox");
  // With cur and new inside it, Sent is reported as one maildir, and its message file is not among
  // the mail files.
  File("ImapMail/imap.example.org/Sent/cur/1");
  fs::create_directories(Profile / "ImapMail/imap.example.org/Sent/new");
  File("ImapMail/imap.example.org/Other/file");  // a folder Thunderbird does not make
  File("Mail/stray");                            // not inside an account's folder
  File("prefs.js");
  File("Inbox");  // the profile's own top level is not a mail folder
  File("outside/Inbox");
  // Three kinds of link: to a file, to a subfolder and to an account's folder. Each is named under
  // Links and not followed, so outside/Inbox does not turn up among the mail files by any of these
  // ways.
  fs::create_symlink(Profile / "outside/Inbox", Profile / "Mail/Local Folders/Linked");
  fs::create_symlink(Profile / "outside", Profile / "Mail/Local Folders/Linked.sbd");
  fs::create_symlink(Profile / "outside", Profile / "ImapMail/linked.example.org");

  const TMailStore store = FindMailStore(Profile);
  EXPECT_EQ(Rel(store.MailFiles),
            (std::vector<std::string>{"ImapMail/imap.example.org/INBOX", "Mail/Local Folders/Trash",
                                      "Mail/pop.example.org/Inbox", "Mail/pop.example.org/Inbox-2",
                                      "Mail/pop.example.org/Inbox.sbd/Work",
                                      "Mail/pop.example.org/Inbox.sbd/Work.sbd/Old"}));
  EXPECT_EQ(Rel(store.Maildirs), std::vector<std::string>{"ImapMail/imap.example.org/Sent"});
  EXPECT_EQ(Rel(store.Links),
            (std::vector<std::string>{"ImapMail/linked.example.org", "Mail/Local Folders/Linked",
                                      "Mail/Local Folders/Linked.sbd"}));
  EXPECT_TRUE(store.Unreadable.empty());

  // The same tree gives the same list, and a profile that is no profile gives nothing.
  EXPECT_EQ(FindMailStore(Profile).MailFiles, store.MailFiles);
  // This folder does hold an Inbox, but neither Mail nor ImapMail, where the walk starts.
  EXPECT_TRUE(FindMailStore(Profile / "outside").MailFiles.empty());
  EXPECT_TRUE(FindMailStore(Profile / "missing").MailFiles.empty());
}

TEST_F(MailStoreTest, AFolderThatCannotBeListedIsNamedAndTheRestGoesOn) {
  // Mode bits do not keep root out, so the folder closed below would still be listed.
  if (geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  File("Mail/a/Inbox.sbd/Secret");
  File("Mail/b/Inbox");
  // Closes one subfolder of account a. The mail of account b must still be found, and TearDown
  // opens the folder again.
  fs::permissions(Profile / "Mail/a/Inbox.sbd", fs::perms::none);
  const TMailStore store = FindMailStore(Profile);
  EXPECT_EQ(Rel(store.MailFiles), std::vector<std::string>{"Mail/b/Inbox"});
  // An assertion that ends the test, since the next line reads element 0.
  ASSERT_EQ(store.Unreadable.size(), 1u);
  EXPECT_EQ(store.Unreadable[0].first, Profile / "Mail/a/Inbox.sbd");
}

// The same as root can see it: the listing refused by the system-call table, and its reason kept.
TEST_F(MailStoreTest, AFolderWhoseListingFailsIsNamedWithTheSystemsReason) {
  File("Mail/a/Inbox.sbd/Secret");
  File("Mail/b/Inbox");
  // Makes the first opendir on a path holding "Inbox.sbd" fail, while the folder itself stays
  // readable.
  FaultInjection::FailNthOn("opendir", "Inbox.sbd", 1, EACCES);
  const TMailStore store = FindMailStore(Profile);
  // This fixture's TearDown does not clear faults, so it is done here, ahead of the ASSERT that
  // could leave the test early.
  FaultInjection::Reset();
  EXPECT_EQ(Rel(store.MailFiles), std::vector<std::string>{"Mail/b/Inbox"});
  ASSERT_EQ(store.Unreadable.size(), 1u);
  EXPECT_EQ(store.Unreadable[0].first, Profile / "Mail/a/Inbox.sbd");
  EXPECT_EQ(store.Unreadable[0].second, std::strerror(EACCES));
}

TEST_F(MailStoreTest, OfflineImapCopyByFolderOnItsRealPath) {
  // Just two of the paths in the table exist. The others, such as INBOX.sbd/Sub, show that the
  // answer does not depend on the file being there.
  File("p/ImapMail/server/INBOX");
  File("p/Mail/Local Folders/Inbox");
  // The text of shortcut/INBOX has no ImapMail in it. The folder appears once the link is resolved
  // to p/ImapMail/server.
  fs::create_symlink(Profile / "p/ImapMail/server", Profile / "shortcut");
  const struct {
    std::string Path;
    bool Offline;
  } cases[] = {
      {"p/ImapMail/server/INBOX", true},
      {"p/ImapMail/server/INBOX.sbd/Sub", true},
      {"shortcut/INBOX", true},  // through a link
      {"p/Mail/Local Folders/Inbox", false},
      {"p/Mail/ImapMail", false},  // the file's own name does not count
      {"p/Mail/ImapMailbox/x", false},
  };
  // The last two rows set the limits of the match: ImapMail has to be a folder above the file, and
  // the whole folder name has to match, so ImapMailbox does not count.
  for (const auto& c : cases) EXPECT_EQ(IsOfflineImapCopy(Profile / c.Path), c.Offline) << c.Path;
}

}  // namespace
}  // namespace cm
