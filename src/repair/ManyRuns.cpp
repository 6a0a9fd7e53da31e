// The runs of many mail files one after the other, and what is said about them.
#include "repair/ManyRuns.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <system_error>
#include <utility>

#include "env/Translate.h"
#include "env/UserError.h"
#include "os/FileSys.h"
#include "repair/MailScan.h"
#include "repair/MailStore.h"
#include "repair/ProfileLock.h"

namespace cm {
namespace {

namespace fs = std::filesystem;

// Forwards a file's run to the many-files driver and keeps the first error it reports, for the
// summary.
class TEntryDriver : public TRunDriver {
 public:
  explicit TEntryDriver(TManyDriver& outer) : Outer(outer) {}
  void SetStatus(const std::string& text) override { Outer.SetStatus(text); }
  void Progress(int32_t k, int32_t n) override { Outer.Progress(k, n); }
  // Every error goes on to the outer driver; only the first non-empty text stays in Error, and
  // later ones do not replace it.
  void ReportError(const std::string& text) override {
    Outer.ReportError(text);
    if (Error.empty()) Error = text;
  }
  void ProcessPendingEvents() override { Outer.ProcessPendingEvents(); }
  void ShowText(const std::string& title, const std::string& text) override {
    Outer.ShowText(title, text);
  }
  bool StopRequested() override { return Outer.StopRequested(); }
  void RecipientsProven(const std::vector<TGpgKey>& keys) override { Outer.RecipientsProven(keys); }
  // A warning is no error of the file.
  void Warn(const std::string& text) override { Outer.Warn(text); }

  // Held by reference, so the outer driver must outlive this object. RunEntry makes a new
  // TEntryDriver per entry, which is why Error starts out empty for each file.
  TManyDriver& Outer;
  std::string Error;
};

// Without a line end find gives npos, and substr then returns the whole text.
std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// The fields not set here keep their defaults: Status "not started" and Exit kRunExitError, so a
// runnable entry that is never reached counts as an error in WorstExit.
TFileEntry MakeEntry(const fs::path& p, TFileEntry::TKind kind, std::string why = {}) {
  TFileEntry e;
  e.File = p;
  e.Kind = kind;
  e.Why = std::move(why);
  return e;
}

// Needs the final Kind of each entry, so the lists are built first and marked last. Skipped kinds
// stay unmarked and get no offline note in the summary.
void MarkOffline(std::vector<TFileEntry>& entries) {
  for (TFileEntry& e : entries)
    if (Runnable(e)) e.Offline = IsOfflineImapCopy(e.File);
}

// Stable, so entries with equal paths keep the order in which they were added.
void SortByPath(std::vector<TFileEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const TFileEntry& a, const TFileEntry& b) { return a.File < b.File; });
}

// Kept untranslated here; Tr is applied where the text is shown.
const char* const kStoppedText =
    "Stopped before all sections were done; the mail file was not changed.";

}  // namespace

// The one test for what is run. The totals, the in-use check, the runs and the worst exit status
// all use it, so they agree on which entries count.
bool Runnable(const TFileEntry& e) {
  return e.Kind == TFileEntry::kMail || e.Kind == TFileEntry::kMaildir;
}

// The error code overload keeps a missing or unreadable folder from throwing: it counts as no.
// is_directory follows links, so a linked Mail/ makes this true, although FindMailStore then
// reports that link instead of walking it.
bool IsProfileFolder(const fs::path& dir) {
  std::error_code ec;
  return fs::is_directory(dir / "Mail", ec) || fs::is_directory(dir / "ImapMail", ec);
}

std::vector<TFileEntry> ProfileEntries(const fs::path& dir) {
  std::vector<TFileEntry> entries;
  const TMailStore store = FindMailStore(dir);
  for (const auto& p : store.MailFiles) entries.push_back(MakeEntry(p, TFileEntry::kMail));
  for (const auto& p : store.Maildirs) entries.push_back(MakeEntry(p, TFileEntry::kMaildir));
  for (const auto& p : store.Links) entries.push_back(MakeEntry(p, TFileEntry::kLink));
  for (const auto& [p, why] : store.Unreadable)
    entries.push_back(MakeEntry(p, TFileEntry::kUnreadable, why));
  // The store's lists are each sorted, but they were appended kind by kind; this sort mixes the
  // kinds into one path order.
  SortByPath(entries);
  MarkOffline(entries);
  return entries;
}

