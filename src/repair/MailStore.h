// Finds the mail files of a Thunderbird profile, as Thunderbird keeps them: one file per folder
// (mbox) under Mail/<account>/ and ImapMail/<server>/, subfolders of X in X.sbd/.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cm {

struct TMailStore {
  // Each in path order (a folder before the folders of its X.sbd/), so a run is repeatable.
  std::vector<std::filesystem::path> MailFiles;
  // Folders of the maildir store (one file per mail, in cur/ and new/): not repaired here.
  std::vector<std::filesystem::path> Maildirs;
  // Links inside the mail folders, not followed: one may lead out of the profile, whose lock
  // then says nothing about it, or to a file listed already, whose backup a second run would
  // overwrite with the repaired copy.
  std::vector<std::filesystem::path> Links;
  // Folders that could not be listed, each with the system's reason.
  std::vector<std::pair<std::filesystem::path, std::string>> Unreadable;
};

// Returns true when a file of this name in a mail folder can be a mail file: not hidden (our
// ".NAME.bak" and ".NAME.tmp" among them), not an editor's "~" copy, and none of Thunderbird's
// own files (summaries .msf, .snm, .toc, .mozmsgs, filters and logs .dat/.html, feeds .json,
// databases .sqlite). Letter case of the ending does not matter.
bool IsMailFileName(std::string_view name);

// Lists the mail files of the profile folder. Never throws; a profile without Mail/ and ImapMail/
// gives an empty store.
TMailStore FindMailStore(const std::filesystem::path& profile);

// Returns true when the mail file lies in a folder named ImapMail (on its real path, when it
// exists): Thunderbird's offline copy of mail kept on an IMAP server.
bool IsOfflineImapCopy(const std::filesystem::path& mailFile);

}  // namespace cm
