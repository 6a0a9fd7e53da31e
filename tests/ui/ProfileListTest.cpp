// The window's list of a Thunderbird profile's mail files, with the real gpg: the default
// profile of a home made at test time, each file's counts and check box, the offline IMAP copy
// greyed and not choosable, and a repair of only the checked files.
#include <gtest/gtest.h>
#include <wx/dc.h>
#include <wx/renderer.h>
#include <wx/settings.h>

#include <cstdlib>
#include <filesystem>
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

class ProfileList : public testing::Test {
 protected:
  void SetUp() override {
    Env.Set("HOME", Scratch / "home");
    const fs::path tb = Scratch / "home/.thunderbird";
    Profile = (tb / "abcd.default").string();
    fs::create_directories(tb);
    test::WriteBytes((tb / "profiles.ini").string(),
                     "[Profile0]\nName=default\nIsRelative=1\nPath=abcd.default\nDefault=1\n");
    const std::string from = "From - Mon Jan 1 10:00:00 2024\r\nSubject: s\r\n\r\n";
    auto mail = [&](const std::string& rel, const std::vector<std::string>& letters, int plain) {
      const fs::path file = fs::path(Profile) / rel;
      fs::create_directories(file.parent_path());
      std::string text;
      for (const std::string& l : letters) text += from + Home.Encrypt(l, "old@example.org");
      for (int i = 0; i < plain; ++i) text += from + "plain\r\n";
      test::WriteBytes(file.string(), text);
      Files.push_back(file.string());
      Originals.push_back(text);
    };
    mail("ImapMail/imap.example.org/INBOX", {"Imap.\n"}, 0);
    mail("Mail/Local Folders/Inbox", {"One.\n", "Two.\n"}, 1);
    mail("Mail/Local Folders/Trash", {}, 2);
    mail("Mail/pop.example.org/Inbox", {"Pop.\n"}, 0);
    W = new TfrmMailDecrypt;
    W->Question = [this](wxWindow*, const wxString& text) {
      Questions.push_back(text.utf8_string());
      return true;
    };
    W->InputQuery = [this](wxWindow*, const wxString&, const wxString&, TKeyPromptAnswer* a) {
      PromptSections.push_back(W->SectionsToRepair());
      a->UserId = "new@example.org";
      return true;
    };
    W->Show();
    test::Pump(30);
  }
  void TearDown() override {
    if (W) W->Destroy();
    test::Pump(20);
  }
  // A real click on the check box of a row.
  void ClickCheckBox(long row) {
    wxRect rect;
    ASSERT_TRUE(W->lvFiles->GetItemRect(row, rect));
    const wxSize box = wxRendererNative::Get().GetCheckBoxSize(W->lvFiles);
    test::ClickAt(W->lvFiles, wxPoint(rect.x + 2 + box.x / 2, rect.y + rect.height / 2));
    test::Pump(50);
  }
  std::vector<bool> Checked() const {
    std::vector<bool> out;
    for (long r = 0; r < W->lvFiles->GetItemCount(); ++r)
      out.push_back(W->lvFiles->IsItemChecked(r));
    return out;
  }

  test::TGpgTestHome Home;
  test::TScratchDir Scratch;
  test::TEnvGuard Env;
  std::string Profile;
  std::vector<std::string> Files, Originals;
  std::vector<std::string> Questions;
  std::vector<size_t> PromptSections;
  TfrmMailDecrypt* W = nullptr;
};

