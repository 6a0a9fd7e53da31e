// The password dialog of an IMAP account, laid out by sizers so longer (German) texts still fit.
#include "ui/dialogs/SignIn.h"

#include <wx/filedlg.h>
#include <wx/sizer.h>

#include "env/Translate.h"

namespace cm {
namespace {

wxString TrWx(const char* key) { return wxString::FromUTF8(Tr(key)); }

bool AskCaFile(wxWindow* parent, wxString* file) {
  wxFileDialog dialog(parent, TrWx("Certificate authority file"), wxString(), wxString(),
                      TrWx("Certificates (*.pem;*.crt)|*.pem;*.crt|All files|*"),
                      wxFD_OPEN | wxFD_FILE_MUST_EXIST);
  if (dialog.ShowModal() != wxID_OK) return false;
  *file = dialog.GetPath();
  return true;
}

}  // namespace

TSignInDialog::TSignInDialog(wxWindow* parent, const TSignInRequest& request)
    : wxDialog(parent, wxID_ANY, wxString::FromUTF8(request.Caption), wxDefaultPosition,
               wxDefaultSize, wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER) {
  const int gap = FromDIP(10), small = FromDIP(3), wrap = FromDIP(420);
  auto* body = new wxBoxSizer(wxVERTICAL);

  laNote = new wxStaticText(this, wxID_ANY, wxString::FromUTF8(request.Note));
  laNote->Wrap(wrap);
  body->Add(laNote, 0, wxBOTTOM, gap);
  laNote->Show(!request.Note.empty());
  laPrompt = new wxStaticText(this, wxID_ANY, wxString::FromUTF8(request.Prompt));
  body->Add(laPrompt);
  edPassword = new wxTextCtrl(this, wxID_ANY, wxString(), wxDefaultPosition, wxSize(wrap, -1),
                              wxTE_PASSWORD | wxTE_PROCESS_ENTER);
  body->Add(edPassword, 0, wxEXPAND | wxTOP, small);

  laCaFile = new wxStaticText(this, wxID_ANY, wxString::FromUTF8(request.CaLabel));
  laCaFile->Wrap(wrap);
  body->Add(laCaFile, 0, wxTOP, gap);
  auto* caRow = new wxBoxSizer(wxHORIZONTAL);
  edCaFile = new wxTextCtrl(this, wxID_ANY);
  caRow->Add(edCaFile, 1, wxALIGN_CENTER_VERTICAL);
  btnCaFile = new wxButton(this, wxID_ANY, TrWx("Choose..."));
  caRow->Add(btnCaFile, 0, wxLEFT, FromDIP(6));
  body->Add(caRow, 0, wxEXPAND | wxTOP, small);
  // A passphrase has no file to go with it.
  if (request.CaLabel.empty()) {
    laCaFile->Hide();
    edCaFile->Hide();
    btnCaFile->Hide();
  }

  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  buttons->AddStretchSpacer();
  btnOK = new wxButton(this, wxID_OK, TrWx("OK"));
  // Not the stock Cancel ID: GTK would show its own stock label in the system's language.
  btnCancel = new wxButton(this, wxID_ANY, TrWx("Cancel"));
  SetEscapeId(btnCancel->GetId());
  btnCancel->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { EndModal(wxID_CANCEL); });
  buttons->Add(btnOK, 0, wxRIGHT, FromDIP(6));
  buttons->Add(btnCancel);
  body->Add(buttons, 0, wxEXPAND | wxTOP, gap);
  btnOK->SetDefault();

  auto* all = new wxBoxSizer(wxVERTICAL);
  all->Add(body, 1, wxEXPAND | wxALL, gap);
  SetSizerAndFit(all);
  SetMinSize(GetSize());

  // Enter in the password answers OK, as GTK's entry does not hand it on to the default button.
  edPassword->Bind(wxEVT_TEXT_ENTER, [this](wxCommandEvent&) {
    if (IsModal()) EndModal(wxID_OK);
  });
  ChooseCaFile = AskCaFile;
  btnCaFile->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
    wxString file;
    if (ChooseCaFile && ChooseCaFile(this, &file)) edCaFile->ChangeValue(file);
  });
  edPassword->SetFocus();
  CentreOnParent();
}

TSignInDialog::~TSignInDialog() {
  // The entry's own buffer is the toolkit's; overwriting it is the most this side can do.
  edPassword->ChangeValue(wxString(wxUniChar('x'), edPassword->GetValue().length()));
  edPassword->ChangeValue(wxString());
}

TSignIn TSignInDialog::Answer() const {
  wxString ca = edCaFile->GetValue();
  ca.Trim(true).Trim(false);
  return TSignIn{edPassword->GetValue().utf8_string(), ca.utf8_string()};
}

bool ShowSignIn(wxWindow* parent, const TSignInRequest& request, TSignIn* answer) {
  TSignInDialog dialog(parent, request);
  if (dialog.ShowModal() != wxID_OK) return false;
  *answer = dialog.Answer();
  return true;
}

}  // namespace cm
