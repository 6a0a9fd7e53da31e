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

#include <functional>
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
  // Hands a key backup to gpg (its agent asks for the passphrase in a window of its own; this
  // window goes on serving events), shows what gpg imported, then lists the keys again.
  void ImportBackup(const wxString& file);
  // Asks for the key backup to import; false when the user cancels. Tests replace it.
  std::function<bool(wxWindow* parent, wxString* file)> ChooseBackupFile;
  TKeyPromptAnswer Answer() const;
  const std::vector<TGpgKey>& Keys() const { return KeyList; }

  wxStaticText* laNote = nullptr;  // what is needed, and what is missing (gpg, any key)
  wxButton* btnImport = nullptr;
  wxStaticText* laPrompt = nullptr;
  wxTextCtrl* edUserId = nullptr;
  wxStaticText* laKeys = nullptr;
  wxListCtrl* lvKeys = nullptr;
  wxCheckBox* cbKeep = nullptr;
  wxCheckBox* cbSignatures = nullptr;
  wxButton* btnOK = nullptr;
  wxButton* btnCancel = nullptr;

 private:
  void ShowKeys();
  std::vector<TGpgKey> KeyList;
};

}  // namespace cm