TEST_F(ProfileList, TheDefaultProfileIsListedWithItsCountsAndTheOfflineCopyGreyed) {
  W->OpenDefaultProfile();
  test::Pump(30);
  ASSERT_TRUE(W->ProfileLoaded());
  EXPECT_EQ(W->leTbMailFile->GetValue().utf8_string(), Profile);
  ASSERT_TRUE(W->lvFiles->IsShown());
  ASSERT_EQ(W->lvFiles->GetItemCount(), 4);
  const std::string imapNote =
      "offline copy of IMAP mail: repairing it changes nothing on the server";
  const std::vector<std::vector<std::string>> want = {
      {"ImapMail/imap.example.org/INBOX", "1", "1", imapNote},
      {"Mail/Local Folders/Inbox", "3", "2", ""},
      {"Mail/Local Folders/Trash", "2", "0", ""},
      {"Mail/pop.example.org/Inbox", "1", "1", ""},
  };
  for (long r = 0; r < 4; ++r) EXPECT_EQ(test::Row(W->lvFiles, r), want[r]) << r;
  EXPECT_EQ(Checked(), (std::vector<bool>{false, true, false, true}));
  const wxColour grey = wxSystemSettings::GetColour(wxSYS_COLOUR_GRAYTEXT);
  EXPECT_EQ(W->lvFiles->GetItemTextColour(0), grey);
  EXPECT_EQ(W->lvFiles->GetItemTextColour(2), grey);
  EXPECT_NE(W->lvFiles->GetItemTextColour(1), grey);
  EXPECT_EQ(W->laEncCount->GetLabel(), "Number of encrypted sections: 4");
  EXPECT_EQ(W->SectionsToRepair(), 3u);
  // The list lies above the analysis, which moved down for it.
  EXPECT_LT(W->lvFiles->GetRect().GetBottom(), W->Label1->GetPosition().y);

  // The offline copy and the file without sections cannot be checked; the others toggle.
  W->Raise();
  test::Pump(100);
  ClickCheckBox(0);
  // The note column lies beyond the window's edge: the status bar says why.
  EXPECT_EQ(W->StatusBar->GetStatusText().utf8_string(), imapNote);
  ClickCheckBox(2);
  ClickCheckBox(3);
  EXPECT_EQ(Checked(), (std::vector<bool>{false, true, false, false}));
  EXPECT_EQ(W->SectionsToRepair(), 2u);

  // Another path typed into the field ends the profile and its list.
  W->leTbMailFile->SetValue(wxString::FromUTF8(Files[1]));
  EXPECT_FALSE(W->ProfileLoaded());
  EXPECT_FALSE(W->lvFiles->IsShown());
}

TEST_F(ProfileList, OnlyTheCheckedFilesAreRepaired) {
  W->OpenDefaultProfile();
  test::Pump(30);
  ASSERT_EQ(W->lvFiles->GetItemCount(), 4);
  W->lvFiles->CheckItem(3, false);  // the POP account's Inbox stays as it is
  std::string summary;
  test::WhenModal([&](wxDialog* d) {
    if (auto* viewer = dynamic_cast<TfrmShow*>(d))
      summary = viewer->memShow->GetValue().utf8_string();
    else
      ADD_FAILURE() << "unexpected dialog: " << test::StaticTexts(d);
    d->EndModal(wxID_OK);
  });
  test::Press(W->btnDecrypt);
  test::Pump(30);
  EXPECT_TRUE(Questions.empty()) << "no offline copy is among the chosen files";
  EXPECT_EQ(PromptSections, std::vector<size_t>{2});
  EXPECT_TRUE(summary.starts_with("Summary of 1 mail files:\n" + Files[1] + ": replaced 2"))
      << summary;
  for (size_t f : {0u, 2u, 3u}) {
    EXPECT_EQ(ReadBytes(Files[f]), Originals[f]) << Files[f];
    EXPECT_FALSE(test::Exists(BackupName(Files[f]))) << Files[f];
  }
  EXPECT_EQ(ReadBytes(BackupName(Files[1])), Originals[1]);
  Home.DeleteSecretKey(Home.OldFpr);  // only the new key opens the repaired sections
  const std::vector<std::string> sections = test::Sections(ReadBytes(Files[1]));
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_EQ(Home.Decrypt(sections[0]).Plaintext, "One.\n");
  EXPECT_EQ(Home.Decrypt(sections[1]).Plaintext, "Two.\n");
  // Read again after the run: the choice the user made stays.
  ASSERT_TRUE(W->ProfileLoaded());
  EXPECT_EQ(Checked(), (std::vector<bool>{false, true, false, false}));

  // Nothing checked: refused before the prompt.
  W->lvFiles->CheckItem(1, false);
  std::string error;
  test::WhenModal([&](wxDialog* d) {
    error = test::StaticTexts(d);
    d->EndModal(wxID_OK);
  });
  test::Press(W->btnDecrypt);
  test::Pump(30);
  EXPECT_NE(error.find("No mail file is chosen"), std::string::npos) << error;
  EXPECT_EQ(PromptSections.size(), 1u);
}

TEST_F(ProfileList, AHomeWithoutProfileLoadsNothingAtTheStart) {
  Env.Set("HOME", Scratch / "nohome");
  W->OpenDefaultProfile();
  EXPECT_FALSE(W->ProfileLoaded());
  EXPECT_FALSE(W->lvFiles->IsShown());
  EXPECT_TRUE(W->leTbMailFile->GetValue().empty());
}

}  // namespace
}  // namespace cm
