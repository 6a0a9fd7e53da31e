// The main window TfrmMailDecrypt with its handlers, and the application object of the program.
#pragma once

#include <wx/app.h>
#include <wx/bmpbuttn.h>
#include <wx/button.h>
#include <wx/frame.h>
#include <wx/gauge.h>
#include <wx/listctrl.h>
#include <wx/panel.h>
#include <wx/stattext.h>
#include <wx/statusbr.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "repair/MailScan.h"
#include "repair/ManyRuns.h"
#include "repair/ProfileChoice.h"
#include "repair/RepairRun.h"
#include "repair/RunProgress.h"
#include "repair/ThunderbirdProfiles.h"
#include "repair/WindowSession.h"
#include "ui/dialogs/KeyPrompt.h"
#include "ui/dialogs/SignIn.h"
#include "ui/forms/LabeledEdit.h"

namespace cm {

// What the file dialog of btTbFileClick is asked to show.
struct TFileDialogRequest {
  wxString Title;
  wxString Wildcard;
  wxString Folder;  // starting folder
  wxString Name;    // proposed file name
  long Style = 0;   // wxFD_* options
};
// Shows the file dialog; returns true and the chosen full path on confirmation.
using TFileDialogFn = std::function<bool(wxWindow* parent, const TFileDialogRequest&, wxString*)>;
// Shows a Yes/No question; returns true for Yes.
using TQuestionFn = std::function<bool(wxWindow* parent, const wxString& text)>;
// Shows the user-ID prompt; returns true and the user ID and the check box's value on OK.
using TInputQueryFn = std::function<bool(wxWindow* parent, const wxString& caption,
                                         const wxString& prompt, TKeyPromptAnswer* answer)>;

// Asks an IMAP account's password (and an optional certificate authority file); true on OK.
using TSignInFn =
    std::function<bool(wxWindow* parent, const TSignInRequest& request, TSignIn* answer)>;

// Picks one of several profiles; returns its index, or -1 when the user cancels.
using TProfileChoiceFn =
    std::function<int(wxWindow* parent, const std::vector<TThunderbirdProfile>& profiles)>;

// The real dialogs; tests replace them through the window's FileDialog / InputQuery members.
bool ShowOpenFileDialog(wxWindow* parent, const TFileDialogRequest& request, wxString* path);
// The folder dialog of btTbFolderClick (Title and Folder of the request count).
bool ShowFolderDialog(wxWindow* parent, const TFileDialogRequest& request, wxString* path);
// The program's Yes/No message dialog.
bool ShowQuestion(wxWindow* parent, const wxString& text);
// The prompt lists the usable keys of the key ring, asked of gpg as it opens.
// sections: how many the run would re-encrypt (named by the confirmation of a double click).
bool ShowInputQuery(wxWindow* parent, const wxString& caption, const wxString& prompt,
                    TKeyPromptAnswer* answer, int64_t sections = -1);
// Asks which of several profiles to open, the default one selected.
int ShowProfileChoice(wxWindow* parent, const std::vector<TThunderbirdProfile>& profiles);

// Returns the folder part of a path (up to and including its last delimiter or ":") and the
// name part (what follows it).
wxString FolderPart(const wxString& path);
wxString NamePart(const wxString& path);
// Returns the documents folder with one delimiter at its end; without one, fallbackFolder so
// ended, and a lone delimiter when that is empty too.
wxString MakeUserPath(const wxString& documents, const wxString& fallbackFolder);

// The path field holds a mail file or a folder: a Thunderbird profile (Mail/, ImapMail/), a
// maildir, or a folder whose mail files are repaired one after the other.
class TfrmMailDecrypt : public wxFrame, public TManyDriver {
 public:
  // Builds the window from its description, then runs FormCreate.
  TfrmMailDecrypt();
  ~TfrmMailDecrypt() override;

  // Components, created from the window description.
  TLabeledEdit* leTbMailFile = nullptr;
  wxBitmapButton* btTbFile = nullptr;
  wxBitmapButton* btTbFolder = nullptr;
  wxBitmapButton* btTbProfile = nullptr;
  // A Thunderbird profile's mail files, each with a check box: shown while a profile is loaded.
  wxListCtrl* lvFiles = nullptr;
  wxPanel* paResult = nullptr;
  wxStaticText* laCount = nullptr;
  wxStaticText* Label1 = nullptr;
  wxButton* btnDecrypt = nullptr;
  wxStaticText* laEncCount = nullptr;
  wxStatusBar* StatusBar = nullptr;
  // The run's progress under the path field, shown during a run: "Section k of n" and a gauge.
  wxStaticText* laProgress = nullptr;
  wxGauge* Progress_ = nullptr;

  void FormCreate();
  void FormDestroy();
  void leTbMailFileChange(wxCommandEvent& event);
  void btTbFileClick();
  void btTbFolderClick();
  // Finds the Thunderbird profiles and loads the default (or the one the user picks of several).
  void btTbProfileClick();
  // Loads the default profile when there is one; nothing is said when there is none. The start
  // of the program calls it.
  void OpenDefaultProfile();
  // Shows the profile folder's mail files in lvFiles, to choose which to repair.
  void LoadProfile(const wxString& folder);
  void TakePickedPath(const wxString& path);
  // "Repair"; during a run the same button is "Stop" and asks the run to stop.
  void btnDecryptClick();
  // Enter in the path field: analyses what it names, as choosing it with a button does.
  void leTbMailFileEnter(wxCommandEvent& event);
  // Analyses MailFile (a mail file or a folder); false when nothing was loaded (no such file,
  // or no mail file: reported).
  bool AnalyzeMailFile();

