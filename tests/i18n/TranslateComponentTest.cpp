// Window translation on real windows: texts replaced once, fonts and field values untouched.
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/bmpbuttn.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/frame.h>
#include <wx/panel.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/statusbr.h>
#include <wx/textctrl.h>

#include "TestCatalogues.h"
#include "i18n/TranslateComponent.h"
#include "i18n/Translation.h"
#include "i18n/TranslationTestSeam.h"

namespace cm::i18n {
namespace {

// A small frame with one control of each translated kind; keys come from the test catalogue.
struct TTestWindow {
  TTestWindow() {
    Frame = new wxFrame(nullptr, wxID_ANY, "Window title");
    auto* panel = new wxPanel(Frame);
    Label = new wxStaticText(panel, wxID_ANY, "Label");
    Empty = new wxStaticText(panel, wxID_ANY, "");
    Button = new wxButton(panel, wxID_ANY, "Button");
    Button->SetToolTip("Tip");
    // This text is also a key of the catalogue: the same "Value" in status pane 1 comes out as
    // "Wert". A field value still reading "Value" after the pass therefore shows that it was
    // skipped, not that a translation was lacking.
    Field = new wxTextCtrl(panel, wxID_ANY, "Value");
    Field->SetHint("Hint");
    Box = new wxStaticBox(panel, wxID_ANY, "Box");
    Check = new wxCheckBox(panel, wxID_ANY, "Check");
    Chain = new wxStaticText(panel, wxID_ANY, "Chain one");
    Formkit = new wxStaticText(panel, wxID_ANY, "In formkit and units");
    // GetFont hands out a copy, so the new face name reaches the label only through SetFont.
    wxFont font = Label->GetFont();
    font.SetFaceName("Sans");
    Label->SetFont(font);
    // Read back from the label instead of assuming "Sans", since the face in use can depend on the
    // platform's fonts.
    FaceBefore = Label->GetFont().GetFaceName();
    Status = Frame->CreateStatusBar(2);
    Status->SetStatusText("Status", 0);
    Status->SetStatusText("Value", 1);
  }
  // Destroying the frame takes the panel, the controls and the status bar with it, so the pointers
  // below own nothing.
  ~TTestWindow() { Frame->Destroy(); }

  wxFrame* Frame;
  wxStaticText *Label, *Empty, *Chain, *Formkit;
  wxButton* Button;
  wxTextCtrl* Field;
  wxStaticBox* Box;
  wxCheckBox* Check;
  wxStatusBar* Status;
  wxString FaceBefore;
};

class TranslateComponentTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the language, the domains and the ignored
  // classes are shared by the tests below.
  static void SetUpTestSuite() {
    TestSeam::AddEmbeddedCatalogues(kTestCatalogues, kTestCataloguesCount);
    RegisterDomain("formkit");
    RegisterDomain("units");
    TP_GlobalIgnoreClass("wxFont");
    UseLanguage("xx");
  }
};

TEST_F(TranslateComponentTest, ReplacesEveryTextOnce) {
  TTestWindow w;
  TranslateComponent(w.Frame);
  EXPECT_EQ(w.Frame->GetTitle(), "Fenstertitel");
  EXPECT_EQ(w.Label->GetLabel(), "Beschriftung");
  EXPECT_EQ(w.Formkit->GetLabel(), "In formkit and units");  // the default domain only
  EXPECT_EQ(w.Empty->GetLabel(), "");
  EXPECT_EQ(w.Button->GetLabel(), "Knopf");
  EXPECT_EQ(w.Button->GetToolTipText(), "Tipp");
  EXPECT_EQ(w.Field->GetHint(), "Hinweis");
  EXPECT_EQ(w.Field->GetValue(), "Value");  // the user's data
  EXPECT_EQ(w.Box->GetLabel(), "Kasten");
  EXPECT_EQ(w.Check->GetLabel(), "Haken");
  EXPECT_EQ(w.Status->GetStatusText(0), "Zustand");
  EXPECT_EQ(w.Status->GetStatusText(1), "Wert");
  EXPECT_EQ(w.Chain->GetLabel(), "Chain two");
  // The face name is a key of the catalogue, so a translated font would show.
  ASSERT_NE(TranslateIn(w.FaceBefore.utf8_string(), "default"), w.FaceBefore.utf8_string());
  EXPECT_EQ(w.Label->GetFont().GetFaceName(), w.FaceBefore);

  // A second pass must not translate the translations again; a control added since is new.
  auto* later = new wxStaticText(w.Label->GetParent(), wxID_ANY, "Label");
  TranslateComponent(w.Frame);
  EXPECT_EQ(w.Chain->GetLabel(), "Chain two");
  EXPECT_EQ(w.Frame->GetTitle(), "Fenstertitel");
  EXPECT_EQ(later->GetLabel(), "Beschriftung");
}

TEST_F(TranslateComponentTest, IgnoredClassesAndTheirSubclassesStayAsTheyAre) {
  EXPECT_TRUE(TestSeam::IsClassIgnored("wxFont"));
  // Nothing in this fixture takes these two entries back, so the test that expects "Haken" and
  // "Knopf" has to run before this one.
  TP_GlobalIgnoreClass("wxCheckBox");
  TP_GlobalIgnoreClass("wxButton");
  TTestWindow w;
  // wxBitmapButton derives from wxButton and is not registered itself, so its unchanged tooltip
  // shows that base classes are checked too.
  auto* derived = new wxBitmapButton(w.Label->GetParent(), wxID_ANY, wxBitmap(8, 8));
  derived->SetToolTip("Tip");
  TranslateComponent(w.Frame);
  EXPECT_EQ(derived->GetToolTipText(), "Tip");
  EXPECT_EQ(w.Check->GetLabel(), "Check");
  EXPECT_EQ(w.Button->GetLabel(), "Button");
  EXPECT_EQ(w.Button->GetToolTipText(), "Tip");
  // A label of a class that is not ignored is still translated, which proves that the pass ran at
  // all.
  EXPECT_EQ(w.Label->GetLabel(), "Beschriftung");
  TranslateComponent(nullptr);  // no window, no effect
}

}  // namespace
}  // namespace cm::i18n

// Overriding OnInit keeps out the base version, which would parse the command line itself.
class TTestApp : public wxApp {
 public:
  bool OnInit() override { return true; }
};
wxIMPLEMENT_APP_NO_MAIN(TTestApp);

// Google Test goes first to take its own flags out of argv before wxWidgets sees them. The event
// loop is never entered, so start-up and shutdown are called by hand around the tests.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Set before wxEntryStart, which then uses this object instead of creating one; wxEntryCleanup
  // deletes it.
  wxApp::SetInstance(new TTestApp);
  if (!wxEntryStart(argc, argv) || !wxTheApp->CallOnInit()) return 2;
  int result = RUN_ALL_TESTS();
  wxTheApp->OnExit();
  wxEntryCleanup();
  return result;
}
