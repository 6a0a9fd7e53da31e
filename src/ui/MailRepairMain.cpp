// The main window frmMailDecrypt, its handlers and the program start.
#include "ui/MailRepairMain.h"

#include <wx/artprov.h>
#include <wx/choicdlg.h>
#include <wx/dirdlg.h>
#include <wx/filedlg.h>
#include <wx/filename.h>
#include <wx/font.h>
#include <wx/settings.h>
#include <wx/utils.h>
#include <wx/xrc/xmlres.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "env/LanguageSelect.h"
#include "env/SpecialFolders.h"
#include "env/Translate.h"
#include "env/UserError.h"
#include "i18n/TranslateComponent.h"
#include "i18n/Translation.h"
#include "os/FileSys.h"
#include "repair/MailStore.h"
#include "ui/Show.h"
#include "ui/dialogs/MessageDialogs.h"
#include "ui/forms/Forms.h"

namespace cm {

TfrmMailDecrypt* frmMailDecrypt = nullptr;

// The result panel holds nothing focusable and is no stop of the Tab key. GTK asks the native
// widget, which SetCanFocus(false) settles; wxMSW's own navigation asks the panel itself, and a
// plain panel says yes.
class TResultPanel : public wxPanel {
 public:
  bool AcceptsFocus() const override { return false; }
  bool AcceptsFocusRecursively() const override { return false; }
  bool AcceptsFocusFromKeyboard() const override { return false; }
  wxDECLARE_DYNAMIC_CLASS(TResultPanel);
};
wxIMPLEMENT_DYNAMIC_CLASS(TResultPanel, wxPanel);

namespace {

// The window layout at 96 dpi: the client area less the status bar, which keeps its own height.
constexpr int kClientWidth = 441, kClientHeight = 155, kStatusBarHeight = 19;
constexpr int kContentHeight = kClientHeight - kStatusBarHeight;
// The profile's file list under the path field, and the gap below it.
constexpr int kListTop = 52, kListHeight = 150, kListGap = 8;
enum { kColFolder, kColMails, kColSections, kColNote };

// The characters that end a folder part of a path, and where the dialog starts without a
// documents folder ("\": the root of the current drive; POSIX: the home folder).
#ifdef _WIN32
const wxString kFolderEnds = "\\:";
wxString NoDocumentsFolder() { return wxString(); }
#else
const wxString kFolderEnds = "/";
wxString NoDocumentsFolder() { return wxGetHomeDir(); }
#endif

wxString TrWx(const char* key) { return wxString::FromUTF8(Tr(key)); }

// File names as the system spells them: UTF-16 on Windows, the locale's bytes elsewhere.
std::filesystem::path ToPath(const wxString& s) {
#ifdef __WINDOWS__
  return std::filesystem::path(s.ToStdWstring());
#else
  return std::filesystem::path(s.fn_str().data());
#endif
}

bool IsFolder(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_directory(p, ec);
}

}  // namespace

wxString FolderPart(const wxString& path) {
  const size_t at = path.find_last_of(kFolderEnds);
  return at == wxString::npos ? wxString() : path.substr(0, at + 1);
}

wxString NamePart(const wxString& path) {
  const size_t at = path.find_last_of(kFolderEnds);
  return at == wxString::npos ? path : path.substr(at + 1);
}

wxString MakeUserPath(const wxString& documents, const wxString& fallbackFolder) {
  wxString path = documents.empty() ? fallbackFolder : documents;
  if (path.empty() || path.Last() != wxUniChar(kPathDelim)) path += kPathDelim;
  return path;
}

bool ShowOpenFileDialog(wxWindow* parent, const TFileDialogRequest& request, wxString* path) {
  wxFileDialog dialog(parent, request.Title, request.Folder, request.Name, request.Wildcard,
                      request.Style);
  if (dialog.ShowModal() != wxID_OK) return false;
  *path = dialog.GetPath();
  return true;
}

bool ShowFolderDialog(wxWindow* parent, const TFileDialogRequest& request, wxString* path) {
  wxDirDialog dialog(parent, request.Title, request.Folder,
                     wxDD_DEFAULT_STYLE | wxDD_DIR_MUST_EXIST | wxRESIZE_BORDER);
  if (dialog.ShowModal() != wxID_OK) return false;
  *path = dialog.GetPath();
  return true;
}

bool ShowQuestion(wxWindow*, const wxString& text) { return AskYesNo(text); }

bool ShowInputQuery(wxWindow* parent, const wxString& caption, const wxString& prompt,
                    TKeyPromptAnswer* answer, int64_t sections) {
  TKeyPromptDialog dialog(parent, TKeyPromptRequest{caption, prompt, sections}, KeyRingKeys());
  if (dialog.ShowModal() != wxID_OK) return false;
  *answer = dialog.Answer();
  return true;
}

int ShowProfileChoice(wxWindow* parent, const std::vector<TThunderbirdProfile>& profiles) {
  wxArrayString names;
  int selected = 0;
  for (size_t i = 0; i < profiles.size(); ++i) {
    names.Add(wxString::FromUTF8(profiles[i].Name + "  (" + profiles[i].Folder.string() + ")"));
    if (profiles[i].IsDefault) selected = static_cast<int>(i);
  }
  wxSingleChoiceDialog dialog(parent, TrWx("Which Thunderbird profile?"),
                              TrWx("Thunderbird profile"), names);
  dialog.SetSelection(selected);
  return dialog.ShowModal() == wxID_OK ? dialog.GetSelection() : -1;
}

TfrmMailDecrypt::TfrmMailDecrypt() {
  forms::LoadForms();
  wxXmlResource::Get()->LoadFrame(this, nullptr, "frmMailDecrypt");
  paClient = XRCCTRL(*this, "paClient", wxPanel);
  leTbMailFile = XRCCTRL(*this, "leTbMailFile", TLabeledEdit);
  btTbFile = XRCCTRL(*this, "btTbFile", wxBitmapButton);
  btTbFolder = XRCCTRL(*this, "btTbFolder", wxBitmapButton);
  btTbProfile = XRCCTRL(*this, "btTbProfile", wxBitmapButton);
  paResult = XRCCTRL(*this, "paResult", wxPanel);
  laCount = XRCCTRL(*this, "laCount", wxStaticText);
  Label1 = XRCCTRL(*this, "Label1", wxStaticText);
  btnDecrypt = XRCCTRL(*this, "btnDecrypt", wxButton);
  laEncCount = XRCCTRL(*this, "laEncCount", wxStaticText);
  laProgress = XRCCTRL(*this, "laProgress", wxStaticText);
  Progress_ = XRCCTRL(*this, "gaProgress", wxGauge);
  StatusBar = GetStatusBar();
  SetIcon(forms::ProgramIcon());

  paResult->SetCanFocus(false);
  btTbFile->SetBitmapDisabled(forms::EmbeddedBitmap("folder16_disabled.png"));
  if (auto* picture = dynamic_cast<TPictureButton*>(btTbFile)) picture->FitPicture();
  // The theme's open folder tells the folder button from the file button where there is one.
  const wxBitmap openFolder =
      wxArtProvider::GetBitmap(wxART_FOLDER_OPEN, wxART_BUTTON, FromDIP(wxSize(16, 16)));
  if (openFolder.IsOk()) btTbFolder->SetBitmap(openFolder);
  btTbFolder->SetBitmapDisabled(forms::EmbeddedBitmap("folder16_disabled.png"));
  if (auto* picture = dynamic_cast<TPictureButton*>(btTbFolder)) picture->FitPicture();
  // A home for the profile, where the theme has one.
  const wxBitmap home =
      wxArtProvider::GetBitmap(wxART_GO_HOME, wxART_BUTTON, FromDIP(wxSize(16, 16)));
  if (home.IsOk()) btTbProfile->SetBitmap(home);
  btTbProfile->SetBitmapDisabled(forms::EmbeddedBitmap("folder16_disabled.png"));
  if (auto* picture = dynamic_cast<TPictureButton*>(btTbProfile)) picture->FitPicture();
  lvFiles = new wxListCtrl(paClient, wxID_ANY, FromDIP(wxPoint(10, kListTop)),
                           FromDIP(wxSize(kClientWidth - 20, kListHeight)),
                           wxLC_REPORT | wxLC_SINGLE_SEL | wxBORDER_SUNKEN);
  lvFiles->EnableCheckBoxes();
  lvFiles->Hide();
  // In the tab order after the buttons beside the path field.
  lvFiles->MoveAfterInTabOrder(btTbFile);

  SetClientSize(FromDIP(wxSize(kClientWidth, kContentHeight)));
  for (wxWindow* w : {static_cast<wxWindow*>(Label1), static_cast<wxWindow*>(paResult),
                      static_cast<wxWindow*>(btnDecrypt)})
    BottomAnchored.emplace_back(w, FromDIP(kContentHeight) - w->GetPosition().y);
  paClient->Bind(wxEVT_SIZE, &TfrmMailDecrypt::OnClientSize, this);
  leTbMailFile->Bind(wxEVT_TEXT, &TfrmMailDecrypt::leTbMailFileChange, this);
  leTbMailFile->Bind(wxEVT_TEXT_ENTER, &TfrmMailDecrypt::leTbMailFileEnter, this);
  btTbFile->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { btTbFileClick(); });
  btTbFolder->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { btTbFolderClick(); });
  btTbProfile->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { btTbProfileClick(); });
  lvFiles->Bind(wxEVT_LIST_ITEM_CHECKED, &TfrmMailDecrypt::OnFileChecked, this);
  lvFiles->Bind(wxEVT_LIST_ITEM_SELECTED, &TfrmMailDecrypt::OnFileSelected, this);
  InputQuery = [this](wxWindow* parent, const wxString& caption, const wxString& prompt,
                      TKeyPromptAnswer* answer) {
    return ShowInputQuery(parent, caption, prompt, answer,
                          static_cast<int64_t>(SectionsToRepair()));
  };
  btnDecrypt->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { btnDecryptClick(); });
  Bind(wxEVT_CLOSE_WINDOW, &TfrmMailDecrypt::OnClose, this);

  FormCreate();
  CentreOnScreen();
  leTbMailFile->SetFocus();
}