// Given a, b (a link to a) and a again, the result has three entries: a to be run, then b and a as
// duplicates whose Why is the first a.
std::vector<TFileEntry> GivenEntries(const std::vector<fs::path>& files) {
  std::vector<TFileEntry> entries;
  std::vector<std::pair<fs::path, fs::path>> seen;  // real, as given
  for (const fs::path& file : files) {
    TFileEntry e;
    e.File = file;
    // Files are compared by real path, so different spellings and links meet. When there is no
    // real path, the absolute path with its "." and ".." resolved by text stands in, and a missing
    // file named twice is still found as a repeat.
    fs::path real = RealPath(file).Value;
    if (real.empty()) real = fs::absolute(file).lexically_normal();
    // Only first sightings are in seen, so at most one matches. Why gets the name as the user gave
    // it, not the real path.
    for (const auto& [r, given] : seen)
      if (r == real) e.Kind = TFileEntry::kDuplicate, e.Why = given.string();
    if (e.Kind == TFileEntry::kMail && IsMaildir(file)) e.Kind = TFileEntry::kMaildir;
    if (e.Kind != TFileEntry::kDuplicate) seen.emplace_back(real, file);
    entries.push_back(std::move(e));
  }
  MarkOffline(entries);
  return entries;
}

// The order of the tests decides: a folder with Mail/ or ImapMail/ is read as a profile even if it
// would also pass as a maildir. In a plain folder subfolders are passed over, not walked.
std::vector<TFileEntry> FolderEntries(const fs::path& dir) {
  if (IsProfileFolder(dir)) return ProfileEntries(dir);
  std::vector<TFileEntry> entries;
  if (IsMaildir(dir)) {
    entries.push_back(MakeEntry(dir, TFileEntry::kMaildir));
  } else {
    const TSysResult<std::vector<TFolderEntry>> list = ListFolder(dir);
    for (const TFolderEntry& e : list.Value) {
      if (!IsMailFileName(e.Name.string())) continue;
      if (e.Kind == TNameKind::Link)
        entries.push_back(MakeEntry(dir / e.Name, TFileEntry::kLink));
      else if (e.Kind == TNameKind::File)
        entries.push_back(MakeEntry(dir / e.Name, TFileEntry::kMail));
    }
    // A failed listing adds an entry for dir itself beside whatever entries were returned. A path
    // sorts before the paths below it, so this entry comes first.
    if (!list.Ok())
      entries.push_back(
          MakeEntry(dir, TFileEntry::kUnreadable, SystemDescription(list.Error.Code)));
    SortByPath(entries);
  }
  MarkOffline(entries);
  return entries;
}

// The pointer returned points into entries and is valid only until that vector changes. A locked
// profile makes the first runnable entry the answer; with no runnable entry the result is nullptr
// even then.
const TFileEntry* EntryInUse(const std::vector<TFileEntry>& entries, const fs::path& profile) {
  const bool profileLocked = !profile.empty() && ProfileFolderLocked(profile);
  for (const TFileEntry& e : entries) {
    if (!Runnable(e)) continue;
    // The real path is tested so that a file reached through a link is judged by the profile it
    // lies in; without a real path the name as given is used.
    const fs::path real = RealPath(e.File).Value;
    if (profileLocked || ProfileInUse(real.empty() ? e.File : real)) return &e;
  }
  return nullptr;
}

std::string InUseText(const TFileEntry& e) {
  return TrFormat(
      "\"%s\" belongs to a Thunderbird profile that is in use. Close Thunderbird first; no mail "
      "file was repaired.",
      e.File.string().c_str());
}

std::string OfflineNoteText() {
  return Tr(
      "This is Thunderbird's offline copy of mail on an IMAP server: repairing it changes "
      "nothing on the server, and Thunderbird may fetch the server's copy again.");
}

