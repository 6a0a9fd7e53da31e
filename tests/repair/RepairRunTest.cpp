// Tests of the run's file handling: copy, backup, faults, stop and profile locks, on a mail
// file with one section for a key made here (the real gpg, label e2e).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include "GpgTestHome.h"
#include "ProcessFacts.h"
#include "env/SpecialFolders.h"
#include "env/UserError.h"
#include "os/FileSys.h"
#include "repair/GpgStatus.h"
#include "repair/ProfileLock.h"
#include "repair/RepairRun.h"

namespace cm {
namespace {

using test::CrLf;
using test::Exists;
using test::ReadBytes;
using test::WriteBytes;

class RepairRunTest : public ::testing::Test {
 protected:
  RepairRunTest() : Temp(Scratch / "tmp") {}
  static void SetUpTestSuite() {
    Gpg = new test::TGpgTestHome();
    Section = Gpg->Encrypt("the secret\n", Gpg->OldFpr);
  }
  static void TearDownTestSuite() {
    delete Gpg;
    Gpg = nullptr;
  }
  void TearDown() override { FaultInjection::Reset(); }

  // Repairs the mail file for the new key.
  TRunResult Repair(const std::string& mail, test::TRecordingDriver& d) {
    return test::RepairFile(mail, Gpg->NewFpr, d);
  }
  // Returns Original as a repair for the new key makes it (the mail file then holds it).
  std::string RepairedOriginal() {
    test::TRecordingDriver d;
    WriteBytes(Mail, Original);
    EXPECT_EQ(Repair(Mail, d).Outcome, TRunOutcome::Done);
    return ReadBytes(Mail);
  }
  // The bytes around the sections of a mail file, "#" in each section's place.
  static std::string Outside(const std::string& bytes) {
    const TMailIndex index = ScanMailBytes(bytes);
    std::string rest;
    uint64_t at = 0;
    for (const TSectionSpan& s : index.Sections) {
      rest += bytes.substr(at, s.BeginOffset - at) + "#";
      at = s.EndOffset;
    }
    return rest + bytes.substr(at);
  }