TfrmMailDecrypt::~TfrmMailDecrypt() {
  FormDestroy();
  if (frmMailDecrypt == this) frmMailDecrypt = nullptr;
}

void TfrmMailDecrypt::FormCreate() {
  i18n::TranslateComponent(this);
  UserPath =
      MakeUserPath(wxString::FromUTF8(SpecialFolderPath(CSIDL_PERSONAL)), NoDocumentsFolder());
  MailFile.clear();
  EncIndex.clear();
  MailIndex = TMailIndex();
  FolderMode = false;
  Entries.clear();
  ProfileMode = false;
  Offered.clear();
  LastFieldText = leTbMailFile->GetValue();
}

void TfrmMailDecrypt::FormDestroy() {
  EncIndex.clear();
  MailIndex = TMailIndex();
}

void TfrmMailDecrypt::leTbMailFileChange(wxCommandEvent&) {
  // Only a real change of the text counts, as when the same text is set again.
  const wxString text = leTbMailFile->GetValue();
  if (text == LastFieldText) return;
  LastFieldText = text;
  MailIndex = TMailIndex();
  FolderMode = false;
  Entries.clear();
  ProfileMode = false;
  Offered.clear();
  ShowFileList(false);
  laCount->SetLabel(wxString());
  laEncCount->SetLabel(wxString());
  ClearStatus();
}

