// A profile's IMAP account repaired through the window, against a real IMAP server and the real
// gpg: the account's row, the key prompt, the masked password dialog, the run on the server and
// its summary; and a wrong password, which the server refuses, changing nothing.
#include <gtest/gtest.h>
#include <wx/weakref.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "GpgTestHome.h"
#include "ImapTestServer.h"
#include "UiTest.h"
#include "repair/ImapRepair.h"
#include "ui/MailRepairMain.h"
#include "ui/Show.h"

#ifdef CRYPTMEND_IMAP
namespace cm {
namespace {

namespace fs = std::filesystem;

// The window with what the run writes into the status bar recorded as it comes.
class TRecordingWindow : public TfrmMailDecrypt {
 public:
  // Records the text before passing it to the real status bar. The bar holds just the latest text,
  // so "Message 2 of 2 in INBOX" would be gone by the time the final "Done!" can be checked.
  void SetStatus(const std::string& text) override {
    Statuses.push_back(text);
    TfrmMailDecrypt::SetStatus(text);
  }
  std::vector<std::string> Statuses;
};

// Turns each "\n" into "\r\n", as a mail message on an IMAP server needs: "a\nb\n" becomes
// "a\r\nb\r\n". The input must have bare line feeds, since "\r\n" would come out as "\r\r\n".
std::string WithCrLf(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

class ImapAccount : public testing::Test {
 protected:
  // Builds everything in order: the server must be up before its port and user go into prefs.js,
  // and the profile must be complete before the window loads it. A failed ASSERT here skips the
  // test body but not TearDown.
  void SetUp() override {
    ASSERT_TRUE(Server.Ok()) << Server.Error();
    // HOME moves into the scratch directory before the window exists, so that what is looked up
    // under it belongs to this test. XDG_CONFIG_HOME is unset, as it could otherwise point
    // elsewhere.
    Env.Set("HOME", Scratch / "home");
    Env.Set("XDG_CONFIG_HOME", std::nullopt);
    Profile = Scratch / "home/profile";
    // A local inbox, the account's offline copy and the account itself in prefs.js.
    const std::string head = "From - Mon Jan 1 10:00:00 2024\r\nSubject: s\r\n\r\n";
    test::PutFile((Profile / "Mail/Local Folders/Inbox").string(),
                  head + Home.Encrypt("Local.\n", "old@example.org"));
    test::PutFile((Profile / "ImapMail/127.0.0.1/INBOX").string(),
                  head + Home.Encrypt("Offline.\n", "old@example.org"));
    test::PutFile((Profile / "prefs.js").string(),
                  "user_pref(\"mail.accountmanager.accounts\", \"account1\");\n"
                  "user_pref(\"mail.account.account1.server\", \"server1\");\n"
                  "user_pref(\"mail.server.server1.type\", \"imap\");\n"
                  "user_pref(\"mail.server.server1.name\", \"Test server\");\n"
                  "user_pref(\"mail.server.server1.hostname\", \"127.0.0.1\");\n"
                  "user_pref(\"mail.server.server1.port\", " +
                      std::to_string(Server.ImapsPort()) +
                      ");\n"
                      "user_pref(\"mail.server.server1.socketType\", 3);\n"
                      "user_pref(\"mail.server.server1.userName\", \"" +
                      Server.User() + "\");\n");
    // Two messages encrypted to Old, and one without a section, which the run leaves alone.
    for (int i = 1; i <= 3; ++i) {
      std::string message = "From: anne@example.org\r\nMessage-ID: <m" + std::to_string(i) +
                            "@example.org>\r\nSubject: " + std::to_string(i) + "\r\n\r\n";
      // Messages 1 and 2 get a section, message 3 the plain line. The armored text is converted
      // because the headers above already end in CRLF.
      message +=
          i < 3 ? WithCrLf(Home.Encrypt("Letter " + std::to_string(i) + ".\n", "old@example.org"))
                : std::string("plain\r\n");
      const std::string file = Server.Dir() + "/m" + std::to_string(i);
      test::PutFile(file, message);
      // Appended one after the other, so that the later checks can use fixed places in Before:
      // indexes 0 and 1 hold the encrypted messages, index 2 the plain one.
      ASSERT_EQ(RunImapTool(Server, {"append", "INBOX", file}).Exit, 0);
    }
    // The state of the folder before any run, against which both tests compare the server
    // afterwards.
    Before = test::DumpFolder(Server, "INBOX");
    ASSERT_TRUE(Before.Ok) << Before.Error;
    ASSERT_EQ(Before.Messages.size(), 3u);

    W = new TRecordingWindow;
    Window = W;
    // Replaces the key prompt by a ready answer, so no key dialog opens here. The count shows how
    // often the run asked for a key.
    W->InputQuery = [this](wxWindow*, const wxString&, const wxString&, TKeyPromptAnswer* a) {
      ++Prompts;
      a->UserId = "new@example.org";
      return true;
    };
    W->Show();
    test::Pump(30);
    W->LoadProfile(wxString(Profile.string()));
    test::Pump(30);
  }
  // Window is checked and not W: it is null when SetUp stopped early or the frame is already gone,
  // while W would still hold the old pointer. A top-level window is deleted later, from the event
  // loop, hence the pumping after Destroy.
  void TearDown() override {
    test::ForgetModalActions();
    if (Window) Window->Destroy();
    test::Pump(20);
  }
  // The account is listed after the profile's mail files, so with three rows this is row 2.
  long AccountRow() const { return W->lvFiles->GetItemCount() - 1; }
  // Answers the password dialog with password (and the server's authority), then the viewer
  // or the error that follows; returns what that one said.
  std::string RepairWith(const std::string& password, bool errorWanted) {
    std::string unexpected, shown;
    // The steps are set up before the button is pressed, because the press does not return while
    // the modal dialogs it leads to are open. The lambdas write into locals of this method, which
    // outlive the press.
    test::WhenModals({{[](wxDialog* d) { return dynamic_cast<TSignInDialog*>(d) != nullptr; },
                       [&](wxDialog* d) {
                         auto* s = static_cast<TSignInDialog*>(d);
                         Masked = s->edPassword->HasFlag(wxTE_PASSWORD);
                         Asked = test::StaticTexts(s);
                         s->edPassword->SetValue(wxString::FromUTF8(password));
                         // The test server's certificate is vouched for by its own authority file,
                         // so the dialog is given that file along with the password.
                         s->edCaFile->SetValue(wxString::FromUTF8(Server.CaFile()));
                         d->EndModal(wxID_OK);
                       }},
                      {errorWanted ? test::IsMessage : test::IsViewer,
                       [&](wxDialog* d) {
                         // The viewer keeps its text in an edit control, a message box in static
                         // texts. The cast picks the right source, and a viewer where an error was
                         // wanted does not match the step at all.
                         if (auto* viewer = dynamic_cast<TfrmShow*>(d))
                           shown = viewer->memShow->GetValue().utf8_string();
                         else
                           shown = test::StaticTexts(d);
                         d->EndModal(wxID_OK);
                       }}},
                     &unexpected);
    test::Press(W->btnDecrypt);
    test::Pump(50);
    EXPECT_EQ(unexpected, "");
    return shown;
  }

  test::TImapTestServer Server;
  test::TGpgTestHome Home;
  test::TScratchDir Scratch;
  test::TEnvGuard Env;
  fs::path Profile;
  test::TImapDump Before;
  TRecordingWindow* W = nullptr;
  // Follows the same frame as W but becomes null by itself when the frame is destroyed.
  wxWeakRef<wxFrame> Window;
  int Prompts = 0;
  bool Masked = false;
  std::string Asked;
};

TEST_F(ImapAccount, TheAccountIsRepairedOnItsServerWithTheOriginalsKept) {
  ASSERT_TRUE(W->ProfileLoaded());
  ASSERT_EQ(W->lvFiles->GetItemCount(), 3);
  EXPECT_EQ(test::Row(W->lvFiles, 0)[0], "ImapMail/127.0.0.1/INBOX");
  EXPECT_EQ(test::Row(W->lvFiles, 2),
            (std::vector<std::string>{"Test server (IMAP account on 127.0.0.1)", "", "",
                                      "repaired on the server; its password is asked for"}));
  // Checking the account unchecks the local inbox: an account runs alone.
  ASSERT_TRUE(W->lvFiles->IsItemChecked(1));
  // Row 1, the local inbox, was checked by loading the profile. Checking row 2 has to clear it
  // through the window's own event handling, which the pumping lets run.
  W->lvFiles->CheckItem(AccountRow(), true);
  test::Pump(30);
  EXPECT_FALSE(W->lvFiles->IsItemChecked(1));

  const std::string summary = RepairWith(Server.Password(), false);
  EXPECT_EQ(Prompts, 1);
  EXPECT_TRUE(Masked);
  EXPECT_NE(Asked.find("Password of the IMAP account " + Server.User() + "@127.0.0.1:"),
            std::string::npos)
      << Asked;
  // Works out the backup file from the same parts the run has: TLS, user, host, port and folder.
  // The port is the one the server got for this test, so the path cannot be written down as a
  // constant.
  const fs::path backup = ImapBackupFile(
      DefaultImapBackupRoot(),
      TImapUrl{true, Server.User(), "127.0.0.1", static_cast<uint16_t>(Server.ImapsPort())},
      "INBOX");
  EXPECT_TRUE(summary.starts_with("Replaced: 2.\n\n")) << summary;
  EXPECT_NE(summary.find("Messages with sections: 2\nMessages repaired on the server: 2\n"
                         "The originals are kept in \"" +
                         backup.parent_path().string() + "\"."),
            std::string::npos)
      << summary;
  EXPECT_EQ(W->StatusBar->GetStatusText().utf8_string(), "Done!");
  // The total is 2 although the folder holds three messages: the plain one is not counted.
  EXPECT_NE(std::find(W->Statuses.begin(), W->Statuses.end(), "Message 2 of 2 in INBOX"),
            W->Statuses.end());

  // Every message once: the plain one as it was, the others' sections now for New only.
  const test::TImapDump after = test::DumpFolder(Server, "INBOX");
  ASSERT_TRUE(after.Ok) << after.Error;
  ASSERT_EQ(after.Messages.size(), 3u);
  // With Old's secret key gone, a section still encrypted to Old would fail to decrypt below, so
  // the letters can be read just when they were re-encrypted.
  Home.DeleteSecretKey(Home.OldFpr);
  std::vector<std::string> letters;
  for (const test::TImapMessage& m : after.Messages) {
    const std::vector<std::string> sections = test::Sections(m.Body);
    if (sections.empty()) {
      EXPECT_EQ(m.Body, Before.Messages[2].Body);
      continue;
    }
    ASSERT_EQ(sections.size(), 1u);
    letters.push_back(Home.Decrypt(sections[0]).Plaintext);
  }
  // Sorted because the order of the messages after the run is not part of what is checked; a
  // replaced message may stand elsewhere in the folder.
  std::sort(letters.begin(), letters.end());
  EXPECT_EQ(letters, (std::vector<std::string>{"Letter 1.\n", "Letter 2.\n"}));
  // The backup must contain the old sections byte for byte, as they were dumped before the run.
  const std::string kept = test::ReadBytes(backup.string());
  for (int i : {0, 1})
    EXPECT_NE(kept.find(test::Sections(Before.Messages[i].Body)[0]), std::string::npos) << i;
  // The local files were not part of the run.
  EXPECT_FALSE(test::Exists(BackupName((Profile / "Mail/Local Folders/Inbox").string())));
}

TEST_F(ImapAccount, AWrongPasswordShowsTheServersRefusalAndChangesNothing) {
  ASSERT_EQ(W->lvFiles->GetItemCount(), 3);
  // Unchecked by hand here, so that this test does not depend on the account clearing the other
  // rows.
  W->lvFiles->CheckItem(1, false);
  W->lvFiles->CheckItem(AccountRow(), true);
  const std::string error = RepairWith("wrong", true);
  EXPECT_NE(error.find("did not accept the user name \"" + Server.User() + "\""), std::string::npos)
      << error;
  // The password was chosen as the word "wrong", so the refusal text must not use that word in any
  // sense.
  EXPECT_EQ(error.find("wrong"), std::string::npos) << "the password is never shown: " << error;
  const test::TImapDump after = test::DumpFolder(Server, "INBOX");
  ASSERT_TRUE(after.Ok) << after.Error;
  ASSERT_EQ(after.Messages.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    // A replaced message would get a new UID even with the same text, so equal UIDs show that no
    // message was appended and deleted again.
    EXPECT_EQ(after.Messages[i].Uid, Before.Messages[i].Uid);
    EXPECT_EQ(after.Messages[i].Body, Before.Messages[i].Body);
  }
  // A refused sign-in must end before the backup directory is made, and the window must be ready
  // for another run.
  EXPECT_FALSE(test::Exists(DefaultImapBackupRoot().string()));
  EXPECT_FALSE(W->RunInProgress());
}

}  // namespace
}  // namespace cm
#endif
