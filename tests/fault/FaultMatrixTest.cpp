// The run with each of its file operations failing in turn, with a real gpg: every call of
// every operation (a sample of the many writes) is made to fail once, and afterwards the mail
// file, its backup, the working folder and the descriptor table must show no harm. One case
// fails for real on a small full file system.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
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
#include "RepairCheck.h"
#include "env/FileSys.h"
#include "env/UserError.h"

namespace cm {
namespace {

using test::Exists;
using test::ReadBytes;
using test::WriteBytes;

const char* const kOps[] = {"create", "write",   "flush", "close",  "read",
                            "rename", "replace", "link",  "delete", "sync"};
// Operations whose failure must abandon the run; a failed rename of a plaintext or a failed
// deletion of a working file may let it go on.
const std::set<std::string> kMustAbandon = {"create", "write",   "flush", "close",
                                            "read",   "replace", "link",  "sync"};
constexpr const char* kOlderBackup = "older backup\r\n";

class FaultMatrix : public ::testing::Test {
 protected:
  FaultMatrix() : Temp(Scratch / "tmp"), Mail(Scratch / "Inbox") {
    Sample = test::TSampleMail::Make(Gpg, 3, 40);
  }

  // Puts the mail file and an older backup in place, as files of their own (a failed
  // replacement leaves the backup a second name of the mail file).
  void Prepare() {
    std::filesystem::remove(Mail);
    std::filesystem::remove(BackupName(Mail));
    WriteBytes(Mail, Sample.Bytes);
    WriteBytes(BackupName(Mail), kOlderBackup);
  }

  // Files beside the mail file other than the mail file, its backup and the temporary folder.
  std::vector<std::string> StrayFiles() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(Scratch.Path())) {
      std::string name = e.path().filename().string();
      if (name != "Inbox" && name != ".Inbox.bak" && name != "tmp") out.push_back(name);
    }
    return out;
  }

  test::TScratchDir Scratch;
  test::TPrivateTemp Temp;
  test::TGpgTestHome Gpg;
  std::string Mail;
  test::TSampleMail Sample;
};

// The text a failure of op with errno err must show: the system text alone or after a sentence
// that names the file.
bool TextFits(const std::string& op, const std::string& text, int err, const std::string& mail) {
  // A deletion reports no system code, only which working file stayed.
  if (op == "delete") return text.rfind("Cannot delete the working file \"", 0) == 0;
  const std::string system = SystemIoError(ErrnoToSystemCode(err)).Text();
  if (text == system) return true;
  if (text.size() > system.size() + 2 &&
      text.compare(text.size() - system.size(), system.size(), system) == 0)
    return true;
  // The scan's own form: the path and the system's description of the reason.
  return text.rfind("Cannot open file \"" + mail + "\". ", 0) == 0;
}

TEST_F(FaultMatrix, EveryFileOperationFailingLeavesNoHarm) {
  // A run that fails nothing counts the calls of each operation.
  Prepare();
  for (const char* op : kOps) FaultInjection::FailNth(op, INT_MAX, 0);
  test::TRecordingDriver counting;
  test::RepairFile(Mail, Gpg.NewFpr, counting);
  std::map<std::string, int> calls;
  for (const char* op : kOps) calls[op] = FaultInjection::CallCount(op);
  FaultInjection::Reset();
  ASSERT_TRUE(counting.Errors.empty());
  ASSERT_EQ(Sample.Check(Gpg, ReadBytes(Mail)), 3) << "the clean run did not replace every section";
  for (const char* op : {"create", "write", "flush", "close", "read", "replace"})
    ASSERT_GT(calls[op], 0) << op << " is never called: the matrix would not see it";

  const int errs[] = {EACCES, ENOSPC, EMFILE, ENOENT, EIO};
  int caseNo = 0;
  for (const char* op : kOps) {
    // Every call, except for the writes: the first few, some in between, the last few.
    std::set<int> nths;
    for (int n = 1; n <= calls[op]; ++n) {
      if (calls[op] <= 24 || n <= 6 || n > calls[op] - 6 || n % (calls[op] / 8) == 0)
        nths.insert(n);
    }
    for (int nth : nths) {
      const int err = errs[caseNo++ % std::size(errs)];
      SCOPED_TRACE(std::string(op) + " #" + std::to_string(nth) + " of " +
                   std::to_string(calls[op]) + ", errno " + std::to_string(err));
      Prepare();
      const int fds = test::OpenFdCount();
      test::TRecordingDriver d;
      std::string text;
      bool threw = false;
      FaultInjection::FailNth(op, nth, err);
      try {
        test::RepairFile(Mail, Gpg.NewFpr, d);
      } catch (const TUserError& e) {
        threw = true;
        text = e.Text();
      }
      FaultInjection::Reset();

      if (threw) {
        EXPECT_TRUE(TextFits(op, text, err, Mail)) << text;
      }
      if (threw || !d.Errors.empty()) {
        EXPECT_EQ(ReadBytes(Mail), Sample.Bytes) << "abandoned, yet the mail file changed";
        const std::string bak = ReadBytes(BackupName(Mail));
        // Given up only once the new backup, the unchanged mail file, has taken its name.
        EXPECT_TRUE(bak == kOlderBackup || bak == Sample.Bytes) << "backup lost";
      } else {
        EXPECT_EQ(kMustAbandon.count(op), 0u) << "the failure went unnoticed";
        EXPECT_GE(Sample.Check(Gpg, ReadBytes(Mail), /*allowOldSections=*/false), 0)
            << "the run went on but the mail file is not a complete repair (with old sections "
               "allowed: "
            << Sample.Check(Gpg, ReadBytes(Mail), true) << ")";
        EXPECT_EQ(ReadBytes(BackupName(Mail)), Sample.Bytes);
      }
      EXPECT_EQ(StrayFiles(), std::vector<std::string>{}) << "a partial copy is left";
      EXPECT_EQ(Temp.Leftovers(), std::vector<std::string>{}) << "working files are left";
      EXPECT_EQ(test::OpenFdCount(), fds) << "a descriptor is left open";
    }
  }

  // And a run afterwards, with nothing failing, repairs the file.
  Prepare();
  test::TRecordingDriver d;
  test::RepairFile(Mail, Gpg.NewFpr, d);
  EXPECT_EQ(Sample.Check(Gpg, ReadBytes(Mail)), 3);
}

TEST_F(FaultMatrix, FullFileSystemForReal) {
  // A mail file of about 40 KiB on a 64 KiB file system: its copy cannot be written whole.
  test::TSampleMail big = test::TSampleMail::Make(Gpg, 2, 1000);
  const std::string dir = Scratch / "small";
  std::filesystem::create_directory(dir);
  const std::string mail = dir + "/Inbox";
  std::string report = test::InMountNamespace([&]() -> std::string {
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") != 0) return "skip: no tmpfs";
    WriteBytes(mail, big.Bytes);
    WriteBytes(BackupName(mail), kOlderBackup);
    const int fds = test::OpenFdCount();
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
    if (test::OpenFdCount() != fds) out += "|descriptor left";
    return out;
  });
  if (report.rfind("skip:", 0) == 0) GTEST_SKIP() << report;
  EXPECT_EQ(report, "I/O error 28");
}

}  // namespace
}  // namespace cm