void TfrmMailDecrypt::leTbMailFileEnter(wxCommandEvent&) {
  if (Running || leTbMailFile->GetValue().empty()) return;
  MailFile = leTbMailFile->GetValue();
  ClearStatus();
  if (!FileExists(ToPath(MailFile)) && !IsFolder(ToPath(MailFile))) {
    cm::ReportError(TrWx("File not found!"));
    return;
  }
  AnalyzeMailFile();
}

void TfrmMailDecrypt::btTbFileClick() {
  TFileDialogRequest request;
  request.Folder = MailFile.empty() ? UserPath : FolderPart(MailFile);
  request.Name = NamePart(MailFile);
  request.Wildcard = TrWx("Thunderbird mail files|*.*");
  request.Title = TrWx("Select Thunderbird mail file");
  // A file that must exist implies a folder that must exist; the dialog can be resized.
  request.Style = wxFD_OPEN | wxFD_FILE_MUST_EXIST | wxRESIZE_BORDER;
  wxString path;
  if (FileDialog(this, request, &path)) TakePickedPath(path);
}

void TfrmMailDecrypt::btTbFolderClick() {
  TFileDialogRequest request;
  request.Title = TrWx("Select Thunderbird profile or mail folder");
  request.Folder = MailFile.empty()             ? UserPath
                   : IsFolder(ToPath(MailFile)) ? MailFile
                                                : FolderPart(MailFile);
  wxString path;
  if (FolderDialog(this, request, &path)) TakePickedPath(path);
}

