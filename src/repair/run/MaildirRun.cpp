// A maildir repaired message by message, each message one run with its own copy and backup.
#include <algorithm>
#include <system_error>

#include "env/Translate.h"
#include "env/UserError.h"
#include "os/FileSys.h"
#include "repair/RepairRun.h"
#include "repair/run/RunFiles.h"

namespace cm {
namespace {

// Returns the messages of maildir/sub in name order; a link is never followed out of the
// maildir, and never passed over without a word (a note in *total, not in a check).
std::vector<std::filesystem::path> MessagesOf(const std::filesystem::path& maildir, const char* sub,
                                              bool checkOnly, TRunResult* total) {
  std::vector<std::filesystem::path> messages;
  for (const TFolderEntry& e : ListFolder(maildir / sub).Value) {
    if (e.Name.string()[0] == '.') continue;
    if (e.Kind == TNameKind::File) messages.push_back(maildir / sub / e.Name);
    if (e.Kind == TNameKind::Link && !checkOnly)
      total->Notes.push_back(TrFormat("\"%s\" is a symbolic link: that message was not repaired.",
                                      (std::string(sub) + "/" + e.Name.string()).c_str()));
  }
  std::sort(messages.begin(), messages.end());
  return messages;
}

// Adds a message's run to the maildir's, its reports named after the message ("cur/...").
void AddUp(TRunResult& total, TRunResult& r, const std::string& file) {
  total.SectionsReplaced += r.SectionsReplaced;
  total.SectionsUnchanged += r.SectionsUnchanged;
  total.SectionsKept += r.SectionsKept;
  if (total.Recipients.empty()) total.Recipients = r.Recipients;
  total.Notes.insert(total.Notes.end(), r.Notes.begin(), r.Notes.end());
  for (TSectionReport& s : r.Sections) {
    s.File = file;
    total.Sections.push_back(std::move(s));
  }
}

// Repairs one message of maildir/sub that holds sections, its copy in tmp/ and its old content
// kept in backupDir/sub under its own name.
TRunResult RepairMessage(const TRunInput& input, TRunDriver& driver,
                         const std::filesystem::path& message, const TMailIndex& index,
                         const std::filesystem::path& backupDir, const char* sub) {
  if (!input.CheckOnly) {
    // Made private: the old messages are as secret as the maildir's.
    for (const std::filesystem::path& dir : {backupDir, backupDir / sub})
      if (!MakeBackupFolder(dir))
        throw TUserError("Cannot create the backup folder \"%s\".", dir.string());
  }
  TRunInput one = input;
  one.MailFile = message;
  one.Index = &index;
  // The copy waits in tmp/, where maildir readers never look, and is renamed into place.
  one.CopyName = (input.MailFile / "tmp" / message.filename()).string();
  one.BackupFile = (backupDir / sub / message.filename()).string();
  one.MaildirMessage = true;
  return RepairMailFile(one, driver);
}

}  // namespace

bool IsMaildir(const std::filesystem::path& folder) {
  std::error_code ec;
  return std::filesystem::is_directory(folder / "cur", ec) &&
         std::filesystem::is_directory(folder / "new", ec);
}

std::string MaildirBackupFolder(const std::string& maildir) {
  const std::filesystem::path path = PathFromUtf8(maildir).lexically_normal();
  const std::filesystem::path dir = path.has_filename() ? path : path.parent_path();
  return (dir.parent_path() / PathFromUtf8("." + dir.filename().string() + ".bak")).string();
}

TRunResult RepairMaildir(const TRunInput& input, TRunDriver& driver) {
  const std::filesystem::path maildir = input.MailFile;
  const std::string backups = MaildirBackupFolder(maildir.string());
  TRunResult total;
  total.BackupFile = backups;
  // Thunderbird makes tmp/ only when it first needs it.
  if (!input.CheckOnly && !MakeBackupFolder(maildir / "tmp"))
    throw TUserError("Cannot create the folder \"%s\".", (maildir / "tmp").string());
  for (const char* sub : {"cur", "new"}) {
    for (const std::filesystem::path& message : MessagesOf(maildir, sub, input.CheckOnly, &total)) {
      const TMailIndex index = ScanMailFile(message);
      if (index.Sections.empty()) continue;  // nothing to change: no copy, no backup
      TRunResult r = RepairMessage(input, driver, message, index, PathFromUtf8(backups), sub);
      AddUp(total, r, std::string(sub) + "/" + message.filename().string());
      if (r.Outcome != TRunOutcome::Done && r.Outcome != TRunOutcome::Unchanged) {
        total.Outcome = r.Outcome;
        return total;
      }
    }
  }
  if (input.CheckOnly) total.BackupFile.clear();
  if (!input.CheckOnly && total.SectionsReplaced == 0) total.Outcome = TRunOutcome::Unchanged;
  return total;
}

}  // namespace cm
