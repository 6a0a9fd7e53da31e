// End-to-end runs of the repair with the real gpg in a throwaway key ring.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "GpgTestHome.h"
#include "env/UserError.h"
#include "repair/GpgStatus.h"
#include "repair/MailScan.h"
#include "repair/SecretKeys.h"

namespace cm {
namespace {

using test::CrLf;
using test::Exists;
using test::ReadBytes;
using test::SplitLines;
using test::WriteBytes;

class RepairE2e : public ::testing::Test {
 protected:
  // Scratch is declared before Temp, so its folder exists when this runs. Destruction goes the
  // other way round: the key home goes first, then the old environment comes back, then the folder
  // is removed.
  RepairE2e() : Temp(Scratch / "tmp") {}

  // Returns the lines of an armoured section for the old key.
  std::vector<std::string> Section(const std::string& plaintext, const std::string& name = "") {
    return SplitLines(Gpg.Encrypt(plaintext, Gpg.OldFpr, name));
  }

  static std::vector<std::string> Cat(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  }

  struct TParsed {
    std::vector<std::string> Lines;       // every line of the file
    std::vector<std::string> Outside;     // lines outside the sections, "#k" for section k
    std::vector<std::string> Plaintexts;  // decrypted with the new key only
    std::vector<std::string> Names;       // embedded names of the new sections
  };

  // Parses a repaired file; its sections must open with the new key alone, so call it after
  // the run (it drops the old secret key on first use).
  TParsed Parse(const std::string& path) {
    // Done once per test: a second deletion would find no secret key and throw. From here on no
    // section for the old key can be opened.
    if (!OldKeyDropped) Gpg.DeleteSecretKey(Gpg.OldFpr), OldKeyDropped = true;
    TParsed p;
    std::string bytes = ReadBytes(path);
    TMailText t;
    t.Assign(bytes);
    auto index = BuildEncIndex(t, nullptr);
    size_t next = 0;
    for (size_t k = 0; k < index.size(); ++k) {
      for (; next < static_cast<size_t>(index[k].BlkStart); ++next)
        p.Outside.emplace_back(t.Line(next));
      std::string armour;
      for (int32_t j = index[k].BlkStart; j <= index[k].BlkEnd; ++j)
        armour += std::string(t.Line(j)) + "\n";
      auto d = Gpg.Decrypt(armour);
      EXPECT_EQ(d.ExitCode, 0) << "section " << k + 1 << " does not open with the new key";
      p.Plaintexts.push_back(d.Plaintext);
      p.Names.push_back(d.EmbeddedName);
      // The marker keeps a section's place among the other lines without its ciphertext, which
      // differs on every encryption.
      p.Outside.push_back("#" + std::to_string(k + 1));
      next = static_cast<size_t>(index[k].BlkEnd) + 1;
    }
    for (; next < t.Count(); ++next) p.Outside.emplace_back(t.Line(next));
    p.Lines = SplitLines(bytes);
    return p;
  }

  // original is what the mail file must hold now, including mail that arrived during the run. The
  // temp folder must be empty too, since a run that gives up still has to remove its working
  // files.
  void ExpectUntouched(const std::string& original) {
    EXPECT_EQ(ReadBytes(Mail), original);
    EXPECT_FALSE(Exists(WorkingCopyName(Mail)));
    EXPECT_FALSE(Exists(BackupName(Mail)));
    EXPECT_TRUE(Temp.Leftovers().empty());
  }

  // Puts a gpg that logs its calls (and the programs given, as scripts) first on PATH; returns
  // the log's path.
  std::string LogGpgCalls(const std::vector<std::pair<std::string, std::string>>& more = {}) {
    const std::string bin = Scratch / "bin", log = Scratch / "calls";
    std::filesystem::create_directories(bin);
    std::vector<std::pair<std::string, std::string>> programs = more;
    programs.emplace_back("gpg", "#!/bin/sh\necho \"$*\" >> '" + log + "'\nexec " +
                                     test::RealGpg() + " \"$@\"\n");
    for (const auto& [name, script] : programs) test::WriteScript(bin + "/" + name, script);
    PathSet.emplace(test::PathWithFirst(bin));
    return log;
  }

  // The logged gpg calls that decrypt groups of sections, and those of them made in a lane.
  static std::pair<int, int> GroupDecryptions(const std::string& log) {
    int all = 0, inLanes = 0;
    for (const std::string& call : SplitLines(ReadBytes(log))) {
      if (call.find("--decrypt-files") == std::string::npos) continue;
      ++all;
      if (call.find("/lanes/") != std::string::npos) ++inLanes;
    }
    return {all, inLanes};
  }

  // A mail file of n sections for the old key; returns their plaintexts.
  std::vector<std::string> WriteSections(int n, const std::string& recipient = "") {
    std::vector<std::string> lines = {"From - Mon", "head"}, plains;
    for (int k = 0; k < n; ++k) {
      plains.push_back("letter " + std::to_string(k) + "\n");
      const std::string armour = Gpg.Encrypt(plains.back(), recipient.empty() ? Gpg.OldFpr : recipient);
      for (const std::string& l : SplitLines(armour)) lines.push_back(l);
    }
    WriteBytes(Mail, CrLf(lines));
    return plains;
  }

