// Repairs killed with SIGKILL at random moments: afterwards the mail file is exactly the old
// one or exactly a complete repair, the backup is absent, the older one or exactly the old
// mail file, and the next run succeeds.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "GpgTestHome.h"
#include "RepairCheck.h"

namespace cm {
namespace {

using test::Exists;
using test::ReadBytes;
using test::WriteBytes;
using Clock = std::chrono::steady_clock;

constexpr int kSections = 8;
constexpr int kKills = 50;
using test::kOlderBackup;

class KillTest : public ::testing::Test {
 protected:
  KillTest() : Temp(Scratch / "tmp"), Mail(Scratch / "Inbox") {
    Sample = test::TSampleMail::Make(Gpg, kSections, 200);
  }

  void Prepare(const std::string& mailBytes) { test::PlaceMailAndOlderBackup(Mail, mailBytes); }

  // Where a run keeps the old content beside the older backup, which it never replaces.
  std::string NewBackup() const { return test::NewBackupName(Mail); }

  // Starts a repair in a child process; returns its pid.
  pid_t StartRepair() {
    pid_t pid = fork();
    if (pid == 0) {
      int code = 1;
      try {
        test::TRecordingDriver d;
        code = test::RepairFile(Mail, Gpg.NewFpr, d).Outcome == TRunOutcome::Done ? 0 : 2;
      } catch (...) {
      }
      _exit(code);
    }
    return pid;
  }

  test::TScratchDir Scratch;
  test::TPrivateTemp Temp;
  test::TGpgTestHome Gpg;
  std::string Mail;
  test::TSampleMail Sample;
};

TEST_F(KillTest, KilledAtRandomMomentsLosesNothing) {
  // How long one whole run takes here, in a child as the killed ones run.
  Prepare(Sample.Bytes);
  Clock::time_point start = Clock::now();
  pid_t pid = StartRepair();
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  const double whole = std::chrono::duration<double>(Clock::now() - start).count();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(Sample.Check(Gpg, ReadBytes(Mail), false), kSections);

  const char* seedText = std::getenv("CM_KILL_SEED");
  const unsigned seed = seedText ? static_cast<unsigned>(std::atoi(seedText)) : 20240101u;
  std::mt19937 random(seed);
  // Half the kills anywhere in the run, half near its end, where the files are replaced.
  std::uniform_real_distribution<double> anywhere(0.0, whole * 1.05);
  std::uniform_real_distribution<double> nearEnd(whole * 0.8, whole * 1.1);

  int keptOld = 0, repaired = 0;
  for (int i = 0; i < kKills; ++i) {
    const double delay = i % 2 ? nearEnd(random) : anywhere(random);
    SCOPED_TRACE("kill " + std::to_string(i) + " after " + std::to_string(delay) + " s, seed " +
                 std::to_string(seed));
    Prepare(Sample.Bytes);
    pid = StartRepair();
    std::this_thread::sleep_for(std::chrono::duration<double>(delay));
    kill(pid, SIGKILL);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);

    const std::string mail = ReadBytes(Mail);
    if (mail == Sample.Bytes) {
      ++keptOld;
    } else {
      ASSERT_EQ(Sample.Check(Gpg, mail, false), kSections)
          << "the mail file is neither the old one nor a complete repair";
      ++repaired;
    }
    // Killed between the replacement and the backup's rename, the old mail file is still
    // under the backup's working name (the next run gives it the backup's name).
    const std::string working = NewBackup() + ".new";
    const bool halfBackup = Exists(working) && ReadBytes(working) == Sample.Bytes;
    EXPECT_EQ(ReadBytes(BackupName(Mail)), kOlderBackup) << "the older backup was replaced";
    if (Exists(NewBackup())) {
      EXPECT_EQ(ReadBytes(NewBackup()), Sample.Bytes) << "the backup is damaged";
    } else {
      EXPECT_TRUE(mail == Sample.Bytes || halfBackup) << "repaired, but no backup";
    }

    // The next run, not killed, repairs what is there; after a replacement it only finishes
    // that and stops, and a repaired file is left as it is. The backup ends as the original
    // whatever was killed.
    test::TRecordingDriver d;
    TRunResult r = test::RepairFile(Mail, Gpg.NewFpr, d);
    if (mail == Sample.Bytes) {
      EXPECT_EQ(r.Outcome, TRunOutcome::Done);
      EXPECT_EQ(r.SectionsReplaced, kSections);
      EXPECT_TRUE(d.Errors.empty()) << d.Errors.front();
    } else if (halfBackup) {
      EXPECT_EQ(r.Outcome, TRunOutcome::NotReplaced);
      ASSERT_EQ(d.Errors.size(), 1u);
      EXPECT_EQ(d.Errors[0].rfind("An interrupted repair of ", 0), 0u) << d.Errors[0];
    } else {
      // Sections a killed run had already repaired are for the new key: kept as they are.
      EXPECT_EQ(r.Outcome, TRunOutcome::Unchanged);
      EXPECT_EQ(r.SectionsUnchanged, kSections);
      EXPECT_TRUE(d.Errors.empty()) << d.Errors.front();
    }
    EXPECT_FALSE(Exists(working));
    // The killed run's lanes: their agents end, their homes go, with the next run.
    EXPECT_EQ(test::AgentsBelow(Scratch.Path()), 0);
    EXPECT_TRUE(Temp.Leftovers().empty());
    EXPECT_EQ(ReadBytes(BackupName(Mail)), kOlderBackup);
    EXPECT_EQ(ReadBytes(NewBackup()), Sample.Bytes);
    // Decrypting every section costs time; check the repaired content now and then.
    if (i % 10 == 9) {
      EXPECT_EQ(Sample.Check(Gpg, ReadBytes(Mail), false), kSections);
    }
  }
  std::printf("%d kills in a run of %.2f s: mail file kept %d, replaced %d; %zu killed runs' "
              "folders left in the temporary folder\n",
              kKills, whole, keptOld, repaired, Temp.Leftovers().size());
  RecordProperty("kept", keptOld);
  RecordProperty("replaced", repaired);
}

}  // namespace
}  // namespace cm