// With 5 sections, 3 replaced and 2 unchanged give 3 + 2 == 5 and kRunExitDone. If one of them is
// in neither count, 3 + 1 != 5 gives kRunExitSectionsKept, even when SectionsKept is 0.
int CheckExit(const TRunResult& result) {
  const bool allOpen =
      result.SectionsKept == 0 && result.SectionsReplaced + result.SectionsUnchanged ==
                                      static_cast<int32_t>(result.Sections.size());
  return allOpen ? kRunExitDone : kRunExitSectionsKept;
}

// A gpg error outranks kept sections: DoneAfterGpgError gives its own status whatever SectionsKept
// says. The switch has no default, so a compiler can warn of an outcome not handled; the return
// behind it covers values outside the enum.
int RepairExit(const TRunResult& result) {
  switch (result.Outcome) {
    case TRunOutcome::Done:
    case TRunOutcome::Unchanged:
      return result.SectionsKept > 0 ? kRunExitSectionsKept : kRunExitDone;
    case TRunOutcome::DoneAfterGpgError:
      return kRunExitDoneAfterGpgError;
    case TRunOutcome::Stopped:
    case TRunOutcome::NotReplaced:
    case TRunOutcome::SectionFailed:
      return kRunExitError;
  }
  return kRunExitError;
}

bool RunDone(const TRunResult& result) {
  return result.Outcome == TRunOutcome::Done || result.Outcome == TRunOutcome::DoneAfterGpgError;
}

// Wider than RunDone: a run that replaced nothing or failed at a section still has counts to show,
// but no claim of a kept old file may rest on this test.
bool RunSummarised(const TRunResult& result) {
  return RunDone(result) || result.Outcome == TRunOutcome::Unchanged ||
         result.Outcome == TRunOutcome::SectionFailed;
}

namespace {
// The status numbers are not in order of severity (3 is worse than 4, and 1 is the worst), so they
// are compared by rank. An unknown status ranks with the errors.
int ExitRank(int status) {
  switch (status) {
    case kRunExitDone:
      return 0;
    case kRunExitSectionsKept:
      return 1;
    case kRunExitDoneAfterGpgError:
      return 2;
    default:
      return 3;
  }
}
}  // namespace

int WorseExit(int a, int b) { return ExitRank(b) > ExitRank(a) ? b : a; }

// Entries left "not started" still hold kRunExitError, so a run stopped between files ends as an
// error. A list with nothing runnable gives kRunExitDone.
int WorstExit(const std::vector<TFileEntry>& entries) {
  int exit = kRunExitDone;
  for (const TFileEntry& e : entries)
    if (Runnable(e)) exit = WorseExit(exit, e.Exit);
  return exit;
}

