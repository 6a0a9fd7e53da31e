// The user-ID prompt of "Repair", laid out by sizers so longer (German) texts still fit.
#include "ui/dialogs/KeyPrompt.h"

#include <wx/filedlg.h>
#include <wx/settings.h>
#include <wx/sizer.h>

#include <algorithm>

#include "env/Translate.h"
#include "exec/ProgramSearch.h"
#include "repair/SecretKeys.h"
#include "repair/WindowSession.h"
#include "ui/dialogs/MessageDialogs.h"
#include "ui/dialogs/SignIn.h"

namespace cm {
namespace {

wxString TrWx(const char* key) { return wxString::FromUTF8(Tr(key)); }

enum { kColUserId, kColKeyId, kColSecret, kColCreated, kColExpires, kColState, kColCount };

constexpr int kRowsShown = 8;

// Adds the columns and a row for each key to list, each column as wide as its widest entry or
// its header; keys gpg will not encrypt for are greyed. Returns the columns' total width.
int FillKeyList(wxListCtrl* list, const std::vector<TGpgKey>& keys) {
  list->ClearAll();
  for (const char* header : {TrKey("User ID"), TrKey("Key ID"), TrKey("Secret key"),
                             TrKey("Created"), TrKey("Expires"), TrKey("Cannot be used")})
    list->AppendColumn(TrWx(header));
  const wxColour grey = wxSystemSettings::GetColour(wxSYS_COLOUR_GRAYTEXT);
  for (size_t i = 0; i < keys.size(); ++i) {
    const TGpgKey& key = keys[i];
    const long row = list->InsertItem(static_cast<long>(i), wxString::FromUTF8(key.UserId));
    list->SetItem(row, kColKeyId, wxString::FromUTF8(key.KeyId));
    list->SetItem(row, kColSecret, key.HasSecret ? TrWx("yes") : wxString());
    list->SetItem(row, kColCreated,
                  key.Created > 0 ? wxString::FromUTF8(ExpiryText(key.Created)) : wxString());
    list->SetItem(row, kColExpires, wxString::FromUTF8(ExpiryText(key.Expires)));
    list->SetItem(row, kColState, wxString::FromUTF8(UnusableReason(key)));
    if (!key.Usable()) list->SetItemTextColour(row, grey);
  }
  int columnsWidth = 0;
  for (int c = 0; c < kColCount; ++c) {
    list->SetColumnWidth(c, keys.empty() ? wxLIST_AUTOSIZE_USEHEADER : wxLIST_AUTOSIZE);
    const int content = list->GetColumnWidth(c);
    list->SetColumnWidth(c, wxLIST_AUTOSIZE_USEHEADER);
    list->SetColumnWidth(c, std::max(content, list->GetColumnWidth(c)));
    columnsWidth += list->GetColumnWidth(c);
  }
  return columnsWidth;
}

// Returns the height that shows the header and kRowsShown rows, measured on a row of the list
// (a passing one when it has none yet).
int HeightForRows(wxListCtrl* list) {
  const bool empty = list->GetItemCount() == 0;
  if (empty) list->InsertItem(0, "X");
  wxRect row;
  const bool measured = list->GetItemRect(0, row);
  if (empty) list->DeleteItem(0);
  if (!measured || row.height <= 0) row = wxRect(0, 0, 0, list->GetCharHeight() * 3 / 2);
  // Room for the header above the first row, the border and a horizontal scroll bar.
  const int header = std::max(row.y, list->GetCharHeight() + list->FromDIP(10));
  return header + kRowsShown * row.height + list->FromDIP(4) +
         wxSystemSettings::GetMetric(wxSYS_HSCROLL_Y, list);
}

// The note above the prompt: the old secret key is needed; and, with no key to offer, whether gpg
// is missing or has no key yet.
wxString NoteText(bool noKeys) {
  std::string text = Tr("The old secret key is needed to open the sections.");
  if (noKeys)
    text += "\n\n" + (GpgStarts() ? Tr("GnuPG has no key yet.") + " " + SecretKeyNeededText()
                                  : GpgMissingText());
  return wxString::FromUTF8(text);
}

bool AskBackupFile(wxWindow* parent, wxString* file) {
  wxFileDialog dialog(parent, TrWx("Import a key backup"), wxString(), wxString(),
                      TrWx("Key files (*.asc;*.gpg;*.pgp;*.key)|*.asc;*.gpg;*.pgp;*.key|All "
                           "files|*"),
                      wxFD_OPEN | wxFD_FILE_MUST_EXIST);
  if (dialog.ShowModal() != wxID_OK) return false;
  *file = dialog.GetPath();
  return true;
}

}  // namespace

TKeyPromptDialog::TKeyPromptDialog(wxWindow* parent, const TKeyPromptRequest& request,
                                   std::vector<TGpgKey> keys)
    : wxDialog(parent, wxID_ANY, request.Caption, wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER),
      KeyList(std::move(keys)),
      SectionCount(request.SectionCount) {
  const int gap = FromDIP(10), small = FromDIP(3);
  // Each caption sits close above its control; the groups are a gap apart.
  auto* body = new wxBoxSizer(wxVERTICAL);

  laNote = new wxStaticText(this, wxID_ANY, NoteText(KeyList.empty()));
  laNote->Wrap(FromDIP(480));
  body->Add(laNote, 0, wxBOTTOM, gap);
  laPrompt = new wxStaticText(this, wxID_ANY, request.Prompt);
  body->Add(laPrompt);
  edUserId = new wxTextCtrl(this, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
                            wxTE_PROCESS_ENTER);
  body->Add(edUserId, 0, wxEXPAND | wxTOP, small);

  laKeys = new wxStaticText(this, wxID_ANY, TrWx("Or pick a key of the key ring:"));
  body->Add(laKeys, 0, wxTOP, gap);
  lvKeys = new wxListCtrl(this, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                          wxLC_REPORT | wxLC_SINGLE_SEL | wxBORDER_SUNKEN);
  // The list shows all columns unless a user ID is very long, and kRowsShown rows.
  const int columns = FillKeyList(lvKeys, KeyList);
  const int most = std::min(FromDIP(960), wxGetDisplaySize().GetWidth() * 9 / 10);
  const int width = std::clamp(columns + FromDIP(24), FromDIP(360), most);
  // A long user ID gives way (shown cut, in full when the row is picked), so that the dates and
  // the reason a key cannot be used stay in sight.
  if (const int excess = columns + FromDIP(24) - width; excess > 0)
    lvKeys->SetColumnWidth(0, std::max(FromDIP(160), lvKeys->GetColumnWidth(0) - excess));
  lvKeys->SetMinSize(wxSize(width, HeightForRows(lvKeys)));
  body->Add(lvKeys, 1, wxEXPAND | wxTOP, small);
  laPick = new wxStaticText(this, wxID_ANY, wxString());
  body->Add(laPick, 0, wxEXPAND | wxTOP, small);

  cbKeep = new wxCheckBox(this, wxID_ANY, TrWx("Keep sections that cannot be decrypted"));
  body->Add(cbKeep, 0, wxTOP, gap);
  cbSignatures = new wxCheckBox(
      this, wxID_ANY, TrWx("Keep the senders' signatures, file names and dates (slower)"));
  body->Add(cbSignatures, 0, wxTOP, small);
  // Which gpg holds these keys: on Windows the one installed with the program stands in when the
  // PATH has none, and the keys the user looks for may be in another one's home.
  auto* gpgInUse = new wxStaticText(this, wxID_ANY, wxString::FromUTF8(GpgInUseText()));
  gpgInUse->SetForegroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_GRAYTEXT));
  gpgInUse->Wrap(FromDIP(480));
  body->Add(gpgInUse, 0, wxTOP, gap);

  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  btnImport = new wxButton(this, wxID_ANY, TrWx("Import a key backup..."));
  buttons->Add(btnImport);
  buttons->AddStretchSpacer();
  btnOK = new wxButton(this, wxID_OK, TrWx("OK"));
  // Not the stock Cancel ID: GTK would show its own stock label in the system's language
  // instead of ours. Escape still cancels.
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

  // A fingerprint names exactly one key, where the key's user ID may name several.
  lvKeys->Bind(wxEVT_LIST_ITEM_SELECTED, [this](wxListEvent& e) { PickKey(e.GetIndex()); });
  // A double click answers the prompt without a look at OK, so it asks first.
  lvKeys->Bind(wxEVT_LIST_ITEM_ACTIVATED, [this](wxListEvent& e) {
    if (PickKey(e.GetIndex()) && ConfirmPick(e.GetIndex()) && IsModal()) EndModal(wxID_OK);
  });
  // Typing takes back a refused pick.
  edUserId->Bind(wxEVT_TEXT, [this](wxCommandEvent&) { ShowPickNote(wxString()); });
  // Enter in the edit answers OK, as in a plain input dialog: GTK's entry does not hand it on
  // to the default button here.
  edUserId->Bind(wxEVT_TEXT_ENTER, [this](wxCommandEvent&) {
    if (IsModal() && btnOK->IsEnabled()) EndModal(wxID_OK);
  });
  ChooseBackupFile = AskBackupFile;
  AskBackupPassphrase = [](wxWindow* parent, std::string* passphrase) {
    if (!FindProgram("gpg").Own) return true;
    TSignIn typed;
    if (!ShowSignIn(parent, PassphraseRequest(true), &typed)) return false;
    *passphrase = std::move(typed.Password);
    return true;
  };
  btnImport->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
    wxString file;
    if (ChooseBackupFile && ChooseBackupFile(this, &file)) ImportBackup(file);
  });
  edUserId->SetFocus();
  CentreOnParent();
}

