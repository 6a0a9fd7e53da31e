// The password dialog of an IMAP account's run: the password, masked and never kept, and an
// optional certificate authority file for a server with an authority of its own.
#pragma once

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <functional>

#include "repair/WindowSession.h"

namespace cm {

class TSignInDialog : public wxDialog {
 public:
  explicit TSignInDialog(wxWindow* parent, const TSignInRequest& request);
  // Wipes the password field, so that its text does not outlive the dialog in its buffer.
  ~TSignInDialog() override;

  // Returns the password and the certificate authority file as typed (the file trimmed).
  TSignIn Answer() const;
  // Asks for the certificate authority file; false when the user cancels. Tests replace it.
  std::function<bool(wxWindow* parent, wxString* file)> ChooseCaFile;

  wxStaticText* laNote = nullptr;  // the app password or STARTTLS note; hidden when none
  wxStaticText* laPrompt = nullptr;
  wxTextCtrl* edPassword = nullptr;
  wxStaticText* laCaFile = nullptr;
  wxTextCtrl* edCaFile = nullptr;
  wxButton* btnCaFile = nullptr;
  wxButton* btnOK = nullptr;
  wxButton* btnCancel = nullptr;
};

// Shows the dialog; returns true and the answer on OK.
bool ShowSignIn(wxWindow* parent, const TSignInRequest& request, TSignIn* answer);

}  // namespace cm