  // Read access for the program's tests.
  const wxString& GetUserPath() const { return UserPath; }
  wxString GetMailFile() const;
  const TMailIndex& GetMailIndex() const { return Session.MailIndex(); }
  const std::vector<TBlock>& GetEncIndex() const { return Session.EncIndex(); }
  bool RunInProgress() const { return Running; }
  // A folder is loaded: its entries.
  bool FolderLoaded() const { return Session.FolderLoaded(); }
  const std::vector<TFileEntry>& GetEntries() const { return Session.Entries(); }
  // A profile is loaded, its mail files listed in lvFiles (row i is GetOffered()[i]).
  bool ProfileLoaded() const { return Session.ProfileLoaded(); }
  const std::vector<TOfferedFile>& GetOffered() const { return Session.Offered(); }
  // The sections the next run would re-encrypt: the chosen files', the folder's or the file's.
  size_t SectionsToRepair() const;

  TFileDialogFn FileDialog = ShowOpenFileDialog;
  TFileDialogFn FolderDialog = ShowFolderDialog;
  TInputQueryFn InputQuery;            // the key prompt, told SectionsToRepair()
  TSignInFn SignInQuery = ShowSignIn;  // an account's password, after the key prompt
  // Whether the program must ask for the passphrase of the secret key itself (the gpg in use has
  // no pinentry); asked through SignInQuery after the key prompt.
  std::function<bool()> GpgCannotAsk = GpgNeedsOurPassphrase;
  TProfileChoiceFn ProfileChoice = ShowProfileChoice;
  TQuestionFn Question = ShowQuestion;

  // Puts the window into its state during a run ("Stop", the progress area) or back; public for
  // the pictures of the window.
  void SetRunning(bool running);

  // TRunDriver: the run talks to the window through these.
  void SetStatus(const std::string& text) override;
  void Progress(int32_t k, int32_t n) override;
  void ReportError(const std::string& text) override;
  void ProcessPendingEvents() override;
  void ShowText(const std::string& title, const std::string& text) override;
  bool StopRequested() override { return StopFlag; }
  // TManyDriver: the runs of a folder's files.
  void FileStarting(size_t k, size_t total, const TFileEntry& e) override;

 private:
  void OnClose(wxCloseEvent& event);
  void OnClientSize(wxSizeEvent& event);
  // Makes room under the path field for the progress area (or gives it back).
  void ShowProgressArea(bool show);
  // Empties the status bar, so that nothing of an earlier run stays beside a new file or run.
  void ClearStatus();
  // Reads the mail file again after a run (clears the state when it cannot); never throws.
  void ReadAgainAfterRun() noexcept;
  // Shows the label of the analysis about to run and paints the window once.
  void ShowAnalyzing(const std::string& text);
  void FillFileList();
  void ShowFileList(bool show);
  void OnFileChecked(wxListEvent& event);
  void OnFileSelected(wxListEvent& event);
  // Which rows of lvFiles are checked.
  std::vector<bool> CheckedRows() const;
  // Runs the prepared repair of the mail file, the folder or (with signIn) the IMAP account;
  // returns what to show after it. passphrase: for gpg, "" none.
  TRunEnd Repair(const TKeyPromptAnswer& answer, std::optional<TSignIn> signIn,
                 std::string passphrase);

  wxPanel* paClient = nullptr;
  // Distance of the bottom-anchored controls' tops to the client area's bottom edge.
  std::vector<std::pair<wxWindow*, int>> BottomAnchored;

  wxString UserPath;
  // What is loaded and what "Repair" does with it; the window shows it.
  TWindowSession Session;
  int ListRoom = 0;  // how much the window grew for the file list
  // During a folder's run: which file runs (from 1) of how many, and its status prefix.
  size_t FileK = 0, FileTotal = 0;
  std::string FilePrefix;
  TRunProgress Meter;
  int ProgressRoom = 0;  // how much the window grew for the progress area
  wxString RepairLabel;  // the button's own (translated) label, back after the run

  bool Running = false;
  bool StopFlag = false;
  bool CloseAfterRun = false;
  std::string LastBackup;  // where the last run that was done keeps the old mail file
};

// The program-wide reference to the main window.
extern TfrmMailDecrypt* frmMailDecrypt;

// The application object: the start sequence and the general error display.
class TMailRepairApp : public wxApp {
 public:
  bool OnInit() override;
  int OnExit() override;
  bool OnExceptionInMainLoop() override;

 private:
  // Returns whether this session lets the program create a window.
  static bool WindowsCanOpen();
  // Says on stderr that the program's window cannot be opened; returns false, so that the
  // program ends.
  static bool NoWindow();
};

// The start steps before the window: translator hook, font class excluded from translation,
// language selection with "formkit" and "units", image and form handlers.
void PrepareProgram(int argc, wxChar** argv);

}  // namespace cm
