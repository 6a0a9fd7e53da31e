// The main window frmMailDecrypt, its handlers and the program start.
#include "ui/MailRepairMain.h"

#include <wx/artprov.h>
#include <wx/choicdlg.h>
#include <wx/dirdlg.h>
#include <wx/filedlg.h>
#include <wx/filename.h>
#include <wx/font.h>
#include <wx/log.h>
#include <wx/msgout.h>
#include <wx/settings.h>
#include <wx/utils.h>
#include <wx/xrc/xmlres.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "env/LanguageSelect.h"
#include "env/SpecialFolders.h"
#include "env/Translate.h"
#include "i18n/TranslateComponent.h"
#include "i18n/Translation.h"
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

wxString FromPath(const std::filesystem::path& p) {
#ifdef __WINDOWS__
  return wxString(p.wstring());
#else
  return wxString(p.c_str(), *wxConvFileName);
#endif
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
    // An account's sections are known only once its server has been searched.
    return ShowInputQuery(parent, caption, prompt, answer,
                          Session.AccountInRun() ? -1 : static_cast<int64_t>(SectionsToRepair()));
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
  Session = TWindowSession(leTbMailFile->GetValue().utf8_string());
}

void TfrmMailDecrypt::FormDestroy() { Session.Forget(); }

wxString TfrmMailDecrypt::GetMailFile() const { return FromPath(Session.MailFile()); }

void TfrmMailDecrypt::leTbMailFileChange(wxCommandEvent&) {
  if (!Session.FieldChanged(leTbMailFile->GetValue().utf8_string())) return;
  ShowFileList(false);
  laCount->SetLabel(wxString());
  laEncCount->SetLabel(wxString());
  ClearStatus();
}

void TfrmMailDecrypt::leTbMailFileEnter(wxCommandEvent&) {
  if (Running || leTbMailFile->GetValue().empty()) return;
  const std::string error = Session.TakeTyped(ToPath(leTbMailFile->GetValue()));
  ClearStatus();
  if (!error.empty()) {
    cm::ReportError(wxString::FromUTF8(error));
    return;
  }
  AnalyzeMailFile();
}

void TfrmMailDecrypt::btTbFileClick() {
  const wxString mailFile = GetMailFile();
  TFileDialogRequest request;
  request.Folder = mailFile.empty() ? UserPath : FolderPart(mailFile);
  request.Name = NamePart(mailFile);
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
  const wxString mailFile = GetMailFile();
  request.Folder = mailFile.empty()         ? UserPath
                   : Session.PathIsFolder() ? mailFile
                                            : FolderPart(mailFile);
  wxString path;
  if (FolderDialog(this, request, &path)) TakePickedPath(path);
}

void TfrmMailDecrypt::btTbProfileClick() {
  const std::vector<TThunderbirdProfile> there = ProfilesThere(FindThunderbirdProfiles());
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
  Session.TakeProfile(ToPath(folder));
  ClearStatus();
  AnalyzeMailFile();
}

// A file or folder the user picked becomes the path field's text and is analysed at once.
void TfrmMailDecrypt::TakePickedPath(const wxString& path) {
  if (leTbMailFile->GetValue() != path) leTbMailFile->SetValue(path);
  Session.TakePicked(ToPath(path));
  ClearStatus();
  ShowFileList(false);
  AnalyzeMailFile();
}

void TfrmMailDecrypt::ShowAnalyzing(const std::string& text) {
  laCount->SetLabel(wxString::FromUTF8(text));
  laEncCount->SetLabel(wxString());
  // Once, so the labels are painted; the window then stays unpainted until the scan ends.
  laCount->Refresh();
  Update();
  ProcessPendingMessages();
}

