// The main window frmMailDecrypt, its handlers and the program start.
#include "MailRepairMain.h"

#include <wx/filedlg.h>
#include <wx/filename.h>
#include <wx/font.h>
#include <wx/utils.h>
#include <wx/xrc/xmlres.h>

#include <filesystem>

#include "Show.h"
#include "dialogs/MessageDialogs.h"
#include "env/FileSys.h"
#include "env/LanguageSelect.h"
#include "env/SpecialFolders.h"
#include "env/Translate.h"
#include "env/TranslateComponent.h"
#include "env/Translation.h"
#include "forms/Forms.h"

namespace cm {

TfrmMailDecrypt* frmMailDecrypt = nullptr;

namespace {

// The window layout at 96 dpi: the client area less the status bar, which keeps its own height.
constexpr int kClientWidth = 441, kClientHeight = 155, kStatusBarHeight = 19;
constexpr int kContentHeight = kClientHeight - kStatusBarHeight;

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
  if (path.empty() || path.Last() != wxUniChar(PathDelim)) path += PathDelim;
  return path;
}

bool ShowOpenFileDialog(wxWindow* parent, const TFileDialogRequest& request, wxString* path) {
  wxFileDialog dialog(parent, request.Title, request.Folder, request.Name, request.Wildcard,
                      request.Style);
  if (dialog.ShowModal() != wxID_OK) return false;
  *path = dialog.GetPath();
  return true;
}

bool ShowInputQuery(wxWindow* parent, const wxString& caption, const wxString& prompt,
                    TKeyPromptAnswer* answer) {
  TKeyPromptDialog dialog(parent, caption, prompt, UsableKeys());
  if (dialog.ShowModal() != wxID_OK) return false;
  *answer = dialog.Answer();
  return true;
}

TfrmMailDecrypt::TfrmMailDecrypt() {
  forms::LoadForms();
  wxXmlResource::Get()->LoadFrame(this, nullptr, "frmMailDecrypt");
  paClient = XRCCTRL(*this, "paClient", wxPanel);
  leTbMailFile = XRCCTRL(*this, "leTbMailFile", TLabeledEdit);
  btTbFile = XRCCTRL(*this, "btTbFile", wxBitmapButton);
  paResult = XRCCTRL(*this, "paResult", wxPanel);
  laCount = XRCCTRL(*this, "laCount", wxStaticText);
  Label1 = XRCCTRL(*this, "Label1", wxStaticText);
  btnDecrypt = XRCCTRL(*this, "btnDecrypt", wxButton);
  laEncCount = XRCCTRL(*this, "laEncCount", wxStaticText);
  StatusBar = GetStatusBar();
  SetIcon(forms::ProgramIcon());

  // The result panel holds nothing focusable and is no stop of the Tab key.
  paResult->SetCanFocus(false);
  btTbFile->SetBitmapDisabled(forms::EmbeddedBitmap("folder16_disabled.png"));
  if (auto* picture = dynamic_cast<TPictureButton*>(btTbFile)) picture->FitPicture();

  Progress_ = new wxGauge(StatusBar, wxID_ANY, 1, wxDefaultPosition, wxDefaultSize,
                          wxGA_HORIZONTAL | wxGA_SMOOTH);
  Progress_->Hide();
  StatusBar->Bind(wxEVT_SIZE, [this](wxSizeEvent& event) {
    wxRect field;
    if (StatusBar->GetFieldsCount() > 1 && StatusBar->GetFieldRect(1, field))
      Progress_->SetSize(field.Deflate(1));
    event.Skip();
  });

  SetClientSize(FromDIP(wxSize(kClientWidth, kContentHeight)));
  for (wxWindow* w : {static_cast<wxWindow*>(Label1), static_cast<wxWindow*>(paResult),
                      static_cast<wxWindow*>(btnDecrypt)})
    BottomAnchored.emplace_back(w, FromDIP(kContentHeight) - w->GetPosition().y);
  paClient->Bind(wxEVT_SIZE, &TfrmMailDecrypt::OnClientSize, this);
  leTbMailFile->Bind(wxEVT_TEXT, &TfrmMailDecrypt::leTbMailFileChange, this);
  btTbFile->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { btTbFileClick(); });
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
  laCount->SetLabel(wxString());
  laEncCount->SetLabel(wxString());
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
  if (!FileDialog(this, request, &path)) return;
  if (leTbMailFile->GetValue() != path) leTbMailFile->SetValue(path);
  MailFile = path;
  AnalyzeMailFile();
}