void TfrmMailDecrypt::btTbProfileClick() {
  const std::vector<TThunderbirdProfile> all = FindThunderbirdProfiles();
  std::vector<TThunderbirdProfile> there;
  for (const TThunderbirdProfile& p : all)
    if (p.Exists) there.push_back(p);
  if (there.empty()) {
    cm::ReportError(wxString::FromUTF8(NoProfileFoundText()));
    return;
  }
  const int k = there.size() == 1 ? 0 : ProfileChoice(this, there);
  if (k < 0 || k >= static_cast<int>(there.size())) return;
  LoadProfile(wxString(there[static_cast<size_t>(k)].Folder.string()));
}

void TfrmMailDecrypt::OpenDefaultProfile() {
  const std::optional<TThunderbirdProfile> profile = DefaultProfile();
  if (profile && profile->Exists) LoadProfile(wxString(profile->Folder.string()));
}

void TfrmMailDecrypt::LoadProfile(const wxString& folder) {
  // The field's change ends what was loaded; the profile is loaded after it.
  if (leTbMailFile->GetValue() != folder) leTbMailFile->SetValue(folder);
  MailFile = folder;
  ClearStatus();
  ProfileMode = true;
  AnalyzeMailFile();
}

// A file or folder the user picked becomes the path field's text and is analysed at once.
void TfrmMailDecrypt::TakePickedPath(const wxString& path) {
  if (leTbMailFile->GetValue() != path) leTbMailFile->SetValue(path);
  MailFile = path;
  ClearStatus();
  ProfileMode = false;
  ShowFileList(false);
  AnalyzeMailFile();
}

void TfrmMailDecrypt::AnalyzeFolder() {
  laCount->SetLabel(TrWx("Analyzing folder"));
  laEncCount->SetLabel(wxString());
  laCount->Refresh();
  Update();
  ProcessPendingMessages();

  std::vector<TFileEntry> entries = FolderEntries(ToPath(MailFile));
  unsigned files = 0;
  size_t mails = 0, sections = 0;
  for (const TFileEntry& e : entries) {
    if (!Runnable(e)) continue;
    ++files;
    try {
      const TMailCount count = CountMail(e);
      mails += count.Mails, sections += count.Sections;
    } catch (const TUserError&) {
      // A file that cannot be read is counted as none; its run says why.
    }
  }
  MailIndex = TMailIndex();
  EncIndex.clear();
  Entries = std::move(entries);
  FolderMode = true;
  FolderSections = sections;
  laCount->SetLabel(wxString::FromUTF8(
      TrFormat("Total number of mails in %u mail files: %u", files, static_cast<unsigned>(mails))));
  laEncCount->SetLabel(wxString::FromUTF8(
      TrFormat("Number of encrypted sections: %u", static_cast<unsigned>(sections))));
}

void TfrmMailDecrypt::AnalyzeProfile() {
  laCount->SetLabel(TrWx("Analyzing folder"));
  laEncCount->SetLabel(wxString());
  laCount->Refresh();
  Update();
  ProcessPendingMessages();

  // Read again (after a run): what the user had unchecked stays unchecked.
  std::vector<std::string> unchosen;
  const std::vector<bool> checked = CheckedRows();
  for (size_t i = 0; i < Offered.size() && i < checked.size(); ++i)
    if (Offered[i].Choosable && !checked[i]) unchosen.push_back(Offered[i].Shown);
  Offered = OfferProfileFiles(ToPath(MailFile));
  Entries.clear();
  unsigned files = 0;
  size_t mails = 0;
  FolderSections = 0;
  for (const TOfferedFile& f : Offered) {
    Entries.push_back(f.Entry);
    if (!Runnable(f.Entry)) continue;
    ++files, mails += f.Mails, FolderSections += f.Sections;
  }
  MailIndex = TMailIndex();
  EncIndex.clear();
  FolderMode = true;
  laCount->SetLabel(wxString::FromUTF8(
      TrFormat("Total number of mails in %u mail files: %u", files, static_cast<unsigned>(mails))));
  laEncCount->SetLabel(wxString::FromUTF8(
      TrFormat("Number of encrypted sections: %u", static_cast<unsigned>(FolderSections))));
  FillFileList(unchosen);
  ShowFileList(true);
}