void TfrmMailDecrypt::FillFileList() {
  lvFiles->ClearAll();
  for (const char* header : TWindowSession::FileListHeaders()) lvFiles->AppendColumn(TrWx(header));
  const wxColour grey = wxSystemSettings::GetColour(wxSYS_COLOUR_GRAYTEXT);
  const std::vector<TFileRow> rows = Session.FileRows();
  for (size_t i = 0; i < rows.size(); ++i) {
    const TFileRow& f = rows[i];
    const long row = lvFiles->InsertItem(static_cast<long>(i), wxString::FromUTF8(f.Folder));
    lvFiles->SetItem(row, kColMails, wxString::FromUTF8(f.Mails));
    lvFiles->SetItem(row, kColSections, wxString::FromUTF8(f.Sections));
    lvFiles->SetItem(row, kColNote, wxString::FromUTF8(f.Note));
    lvFiles->CheckItem(row, f.Checked);
    if (f.Grey) lvFiles->SetItemTextColour(row, grey);
  }
  for (int c = kColFolder; c <= kColNote; ++c) {
    lvFiles->SetColumnWidth(c, rows.empty() ? wxLIST_AUTOSIZE_USEHEADER : wxLIST_AUTOSIZE);
    const int content = lvFiles->GetColumnWidth(c);
    lvFiles->SetColumnWidth(c, wxLIST_AUTOSIZE_USEHEADER);
    lvFiles->SetColumnWidth(c, std::max(content, lvFiles->GetColumnWidth(c)));
  }
}

void TfrmMailDecrypt::OnFileChecked(wxListEvent& event) {
  // The status bar says why a row cannot be chosen, as the window is too narrow for the note
  // column to be read.
  const long row = event.GetIndex();
  if (const std::optional<std::string> note = Session.RefusedCheck(row)) {
    lvFiles->CheckItem(row, false);
    SetStatus(*note);
    return;
  }
  const std::vector<bool> before = CheckedRows();
  const std::vector<bool> after = Session.ChecksAfter(row, before);
  for (size_t r = 0; r < after.size(); ++r)
    if (after[r] != before[r]) lvFiles->CheckItem(static_cast<long>(r), after[r]);
}

void TfrmMailDecrypt::OnFileSelected(wxListEvent& event) {
  if (const std::optional<std::string> note = Session.RowNote(event.GetIndex())) SetStatus(*note);
}

std::vector<bool> TfrmMailDecrypt::CheckedRows() const {
  std::vector<bool> checked;
  for (long r = 0; r < lvFiles->GetItemCount(); ++r) checked.push_back(lvFiles->IsItemChecked(r));
  return checked;
}

size_t TfrmMailDecrypt::SectionsToRepair() const { return Session.SectionsToRepair(CheckedRows()); }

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
  const std::string analyzing = Session.StartAnalysis();
  if (!Session.ProfileLoaded()) ShowFileList(false);
  if (!analyzing.empty()) ShowAnalyzing(analyzing);
  const TAnalysis analysis = Session.Analyze(CheckedRows());
  if (analysis.Counts) {
    laCount->SetLabel(wxString::FromUTF8(analysis.Counts->first));
    laEncCount->SetLabel(wxString::FromUTF8(analysis.Counts->second));
    // Sections inside encoded mail parts, and mails that could not be read: the status bar
    // names the first, the count's tool tip all of them.
    std::string notes;
    for (const std::string& n : analysis.PartNotes) notes += (notes.empty() ? "" : "\n") + n;
    if (!notes.empty())
      StatusBar->SetStatusText(wxString::FromUTF8(notes.substr(0, notes.find('\n'))), 0);
    laEncCount->SetToolTip(wxString::FromUTF8(notes));
  }
  if (analysis.FillList) {
    FillFileList();
    ShowFileList(true);
  }
  if (!analysis.Error.empty()) cm::ReportError(wxString::FromUTF8(analysis.Error));
  return analysis.Loaded;
}

