// cryptmend-cli with an IMAP account: the check's lines and JSON, the password's ways in, and a
// repair killed at each step of its messages and run again, against a real dovecot.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <nlohmann/json.hpp>

#include "CliProcess.h"
#include "GpgTestHome.h"
#include "ImapTestServer.h"

namespace cm::test {
namespace {

// Runs the command line program against a local IMAP server whose INBOX SetUp fills with five
// messages, each holding one section encrypted for the old key. Cli() adds the certificate
// authority file and opens PasswordFile as descriptor 3, so a test gives only the command and its
// options. The tests compare the output and exit status with what the server holds afterwards. The
// repairs work on copies in other folders, which leaves INBOX as the unchanged source.
class CliImapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Server.Ok()) << Server.Error();
    PasswordFile = Server.Dir() + "/pw";
    WriteBytes(PasswordFile, Server.Password() + "\n");
    for (int k = 1; k <= 5; ++k) {
      const std::string file = Server.Dir() + "/m.eml";
      WriteBytes(file, "From: a@example.org\r\nSubject: note " + std::to_string(k) +
                           "\r\nMessage-ID: <n" + std::to_string(k) + "@example.org>\r\n\r\n" +
                           Home.Encrypt("secret " + std::to_string(k) + "\n", "old@example.org") +
                           "bye\r\n");
      const TProcResult r = RunImapTool(Server, {"append", "INBOX", file, "--flags", "\\Seen"});
      ASSERT_EQ(r.Exit, 0) << r.Err;
    }
  }

  std::string Url() const {
    return "imaps://" + Server.User() + "@127.0.0.1:" + std::to_string(Server.ImapsPort()) +
           "/INBOX";
  }

  // Runs the CLI with the password on descriptor 3 (through a shell that execs it).
  TProcResult Cli(const std::string& args,
                  const std::function<void(const std::string&, pid_t)>& onErr = {}) {
    // Because of the exec the program takes over the shell's process id, so a signal sent from
    // onErr hits the program and not a shell around it. The shell parses args, so paths in them
    // need their own quotes.
    return RunProcess("/bin/sh",
                      {"sh", "-c",
                       "exec \"" + CliPath().string() + "\" " + args + " --ca-file '" +
                           Server.CaFile() + "' 3<'" + PasswordFile + "'"},
                      {}, onErr);
  }

  TGpgTestHome Home;
  TImapTestServer Server;
  std::string PasswordFile;
};

TEST_F(CliImapTest, ACheckListsEachSectionAfterItsFolderAndUidAndGivesJson) {
  const TProcResult lines = Cli("check " + Url() + " --password-fd 3 -u new@example.org");
  ASSERT_EQ(lines.Exit, 0) << lines.Err;
  EXPECT_NE(lines.Out.find("INBOX, UID 5 | 1 | "), std::string::npos) << lines.Out;
  EXPECT_NE(lines.Out.find("Would be replaced: 5."), std::string::npos) << lines.Out;
  EXPECT_NE(lines.Out.find("Messages with sections: 5"), std::string::npos) << lines.Out;
  const TProcResult json = Cli("check " + Url() + " --password-fd 3 --json");
  ASSERT_EQ(json.Exit, 0) << json.Err;
  const nlohmann::json doc = nlohmann::json::parse(json.Out);
  EXPECT_EQ(doc["sections"].size(), 5u);
  EXPECT_EQ(doc["imap"]["messagesWithSections"], 5);
  // The message appended last, k = 5, comes first in the list.
  EXPECT_EQ(doc["sections"][0]["file"], "INBOX, UID 5");
}

TEST_F(CliImapTest, AddressesAndPasswordsThatCannotBeUsedChangeNothing) {
  // Status 2 stands for a command line that is refused, 1 for a run that ends for want of a
  // password.
  struct TCase {
    std::string Args;
    int Exit;
    const char* Words;
  } cases[] = {
      {"check imaps://127.0.0.1/INBOX --password-fd 3", 2, "names no user"},
      {"check imaps://alice:pw@127.0.0.1/INBOX --password-fd 3", 2, "holds a password"},
      // No terminal to ask on and no descriptor given.
      {"check " + Url() + " < /dev/null", 1, "No password was given"},
      {"repair " + Url() + " /tmp/other-file -u new@example.org --password-fd 3", 2,
       "checked or repaired alone"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Args);
    // setsid gives the program a session without a controlling terminal, so it cannot ask for the
    // password there; -w waits and passes on its exit status. Descriptor 3 is open in each case,
    // but the third does not name it.
    const TProcResult r = RunProcess("/usr/bin/setsid", {"setsid", "-w", "/bin/sh", "-c",
                                                         "exec \"" + CliPath().string() + "\" " +
                                                             c.Args + " 3<'" + PasswordFile + "'"});
    EXPECT_EQ(r.Exit, c.Exit) << r.Err;
    EXPECT_NE(r.Err.find(c.Words), std::string::npos) << r.Err;
  }
  EXPECT_EQ(DumpFolder(Server, "INBOX").Messages.size(), 5u);
}