// FileEnded must come after e is filled in, on each way out: the early returns call it themselves,
// while the normal end and the caught errors reach the call at the bottom. A new return needs its
// own call.
void RunEntry(const TRunInput& base, TFileEntry* e, TManyDriver& many) {
  const bool checkOnly = base.CheckOnly;
  TEntryDriver driver(many);
  TRunInput input = base;
  input.MailFile = e->File;
  try {
    if (e->Kind == TFileEntry::kMaildir) {
      // A maildir is not scanned here, so the run gets an empty index in place of base's. It has
      // to live until RepairMaildir returns, as input holds only its address.
      const TMailIndex none;
      input.Index = &none;
      e->Result = RepairMaildir(input, driver);
      const bool done = RunDone(e->Result);
      // A check has a result only when it is done; a repair also has one when nothing was replaced
      // or a section failed.
      e->HasResult = done || (!checkOnly && RunSummarised(e->Result));
      e->Status = done ? "done" : "not changed";
      e->Exit = checkOnly ? (done ? CheckExit(e->Result) : kRunExitError) : RepairExit(e->Result);
      if (!checkOnly && e->Result.Outcome == TRunOutcome::Stopped) many.Note(Tr(kStoppedText));
      if (!checkOnly && e->HasResult) {
        if (e->Result.SectionsReplaced > 0)
          many.Note(TrFormat("The old messages are kept in \"%s\".", e->Result.BackupFile.c_str()));
        many.Note(RunSummaryText(e->Result));
        for (const std::string& note : e->Result.Notes) many.Note(note);
      }
      for (const std::string& note : e->Result.Notes) many.Note(note);
      e->Error = driver.Error;
      many.FileEnded(*e);
      return;
    }
    const std::optional<TMailIndex> index = ScanNamedMailFile(e->File);
    if (!index) {
      many.Note(Tr("File not found!"));
      e->Status = "not changed", e->Error = Tr("File not found!"), e->Exit = kRunExitError;
      many.FileEnded(*e);
      return;
    }
    // Points into the local optional, which is gone when the try block ends; input.Index must not
    // be used after that.
    input.Index = &*index;
    if (index->Sections.empty()) {
      // Rewriting it would change nothing but its date, and Thunderbird would rebuild its summary.
      many.Note(Tr("No encrypted section: the mail file is left as it is."));
      // HasResult stays false here, so EntryLine has to recognise this case by its Status text.
      e->Status = "no section", e->Exit = kRunExitDone;
      many.FileEnded(*e);
      return;
    }
    e->Result = RepairMailFile(input, driver);
    if (checkOnly) {
      e->HasResult = e->Result.Outcome == TRunOutcome::Done;
      e->Status = e->HasResult ? "done" : "not changed";
      e->Exit = e->HasResult ? CheckExit(e->Result) : kRunExitError;
    } else {
      if (RunDone(e->Result))
        many.Note(TrFormat("The old mail file is kept as \"%s\".", e->Result.BackupFile.c_str()));
      if (RunSummarised(e->Result)) many.Note(RunSummaryText(e->Result));
      for (const std::string& note : e->Result.Notes) many.Note(note);
      e->HasResult = RunSummarised(e->Result);
      e->Status = e->Result.Outcome == TRunOutcome::Done                ? "done"
                  : e->Result.Outcome == TRunOutcome::DoneAfterGpgError ? "done after gpg error"
                                                                        : "not changed";
      e->Exit = RepairExit(e->Result);
      if (e->Result.Outcome == TRunOutcome::Stopped) many.Note(Tr(kStoppedText));
    }
    e->Error = driver.Error;
    // Set after the driver's error is copied, so a stop takes precedence over an error reported
    // earlier in the run.
    if (e->Result.Outcome == TRunOutcome::Stopped) e->Error = Tr("Stopped.");
  } catch (const TUserError& err) {
    many.Note(ShownErrorText(err));
    // The text of the exception is used here, not the first error the driver kept. When the repair
    // itself throws, e->Result was never assigned and HasResult is still false.
    e->Status = "not changed", e->Error = ShownErrorText(err), e->Exit = kRunExitError;
  } catch (const std::exception& err) {
    many.Note(err.what());
    e->Status = "not changed", e->Error = err.what(), e->Exit = kRunExitError;
  }
  many.FileEnded(*e);
}

int RunEntries(const TRunInput& base, std::vector<TFileEntry>& entries, TManyDriver& driver) {
  const size_t total = std::count_if(entries.begin(), entries.end(), Runnable);
  size_t k = 0;
  for (TFileEntry& e : entries) {
    // The stop request is tested between files; a file already running sees it through its
    // TEntryDriver. k grows only for files that start, so with a link between two mail files the
    // driver is told 1 of 2, then 2 of 2.
    if (!Runnable(e) || driver.StopRequested()) continue;
    driver.FileStarting(++k, total, e);
    RunEntry(base, &e, driver);
  }
  return WorstExit(entries);
}

