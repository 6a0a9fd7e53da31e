// The files a run works with beside the mail file and in its private folder: their names, their
// removal, and what a leftover under the backup's working name is to the mail file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "env/Translate.h"
#include "env/UserFiles.h"
#include "os/FileSys.h"
#include "repair/GpgLanes.h"

namespace cm {

// New mail since the scan would be lost with the old content: the file is kept as it is.
constexpr const char* kChangedText = TrKey(
    "The mail file has changed since it was read (new mail may have arrived). It was left as it "
    "is; read it again and repeat the repair.");
// The piece of the mail file copied (or compared) at a time.
constexpr size_t kCopyBlockBytes = size_t{1} << 20;

// Everything a run may leave on disk before it commits: the private working folder and the
// partial copy. Unless Commit() was reached, the destructor closes and removes both, so an
// exception or a stop leaves the mail file, its backup and the temporary folder as they were.
class TRunFiles {
 public:
  ~TRunFiles() { Abandon(); }

  // Closes and removes the partial copy, the lanes' agents and the working folder.
  void Abandon();
  // Makes WorkDir once: a fresh private folder inside TempFolder() (or, when ours there is
  // taken or unusable, in the system's temporary folder), after removing the folders of runs
  // whose process has gone. gpg gets its paths in double quotes, so a folder whose path holds
  // one is never used. Throws TUserError when none can be made.
  void MakeWorkDir();

  std::filesystem::path WorkDir;
  std::filesystem::path OutName;
  bool OutCreated = false;
  std::unique_ptr<TOutFile> Out;
  TGpgLanes Lanes;
};

// Best effort: a working file that stays goes with the private folder at the run's end, and gpg
// output that must be gone is checked by RemoveGpgOutput.
void DeleteIfThere(const std::filesystem::path& path);
void DeleteIfThere(const std::string& path);

// Deletes a file gpg is to write; throws TUserError when it stays (gpg would not overwrite it,
// and the run would take what is left there for gpg's new output).
void RemoveGpgOutput(const std::string& path);

// Returns the size of a file, -1 when it cannot be had.
int64_t FileSizeOrMinus1(const std::string& path);

// What a file under the backup's working name is to the mail file.
enum class TLeftover {
  CopyOfMailFile,  // a complete copy made before the replacement (the mail file may have grown)
  OldMailFile,     // what the replacement moved away: the mail file is a repair of it
  Unknown,         // neither: not ours to promote or to remove
};

// Tells a leftover by its content. The mail file is a repair of it when both hold the same
// bytes around the same number of sections; mail delivered since may follow, as whole mails
// after the leftover's last line. Throws TUserError when either cannot be read.
TLeftover CompareLeftover(const std::filesystem::path& leftover,
                          const std::filesystem::path& mailFile);

// Makes a folder only the user can open; false when it cannot be made, and when something
// other than a plain folder (a link, say) holds the name: backups never go through a link.
bool MakeBackupFolder(const std::filesystem::path& dir);

}  // namespace cm
