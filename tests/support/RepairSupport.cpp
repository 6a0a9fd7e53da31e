// The recording driver and the one-call repair of the tests.
#include "RepairSupport.h"

#include <filesystem>

#include "TestFiles.h"
#include "repair/MailScan.h"

namespace cm::test {

// Lets a test run a repair and then look at what it reported. RepairFile scans the mail file, puts
// the index and settings into one input and hands over the driver, which records a call before it
// runs the test's hook, if one is set.
void TRecordingDriver::SetStatus(const std::string& text) {
  Statuses.push_back(text);
  if (OnStatus) OnStatus(text);
}

void TRecordingDriver::ProcessPendingEvents() {
  ++EventCalls;
  if (OnEvents) OnEvents();
}

TRunResult RepairFile(const std::string& mailFile, const std::string& userId, TRunDriver& driver,
                      int32_t gpgTimeoutSeconds, int32_t jobs) {
  TMailIndex index = ScanMailFile(mailFile);
  TRunInput in;
  in.MailFile = mailFile;
  // The input only points to the local index, which lives until the repair returns.
  in.Index = &index;
  in.UserId = userId;
  in.GpgTimeoutSeconds = gpgTimeoutSeconds;
  in.Jobs = jobs;
  return RepairMailFile(in, driver);
}

std::string NewBackupName(const std::string& mailFile) { return BackupName(mailFile) + ".2"; }

void PlaceMailAndOlderBackup(const std::string& mailFile, const std::string& bytes) {
  const std::string newBackup = NewBackupName(mailFile);
  for (const std::string& name : {mailFile, BackupName(mailFile), newBackup, newBackup + ".new",
                                  newBackup + ".new.part", WorkingCopyName(mailFile)})
    std::filesystem::remove(name);
  WriteBytes(mailFile, bytes);
  WriteBytes(BackupName(mailFile), kOlderBackup);
}

}  // namespace cm::test