  test::TScratchDir Scratch;
  test::TPrivateTemp Temp;
  test::TGpgTestHome Gpg;
  std::string Mail = Scratch / "Inbox";
  bool OldKeyDropped = false;
  std::optional<test::TPathOverride> PathSet;
};

// Every byte outside the sections reaches the copy as it was, each line with its own line end
// (LF, CR LF, a lone CR, an LF then a CR, none at the end); a new section's lines end as the old
// BEGIN line did.
TEST_F(RepairE2e, TwoSectionsWithTextAroundThem) {
  auto join = [](const std::vector<std::string>& lines, const std::string& eol) {
    std::string out;
    for (const std::string& l : lines) out += l + eol;
    return out;
  };
  const std::string original = "From - Mon\nbefore\r\n" + join(Section("first secret\n"), "\n") +
                               "between\rlone CR\n\r" + join(Section("second secret\n"), "\r\n") +
                               "after\r\nFrom - Tue\nlast";
  WriteBytes(Mail, original);
  test::TRecordingDriver d;
  TRunResult r = test::RepairFile(Mail, Gpg.NewFpr, d);
  EXPECT_EQ(r.Outcome, TRunOutcome::Done);
  EXPECT_EQ(r.SectionsReplaced, 2);
  EXPECT_EQ(d.Statuses,
            (std::vector<std::string>{"Processing section: 1", "Processing section: 2", "Done!"}));
  EXPECT_EQ(d.Progresses, (std::vector<std::pair<int32_t, int32_t>>{{1, 2}, {2, 2}}));
  EXPECT_TRUE(d.Errors.empty());
  EXPECT_EQ(ReadBytes(BackupName(Mail)), original);
  EXPECT_EQ(r.BackupFile, BackupName(Mail));

  const std::string out = ReadBytes(Mail);
  // Cuts each section out, leaves "#" in its place and collects the cut bytes: "ab", a section and
  // "cd" give "ab#cd". Comparing raw bytes shows a changed line end that Parse() would hide by
  // splitting.
  auto outside = [](const std::string& bytes, std::vector<std::string>* sections) {
    const TMailIndex index = ScanMailBytes(bytes);
    std::string rest;
    uint64_t at = 0;
    for (const TSectionSpan& s : index.Sections) {
      rest += bytes.substr(at, s.BeginOffset - at) + "#";
      sections->push_back(bytes.substr(s.BeginOffset, s.EndOffset - s.BeginOffset));
      at = s.EndOffset;
    }
    return rest + bytes.substr(at);
  };
  std::vector<std::string> before, after;
  EXPECT_EQ(outside(out, &after), outside(original, &before));
  ASSERT_EQ(after.size(), 2u);
  // The first section had LF ends and must gain no CR. The second had CR LF, so its CR and LF
  // counts must match.
  EXPECT_EQ(std::count(after[0].begin(), after[0].end(), '\r'), 0) << after[0];
  EXPECT_EQ(std::count(after[1].begin(), after[1].end(), '\n'),
            std::count(after[1].begin(), after[1].end(), '\r'));
  EXPECT_TRUE(after[1].ends_with("-----END PGP MESSAGE-----\r\n"));
  EXPECT_EQ(Parse(Mail).Plaintexts,
            (std::vector<std::string>{"first secret\n", "second secret\n"}));
  EXPECT_FALSE(Exists(WorkingCopyName(Mail)));
  EXPECT_TRUE(Temp.Leftovers().empty());
}

TEST_F(RepairE2e, SectionsOnFirstAndLastLineAndAdjacent) {
  auto lines = Cat({Section("a"), Section("b"), {"mid"}, Section("c")});
  std::string original = CrLf(lines);
  original.resize(original.size() - 2);  // END is the last line, without a line end
  WriteBytes(Mail, original);
  test::TRecordingDriver d;
  EXPECT_EQ(test::RepairFile(Mail, Gpg.NewFpr, d).Outcome, TRunOutcome::Done);
  TParsed p = Parse(Mail);
  // Nothing stands between "#1" and "#2", so the repair added no line between adjacent sections or
  // around the file's ends.
  EXPECT_EQ(p.Outside, (std::vector<std::string>{"#1", "#2", "mid", "#3"}));
  EXPECT_EQ(p.Plaintexts, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(p.Lines.front(), "-----BEGIN PGP MESSAGE-----");
  EXPECT_EQ(p.Lines.back(), "-----END PGP MESSAGE-----");
  EXPECT_TRUE(ReadBytes(Mail).ends_with("\r\n-----END PGP MESSAGE-----"));  // as it was
}

TEST_F(RepairE2e, NoSectionNeverCallsGpg) {
  std::string original = "From - x\nplain text\n";
  WriteBytes(Mail, original);
  test::TPathOverride noGpg(Scratch / "empty-path");
  test::TRecordingDriver d;
  EXPECT_EQ(test::RepairFile(Mail, "", d).Outcome, TRunOutcome::Unchanged);
  ExpectUntouched(original);
  EXPECT_TRUE(d.Errors.empty());
  EXPECT_EQ(d.Statuses, std::vector<std::string>{"No encrypted sections: nothing to do"});
}

TEST_F(RepairE2e, EmbeddedNamesAreKeptOrDropped) {
  // gpg escapes the blank (%20); a device name and a Latin-1 byte (invalid UTF-8 status
  // output) are encrypted from the neutral name instead, without ending the run.
  auto lines = Cat({Section("1", "letter.txt"), Section("2", "my file.txt"),
                    Section("3", "CON.txt"), Section("4", "\xE4rger.txt"), Section("5")});
  WriteBytes(Mail, CrLf(lines));
  // gpg really reports the Latin-1 byte raw, which the strict UTF-8 decoding refuses.
  TMailText before;
  before.Assign(CrLf(lines));
  auto index = BuildEncIndex(before, nullptr);
  std::string fourth;
  for (int32_t j = index[3].BlkStart; j <= index[3].BlkEnd; ++j)
    fourth += std::string(before.Line(j)) + "\n";
  EXPECT_EQ(Gpg.Decrypt(fourth).EmbeddedName, "\xE4rger.txt");
  test::TRecordingDriver d;
  EXPECT_EQ(test::RepairFile(Mail, Gpg.NewFpr, d).Outcome, TRunOutcome::Done);
  EXPECT_TRUE(d.Errors.empty());
  TParsed p = Parse(Mail);
  EXPECT_EQ(p.Plaintexts, (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  // Names come from the status line, where a blank reads as %20; the last section had no name and
  // is expected with the neutral one too.
  EXPECT_EQ(p.Names, (std::vector<std::string>{"letter.txt", "my%20file.txt", "dec.tmp", "dec.tmp",
                                               "dec.tmp"}));
}

// gpg that cannot be started at all is a failure that changes nothing, never "Done!".
TEST_F(RepairE2e, GpgMissingChangesNothing) {
  auto lines = Cat({{"head"}, Section("a"), {"tail"}, Section("b")});
  WriteBytes(Mail, CrLf(lines));
  test::TPathOverride noGpg(Scratch / "empty-path");
  test::TRecordingDriver d;
  TRunResult r = test::RepairFile(Mail, Gpg.NewFpr, d);
  EXPECT_EQ(r.Outcome, TRunOutcome::NotReplaced);
  EXPECT_EQ(d.Errors, std::vector<std::string>{"Error calling GPG!"});
  EXPECT_EQ(d.Statuses.back(), "Nothing was changed");
  ExpectUntouched(CrLf(lines));
}

// A section gpg cannot open stops the run; the message names the section, its mail and why.
TEST_F(RepairE2e, UndecryptableSectionStopsTheRunAndSaysWhy) {
  std::string other = Gpg.MakeKey("Other <other@example.org>");
  auto lines = Cat({{"From - Mon"},
                    Section("ok"),
                    {"From - Tue", "Date: Tue, 2 Jan 2024", "From: Ann <ann@example.org>",
                     "X-Other: y", "Subject: lost \xE4", ""},
                    SplitLines(Gpg.Encrypt("lost", other))});
  Gpg.DeleteSecretKey(other);
  auto keyId = Gpg.Decrypt(CrLf(SplitLines(Gpg.Encrypt("x", other)))).RecipientKeyIds;
  ASSERT_EQ(keyId.size(), 1u);
  std::string original = CrLf(lines);
  WriteBytes(Mail, original);
  test::TRecordingDriver d;
  EXPECT_EQ(test::RepairFile(Mail, Gpg.NewFpr, d).Outcome, TRunOutcome::SectionFailed);
  EXPECT_EQ(d.Errors,
            std::vector<std::string>{
                "Section 2 could not be re-encrypted: no secret key for key ID " + keyId[0] +
                ".\nDate: Tue, 2 Jan 2024\nFrom: Ann <ann@example.org>\nSubject: "
                "lost \\xE4\nThe mail file was left as it is.\n\n" +
                NoSecretKeyText(keyId)});
  ExpectUntouched(original);
  EXPECT_EQ(d.Statuses.back(), "Processing section: 2");
}

TEST_F(RepairE2e, StopBeforeASectionChangesNothing) {
  std::string original = CrLf(Cat({Section("a"), Section("b")}));
  WriteBytes(Mail, original);
  test::TRecordingDriver d;
  d.StopWhen = [&d] { return d.Statuses.size() == 1; };
  EXPECT_EQ(test::RepairFile(Mail, Gpg.NewFpr, d).Outcome, TRunOutcome::Stopped);
  ExpectUntouched(original);
}

TEST_F(RepairE2e, MailThatGrowsDuringTheRunIsNotReplaced) {
  std::string original = CrLf(Cat({{"From - a"}, Section("a")}));
  WriteBytes(Mail, original);
  const std::string arrived = "From - b\r\nnew mail\r\n";
  test::TRecordingDriver d;
  d.OnStatus = [&](const std::string& s) {
    // RepairFile() has scanned the file by now, so this append falls between reading and
    // replacing. Without the test on s a later status would append again.
    if (s == "Processing section: 1") test::AppendBytes(Mail, arrived);
  };
  EXPECT_EQ(test::RepairFile(Mail, Gpg.NewFpr, d).Outcome, TRunOutcome::NotReplaced);
  ASSERT_EQ(d.Errors.size(), 1u);
  EXPECT_EQ(d.Errors[0],
            "The mail file has changed since it was read (new mail may have arrived). It was left "
            "as it is; read it again and repeat the repair.");
  ExpectUntouched(original + arrived);
}

TEST_F(RepairE2e, ProfileInUseIsNotTouched) {
  std::string profile = Scratch / "p.default";
  std::filesystem::create_directories(profile + "/Mail");
  Mail = profile + "/Mail/Inbox";
  std::string original = CrLf(Section("a"));
  WriteBytes(Mail, original);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  // The lock is held by another process because fcntl locks never conflict within the process that
  // owns them.
  pid_t holder = fork();
  if (holder == 0) {
    int fd = open((profile + "/.parentlock").c_str(), O_RDWR | O_CREAT, 0600);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    if (fd < 0 || fcntl(fd, F_SETLK, &fl) != 0) _exit(1);
    (void)!write(ready[1], "x", 1);
    pause();
    _exit(0);
  }
  char c;
  // Blocks until the child reports that it holds the lock, so the run cannot start too early.
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  test::TRecordingDriver d;
  TRunResult r = test::RepairFile(Mail, Gpg.NewFpr, d);
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  EXPECT_EQ(r.Outcome, TRunOutcome::NotReplaced);
  EXPECT_EQ(d.Errors.size(), 1u);
  EXPECT_TRUE(d.Statuses.empty());
  ExpectUntouched(original);
}

TEST_F(RepairE2e, FileSizeLimitPartWayAbandonsCleanly) {
  // 4000 lines of 60 characters plus CR LF make 248000 bytes, well over the 65536 allowed below,
  // so writing a full copy must fail, long after the small section at the top.
  std::vector<std::string> filler(4000, std::string(60, 'x'));
  std::string original = CrLf(Cat({Section("a"), filler}));
  WriteBytes(Mail, original);
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  pid_t child = fork();
  if (child == 0) {
    // By default SIGXFSZ kills the process. Ignored, it lets the write fail with EFBIG, which is
    // the error the test expects to see reported.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {64 * 1024, 64 * 1024};
    // Set in a child, because the lowered limit would otherwise stay with the test process for
    // later tests.
    setrlimit(RLIMIT_FSIZE, &lim);
    std::string text = "no error";
    try {
      test::TRecordingDriver d;
      test::RepairFile(Mail, Gpg.NewFpr, d);
    } catch (const TUserError& e) {
      text = e.Text();
    }
    (void)!write(report[1], text.data(), text.size());
    // _exit skips the fixture's destructors, which would delete the folders and keys the parent
    // still uses.
    _exit(0);
  }
  // With the parent's copy of the write end open, the read loop below would never see the end of
  // the data.
  close(report[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = read(report[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(text, "I/O error " + std::to_string(EFBIG));
  ExpectUntouched(original);
}

TEST_F(RepairE2e, KilledPartWayLeavesTheMailFileIntact) {
  std::string original = CrLf(Cat({{"From - a"}, Section("a"), {"mid"}, Section("b")}));
  WriteBytes(Mail, original);
  // A backup from an earlier run must survive a run that dies before it replaces the mail file.
  WriteBytes(BackupName(Mail), "old backup");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    test::TRecordingDriver d;
    d.OnStatus = [&](const std::string& s) {
      // The child stops inside the hook at section 2, with section 1 behind it, and tells the
      // parent to kill it there. SIGKILL gives it no chance to clean up.
      if (s == "Processing section: 2") {
        (void)!write(ready[1], "x", 1);
        pause();
      }
    };
    test::RepairFile(Mail, Gpg.NewFpr, d);
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(ReadBytes(Mail), original);
  EXPECT_EQ(ReadBytes(BackupName(Mail)), "old backup");
  // The killed run could not remove its working folder; the next run removes it.
  EXPECT_FALSE(Temp.Leftovers().empty());
  test::TRecordingDriver again;
  EXPECT_EQ(test::RepairFile(Mail, Gpg.NewFpr, again).Outcome, TRunOutcome::Done);
  EXPECT_TRUE(Temp.Leftovers().empty());
}

TEST_F(RepairE2e, TwoRunsAtOnceKeepTheirOwnSections) {
  std::string mail2 = Scratch / "Sent";
  // Both files use the same embedded name, so runs sharing a working folder could mix up their
  // plaintexts.
  WriteBytes(Mail, CrLf(Cat({Section("inbox 1", "same.txt"), Section("inbox 2")})));
  WriteBytes(mail2, CrLf(Cat({Section("sent 1", "same.txt"), Section("sent 2")})));
  TRunResult r1, r2;
  std::thread t1([&] {
    test::TRecordingDriver d;
    r1 = test::RepairFile(Mail, Gpg.NewFpr, d);
  });
  std::thread t2([&] {
    test::TRecordingDriver d;
    r2 = test::RepairFile(mail2, Gpg.NewFpr, d);
  });
  t1.join();
  t2.join();
  EXPECT_EQ(r1.Outcome, TRunOutcome::Done);
  EXPECT_EQ(r2.Outcome, TRunOutcome::Done);
  EXPECT_EQ(Parse(Mail).Plaintexts, (std::vector<std::string>{"inbox 1", "inbox 2"}));
  EXPECT_EQ(Parse(mail2).Plaintexts, (std::vector<std::string>{"sent 1", "sent 2"}));
  EXPECT_TRUE(Temp.Leftovers().empty());
}

// Sections side by side, each with its own gpg: the same repair as one after the other, in
// file order, names and all.
TEST_F(RepairE2e, SectionsSideBySideGiveTheSameRepair) {
  std::vector<std::vector<std::string>> parts = {{"From - Mon", "head"}};
  std::vector<std::string> plains, names;
  for (int k = 0; k < 7; ++k) {
    plains.push_back("secret " + std::to_string(k) + "\n");
    // Odd sections have no name and are expected under the neutral one: k = 3 gives "dec.tmp", k =
    // 4 gives "n4.txt".
    names.push_back(k % 2 ? "dec.tmp" : "n" + std::to_string(k) + ".txt");
    parts.push_back(Section(plains.back(), k % 2 ? "" : names.back()));
    parts.push_back({"between " + std::to_string(k)});
  }
  std::vector<std::string> lines;
  for (const auto& p : parts) lines.insert(lines.end(), p.begin(), p.end());
  const std::string original = CrLf(lines);
  WriteBytes(Mail, original);
  test::TRecordingDriver d;
  // Four jobs for seven sections, so some must wait for a free one. Statuses still have to come in
  // file order, whichever gpg ends first.
  TRunResult r = test::RepairFile(Mail, Gpg.NewFpr, d, 0, 4);
  EXPECT_EQ(r.Outcome, TRunOutcome::Done);
  EXPECT_EQ(r.SectionsReplaced, 7);
  std::vector<std::string> statuses;
  for (int k = 1; k <= 7; ++k) statuses.push_back("Processing section: " + std::to_string(k));
  statuses.push_back("Done!");
  EXPECT_EQ(d.Statuses, statuses);
  EXPECT_EQ(ReadBytes(BackupName(Mail)), original);
  TParsed p = Parse(Mail);
  EXPECT_EQ(p.Plaintexts, plains);
  EXPECT_EQ(p.Names, names);
  EXPECT_EQ(p.Outside.front(), "From - Mon");
  EXPECT_EQ(p.Outside.back(), "between 6");
  EXPECT_TRUE(Temp.Leftovers().empty());
}

// One rule for the names a new section embeds, whether sections go one by one or in groups:
// the same mail file comes out of --jobs 1 and of the default with the same names.
TEST_F(RepairE2e, OddNamesAreTheSameWhateverTheJobs) {
  ASSERT_GT(DefaultJobs(), 1) << "the default must group sections for this comparison";
  const struct {
    std::string Embedded, Kept;  // as the sender wrote it; as the new section has it (raw)
  } cases[] = {
      {"first.txt", "first.txt"},  // the first section goes alone: the rest are grouped
      {"DEC.TMP", "DEC.TMP"},
      {"enc.tmp", "dec.tmp"},  // the run's own section file counts as no name
      {"dec.tmp.asc", "dec.tmp.asc"},
      {"my file.txt", "my%20file.txt"},
      {"a%25b.txt", "a%2525b.txt"},
      {"NUL", "dec.tmp"},
      {"dir/x.txt", "x.txt"},
      {"\xE4rger.txt", "dec.tmp"},  // last: its group goes one by one (status not UTF-8)
  };
  std::vector<std::string> lines = {"From - Mon", "head"}, plains, kept;
  for (const auto& c : cases) {
    plains.push_back("about " + c.Embedded + "\n");
    kept.push_back(c.Kept);
    for (const std::string& l : Section(plains.back(), c.Embedded)) lines.push_back(l);
  }
  const std::string original = CrLf(lines);
  // A gpg that logs its calls, to see the groups really encrypt the odd names.
  const std::string bin = Scratch / "bin", log = Scratch / "calls";
  std::filesystem::create_directories(bin);
  test::WriteScript(bin + "/gpg", "#!/bin/sh\necho \"$*\" >> '" + log + "'\nexec " +
                                      test::RealGpg() + " \"$@\"\n");
  test::TPathOverride path(test::PathWithFirst(bin));
  std::vector<std::string> results;
  for (int32_t jobs : {1, 0}) {
    WriteBytes(Mail, original);
    test::TRecordingDriver d;
    EXPECT_EQ(test::RepairFile(Mail, Gpg.NewFpr, d, 0, jobs).Outcome, TRunOutcome::Done);
    EXPECT_TRUE(d.Errors.empty()) << jobs;
    results.push_back(Scratch / ("jobs" + std::to_string(jobs)));
    std::filesystem::copy_file(Mail, results.back());
  }
  std::string groupedNames;
  for (const std::string& call : SplitLines(ReadBytes(log)))
    if (call.find("--encrypt-files") != std::string::npos) groupedNames += call;
  EXPECT_NE(groupedNames.find("p/DEC.TMP"), std::string::npos);
  EXPECT_NE(groupedNames.find("p/dec.tmp.asc"), std::string::npos);
  TParsed one = Parse(results[0]), grouped = Parse(results[1]);
  EXPECT_EQ(one.Plaintexts, plains);
  EXPECT_EQ(grouped.Plaintexts, plains);
  EXPECT_EQ(one.Names, kept);
  EXPECT_EQ(grouped.Names, kept);
}

// A gpg whose multi-file calls report the files' status blocks in reverse order: each block is
// still taken for the file its FILE_START names, so no section gets another's name (plaintexts
// of one size, which the lengths cannot tell apart).
TEST_F(RepairE2e, GroupStatusBlocksBelongToTheFileTheyName) {
  const std::string bin = Scratch / "bin";
  std::filesystem::create_directories(bin);
  test::WriteScript(bin + "/gpg",
                    "#!/bin/sh\necho \"$*\" >> \"$0.log\"\ncase \"$*\" in *-files*) ;; *) exec " +
                        test::RealGpg() + " \"$@\";; esac\nout=$(mktemp)\n" + test::RealGpg() +
                        " \"$@\" > \"$out\"; rc=$?\n"
                        "awk '/FILE_START/ { n++ } { b[n] = b[n] $0 \"\\n\" } "
                        "END { for (i = n; i >= 1; i--) printf \"%s\", b[i] }' \"$out\"\n"
                        "rm -f \"$out\"\nexit $rc\n");
  test::TPathOverride path(test::PathWithFirst(bin));
  std::vector<std::string> lines = {"From - Mon"}, names, plains;
  for (int k = 0; k < 5; ++k) {
    names.push_back("n" + std::to_string(k) + ".txt");
    // Of one size: only the names tell the sections apart.
    plains.push_back("secret " + std::to_string(k) + "\n");
    for (const std::string& l : Section(plains.back(), names.back())) lines.push_back(l);
  }
  WriteBytes(Mail, CrLf(lines));
  test::TRecordingDriver d;
  const TRunResult r = test::RepairFile(Mail, Gpg.NewFpr, d, 0, 2);
  EXPECT_EQ(r.Outcome, TRunOutcome::Done);
  EXPECT_TRUE(d.Errors.empty());
  TParsed p = Parse(Mail);
  EXPECT_EQ(p.Plaintexts, plains);
  EXPECT_EQ(p.Names, names);
  // The groups were proven as they were, not done again one by one.
  const std::vector<std::string> calls = SplitLines(ReadBytes(bin + "/gpg.log"));
  auto count = [&](const char* what) {
    return std::count_if(calls.begin(), calls.end(),
                         [&](const std::string& c) { return c.find(what) != std::string::npos; });
  };
  EXPECT_GE(count("--encrypt-files"), 2);
  // The one single encryption is the probe of added keys: no section went one by one.
  EXPECT_EQ(count(" -e -r "), 1);
  EXPECT_EQ(count("--encrypt-files"), count("--no-use-embedded-filename"));
}

// A gpg.conf that adds a reader to every encryption: the user hears of it before the first
// The recipients the run reads from a new section's own packets are those gpg lists.
TEST_F(RepairE2e, ArmourRecipientsAreThoseGpgLists) {
  const std::string armour =
      Gpg.Gpg({"--armor", "-e", "-r", Gpg.OldFpr, "-r", Gpg.NewFpr}, "two readers\n").Stdout;
  std::vector<std::string> ids;
  ASSERT_TRUE(ArmourRecipients(armour, &ids)) << armour;
  std::vector<std::string> listed = Gpg.Decrypt(armour).RecipientKeyIds;
  std::sort(ids.begin(), ids.end());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(ids, listed);
  EXPECT_EQ(ids.size(), 2u);
}

// section, and the report names every key each new section is encrypted to.
TEST_F(RepairE2e, AKeyThatGpgConfAddsIsReportedBeforeTheFirstSection) {
  const std::string old = Gpg.Gpg({"--with-colons", "--list-keys", Gpg.OldFpr}).Stdout;
  std::string oldSub;  // the encryption subkey's ID: what ENC_TO names
  for (const std::string& l : SplitLines(old)) {
    if (l.rfind("sub:", 0) != 0) continue;
    size_t at = 0;
    for (int field = 0; field < 4; ++field) at = l.find(':', at) + 1;
    oldSub = l.substr(at, 16);  // the fifth field
  }
  ASSERT_EQ(oldSub.size(), 16u);
  WriteBytes(Mail, CrLf(Cat({{"From - Mon"}, Section("a\n"), Section("b\n"), Section("c\n")})));
  const std::string original = ReadBytes(Mail);
  for (int32_t jobs : {1, 2}) {
    WriteBytes(Gpg.Home() + "/gpg.conf", "encrypt-to " + Gpg.OldFpr + "\n");
    WriteBytes(Mail, original);
    test::TRecordingDriver d;
    size_t errorsAtFirstSection = SIZE_MAX;
    d.OnStatus = [&](const std::string&) {
      if (errorsAtFirstSection == SIZE_MAX) errorsAtFirstSection = d.Errors.size();
    };
    const TRunResult r = test::RepairFile(Mail, Gpg.NewFpr, d, 0, jobs);
    EXPECT_EQ(r.Outcome, TRunOutcome::Done) << jobs;
    const std::vector<std::string> warning = {
        "gpg also encrypts for " + oldSub +
        " (set in gpg.conf): that key will open the new sections."};
    EXPECT_EQ(d.Errors, warning) << jobs;
    EXPECT_EQ(errorsAtFirstSection, 1u) << jobs;
    ASSERT_EQ(r.Sections.size(), 3u);
    for (const TSectionReport& s : r.Sections) {
      EXPECT_EQ(s.NewKeyIds.size(), 2u) << jobs;
      EXPECT_NE(std::find(s.NewKeyIds.begin(), s.NewKeyIds.end(), oldSub), s.NewKeyIds.end());
    }
  }
  std::filesystem::remove(Gpg.Home() + "/gpg.conf");
  EXPECT_EQ(Parse(Mail).Plaintexts, (std::vector<std::string>{"a\n", "b\n", "c\n"}));
}

// A secret key with a passphrase, asked for through the agent's pinentry (here a script that
// answers and counts): one prompt for every section, however many gpg calls wait for the key at
// once.
TEST_F(RepairE2e, PassphraseIsAskedOnceForSectionsSideBySide) {
  const std::string asked = Scratch / "asked";
  const std::string locked = Gpg.MakeKey("Locked <locked@example.org>", "pass phrase");
  Gpg.UsePinentry(test::AnsweringPinentry("pass phrase", asked));  // nothing cached

  const std::vector<std::string> plains = WriteSections(12, locked);
  const std::string log = LogGpgCalls();
  test::TRecordingDriver d;
  TRunResult r = test::RepairFile(Mail, Gpg.NewFpr, d, 0, 4);
  EXPECT_EQ(r.Outcome, TRunOutcome::Done);
  EXPECT_EQ(r.SectionsReplaced, 12);
  EXPECT_EQ(ReadBytes(asked), "x\n");
  // The lanes' agents would each ask again: such a key stays with the user's own agent.
  const auto [groups, inLanes] = GroupDecryptions(log);
  EXPECT_GT(groups, 1);
  EXPECT_EQ(inLanes, 0);
  EXPECT_TRUE(r.Notes.empty());
  EXPECT_EQ(Parse(Mail).Plaintexts, plains);
}

// Groups side by side decrypt in lanes, each with a gpg-agent of its own in a home of links to
// the user's (no secret key is copied there); the agents end with the run, and nothing of the
// lanes is left.
TEST_F(RepairE2e, LanesDecryptThroughAgentsOfTheirOwnAndLeaveNothing) {
  const std::vector<std::string> plains = WriteSections(12);
  const std::string log = LogGpgCalls();
  test::TRecordingDriver d;
  std::vector<std::string> laneFiles;
  d.OnEvents = [&] {
    if (!laneFiles.empty()) return;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(Scratch / "tmp", ec))
      if (e.path().parent_path().parent_path().filename() == "lanes")
        laneFiles.push_back(e.path().filename().string() + (e.is_symlink() ? " link" : " file"));
  };
  const TRunResult r = test::RepairFile(Mail, Gpg.NewFpr, d, 0, 4);
  EXPECT_EQ(r.Outcome, TRunOutcome::Done);
  EXPECT_EQ(r.SectionsReplaced, 12);
  EXPECT_TRUE(d.Errors.empty());
  EXPECT_TRUE(r.Notes.empty());
  const auto [groups, inLanes] = GroupDecryptions(log);
  EXPECT_EQ(inLanes, groups - 1) << "all but the first section's group decrypt in lanes";
  EXPECT_GE(inLanes, 3);
  for (const std::string& f : laneFiles)
    EXPECT_TRUE(f.ends_with(" link") || f.rfind("S.", 0) == 0 || f.rfind("random_seed", 0) == 0) << f;
  EXPECT_NE(std::find(laneFiles.begin(), laneFiles.end(), "private-keys-v1.d link"),
            laneFiles.end());
  EXPECT_EQ(test::AgentsBelow(Scratch.Path()), 0);
  EXPECT_TRUE(Temp.Leftovers().empty());
  EXPECT_EQ(Parse(Mail).Plaintexts, plains);
}

// A GnuPG home named by a relative path or through a link: gpgconf gives the lanes its full
// path, and every group (lanes, and the user's own home for the first) finds the keys from its
// own working folder.
TEST_F(RepairE2e, LanesFindAHomeNamedRelativelyOrThroughALink) {
  const std::filesystem::path home = Gpg.Home(), cwd = std::filesystem::current_path();
  std::filesystem::create_directory_symlink(home, Scratch / "g");
  const std::string kinds[] = {"relative", "link"};
  std::vector<std::string> plains;
  for (const std::string& kind : kinds) {
    SCOPED_TRACE(kind);
    plains = WriteSections(6);
    std::filesystem::remove(Scratch / "calls");
    std::filesystem::remove(BackupName(Mail));
    if (kind == "relative") {
      std::filesystem::current_path(home.parent_path());
      setenv("GNUPGHOME", home.filename().c_str(), 1);
    } else {
      setenv("GNUPGHOME", (Scratch / "g").c_str(), 1);
    }
    const std::string log = LogGpgCalls();
    test::TRecordingDriver d;
    const TRunResult r = test::RepairFile(Mail, Gpg.NewFpr, d, 0, 3);
    std::filesystem::current_path(cwd);
    setenv("GNUPGHOME", home.c_str(), 1);
    PathSet.reset();
    EXPECT_EQ(r.Outcome, TRunOutcome::Done);
    EXPECT_EQ(r.SectionsReplaced, 6);
    EXPECT_TRUE(r.Notes.empty()) << r.Notes.front();
    const auto [groups, inLanes] = GroupDecryptions(log);
    EXPECT_EQ(inLanes, groups - 1);
    EXPECT_GE(inLanes, 2);
    EXPECT_EQ(test::AgentsBelow(Scratch.Path()), 0);
  }
  EXPECT_EQ(Parse(Mail).Plaintexts, plains);
}

// Lanes that cannot be set up: the sections go through the user's own agent, the repair is the
// same, and the user is told why it was slower.
TEST_F(RepairE2e, LanesThatCannotBeSetUpLeaveTheSectionsToTheUsersAgentAndSaySo) {
  const std::string real = std::filesystem::path(test::RealGpg()).parent_path() / "gpgconf";
  const struct {
    std::string Script, Reason;
  } cases[] = {
      {"#!/bin/sh\nexit 1\n", "gpgconf did not name the GnuPG home"},
      {"#!/bin/sh\ncase \"$*\" in *--launch*) exit 1;; esac\nexec " + real + " \"$@\"\n",
       "gpg-agent did not start (exit code 1)"},
  };
  std::vector<std::string> plains;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Reason);
    plains = WriteSections(6);
    std::filesystem::remove(Scratch / "calls");
    std::filesystem::remove(BackupName(Mail));
    const std::string log = LogGpgCalls({{"gpgconf", c.Script}});
    test::TRecordingDriver d;
    const TRunResult r = test::RepairFile(Mail, Gpg.NewFpr, d, 0, 3);
    EXPECT_EQ(r.Outcome, TRunOutcome::Done);
    EXPECT_EQ(r.SectionsReplaced, 6);
    ASSERT_EQ(r.Notes.size(), 1u);
    EXPECT_NE(r.Notes[0].find(c.Reason), std::string::npos) << r.Notes[0];
    EXPECT_EQ(GroupDecryptions(log).second, 0);
    EXPECT_EQ(test::AgentsBelow(Scratch.Path()), 0);
    EXPECT_TRUE(Temp.Leftovers().empty());
    PathSet.reset();
  }
  EXPECT_EQ(Parse(Mail).Plaintexts, plains);
}

// A gpg.conf that tells gpg to write each plaintext under its embedded name: the plaintexts
// still go only where the run puts them, never into the program's working folder.
TEST_F(RepairE2e, EmbeddedNamesInGpgConfWriteNoPlaintextOutside) {
  WriteBytes(Gpg.Home() + "/gpg.conf", "use-embedded-filename\n");
  const std::string cwd = Scratch / "cwd";
  std::filesystem::create_directories(cwd);
  const auto old = std::filesystem::current_path();
  // The working folder belongs to the whole process and gpg children inherit it, so a file written
  // under an embedded name would land here.
  std::filesystem::current_path(cwd);
  WriteBytes(
      Mail,
      CrLf(Cat(
          {{"From - Mon"}, Section("one\n", "one.txt"), {"mid"}, Section("two\n", "two.txt")})));
  test::TRecordingDriver d;
  const TRunResult r = test::RepairFile(Mail, Gpg.NewFpr, d, 0, 2);
  std::filesystem::current_path(old);
  EXPECT_EQ(r.Outcome, TRunOutcome::Done);
  EXPECT_TRUE(std::filesystem::is_empty(cwd));
  EXPECT_TRUE(Temp.Leftovers().empty());
  // Parse() decrypts in the same home, so the option goes first to keep it out of the test's own
  // gpg calls.
  std::filesystem::remove(Gpg.Home() + "/gpg.conf");
  EXPECT_EQ(Parse(Mail).Plaintexts, (std::vector<std::string>{"one\n", "two\n"}));
}

// A recipient key that was imported but neither signed nor given ownertrust: gpg would fail at
// its question at the first section, so the run refuses before any section and says how to
// trust the key. Signed locally, or with gpg.conf's "trust-model always", the run repairs.
TEST_F(RepairE2e, AnUntrustedRecipientIsRefusedBeforeAnySection) {
  const std::string fpr = Gpg.MakeKey("Ann <ann@example.org>");
  const std::string pub = Gpg.Gpg({"--armor", "--export", fpr}).Stdout;
  ASSERT_EQ(Gpg.Gpg({"--yes", "--delete-secret-and-public-key", fpr}).ExitCode, 0);
  ASSERT_EQ(Gpg.Gpg({"--import"}, pub).ExitCode, 0);
  WriteSections(2);
  const std::string original = ReadBytes(Mail);
  const std::string log = LogGpgCalls();
  for (const std::string& userId : {std::string("ann@example.org"), fpr}) {
    test::TRecordingDriver d;
    const TRunResult r = test::RepairFile(Mail, userId, d);
    EXPECT_EQ(r.Outcome, TRunOutcome::NotReplaced) << userId;
    const std::vector<std::string> refusal = {
        "The key " + fpr.substr(24) +
        " Ann <ann@example.org> is not trusted by your GnuPG: gpg will not encrypt for it "
        "without asking. If it is your own new key, give it ultimate trust: gpg --edit-key " +
        fpr + " trust (5), or sign it: gpg --lsign-key " + fpr + ". Nothing was changed."};
    EXPECT_EQ(d.Errors, refusal) << userId;
    ExpectUntouched(original);
  }
  EXPECT_EQ(ReadBytes(log).find(" -d "), std::string::npos) << "no section was decrypted";

  const struct {
    const char* Name;
    std::function<void()> Trust;
  } cases[] = {
      {"gpg.conf trusts every key",
       [&] { WriteBytes(Gpg.Home() + "/gpg.conf", "trust-model always\n"); }},
      {"the key is signed locally",
       [&] {
         std::filesystem::remove(Gpg.Home() + "/gpg.conf");
         ASSERT_EQ(Gpg.Gpg({"--yes", "--lsign-key", fpr}).ExitCode, 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    c.Trust();
    WriteBytes(Mail, original);
    std::filesystem::remove(BackupName(Mail));
    test::TRecordingDriver d;
    const TRunResult r = test::RepairFile(Mail, "ann@example.org", d);
    EXPECT_EQ(r.Outcome, TRunOutcome::Done);
    EXPECT_TRUE(d.Errors.empty());
    EXPECT_EQ(r.SectionsReplaced, 2);
  }
}

// A maildir: each message with a section repaired in place through tmp/, the old one in the
// hidden folder beside the maildir; a backup folder that is a link is never written through.
TEST_F(RepairE2e, MaildirMessagesAreRepairedOneByOneAndBackedUpBesideIt) {
  const std::string maildir = Scratch / "Drafts";
  for (const char* sub : {"cur", "new", "tmp"})
    std::filesystem::create_directories(maildir + "/" + sub);
  const std::string one = CrLf(Cat({{"Subject: one", ""}, Section("one\n")}));
  const std::string plain = "Subject: plain\r\n\r\nno section\r\n";
  WriteBytes(maildir + "/cur/1:2,S", one);
  WriteBytes(maildir + "/new/2", plain);
  const std::string elsewhere = Scratch / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  // The backup folder's name is taken by a link to elsewhere, so following it would put old
  // messages outside the expected place.
  std::filesystem::create_directory_symlink(elsewhere, Scratch / ".Drafts.bak");
  test::TRecordingDriver d;
  TRunInput input;
  input.MailFile = maildir;
  input.UserId = Gpg.NewFpr;
  EXPECT_THROW(RepairMaildir(input, d), TUserError);
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
  // The refusal must come before the message is replaced, or its old text would exist nowhere.
  EXPECT_EQ(ReadBytes(maildir + "/cur/1:2,S"), one);

  // remove deletes the link itself, not the folder behind it, so the same input can now succeed.
  std::filesystem::remove(Scratch / ".Drafts.bak");
  const TRunResult r = RepairMaildir(input, d);
  EXPECT_EQ(r.Outcome, TRunOutcome::Done);
  EXPECT_EQ(r.SectionsReplaced, 1);
  EXPECT_EQ(r.BackupFile, Scratch / ".Drafts.bak");
  ASSERT_EQ(r.Sections.size(), 1u);
  EXPECT_EQ(r.Sections[0].File, "cur/1:2,S");
  EXPECT_EQ(ReadBytes(Scratch / ".Drafts.bak/cur/1:2,S"), one);
  EXPECT_FALSE(Exists(Scratch / ".Drafts.bak/new/2")) << "nothing to change, no backup";
  EXPECT_EQ(ReadBytes(maildir + "/new/2"), plain);
  // An empty tmp/ shows that the new message was moved out of it, with nothing half written left
  // behind.
  EXPECT_TRUE(std::filesystem::is_empty(maildir + "/tmp"));
  EXPECT_EQ(Parse(maildir + "/cur/1:2,S").Plaintexts, std::vector<std::string>{"one\n"});
}

}  // namespace
}  // namespace cm