void TKeyPromptDialog::ImportBackup(const wxString& file) {
  TRunnerUi ui;
  ui.ProcessMessages = [] { ProcessPendingMessages(); };
  std::string passphrase;
  if (AskBackupPassphrase && !AskBackupPassphrase(this, &passphrase)) return;
  // The window stays live meanwhile, but the prompt is not answered and no second import starts.
  for (wxButton* b : {btnImport, btnOK, btnCancel}) b->Disable();
  const TKeyImport import = ImportKeyFile(file.utf8_string(), false, ui, passphrase);
  std::fill(passphrase.begin(), passphrase.end(), '\0');
  for (wxButton* b : {btnImport, btnOK, btnCancel}) b->Enable();
  const wxString text = wxString::FromUTF8(ImportText(import, file.utf8_string()));
  if (import.SecretKeysThere())
    MessageDialogAt(wxString(), text, DialogType::Information, {DialogButton::OK}, DefaultDialogPos,
                    0, MonitorChoice::ActiveWindow);
  else
    cm::ReportError(text);
  KeyList = KeyRingKeys(ui);
  ShowKeys();
}

void TKeyPromptDialog::ShowKeys() {
  FillKeyList(lvKeys, KeyList);
  ShowPickNote(wxString());
  laNote->SetLabel(NoteText(KeyList.empty()));
  laNote->Wrap(FromDIP(480));
  Layout();
  Fit();
}

