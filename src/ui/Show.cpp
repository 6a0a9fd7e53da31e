// The text viewer window TfrmShow and ShowTextWindow.
#include "ui/Show.h"

#include <wx/app.h>
#include <wx/font.h>
#include <wx/fontenum.h>
#include <wx/sizer.h>
#include <wx/utils.h>
#include <wx/xrc/xmlres.h>

#include <memory>

#include "env/Translate.h"
#include "ui/dialogs/MessageDialogs.h"
#include "ui/forms/Forms.h"

namespace cm {

// The memo is read only and left out of the Tab order.
class TMemo : public wxTextCtrl {
 public:
  bool AcceptsFocusFromKeyboard() const override { return false; }
  wxDECLARE_DYNAMIC_CLASS(TMemo);
};
wxIMPLEMENT_DYNAMIC_CLASS(TMemo, wxTextCtrl);

TfrmShow* frmShow = nullptr;

namespace {
constexpr int kClientWidth = 496, kClientHeight = 283;
}

TfrmShow::TfrmShow(wxWindow* owner) {
  forms::LoadForms();
  wxXmlResource::Get()->LoadDialog(this, owner, "frmShow");
  memShow = XRCCTRL(*this, "memShow", wxTextCtrl);
  panButtons = XRCCTRL(*this, "panButtons", wxPanel);
  Panel2 = XRCCTRL(*this, "Panel2", wxPanel);
  btnOK = XRCCTRL(*this, "btnOK", wxButton);

  // Lucida Console where the system has it, else its fixed-width face of the same size.
  if (!wxFontEnumerator::IsValidFacename("Lucida Console")) {
    wxFont mono(wxFontInfo(8).Family(wxFONTFAMILY_TELETYPE));
    memShow->SetFont(mono);
  }
  // OK closes the window with the result OK, from a click, Enter or Esc.
  btnOK->SetId(wxID_OK);
  btnOK->SetBitmapDisabled(forms::EmbeddedBitmap("check18_disabled.png"));
  SetAffirmativeId(wxID_OK);
  SetEscapeId(wxID_OK);
  btnOK->SetDefault();

  Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent& event) {
    // In timed use the close box only hides the window; Execute waits out its time.
    if (Timed) {
      Hide();
      return;
    }
    event.Skip();
  });

  SetClientSize(FromDIP(wxSize(kClientWidth, kClientHeight)));
  const wxRect area = MonitorWorkArea(MonitorChoice::ActiveWindow);
  const wxSize size = GetSize();
  Move(area.x + (area.width - size.x) / 2, area.y + (area.height - size.y) / 2);
}

void TfrmShow::Execute(const wxString& ATitle, const wxString& AText, int32_t Delay) {
  if (AText.empty()) return;
  SetTitle(ATitle);
  btnOK->SetLabel(wxString::FromUTF8(Tr("OK")));
  memShow->Clear();
  memShow->WriteText(AText);
  memShow->SetInsertionPointEnd();
  if (Delay == 0) {
    Timed = false;
    panButtons->Show();
    Layout();
    btnOK->SetFocus();
    ShowModal();
    return;
  }
  Timed = true;
  panButtons->Hide();
  Layout();
  Show();
  Update();
  for (int32_t counter = Delay * 10; counter > 0; --counter) {
    wxMilliSleep(100);
    ProcessPendingMessages();
  }
  Timed = false;
  Hide();
}

void ShowTextWindow(const wxString& ATitle, const wxString& AText, int32_t Delay) {
  if (!frmShow) frmShow = new TfrmShow(wxTheApp ? wxTheApp->GetTopWindow() : nullptr);
  struct TRelease {
    ~TRelease() {
      TfrmShow* form = frmShow;
      frmShow = nullptr;
      if (form) form->Destroy();
    }
  } release;
  frmShow->Execute(ATitle, AText, Delay);
}

}  // namespace cm
