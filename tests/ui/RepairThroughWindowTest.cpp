// A whole repair driven through the main window with the real gpg, and closing during a run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <wx/timer.h>
#include <wx/weakref.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>

#include "GpgTestHome.h"
#include "UiTest.h"
#include "ui/MailRepairMain.h"
#include "ui/Show.h"

namespace cm {
namespace {

using test::ReadBytes;

class RepairThroughWindow : public testing::Test {
 protected:
  void SetUp() override {
    Mail = Scratch / "Inbox";
    std::string text = "From - Mon Jan 1 10:00:00 2024\r\nSubject: one\r\n\r\n";
    text += Home.Encrypt("Letter one.\n", "old@example.org", "letter1.txt");
    text += "From - Mon Jan 2 10:00:00 2024\r\nSubject: two\r\n\r\n";
    text += Home.Encrypt("Letter two.\n", "old@example.org", "letter2.txt");
    text += "From - Mon Jan 3 10:00:00 2024\r\n\r\nplain\r\n";
    test::WriteBytes(Mail, text);
    Original = ReadBytes(Mail);
    // A gpg that takes a while, so the run pumps events (every 100 ms) while it waits.
    test::WriteScript(Scratch / "gpg",
                      "#!/bin/sh\nsleep 0.25\nexec " + test::RealGpg() + " \"$@\"\n");
    Path.emplace(test::PathWithFirst(Scratch.Path()));
    W = new TfrmMailDecrypt;
    Window = W;
    W->FileDialog = [](wxWindow*, const TFileDialogRequest&, wxString*) { return false; };
    W->Show();
    test::Pump(30);
  }
  void TearDown() override {
    Path.reset();
    if (Window) Window->Destroy();
    test::Pump(20);
  }
  void ClickRepair() {
    wxCommandEvent click(wxEVT_BUTTON, W->btnDecrypt->GetId());
    click.SetEventObject(W->btnDecrypt);
    W->btnDecrypt->HandleWindowEvent(click);
  }
  // Clicks "Repair" and returns the summary the run ends with (its viewer closed).
  std::string RepairAndReadSummary() {
    std::string summary = "(no summary)";
    test::WhenModal([&](wxDialog* d) {
      if (auto* viewer = dynamic_cast<TfrmShow*>(d))
        summary = viewer->memShow->GetValue().utf8_string();
      d->EndModal(wxID_OK);
    });
    ClickRepair();
    return summary;
  }
  static std::vector<std::string> Sections(const std::string& text) { return test::Sections(text); }

  test::TGpgTestHome Home;
  test::TScratchDir Scratch;

