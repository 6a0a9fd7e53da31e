// The prompt of "Repair": the user ID to encrypt for, typed or picked from the usable keys of
// the key ring, whether sections that cannot be decrypted are kept, and whether the senders'
// signatures are.
#pragma once

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/dialog.h>
#include <wx/listctrl.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <vector>

#include "repair/GpgKeys.h"

namespace cm {

// What the prompt gives back on OK.
struct TKeyPromptAnswer {
  wxString UserId;  // as typed or picked: not trimmed
  bool KeepUndecryptable = false;
  bool KeepSignatures = false;
};

class TKeyPromptDialog : public wxDialog {
 public:
  // Builds the prompt with an empty edit and one row per key (user ID, key ID, expiry).
  TKeyPromptDialog(wxWindow* parent, const wxString& caption, const wxString& prompt,
                   std::vector<TGpgKey> keys);

  // Puts the fingerprint of the key in row into the edit; rows outside the list do nothing.
  void PickKey(long row);
  TKeyPromptAnswer Answer() const;
  const std::vector<TGpgKey>& Keys() const { return KeyList; }

  wxStaticText* laPrompt = nullptr;
  wxTextCtrl* edUserId = nullptr;
  wxStaticText* laKeys = nullptr;
  wxListCtrl* lvKeys = nullptr;
  wxCheckBox* cbKeep = nullptr;
  wxCheckBox* cbSignatures = nullptr;
  wxButton* btnOK = nullptr;
  wxButton* btnCancel = nullptr;

 private:
  std::vector<TGpgKey> KeyList;
};

}  // namespace cm