void TfrmMailDecrypt::FillFileList(const std::vector<std::string>& unchosen) {
  lvFiles->ClearAll();
  for (const char* header :
       {TrKey("Mail folder"), TrKey("Mails"), TrKey("Encrypted sections"), TrKey("Note")})
    lvFiles->AppendColumn(TrWx(header));
  const wxColour grey = wxSystemSettings::GetColour(wxSYS_COLOUR_GRAYTEXT);
  for (size_t i = 0; i < Offered.size(); ++i) {
    const TOfferedFile& f = Offered[i];
    const long row = lvFiles->InsertItem(static_cast<long>(i), wxString::FromUTF8(f.Shown));
    lvFiles->SetItem(row, kColMails, wxString::Format("%zu", f.Mails));
    lvFiles->SetItem(row, kColSections, wxString::Format("%zu", f.Sections));
    lvFiles->SetItem(row, kColNote, wxString::FromUTF8(f.Note));
    const bool kept = std::find(unchosen.begin(), unchosen.end(), f.Shown) != unchosen.end();
    lvFiles->CheckItem(row, f.Chosen && !kept);
    if (f.Greyed || !f.Choosable) lvFiles->SetItemTextColour(row, grey);
  }
  for (int c = kColFolder; c <= kColNote; ++c) {
    lvFiles->SetColumnWidth(c, Offered.empty() ? wxLIST_AUTOSIZE_USEHEADER : wxLIST_AUTOSIZE);
    const int content = lvFiles->GetColumnWidth(c);
    lvFiles->SetColumnWidth(c, wxLIST_AUTOSIZE_USEHEADER);
    lvFiles->SetColumnWidth(c, std::max(content, lvFiles->GetColumnWidth(c)));
  }
}

void TfrmMailDecrypt::OnFileChecked(wxListEvent& event) {
  // A file that cannot be repaired here (an offline copy, no section) cannot be chosen; the
  // status bar says why, as the window is too narrow for the note column to be read.
  const long row = event.GetIndex();
  if (row >= 0 && row < static_cast<long>(Offered.size()) &&
      !Offered[static_cast<size_t>(row)].Choosable) {
    lvFiles->CheckItem(row, false);
    SetStatus(Offered[static_cast<size_t>(row)].Note);
  }
}

void TfrmMailDecrypt::OnFileSelected(wxListEvent& event) {
  const long row = event.GetIndex();
  if (row >= 0 && row < static_cast<long>(Offered.size()))
    SetStatus(Offered[static_cast<size_t>(row)].Note);
}

std::vector<bool> TfrmMailDecrypt::CheckedRows() const {
  std::vector<bool> checked;
  for (long r = 0; r < lvFiles->GetItemCount(); ++r) checked.push_back(lvFiles->IsItemChecked(r));
  return checked;
}

size_t TfrmMailDecrypt::SectionsToRepair() const {
  if (ProfileMode) return ChosenSections(Offered, CheckedRows());
  if (FolderMode) return FolderSections;
  return MailIndex.Sections.size();
}

void TfrmMailDecrypt::ShowFileList(bool show) {
  if (show == lvFiles->IsShown()) return;
  // The list takes the room under the path field; the progress area goes below it.
  const int room = FromDIP(kListHeight + kListGap);
  lvFiles->Show(show);
  for (wxWindow* w : {static_cast<wxWindow*>(laProgress), static_cast<wxWindow*>(Progress_)})
    w->Move(w->GetPosition().x, w->GetPosition().y + (show ? room : -room));
  ListRoom = show ? room : 0;
  if (!IsMaximized() && !IsFullScreen()) {
    const wxSize size = GetClientSize();
    SetClientSize(size.x, size.y + (show ? room : -room));
  }
  paClient->Layout();
}

bool TfrmMailDecrypt::AnalyzeMailFile() {
  const std::filesystem::path file = ToPath(MailFile);
  if (IsFolder(file)) {
    if (ProfileMode)
      AnalyzeProfile();
    else
      AnalyzeFolder();
    return true;
  }
  ProfileMode = false;
  ShowFileList(false);
  FolderMode = false;
  Entries.clear();
  const auto showAnalyzing = [this] {
    laCount->SetLabel(TrWx("Analyzing file"));
    laEncCount->SetLabel(wxString());
    // Once, so the labels are painted; the window then stays unpainted until the scan ends.
    laCount->Refresh();
    Update();
    ProcessPendingMessages();
  };
  if (FileExists(file)) {
    showAnalyzing();
    // A picture or a program taken for a mail file would be scanned for nothing and then
    // offered for a repair that can only find no section.
    if (const std::string why = NotMailFileReason(file); !why.empty()) {
      MailIndex = TMailIndex();
      EncIndex.clear();
      laCount->SetLabel(wxString());
      cm::ReportError(wxString::FromUTF8(NotMailFileText(file, why)));
      return false;
    }
  }
  std::optional<TMailIndex> scanned = ScanNamedMailFile(file);
  if (!scanned) {
    cm::ReportError(TrWx("File not found!"));
    return false;
  }
  std::vector<TBlock> blocks = BlocksOf(*scanned);
  MailIndex = std::move(*scanned);
  EncIndex = std::move(blocks);
  const TCountTexts counts = CountTexts(MailIndex);
  laCount->SetLabel(wxString::FromUTF8(counts.Mails));
  laEncCount->SetLabel(wxString::FromUTF8(counts.Sections));
  return true;
}