  std::optional<test::TPathOverride> Path;
  std::string Mail, Original;
  TfrmMailDecrypt* W = nullptr;
  wxWeakRef<wxFrame> Window;
};

TEST_F(RepairThroughWindow, TypedPathUserIdAndTheFilesAfterwards) {
  W->leTbMailFile->SetFocus();
  W->leTbMailFile->WriteText(wxString::FromUTF8(Mail));
  bool disabledDuringRun = false, gaugeShown = false;
  std::string button;
  std::set<std::string> labels;
  int most = 0;
  // What the progress area shows, looked at during the run's event rounds.
  wxTimer watch;
  watch.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    if (!W->RunInProgress()) return;
    labels.insert(W->laProgress->GetLabel().utf8_string());
    most = std::max(most, W->Progress_->GetValue());
  });
  W->InputQuery = [&](wxWindow*, const wxString& caption, const wxString&,
                      TKeyPromptAnswer* answer) {
    EXPECT_EQ(caption, "Encrypt using public key");
    answer->UserId = "new@example.org";
    // Runs at the run's first event pump, while gpg works.
    wxTheApp->CallAfter([&] {
      disabledDuringRun =
          !W->leTbMailFile->IsEnabled() && !W->btTbFile->IsEnabled() && W->RunInProgress();
      gaugeShown = W->Progress_->IsShown() && W->laProgress->IsShown() &&
                   W->Progress_->GetPosition().y > W->leTbMailFile->GetRect().GetBottom() &&
                   W->Label1->GetPosition().y > W->Progress_->GetRect().GetBottom();
      button = W->btnDecrypt->GetLabel().utf8_string() + (W->btnDecrypt->IsEnabled() ? "" : "!");
    });
    watch.Start(20);
    return true;
  };
  const std::string summary = RepairAndReadSummary();
  watch.Stop();
  EXPECT_TRUE(disabledDuringRun);
  EXPECT_TRUE(gaugeShown);
  EXPECT_EQ(button, "Stop");
  EXPECT_EQ(W->btnDecrypt->GetLabel(), "Repair");
  EXPECT_TRUE(labels.count("Section 1 of 2") && labels.count("Section 2 of 2")) << labels.size();
  EXPECT_EQ(W->Progress_->GetRange(), 2);
  EXPECT_EQ(most, 1) << "the gauge moves on as sections are done";
  EXPECT_FALSE(W->laProgress->IsShown());
  EXPECT_EQ(W->Label1->GetPosition(), wxPoint(10, 60)) << "the window gave the room back";
  // The summary: done, the key, where the old file is, what to do next.
  EXPECT_TRUE(
      summary.starts_with("Done: all 2 encrypted sections were replaced.\n\n"
                          "The new sections are encrypted to:\n    " +
                          Home.NewFpr.substr(24)))
      << summary;
  EXPECT_NE(summary.find("The old mail file is kept as \"" + BackupName(Mail) + "\"."),
            std::string::npos)
      << summary;
  EXPECT_TRUE(summary.ends_with("the old file can be deleted.")) << summary;
  EXPECT_TRUE(W->leTbMailFile->IsEnabled() && W->btTbFile->IsEnabled() &&
              W->btnDecrypt->IsEnabled());
  EXPECT_FALSE(W->Progress_->IsShown());
  EXPECT_EQ(W->StatusBar->GetStatusText(), "Done!");
  // Where the old file is: its name beside "Done!", the full path in the tip.
  EXPECT_EQ(W->StatusBar->GetStatusText(1), "Old file: .Inbox.bak");
  EXPECT_EQ(W->StatusBar->GetToolTipText().utf8_string(), BackupName(Mail));
  EXPECT_EQ(W->laCount->GetLabel(), "Total number of mails: 3");
  // A new file: nothing of the old run's end stays in the status bar.
  W->leTbMailFile->SetValue(wxString::FromUTF8(Mail + "2"));
  EXPECT_EQ(W->StatusBar->GetFieldsCount(), 1);
  EXPECT_EQ(W->StatusBar->GetStatusText(), "");
  EXPECT_EQ(W->StatusBar->GetToolTipText(), "");

  EXPECT_EQ(ReadBytes(BackupName(Mail)), Original);
  const std::string repaired = ReadBytes(Mail);
  ASSERT_EQ(Sections(repaired).size(), 2u);
  EXPECT_NE(repaired.find("From - Mon Jan 3 10:00:00 2024\r\n\r\nplain\r\n"), std::string::npos);
  Home.DeleteSecretKey(Home.OldFpr);  // only the new key can open the repaired sections
  const char* letters[] = {"Letter one.\n", "Letter two.\n"};
  const char* names[] = {"letter1.txt", "letter2.txt"};
  for (size_t i = 0; i < 2; ++i) {
    const auto dec = Home.Decrypt(Sections(repaired)[i]);
    EXPECT_EQ(dec.ExitCode, 0);
    EXPECT_EQ(dec.Plaintext, letters[i]);
    EXPECT_EQ(dec.EmbeddedName, names[i]);
  }
}

