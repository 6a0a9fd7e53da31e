// The mail file's replacement: the lock of the run, the names beside the mail file checked
// before gpg runs, an interrupted swap finished, and the copy put in the mail file's place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "env/UserError.h"
#include "os/FileSys.h"
#include "repair/AttributeNotes.h"
#include "repair/run/RunContext.h"

namespace cm {

class TReplacement {
 public:
  explicit TReplacement(TRunContext& run) : Run(run) {}

  // Chooses the name this run keeps the old content under (FreeBackupName), beside the earlier
  // backups it never replaces, and sets it as the result's backup.
  void ChooseBackup();
  // Refuses a read-only mail file (unless allowed), one in a Thunderbird profile in use and one
  // another run holds; else takes the run's lock. False when refused (reported).
  bool TakeLock();
  // Clears our leftovers under the copy's and the backup's working names, finishes or drops an
  // interrupted swap, and refuses names that something else holds. False when the run ends here
  // (reported); throws TUserError when a name cannot be cleared or looked at.
  bool CheckNames();
  // Puts the finished copy (Run.Files.Out) in place of the mail file and makes the backup;
  // false when the mail file was kept as it is (reported). Throws TUserError on a failure, with
  // the mail file and the older backups as they were.
  bool Commit();

 private:
  bool FinishInterruptedSwap();
  TAttributeCopy CloseCopy();
  bool HoldMailFile(TSwapHold& hold);
  bool Swap(const TSwapHold& hold);
  bool MovedAwayIntact(const TSwapHold& hold, uint64_t linksBefore);
  bool PutMailBack(const TSwapHold& hold, const TFileStamp& after);
  [[noreturn]] void PutOldContentBack(const TUserError& failure);

  TRunContext& Run;
  std::unique_ptr<TRunLock> Lock;
  std::filesystem::path BakName, NewBak;
};

}  // namespace cm