void TfrmMailDecrypt::btnDecryptClick() {
  if (Running) {
    // "Stop": the run ends before its next section, and gpg's running call with it.
    StopFlag = true;
    return;
  }
  // First a loaded mail file or folder: the field's, or one the file dialog picks.
  if (!Loaded()) {
    if (leTbMailFile->GetValue().empty()) {
      btTbFileClick();
      if (!Loaded()) return;
    } else {
      MailFile = leTbMailFile->GetValue();
      if (!FileExists(ToPath(MailFile)) && !IsFolder(ToPath(MailFile))) {
        cm::ReportError(TrWx("File not found!"));
        return;
      }
      if (!AnalyzeMailFile()) return;
    }
  }
  if (FolderMode) {
    if (std::none_of(Entries.begin(), Entries.end(), Runnable)) {
      cm::ReportError(TrWx("The folder holds no mail file."));
      return;
    }
    // Each file's run would refuse a file in use on its own; this refuses them all at once, so
    // the folder is not left half repaired.
    const std::filesystem::path dir = ToPath(MailFile);
    if (const TFileEntry* inUse =
            EntryInUse(Entries, IsProfileFolder(dir) ? dir : std::filesystem::path())) {
      cm::ReportError(wxString::FromUTF8(InUseText(*inUse)));
      return;
    }
    RunList = ProfileMode ? ChosenEntries(Offered, CheckedRows()) : Entries;
    if (RunList.empty()) {
      cm::ReportError(TrWx("No mail file is chosen: check the mail files to repair."));
      return;
    }
  }
  if (!OfflineCopiesAccepted()) return;
  TKeyPromptAnswer answer;
  if (!InputQuery(this, TrWx("Encrypt using public key"), TrWx("User ID:"), &answer)) return;

  // The summary waits for the end of the run's scope: the window shows "Repair" and the file
  // as it is now while the user reads it.
  std::string summary;
  bool closing = false;
  {
    // The run owns MailFile, MailIndex and EncIndex until it returns: nothing may change them.
    struct TRunScope {
      TfrmMailDecrypt* W;
      explicit TRunScope(TfrmMailDecrypt* w) : W(w) { W->SetRunning(true); }
      ~TRunScope() {
        // Whatever the run did, the window shows the file as it is now, so a further run never
        // works from lines that are no longer there. Not when the window is about to close.
        if (!W->CloseAfterRun) W->ReadAgainAfterRun();
        W->SetRunning(false);
        // A close asked for during the run happens now that the run has cleaned up.
        if (W->CloseAfterRun) {
          W->CloseAfterRun = false;
          W->CallAfter([w = W] { w->Close(); });
        }
      }
    } scope(this);
    summary = FolderMode ? RepairFolder(answer, RunList) : RepairOneFile(answer);
    closing = CloseAfterRun;
  }
  if (!closing && !summary.empty()) ShowText(Tr("Repair summary"), summary);
}

std::string TfrmMailDecrypt::RepairOneFile(const TKeyPromptAnswer& answer) {
  TRunInput input;
  input.MailFile = ToPath(MailFile);
  input.Index = &MailIndex;
  input.UserId = answer.UserId.utf8_string();
  input.KeepUndecryptable = answer.KeepUndecryptable;
  input.KeepSignatures = answer.KeepSignatures;
  const TRunResult result = RepairMailFile(input, *this);
  if (RunDone(result)) LastBackup = result.BackupFile;
  StatusBar->SetStatusText(wxString::FromUTF8(RunStatusText(result)), 0);
  // A refusal has been reported already.
  if (result.Outcome == TRunOutcome::NotReplaced) return {};
  // An offline copy's summary repeats what was asked; then what the repaired file could not
  // keep of the old one's owner, group or attributes.
  std::string text = RunEndText(result);
  if (IsOfflineImapCopy(input.MailFile) && RunDone(result)) text += "\n\n" + OfflineNoteText();
  for (const std::string& note : result.Notes) text += "\n\n" + note;
  return text;
}

