// The section re-encryption run: toolkit-free, it talks to whoever drives it through TRunDriver.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "repair/GpgKeys.h"
#include "repair/GpgStatus.h"
#include "repair/MailScan.h"

namespace cm {

// What a run needs from its driver (the main window, the CLI, a test). Texts are translated.
class TRunDriver {
 public:
  virtual ~TRunDriver() = default;
  // Sets the status text ("Processing section: %u", "Done!").
  virtual void SetStatus(const std::string& text) = 0;
  // Section k (1-based) of n is about to be handled; k = n + 1 never happens.
  virtual void Progress(int32_t k, int32_t n) { (void)k, (void)n; }
  // Shows an expected error ("Error calling GPG!") modally; returns when it is closed.
  virtual void ReportError(const std::string& text) = 0;
  // Processes pending window events; called at least every 100 ms while gpg runs.
  virtual void ProcessPendingEvents() {}
  // Shows captured gpg output in the text viewer (never called with an empty text).
  virtual void ShowText(const std::string& title, const std::string& text) = 0;
  // Returns true when the user asked to stop (closing the window); checked before each section.
  virtual bool StopRequested() { return false; }
  // The keys the user IDs name, proven before the first section.
  virtual void RecipientsProven(const std::vector<TGpgKey>& keys) { (void)keys; }
  // Tells the user something the run goes on with but must not keep silent (a key that gpg adds
  // to every encryption by its own configuration); by default through ReportError.
  virtual void Warn(const std::string& text) { ReportError(text); }
};

struct TRunInput {
  std::filesystem::path MailFile;
  // The scan of MailFile; the run reads the file again and checks that it is still the one
  // scanned.
  const TMailIndex* Index = nullptr;
  std::string UserId;  // as typed: not trimmed, not tested, may be empty
  // A gpg call still running after this many seconds is ended and its section fails; 0 waits
  // for ever (a stop request still ends it).
  int32_t GpgTimeoutSeconds = 0;
  // How many groups of sections are re-encrypted at once, each by its own pair of gpg calls in
  // gpg's multi-file modes; 0 takes DefaultJobs(). 1 runs the two gpg calls of one section after
  // the other, section by section, as does any group that gpg's output does not prove section by
  // section, and a user ID that is not one plain word.
  int32_t Jobs = 0;
  // Further recipients: each one more "-r" of the encryption, passed as typed like UserId.
  std::vector<std::string> MoreUserIds;
  // A section gpg cannot decrypt (no secret key, a failed integrity check, broken armour) is
  // copied as it is and the run goes on, instead of ending with nothing replaced.
  bool KeepUndecryptable = false;
  // Changes nothing: each section is only test-decrypted in the private folder (its plaintext
  // removed at once) and reported; no lock, no copy, no backup. The user IDs are optional.
  bool CheckOnly = false;
  // Keeps what the sender wrote: gpg takes only the encryption layer off (--unwrap) and
  // encrypts the inner packets as they are (--no-literal), so signatures, the embedded name and
  // date stay. Each new section must then decrypt here to the same plaintext, name, date and
  // signature as the old one (which needs the recipient's secret key). One section at a time.
  bool KeepSignatures = false;
  // Repairs a mail file that its owner may not write (mode 400, the read-only attribute), which
  // is refused otherwise; the repaired file is read-only again.
  bool AllowReadOnly = false;
  // Where the copy is written and the old content kept; empty: beside the mail file
  // (WorkingCopyName, BackupName). Both must lie on the mail file's file system.
  std::string CopyName, BackupFile;
  // A message file of a maildir: maildirs take no dot-lock file.
  bool MaildirMessage = false;
  // The passphrase of the secret keys, for a GnuPG that has no pinentry to ask with (the one
  // shipped with the program on Windows): every gpg call of the run then gets
  // --pinentry-mode loopback --passphrase-fd 0 and the passphrase on its standard input, never
  // on its command line. Empty: gpg's agent asks as it is set up to.
  std::string Passphrase;
};

// The longest passphrase a run hands to gpg: gpg 2.2 takes no longer one (measured: 255 works,
// 256 does not).
inline constexpr size_t kMaxPassphrase = 255;

// Returns cmd, a gpg call ("gpg ..."), with the options that make gpg take the passphrase from
// its standard input instead of asking through a pinentry when passphrase is not empty.
std::string WithPassphraseInput(std::string cmd, const std::string& passphrase);

// Returns how many lanes run at once by default: one per core this process may use, at most
// 8 (measured: more lanes than cores gain nothing).
int32_t DefaultJobs();

enum class TRunOutcome {
  Done,               // every section replaced; mail file replaced, backup made
  DoneAfterGpgError,  // "Error calling GPG!" shown after some were replaced; the rest copied
                      // unchanged; replaced
  Unchanged,          // no section needed replacing (none there, or all kept as they are):
                      // nothing written, the mail file and its backup as they were
  Stopped,            // the driver asked to stop; nothing on disk changed
  NotReplaced,        // refused or kept the mail file as it was (reported through ReportError)
  SectionFailed,      // gpg could not re-encrypt a section; nothing changed (reported)
};

// What became of a section (in a check: what would).
enum class TSectionOutcome {
  Replaced,             // encrypted again for the recipients
  SignedOnly,           // not encrypted: kept as it is
  AlreadyForRecipient,  // encrypted for exactly the recipients already: kept as it is
  Kept,                 // gpg could not decrypt it, and KeepUndecryptable kept it as it is
  Failed,               // gpg could not decrypt or encrypt it: the run ended there
};

// One line of a run's report: the section, its mail, and what gpg said about it.
struct TSectionReport {
  uint32_t Number = 0;              // from 1, in file order
  std::string File;                 // the message file of a maildir ("cur/..."), else empty
  std::vector<std::string> Header;  // the Date, From and Subject lines of its mail
  TSectionFacts Facts;              // recipients' key IDs, signature, embedded name
  // Every key the new section is encrypted to, as gpg lists it (a replaced section only).
  std::vector<std::string> NewKeyIds;
  bool Opens = false;     // gpg decrypted it (or it was only signed)
  std::string Reason;     // translated: why it did not open or failed
  int ForRecipient = -1;  // -1 no recipient asked for; else 1 when exactly theirs
  TSectionOutcome Outcome = TSectionOutcome::Failed;
  std::string Encoding;  // "quoted-printable" or "base64" inside such a mail part
};

struct TRunResult {
  TRunOutcome Outcome = TRunOutcome::Done;
  int32_t SectionsReplaced = 0;
  int32_t SectionsUnchanged = 0;         // signed only or already for the recipients
  int32_t SectionsKept = 0;              // not decryptable, kept as they were (KeepUndecryptable)
  std::string BackupFile;                // where the old mail file is kept once the run is done
  std::vector<TGpgKey> Recipients;       // the keys the user IDs named (proven before the run)
  std::vector<TSectionReport> Sections;  // every section the run reached, in file order
  // Translated: what the repaired file could not keep of the mail file (its owner, its group,
  // an extended attribute) and how its access was narrowed for it; shown after the summary.
  std::vector<std::string> Notes;
  // Translated: what the scan found inside encoded mail parts (EncodedPartTexts); the summary
  // ends with them.
  std::vector<std::string> PartNotes;
};

// Returns the translated summary of a run: one line of counts, then a line for every section
// that was kept because gpg could not decrypt it, or failed. A check (checkOnly) says what would
// happen.
std::string RunSummaryText(const TRunResult& result, bool checkOnly = false);

// Returns how many sections of a repair's result are in the new file: none of a run that ended
// before its swap (stopped, a section failed), though its reports name sections re-encrypted.
int32_t ReplacedCount(const TRunResult& result);
// True when the run was done and replaced every section it reached, and there was one.
bool EverySectionReplaced(const TRunResult& result);

// Returns the one-line end of a repair for a status bar (translated): "Done!" only when every
// section was replaced, else the counts' line, "Stopped: nothing was changed.", ...
std::string RunStatusText(const TRunResult& result);

// Returns what the user does after a repair that replaced sections (translated; "" for none):
// Thunderbird reads the folder again by itself, a mail is checked by opening it there, and the
// old file may go once the mails open with the new key.
std::string NextStepsText(int32_t replaced);
// Returns NextStepsText with one sentence a line, for a viewer that does not wrap.
std::string NextStepsLines(int32_t replaced);

// Returns the words that end a repair (translated): "Done: ..." when every section was replaced,
// else the summary's counts (a stop: that nothing was changed); when sections were replaced, the
// keys they are encrypted to, where the old file is kept, and NextStepsText (a sentence a line).
std::string RunEndText(const TRunResult& result);

// The backup of a mail file and the copy a run writes, beside it: ".NAME.bak" and ".NAME.tmp"
// (the backup is made under ".NAME.bak.new" first).
std::string BackupName(const std::string& mailFile);
std::string WorkingCopyName(const std::string& mailFile);

// Returns the name a run keeps the old content under: `backup` itself, or, when a file of that
// name is there (an earlier repair's backup, which may be the only copy of the original and is
// never replaced), the first free numbered name beside it: "<backup>.2", "<backup>.3", ...
std::string FreeBackupName(const std::string& backup);

// True when folder is a maildir: a folder that holds the folders cur and new.
bool IsMaildir(const std::filesystem::path& folder);

// The folder beside a maildir that keeps its old messages: ".NAME.bak" (hidden, so that mail
// programs list it as no folder), with cur and new inside.
std::string MaildirBackupFolder(const std::string& maildir);

// Repairs a maildir message by message: each message that holds sections is one run, its copy
// written to the maildir's tmp/ and renamed over the message, the old message kept under
// MaildirBackupFolder() in cur/ or new/ with its own name. input.MailFile is the maildir;
// input.Index is not used. The result adds up the messages' runs (counts, reports with File
// set, BackupFile the backup folder); the first message whose run does not end done ends the
// whole repair with that outcome (the messages before it stay repaired, each with its backup).
TRunResult RepairMaildir(const TRunInput& input, TRunDriver& driver);

// Returns the decrypt command line: gpg --output "<decName>" --status-fd 1 -d "<encName>".
std::string DecryptCommandLine(const std::string& encName, const std::string& decName);

// Returns the encrypt command line: gpg --output "<encName>" --armor -e -r <userId> "<decName>"
// (the user ID exactly as typed, unquoted; an empty one leaves two blanks).
std::string EncryptCommandLine(const std::string& userId, const std::string& decName,
                               const std::string& encName);

// Runs the re-encryption of every section of *Index and replaces the mail file. Before the first
// section the user IDs are proven (ProveRecipients): one that names no usable key, or more than
// one, refuses the run (NotReplaced, reported) before anything is written; the keys they name
// are handed to RecipientsProven. So does a recipient that gpg will not encrypt for when it
// encrypts a probe for them (an untrusted key). A section already encrypted for
// exactly those keys is kept as it is. A mail file
// reached through links is resolved first: the file it names is repaired, the links stay.
// Refuses (NotReplaced, reported) a read-only mail file unless input.AllowReadOnly, one in a
// Thunderbird profile in use, one that another
// run holds, one whose copy or backup name is taken by something that is no leftover of ours,
// and a mail file whose stamp differs from input.Index->Stamp when the copy is done (new
// mail arrived). A section that gpg cannot prove decrypted and encrypted again ends the run
// (SectionFailed, reported with the section, its mail and gpg's reason); a signed-only section
// is kept unchanged. Working files live in a fresh private folder inside TempFolder(), removed
// at the end. Throws TUserError on a file failure after cleaning up: the mail file and its
// backup are then untouched, no working file and no partial copy is left and no file is left
// open.
TRunResult RepairMailFile(const TRunInput& input, TRunDriver& driver);

}  // namespace cm