TEST_F(RepairThroughWindow, ClosingDuringARunStopsLeavesTheFileAndThenCloses) {
  W->leTbMailFile->SetValue(wxString::FromUTF8(Mail));
  W->InputQuery = [&](wxWindow*, const wxString&, const wxString&, TKeyPromptAnswer* answer) {
    answer->UserId = "new@example.org";
    wxTheApp->CallAfter([&] { W->Close(); });  // the close box, while gpg runs
    return true;
  };
  ClickRepair();
  EXPECT_TRUE(Window) << "the window must stay until the run has returned";
  test::Pump(100);
  EXPECT_FALSE(Window) << "the window closes once the run has returned";
  EXPECT_EQ(ReadBytes(Mail), Original);
  EXPECT_FALSE(test::Exists(BackupName(Mail)));
  EXPECT_FALSE(test::Exists(WorkingCopyName(Mail)));
}

// After a run the window reads the file again: a second "Repair" works from the repaired file,
// finds every section already for the key, and changes nothing (the backup stays the original).
TEST_F(RepairThroughWindow, SecondRepairWorksFromTheRepairedFile) {
  W->leTbMailFile->SetValue(wxString::FromUTF8(Mail));
  W->InputQuery = [&](wxWindow*, const wxString&, const wxString&, TKeyPromptAnswer* answer) {
    answer->UserId = "new@example.org";
    return true;
  };
  RepairAndReadSummary();
  ASSERT_EQ(W->StatusBar->GetStatusText(), "Done!");
  const std::string first = ReadBytes(Mail);
  EXPECT_EQ(W->GetMailIndex().Stamp.Inode, [&] {
    struct stat st;
    ::stat(Mail.c_str(), &st);
    return static_cast<uint64_t>(st.st_ino);
  }());
  test::AppendBytes(Mail, "From - Mon Jan 4 10:00:00 2024\r\n\r\nlater\r\n");
  W->AnalyzeMailFile();  // what the window shows is the file as it now is
  EXPECT_EQ(W->laCount->GetLabel(), "Total number of mails: 4");
  W->StatusBar->SetStatusText("");
  const std::string summary = RepairAndReadSummary();
  EXPECT_EQ(W->StatusBar->GetStatusText(), "Nothing was changed");
  // Nothing replaced: never "Replaced: ...", no backup named, no next steps.
  EXPECT_EQ(summary, "Nothing was changed. Kept as they are, already for the recipient: 2.");
  EXPECT_EQ(ReadBytes(Mail), first + "From - Mon Jan 4 10:00:00 2024\r\n\r\nlater\r\n");
  EXPECT_EQ(ReadBytes(BackupName(Mail)), Original);
  EXPECT_EQ(W->laCount->GetLabel(), "Total number of mails: 4");
  EXPECT_EQ(W->laEncCount->GetLabel(), "Number of encrypted sections: 2");
}

// Where gpg cannot ask for a passphrase (no pinentry), the window asks after the key prompt, in
// the sign-in dialog without its file row, and the run hands the passphrase to gpg; a cancel
// there runs nothing.
TEST_F(RepairThroughWindow, PassphraseIsAskedWhereGpgCannotAsk) {
  const std::string fpr = Home.MakeKey("Locked <locked@example.org>", "secret words");
  Home.UsePinentry("#!/bin/sh\nexit 1\n");
  const std::string text = "From - Mon Jan 1 10:00:00 2024\r\n\r\n" +
                           Home.Encrypt("Locked letter.\n", fpr) + "after\r\n";
  test::WriteBytes(Mail, text);
  W->leTbMailFile->SetValue(wxString::FromUTF8(Mail));
  W->GpgCannotAsk = [] { return true; };
  W->InputQuery = [&](wxWindow*, const wxString&, const wxString&, TKeyPromptAnswer* answer) {
    answer->UserId = "new@example.org";
    return true;
  };
  std::optional<TSignInRequest> asked;
  W->SignInQuery = [&](wxWindow*, const TSignInRequest& r, TSignIn* typed) {
    asked = r;
    return false;
  };
  ClickRepair();
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->Prompt, "Passphrase of your secret key:");
  EXPECT_EQ(asked->CaLabel, "");
  EXPECT_EQ(ReadBytes(Mail), text) << "cancelled: nothing ran";

  W->SignInQuery = [&](wxWindow*, const TSignInRequest&, TSignIn* typed) {
    typed->Password = "secret words";
    return true;
  };
  RepairAndReadSummary();
  EXPECT_EQ(W->StatusBar->GetStatusText(), "Done!");
  const std::vector<std::string> sections = Sections(ReadBytes(Mail));
  ASSERT_EQ(sections.size(), 1u);
  EXPECT_EQ(Home.Decrypt(sections[0]).Plaintext, "Locked letter.\n");
  EXPECT_EQ(ReadBytes(BackupName(Mail)), text);
}

