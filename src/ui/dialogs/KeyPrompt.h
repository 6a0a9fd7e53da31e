// The prompt of "Repair": the user ID to encrypt for, typed or picked from the keys of the key
// ring (those gpg will not encrypt for shown greyed, with the reason), whether sections that
// cannot be decrypted are kept, and whether the senders' signatures are.
#pragma once

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/dialog.h>
#include <wx/listctrl.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <cstdint>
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

// What the caller tells the prompt.
struct TKeyPromptRequest {
  wxString Caption;
  wxString Prompt;
  int64_t SectionCount = -1;  // sections the run would re-encrypt; -1 when not known
};

class TKeyPromptDialog : public wxDialog {
 public:
  // Builds the prompt with an empty edit and one row per key (user ID, key ID, secret key there,
  // created, expires, why it cannot be used). Pass KeyRingKeys() to offer the whole key ring.
  TKeyPromptDialog(wxWindow* parent, const TKeyPromptRequest& request, std::vector<TGpgKey> keys);
  TKeyPromptDialog(wxWindow* parent, const wxString& caption, const wxString& prompt,
                   std::vector<TGpgKey> keys)
      : TKeyPromptDialog(parent, TKeyPromptRequest{caption, prompt}, std::move(keys)) {}

  // Puts the fingerprint of the key in row into the edit and returns true. A key gpg will not
  // encrypt for is refused: the edit is emptied, laPick says why and OK is disabled until the
  // user types or picks another key. Rows outside the list do nothing (false).
  bool PickKey(long row);
  // Hands a key backup to gpg (its agent asks for the passphrase in a window of its own; this
  // window goes on serving events), shows what gpg imported, then lists the keys again.
  void ImportBackup(const wxString& file);
  // Asks for the key backup to import; false when the user cancels. Tests replace it.
  std::function<bool(wxWindow* parent, wxString* file)> ChooseBackupFile;
  // Asks for the backup's passphrase where gpg cannot (the GnuPG installed with this program has
  // no pinentry): false when the user cancels; leaves it empty where gpg's agent asks itself.
  // Tests replace it.
  std::function<bool(wxWindow* parent, std::string* passphrase)> AskBackupPassphrase;
  TKeyPromptAnswer Answer() const;
  const std::vector<TGpgKey>& Keys() const { return KeyList; }

  wxStaticText* laNote = nullptr;  // what is needed, and what is missing (gpg, any key)
  wxButton* btnImport = nullptr;
  wxStaticText* laPrompt = nullptr;
  wxTextCtrl* edUserId = nullptr;
  wxStaticText* laKeys = nullptr;
  wxListCtrl* lvKeys = nullptr;
  wxStaticText* laPick = nullptr;  // why a picked key cannot be used; empty otherwise
  wxCheckBox* cbKeep = nullptr;
  wxCheckBox* cbSignatures = nullptr;
  wxButton* btnOK = nullptr;
  wxButton* btnCancel = nullptr;

 private:
  void ShowKeys();
  void ShowPickNote(const wxString& text);
  // Asks whether to encrypt for the key in row (a double click answers the prompt at once).
  bool ConfirmPick(long row);
  std::vector<TGpgKey> KeyList;
  int64_t SectionCount = -1;
};

}  // namespace cm
