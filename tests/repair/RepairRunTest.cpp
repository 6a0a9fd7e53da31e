// Tests of the run's file handling without gpg: copy, backup, faults, stop and profile locks.
#include "repair/RepairRun.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../e2e/GpgTestHome.h"
#include "env/FileSys.h"
#include "env/SpecialFolders.h"
#include "env/UserError.h"
#include "repair/GpgStatus.h"
#include "repair/ProfileLock.h"

namespace cm {
namespace {

using test::CrLf;
using test::Exists;
using test::ReadBytes;
using test::WriteBytes;

class RepairRunTest : public ::testing::Test {
 protected:
  RepairRunTest() : Temp(Scratch / "tmp") {}
  void TearDown() override { FaultInjection::Reset(); }

  test::TScratchDir Scratch;
  test::TPrivateTemp Temp;
  std::string Mail = Scratch / "Inbox";
  std::string Original = std::string("\xEF\xBB\xBF") + "From - a\nline \xE4\r\n" +
                         std::string("nul\0x", 5) + "\rlast";
};

TEST_F(RepairRunTest, CommandLinesAreExact) {
  EXPECT_EQ(DecryptCommandLine("/t/enc.tmp", "/t/dec.tmp"),
            "gpg --output \"/t/dec.tmp\" --status-fd 1 -d \"/t/enc.tmp\"");
  EXPECT_EQ(EncryptCommandLine("Jo Doe", "/t/dec.tmp", "/t/enc.tmp"),
            "gpg --output \"/t/enc.tmp\" --armor -e -r Jo Doe \"/t/dec.tmp\"");
  EXPECT_EQ(EncryptCommandLine("", "/t/d", "/t/e"), "gpg --output \"/t/e\" --armor -e -r  \"/t/d\"");
}

TEST_F(RepairRunTest, NoSectionCopiesWithCrLfAndMakesBackup) {
  WriteBytes(Mail, Original);
  WriteBytes(Mail + ".bak", "older backup");
  chmod(Mail.c_str(), 0640);
  test::TRecordingDriver d;
  TRunResult r = test::RepairFile(Mail, "x", d);
  EXPECT_EQ(r.Outcome, TRunOutcome::Done);
  EXPECT_EQ(ReadBytes(Mail), "\xEF\xBB\xBF" + CrLf({"From - a", "line \xE4", std::string("nul\0x", 5),
                                                    "last"}));
  EXPECT_EQ(ReadBytes(Mail + ".bak"), Original);
  EXPECT_FALSE(Exists(Mail + ".tmp"));
  EXPECT_FALSE(Exists(Mail + ".bak.new"));
  struct stat st;
  ASSERT_EQ(stat(Mail.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(d.Statuses, std::vector<std::string>{"Done!"});
  EXPECT_TRUE(d.Errors.empty());
  EXPECT_TRUE(Temp.Leftovers().empty());
}

// Every fault leaves the mail file as it was, no working file, no partial copy and no open
// descriptor; the old backup goes only once a complete new one has taken its name.
TEST_F(RepairRunTest, FaultsAbandonCleanly) {
  struct {
    const char* Op;
    int Nth;
    int Err;
    std::string Text;
  } cases[] = {
      {"create", 1, EACCES, "File access denied"},          // the copy
      {"create", 2, EMFILE, "Too many open files"},         // the section file
      {"write", 3, ENOSPC, "I/O error 28"},                 // part-way through the copy
      {"flush", 1, EIO, "I/O error 5"},                     // a disk error, not a denied access
      {"close", 2, ENOSPC, "I/O error 28"},                 // closing the copy
      {"link", 1, EEXIST, "Cannot make the backup \"" + Mail + ".bak\". I/O error 17"},
      {"rename", 1, EACCES, "Cannot make the backup \"" + Mail + ".bak\". File access denied"},
      {"replace", 1, EBUSY, "Cannot replace the mail file \"" + Mail + "\". I/O error 16"},
  };
  for (const auto& c : cases) {
    WriteBytes(Mail, Original);
    WriteBytes(Mail + ".bak", "older backup");
    int fds = test::OpenFdCount();
    test::TRecordingDriver d;
    FaultInjection::FailNth(c.Op, c.Nth, c.Err);
    try {
      test::RepairFile(Mail, "x", d);
      ADD_FAILURE() << c.Op << ": no error";
    } catch (const TUserError& e) {
      EXPECT_EQ(e.Text(), c.Text) << c.Op;
    }
    FaultInjection::Reset();
    EXPECT_EQ(ReadBytes(Mail), Original) << c.Op;
    // Once the new backup is in place it holds the unchanged mail file; before, the old one.
    EXPECT_EQ(ReadBytes(Mail + ".bak"), std::string(c.Op) == "replace" ? Original : "older backup")
        << c.Op;
    EXPECT_FALSE(Exists(Mail + ".tmp")) << c.Op;
    EXPECT_FALSE(Exists(Mail + ".bak.new")) << c.Op;
    EXPECT_TRUE(Temp.Leftovers().empty()) << c.Op;
    EXPECT_EQ(test::OpenFdCount(), fds) << c.Op;
    EXPECT_TRUE(std::find(d.Statuses.begin(), d.Statuses.end(), "Done!") == d.Statuses.end());
  }
}

TEST_F(RepairRunTest, LinkOrCopyRefusesAnExistingTarget) {
  WriteBytes(Mail, Original);
  std::string copy = Scratch / "copy";
  ASSERT_EQ(LinkOrCopyFile(Mail, copy), 0);
  EXPECT_EQ(ReadBytes(copy), Original);
  EXPECT_NE(LinkOrCopyFile(Mail, copy), 0);
}

TEST_F(RepairRunTest, EmptyFileIsReplacedByAnEmptyCopy) {
  WriteBytes(Mail, "");
  test::TRecordingDriver d;
  EXPECT_EQ(test::RepairFile(Mail, "", d).Outcome, TRunOutcome::Done);
  EXPECT_EQ(ReadBytes(Mail), "");
  EXPECT_TRUE(Exists(Mail + ".bak"));
}

TEST(TempFolder, PrivateFolderOfTheUser) {
  test::TScratchDir scratch;
  test::TPrivateTemp temp(scratch / "t");
  std::string dir = TempFolder();
  EXPECT_EQ(dir, scratch / "t" + "/cryptmend-" + std::to_string(geteuid()) + "/");
  struct stat st;
  ASSERT_EQ(lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A link planted in its place is refused, not followed.
  rmdir(dir.c_str());
  ASSERT_EQ(symlink("/tmp", dir.substr(0, dir.size() - 1).c_str()), 0);
  EXPECT_EQ(TempFolder(), "");
  // A wide-open folder of ours is closed down to 0700.
  unlink(dir.substr(0, dir.size() - 1).c_str());
  mkdir(dir.c_str(), 0777);
  chmod(dir.c_str(), 0777);
  EXPECT_EQ(TempFolder(), dir);
  ASSERT_EQ(lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Holds an fcntl lock on path in a child process until the returned pid is killed.
pid_t LockInChild(const std::string& path) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (fd < 0 || fcntl(fd, F_SETLK, &fl) != 0) _exit(1);
    (void)!write(ready[1], "x", 1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char c;
  (void)!read(ready[0], &c, 1);
  close(ready[0]);
  return pid;
}

TEST_F(RepairRunTest, ThunderbirdProfileInUseIsNotTouched) {
  std::string profile = Scratch / "abcd.default";
  std::string mailDir = profile + "/Mail/Local Folders";
  std::filesystem::create_directories(mailDir);
  std::string mail = mailDir + "/Inbox";
  WriteBytes(mail, Original);
  WriteBytes(profile + "/.parentlock", "");
  EXPECT_FALSE(ProfileInUse(mail));  // the lock file alone does not mean in use

  pid_t holder = LockInChild(profile + "/.parentlock");
  ASSERT_GT(holder, 0);
  EXPECT_TRUE(ProfileInUse(mail));
  test::TRecordingDriver d;
  EXPECT_EQ(test::RepairFile(mail, "x", d).Outcome, TRunOutcome::NotReplaced);
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  ASSERT_EQ(d.Errors.size(), 1u);
  EXPECT_EQ(d.Errors[0],
            "The mail file belongs to a Thunderbird profile that is in use. Close Thunderbird "
            "first, then repair the mail file.");
  EXPECT_EQ(ReadBytes(mail), Original);
  EXPECT_FALSE(Exists(mail + ".tmp"));
  EXPECT_FALSE(Exists(mail + ".bak"));
  EXPECT_FALSE(ProfileInUse(mail));

  // The lock link names a host and a pid: a live pid holds the profile, a dead one does not.
  std::string link = profile + "/lock";
  ASSERT_EQ(symlink(("127.0.0.1:+" + std::to_string(getpid())).c_str(), link.c_str()), 0);
  EXPECT_TRUE(ProfileInUse(mail));
  unlink(link.c_str());
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);
  ASSERT_EQ(symlink(("127.0.0.1:+" + std::to_string(dead)).c_str(), link.c_str()), 0);
  EXPECT_FALSE(ProfileInUse(mail));
}

}  // namespace
}  // namespace cm
