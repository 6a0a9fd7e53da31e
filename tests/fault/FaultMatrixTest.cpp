// The run with each call of the system-call table failing in turn, with a real gpg: every call
// of the table that a clean run makes (a sample where it makes many) is made to fail once, and
// afterwards the mail file, its backup, the working folder and the descriptor table must show no
// harm. Every call on the working copy must end the run. One case fails for real on a small full
// file system.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "GpgTestHome.h"
#include "ProcessFacts.h"
#include "RepairCheck.h"
#include "env/SpecialFolders.h"
#include "env/UserError.h"
#include "os/FileSys.h"
#include "os/SysCalls.h"

namespace cm {
namespace {

using test::Exists;
using test::ReadBytes;
using test::WriteBytes;

// Failures the finished file cannot show, so they must never let the run go on: a copy or a
// replacement that is not on disk.
const std::set<std::string> kMustNotGoUnnoticed = {"fsync"};
using test::kOlderBackup;

// The text a failure of call with errno err must show: the system text alone or after a
// sentence that names the file.
bool TextFits(const std::string& call, const std::string& text, int err, const std::string& mail) {
  // A working file that cannot be deleted (or seems to be there still) is named, with no code.
  if (call == "unlink" || call == "stat")
    if (text.rfind("Cannot delete the working file \"", 0) == 0) return true;
  const std::string system = SystemIoError({TSysOp::None, {}, err}).Text();
  if (text == system) return true;
  if (text.size() > system.size() + 2 &&
      text.compare(text.size() - system.size(), system.size(), system) == 0)
    return true;
  // The scan's own form: the path and the system's description of the reason.
  return text.rfind("Cannot open file \"" + mail + "\". ", 0) == 0;
}

// What one run with one failing call did.
struct TOutcome {
  bool Threw = false;
  std::string Text;
  std::vector<std::string> Errors;
};

class FaultMatrix : public ::testing::Test {
 protected:
  FaultMatrix() : Temp(Scratch / "tmp"), Mail(Scratch / "Inbox") {
    Sample = test::TSampleMail::Make(Gpg, 3, 40);
  }

  // Puts the mail file and an older backup in place, as files of their own (a failed
  // replacement leaves the backup a second name of the mail file).
  // A lock link that an ended Thunderbird left beside it, and a temporary folder that others
  // could enter: the run reads the one and closes the other down, so those calls are made (and
  // made to fail) too.
  void Prepare() {
    test::PlaceMailAndOlderBackup(Mail, Sample.Bytes);
    const std::string lock = Scratch / "lock";
    std::filesystem::remove(lock);
    ASSERT_EQ(symlink("127.0.0.1:+2147483646", lock.c_str()), 0);  // no process has that id
    chmod(TempFolder().c_str(), 0755);
  }

  // Where a run keeps the old content beside the older backup, which it never replaces.
  std::string NewBackup() const { return test::NewBackupName(Mail); }

  // Files beside the mail file other than the mail file, its backups, the lock link and the
  // temporary folder.
  std::vector<std::string> StrayFiles() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(Scratch.Path())) {
      std::string name = e.path().filename().string();
      if (name != "Inbox" && name != ".Inbox.bak" && name != ".Inbox.bak.2" && name != "tmp" &&
          name != "lock")
        out.push_back(name);
    }
    return out;
  }

  // Counts the calls of a clean run: of each call of the table, or only those on pathPart.
  std::map<std::string, int> CountCalls(const std::string& pathPart) {
    Prepare();
    for (std::string_view call : FaultInjection::Calls())
      FaultInjection::FailNthOn(call, pathPart, INT_MAX, 0);
    test::TRecordingDriver counting;
    test::RepairFile(Mail, Gpg.NewFpr, counting);
    std::map<std::string, int> calls;
    for (std::string_view call : FaultInjection::Calls())
      calls[std::string(call)] = FaultInjection::CallCount(call);
    FaultInjection::Reset();
    EXPECT_TRUE(counting.Errors.empty());
    EXPECT_EQ(Sample.Check(Gpg, ReadBytes(Mail)), 3)
        << "the clean run did not replace every section";
    return calls;
  }

  // Runs the repair with the nth call of `call` on pathPart failing with err, and checks that
  // it left no harm: the mail file and the older backup as they were, or a run that went on to
  // its described end. Returns what the run did.
  TOutcome RunFailing(const std::string& call, const std::string& pathPart, int nth, int err) {
    Prepare();
    const int fds = test::OpenHandleCount();
    test::TRecordingDriver d;
    TOutcome out;
    FaultInjection::FailNthOn(call, pathPart, nth, err);
    try {
      test::RepairFile(Mail, Gpg.NewFpr, d);
    } catch (const TUserError& e) {
      out.Threw = true;
      out.Text = e.Text();
    }
    FaultInjection::Reset();
    out.Errors = d.Errors;

    if (out.Threw) {
      EXPECT_TRUE(TextFits(call, out.Text, err, Mail)) << out.Text;
    }
    if (!out.Threw && d.Errors == std::vector<std::string>{"Error calling GPG!"}) {
      // No gpg could be run for a section: the ones before it are replaced, the rest copied,
      // and the mail file is replaced and backed up as after a complete run (nothing changes
      // when none was replaced).
      EXPECT_GE(Sample.Check(Gpg, ReadBytes(Mail), /*allowOldSections=*/true), 0);
      if (ReadBytes(Mail) != Sample.Bytes) EXPECT_EQ(ReadBytes(NewBackup()), Sample.Bytes);
    } else if (out.Threw || !d.Errors.empty()) {
      EXPECT_EQ(ReadBytes(Mail), Sample.Bytes) << "abandoned, yet the mail file changed";
      // A backup taking its name is the unchanged mail file.
      if (Exists(NewBackup())) EXPECT_EQ(ReadBytes(NewBackup()), Sample.Bytes) << "backup lost";
    } else {
      EXPECT_EQ(kMustNotGoUnnoticed.count(call), 0u) << "the failure went unnoticed";
      EXPECT_GE(Sample.Check(Gpg, ReadBytes(Mail), /*allowOldSections=*/false), 0)
          << "the run went on but the mail file is not a complete repair (with old sections "
             "allowed: "
          << Sample.Check(Gpg, ReadBytes(Mail), true) << ")";
      EXPECT_EQ(ReadBytes(NewBackup()), Sample.Bytes);
    }
    EXPECT_EQ(ReadBytes(BackupName(Mail)), kOlderBackup) << "the older backup was replaced";
    EXPECT_EQ(StrayFiles(), std::vector<std::string>{}) << "a partial copy is left";
    EXPECT_EQ(Temp.Leftovers(), std::vector<std::string>{}) << "working files are left";
    EXPECT_EQ(test::OpenHandleCount(), fds) << "a descriptor is left open";
    return out;
  }

