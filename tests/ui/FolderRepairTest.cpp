// A Thunderbird profile folder repaired through the main window with the real gpg: the totals,
// one prompt for all files, the question about the offline IMAP copy, the summary, a close.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <wx/weakref.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "GpgTestHome.h"
#include "UiTest.h"
#include "ui/MailRepairMain.h"
#include "ui/Show.h"

namespace cm {
namespace {

namespace fs = std::filesystem;
using test::ReadBytes;

// The window with what the run tells it kept, to see the statuses and the progress it showed.
class TWatchedWindow : public TfrmMailDecrypt {
 public:
  void SetStatus(const std::string& text) override {
    TfrmMailDecrypt::SetStatus(text);
    Statuses.push_back(StatusBar->GetStatusText().utf8_string());
  }
  void Progress(int32_t k, int32_t n) override {
    TfrmMailDecrypt::Progress(k, n);
    Gauge.push_back(Progress_->GetValue());
  }
  std::vector<std::string> Statuses;
  std::vector<int> Gauge;
};

class FolderRepair : public testing::Test {
 protected:
  void SetUp() override {
    Profile = Scratch / "profile";
    const fs::path local = fs::path(Profile) / "Mail" / "Local Folders";
    const fs::path imap = fs::path(Profile) / "ImapMail" / "imap.example.org";
    fs::create_directories(local);
    fs::create_directories(imap);
    Files = {(imap / "INBOX").string(), (local / "Inbox").string(), (local / "Sent").string()};
    Letters = {{"Imap one.\n"}, {"Local one.\n", "Local two.\n"}, {"Sent one.\n"}};
    for (size_t f = 0; f < Files.size(); ++f) {
      std::string text;
      for (const std::string& letter : Letters[f])
        text += "From - Mon Jan 1 10:00:00 2024\r\nSubject: s\r\n\r\n" +
                Home.Encrypt(letter, "old@example.org");
      text += "From - Mon Jan 2 10:00:00 2024\r\n\r\nplain\r\n";
      test::WriteBytes(Files[f], text);
      Originals.push_back(ReadBytes(Files[f]));
    }
    test::WriteBytes((local / "Inbox.msf").string(), "// summary, no mail\n");
    W = new TWatchedWindow;
    Window = W;
    W->FileDialog = [](wxWindow*, const TFileDialogRequest&, wxString*) { return false; };
    W->FolderDialog = [this](wxWindow*, const TFileDialogRequest& request, wxString* path) {
      FolderTitles.push_back(request.Title);
      *path = wxString::FromUTF8(Profile);
      return true;
    };
    W->Question = [this](wxWindow*, const wxString& text) {
      Questions.push_back(text.utf8_string());
      return Answer;
    };
    W->InputQuery = [this](wxWindow*, const wxString&, const wxString&, TKeyPromptAnswer* answer) {
      ++Prompts;
      answer->UserId = "new@example.org";
      return true;
    };
    W->Show();
    test::Pump(30);
  }
  void TearDown() override {
    if (Window) Window->Destroy();
    test::Pump(20);
  }
  void Click(wxWindow* button) {
    wxCommandEvent click(wxEVT_BUTTON, button->GetId());
    click.SetEventObject(button);
    button->HandleWindowEvent(click);
  }
  // Clicks "Repair"; the title and text of the viewer it shows. A run that ends without the
  // viewer must show no dialog at all (the test would wait on it).
  std::pair<std::string, std::string> Repair(bool viewer = true) {
    std::pair<std::string, std::string> shown;
    if (viewer)
      test::WhenModal([&](wxDialog* d) {
        if (auto* viewer = dynamic_cast<TfrmShow*>(d)) {
          shown = {d->GetTitle().utf8_string(), viewer->memShow->GetValue().utf8_string()};
          d->EndModal(wxID_OK);
        } else {
          ADD_FAILURE() << "unexpected dialog: " << test::StaticTexts(d);
          d->EndModal(1);
        }
      });
    Click(W->btnDecrypt);
    test::Pump(30);
    return shown;
  }
  static std::vector<std::string> Sections(const std::string& text) { return test::Sections(text); }
  void ExpectUnchanged() {
    for (size_t f = 0; f < Files.size(); ++f) {
      EXPECT_EQ(ReadBytes(Files[f]), Originals[f]) << Files[f];
      EXPECT_FALSE(test::Exists(BackupName(Files[f]))) << Files[f];
      EXPECT_FALSE(test::Exists(WorkingCopyName(Files[f]))) << Files[f];
    }
  }