void TfrmMailDecrypt::AnalyzeMailFile() {
  const std::filesystem::path file = ToPath(MailFile);
  if (!FileExists(file)) {
    cm::ReportError(TrWx("File not found!"));
    return;
  }
  laCount->SetLabel(TrWx("Analyzing file"));
  laEncCount->SetLabel(wxString());
  // Once, so the labels are painted; the window then stays unpainted until the scan ends.
  laCount->Refresh();
  Update();
  ProcessPendingMessages();

  TMailIndex scanned = ScanMailFile(file);
  std::vector<TBlock> blocks = BlocksOf(scanned);
  MailIndex = std::move(scanned);
  EncIndex = std::move(blocks);
  laCount->SetLabel(wxString::FromUTF8(
      TrFormat("Total number of mails: %u", static_cast<unsigned>(MailIndex.Mails))));
  laEncCount->SetLabel(wxString::FromUTF8(
      TrFormat("Number of encrypted sections: %u", static_cast<unsigned>(EncIndex.size()))));
}

void TfrmMailDecrypt::btnDecryptClick() {
  if (Running) return;
  // A. A loaded mail file.
  if (MailIndex.Lines == 0) {
    if (leTbMailFile->GetValue().empty()) {
      btTbFileClick();
      if (MailIndex.Lines == 0) return;
    } else {
      MailFile = leTbMailFile->GetValue();
      if (!FileExists(ToPath(MailFile))) {
        cm::ReportError(TrWx("File not found!"));
        return;
      }
      AnalyzeMailFile();
    }
  }
  TKeyPromptAnswer answer;
  if (!InputQuery(this, TrWx("Encrypt using public key"), TrWx("User ID:"), &answer)) return;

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
  TRunInput input;
  input.MailFile = ToPath(MailFile);
  input.Index = &MailIndex;
  input.UserId = answer.UserId.utf8_string();
  input.KeepUndecryptable = answer.KeepUndecryptable;
  input.KeepSignatures = answer.KeepSignatures;
  const TRunResult result = RepairMailFile(input, *this);
  if (result.Outcome == TRunOutcome::Done || result.Outcome == TRunOutcome::DoneAfterGpgError)
    LastBackup = result.BackupFile;
  // The run's own messages name no kept section: the summary lists them with their mails (not
  // when the user is closing the window).
  if ((result.SectionsKept > 0 || result.Outcome == TRunOutcome::SectionFailed) && !CloseAfterRun)
    ShowText(Tr("Repair summary"), RunSummaryText(result));
}

void TfrmMailDecrypt::ReadAgainAfterRun() noexcept {
  try {
    if (FileExists(ToPath(MailFile))) {
      AnalyzeMailFile();
      return;
    }
  } catch (...) {
    // An unreadable file leaves nothing loaded; the next "Repair" reads it again and reports.
  }
  MailIndex = TMailIndex();
  EncIndex.clear();
  laCount->SetLabel(wxString());
  laEncCount->SetLabel(wxString());
}

void TfrmMailDecrypt::SetRunning(bool running) {
  Running = running;
  StopFlag = false;
  leTbMailFile->Enable(!running);
  btTbFile->Enable(!running);
  btnDecrypt->Enable(!running);
  if (running) {
    const int widths[2] = {-1, FromDIP(120)};
    StatusBar->SetFieldsCount(2, widths);
    Progress_->SetValue(0);
    LastBackup.clear();
    wxRect field;
    if (StatusBar->GetFieldRect(1, field)) Progress_->SetSize(field.Deflate(1));
    Progress_->Show();
  } else {
    Progress_->Hide();
    StatusBar->SetFieldsCount(1);
    // The end of a run that was done says where the old mail file is: beside "Done!".
    if (!LastBackup.empty()) {
      const int widths[2] = {FromDIP(60), -1};
      StatusBar->SetFieldsCount(2, widths);
      const std::string name = std::filesystem::path(LastBackup).filename().string();
      StatusBar->SetStatusText(wxString::FromUTF8(TrFormat("Old file: %s", name.c_str())), 1);
      StatusBar->SetToolTip(wxString::FromUTF8(LastBackup));
    }
    if (wxWindow::FindFocus() == nullptr) leTbMailFile->SetFocus();
  }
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
  StatusBar->SetStatusText(wxString::FromUTF8(text), 0);
}

void TfrmMailDecrypt::Progress(int32_t k, int32_t n) {
  if (n <= 0) return;
  Progress_->SetRange(n);
  Progress_->SetValue(k < 0 ? 0 : k > n ? n : k);
}

void TfrmMailDecrypt::ReportError(const std::string& text) {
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