// "Stop" during a run ends it before the next section: the file stays, and the end says so.
TEST_F(RepairThroughWindow, StopButtonStopsTheRunAndTheEndSaysNothingChanged) {
  W->leTbMailFile->SetValue(wxString::FromUTF8(Mail));
  W->InputQuery = [&](wxWindow*, const wxString&, const wxString&, TKeyPromptAnswer* answer) {
    answer->UserId = "new@example.org";
    wxTheApp->CallAfter([&] { test::Press(W->btnDecrypt); });  // "Stop", while gpg runs
    return true;
  };
  const std::string summary = RepairAndReadSummary();
  EXPECT_TRUE(Window);
  EXPECT_EQ(summary, "Stopped: nothing was changed.");
  EXPECT_EQ(W->StatusBar->GetStatusText(), "Stopped: nothing was changed.");
  EXPECT_EQ(W->btnDecrypt->GetLabel(), "Repair");
  EXPECT_FALSE(W->RunInProgress());
  EXPECT_EQ(ReadBytes(Mail), Original);
  EXPECT_FALSE(test::Exists(BackupName(Mail)));
  EXPECT_FALSE(test::Exists(WorkingCopyName(Mail)));
}

// A gpg that never returns: closing the window ends it at once, and no plaintext stays behind.
TEST_F(RepairThroughWindow, ClosingWhileGpgHangsEndsItWithinASecond) {
  test::TPrivateTemp temp(Scratch / "tmp");
  // Decrypts for real, then hangs in the encryption of the first letter with its plaintext in
  // the working folder (one section at a time, or a group's). Other encryptions, such as the
  // run's probe of the keys gpg adds, go to the real gpg.
  test::WriteBytes(Scratch / "gpg",
                   "#!/bin/sh\ncase \" $* \" in *\" -e \"*letter1.txt*|*\" --encrypt-files "
                   "\"*letter1.txt*) exec sleep 600;; esac\n"
                   "exec " +
                       test::RealGpg() + " \"$@\"\n");
  W->leTbMailFile->SetValue(wxString::FromUTF8(Mail));
  std::chrono::steady_clock::time_point closed;
  bool plaintextSeen = false;
  // The close box, once the encryption hangs with the plaintext on disk (looked for at the
  // run's event rounds).
  wxTimer watch;
  watch.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(Scratch / "tmp", ec))
      plaintextSeen = plaintextSeen || e.path().filename() == "letter1.txt";
    if (!plaintextSeen || !Window) return;
    watch.Stop();
    closed = std::chrono::steady_clock::now();
    W->Close();
  });
  W->InputQuery = [&](wxWindow*, const wxString&, const wxString&, TKeyPromptAnswer* answer) {
    answer->UserId = "new@example.org";
    watch.Start(50);
    return true;
  };
  ClickRepair();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - closed).count();
  ASSERT_TRUE(plaintextSeen);
  EXPECT_LT(seconds, 2.0);
  test::Pump(50);
  EXPECT_FALSE(Window);
  EXPECT_EQ(ReadBytes(Mail), Original);
  EXPECT_FALSE(test::Exists(WorkingCopyName(Mail)));
  EXPECT_FALSE(test::Exists(BackupName(Mail)));
  EXPECT_TRUE(temp.Leftovers().empty());
}

}  // namespace
}  // namespace cm
