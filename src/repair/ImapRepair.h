// The repair of mail that lives on an IMAP server: each message with sections is fetched, kept
// in a local backup, repaired by the same run as a mail file, stored again and checked, and
// only then is its original removed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "imap/ImapUrl.h"
#include "repair/RepairRun.h"

namespace cm {

struct TImapInput {
  TImapUrl Url;          // a folder, or every folder when Url.Folder is empty
  std::string Password;  // sent to the server only
  std::string CaFile;    // a certificate authority trusted besides the system's; may be empty
  TRunInput Run;         // the run's options; MailFile, Index, CopyName, BackupFile unused
  // Where the backups go: BackupRoot/USER@HOST/FOLDER.mbox; empty: DefaultImapBackupRoot().
  std::filesystem::path BackupRoot;
  // Fetches every message to look for sections instead of asking the server to search.
  bool SearchEveryMessage = false;
  int TimeoutSeconds = 120;
  // The run takes messages in groups of at most this many, and this many bytes (a larger
  // message is a group of its own): memory stays bounded whatever the folder's size.
  size_t BatchMessages = 500;
  uint64_t BatchBytes = uint64_t{16} << 20;
};

struct TImapResult {
  TRunResult Run;                    // reports (File "FOLDER, UID n"), counts, notes of every group
  uint32_t MessagesFound = 0;        // that the search named (or that hold sections)
  uint32_t MessagesRepaired = 0;     // stored again repaired and checked, original removed
  uint32_t MessagesFinished = 0;     // repaired by an earlier run that was cut off: its original
                                     // is now removed
  uint32_t MessagesLeftDeleted = 0;  // original marked \Deleted, not removed (no UIDPLUS)
  uint32_t MessagesSkippedDeleted = 0;  // marked \Deleted by someone else: left alone
  std::string BackupFolder;             // where the originals were kept (none in a check)
  // Translated: why the server ended the run after it had begun (a refused upload, a broken
  // connection); what was done before stays done. Empty when it did not.
  std::string Error;
};

// Returns the folder that holds the IMAP backups by default: "Cryptmend IMAP backups" in the
// user's documents folder (the home folder when there is none).
std::filesystem::path DefaultImapBackupRoot();

// Returns the backup mbox of one folder: root/USER@HOST/FOLDER.mbox, every character of the
// names outside letters, digits, "-", "_", "." and "@" written %XX, so that no folder name can
// lead out of root.
std::filesystem::path ImapBackupFile(const std::filesystem::path& root, const TImapUrl& url,
                                     const std::string& folder);
// Returns the account's backup folder that holds those files: root/USER@HOST.
std::filesystem::path ImapBackupFolder(const std::filesystem::path& root, const TImapUrl& url);

// Writes text with every line that begins with ">*From " given one more ">" (mboxrd), and
// returns it; UnescapeFromLines undoes it exactly.
std::string EscapeFromLines(std::string_view text);
std::string UnescapeFromLines(std::string_view text);

// Returns the value of a message's Message-ID field (unfolded, trimmed), or "" for none.
std::string MessageIdOf(std::string_view message);

// Checks (input.Run.CheckOnly: folders opened read-only, nothing written anywhere) or repairs
// the messages of the account's folders that hold sections. For each message, in this order:
// its original is added to the folder's backup mbox and synced; the run re-encrypts its
// sections with the same rules as for a mail file; the repaired message is appended with the
// original's flags, keywords and internal date; it is fetched back and must be the same byte
// for byte; only then is the original marked \Deleted and removed by its UID (UIDPLUS; without
// it the original stays marked, never a plain EXPUNGE). A message already for the recipients
// changes nothing. A repaired copy that an earlier, cut-off run stored (the same Message-ID and
// the same bytes outside the sections, its sections for the recipients) is taken as done and
// its original is removed instead of storing a second copy. Throws TImapError when no session
// comes about (connection, trust, login) and TUserError when a backup cannot be written; a
// server that refuses or breaks off later ends the run with Error set (outcome NotReplaced).
// What was done before stays done, and nothing is removed that was not stored and checked
// first.
TImapResult RepairImapAccount(const TImapInput& input, TRunDriver& driver);

// Returns the translated lines of the summary that IMAP adds to the run's.
std::vector<std::string> ImapSummaryLines(const TImapResult& result, bool checkOnly);

}  // namespace cm