std::string EntryLine(const TFileEntry& e, bool checkOnly) {
  const std::string& name = e.File.string();
  switch (e.Kind) {
    case TFileEntry::kLink:
      return TrFormat("%s: skipped, a link (links are not followed).", name.c_str());
    case TFileEntry::kUnreadable:
      return TrFormat("%s: skipped, the folder cannot be read: %s.", name.c_str(), e.Why.c_str());
    case TFileEntry::kDuplicate:
      return TrFormat("%s: skipped, the same file as \"%s\".", name.c_str(), e.Why.c_str());
    case TFileEntry::kMail:
    case TFileEntry::kMaildir:
      break;
  }
  // This test and the next must precede the one on HasResult, which is false in both cases and
  // would make them read "not changed: Stopped."
  if (e.Status == "not started")
    return TrFormat("%s: not started, the run was stopped.", name.c_str());
  if (e.Status == "no section")
    return TrFormat("%s: no encrypted section, left as it is.", name.c_str());
  // Has to come before the next test: Unchanged is not RunDone, so it would be reported there as a
  // failure.
  if (!checkOnly && e.HasResult && e.Result.Outcome == TRunOutcome::Unchanged)
    return TrFormat("%s: nothing to replace (kept %u), left as it is.", name.c_str(),
                    static_cast<unsigned>(e.Result.SectionsUnchanged + e.Result.SectionsKept));
  // A repair that failed at a section has a result but is not done, so it gets its error here, not
  // counts. Only the first line of the error is used, to keep an entry on one line.
  if (!e.HasResult || (!checkOnly && !RunDone(e.Result)))
    return TrFormat("%s: not changed: %s", name.c_str(),
                    FirstLine(e.Error.empty() ? Tr("Stopped.") : e.Error).c_str());
  // Indexed by the outcome's number, so the values of TSectionOutcome must stay within 0 to 4; a
  // further outcome needs a larger array.
  unsigned count[5] = {};
  for (const TSectionReport& r : e.Result.Sections) ++count[static_cast<size_t>(r.Outcome)];
  const unsigned replaced = count[static_cast<size_t>(TSectionOutcome::Replaced)];
  const unsigned unchanged = count[static_cast<size_t>(TSectionOutcome::SignedOnly)] +
                             count[static_cast<size_t>(TSectionOutcome::AlreadyForRecipient)];
  const unsigned kept = count[static_cast<size_t>(TSectionOutcome::Kept)];
  const unsigned failed = count[static_cast<size_t>(TSectionOutcome::Failed)];
  // "Kept" differs between the two lines. With 3 Replaced, 1 SignedOnly, 1 AlreadyForRecipient and
  // 2 Kept, a check says replaced 3, kept 2, cannot be decrypted 2; a repair says replaced 3, kept
  // 4, failed 0.
  if (checkOnly)
    return TrFormat("%s: would be replaced %u, kept %u, cannot be decrypted %u.", name.c_str(),
                    replaced, unchanged, kept + failed);
  std::string line = TrFormat("%s: replaced %u, kept %u, failed %u.", name.c_str(), replaced,
                              unchanged + kept, failed);
  if (e.Result.Outcome == TRunOutcome::DoneAfterGpgError)
    line += " " + Tr("\"Error calling GPG!\": the sections after it were copied unchanged.");
  return line;
}

// The heading counts runnable entries only, but skipped ones get a line too, so there can be more
// lines than the number says.
std::string ManySummaryText(const std::vector<TFileEntry>& entries, bool checkOnly) {
  const size_t total = std::count_if(entries.begin(), entries.end(), Runnable);
  std::string text = TrFormat("Summary of %u mail files:", static_cast<unsigned>(total));
  for (const TFileEntry& e : entries) {
    text += "\n" + EntryLine(e, checkOnly);
    if (e.Offline) text += "\n    " + OfflineNoteText();
    for (const std::string& note : e.Result.Notes) text += "\n    " + note;
  }
  return text;
}

// Links, unreadable folders and duplicates give zero for both counts.
TMailCount CountMail(const TFileEntry& e) {
  TMailCount count;
  if (e.Kind == TFileEntry::kMail) {
    const TMailIndex index = ScanMailFile(e.File);
    count.Mails = index.Mails;
    count.Sections = index.Sections.size();
  } else if (e.Kind == TFileEntry::kMaildir) {
    // As RepairMaildir walks it: the visible regular files of cur/ and new/.
    for (const char* sub : {"cur", "new"}) {
      for (const TFolderEntry& m : ListFolder(e.File / sub).Value) {
        if (m.Kind != TNameKind::File || m.Name.string()[0] == '.') continue;
        // Each file is one mail whatever its scan counts, so only the sections are taken from the
        // scan: 2 files in cur/ and 1 in new/ make 3 mails.
        ++count.Mails;
        count.Sections += ScanMailFile(e.File / sub / m.Name).Sections.size();
      }
    }
  }
  return count;
}

}  // namespace cm
