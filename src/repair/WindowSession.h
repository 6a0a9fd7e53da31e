// What the main window decides without a screen: what is loaded (a mail file, a folder of mail
// files, a Thunderbird profile), what "Repair" does with it, which question it asks first, and
// the texts shown after the scan and after the run. Toolkit-free, so these rules are tested
// without a window; the window shows what it is told and hands the user's answers back.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "repair/ImapAccounts.h"
#include "repair/ImapRepair.h"
#include "repair/MailScan.h"
#include "repair/ManyRuns.h"
#include "repair/ProfileChoice.h"
#include "repair/RepairRun.h"
#include "repair/ThunderbirdProfiles.h"

namespace cm {

// What an analysis ended with. Texts are translated.
struct TAnalysis {
  bool Loaded = false;
  std::string Error;  // to report: why nothing was loaded
  // The labels' new texts (mails, sections); nullopt leaves them as they are.
  std::optional<std::pair<std::string, std::string>> Counts;
  bool FillList = false;  // a profile was read: its file list is filled again and shown
  // What the scan found inside encoded mail parts (EncodedPartTexts), for the status bar.
  std::vector<std::string> PartNotes;
};

// One row of a profile's file list, as shown: a mail file, or (after the files) an IMAP account
// of the profile, whose mails and sections are not known before the server is asked.
struct TFileRow {
  std::string Folder, Mails, Sections, Note;
  bool Checked = false;  // checked to begin with
  bool Grey = false;     // cannot be repaired here
  bool Account = false;
};

// The password dialog of an IMAP account's run. Texts are translated.
struct TSignInRequest {
  std::string Caption;
  std::string Prompt;   // names the account: user@host
  std::string Note;     // what the user should know first (app password, STARTTLS); "" none
  std::string CaLabel;  // the optional certificate authority file's label; "" asks for none
};

// The passphrase dialog (the sign-in dialog without a file) for a GnuPG that has no pinentry
// to ask with: of the user's secret key before a run, or of a key backup (backup) before its
// import. Texts are translated.
TSignInRequest PassphraseRequest(bool backup);

// True when the gpg in use cannot ask for a passphrase itself (the one installed with this
// program has no pinentry) and some secret key of the user has one: the program then asks.
bool GpgNeedsOurPassphrase();

// The password dialog's answer. The password goes to the server only.
struct TSignIn {
  std::string Password;
  std::string CaFile;  // "" trusts the system's certificate authorities only
};

// What "Repair" asks before its run. Texts are translated.
struct TRunRequest {
  std::string Error;            // the run is refused: reported, nothing asked
  std::string Question;         // a Yes/No question first ("" none); No ends it
  std::string Caption, Prompt;  // the key prompt's
  // The run is of an IMAP account: its password is asked after the key prompt.
  std::optional<TSignInRequest> SignIn;
};

// The key prompt's answer.
struct TKeyAnswer {
  std::string UserId;  // as typed or picked
  bool KeepUndecryptable = false;
  bool KeepSignatures = false;
  std::string Passphrase;  // for gpg on its standard input (PassphraseRequest); "" none
};

// How a run ended, for the window.
struct TRunEnd {
  std::optional<std::string> Status;  // the status bar's text after it; nullopt leaves it
  std::string Summary;                // shown in the text viewer; "" shows none
  std::string Backup;                 // where a done run of one file keeps the old one
  std::string Error;  // an account's run did not begin (no connection, trust, login): reported
};

class TWindowSession {
 public:
  // fieldText: what the path field holds at the start.
  explicit TWindowSession(std::string fieldText = {});

  // The path field's text is now text (UTF-8). Returns false when it held that text already;
  // else what was loaded is dropped (the last path stays, where the file dialog starts).
  bool FieldChanged(const std::string& text);
  // A mail file or folder picked in a dialog, or a profile folder: taken as the path.
  void TakePicked(const std::filesystem::path& path);
  void TakeProfile(const std::filesystem::path& folder);
  // A typed path (Enter, "Repair" with nothing loaded). Returns "File not found!" when it
  // names no file or folder.
  std::string TakeTyped(const std::filesystem::path& path);

  // Begins the analysis of the path: returns the label shown while it runs ("" when there is
  // nothing to scan); a path that is no folder leaves the profile or folder that was loaded.
  std::string StartAnalysis();
  // Scans the path: a file, a folder's mail files or (after TakeProfile) a profile's files.
  // checked: the profile list's boxes as they are, kept unchecked when the profile is read
  // again. Throws TUserError when a file cannot be read.
  TAnalysis Analyze(const std::vector<bool>& checked);
  // Drops what was loaded and the profile, as when the path can no longer be read.
  void Forget();