  test::TGpgTestHome Home;
  test::TScratchDir Scratch;
  std::string Profile;
  std::vector<std::string> Files, Originals;  // the IMAP copy first, as the profile sorts
  std::vector<std::vector<std::string>> Letters;
  TWatchedWindow* W = nullptr;
  wxWeakRef<wxFrame> Window;
  std::vector<wxString> FolderTitles;
  std::vector<std::string> Questions;
  bool Answer = true;
  int Prompts = 0;
};

TEST_F(FolderRepair, TheFolderButtonLoadsTheProfileAndTheLabelsShowItsTotals) {
  Click(W->btTbFolder);
  ASSERT_EQ(FolderTitles.size(), 1u);
  EXPECT_EQ(FolderTitles[0], "Select Thunderbird profile or mail folder");
  EXPECT_EQ(W->leTbMailFile->GetValue().utf8_string(), Profile);
  EXPECT_TRUE(W->FolderLoaded());
  // Two mails in each file plus one more in the local Inbox; the summary file is no mail file.
  EXPECT_EQ(W->laCount->GetLabel(), "Total number of mails in 3 mail files: 7");
  EXPECT_EQ(W->laEncCount->GetLabel(), "Number of encrypted sections: 4");
  // A mail file chosen after it is one file again.
  W->FileDialog = [this](wxWindow*, const TFileDialogRequest&, wxString* path) {
    *path = wxString::FromUTF8(Files[2]);
    return true;
  };
  Click(W->btTbFile);
  EXPECT_FALSE(W->FolderLoaded());
  EXPECT_EQ(W->laEncCount->GetLabel(), "Number of encrypted sections: 1");
}

TEST_F(FolderRepair, YesRepairsEveryFileWithOnePromptAndShowsTheSummary) {
  W->leTbMailFile->SetValue(wxString::FromUTF8(Profile));  // typed, not chosen
  const auto [title, summary] = Repair();
  EXPECT_EQ(Prompts, 1);
  ASSERT_EQ(Questions.size(), 1u);
  EXPECT_NE(Questions[0].find("among these mail files:\n    ImapMail/imap.example.org/INBOX\n"),
            std::string::npos)
      << Questions[0];
  EXPECT_NE(Questions[0].find("Thunderbird may fetch the server's copies again."),
            std::string::npos);
  EXPECT_EQ(Questions[0].substr(Questions[0].size() - 16), "\n\nRepair anyway?");

  EXPECT_EQ(title, "Repair summary");
  const std::string note =
      "\n    This is Thunderbird's offline copy of mail on an IMAP server: repairing it changes "
      "nothing on the server, and Thunderbird may fetch the server's copy again.";
  EXPECT_EQ(summary, "Summary of 3 mail files:\n" + Files[0] + ": replaced 1, kept 0, failed 0." +
                         note + "\n" + Files[1] + ": replaced 2, kept 0, failed 0.\n" + Files[2] +
                         ": replaced 1, kept 0, failed 0.\n\n" + NextStepsLines(4));

  // The status named each file with its section; the gauge only went forward over all three.
  auto saw = [&](const std::string& status) {
    return std::find(W->Statuses.begin(), W->Statuses.end(), status) != W->Statuses.end();
  };
  EXPECT_TRUE(saw("Mail file 1 of 3: INBOX \u2014 Processing section: 1"));
  EXPECT_TRUE(saw("Mail file 2 of 3: Inbox \u2014 Processing section: 2"));
  EXPECT_TRUE(saw("Mail file 3 of 3: Sent \u2014 Processing section: 1"));
  ASSERT_FALSE(W->Gauge.empty());
  EXPECT_TRUE(std::is_sorted(W->Gauge.begin(), W->Gauge.end()));
  EXPECT_GE(W->Gauge.front(), 0);
  EXPECT_GE(W->Gauge.back(), 200);
  EXPECT_LE(W->Gauge.back(), 300);
  EXPECT_FALSE(W->Progress_->IsShown());
  EXPECT_TRUE(W->btTbFolder->IsEnabled() && W->btnDecrypt->IsEnabled());
  // Read again: the same totals, now of the repaired files.
  EXPECT_EQ(W->laEncCount->GetLabel(), "Number of encrypted sections: 4");

  Home.DeleteSecretKey(Home.OldFpr);  // only the new key can open the repaired sections
  for (size_t f = 0; f < Files.size(); ++f) {
    EXPECT_EQ(ReadBytes(BackupName(Files[f])), Originals[f]) << Files[f];
    const std::vector<std::string> sections = Sections(ReadBytes(Files[f]));
    ASSERT_EQ(sections.size(), Letters[f].size()) << Files[f];
    for (size_t i = 0; i < sections.size(); ++i) {
      const auto dec = Home.Decrypt(sections[i]);
      EXPECT_EQ(dec.ExitCode, 0) << Files[f];
      EXPECT_EQ(dec.Plaintext, Letters[f][i]);
    }
  }
}

TEST_F(FolderRepair, NoToTheOfflineCopyQuestionChangesNothingAtAll) {
  Answer = false;
  Click(W->btTbFolder);
  Repair(false);
  EXPECT_EQ(Questions.size(), 1u);
  EXPECT_EQ(Prompts, 0);
  ExpectUnchanged();
}

// One offline copy alone: asked about too, and its summary says it again.
TEST_F(FolderRepair, OneOfflineCopyIsAskedAboutAndItsSummaryRepeatsTheNote) {
  W->leTbMailFile->SetValue(wxString::FromUTF8(Files[0]));
  Answer = false;
  Repair(false);
  ASSERT_EQ(Questions.size(), 1u);
  EXPECT_EQ(Questions[0],
            "This is Thunderbird's offline copy of mail on an IMAP server: repairing it changes "
            "nothing on the server, and Thunderbird may fetch the server's copy again.\n\nRepair "
            "anyway?");
  EXPECT_EQ(Prompts, 0);
  ExpectUnchanged();

  Answer = true;
  const auto [title, summary] = Repair();
  EXPECT_EQ(Prompts, 1);
  EXPECT_EQ(title, "Repair summary");
  EXPECT_TRUE(summary.starts_with("Done: the encrypted section was replaced.\n\n")) << summary;
  EXPECT_TRUE(
      summary.ends_with("the old file can be deleted."
                        "\n\nThis is Thunderbird's offline copy of mail on an IMAP "
                        "server: repairing it changes nothing on the server, and "
                        "Thunderbird may fetch the server's copy again."))
      << summary;
  EXPECT_EQ(ReadBytes(BackupName(Files[0])), Originals[0]);
  // A local mail file asks nothing; its summary has no offline note.
  W->leTbMailFile->SetValue(wxString::FromUTF8(Files[2]));
  EXPECT_EQ(Repair().second.find("offline copy"), std::string::npos);
  EXPECT_EQ(Questions.size(), 2u);
  EXPECT_EQ(ReadBytes(BackupName(Files[2])), Originals[2]);
}

TEST_F(FolderRepair, ClosingDuringTheRunStopsBeforeAnyFileChangesAndThenCloses) {
  // A gpg that takes a while, so the run pumps events while it waits.
  test::WriteScript(Scratch / "gpg",
                    "#!/bin/sh\nsleep 0.25\nexec " + test::RealGpg() + " \"$@\"\n");
  std::optional<test::TPathOverride> path(std::in_place, test::PathWithFirst(Scratch.Path()));
  W->leTbMailFile->SetValue(wxString::FromUTF8(Profile));
  W->InputQuery = [&](wxWindow*, const wxString&, const wxString&, TKeyPromptAnswer* answer) {
    answer->UserId = "new@example.org";
    wxTheApp->CallAfter([&] { W->Close(); });  // the close box, while gpg runs
    return true;
  };
  Click(W->btnDecrypt);  // no summary: the window is closing
  EXPECT_TRUE(Window) << "the window must stay until the run has returned";
  test::Pump(100);
  path.reset();
  EXPECT_FALSE(Window);
  ExpectUnchanged();
}

}  // namespace
}  // namespace cm