bool TfrmMailDecrypt::OfflineCopiesAccepted() {
  std::string text;
  if (!FolderMode) {
    if (!IsOfflineImapCopy(ToPath(MailFile))) return true;
    text = OfflineNoteText();
  } else {
    std::string names;
    const std::filesystem::path dir = ToPath(MailFile);
    for (const TFileEntry& e : RunList)
      if (Runnable(e) && e.Offline) names += "\n    " + e.File.lexically_relative(dir).string();
    if (names.empty()) return true;
    text = Tr("Thunderbird's offline copies of mail on an IMAP server are among these mail "
              "files:") +
           names + "\n" +
           Tr("Repairing them changes nothing on the server, and Thunderbird may fetch the "
              "server's copies again.");
  }
  return Question(this, wxString::FromUTF8(text + "\n\n" + Tr("Repair anyway?")));
}

std::string TfrmMailDecrypt::RepairFolder(const TKeyPromptAnswer& answer,
                                          std::vector<TFileEntry>& entries) {
  TRunInput base;
  base.UserId = answer.UserId.utf8_string();
  base.KeepUndecryptable = answer.KeepUndecryptable;
  base.KeepSignatures = answer.KeepSignatures;
  FileTotal = std::count_if(entries.begin(), entries.end(), Runnable);
  RunEntries(base, entries, *this);
  FileK = FileTotal = 0;
  FilePrefix.clear();
  int32_t replaced = 0;
  for (const TFileEntry& e : entries) replaced += e.HasResult ? ReplacedCount(e.Result) : 0;
  const std::string next = NextStepsLines(replaced);
  return ManySummaryText(entries, false) + (next.empty() ? "" : "\n\n" + next);
}

void TfrmMailDecrypt::FileStarting(size_t k, size_t total, const TFileEntry& e) {
  FileK = k, FileTotal = total;
  FilePrefix = TrFormat("Mail file %u of %u: %s", static_cast<unsigned>(k),
                        static_cast<unsigned>(total), e.File.filename().string().c_str());
  StatusBar->SetStatusText(wxString::FromUTF8(FilePrefix), 0);
  FilePrefix += " \u2014 ";
  Meter.Restart();
  laProgress->SetLabel(wxString::FromUTF8(FileProgressText(k, total)));
  Progress_->SetRange(static_cast<int>(total) * 100);
  Progress_->SetValue(static_cast<int>(k - 1) * 100);
}

void TfrmMailDecrypt::ReadAgainAfterRun() noexcept {
  try {
    if (FileExists(ToPath(MailFile)) || IsFolder(ToPath(MailFile))) {
      AnalyzeMailFile();
      return;
    }
  } catch (...) {
    // An unreadable file leaves nothing loaded; the next "Repair" reads it again and reports.
  }
  MailIndex = TMailIndex();
  EncIndex.clear();
  FolderMode = false;
  Entries.clear();
  ProfileMode = false;
  Offered.clear();
  ShowFileList(false);
  laCount->SetLabel(wxString());
  laEncCount->SetLabel(wxString());
}

void TfrmMailDecrypt::SetRunning(bool running) {
  Running = running;
  StopFlag = false;
  leTbMailFile->Enable(!running);
  btTbFile->Enable(!running);
  btTbFolder->Enable(!running);
  btTbProfile->Enable(!running);
  lvFiles->Enable(!running);
  if (running) {
    RepairLabel = btnDecrypt->GetLabel();
    btnDecrypt->SetLabel(TrWx("Stop"));
    ClearStatus();
    LastBackup.clear();
    Meter.Restart();
    Progress_->SetRange(1);
    Progress_->SetValue(0);
    laProgress->SetLabel(wxString());
    ShowProgressArea(true);
    return;
  }
  btnDecrypt->SetLabel(RepairLabel);
  ShowProgressArea(false);
  // The end of a run that was done says where the old mail file is: beside its end.
  if (!LastBackup.empty()) {
    const wxString end = StatusBar->GetStatusText(0);
    const int widths[2] = {-3, -2};
    StatusBar->SetFieldsCount(2, widths);
    StatusBar->SetStatusText(end, 0);
    const std::string name = PathFromUtf8(LastBackup).filename().string();
    StatusBar->SetStatusText(wxString::FromUTF8(TrFormat("Old file: %s", name.c_str())), 1);
    StatusBar->SetToolTip(wxString::FromUTF8(LastBackup));
  }
  if (wxWindow::FindFocus() == nullptr) leTbMailFile->SetFocus();
}