  test::TScratchDir Scratch;
  test::TPrivateTemp Temp;
  test::TGpgTestHome Gpg;
  std::string Mail;
  test::TSampleMail Sample;
};

const int kErrs[] = {EACCES, ENOSPC, EMFILE, ENOENT, EIO};

// One case per call of the table (ctest runs them side by side).
class FaultMatrixCall : public FaultMatrix,
                        public ::testing::WithParamInterface<std::string_view> {};

TEST_P(FaultMatrixCall, FailingLeavesNoHarm) {
  const std::string call(GetParam());
  const int count = CountCalls("")[call];
  if (count == 0) GTEST_SKIP() << "a repair run makes no " << call << " call";
  int caseNo = 0;
  // Every call, except where a run makes many: the first few, some in between, the last few.
  std::set<int> nths;
  for (int n = 1; n <= count; ++n)
    if (count <= 24 || n <= 6 || n > count - 6 || n % (count / 8) == 0) nths.insert(n);
  for (int nth : nths) {
    const int err = kErrs[caseNo++ % std::size(kErrs)];
    SCOPED_TRACE(call + " #" + std::to_string(nth) + " of " + std::to_string(count) + ", errno " +
                 std::to_string(err));
    RunFailing(call, "", nth, err);
  }

  // And a run afterwards, with nothing failing, repairs the file.
  Prepare();
  test::TRecordingDriver d;
  test::RepairFile(Mail, Gpg.NewFpr, d);
  EXPECT_EQ(Sample.Check(Gpg, ReadBytes(Mail)), 3);
}

INSTANTIATE_TEST_SUITE_P(EveryCallOfTheTable, FaultMatrixCall,
                         ::testing::ValuesIn(FaultInjection::Calls()),
                         [](const ::testing::TestParamInfo<std::string_view>& info) {
                           return std::string(info.param);
                         });

// Whatever the system refuses on the working copy, the run must not go on as if it had worked.
TEST_F(FaultMatrix, EveryFailingCallOnTheCopyEndsTheRun) {
  const std::string copy = std::filesystem::path(WorkingCopyName(Mail)).filename().string();
  const std::map<std::string, int> calls = CountCalls(copy);
  // Also the proof that the calls are counted at all.
  for (const char* call : {"open", "write", "fsync", "close", "rename"})
    ASSERT_GT(calls.at(call), 0) << call << " is never called on the copy";
  // No ENOENT: that the copy's name is free is what the look before the run wants to hear.
  const int errs[] = {EACCES, ENOSPC, EMFILE, EIO};
  int caseNo = 0;
  for (const auto& [call, count] : calls) {
    for (int nth = 1; nth <= count; ++nth) {
      const int err = errs[caseNo++ % std::size(errs)];
      SCOPED_TRACE(call + " on the copy #" + std::to_string(nth) + ", errno " +
                   std::to_string(err));
      const TOutcome out = RunFailing(call, copy, nth, err);
      EXPECT_TRUE(out.Threw || !out.Errors.empty()) << "the failure went unnoticed";
    }
  }
}

TEST_F(FaultMatrix, FullFileSystemForReal) {
  // A mail file of about 40 KiB on a 64 KiB file system: its copy cannot be written whole.
  test::TSampleMail big = test::TSampleMail::Make(Gpg, 2, 1000);
  const std::string dir = Scratch / "small";
  std::filesystem::create_directory(dir);
  const std::string mail = dir + "/Inbox";
  std::string report = test::InMountNamespace([&]() -> std::string {
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") != 0) return "skip: no tmpfs";
    test::PlaceMailAndOlderBackup(mail, big.Bytes);
    const int fds = test::OpenHandleCount();
    std::string text = "no error";
    try {
      test::TRecordingDriver d;
      test::RepairFile(mail, Gpg.NewFpr, d);
    } catch (const TUserError& e) {
      text = e.Text();
    }
    std::string out = text;
    if (ReadBytes(mail) != big.Bytes) out += "|mail changed";
    if (ReadBytes(BackupName(mail)) != kOlderBackup) out += "|backup changed";
    if (Exists(WorkingCopyName(mail))) out += "|copy left";
    if (!Temp.Leftovers().empty()) out += "|working files left";
    if (test::OpenHandleCount() != fds) out += "|descriptor left";
    return out;
  });
  if (report.rfind("skip:", 0) == 0) GTEST_SKIP() << report;
  EXPECT_EQ(report, "I/O error 28");
}

}  // namespace
}  // namespace cm