void TfrmMailDecrypt::btnDecryptClick() {
  if (Running) {
    // "Stop": the run ends before its next section, and gpg's running call with it.
    StopFlag = true;
    return;
  }
  // First a loaded mail file or folder: the field's, or one the file dialog picks.
  if (!Session.Loaded()) {
    if (leTbMailFile->GetValue().empty()) {
      btTbFileClick();
      if (!Session.Loaded()) return;
    } else {
      const std::string error = Session.TakeTyped(ToPath(leTbMailFile->GetValue()));
      if (!error.empty()) {
        cm::ReportError(wxString::FromUTF8(error));
        return;
      }
      if (!AnalyzeMailFile()) return;
    }
  }
  const TRunRequest request = Session.PrepareRun(CheckedRows());
  if (!request.Error.empty()) {
    cm::ReportError(wxString::FromUTF8(request.Error));
    return;
  }
  if (!request.Question.empty() && !Question(this, wxString::FromUTF8(request.Question))) return;
  TKeyPromptAnswer answer;
  if (!InputQuery(this, wxString::FromUTF8(request.Caption), wxString::FromUTF8(request.Prompt),
                  &answer))
    return;
  // Asked each time, never kept: the password lives only until the run has signed in.
  std::optional<TSignIn> signIn;
  if (request.SignIn) {
    signIn.emplace();
    if (!SignInQuery(this, *request.SignIn, &*signIn)) return;
  }
  // The same for the passphrase, when gpg cannot ask for it itself.
  std::string passphrase;
  if (GpgCannotAsk && GpgCannotAsk()) {
    TSignIn typed;
    if (!SignInQuery(this, PassphraseRequest(false), &typed)) return;
    passphrase = std::move(typed.Password);
  }

  // The summary waits for the end of the run's scope: the window shows "Repair" and the file
  // as it is now while the user reads it.
  TRunEnd end;
  bool closing = false;
  {
    // The run owns the session's path and scan until it returns: nothing may change them.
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
    end = Repair(answer, std::move(signIn), std::move(passphrase));
    closing = CloseAfterRun;
  }
  if (closing) return;
  if (!end.Error.empty()) cm::ReportError(wxString::FromUTF8(end.Error));
  if (!end.Summary.empty()) ShowText(Tr("Repair summary"), end.Summary);
}

TRunEnd TfrmMailDecrypt::Repair(const TKeyPromptAnswer& answer, std::optional<TSignIn> signIn,
                                std::string passphrase) {
  TKeyAnswer key{answer.UserId.utf8_string(), answer.KeepUndecryptable, answer.KeepSignatures,
                 std::move(passphrase)};
  // Not kept past the run.
  struct TWipe {
    std::string& S;
    ~TWipe() { std::fill(S.begin(), S.end(), '\0'); }
  } wipe{key.Passphrase};
  if (signIn) {
    TRunEnd end = Session.RunAccount(key, std::move(*signIn), *this);
    if (end.Status) StatusBar->SetStatusText(wxString::FromUTF8(*end.Status), 0);
    return end;
  }
  // A folder's files are counted before the run: its errors go to the summary from the start.
  FileTotal = Session.FilesInRun();
  TRunEnd end = Session.Run(key, *this);
  FileK = FileTotal = 0;
  FilePrefix.clear();
  LastBackup = end.Backup;
  if (end.Status) StatusBar->SetStatusText(wxString::FromUTF8(*end.Status), 0);
  return end;
}

void TfrmMailDecrypt::FileStarting(size_t k, size_t total, const TFileEntry& e) {
  FileK = k, FileTotal = total;
  FilePrefix = FileStartingText(k, total, e);
  StatusBar->SetStatusText(wxString::FromUTF8(FilePrefix), 0);
  FilePrefix += " \u2014 ";
  Meter.Restart();
  laProgress->SetLabel(wxString::FromUTF8(FileProgressText(k, total)));
  Progress_->SetRange(static_cast<int>(total) * 100);
  Progress_->SetValue(static_cast<int>(k - 1) * 100);
}

void TfrmMailDecrypt::ReadAgainAfterRun() noexcept {
  try {
    if (Session.PathExists()) {
      AnalyzeMailFile();
      return;
    }
  } catch (...) {
    // An unreadable file leaves nothing loaded; the next "Repair" reads it again and reports.
  }
  Session.Forget();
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
    StatusBar->SetStatusText(wxString::FromUTF8(OldFileText(LastBackup)), 1);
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
  if (!WindowsCanOpen()) return NoWindow();
  frmMailDecrypt = new TfrmMailDecrypt;
  SetTopWindow(frmMailDecrypt);
  // No path can be given at the start: the default profile is ready when there is one.
  frmMailDecrypt->OpenDefaultProfile();
  frmMailDecrypt->Show();
  return true;
}

// A session can give the program no windows (under Wine, a desktop begun without a display):
// then the main window and every dialog lack their system window, and the toolkit, showing its
// errors in a dialog it cannot create either, crashes. Hence a plain frame is tried first, with
// the toolkit's messages about it dropped.
bool TMailRepairApp::WindowsCanOpen() {
  wxLogNull quiet;
  auto* probe = new wxFrame;
  const bool created = probe->Create(nullptr, wxID_ANY, wxString());
  probe->Destroy();
  return created;
}

bool TMailRepairApp::NoWindow() {
  wxMessageOutputStderr().Output(
      TrWx("The program's window cannot be opened: this session has no desktop to show it on."));
  return false;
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
