// Main window: layout, tab order, the file dialog's start, the states Empty / Loaded / Edited,
// how "Repair" comes to a loaded mail file, and errors that escape a handler.
#include <gtest/gtest.h>
#include <wx/filedlg.h>
#include <wx/uiaction.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#ifdef _WIN32
#include <windows.h>
#endif

#include "UiTest.h"
#include "env/SpecialFolders.h"
#include "os/FileSys.h"
#include "ui/MailRepairMain.h"

namespace cm {
namespace {

namespace fs = std::filesystem;
using test::WhenModal;

constexpr char kMail[] =
    "From - Mon Jan 1 00:00:00 2024\r\nSubject: one\r\n\r\n"
    "-----BEGIN PGP MESSAGE-----\r\n\r\nhQEMA\r\n-----END PGP MESSAGE-----\r\n"
    "From - Tue Jan 2 00:00:00 2024\r\nSubject: two\r\n\r\nplain\r\n";

class MainWindow : public testing::Test {
 protected:
  void SetUp() override {
    Dir =
        fs::temp_directory_path() / ("cm-ui-" + std::to_string(::getpid()) + "-" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(Dir);
    fs::create_directories(Dir);
    W = new TfrmMailDecrypt;
    W->FileDialog = [this](wxWindow*, const TFileDialogRequest& r, wxString* path) {
      Requests.push_back(r);
      if (Answers.empty()) return false;
      *path = Answers.front();
      Answers.erase(Answers.begin());
      return !path->empty();
    };
    W->InputQuery = [this](wxWindow*, const wxString& caption, const wxString& prompt,
                           TKeyPromptAnswer* answer) {
      Queries.push_back(caption + "|" + prompt + "|" + answer->UserId);
      return false;
    };
    W->Show();
    test::Pump(50);
  }
  void TearDown() override {
    if (W) W->Destroy();
    test::Pump(20);
    fs::remove_all(Dir);
  }
  wxString Write(const char* name, const std::string& text) {
    std::ofstream(Dir / name, std::ios::binary) << text;
    return wxString((Dir / name).string());
  }
  void Click(wxWindow* button) {
    wxCommandEvent click(wxEVT_BUTTON, button->GetId());
    click.SetEventObject(button);
    button->HandleWindowEvent(click);
  }
  wxString Labels() const { return W->laCount->GetLabel() + "|" + W->laEncCount->GetLabel(); }

  fs::path Dir;
  TfrmMailDecrypt* W = nullptr;
  std::vector<TFileDialogRequest> Requests;
  std::vector<wxString> Answers;
  std::vector<wxString> Queries;
};

TEST_F(MainWindow, LayoutTextsAndNoDefaultButton) {
  EXPECT_EQ(W->GetTitle(), "Repair encrypted Thunderbird mails");
  struct Item {
    wxWindow* w;
    wxRect want;
  } items[] = {
      {W->leTbMailFile, {10, 25, 331, 21}}, {W->btTbProfile, {345, 22, 26, 26}},
      {W->btTbFolder, {375, 22, 26, 26}},   {W->btTbFile, {405, 22, 26, 26}},
      {W->paResult, {10, 75, 316, 46}},     {W->btnDecrypt, {335, 75, 96, 46}},
  };
  for (const Item& item : items) EXPECT_EQ(item.w->GetRect(), item.want) << item.w->GetName();
  EXPECT_EQ(W->Label1->GetPosition(), wxPoint(10, 60));
  EXPECT_EQ(W->laCount->GetPosition(), wxPoint(10, 5));
  EXPECT_EQ(W->laEncCount->GetPosition(), wxPoint(10, 20));
  // The field's caption sits above it with a 3-pixel gap.
  wxStaticText* caption = W->leTbMailFile->EditLabel();
  EXPECT_EQ(caption->GetLabel(), "Thunderbird mail file:");
  EXPECT_EQ(caption->GetRect().GetBottom() + 1 + 3, 25);
  EXPECT_EQ(caption->GetPosition().x, 10);
  EXPECT_EQ(W->Label1->GetLabel(), "Mail file analysis:");
  EXPECT_EQ(W->btnDecrypt->GetLabel(), "Repair");
  EXPECT_EQ(W->btTbFile->GetToolTipText(), "Select mail file");
  EXPECT_TRUE(W->btTbFile->GetLabel().empty());
  EXPECT_EQ(W->btTbFolder->GetToolTipText(), "Select profile or mail folder");
  EXPECT_EQ(W->btTbProfile->GetToolTipText(), "Thunderbird profile");
  EXPECT_FALSE(W->lvFiles->IsShown());
  EXPECT_EQ(Labels(), "|");
  EXPECT_TRUE(W->leTbMailFile->GetValue().empty());
  EXPECT_EQ(W->StatusBar->GetFieldsCount(), 1);
  EXPECT_TRUE(W->StatusBar->GetStatusText().empty());
  // The client area above the status bar is the 96-dpi layout less its 19-pixel status bar.
  EXPECT_EQ(W->GetClientSize(), wxSize(441, 155 - 19));
  EXPECT_EQ(W->GetDefaultItem(), nullptr);
  EXPECT_TRUE(W->HasFlag(wxRESIZE_BORDER) && W->HasFlag(wxMAXIMIZE_BOX) &&
              W->HasFlag(wxMINIMIZE_BOX) && W->HasFlag(wxSYSTEM_MENU));
  EXPECT_TRUE(W->GetIcon().IsOk());
}

TEST_F(MainWindow, FocusStartsInThePathFieldAndTabCyclesFieldButtonsRepair) {
  W->Raise();
  W->leTbMailFile->SetFocus();
  test::Pump(100);
  ASSERT_EQ(wxWindow::FindFocus(), W->leTbMailFile);
  wxUIActionSimulator sim;
  std::vector<wxWindow*> seen;
  for (int i = 0; i < 5; ++i) {
    sim.Char(WXK_TAB);
    test::Pump(60);
    seen.push_back(wxWindow::FindFocus());
  }
  EXPECT_EQ(seen[0], W->btTbProfile);
  EXPECT_EQ(seen[1], W->btTbFolder);
  EXPECT_EQ(seen[2], W->btTbFile);
  EXPECT_EQ(seen[3], W->btnDecrypt);
  EXPECT_EQ(seen[4], W->leTbMailFile);
}

TEST_F(MainWindow, ResizeMovesTheBottomGroupAndNothingGrows) {
  const wxRect field = W->leTbMailFile->GetRect(), folder = W->btTbFile->GetRect();
  const wxRect label = W->Label1->GetRect(), panel = W->paResult->GetRect(),
               repair = W->btnDecrypt->GetRect();
  W->SetClientSize(W->GetClientSize() + wxSize(120, 80));
  test::Pump(100);
  EXPECT_EQ(W->leTbMailFile->GetRect(), field);
  EXPECT_EQ(W->btTbFile->GetRect(), folder);
  EXPECT_EQ(W->Label1->GetRect(), wxRect(label.GetPosition() + wxPoint(0, 80), label.GetSize()));
  EXPECT_EQ(W->paResult->GetRect(), wxRect(panel.GetPosition() + wxPoint(0, 80), panel.GetSize()));
  EXPECT_EQ(W->btnDecrypt->GetRect(),
            wxRect(repair.GetPosition() + wxPoint(0, 80), repair.GetSize()));
}

TEST(MainWindowPaths, UserPathFolderAndNameParts) {
  const wxString d(kPathDelim);
  EXPECT_EQ(MakeUserPath("/home/u/Documents", "/home/u"), "/home/u/Documents" + d);
  EXPECT_EQ(MakeUserPath("/home/u/Documents" + d, "/home/u"), "/home/u/Documents" + d);
  EXPECT_EQ(MakeUserPath("", "/home/u"), "/home/u" + d);
  EXPECT_EQ(MakeUserPath("", ""), d);
  EXPECT_EQ(FolderPart("a" + d + "b" + d + "Inbox"), "a" + d + "b" + d);
  EXPECT_EQ(NamePart("a" + d + "b" + d + "Inbox"), "Inbox");
  EXPECT_EQ(FolderPart("Inbox"), "");
  EXPECT_EQ(NamePart(""), "");
}

TEST_F(MainWindow, FirstUseAfterChoiceTypedPathCancelAndSameFileAgain) {
  // First use: the documents folder (or home), no proposed name, filter and title.
  const std::string documents = SpecialFolderPath(CSIDL_PERSONAL);
  EXPECT_EQ(W->GetUserPath(), MakeUserPath(wxString::FromUTF8(documents), wxGetHomeDir()));
  const wxString inbox = Write("Inbox", kMail);
  Answers = {inbox};
  Click(W->btTbFile);
  ASSERT_EQ(Requests.size(), 1u);
  EXPECT_EQ(Requests[0].Folder, W->GetUserPath());
  EXPECT_EQ(Requests[0].Name, "");
  EXPECT_EQ(Requests[0].Wildcard, "Thunderbird mail files|*.*");
  EXPECT_EQ(Requests[0].Title, "Select Thunderbird mail file");
  EXPECT_EQ(Requests[0].Style & (wxFD_OPEN | wxFD_FILE_MUST_EXIST | wxFD_SAVE),
            wxFD_OPEN | wxFD_FILE_MUST_EXIST);
  EXPECT_TRUE(Requests[0].Style & wxRESIZE_BORDER);
  // Loaded.
  EXPECT_EQ(W->leTbMailFile->GetValue(), inbox);
  EXPECT_EQ(W->GetMailFile(), inbox);
  EXPECT_EQ(W->GetMailIndex().Lines, 11u);
  EXPECT_EQ(W->GetEncIndex().size(), 1u);
  EXPECT_EQ(Labels(), "Total number of mails: 2|Number of encrypted sections: 1");

  // Typing into the field: Edited at once; MailFile and EncIndex stay.
  W->leTbMailFile->SetFocus();
  W->leTbMailFile->SetInsertionPointEnd();
  W->leTbMailFile->WriteText("x");
  EXPECT_EQ(Labels(), "|");
  EXPECT_EQ(W->GetMailIndex().Lines, 0u);
  EXPECT_EQ(W->GetMailFile(), inbox);
  EXPECT_EQ(W->GetEncIndex().size(), 1u);

  // The dialog starts at the chosen file, not at the typed path; cancel changes nothing.
  Click(W->btTbFile);
  ASSERT_EQ(Requests.size(), 2u);
  EXPECT_EQ(Requests[1].Folder, wxString(Dir.string()) + kPathDelim);
  EXPECT_EQ(Requests[1].Name, "Inbox");
  EXPECT_EQ(W->leTbMailFile->GetValue(), inbox + "x");
  EXPECT_EQ(Labels(), "|");

  // Choosing it again from Loaded: the field does not change and the scan runs again.
  Answers = {inbox};
  Click(W->btTbFile);
  EXPECT_EQ(W->GetMailIndex().Lines, 11u);
  Write("Inbox", std::string(kMail) + kMail);
  Answers = {inbox};
  Click(W->btTbFile);
  EXPECT_EQ(Labels(), "Total number of mails: 4|Number of encrypted sections: 2");
  EXPECT_EQ(W->GetMailIndex().Lines, 22u);
}

// A section inside a quoted-printable part: the count stays the raw marker lines', the status
// bar says how many sit inside encoded parts and the tip names a mail that could not be read.
TEST_F(MainWindow, SectionsInsideEncodedPartsAreNamedInTheStatusBar) {
  const std::string armour =
      "-----BEGIN PGP MESSAGE-----\n\nhF4DAAAAAAAAAAASAQdA=3D=3D\n=3DABCD\n-----END PGP MESSAGE-----\n";
  Answers = {Write("Inbox",
                   "From - Mon\nSubject: qp\nContent-Transfer-Encoding: quoted-printable\n\n" +
                       armour + "From - Tue\nSubject: lost\nContent-Type: multipart/mixed; "
                       "boundary=gone\n\n--other\nContent-Transfer-Encoding: base64\n\nQQ==\n")};
  Click(W->btTbFile);
  EXPECT_EQ(Labels(), "Total number of mails: 2|Number of encrypted sections: 1");
  EXPECT_EQ(W->StatusBar->GetStatusText(0),
            "Sections inside quoted-printable or base64 mail parts: 1");
  EXPECT_TRUE(W->laEncCount->GetToolTipText().Contains("Mail \"lost\" (at byte "))
      << W->laEncCount->GetToolTipText();
}

TEST_F(MainWindow, MissingFileReportsAndLeavesTheStateAlone) {
  const wxString inbox = Write("Inbox", kMail);
  Answers = {inbox};
  Click(W->btTbFile);
  fs::remove(Dir / "Inbox");
  std::string shown;
  WhenModal([&](wxDialog* d) {
    shown = d->GetTitle().utf8_string() + "|" + test::StaticTexts(d);
    d->EndModal(1);
  });
  Answers = {inbox};
  Click(W->btTbFile);  // same path: no change event, the scan finds no file
  EXPECT_EQ(shown, "Error|File not found!");
  EXPECT_EQ(W->GetMailIndex().Lines, 11u);
  EXPECT_EQ(Labels(), "Total number of mails: 2|Number of encrypted sections: 1");
}

TEST_F(MainWindow, RepairStepAFileChooserMissingTypedPathAndCancelledUserId) {
  // Empty field: the file chooser; cancelled, the run ends without asking for a user ID.
  Click(W->btnDecrypt);
  EXPECT_EQ(Requests.size(), 1u);
  EXPECT_TRUE(Queries.empty());

  // A typed path that does not exist: "File not found!", no user ID asked.
  W->leTbMailFile->SetValue(wxString((Dir / "missing").string()));
  std::string shown;
  WhenModal([&](wxDialog* d) {
    shown = test::StaticTexts(d);
    d->EndModal(1);
  });
  Click(W->btnDecrypt);
  EXPECT_EQ(shown, "File not found!");
  EXPECT_TRUE(Queries.empty());

  // A typed existing path: loaded, then the user ID asked; Cancel writes nothing.
  const wxString inbox = Write("Inbox", kMail);
  W->leTbMailFile->SetValue(inbox);
  Click(W->btnDecrypt);
  EXPECT_EQ(W->GetMailFile(), inbox);
  EXPECT_EQ(Labels(), "Total number of mails: 2|Number of encrypted sections: 1");
  ASSERT_EQ(Queries.size(), 1u);
  EXPECT_EQ(Queries[0], "Encrypt using public key|User ID:|");
  EXPECT_FALSE(fs::exists(Dir / ".Inbox.tmp"));
  EXPECT_FALSE(fs::exists(Dir / ".Inbox.bak"));
  EXPECT_TRUE(W->StatusBar->GetStatusText().empty());
}

// Enter in the path field analyses what it names, as the file button does; a file that is no
// mail file is refused with its reason and no repair is offered for it.
TEST_F(MainWindow, EnterAnalysesTheTypedPathAndANonMailFileIsRefused) {
  const wxString inbox = Write("Inbox", kMail);
  W->Raise();
  W->leTbMailFile->SetFocus();
  test::Pump(100);
  W->StatusBar->SetStatusText("Done!");
  W->leTbMailFile->WriteText(inbox);
  EXPECT_EQ(W->StatusBar->GetStatusText(), "") << "a new path leaves no old run's end";
  wxUIActionSimulator sim;
  sim.Char(WXK_RETURN);
  test::PumpUntil([&] { return W->GetMailIndex().Lines > 0; }, 2000);
  EXPECT_EQ(Labels(), "Total number of mails: 2|Number of encrypted sections: 1");
  EXPECT_TRUE(Requests.empty()) << "no dialog: Enter takes the typed path";

  struct Case {
    const char* Name;
    std::string Bytes;
    const char* Reason;
  } cases[] = {
      {"picture.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), "it holds binary data"},
      {"notes.txt", "Dear all,\nsee you.\n", "it has neither a \"From \" line nor a mail header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const wxString path = Write(c.Name, c.Bytes);
    W->leTbMailFile->SetValue(path);
    std::string shown;
    WhenModal([&](wxDialog* d) {
      shown = test::StaticTexts(d);
      d->EndModal(1);
    });
    wxCommandEvent enter(wxEVT_TEXT_ENTER, W->leTbMailFile->GetId());
    enter.SetEventObject(W->leTbMailFile);
    W->leTbMailFile->HandleWindowEvent(enter);
    EXPECT_NE(shown.find("\"" + path.utf8_string() + "\" is not a mail file: " + c.Reason + "."),
              std::string::npos)
        << shown;
    EXPECT_EQ(Labels(), "|");
    // "Repair" refuses it again and never asks for a user ID.
    shown.clear();
    WhenModal([&](wxDialog* d) {
      shown = test::StaticTexts(d);
      d->EndModal(1);
    });
    Click(W->btnDecrypt);
    EXPECT_NE(shown.find("is not a mail file"), std::string::npos) << shown;
    EXPECT_TRUE(Queries.empty());
  }
}

TEST_F(MainWindow, AnErrorEscapingAHandlerReachesTheGeneralErrorDisplay) {
  const wxString inbox = Write("Inbox", kMail);
  // The first read of the mail file fails with the platform's I/O error.
#ifdef _WIN32
  FaultInjection::FailNth("ReadFile", 1, ERROR_READ_FAULT);
#else
  FaultInjection::FailNth("read", 1, EIO);
#endif
  std::string shown;
  WhenModal([&](wxDialog* d) {
    shown = d->GetTitle().utf8_string() + "|" + test::StaticTexts(d);
    d->EndModal(1);
  });
  Answers = {inbox};
  Click(W->btTbFile);
  FaultInjection::Reset();
  EXPECT_EQ(shown.substr(0, shown.find('|')), wxTheApp->GetAppDisplayName().utf8_string());
  EXPECT_NE(shown.find("Cannot open file"), std::string::npos) << shown;
  EXPECT_EQ(shown.back(), '.');
  // The handler ended during the scan; the window goes on working.
  EXPECT_EQ(Labels(), "Analyzing file|");
  Answers = {inbox};
  Click(W->btTbFile);
  EXPECT_EQ(Labels(), "Total number of mails: 2|Number of encrypted sections: 1");
}

}  // namespace
}  // namespace cm