  // The profile's file list: the header names (keys, translated when shown) and the rows.
  static std::vector<const char*> FileListHeaders();
  std::vector<TFileRow> FileRows() const;
  // The note of a row when its box may not be checked; nullopt for a row that may be.
  std::optional<std::string> RefusedCheck(long row) const;
  // The note of a row (empty for a mail file that may be chosen; an account's says where it
  // is); nullopt for no such row.
  std::optional<std::string> RowNote(long row) const;
  // Returns the boxes after the user checked row: an account is repaired alone, so checking it
  // unchecks every other row, and checking a mail file unchecks the accounts.
  std::vector<bool> ChecksAfter(long row, std::vector<bool> checked) const;

  // What "Repair" asks before it runs the loaded path (checked: the profile list's boxes);
  // picks the files the run takes.
  TRunRequest PrepareRun(const std::vector<bool>& checked);
  // How many files the prepared run repairs one after the other; 0 for a single mail file.
  size_t FilesInRun() const;
  // Runs the repair prepared by PrepareRun with answer; returns what to show after it.
  TRunEnd Run(const TKeyAnswer& answer, TManyDriver& driver);
  // True when the prepared run is of an IMAP account (PrepareRun gave a SignIn).
  bool AccountInRun() const { return RunAccountRow.has_value(); }
  // Runs the prepared account's repair on its server; the password is wiped after it. A
  // session that does not come about ends with Error, and nothing was done.
  TRunEnd RunAccount(const TKeyAnswer& answer, TSignIn signIn, TRunDriver& driver);

  // The sections the next run would re-encrypt: the chosen files', the folder's or the file's.
  size_t SectionsToRepair(const std::vector<bool>& checked) const;

  // True when a mail file or a folder is loaded.
  bool Loaded() const { return FolderMode || Index.Lines > 0; }
  bool FolderLoaded() const { return FolderMode; }
  bool ProfileLoaded() const { return ProfileMode; }
  // True when the path names a folder now; PathExists also for a file.
  bool PathIsFolder() const;
  bool PathExists() const;

  const std::filesystem::path& MailFile() const { return Path; }
  const TMailIndex& MailIndex() const { return Index; }
  const std::vector<TBlock>& EncIndex() const { return Blocks; }
  const std::vector<TFileEntry>& Entries() const { return Listed; }
  const std::vector<TOfferedFile>& Offered() const { return OfferedFiles; }
  // The profile's IMAP accounts, listed after its files (none in a build without IMAP).
  const std::vector<TImapAccount>& Accounts() const { return ProfileAccounts; }

 private:
  void LeaveFolder();
  TAnalysis AnalyzeFile();
  TAnalysis AnalyzeFolder();
  TAnalysis AnalyzeProfile(const std::vector<bool>& checked);
  // The offline-copy question, "" when none of the run's files is an offline copy.
  std::string OfflineQuestion() const;
  TRunEnd RunFolder(const TRunInput& base, TManyDriver& driver);
  // The account of a row of the list; nullptr for a file's row.
  const TImapAccount* AccountOfRow(long row) const;
  // Picks the account a run takes from the boxes; an error text when it is not alone.
  std::string ChooseAccount(const std::vector<bool>& checked);

  std::string FieldText;
  std::filesystem::path Path;
  TMailIndex Index;  // what the scan keeps of the file; no lines means nothing loaded
  std::vector<TBlock> Blocks;
  bool FolderMode = false;
  std::vector<TFileEntry> Listed;
  size_t FolderSections = 0;
  bool ProfileMode = false;
  std::vector<TOfferedFile> OfferedFiles;
  // The files the user had unchecked when the profile was read again: they stay unchecked.
  std::vector<std::string> Unchosen;
  // The files a run of the folder takes: the chosen ones of a profile, else the folder's.
  std::vector<TFileEntry> RunList;
  std::vector<TImapAccount> ProfileAccounts;
  std::optional<size_t> RunAccountRow;  // the account the prepared run takes
};

// The list's texts of an account: its name and server, its note, and the password dialog's
// texts.
std::string AccountRowText(const TImapAccount& account);
std::string AccountRowNote(const TImapAccount& account);
TSignInRequest SignInRequestFor(const TImapAccount& account);
#ifdef CRYPTMEND_IMAP
// How an account's run that began ended: the run's summary, the IMAP lines (where the
// originals are kept), why the server ended it, the notes.
TRunEnd AccountRunEnd(const TImapResult& result);
#endif

// The profiles that exist on disk, for the profile button; empty: NoProfileFoundText().
std::vector<TThunderbirdProfile> ProfilesThere(const std::vector<TThunderbirdProfile>& all);

// The status bar's texts: "Mail file %u of %u: %s" as a folder's file starts, and where a done
// run keeps the old file ("Old file: %s", its name only).
std::string FileStartingText(size_t k, size_t total, const TFileEntry& e);
std::string OldFileText(const std::string& backup);

}  // namespace cm