void TfrmMailDecrypt::ShowProgressArea(bool show) {
  laProgress->Show(show);
  Progress_->Show(show);
  if (show) {
    // The analysis below moves down until it clears the gauge; a tall window has the room.
    const int below = Progress_->GetRect().GetBottom() + 1 + FromDIP(8);
    ProgressRoom = std::max(0, below - Label1->GetPosition().y);
  }
  if (ProgressRoom > 0 && !IsMaximized() && !IsFullScreen()) {
    const wxSize size = GetClientSize();
    SetClientSize(size.x, size.y + (show ? ProgressRoom : -ProgressRoom));
  }
  if (!show) ProgressRoom = 0;
  paClient->Layout();
  Update();
}

void TfrmMailDecrypt::ClearStatus() {
  StatusBar->SetFieldsCount(1);
  StatusBar->SetStatusText(wxString(), 0);
  StatusBar->UnsetToolTip();
}

void TfrmMailDecrypt::OnClientSize(wxSizeEvent& event) {
  // Label1, paResult and btnDecrypt keep their distance to the bottom edge; nothing grows.
  const int height = paClient->GetClientSize().y;
  for (auto& [w, distance] : BottomAnchored) w->Move(w->GetPosition().x, height - distance);
  event.Skip();
}

void TfrmMailDecrypt::OnClose(wxCloseEvent& event) {
  if (Running && event.CanVeto()) {
    // Stop before the next section; the window closes once the run has returned.
    event.Veto();
    StopFlag = true;
    CloseAfterRun = true;
    return;
  }
  Destroy();
}

void TfrmMailDecrypt::SetStatus(const std::string& text) {
  StatusBar->SetStatusText(wxString::FromUTF8(FilePrefix + text), 0);
}

void TfrmMailDecrypt::Progress(int32_t k, int32_t n) {
  if (n <= 0) return;
  const int32_t done = k < 1 ? 0 : k > n ? n : k - 1;
  std::string text = Meter.Section(k, n, TRunProgress::TClock::now());
  if (FileTotal > 0) text = FileProgressText(FileK, FileTotal) + " \u2014 " + text;
  laProgress->SetLabel(wxString::FromUTF8(text));
  if (FileTotal > 0) {
    // Over the folder's files: each file its share, its sections within it.
    Progress_->SetRange(static_cast<int>(FileTotal) * 100);
    Progress_->SetValue(static_cast<int>(FileK - 1) * 100 + done * 100 / n);
    return;
  }
  Progress_->SetRange(n);
  Progress_->SetValue(done);
}

void TfrmMailDecrypt::ReportError(const std::string& text) {
  // A folder's files go on after an error: the summary names it with its file, rather than a
  // dialog for each file that waits for the user.
  if (FileTotal > 0) return;
  cm::ReportError(wxString::FromUTF8(text));
}

void TfrmMailDecrypt::ProcessPendingEvents() { ProcessPendingMessages(); }

void TfrmMailDecrypt::ShowText(const std::string& title, const std::string& text) {
  ShowTextWindow(wxString::FromUTF8(title), wxString::FromUTF8(text), 0);
}

void PrepareProgram(int argc, wxChar** argv) {
  // The core's texts go through the same translation layer as the windows', and the language
  // selection registers its domains and activates its language there.
  i18n::InstallTranslationLayer();
  i18n::TP_GlobalIgnoreClass("wxFont");
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(wxString(argv[i]).utf8_string());
  SetProgramArguments(std::move(args));
  SelectLanguage(std::string(), std::string(), {"formkit", "units"});
  forms::LoadForms();
}

bool TMailRepairApp::OnInit() {
  PrepareProgram(argc, argv);
  frmMailDecrypt = new TfrmMailDecrypt;
  SetTopWindow(frmMailDecrypt);
  // No path can be given at the start: the default profile is ready when there is one.
  frmMailDecrypt->OpenDefaultProfile();
  frmMailDecrypt->Show();
  return true;
}

int TMailRepairApp::OnExit() {
  frmMailDecrypt = nullptr;
  return wxApp::OnExit();
}

bool TMailRepairApp::OnExceptionInMainLoop() {
  // The handler has ended; its error is shown and the window goes on.
  ShowCurrentException();
  return true;
}

}  // namespace cm
