// A whole repair driven through the main window with the real gpg, and closing during a run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <wx/weakref.h>

#include <cstdlib>

#include "GpgTestHome.h"
#include "MailRepairMain.h"
#include "UiTest.h"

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
    test::WriteBytes(Scratch / "gpg", "#!/bin/sh\nsleep 0.25\nexec " + RealGpg() + " \"$@\"\n");
    ::chmod((Scratch / "gpg").c_str(), 0755);
    OldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (Scratch.Path() + ":" + OldPath).c_str(), 1);
    W = new TfrmMailDecrypt;
    Window = W;
    W->FileDialog = [](wxWindow*, const TFileDialogRequest&, wxString*) { return false; };
    W->Show();
    test::Pump(30);
  }
  void TearDown() override {
    ::setenv("PATH", OldPath.c_str(), 1);
    if (Window) Window->Destroy();
    test::Pump(20);
  }
  void ClickRepair() {
    wxCommandEvent click(wxEVT_BUTTON, W->btnDecrypt->GetId());
    click.SetEventObject(W->btnDecrypt);
    W->btnDecrypt->HandleWindowEvent(click);
  }
  // The new armour sections of a mail file.
  static std::vector<std::string> Sections(const std::string& text) {
    std::vector<std::string> out;
    for (size_t at = 0; (at = text.find("-----BEGIN PGP MESSAGE-----", at)) != std::string::npos;) {
      const size_t end = text.find("-----END PGP MESSAGE-----", at);
      out.push_back(text.substr(at, end + 25 - at));
      at = end;
    }
    return out;
  }

  test::TGpgTestHome Home;
  test::TScratchDir Scratch;
  static std::string RealGpg() {
    for (const char* p : {"/usr/bin/gpg", "/usr/local/bin/gpg", "/bin/gpg"})
      if (test::Exists(p)) return p;
    return "gpg";
  }

  std::string Mail, Original, OldPath;
  TfrmMailDecrypt* W = nullptr;
  wxWeakRef<wxFrame> Window;
};

TEST_F(RepairThroughWindow, TypedPathUserIdAndTheFilesAfterwards) {
  W->leTbMailFile->SetFocus();
  W->leTbMailFile->WriteText(wxString::FromUTF8(Mail));
  bool disabledDuringRun = false, gaugeShown = false;
  W->InputQuery = [&](wxWindow*, const wxString& caption, const wxString&, wxString* value) {
    EXPECT_EQ(caption, "Encrypt using public key");
    *value = "new@example.org";
    // Runs at the run's first event pump, while gpg works.
    wxTheApp->CallAfter([&] {
      disabledDuringRun = !W->leTbMailFile->IsEnabled() && !W->btTbFile->IsEnabled() &&
                          !W->btnDecrypt->IsEnabled() && W->RunInProgress();
      gaugeShown = W->Progress_->IsShown();
    });
    return true;
  };
  ClickRepair();
  EXPECT_TRUE(disabledDuringRun);
  EXPECT_TRUE(gaugeShown);
  EXPECT_TRUE(W->leTbMailFile->IsEnabled() && W->btTbFile->IsEnabled() &&
              W->btnDecrypt->IsEnabled());
  EXPECT_FALSE(W->Progress_->IsShown());
  EXPECT_EQ(W->StatusBar->GetStatusText(), "Done!");
  EXPECT_EQ(W->laCount->GetLabel(), "Total number of mails: 3");

  EXPECT_EQ(ReadBytes(Mail + ".bak"), Original);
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
  W->InputQuery = [&](wxWindow*, const wxString&, const wxString&, wxString* value) {
    *value = "new@example.org";
    wxTheApp->CallAfter([&] { W->Close(); });  // the close box, while gpg runs
    return true;
  };
  ClickRepair();
  EXPECT_TRUE(Window) << "the window must stay until the run has returned";
  test::Pump(100);
  EXPECT_FALSE(Window) << "the window closes once the run has returned";
  EXPECT_EQ(ReadBytes(Mail), Original);
  EXPECT_FALSE(test::Exists(Mail + ".bak"));
  EXPECT_FALSE(test::Exists(Mail + ".tmp"));
}

}  // namespace
}  // namespace cm