bool TKeyPromptDialog::PickKey(long row) {
  if (row < 0 || row >= static_cast<long>(KeyList.size())) return false;
  const TGpgKey& key = KeyList[static_cast<size_t>(row)];
  if (!key.Usable()) {
    edUserId->ChangeValue(wxString());
    ShowPickNote(wxString::FromUTF8(TrFormat("gpg cannot encrypt for %s: %s.", key.UserId.c_str(),
                                             UnusableReason(key).c_str())));
    btnOK->Disable();
    return false;
  }
  edUserId->ChangeValue(wxString::FromUTF8(key.Fingerprint));
  ShowPickNote(wxString());
  return true;
}

void TKeyPromptDialog::ShowPickNote(const wxString& text) {
  btnOK->Enable();
  if (laPick->GetLabel() == text) return;
  laPick->SetLabel(text);
  laPick->Wrap(lvKeys->GetSize().x);
  Layout();
  // A longer note than the window holds makes the window taller, never narrower.
  const wxSize best = GetBestSize();
  if (best.y > GetSize().y) SetSize(GetSize().x, best.y);
}

bool TKeyPromptDialog::ConfirmPick(long row) {
  const TGpgKey& key = KeyList[static_cast<size_t>(row)];
  return AskYesNo(wxString::FromUTF8(EncryptForQuestion(key, SectionCount)));
}

TKeyPromptAnswer TKeyPromptDialog::Answer() const {
  TKeyPromptAnswer answer;
  answer.UserId = edUserId->GetValue();
  answer.KeepUndecryptable = cbKeep->GetValue();
  answer.KeepSignatures = cbSignatures->GetValue();
  return answer;
}

}  // namespace cm
