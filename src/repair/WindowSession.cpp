// The main window's decisions and texts, kept apart from the toolkit.
#include "repair/WindowSession.h"

#include <algorithm>

#include "env/Translate.h"
#include "env/UserError.h"
#include "exec/ProgramSearch.h"
#include "os/FileSys.h"
#include "repair/GpgLanes.h"
#include "repair/MailStore.h"
#ifdef CRYPTMEND_IMAP
#include "imap/ImapClient.h"
#include "repair/ImapRepair.h"
#endif

namespace cm {
namespace {

// The error_code overload makes a missing or unreadable path answer false instead of throwing, so
// callers may ask about whatever the user typed.
bool IsFolder(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_directory(p, ec);
}

// The texts for a folder or a profile, mails first and sections second, in the order
// TAnalysis::Counts holds them. The casts are needed because %u reads an unsigned, not a size_t.
std::pair<std::string, std::string> FolderCounts(unsigned files, size_t mails, size_t sections) {
  return {
      TrFormat("Total number of mails in %u mail files: %u", files, static_cast<unsigned>(mails)),
      TrFormat("Number of encrypted sections: %u", static_cast<unsigned>(sections))};
}

// Takes over only what the user answered. MailFile and Index stay unset: Run adds them for a
// single file, while RunFolder and RunAccount use the input as it is.
TRunInput RunInputFor(const TKeyAnswer& answer) {
  TRunInput input;
  input.UserId = answer.UserId;
  input.KeepUndecryptable = answer.KeepUndecryptable;
  input.KeepSignatures = answer.KeepSignatures;
  input.Passphrase = answer.Passphrase;
  return input;
}

}  // namespace

TSignInRequest PassphraseRequest(bool backup) {
  TSignInRequest r;
  r.Caption = Tr("Passphrase");
  r.Prompt = backup ? Tr("Passphrase of the key backup:") : Tr("Passphrase of your secret key:");
  r.Note =
      Tr("The GnuPG installed with this program cannot ask for passphrases itself. The "
         "passphrase goes to gpg through a pipe and is not kept.");
  return r;
}

// SomeSecretKeyAsks is reached only when the gpg found is the program's own; for another gpg the
// answer is no without looking at the keys.
bool GpgNeedsOurPassphrase() { return FindProgram("gpg").Own && SomeSecretKeyAsks(); }

TWindowSession::TWindowSession(std::string fieldText) : FieldText(std::move(fieldText)) {}

// Returns true when the text differs and what was loaded has been dropped, so that a run cannot
// use the mails of a path no longer in the field. Path itself stays until one of the Take methods
// sets it.
bool TWindowSession::FieldChanged(const std::string& text) {
  // Only a real change counts: the same text set again keeps what is loaded.
  if (text == FieldText) return false;
  FieldText = text;
  Index = TMailIndex();
  FolderMode = false;
  Listed.clear();
  ProfileMode = false;
  OfferedFiles.clear();
  ProfileAccounts.clear();
  return true;
}

// Leaving profile mode makes Analyze treat a picked folder as a plain folder of mail files, even
// right after a profile was shown.
void TWindowSession::TakePicked(const std::filesystem::path& path) {
  Path = path;
  ProfileMode = false;
}

// ProfileMode has an effect in Analyze only while Path is a folder; a path that turns out to be
// something else goes to AnalyzeFile, which ends the mode.
void TWindowSession::TakeProfile(const std::filesystem::path& folder) {
  Path = folder;
  ProfileMode = true;
}

// Path is taken even when nothing is there; the returned text is the error to show, empty when the
// path exists. ProfileMode is not touched, so typing that leaves the field's text the same keeps a
// profile a profile.
std::string TWindowSession::TakeTyped(const std::filesystem::path& path) {
  Path = path;
  return PathExists() ? std::string() : Tr("File not found!");
}

bool TWindowSession::PathIsFolder() const { return IsFolder(Path); }

bool TWindowSession::PathExists() const { return FileExists(Path) || IsFolder(Path); }

// Ends folder and profile mode but keeps Index and Blocks, because AnalyzeFile may still fail and
// then leaves the loaded file in place.
void TWindowSession::LeaveFolder() {
  ProfileMode = false;
  FolderMode = false;
  Listed.clear();
  ProfileAccounts.clear();
}

// Returns the status to show while Analyze works, empty when Path is neither a file nor a folder.
// Whatever is not a folder ends folder mode already here.
std::string TWindowSession::StartAnalysis() {
  if (PathIsFolder()) return Tr("Analyzing folder");
  LeaveFolder();
  return FileExists(Path) ? Tr("Analyzing file") : std::string();
}

// Chooses by what is on the disk now, not by an earlier answer. The check marks matter only for a
// profile, whose list is built anew.
TAnalysis TWindowSession::Analyze(const std::vector<bool>& checked) {
  if (!PathIsFolder()) return AnalyzeFile();
  return ProfileMode ? AnalyzeProfile(checked) : AnalyzeFolder();
}

TAnalysis TWindowSession::AnalyzeFile() {
  LeaveFolder();
  TAnalysis a;
  // A picture or a program taken for a mail file would be scanned for nothing and then offered
  // for a repair that can only find no section.
  if (FileExists(Path)) {
    if (const std::string why = NotMailFileReason(Path); !why.empty()) {
      // Unlike a file that is not found, a refused file unloads the former one. Counts is set to a
      // pair of empty texts, which differs from leaving it unset: the old counts are to go from
      // the window.
      Index = TMailIndex();
      Blocks.clear();
      a.Counts.emplace();
      a.Error = NotMailFileText(Path, why);
      return a;
    }
  }
  std::optional<TMailIndex> scanned = ScanNamedMailFile(Path);
  if (!scanned) {
    // What was loaded stays, and so do its counts.
    a.Error = Tr("File not found!");
    return a;
  }
  // The blocks are made before Index is replaced, since the scan is moved from in the next step;
  // if making them throws, Index and Blocks still belong together.
  std::vector<TBlock> blocks = BlocksOf(*scanned);
  Index = std::move(*scanned);
  Blocks = std::move(blocks);
  const TCountTexts counts = CountTexts(Index);
  a.Loaded = true;
  a.Counts.emplace(counts.Mails, counts.Sections);
  a.PartNotes = EncodedPartTexts(Index);
  return a;
}

// Counts into local variables first and changes the session only afterwards, so an exception on
// the way leaves the former state whole. Entries that are not runnable stay in Listed but are not
// counted.
TAnalysis TWindowSession::AnalyzeFolder() {
  std::vector<TFileEntry> entries = FolderEntries(Path);
  unsigned files = 0;
  size_t mails = 0, sections = 0;
  for (const TFileEntry& e : entries) {
    if (!Runnable(e)) continue;
    // Counted before the file is read: with files of 10 and 5 mails and a third that cannot be
    // read, the text says 15 mails in 3 mail files.
    ++files;
    try {
      const TMailCount count = CountMail(e);
      mails += count.Mails, sections += count.Sections;
    } catch (const TUserError&) {
      // A file that cannot be read is counted as none; its run says why.
    }
  }
  Index = TMailIndex();
  Blocks.clear();
  Listed = std::move(entries);
  FolderMode = true;
  FolderSections = sections;
  TAnalysis a;
  a.Loaded = true;
  a.Counts = FolderCounts(files, mails, sections);
  return a;
}

TAnalysis TWindowSession::AnalyzeProfile(const std::vector<bool>& checked) {
  // Read again (after a run): what the user had unchecked stays unchecked.
  Unchosen.clear();
  // Must run before OfferedFiles is replaced, because the check marks belong to the old rows. Both
  // bounds are needed: checked also covers the account rows after the files, and may be shorter
  // than the list. The shown name is kept rather than the row number, as rows can shift when the
  // profile is read again.
  for (size_t i = 0; i < OfferedFiles.size() && i < checked.size(); ++i)
    if (OfferedFiles[i].Choosable && !checked[i]) Unchosen.push_back(OfferedFiles[i].Shown);
  OfferedFiles = OfferProfileFiles(Path);
  Listed.clear();
  unsigned files = 0;
  size_t mails = 0;
  FolderSections = 0;
  for (const TOfferedFile& f : OfferedFiles) {
    Listed.push_back(f.Entry);
    if (!Runnable(f.Entry)) continue;
    ++files, mails += f.Mails, FolderSections += f.Sections;
  }
#ifdef CRYPTMEND_IMAP
  // Without IMAP support ProfileAccounts stays empty, so FileRows adds no account rows and
  // AccountOfRow finds none.
  ProfileAccounts = ImapAccountsOf(Path);
#endif
  Index = TMailIndex();
  Blocks.clear();
  FolderMode = true;
  TAnalysis a;
  a.Loaded = true;
  a.Counts = FolderCounts(files, mails, FolderSections);
  a.FillList = true;
  return a;
}

// FieldText and Path stay, so FieldChanged still returns false for the same text. RunAccountRow
// has to go along with ProfileAccounts, into which it is an index.
void TWindowSession::Forget() {
  Index = TMailIndex();
  Blocks.clear();
  FolderMode = false;
  Listed.clear();
  ProfileMode = false;
  OfferedFiles.clear();
  ProfileAccounts.clear();
  RunAccountRow.reset();
}

std::vector<const char*> TWindowSession::FileListHeaders() {
  return {TrKey("Mail folder"), TrKey("Mails"), TrKey("Encrypted sections"), TrKey("Note")};
}

// Files come first and accounts after them; AccountOfRow, RowNote and ChooseAccount compute with
// this order, so it must change in all of them or not at all.
std::vector<TFileRow> TWindowSession::FileRows() const {
  std::vector<TFileRow> rows;
  for (const TOfferedFile& f : OfferedFiles) {
    TFileRow row;
    row.Folder = f.Shown;
    row.Mails = std::to_string(f.Mails);
    row.Sections = std::to_string(f.Sections);
    row.Note = f.Note;
    // The user's unchecking wins over the default choice: a file with Chosen set appears unchecked
    // when its name is in Unchosen.
    const bool kept = std::find(Unchosen.begin(), Unchosen.end(), f.Shown) != Unchosen.end();
    row.Checked = f.Chosen && !kept;
    row.Grey = f.Greyed || !f.Choosable;
    rows.push_back(std::move(row));
  }
  for (const TImapAccount& a : ProfileAccounts) {
    TFileRow row;
    // The note column lies beyond the window's edge: the first column says what the row is.
    row.Folder = AccountRowText(a);
    row.Note = AccountRowNote(a);
    row.Account = true;
    rows.push_back(std::move(row));
  }
  return rows;
}

// With 5 files and 2 accounts, rows 5 and 6 are accounts 0 and 1; rows 4 and 7 give nullptr. The
// pointer goes into ProfileAccounts and holds only until that list is filled again or cleared.
const TImapAccount* TWindowSession::AccountOfRow(long row) const {
  const long first = static_cast<long>(OfferedFiles.size());
  if (row < first || row >= first + static_cast<long>(ProfileAccounts.size())) return nullptr;
  return &ProfileAccounts[static_cast<size_t>(row - first)];
}

// nullopt means that there is no such row, which differs from a row whose note is empty.
std::optional<std::string> TWindowSession::RowNote(long row) const {
  if (const TImapAccount* a = AccountOfRow(row)) return AccountRowNote(*a);
  if (row < 0 || row >= static_cast<long>(OfferedFiles.size())) return std::nullopt;
  return OfferedFiles[static_cast<size_t>(row)].Note;
}

// checked already holds the new state of row, and unchecking one changes nothing else. With files
// in rows 0 and 1 and accounts in rows 2 and 3, checking 2 clears 0, 1 and 3, while checking 0
// clears 2 and 3 but leaves 1.
std::vector<bool> TWindowSession::ChecksAfter(long row, std::vector<bool> checked) const {
  if (row < 0 || row >= static_cast<long>(checked.size()) || !checked[row]) return checked;
  // A run takes one account or mail files, never both: the server's password is asked for one
  // account, and a run of files would wait behind it.
  const bool account = AccountOfRow(row) != nullptr;
  for (long i = 0; i < static_cast<long>(checked.size()); ++i)
    if (i != row && (account || AccountOfRow(i) != nullptr)) checked[i] = false;
  return checked;
}

// An empty result means no objection, both for files only and for one account alone; RunAccountRow
// tells the two apart. It is reset first so that the choice of an earlier run cannot linger.
std::string TWindowSession::ChooseAccount(const std::vector<bool>& checked) {
  RunAccountRow.reset();
  size_t accounts = 0, others = 0, row = 0;
  for (size_t i = 0; i < checked.size(); ++i) {
    if (!checked[i]) continue;
    if (AccountOfRow(static_cast<long>(i)) == nullptr) {
      ++others;
      continue;
    }
    // Turns the list row into an index of ProfileAccounts: row 6 after 5 files becomes 1. The
    // subtraction cannot wrap, since AccountOfRow found an account there.
    ++accounts, row = i - OfferedFiles.size();
  }
  if (accounts == 0) return {};
  if (accounts > 1 || others > 0)
    return Tr("An IMAP account is repaired alone: uncheck the other rows.");
  RunAccountRow = row;
  return {};
}

// nullopt lets the check mark stand, as for account rows; otherwise the file's note is returned as
// the reason.
std::optional<std::string> TWindowSession::RefusedCheck(long row) const {
  // A file that cannot be repaired here (an offline copy, no section) cannot be chosen.
  if (row < 0 || row >= static_cast<long>(OfferedFiles.size())) return std::nullopt;
  const TOfferedFile& f = OfferedFiles[static_cast<size_t>(row)];
  if (f.Choosable) return std::nullopt;
  return f.Note;
}

// ProfileMode is asked first because AnalyzeProfile sets FolderMode too, and there only the
// checked files count.
size_t TWindowSession::SectionsToRepair(const std::vector<bool>& checked) const {
  if (ProfileMode) return ChosenSections(OfferedFiles, checked);
  if (FolderMode) return FolderSections;
  return Index.Sections.size();
}

// Error means that no run may start; Question, when not empty, is to be asked first. RunList or
// RunAccountRow is left set for the run that follows, so this has to come before FilesInRun, Run
// and RunAccount.
TRunRequest TWindowSession::PrepareRun(const std::vector<bool>& checked) {
  TRunRequest r;
  if (ProfileMode) {
    r.Error = ChooseAccount(checked);
    if (!r.Error.empty()) return r;
    if (RunAccountRow) {
      // The server's mail is no offline copy, and Thunderbird may keep running: the server
      // serves both sessions.
      RunList.clear();
      r.Caption = Tr("Encrypt using public key");
      r.Prompt = Tr("User ID:");
      r.SignIn = SignInRequestFor(ProfileAccounts[*RunAccountRow]);
      return r;
    }
  }
  if (FolderMode) {
    if (std::none_of(Listed.begin(), Listed.end(), Runnable)) {
      r.Error = Tr("The folder holds no mail file.");
      return r;
    }
    // Each file's run would refuse a file in use on its own; this refuses them all at once, so
    // the folder is not left half repaired.
    if (const TFileEntry* inUse =
            EntryInUse(Listed, IsProfileFolder(Path) ? Path : std::filesystem::path())) {
      r.Error = InUseText(*inUse);
      return r;
    }
    // The check for files in use above covered all of Listed, the unchecked ones too. RunList must
    // be set before OfflineQuestion, which reads it.
    RunList = ProfileMode ? ChosenEntries(OfferedFiles, checked) : Listed;
    if (RunList.empty()) {
      r.Error = Tr("No mail file is chosen: check the mail files to repair.");
      return r;
    }
  }
  r.Question = OfflineQuestion();
  r.Caption = Tr("Encrypt using public key");
  r.Prompt = Tr("User ID:");
  return r;
}

// Empty when there is nothing to ask. For a folder only the offline copies in RunList are named,
// relative to Path, so copies the user left unchecked raise no question.
std::string TWindowSession::OfflineQuestion() const {
  std::string text;
  if (!FolderMode) {
    if (!IsOfflineImapCopy(Path)) return {};
    text = OfflineNoteText();
  } else {
    std::string names;
    for (const TFileEntry& e : RunList)
      if (Runnable(e) && e.Offline) names += "\n    " + e.File.lexically_relative(Path).string();
    if (names.empty()) return {};
    text = Tr("Thunderbird's offline copies of mail on an IMAP server are among these mail "
              "files:") +
           names + "\n" +
           Tr("Repairing them changes nothing on the server, and Thunderbird may fetch the "
              "server's copies again.");
  }
  return text + "\n\n" + Tr("Repair anyway?");
}

// 0 stands for a single file, which is run without RunList.
size_t TWindowSession::FilesInRun() const {
  return FolderMode ? std::count_if(RunList.begin(), RunList.end(), Runnable) : 0;
}

TRunEnd TWindowSession::Run(const TKeyAnswer& answer, TManyDriver& driver) {
  TRunInput input = RunInputFor(answer);
  if (FolderMode) return RunFolder(input, driver);
  input.MailFile = Path;
  // Only a pointer is handed over, so Index must not be replaced, by a new analysis for instance,
  // until RepairMailFile has returned.
  input.Index = &Index;
  TRunEnd end;
  const TRunResult result = RepairMailFile(input, driver);
  if (RunDone(result)) end.Backup = result.BackupFile;
  end.Status = RunStatusText(result);
  // A refusal has been reported already.
  if (result.Outcome == TRunOutcome::NotReplaced) return end;
  // An offline copy's summary repeats what was asked; then what the repaired file could not
  // keep of the old one's owner, group or attributes.
  end.Summary = RunEndText(result);
  if (IsOfflineImapCopy(Path) && RunDone(result)) end.Summary += "\n\n" + OfflineNoteText();
  for (const std::string& note : result.Notes) end.Summary += "\n\n" + note;
  return end;
}

TRunEnd TWindowSession::RunFolder(const TRunInput& base, TManyDriver& driver) {
  // The results are left in the entries of RunList itself, from which the count and the summary
  // below are made. An entry without HasResult adds nothing to the count.
  RunEntries(base, RunList, driver);
  int32_t replaced = 0;
  for (const TFileEntry& e : RunList) replaced += e.HasResult ? ReplacedCount(e.Result) : 0;
  const std::string next = NextStepsLines(replaced);
  TRunEnd end;
  end.Summary = ManySummaryText(RunList, false) + (next.empty() ? "" : "\n\n" + next);
  return end;
}

// Needs the RunAccountRow that PrepareRun chose; without it the end comes back empty. Errors of
// the server and of the program end up in end.Error instead of leaving this method.
TRunEnd TWindowSession::RunAccount(const TKeyAnswer& answer, TSignIn signIn, TRunDriver& driver) {
  TRunEnd end;
#ifndef CRYPTMEND_IMAP
  (void)answer, (void)driver;
  std::fill(signIn.Password.begin(), signIn.Password.end(), '\0');
  end.Error = Tr("This build of the program cannot reach an IMAP server.");
#else
  if (!RunAccountRow) return end;
  TImapInput in;
  in.Url = ProfileAccounts[*RunAccountRow].Url;
  in.Password = std::move(signIn.Password);
  in.CaFile = std::move(signIn.CaFile);
  in.Run = RunInputFor(answer);
  try {
    end = AccountRunEnd(RepairImapAccount(in, driver));
  } catch (const TImapError& e) {
    end.Error = e.what();
  } catch (const TUserError& e) {
    end.Error = e.Text();
  }
  // Stands after the handlers so that a run ended by one of the caught errors passes here too, and
  // the password's characters are overwritten in place.
  std::fill(in.Password.begin(), in.Password.end(), '\0');
#endif
  return end;
}

std::string AccountRowText(const TImapAccount& account) {
  return TrFormat("%s (IMAP account on %s)", account.Name.c_str(), account.Url.Host.c_str());
}

std::string AccountRowNote(const TImapAccount&) {
  return Tr("repaired on the server; its password is asked for");
}

// An account with both OAuth2 and WithoutTls set gets only the OAuth2 note, because without an app
// password the sign-in would not get as far; with neither set, Note stays empty.
TSignInRequest SignInRequestFor(const TImapAccount& account) {
  TSignInRequest r;
  r.Caption = Tr("IMAP password");
  const std::string who = account.Url.User + "@" + account.Url.Host;
  r.Prompt = TrFormat("Password of the IMAP account %s:", who.c_str());
  if (account.OAuth2)
    r.Note =
        Tr("Thunderbird signs in to this account through its provider's web page, which "
           "this program cannot do. Make an app password for it on the provider's web "
           "page and give it here.");
  else if (account.WithoutTls)
    r.Note =
        Tr("Thunderbird reaches this server without TLS. This program sends the password "
           "only after the server has switched to TLS (STARTTLS).");
  r.CaLabel = Tr("Certificate authority file (only for a server with an authority of its own):");
  return r;
}

#ifdef CRYPTMEND_IMAP
TRunEnd AccountRunEnd(const TImapResult& r) {
  TRunEnd end;
  // The server ended the run: what was stored before stays stored, so "Nothing was changed"
  // would not be true.
  end.Status = r.Error.empty()
                   ? RunStatusText(r.Run)
                   : TrFormat("Messages repaired on the server: %u", r.MessagesRepaired);
  std::string text = RunSummarised(r.Run) ? RunSummaryText(r.Run) + "\n\n" : std::string();
  for (const std::string& line : ImapSummaryLines(r, false)) text += line + "\n";
  // Each line was added with a newline; taking off the last one lets the error and the notes
  // follow after exactly one blank line.
  text.pop_back();
  if (!r.Error.empty()) text += "\n\n" + r.Error;
  for (const std::string& note : r.Run.Notes) text += "\n\n" + note;
  end.Summary = std::move(text);
  return end;
}
#endif

// Keeps the order. When the default profile's folder is gone, the result has no default at all,
// since no other profile is marked in its place.
std::vector<TThunderbirdProfile> ProfilesThere(const std::vector<TThunderbirdProfile>& all) {
  std::vector<TThunderbirdProfile> there;
  for (const TThunderbirdProfile& p : all)
    if (p.Exists) there.push_back(p);
  return there;
}

// k is printed as given, so the first file needs k = 1 to read "1 of 3".
std::string FileStartingText(size_t k, size_t total, const TFileEntry& e) {
  return TrFormat("Mail file %u of %u: %s", static_cast<unsigned>(k), static_cast<unsigned>(total),
                  e.File.filename().string().c_str());
}

// backup is UTF-8 text and becomes a path before its last part is taken; the folder is not shown.
std::string OldFileText(const std::string& backup) {
  const std::string name = PathFromUtf8(backup).filename().string();
  return TrFormat("Old file: %s", name.c_str());
}

}  // namespace cm