// Killed at each step of a repair and run again: every message is there once, repaired.
TEST_F(CliImapTest, ARepairKilledAtAnyStepIsFinishedByTheNextRun) {
  // In the order a run prints them, from the first fetch to the end. The kill follows the output,
  // so the program may already be a little past the named step when it dies.
  const char* steps[] = {"Fetching message 1 ", "Processing section: 2", "Message 2 of 5",
                         "Fetching message 5 ", "Done!"};
  for (size_t k = 0; k < std::size(steps); ++k) {
    const char* step = steps[k];
    SCOPED_TRACE(step);
    // Each step on a fresh copy of the five messages, in a folder of its own.
    const std::string folder = "K" + std::to_string(k);
    for (const TImapMessage& m : DumpFolder(Server, "INBOX").Messages) {
      WriteBytes(Server.Dir() + "/k.eml", m.Body);
      // Appended without flags, which is why the repaired messages are expected to have none.
      ASSERT_EQ(RunImapTool(Server, {"append", folder, Server.Dir() + "/k.eml"}).Exit, 0);
    }
    const std::string url = "imaps://" + Server.User() +
                            "@127.0.0.1:" + std::to_string(Server.ImapsPort()) + "/" + folder;
    const std::string repair = "repair " + url +
                               " -u new@example.org --password-fd 3 "
                               "--backup-dir '" +
                               Server.Dir() + "/bk'";
    // Limits the kill to one, as the callback can see the text again, and proves at the end that
    // the step was reached; without that the test could pass on two undisturbed runs.
    bool killed = false;
    (void)Cli(repair, [&](const std::string& err, pid_t pid) {
      if (!killed && err.find(step) != std::string::npos) {
        kill(pid, SIGKILL);
        killed = true;
      }
    });
    // The same folder and backup folder as the killed run. After a kill at "Done!" there may be
    // nothing left to replace, and the status must still be 0.
    const TProcResult again = Cli(repair);
    EXPECT_EQ(again.Exit, 0) << again.Err;
    const TImapDump after = DumpFolder(Server, folder);
    ASSERT_TRUE(after.Ok) << after.Error;
    std::map<std::string, int> seen;
    for (const TImapMessage& m : after.Messages) {
      // "Subject: note 3" has 15 characters, so 16 take in the number and the first character of
      // the line end. A message left twice by the killed run would raise its count to 2.
      ++seen[m.Body.substr(m.Body.find("Subject: "), 16)];
      EXPECT_EQ(m.Flags, std::vector<std::string>{});
      const size_t at = m.Body.find("-----BEGIN PGP MESSAGE-----");
      ASSERT_NE(at, std::string::npos);
      const TGpgTestHome::TDecrypted d = Home.Decrypt(m.Body.substr(at));
      EXPECT_EQ(d.ExitCode, 0);
      EXPECT_EQ(d.RecipientKeyIds.size(), 1u);
      // Encrypting a throwaway text for the new key yields the key ID to expect. Together with the
      // single recipient above, this shows that the section is for the new key alone.
      EXPECT_NE(std::find(d.RecipientKeyIds.begin(), d.RecipientKeyIds.end(),
                          Home.Decrypt(Home.Encrypt("x", "new@example.org")).RecipientKeyIds.at(0)),
                d.RecipientKeyIds.end());
    }
    // Fewer than five subjects would mean a lost message; the counts below catch a doubled one.
    EXPECT_EQ(seen.size(), 5u);
    for (const auto& [subject, count] : seen) EXPECT_EQ(count, 1) << subject;
    EXPECT_TRUE(killed);
  }
}

}  // namespace
}  // namespace cm::test
