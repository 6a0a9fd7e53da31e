// Many mail files in one go (several files, a profile's, a folder's): each is scanned and
// repaired (or checked) as its own run with its own backup, one after the other; a file that
// fails does not stop the others. Shared by the command line and the window; toolkit-free.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "repair/RepairRun.h"

namespace cm {

// How a run of one or many files ended, as the command line's exit status.
enum TRunExit : int {
  kRunExitDone = 0,
  kRunExitError = 1,
  kRunExitDoneAfterGpgError = 3,
  // Done, but sections were kept because gpg could not decrypt them (a check: would be).
  kRunExitSectionsKept = 4,
};

struct TFileEntry {
  enum TKind { kMail, kMaildir, kLink, kUnreadable, kDuplicate };
  std::filesystem::path File;
  TKind Kind = kMail;
  std::string Why;       // skipped: the folder's reason, or the file it repeats
  bool Offline = false;  // Thunderbird's offline copy of IMAP mail
  // After its run:
  std::string Status = "not started";  // "done", "done after gpg error", "no section", ...
  int Exit = kRunExitError;
  std::string Error;  // the first error the run reported
  bool HasResult = false;
  TRunResult Result;
};

// Mail files and maildirs run; the rest is only named in the summary.
bool Runnable(const TFileEntry& e);

// True when dir holds Mail/ or ImapMail/, as a Thunderbird profile folder does.
bool IsProfileFolder(const std::filesystem::path& dir);

// What a profile holds, in path order: mail files, maildirs, links (not followed) and folders
// that could not be read. Offline IMAP copies are marked.
std::vector<TFileEntry> ProfileEntries(const std::filesystem::path& dir);

// The files as given, in their order; a file named again (also through a link) is run once,
// since a second run would take the first one's repaired copy for the backup.
std::vector<TFileEntry> GivenEntries(const std::vector<std::filesystem::path>& files);

// What a folder the user picked holds: a profile's entries, a maildir as one entry, or else the
// mail files directly in it (links among them named, not followed).
std::vector<TFileEntry> FolderEntries(const std::filesystem::path& dir);

// The first runnable entry in a Thunderbird profile that is in use (the whole profile folder
// when profile is given and locked), or nullptr. Thunderbird appends to the files it holds:
// with any of them in use, none should be repaired, so the profile is not left half repaired.
const TFileEntry* EntryInUse(const std::vector<TFileEntry>& entries,
                             const std::filesystem::path& profile = {});

// The translated refusal when EntryInUse found e.
std::string InUseText(const TFileEntry& e);

// The translated note on an offline IMAP copy.
std::string OfflineNoteText();

// What a run of many files needs beyond a run's driver. Each file's run talks to the driver
// directly (status, progress, errors, stop requests); a stop request also ends the files.
class TManyDriver : public TRunDriver {
 public:
  // File k (1-based) of total, about to be run.
  virtual void FileStarting(size_t k, size_t total, const TFileEntry& e) {
    (void)k, (void)total, (void)e;
  }
  // A note on a file (translated): where the old file is kept, the run's summary, why it was
  // left, an error that escaped its run.
  virtual void Note(const std::string& text) { (void)text; }
  // The file's run has ended and e says how.
  virtual void FileEnded(const TFileEntry& e) { (void)e; }
};

// Runs every runnable entry in order, each with a copy of base (MailFile and Index set per
// file); base.CheckOnly makes them checks. Files not reached after a stop request stay
// "not started". Returns the worst exit status of the runnable entries.
int RunEntries(const TRunInput& base, std::vector<TFileEntry>& entries, TManyDriver& driver);

// Scans and runs one entry; fills in how it went. Never throws.
void RunEntry(const TRunInput& base, TFileEntry* e, TManyDriver& driver);

// The exit status of a repair run or a check that ended with result.
int RepairExit(const TRunResult& result);
int CheckExit(const TRunResult& result);
// The worse of two exit statuses (0, 4, 3, 1 from best to worst).
int WorseExit(int a, int b);
int WorstExit(const std::vector<TFileEntry>& entries);

bool RunDone(const TRunResult& result);
// True when the run has a summary to show: done, nothing to replace, or a section failed.
bool RunSummarised(const TRunResult& result);

// The translated summary line of one entry after the runs.
std::string EntryLine(const TFileEntry& e, bool checkOnly);

// "Summary of N mail files:" and each entry's line (offline copies with the note below it),
// joined by line ends, no line end at the end.
std::string ManySummaryText(const std::vector<TFileEntry>& entries, bool checkOnly);

// The number of mails and of sections of a mail file or a maildir (each message one mail);
// throws TUserError as ScanMailFile does.
struct TMailCount {
  size_t Mails = 0, Sections = 0;
};
TMailCount CountMail(const TFileEntry& e);

}  // namespace cm