  static test::TGpgTestHome* Gpg;
  static std::string Section;
  test::TScratchDir Scratch;
  test::TPrivateTemp Temp;
  std::string Mail = Scratch / "Inbox";
  std::string Original = std::string("\xEF\xBB\xBF") + "From - a\nline \xE4\r\n" +
                         std::string("nul\0x", 5) + "\r\n" + Section + "\rlast";
};

test::TGpgTestHome* RepairRunTest::Gpg = nullptr;
std::string RepairRunTest::Section;

TEST_F(RepairRunTest, CommandLinesAreExact) {
  EXPECT_EQ(DecryptCommandLine("/t/enc.tmp", "/t/dec.tmp"),
            "gpg --output \"/t/dec.tmp\" --status-fd 1 -d \"/t/enc.tmp\"");
  EXPECT_EQ(EncryptCommandLine("Jo Doe", "/t/dec.tmp", "/t/enc.tmp"),
            "gpg --output \"/t/enc.tmp\" --armor -e -r Jo Doe \"/t/dec.tmp\"");
  EXPECT_EQ(EncryptCommandLine("", "/t/d", "/t/e"),
            "gpg --output \"/t/e\" --armor -e -r  \"/t/d\"");
}

// Every byte outside the section reaches the copy as it was: each line's own line end, the NUL,
// the byte above 127, the last line without a line end. The backup is a hidden file that mail
// programs skip.
TEST_F(RepairRunTest, EveryOtherByteIsKeptAndTheBackupMade) {
  WriteBytes(Mail, Original);
  WriteBytes(BackupName(Mail), "older backup");
  WriteBytes(Mail + ".bak", "older backup");
  chmod(Mail.c_str(), 0640);
  test::TRecordingDriver d;
  TRunResult r = Repair(Mail, d);
  EXPECT_EQ(r.Outcome, TRunOutcome::Done);
  EXPECT_EQ(r.SectionsReplaced, 1);
  EXPECT_EQ(Outside(ReadBytes(Mail)), Outside(Original));
  EXPECT_NE(ReadBytes(Mail), Original);
  EXPECT_EQ(BackupName(Mail), Scratch / ".Inbox.bak");
  // An earlier repair's backup is never replaced: this run's goes beside it.
  EXPECT_EQ(ReadBytes(BackupName(Mail)), "older backup");
  EXPECT_EQ(r.BackupFile, BackupName(Mail) + ".2");
  EXPECT_EQ(ReadBytes(BackupName(Mail) + ".2"), Original);
  EXPECT_EQ(ReadBytes(Mail + ".bak"), "older backup");  // an earlier version's: left alone
  EXPECT_FALSE(Exists(WorkingCopyName(Mail)));
  EXPECT_FALSE(Exists(BackupName(Mail) + ".2.new"));
  struct stat st;
  ASSERT_EQ(stat(Mail.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(d.Statuses, (std::vector<std::string>{"Processing section: 1", "Done!"}));
  EXPECT_TRUE(d.Errors.empty());
  EXPECT_TRUE(Temp.Leftovers().empty());
}

// Every fault leaves the mail file and the older backup as they were, no working file, no
// partial copy and no open descriptor (a failed rename of the backup puts the old content back).
TEST_F(RepairRunTest, FaultsAbandonCleanly) {
  // The system call that fails, counted among the calls on paths holding PathPart.
  struct {
    const char* Call;
    std::string PathPart;
    int Nth;
    int Err;
    std::string Text;
  } cases[] = {
      {"open", ".Inbox.tmp", 1, EACCES, "File access denied"},  // creating the copy
      {"open", "enc.tmp", 1, EMFILE, "Too many open files"},    // creating the section file
      {"write", ".Inbox.tmp", 1, ENOSPC, "I/O error 28"},       // the copy's bytes
      {"fsync", ".Inbox.tmp", 1, EIO, "I/O error 5"},           // a disk error, not a denied access
      {"close", ".Inbox.tmp", 1, ENOSPC, "I/O error 28"},       // closing the copy
      // The first link puts the dot-lock in place; the second is the backup's.
      {"link", "", 2, EEXIST,
       "Cannot make the backup \"" + BackupName(Mail) + ".2\". I/O error 17"},
      {"rename", ".Inbox.bak.2.new", 1, EACCES,
       "Cannot make the backup \"" + BackupName(Mail) + ".2\". File access denied"},
      {"rename", ".Inbox.tmp", 1, EBUSY,
       "Cannot replace the mail file \"" + Mail + "\". I/O error 16"},
      // Renamed, but not on disk: the old content goes back. The fsyncs are the copy's, the
      // folder's after the backup's link, then the folder's after the replacement.
      {"fsync", "", 3, EIO, "Cannot replace the mail file \"" + Mail + "\". I/O error 5"},
  };
  for (const auto& c : cases) {
    WriteBytes(Mail, Original);
    WriteBytes(BackupName(Mail), "older backup");
    int fds = test::OpenHandleCount();
    test::TRecordingDriver d;
    SCOPED_TRACE(std::string(c.Call) + " on " + c.PathPart + " #" + std::to_string(c.Nth));
    FaultInjection::FailNthOn(c.Call, c.PathPart, c.Nth, c.Err);
    try {
      Repair(Mail, d);
      ADD_FAILURE() << "no error";
    } catch (const TUserError& e) {
      EXPECT_EQ(e.Text(), c.Text);
    }
    FaultInjection::Reset();
    EXPECT_EQ(ReadBytes(Mail), Original);
    EXPECT_EQ(ReadBytes(BackupName(Mail)), "older backup");
    EXPECT_FALSE(Exists(WorkingCopyName(Mail)));
    EXPECT_FALSE(Exists(BackupName(Mail) + ".2"));
    EXPECT_FALSE(Exists(BackupName(Mail) + ".2.new"));
    EXPECT_TRUE(Temp.Leftovers().empty());
    EXPECT_EQ(test::OpenHandleCount(), fds);
    EXPECT_TRUE(std::find(d.Statuses.begin(), d.Statuses.end(), "Done!") == d.Statuses.end());
  }
}

// What the copy cannot take of the mail file's owner or attributes: the repair goes on, the
// repaired file is left stricter than the mail file (never more open), and the run says so.
class RepairAttributesTest : public RepairRunTest {
 protected:
  struct TCase {
    const char* Name;
    bool Chown, Acl, UserAttr;  // what the mail file has beside mode 0640 and root's ownership
    const char* Call;
    bool EveryCall;  // every call of Call fails, else only the first
    int Err;
    mode_t Mode;  // of the repaired file
    uid_t Uid;
    gid_t Gid;
    std::string Note;  // the run's one note, if any
  };

  void Check(const TCase& c) {
    SCOPED_TRACE(c.Name);
    std::filesystem::remove(Mail);
    WriteBytes(Mail, Original);
    ASSERT_EQ(chmod(Mail.c_str(), 0640), 0);
    if (c.Chown) {
      ASSERT_EQ(chown(Mail.c_str(), 4321, 4321), 0);
    }
    // Owner rw, user 4322 rw, group r, mask r, others nothing: the bits stay 0640.
    const std::string acl(
        "\x02\0\0\0"
        "\x01\0\x06\0\xff\xff\xff\xff"
        "\x02\0\x06\0\xe2\x10\0\0"
        "\x04\0\x04\0\xff\xff\xff\xff"
        "\x10\0\x04\0\xff\xff\xff\xff"
        "\x20\0\0\0\xff\xff\xff\xff",
        44);
    if (c.Acl) {
      ASSERT_EQ(setxattr(Mail.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0);
    }
    if (c.UserAttr) {
      ASSERT_EQ(setxattr(Mail.c_str(), "user.origin", "imap", 4, 0), 0);
    }
    if (c.EveryCall)
      FaultInjection::FailFromNth(c.Call, 1, c.Err);
    else
      FaultInjection::FailNth(c.Call, 1, c.Err);
    test::TRecordingDriver d;
    const TRunResult r = Repair(Mail, d);
    FaultInjection::Reset();
    EXPECT_EQ(r.Outcome, TRunOutcome::Done);
    EXPECT_EQ(Outside(ReadBytes(Mail)), Outside(Original));
    struct stat st;
    ASSERT_EQ(stat(Mail.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.Mode);
    EXPECT_EQ(st.st_uid, c.Uid);
    EXPECT_EQ(st.st_gid, c.Gid);
    EXPECT_LT(getxattr(Mail.c_str(), "system.posix_acl_access", nullptr, 0), 0)
        << "an access list is left that the bits no longer match";
    EXPECT_EQ(r.Notes, c.Note.empty() ? std::vector<std::string>() : std::vector{c.Note});
  }
};

TEST_F(RepairAttributesTest, OwnerTheCopyCannotTakeNarrowsItToTheOwnersBits) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  const std::string owner = "\"" + Mail +
                            "\" could not keep its owner: it now belongs to the user who "
                            "repaired it, and only that user may open it.";
  const TCase cases[] = {
      {"neither owner nor group", true, false, false, "fchown", true, EPERM, 0600, 0, 0, owner},
      {"the group kept alone", true, false, false, "fchown", false, EPERM, 0600, 0, 4321, owner},
  };
  for (const TCase& c : cases) Check(c);
}

TEST_F(RepairAttributesTest, AttributesTheCopyCannotTakeAreNoted) {
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  const std::string acl = "\"" + Mail +
                          "\" could not keep its access control list: the users and groups "
                          "it named and the file's group may no longer open it.";
  const std::string attr =
      "\"" + Mail + "\" could not keep its extended attribute \"user.origin\".";
  const TCase cases[] = {
      {"access list", false, true, false, "fsetxattr", false, EOPNOTSUPP, 0600, uid, gid, acl},
      {"user attribute", false, false, true, "fsetxattr", false, EOPNOTSUPP, 0640, uid, gid, attr},
  };
  for (const TCase& c : cases) Check(c);
}

// The mail file's attributes cannot be read: nothing is replaced.
TEST_F(RepairAttributesTest, AttributesThatCannotBeReadStopTheRun) {
  WriteBytes(Mail, Original);
  WriteBytes(BackupName(Mail), "older backup");
  for (const char* call : {"flistxattr", "fgetxattr"}) {
    SCOPED_TRACE(call);
    ASSERT_EQ(setxattr(Mail.c_str(), "user.origin", "imap", 4, 0), 0);
    FaultInjection::FailNth(call, 1, EIO);
    test::TRecordingDriver d;
    try {
      Repair(Mail, d);
      ADD_FAILURE() << "no error";
    } catch (const TUserError& e) {
      EXPECT_EQ(e.Text(), "Cannot replace the mail file \"" + Mail + "\". I/O error 5");
    }
    FaultInjection::Reset();
    EXPECT_EQ(ReadBytes(BackupName(Mail)), "older backup");
    EXPECT_FALSE(Exists(WorkingCopyName(Mail)));
  }
}

// A run that replaces no section changes nothing: no copy, no swap, no backup made or rotated,
// so a rerun can never cost the backup its original. gpg that cannot be started is a failure.
TEST_F(RepairRunTest, NothingToReplaceChangesNothing) {
  const std::string repaired = RepairedOriginal();
  struct {
    const char* Name;
    std::string Bytes;
    bool NoGpg;
    TRunOutcome Outcome;
    std::string Status;
  } cases[] = {
      {"empty", "", false, TRunOutcome::Unchanged, "No encrypted sections: nothing to do"},
      {"no section", "From - a\r\ntext\r\n", false, TRunOutcome::Unchanged,
       "No encrypted sections: nothing to do"},
      {"already repaired", repaired, false, TRunOutcome::Unchanged, "Nothing was changed"},
      {"gpg not found", Original, true, TRunOutcome::NotReplaced, "Nothing was changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    WriteBytes(Mail, c.Bytes);
    WriteBytes(BackupName(Mail), Original);
    struct stat before;
    ASSERT_EQ(stat(Mail.c_str(), &before), 0);
    test::TRecordingDriver d;
    TRunResult r;
    {
      std::optional<test::TPathOverride> noGpg;
      if (c.NoGpg) noGpg.emplace(Scratch / "nowhere");
      r = Repair(Mail, d);
    }
    EXPECT_EQ(r.Outcome, c.Outcome);
    EXPECT_EQ(r.SectionsReplaced, 0);
    ASSERT_FALSE(d.Statuses.empty());
    EXPECT_EQ(d.Statuses.back(), c.Status);
    EXPECT_TRUE(std::find(d.Statuses.begin(), d.Statuses.end(), "Done!") == d.Statuses.end());
    EXPECT_EQ(d.Errors, c.NoGpg ? std::vector<std::string>{"Error calling GPG!"}
                                : std::vector<std::string>{});
    struct stat after;
    ASSERT_EQ(stat(Mail.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(ReadBytes(Mail), c.Bytes);
    EXPECT_EQ(ReadBytes(BackupName(Mail)), Original);
    EXPECT_FALSE(Exists(WorkingCopyName(Mail)));
    EXPECT_FALSE(Exists(BackupName(Mail) + ".new"));
    EXPECT_TRUE(Temp.Leftovers().empty());
  }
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
  EXPECT_EQ(Repair(mail, d).Outcome, TRunOutcome::NotReplaced);
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  ASSERT_EQ(d.Errors.size(), 1u);
  EXPECT_EQ(d.Errors[0],
            "The mail file belongs to a Thunderbird profile that is in use. Close Thunderbird "
            "first, then repair the mail file.");
  EXPECT_EQ(ReadBytes(mail), Original);
  EXPECT_FALSE(Exists(WorkingCopyName(mail)));
  EXPECT_FALSE(Exists(BackupName(mail)));
  EXPECT_FALSE(ProfileInUse(mail));

  // The lock link names a host and a pid: a live pid holds the profile, a dead one does not.
  std::string link = profile + "/lock";
  ASSERT_EQ(symlink(("127.0.0.1:+" + std::to_string(getpid())).c_str(), link.c_str()), 0);
  EXPECT_TRUE(ProfileInUse(mail));
  // A name given from the current folder is walked up from there.
  const std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::current_path(mailDir);
  EXPECT_TRUE(ProfileInUse("Inbox"));
  std::filesystem::current_path(cwd);
  unlink(link.c_str());
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);
  ASSERT_EQ(symlink(("127.0.0.1:+" + std::to_string(dead)).c_str(), link.c_str()), 0);
  EXPECT_FALSE(ProfileInUse(mail));
}

// A name beside the mail file that holds something other than a plain leftover of ours is
// refused before anything is written: nothing planted there is followed, truncated or chmod-ed.
TEST_F(RepairRunTest, PlantedNamesAreRefusedUntouched) {
  const std::string victim = Scratch / "victim";
  struct {
    std::string Name;
    std::function<void(const std::string&)> Plant;
  } cases[] = {
      {WorkingCopyName(Mail),
       [&](const std::string& at) { ASSERT_EQ(symlink(victim.c_str(), at.c_str()), 0); }},
      {WorkingCopyName(Mail),
       [&](const std::string& at) { ASSERT_EQ(link(victim.c_str(), at.c_str()), 0); }},
      {WorkingCopyName(Mail),
       [&](const std::string& at) { ASSERT_EQ(mkdir(at.c_str(), 0700), 0); }},
      {BackupName(Mail) + ".new",
       [&](const std::string& at) { ASSERT_EQ(symlink(victim.c_str(), at.c_str()), 0); }},
      {BackupName(Mail), [&](const std::string& at) { ASSERT_EQ(mkdir(at.c_str(), 0700), 0); }},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(Scratch.Path());
    std::filesystem::create_directories(Scratch.Path());
    WriteBytes(Mail, Original);
    WriteBytes(victim, "someone else's file");
    chmod(victim.c_str(), 0604);
    const std::string& planted = c.Name;
    c.Plant(planted);
    test::TRecordingDriver d;
    EXPECT_EQ(Repair(Mail, d).Outcome, TRunOutcome::NotReplaced) << c.Name;
    ASSERT_EQ(d.Errors.size(), 1u) << c.Name;
    EXPECT_EQ(d.Errors[0].rfind("\"" + planted + "\" is in the way", 0), 0u) << d.Errors[0];
    EXPECT_EQ(ReadBytes(Mail), Original) << c.Name;
    EXPECT_EQ(ReadBytes(victim), "someone else's file") << c.Name;
    struct stat st;
    ASSERT_EQ(stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u) << c.Name;
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(planted))) << c.Name;
  }
}

// Leftovers of an earlier run are cleared: a plain copy, and a backup link to the mail file
// itself (dropping it changes the file's change time, which must not count as new mail).
TEST_F(RepairRunTest, LeftoversOfAKilledRunAreCleared) {
  WriteBytes(Mail, Original);
  WriteBytes(WorkingCopyName(Mail), "partial copy");
  ASSERT_EQ(link(Mail.c_str(), (BackupName(Mail) + ".new").c_str()), 0);
  test::TRecordingDriver d;
  EXPECT_EQ(Repair(Mail, d).Outcome, TRunOutcome::Done) << d.Errors.size();
  EXPECT_EQ(ReadBytes(BackupName(Mail)), Original);
  EXPECT_FALSE(Exists(WorkingCopyName(Mail)));
  EXPECT_FALSE(Exists(BackupName(Mail) + ".new"));
}

TEST_F(RepairRunTest, SecondRunOnTheSameFileIsTurnedAway) {
  WriteBytes(Mail, Original);
  TRunLock first;
  ASSERT_EQ(first.TryLock(Mail).Code, 0);
  test::TRecordingDriver d;
  EXPECT_EQ(Repair(Mail, d).Outcome, TRunOutcome::NotReplaced);
  EXPECT_EQ(d.Errors, std::vector<std::string>{"The mail file is being repaired already (in "
                                               "another window or program). Wait until that "
                                               "repair has ended."});
  EXPECT_EQ(ReadBytes(Mail), Original);
  EXPECT_FALSE(Exists(WorkingCopyName(Mail)));
  EXPECT_FALSE(Exists(BackupName(Mail)));
}

// A mail file reached through a link: the file it names is repaired, the link stays a link.
TEST_F(RepairRunTest, LinkedMailFileIsRepairedWhereItLies) {
  std::filesystem::create_directories(Scratch / "real");
  const std::string real = Scratch / "real/Inbox";
  WriteBytes(real, Original);
  ASSERT_EQ(symlink(real.c_str(), Mail.c_str()), 0);
  struct stat before, after;
  ASSERT_EQ(stat(real.c_str(), &before), 0);
  test::TRecordingDriver d;
  EXPECT_EQ(Repair(Mail, d).Outcome, TRunOutcome::Done);
  EXPECT_TRUE(std::filesystem::is_symlink(Mail));
  EXPECT_EQ(ReadBytes(BackupName(real)), Original);
  ASSERT_EQ(stat(real.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);  // the copy took its place
  EXPECT_FALSE(Exists(BackupName(Mail)));
}

TEST_F(RepairRunTest, SameSizeEditWithItsOldTimeIsNoticed) {
  WriteBytes(Mail, Original);
  TMailIndex index = ScanMailFile(Mail);
  struct stat before;
  ASSERT_EQ(stat(Mail.c_str(), &before), 0);
  std::string edited = Original;
  edited.back() = 'X';
  WriteBytes(Mail, edited);
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, Mail.c_str(), times, 0), 0);
  TRunInput in;
  in.MailFile = Mail;
  in.Index = &index;
  test::TRecordingDriver d;
  EXPECT_EQ(RepairMailFile(in, d).Outcome, TRunOutcome::NotReplaced);
  EXPECT_EQ(ReadBytes(Mail), edited);
}

// The backup's rename fails and so does putting the old content back: the repaired file stays,
// and the message says where the old one is.
TEST_F(RepairRunTest, FailedRollbackSaysWhereTheOldFileIs) {
  WriteBytes(Mail, Original);
  WriteBytes(BackupName(Mail), "older backup");
  // The copy takes the mail file's name; the backup's working name moves nowhere: neither to
  // the backup's name nor back to the mail file's.
  FaultInjection::FailFromNthOn("rename", BackupName(Mail) + ".2.new", 1, EACCES);
  test::TRecordingDriver d;
  try {
    Repair(Mail, d);
    ADD_FAILURE() << "no error";
  } catch (const TUserError& e) {
    EXPECT_EQ(e.Text(),
              "The mail file was repaired, but its old content could not take the name "
              "\"" +
                  BackupName(Mail) + ".2\"; it is kept as \"" + BackupName(Mail) + ".2.new\".");
  }
  EXPECT_EQ(ReadBytes(BackupName(Mail) + ".2.new"), Original);
  EXPECT_EQ(ReadBytes(BackupName(Mail)), "older backup");
  EXPECT_FALSE(Exists(WorkingCopyName(Mail)));
}

// Our temporary folder taken by another user, or a TMPDIR whose path cannot be quoted on gpg's
// command line: the run works in a fresh private folder of the system's temporary folder.
TEST_F(RepairRunTest, UnusableTemporaryFolderFallsBackToAFreshOne) {
  const std::string log = Scratch / "gpg-args";
  std::filesystem::create_directories(Scratch / "bin");
  // It knows a key for "x", and fails every section.
  test::WriteScript(
      Scratch / "bin/gpg",
      "#!/bin/sh\ncase \"$*\" in *--list-keys*) echo 'pub:u:255:22:0123456789ABCDEF:1:::u:::eE:';"
      " echo 'uid:u::::1::A::x:'; exit 0;; esac\nprintf '%s\\n' \"$2\" >> '" +
          log + "'\nexit 2\n");
  test::TPathOverride path(Scratch / "bin");
  const std::string section =
      "-----BEGIN PGP MESSAGE-----\n\nhF4DAAAAAAAAAAASAQdA\n=abcd\n-----END PGP MESSAGE-----\n";
  struct {
    const char* Name;
    std::function<bool(std::string*)> Prepare;  // sets TMPDIR; false: cannot be had here
  } cases[] = {
      {"quote",
       [&](std::string* tmp) {
         *tmp = Scratch / "a\"b";
         return std::filesystem::create_directories(*tmp);
       }},
      {"squatted",
       [&](std::string* tmp) {
         *tmp = Scratch / "shared";
         const std::string ours = *tmp + "/cryptmend-" + std::to_string(geteuid());
         std::filesystem::create_directories(ours);
         return geteuid() == 0 && chown(ours.c_str(), 65534, 65534) == 0;
       }},
  };
  for (const auto& c : cases) {
    std::string tmp;
    if (!c.Prepare(&tmp)) continue;
    std::filesystem::remove(log);
    test::TPrivateTemp temp(tmp);
    WriteBytes(Mail, "From - a\n" + section);
    test::TRecordingDriver d;
    EXPECT_EQ(Repair(Mail, d).Outcome, TRunOutcome::SectionFailed) << c.Name;
    const std::string used = ReadBytes(log);
    EXPECT_EQ(used.rfind(SystemTempFolder() + "cryptmend-run-", 0), 0u) << c.Name << ": " << used;
    EXPECT_EQ(used.find('"'), std::string::npos) << c.Name;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(used).parent_path())) << c.Name;
    EXPECT_EQ(ReadBytes(Mail), "From - a\n" + section) << c.Name;
  }
}

// What a killed run leaves under the backup's working name is judged by its content: the old
// mail file (the mail file is a repair of it) finishes the replacement and the run stops there;
// a copy of the mail file as it is is dropped; anything else is left alone. No backup is ever
// made of a file that is not proven the original.
TEST_F(RepairRunTest, LeftoverUnderTheBackupsWorkingNameIsJudgedByContent) {
  const std::string repaired = RepairedOriginal();
  const std::string newBak = BackupName(Mail) + ".new";
  const std::string report = "{\"file\": \"" + Mail + "\", \"sections\": []}\n";
  struct {
    const char* Name;
    std::string Mail, Leftover;
    bool SecondLink;  // the old mail file had a further name, as a hard link
    TRunOutcome Outcome;
    std::string ErrorStart;
    std::string Backup;  // the backup afterwards ("": none)
    bool LeftoverStays;
  } cases[] = {
      {"killed after the swap", repaired, Original, false, TRunOutcome::NotReplaced,
       "An interrupted repair of \"" + Mail + "\" was finished", Original, false},
      {"killed after the swap, a second name", repaired, Original, true,
       TRunOutcome::NotReplaced, "An interrupted repair of", Original, false},
      {"a report written there", repaired, report, false, TRunOutcome::NotReplaced,
       "\"" + newBak + "\" is in the way", "", true},
      {"a copy cut short of the old content", repaired, Original.substr(0, Original.size() - 3),
       false,
       TRunOutcome::NotReplaced, "\"" + newBak + "\" is in the way", "", true},
      {"a complete copy made before the swap", Original, Original, false, TRunOutcome::Done, "",
       Original, false},
      {"a report, not yet repaired", Original, report, false, TRunOutcome::NotReplaced,
       "\"" + newBak + "\" is in the way", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::filesystem::remove(Scratch / "other-name");
    WriteBytes(Mail, c.Mail);
    // The killed run was the first repair: no backup was there yet.
    std::filesystem::remove(BackupName(Mail));
    WriteBytes(newBak, c.Leftover);
    if (c.SecondLink) ASSERT_EQ(link(newBak.c_str(), (Scratch / "other-name").c_str()), 0);
    test::TRecordingDriver d;
    EXPECT_EQ(Repair(Mail, d).Outcome, c.Outcome);
    if (c.ErrorStart.empty()) {
      EXPECT_TRUE(d.Errors.empty());
    } else {
      ASSERT_EQ(d.Errors.size(), 1u);
      EXPECT_EQ(d.Errors[0].rfind(c.ErrorStart, 0), 0u) << d.Errors[0];
    }
    EXPECT_EQ(ReadBytes(BackupName(Mail)), c.Backup);
    EXPECT_EQ(Exists(newBak), c.LeftoverStays);
    if (c.LeftoverStays) EXPECT_EQ(ReadBytes(newBak), c.Leftover);
    if (c.Outcome != TRunOutcome::Done) EXPECT_EQ(ReadBytes(Mail), c.Mail);
    EXPECT_FALSE(Exists(WorkingCopyName(Mail)));
    std::filesystem::remove(newBak);
  }
}

// A copy of the old content cut short by a kill (where the backup is copied, not linked) never
// reaches the backup's working name; its own name is cleared by the next run.
TEST_F(RepairRunTest, BackupCopyIsWrittenUnderANameOfItsOwn) {
  WriteBytes(Mail, Original);
  const std::string copy = Scratch / "copy";
  FaultInjection::FailNth("link", 1, EPERM);  // no hard links here: a copy is made
  FaultInjection::FailNthOn("fsync", "copy.part", 1, EIO);
  EXPECT_NE(LinkOrCopyFile(Mail, copy).Code, 0);
  FaultInjection::Reset();
  EXPECT_FALSE(Exists(copy));
  EXPECT_FALSE(Exists(copy + ".part"));
  FaultInjection::FailNth("link", 1, EPERM);
  EXPECT_EQ(LinkOrCopyFile(Mail, copy).Code, 0);
  FaultInjection::Reset();
  EXPECT_EQ(ReadBytes(copy), Original);
  EXPECT_FALSE(Exists(copy + ".part"));

  WriteBytes(BackupName(Mail) + ".new.part", Original.substr(0, 30));
  test::TRecordingDriver d;
  EXPECT_EQ(Repair(Mail, d).Outcome, TRunOutcome::Done);
  EXPECT_EQ(ReadBytes(BackupName(Mail)), Original);
  EXPECT_FALSE(Exists(BackupName(Mail) + ".new.part"));
}

// Mail appended just before the copy takes the mail file's name (by a program that takes no
// lock) is never hidden in the backup: the mail file goes back with the new mail, the repaired
// copy keeps its working name, and the run says so.
TEST_F(RepairRunTest, MailArrivingDuringTheReplacementIsPutBack) {
  const std::string arrived = "From - b\r\nnew mail\r\n";
  for (bool links : {true, false}) {
    SCOPED_TRACE(links ? "hard links" : "no hard links");
    WriteBytes(Mail, Original);
    WriteBytes(BackupName(Mail), "older backup");
    if (!links) FaultInjection::FailNth("link", 1, EPERM);
    FaultInjection::ActAtNthOn("rename", ".Inbox.tmp", 1,
                               [&] { test::AppendBytes(Mail, arrived); });
    test::TRecordingDriver d;
    EXPECT_EQ(Repair(Mail, d).Outcome, TRunOutcome::NotReplaced);
    FaultInjection::Reset();
    ASSERT_EQ(d.Errors.size(), 1u);
    EXPECT_EQ(d.Errors[0].rfind("New mail arrived in \"" + Mail + "\"", 0), 0u) << d.Errors[0];
    EXPECT_EQ(ReadBytes(Mail), Original + arrived);
    EXPECT_EQ(ReadBytes(BackupName(Mail)), "older backup");
    EXPECT_EQ(Outside(ReadBytes(WorkingCopyName(Mail))), Outside(Original));
    EXPECT_FALSE(Exists(BackupName(Mail) + ".new"));
    EXPECT_FALSE(Exists(Mail + ".lock"));
    EXPECT_FALSE(Exists(BackupName(Mail) + ".2"));
    // The next run takes the copy's name back and repairs the file with its new mail.
    test::TRecordingDriver again;
    EXPECT_EQ(Repair(Mail, again).Outcome, TRunOutcome::Done);
    EXPECT_EQ(ReadBytes(BackupName(Mail)), "older backup");
    EXPECT_EQ(ReadBytes(BackupName(Mail) + ".2"), Original + arrived);
    std::filesystem::remove(BackupName(Mail) + ".2");
  }
}

// A maildir reader that moves the message (new/ to cur/ with its flags) just before the copy
// takes its name: the message stays where the reader put it, once, and nothing is backed up.
TEST_F(RepairRunTest, MessageMovedDuringTheReplacementIsLeftWhereItWent) {
  const std::string dir = Scratch / "Box";
  for (const char* sub : {"cur", "new", "tmp"}) std::filesystem::create_directories(dir + "/" + sub);
  WriteBytes(dir + "/new/1.msg", Original);
  FaultInjection::ActAtNthOn("rename", "tmp/1.msg", 1, [&] {
    ASSERT_EQ(rename((dir + "/new/1.msg").c_str(), (dir + "/cur/1.msg:2,S").c_str()), 0);
  });
  TRunInput in;
  in.MailFile = dir;
  in.UserId = Gpg->NewFpr;
  test::TRecordingDriver d;
  const TRunResult r = RepairMaildir(in, d);
  FaultInjection::Reset();
  EXPECT_EQ(r.Outcome, TRunOutcome::NotReplaced);
  ASSERT_EQ(d.Errors.size(), 1u);
  EXPECT_NE(d.Errors[0].find("was moved or renamed by another program"), std::string::npos)
      << d.Errors[0];
  EXPECT_EQ(ReadBytes(dir + "/cur/1.msg:2,S"), Original);
  EXPECT_FALSE(Exists(dir + "/new/1.msg"));
  EXPECT_EQ(Outside(ReadBytes(dir + "/tmp/1.msg")), Outside(Original));
  EXPECT_FALSE(Exists(MaildirBackupFolder(dir) + "/new/1.msg"));
  EXPECT_FALSE(Exists(MaildirBackupFolder(dir) + "/new/1.msg.new"));
}

// The locks that mail delivery programs take are honoured: a dot-lock left by a process that has
// gone is cleared, one of a live process makes the run wait and then give up, changing nothing.
TEST_F(RepairRunTest, DeliveryLocksAreHonoured) {
  WriteBytes(Mail, Original);
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);
  WriteBytes(Mail + ".lock", std::to_string(dead) + "\n");
  test::TRecordingDriver d;
  EXPECT_EQ(Repair(Mail, d).Outcome, TRunOutcome::Done);
  EXPECT_FALSE(Exists(Mail + ".lock"));

  WriteBytes(Mail, Original);
  pid_t holder = LockInChild(Mail);  // an fcntl write lock, as a delivery program takes it
  ASSERT_GT(holder, 0);
  test::TRecordingDriver held;
  EXPECT_EQ(Repair(Mail, held).Outcome, TRunOutcome::NotReplaced);
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  ASSERT_EQ(held.Errors.size(), 1u);
  EXPECT_EQ(held.Errors[0].rfind("\"" + Mail + "\" is locked by another program", 0), 0u)
      << held.Errors[0];
  EXPECT_EQ(ReadBytes(Mail), Original);
  EXPECT_EQ(ReadBytes(BackupName(Mail)), Original);  // the first run's, not rotated
  EXPECT_FALSE(Exists(WorkingCopyName(Mail)));
  EXPECT_FALSE(Exists(Mail + ".lock"));
}

// A message that is a symbolic link is not followed out of the maildir, and the run says so.
TEST_F(RepairRunTest, LinkedMaildirMessageIsNamedAsNotRepaired) {
  const std::string dir = Scratch / "Box";
  for (const char* sub : {"cur", "new", "tmp"}) std::filesystem::create_directories(dir + "/" + sub);
  WriteBytes(Scratch / "elsewhere", Original);
  ASSERT_EQ(symlink((Scratch / "elsewhere").c_str(), (dir + "/cur/2.msg").c_str()), 0);
  TRunInput in;
  in.MailFile = dir;
  in.UserId = Gpg->NewFpr;
  test::TRecordingDriver d;
  const TRunResult r = RepairMaildir(in, d);
  EXPECT_EQ(r.Notes, std::vector<std::string>{
                         "\"cur/2.msg\" is a symbolic link: that message was not repaired."});
  EXPECT_EQ(ReadBytes(Scratch / "elsewhere"), Original);
}

// A rerun for another key replaces sections again, but never the backup an earlier repair made:
// it may be the only copy of the original. Each later run keeps its old content beside it.
TEST_F(RepairRunTest, AnEarlierBackupIsNeverReplaced) {
  const std::string first = RepairedOriginal();
  test::TRecordingDriver d;
  const TRunResult r = test::RepairFile(Mail, Gpg->OldFpr, d);
  EXPECT_EQ(r.Outcome, TRunOutcome::Done);
  EXPECT_EQ(r.BackupFile, BackupName(Mail) + ".2");
  EXPECT_EQ(ReadBytes(BackupName(Mail)), Original);
  EXPECT_EQ(ReadBytes(BackupName(Mail) + ".2"), first);
  const std::string second = ReadBytes(Mail);
  test::TRecordingDriver again;
  EXPECT_EQ(Repair(Mail, again).Outcome, TRunOutcome::Done);
  EXPECT_EQ(ReadBytes(BackupName(Mail)), Original);
  EXPECT_EQ(ReadBytes(BackupName(Mail) + ".2"), first);
  EXPECT_EQ(ReadBytes(BackupName(Mail) + ".3"), second);
}

// The backup's name is chosen once the run holds the file: a run that held it a moment before
// may have made a backup, which this run then keeps beside it.
TEST_F(RepairRunTest, BackupMadeWhileWaitingForTheLockIsKept) {
  WriteBytes(Mail, Original);
  FaultInjection::ActAtNthOn("flock", "", 1, [&] { WriteBytes(BackupName(Mail), "just made"); });
  test::TRecordingDriver d;
  EXPECT_EQ(Repair(Mail, d).Outcome, TRunOutcome::Done) << (d.Errors.empty() ? "" : d.Errors[0]);
  FaultInjection::Reset();
  EXPECT_EQ(ReadBytes(BackupName(Mail)), "just made");
  EXPECT_EQ(ReadBytes(BackupName(Mail) + ".2"), Original);
}

}  // namespace
}  // namespace cm
