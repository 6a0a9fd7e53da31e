// The main window started as the program starts it, with a "lang" option: German texts for "de",
// English for codes without catalogues. Runs as its own ctest entry: the language is process-wide.
#include <gtest/gtest.h>
#include <wx/tooltip.h>

#include <string>

#include "MailRepairMain.h"
#include "UiTest.h"
#include "env/LanguageSelect.h"
#include "env/Translate.h"
#include "env/Translation.h"
#include "forms/LabeledEdit.h"

namespace cm {
namespace {

struct TShown {
  std::string Title, PathLabel, Hint, Analysis, Button, DialogTitle, DialogText;
};

class GermanWindow : public testing::Test {
 protected:
  void TearDown() override {
    if (W) W->Destroy();
    test::Pump(20);
    // Back to the state the other GUI tests expect: English, no options.
    SetProgramArguments({});
    i18n::UseLanguage("en");
  }

  // Starts the program's preparation with one option, opens the window, reads its texts and
  // the error a missing typed path raises.
  TShown StartWith(const char* option) {
    wxWCharBuffer program = wxString("cryptmend").wchar_str();
    wxWCharBuffer arg = wxString(option).wchar_str();
    wxChar* argv[] = {program.data(), arg.data(), nullptr};
    PrepareProgram(2, argv);
    W = new TfrmMailDecrypt;
    W->Show();
    test::Pump(50);
    TShown shown;
    shown.Title = W->GetTitle().utf8_string();
    shown.PathLabel = W->leTbMailFile->EditLabel()->GetLabel().utf8_string();
    if (wxToolTip* tip = W->btTbFile->GetToolTip()) shown.Hint = tip->GetTip().utf8_string();
    shown.Analysis = W->Label1->GetLabel().utf8_string();
    shown.Button = W->btnDecrypt->GetLabel().utf8_string();

    W->leTbMailFile->SetValue("/nonexistent-cm-dir/Inbox");
    test::WhenModal([&](wxDialog* d) {
      shown.DialogTitle = d->GetTitle().utf8_string();
      shown.DialogText = test::StaticTexts(d);
      d->EndModal(1);
    });
    wxCommandEvent click(wxEVT_BUTTON, W->btnDecrypt->GetId());
    click.SetEventObject(W->btnDecrypt);
    W->btnDecrypt->HandleWindowEvent(click);
    W->Destroy();
    W = nullptr;
    test::Pump(20);
    return shown;
  }

  TfrmMailDecrypt* W = nullptr;
};

TEST_F(GermanWindow, LangDeTranslatesTheWindowAndItsMessages) {
  const TShown shown = StartWith("/lang:de");
  EXPECT_EQ(shown.Title, "Verschlüsselte Thunderbird-Mails reparieren");
  EXPECT_EQ(shown.PathLabel, "Thunderbird-Maildatei:");
  EXPECT_EQ(shown.Hint, "Maildatei auswählen");
  EXPECT_EQ(shown.Analysis, "Analyse der Mail-Datei:");
  EXPECT_EQ(shown.Button, "Reparieren");
  EXPECT_EQ(shown.DialogTitle, "Fehler");
  EXPECT_EQ(shown.DialogText, "Datei nicht gefunden!");
  // Texts of the core, through the same layer, also those added for the mended faults.
  EXPECT_EQ(Tr("File not found!"), "Datei nicht gefunden!");
  EXPECT_EQ(TrFormat("Cannot make the backup \"%s\". %s", "/m/Inbox.bak", "Datenträger voll"),
            "Die Sicherungskopie \"/m/Inbox.bak\" kann nicht angelegt werden. Datenträger voll");
  EXPECT_EQ(Tr("File access denied"), "Zugriff auf die Datei verweigert");  // formkit
}

TEST_F(GermanWindow, CodesWithoutCataloguesStayEnglish) {
  for (const char* option : {"/lang:ge", "/lang:en", "-l:german"}) {
    const TShown shown = StartWith(option);
    EXPECT_EQ(shown.Title, "Repair encrypted Thunderbird mails") << option;
    EXPECT_EQ(shown.PathLabel, "Thunderbird mail file:") << option;
    EXPECT_EQ(shown.Hint, "Select mail file") << option;
    EXPECT_EQ(shown.Button, "Repair") << option;
    EXPECT_EQ(shown.DialogTitle, "Error") << option;
    EXPECT_EQ(shown.DialogText, "File not found!") << option;
  }
}

}  // namespace
}  // namespace cm
