// Tests of cryptmend-cli as a user runs it: its output, its exit statuses and what it leaves
// on disk. gpg is either kept off PATH (the run must report it) or real with throwaway keys.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "CliProcess.h"
#include "GpgTestHome.h"
#include "ProcFs.h"
#include "ProcessFacts.h"

namespace fs = std::filesystem;

namespace cm::test {
namespace {

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A fake armour: enough for the scan, and gpg is never reached with it in these tests.
// What a repair that replaced sections says last: what the user does next.
const std::string kNextSteps =
    "Next: Thunderbird reads the folder again by itself. To check a mail, open it in "
    "Thunderbird. Once the mails open with the new key, the old file can be deleted.\n";

const std::string kSection =
    "-----BEGIN PGP MESSAGE-----\n\nhF4DAAAAAAAAAAASAQdAbm90IGEgcmVhbCBtZXNzYWdl\n=abcd\n"
    "-----END PGP MESSAGE-----\n";

// A fresh folder per test that also serves as TMPDIR, so the run's working folder is visible.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(Dir / "nogpg");
    fs::create_directory(Dir / "tmp");
  }

  // The environment of every run: a private TMPDIR and, unless withGpg, no gpg on PATH.
  TEnvChanges Env(bool withGpg) const {
    TEnvChanges env{
        {"TMPDIR", (Dir / "tmp").string()}, {"XDG_RUNTIME_DIR", std::nullopt}, {"LC_ALL", "C"}};
    if (!withGpg) env["PATH"] = (Dir / "nogpg").string();
    return env;
  }

  TProcResult Cli(const std::vector<std::string>& args, bool withGpg = false) {
    std::vector<std::string> argv{"cryptmend-cli"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(CliPath(), argv, Env(withGpg));
  }

  // Runs the CLI from a shell that first runs prefix (a redirection is put after the program).
  TProcResult ShellCli(const std::string& prefix, const std::vector<std::string>& args,
                       const std::string& redirect = "") {
    std::vector<std::string> argv{"sh", "-c", prefix + "; exec \"$0\" \"$@\" " + redirect,
                                  CliPath().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess("/bin/sh", argv, Env(false));
  }

  // Lists whatever a run left in its temporary folder (it must leave nothing).
  std::vector<std::string> LeftInTemp() const {
    std::vector<std::string> left;
    if (!fs::exists(Dir / "tmp")) return left;
    for (const auto& e : fs::recursive_directory_iterator(Dir / "tmp")) {
      if (!e.is_directory()) left.push_back(e.path().string());
    }
    return left;
  }

  TScratchDir Scratch{"cmcli-"};
  fs::path Dir = Scratch.Path();
};

TEST_F(CliTest, ScanPrintsExactlyTheTwoCounts) {
  struct TCase {
    const char* Name;
    std::string Bytes;
    const char* Out;
  };
  const std::vector<TCase> cases = {
      {"empty file", "", "Total number of mails: 0\nNumber of encrypted sections: 0\n"},
      {"three mails, two sections, one unterminated",
       "From - Mon\nhi\n" + kSection + "From - Tue\r\n" + kSection +
           "\rFrom - Wed\n"
           "-----BEGIN PGP MESSAGE-----\nno end\n",
       "Total number of mails: 3\nNumber of encrypted sections: 2\n"},
      {"BOM then separator, CR LF",
       "\xEF\xBB\xBF"
       "From - x\r\nbody\r\n",
       "Total number of mails: 1\nNumber of encrypted sections: 0\n"},
  };
  fs::create_directory(Dir / "tmp");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    WriteBytes(Dir / "Inbox", c.Bytes);
    TProcResult r = Cli({"scan", (Dir / "Inbox").string()});
    EXPECT_EQ(r.Exit, 0);
    EXPECT_EQ(r.Out, c.Out);
    EXPECT_EQ(r.Err, "");
    EXPECT_EQ(ReadBytes(Dir / "Inbox"), c.Bytes) << "a scan changes nothing";
  }
  EXPECT_FALSE(fs::exists(Dir / ".Inbox.tmp"));
  EXPECT_FALSE(fs::exists(Dir / ".Inbox.bak"));
}

const std::string kGpgMissing =
    "gpg was not found or could not be started. Install GnuPG: on Debian and Ubuntu with \"sudo "
    "apt install gnupg\", on Fedora with \"sudo dnf install gnupg2\", on Windows with Gpg4win "
    "(it puts gpg.exe on the PATH) or with this program's installer and its GnuPG component. Then "
    "start this again.\n";

TEST_F(CliTest, ExitStatuses) {
  const std::string plain = "From - Mon\nno section here\nlast line without end";
  const std::string withSection = "From - Mon\nbefore\n" + kSection + "after\n";
  struct TCase {
    const char* Name;
    std::vector<std::string> Args;  // "@" stands for the test's mail file
    const std::string* Content;     // nullptr: no mail file
    int Exit;
    std::string ErrHas;
    std::string OutIs;
  };
  // In ErrHas too, "@" stands for the mail file and "{dir}" for the test's folder.
  const std::vector<TCase> cases = {
      {"version, with the gpg in use",
       {"--version"},
       nullptr,
       0,
       "",
       "cryptmend-cli 1.0.0\ngpg in use: none, neither on the PATH nor beside this program\n"},
      {"no command", {}, nullptr, 2, "", ""},
      {"unknown command",
       {"mend", "@"},
       &plain,
       2,
       "Unknown command \"mend\". Commands: scan, repair, check, profiles, import-key\n",
       ""},
      {"repair without user ID", {"repair", "@"}, &plain, 2, "user-id", ""},
      {"scan without file", {"scan"}, nullptr, 2, "FILE", ""},
      {"quiet and verbose",
       {"check", "-q", "-v", "@"},
       &plain,
       2,
       "--quiet excludes --verbose",
       ""},
      {"scan of a missing file", {"scan", "@"}, nullptr, 1, "File not found! @\n", ""},
      {"repair of a missing file",
       {"repair", "@", "-u", "x"},
       nullptr,
       1,
       "File not found! @\n",
       ""},
      {"check of a missing file", {"check", "@"}, nullptr, 1, "File not found! @\n", ""},
      {"scan of a folder", {"scan", "{dir}"}, nullptr, 1, "File not found! {dir}\n", ""},
      {"repair of a folder",
       {"repair", "{dir}", "-u", "x"},
       nullptr,
       1,
       "\"{dir}\" is a folder. To repair every mail file of a Thunderbird profile, give "
       "--profile {dir}.\n",
       ""},
      {"check of a folder",
       {"check", "{dir}"},
       nullptr,
       1,
       "\"{dir}\" is a folder. To check every mail file of a Thunderbird profile, give "
       "--profile {dir}.\n",
       ""},
      {"no section: nothing to do, gpg never needed",
       {"repair", "@", "--user-id", "x"},
       &plain,
       0,
       "No encrypted sections: nothing to do\n",
       ""},
      {"gpg missing from PATH: nothing changed",
       {"repair", "@", "-u", ""},
       &withSection,
       1,
       "Processing section: 1\nError calling GPG!\n" + kGpgMissing + "Nothing was changed\n",
       ""},
      {"import-key with gpg missing from PATH", {"import-key", "@"}, &plain, 1, kGpgMissing, ""},
  };
  const fs::path mail = Dir / "Inbox";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove_all(Dir / "tmp");
    fs::create_directory(Dir / "tmp");
    for (const std::string& name :
         {mail.string(), WorkingCopyName(mail.string()), BackupName(mail.string())})
      fs::remove(name);
    if (c.Content) WriteBytes(mail, *c.Content);
    std::vector<std::string> args;
    for (const auto& a : c.Args) {
      args.push_back(a == "@" ? mail.string() : a == "{dir}" ? Dir.string() : a);
    }
    std::string errHas = c.ErrHas;
    for (const auto& [mark, text] : {std::pair{"{dir}", Dir.string()}, {"@", mail.string()}})
      for (size_t at; (at = errHas.find(mark)) != std::string::npos;)
        errHas.replace(at, std::string_view(mark).size(), text);
    TProcResult r = Cli(args);
    EXPECT_EQ(r.Exit, c.Exit) << r.Err;
    EXPECT_NE(r.Err.find(errHas), std::string::npos) << r.Err;
    if (c.Exit != 2) {
      EXPECT_EQ(r.Out, c.OutIs);
    }
    EXPECT_FALSE(fs::exists(WorkingCopyName(mail.string())));
    EXPECT_EQ(LeftInTemp(), std::vector<std::string>{});
    // None of these replaces a section: the mail file stays as it is, and no backup is made.
    if (c.Content) {
      EXPECT_EQ(ReadBytes(mail), *c.Content);
      EXPECT_FALSE(fs::exists(BackupName(mail.string())));
    } else {
      EXPECT_FALSE(fs::exists(mail));
    }
  }
}

// A report path that is, or leads to, a file the run reads or writes is refused before the run:
// nothing is made, nothing changed. The mail file opens with "{", so only the run's own names,
// not the look of the file, can keep the report off it.
TEST_F(CliTest, ReportNeverGoesToAFileTheRunTouches) {
  const std::string content = "{ not a report\nFrom - Mon\nno section\n";
  const fs::path mail = Dir / "Inbox";
  const std::string m = mail.string();
  fs::create_directories(Dir / "md" / "cur");
  fs::create_directories(Dir / "md" / "new");
  fs::create_directories(Dir / "md" / "tmp");
  WriteBytes(Dir / "Other", "From - Tue\n");
  struct TCase {
    const char* Name;
    std::string Report;
    std::string Link;  // made as a symbolic link to Report ("hard:" a hard link) and used
    std::vector<std::string> Files;
  };
  const std::vector<TCase> cases = {
      {"the backup a first repair makes", BackupName(m), "", {m}},
      {"the copy", WorkingCopyName(m), "", {m}},
      {"the backup's working name", BackupName(m) + ".new", "", {m}},
      {"the mail file through ..", (Dir / "x" / ".." / "Inbox").string(), "", {m}},
      {"a link to the backup that is not there yet", BackupName(m), "r.json", {m}},
      {"a hard link to the mail file", m, "hard:r.json", {m}},
      {"the second file's backup",
       BackupName((Dir / "Other").string()),
       "",
       {m, (Dir / "Other").string()}},
      {"a file in the maildir",
       (Dir / "md" / "cur" / "r.json").string(),
       "",
       {(Dir / "md").string()}},
      {"the maildir's backup folder",
       MaildirBackupFolder((Dir / "md").string()) + "/r.json",
       "",
       {(Dir / "md").string()}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    WriteBytes(mail, content);
    for (const std::string& name : {BackupName(m), std::string((Dir / "r.json").string())})
      fs::remove(name);
    std::string report = c.Report;
    if (c.Link.rfind("hard:", 0) == 0) {
      report = (Dir / c.Link.substr(5)).string();
      fs::create_hard_link(c.Report, report);
    } else if (!c.Link.empty()) {
      report = (Dir / c.Link).string();
      fs::create_symlink(c.Report, report);
    }
    std::vector<std::string> args = {"repair", "-u", "x", "--report", report};
    args.insert(args.end(), c.Files.begin(), c.Files.end());
    TProcResult r = Cli(args);
    EXPECT_EQ(r.Exit, 1) << r.Err;
    EXPECT_TRUE(Has(r.Err, "The report cannot go to \"" + report + "\"")) << r.Err;
    EXPECT_FALSE(Has(r.Err, "Done!")) << r.Err;
    EXPECT_EQ(ReadBytes(mail), content);
    EXPECT_FALSE(fs::exists(BackupName(m)));
    EXPECT_FALSE(fs::exists(BackupName((Dir / "Other").string())));
    EXPECT_FALSE(fs::exists(MaildirBackupFolder((Dir / "md").string())));
    fs::remove(Dir / "r.json");
  }
}

// stdout on a full disk, and a report that cannot be written, fail the command with the
// system's reason; the checks and scans themselves ran.
TEST_F(CliTest, FailedWritesOfTheOutputFailTheCommand) {
  const fs::path mail = Dir / "Inbox";
  WriteBytes(mail, "From - Mon\nno section\n");
  const std::string m = mail.string(), other = (Dir / "Other").string();
  WriteBytes(other, "From - Tue\n");
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"scan", m}, {"check", m}, {"check", "--json", m}, {"check", "--json", m, other}}) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    TProcResult r = ShellCli(":", args, "> /dev/full");
    EXPECT_EQ(r.Exit, 1) << r.Err;
    EXPECT_TRUE(Has(r.Err, "Cannot write to the standard output: No space left on device."))
        << r.Err;
  }
  // No file of any size may be written: the report fails, and says so with its name. (A
  // report named /dev/full is refused before the run: it is no report of ours.)
  const std::string report = (Dir / "r.json").string();
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"check", m, "--report", report}, {"check", m, other, "--report", report}}) {
    SCOPED_TRACE(args.size());
    TProcResult r = ShellCli("trap '' XFSZ; ulimit -f 0", args);
    EXPECT_EQ(r.Exit, 1) << r.Err;
    EXPECT_TRUE(Has(r.Err, "Cannot write the report \"" + report + "\": File too large.")) << r.Err;
    EXPECT_FALSE(fs::exists(report)) << "no part of a report is left";
  }
}

// Names the file system cannot take are reported as too long, with the path, never as
// something in the way or a missing file.
TEST_F(CliTest, TooLongNamesSaySo) {
  const fs::path mail = Dir / std::string(250, 'm');
  WriteBytes(mail, "From - Mon\n" + kSection);
  TProcResult r = Cli({"repair", "-u", "x", mail.string()});
  EXPECT_EQ(r.Exit, 1) << r.Err;
  EXPECT_TRUE(Has(r.Err, "\"" + BackupName(mail.string()) +
                             ".new\" cannot be made: its name is "
                             "too long for the file system."))
      << r.Err;
  EXPECT_FALSE(Has(r.Err, "in the way")) << r.Err;
  EXPECT_FALSE(fs::exists(BackupName(mail.string())));

  std::string longPath = Dir.string();
  while (longPath.size() < 4462) longPath += "/" + std::string(40, 'd');
  r = Cli({"scan", longPath});
  EXPECT_EQ(r.Exit, 1);
  EXPECT_EQ(r.Err, "Cannot open file \"" + longPath + "\". File name too long\n");
}

TEST_F(CliTest, OutOfRangeNumbersNameTheRangeInWords) {
  WriteBytes(Dir / "Inbox", "From - Mon\n");
  const std::string m = (Dir / "Inbox").string();
  const std::string timeout =
      "--gpg-timeout: a number of seconds from 0 (wait for ever) to 86400\n";
  const std::string jobs = "--jobs: a number of groups from 1 to 64\n";
  const struct {
    std::vector<std::string> Args;
    std::string Err;
  } cases[] = {
      {{"check", "--gpg-timeout", "-5", m}, timeout},
      {{"check", "--gpg-timeout", "86401", m}, timeout},
      {{"repair", "-u", "x", "--gpg-timeout", "ten", m}, timeout},
      {{"repair", "-u", "x", "--jobs", "0", m}, jobs},
      {{"repair", "-u", "x", "--jobs", "2.5", m}, jobs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Args[c.Args.size() - 2]);
    TProcResult r = Cli(c.Args);
    EXPECT_EQ(r.Exit, 2);
    EXPECT_EQ(r.Err.substr(0, r.Err.find('\n') + 1), c.Err);
  }
  EXPECT_EQ(Cli({"check", "--gpg-timeout", "86400", m}).Exit, 0);
}

// The CLI with the real gpg in a throwaway GnuPG home that holds an "old" and a "new" key.
class CliGpgTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    Gpg = std::make_unique<TGpgTestHome>();
  }
  void TearDown() override {
    Gpg.reset();
    CliTest::TearDown();
  }

  std::string OldArmour(const std::string& plain, const std::string& name) {
    return Gpg->Encrypt(plain, Gpg->OldFpr, name);
  }

  TEnvChanges GpgEnv() const {
    TEnvChanges env = Env(true);
    env["GNUPGHOME"] = Gpg->Home();
    env["GPG_TTY"] = std::nullopt;
    return env;
  }

  std::unique_ptr<TGpgTestHome> Gpg;
};

// An I/O error of the run names the file it hit and the system's reason.
TEST_F(CliGpgTest, RunIoErrorNamesItsFile) {
  const fs::path mail = Dir / "Inbox";
  WriteBytes(mail, "From - Mon\n" + std::string(64 * 1024, 'x') + "\n" + OldArmour("s\n", ""));
  std::vector<std::string> argv{"sh",
                                "-c",
                                "trap '' XFSZ; ulimit -f 8; exec \"$0\" \"$@\"",
                                CliPath().string(),
                                "repair",
                                "-u",
                                "new@example.org",
                                mail.string()};
  TProcResult r = RunProcess("/bin/sh", argv, GpgEnv());
  EXPECT_EQ(r.Exit, 1) << r.Err;
  EXPECT_TRUE(Has(r.Err, "I/O error " + std::to_string(EFBIG) + " while writing \"" +
                             WorkingCopyName(mail.string()) + "\": File too large"))
      << r.Err;
  EXPECT_FALSE(fs::exists(BackupName(mail.string())));
}

TEST_F(CliGpgTest, RepairReencryptsEverySectionForTheNewKey) {
  const std::vector<std::pair<std::string, std::string>> plain = {{"Meet at noon.\n", "letter.txt"},
                                                                  {"No name inside.\n", ""}};
  const std::string before = "From - Mon\nSubject: one\n\nbefore\n";
  const std::string between = "between\n\nFrom - Tue\n";
  const std::string after = "after\n";
  const std::string original = before + OldArmour(plain[0].first, plain[0].second) + between +
                               OldArmour(plain[1].first, plain[1].second) + after;
  ASSERT_EQ(LfSections(original).size(), 2u);
  const fs::path mail = Dir / "Inbox";
  WriteBytes(mail, original);

  TProcResult r = RunProcess(
      CliPath(), {"cryptmend-cli", "repair", mail.string(), "-u", "new@example.org"}, GpgEnv());
  ASSERT_EQ(r.Exit, 0) << r.Err;
  // The key the user ID names first, the summary last.
  EXPECT_EQ(r.Err, "Encrypting for " + Gpg->NewFpr.substr(24) +
                       "  New <new@example.org>  (expires never)\nProcessing section: 1\n"
                       "Processing section: 2\nDone!\nThe old mail file is kept as \"" +
                       (Dir / ".Inbox.bak").string() + "\".\nReplaced: 2.\n" + kNextSteps);
  EXPECT_EQ(r.Out, "") << "gpg printed nothing for the viewer";
  EXPECT_EQ(ReadBytes(BackupName(mail.string())), original);
  EXPECT_FALSE(fs::exists(WorkingCopyName(mail.string())));
  EXPECT_EQ(LeftInTemp(), std::vector<std::string>{});

  // The text around the sections is kept byte for byte; the new sections open with the new key
  // alone, to the same plaintext, under the same embedded name.
  const std::string repaired = ReadBytes(mail);
  std::vector<std::string> sections = LfSections(repaired);
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_EQ(repaired.substr(0, before.size()), before);
  EXPECT_NE(repaired.find("-----END PGP MESSAGE-----\n" + between + "-----BEGIN"),
            std::string::npos);
  EXPECT_TRUE(repaired.ends_with("-----END PGP MESSAGE-----\n" + after));
  EXPECT_EQ(repaired.find('\r'), std::string::npos);
  Gpg->DeleteSecretKey(Gpg->OldFpr);
  for (size_t i = 0; i < sections.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(original.find(sections[i]), std::string::npos) << "not re-encrypted";
    TGpgTestHome::TDecrypted d = Gpg->Decrypt(sections[i]);
    ASSERT_EQ(d.ExitCode, 0) << "the new key alone must open it";
    EXPECT_EQ(d.Plaintext, plain[i].first);
    // Without a name inside, the plaintext is encrypted from the working file "dec.tmp".
    EXPECT_EQ(d.EmbeddedName, plain[i].second.empty() ? "dec.tmp" : plain[i].second);
    EXPECT_EQ(d.RecipientKeyIds.size(), 1u);
  }
}

// On a terminal the sections' status is one line rewritten in place; the plain lines stay for a
// log, and -q says nothing.
TEST_F(CliGpgTest, ProgressIsOneLineRewrittenOnATerminal) {
  const fs::path mail = Dir / "Inbox";
  const std::string original = "From - Mon\n\n" + OldArmour("one\n", "") + "From - Tue\n\n" +
                               OldArmour("two\n", "") + "after\n";
  for (const bool quiet : {false, true}) {
    SCOPED_TRACE(quiet);
    WriteBytes(mail, original);
    fs::remove(BackupName(mail.string()));
    std::vector<std::string> args = {
        "cryptmend-cli", "repair", mail.string(), "-u", "new@example.org", "--jobs", "1"};
    if (quiet) args.push_back("-q");
    const TProcResult r = RunProcess(CliPath(), args, GpgEnv(), {}, true);
    ASSERT_EQ(r.Exit, 0) << r.Err;
    if (quiet) {
      EXPECT_EQ(r.Err, "");
      continue;
    }
    EXPECT_FALSE(Has(r.Err, "Processing section")) << r.Err;
    EXPECT_TRUE(Has(r.Err, "\rSection 1 of 2\x1b[K\rSection 2 of 2\x1b[K\r\x1b[KDone!\r\n"))
        << r.Err;
    EXPECT_TRUE(Has(r.Err, "Replaced: 2.\r\nNext: Thunderbird reads the folder")) << r.Err;
  }
}

// An access list as the kernel stores it in system.posix_acl_access: version 2, then entries of
// tag, permission bits and id, sorted by tag.
std::string AccessAcl(std::vector<std::tuple<uint16_t, uint16_t, uint32_t>> entries) {
  std::string out;
  auto put = [&out](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  put(2, 4);
  for (const auto& [tag, perm, id] : entries) put(tag, 2), put(perm, 2), put(id, 4);
  return out;
}

// Returns an extended attribute's value, or "(none)".
std::string Xattr(const fs::path& file, const char* name) {
  std::string value(4096, '\0');
  const ssize_t n = getxattr(file.c_str(), name, value.data(), value.size());
  return n < 0 ? "(none)" : value.substr(0, static_cast<size_t>(n));
}

// With no gpg on the PATH the GnuPG in gnupg/bin beside the program does the repair, and the
// program says that it is the one in use; --version names the gpg in use either way.
TEST_F(CliGpgTest, GnupgBesideTheProgramStandsInForAMissingOne) {
  const fs::path app = Dir / "app";
  fs::create_directories(app / "gnupg/bin");
  fs::copy_file(CliPath(), app / "cryptmend-cli");
  for (const char* tool : {"gpg", "gpgconf", "gpg-connect-agent", "gpg-agent"})
    fs::create_symlink(fs::path("/usr/bin") / tool, app / "gnupg/bin" / tool);
  const std::string ownGpg = (app / "gnupg/bin/gpg").string();
  const fs::path mail = Dir / "Inbox";
  WriteBytes(mail, "From - Mon\n" + OldArmour("Meet at noon.\n", "") + "after\n");

  TEnvChanges env = GpgEnv();
  env["PATH"] = (Dir / "nogpg").string();
  TProcResult version = RunProcess(app / "cryptmend-cli", {"cryptmend-cli", "--version"}, env);
  EXPECT_TRUE(Has(version.Out, "\ngpg in use: " + ownGpg +
                                   " (installed with this program; there is none on the PATH)\n"))
      << version.Out;
  TProcResult r =
      RunProcess(app / "cryptmend-cli",
                 {"cryptmend-cli", "repair", mail.string(), "-u", "new@example.org"}, env);
  ASSERT_EQ(r.Exit, 0) << r.Err;
  EXPECT_TRUE(r.Err.starts_with("gpg in use: " + ownGpg)) << r.Err;
  const std::string repaired = ReadBytes(mail);
  const size_t begin = repaired.find("-----BEGIN PGP MESSAGE-----");
  ASSERT_NE(begin, std::string::npos);
  Gpg->DeleteSecretKey(Gpg->OldFpr);
  EXPECT_EQ(Gpg->Decrypt(repaired.substr(begin)).Plaintext, "Meet at noon.\n");

  // One on the PATH comes first and is named plainly; the run says nothing about it.
  env["PATH"] = std::string(std::getenv("PATH"));
  version = RunProcess(app / "cryptmend-cli", {"cryptmend-cli", "--version"}, env);
  EXPECT_TRUE(Has(version.Out, "\ngpg in use: /")) << version.Out;
  EXPECT_FALSE(Has(version.Out, ownGpg)) << version.Out;

  // A secret key with a passphrase, the shipped gpg, no terminal to ask on: nothing is asked,
  // the run says once which gpg it uses and ends with gpg's reason, the file as it was.
  const std::string locked = Gpg->MakeKey("Locked <locked@example.org>", "secret words");
  Gpg->UsePinentry("#!/bin/sh\nexit 1\n");
  const std::string lockedMail = "From - Tue\n" + Gpg->Encrypt("Locked.\n", locked) + "after\n";
  WriteBytes(mail, lockedMail);
  env["PATH"] = (Dir / "nogpg").string();
  r = RunProcess(app / "cryptmend-cli",
                 {"cryptmend-cli", "repair", mail.string(), "-u", "new@example.org"}, env);
  EXPECT_EQ(r.Exit, 1) << r.Err;
  const size_t first = r.Err.find("gpg in use: ");
  EXPECT_NE(first, std::string::npos) << r.Err;
  EXPECT_EQ(r.Err.find("gpg in use: ", first + 1), std::string::npos) << r.Err;
  EXPECT_EQ(ReadBytes(mail), lockedMail);
}

// Run by root on a mail file of another user with an access list that lets a third user write:
// the repaired file is that user's again, with the same list, attribute and bits.
TEST_F(CliGpgTest, RepairKeepsOwnerGroupAccessListAndAttributes) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  const fs::path mail = Dir / "Inbox";
  WriteBytes(mail, "From - Mon\n" + OldArmour("Meet at noon.\n", "") + "after\n");
  constexpr uint32_t kNone = 0xFFFFFFFF;
  // Owner rw, user 4322 rw, group r, mask rw, others nothing: the bits read 0660.
  const std::string acl = AccessAcl(
      {{0x01, 6, kNone}, {0x02, 6, 4322}, {0x04, 4, kNone}, {0x10, 6, kNone}, {0x20, 0, kNone}});
  ASSERT_EQ(chown(mail.c_str(), 4321, 4321), 0);
  ASSERT_EQ(setxattr(mail.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0);
  ASSERT_EQ(setxattr(mail.c_str(), "user.origin", "imap", 4, 0), 0);
  struct stat before, after;
  ASSERT_EQ(stat(mail.c_str(), &before), 0);
  ASSERT_EQ(before.st_mode & 07777, 0660u);
  const std::string aclBefore = Xattr(mail, "system.posix_acl_access");

  TProcResult r = RunProcess(
      CliPath(), {"cryptmend-cli", "repair", mail.string(), "-u", "new@example.org"}, GpgEnv());
  ASSERT_EQ(r.Exit, 0) << r.Err;
  ASSERT_EQ(stat(mail.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino) << "not replaced";
  EXPECT_EQ(after.st_uid, 4321u);
  EXPECT_EQ(after.st_gid, 4321u);
  EXPECT_EQ(after.st_mode & 07777, 0660u);
  EXPECT_EQ(Xattr(mail, "system.posix_acl_access"), aclBefore);
  EXPECT_EQ(Xattr(mail, "user.origin"), "imap");
  EXPECT_TRUE(r.Err.ends_with("Replaced: 1.\n" + kNextSteps)) << "no notes when all is kept:\n"
                                                              << r.Err;
}

// A mail file its owner may not write is left alone, with the file and the option named; with
// the option it is repaired and stays read-only.
TEST_F(CliGpgTest, ReadOnlyMailFileIsRepairedOnlyWhenAllowed) {
  const fs::path mail = Dir / "Inbox";
  const std::string original = "From - Mon\n" + OldArmour("Meet at noon.\n", "") + "after\n";
  WriteBytes(mail, original);
  ASSERT_EQ(chmod(mail.c_str(), 0400), 0);
  const std::vector<std::string> args = {"cryptmend-cli", "repair", mail.string(), "-u",
                                         "new@example.org"};
  TProcResult r = RunProcess(CliPath(), args, GpgEnv());
  EXPECT_NE(r.Exit, 0);
  EXPECT_EQ(r.Err, "\"" + mail.string() +
                       "\" is read-only. Nothing was changed; make it writable, or pass "
                       "--allow-read-only to repair it all the same.\n");
  EXPECT_EQ(ReadBytes(mail), original);
  EXPECT_FALSE(fs::exists(BackupName(mail.string())));
  EXPECT_FALSE(fs::exists(WorkingCopyName(mail.string())));

  std::vector<std::string> allowed = args;
  allowed.push_back("--allow-read-only");
  r = RunProcess(CliPath(), allowed, GpgEnv());
  ASSERT_EQ(r.Exit, 0) << r.Err;
  EXPECT_EQ(LfSections(ReadBytes(mail)).size(), 1u);
  EXPECT_NE(ReadBytes(mail), original);
  EXPECT_EQ(ReadBytes(BackupName(mail.string())), original);
  struct stat st;
  ASSERT_EQ(stat(mail.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0400u);
}

TEST_F(CliGpgTest, SigtermStopsBeforeTheNextSectionAndChangesNothing) {
  std::string original = "From - Mon\n";
  for (int i = 0; i < 6; ++i) original += OldArmour("text " + std::to_string(i) + "\n", "") + "x\n";
  const fs::path mail = Dir / "Inbox";
  WriteBytes(mail, original);
  bool sent = false;
  TProcResult r =
      RunProcess(CliPath(), {"cryptmend-cli", "repair", mail.string(), "-u", "new@example.org"},
                 GpgEnv(), [&](const std::string& err, pid_t pid) {
                   if (!sent && err.find("Processing section: 1\n") != std::string::npos) {
                     kill(pid, SIGTERM);
                     sent = true;
                   }
                 });
  ASSERT_TRUE(sent) << r.Err;
  EXPECT_EQ(r.Exit, 128 + SIGTERM) << r.Err;
  EXPECT_NE(r.Err.find("Stopped"), std::string::npos) << r.Err;
  EXPECT_EQ(r.Err.find("Processing section: 6"), std::string::npos) << r.Err;
  EXPECT_EQ(r.Err.find("Done!"), std::string::npos) << r.Err;
  EXPECT_EQ(ReadBytes(mail), original);
  EXPECT_FALSE(fs::exists(BackupName(mail.string())));
  EXPECT_FALSE(fs::exists(WorkingCopyName(mail.string())));
  EXPECT_EQ(LeftInTemp(), std::vector<std::string>{});
}

// A gpg that hangs while it encrypts (the plaintext is then on disk): Ctrl-C or SIGTERM, sent
// twice, ends it and the program within a second or so, and nothing is left behind.
TEST_F(CliGpgTest, StopSignalsEndAHangingGpgAndLeaveNoPlaintext) {
  fs::create_directory(Dir / "bin");
  WriteScript(Dir / "bin/gpg",
              "#!/bin/sh\ncase \" $* \" in *probe.txt*) ;; *\" -e \"*) exec sleep 600;; esac\n"
              "exec /usr/bin/gpg \"$@\"\n");
  const std::string original = "From - Mon\n" + OldArmour("secret\n", "letter.txt");
  const fs::path mail = Dir / "Inbox";
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    WriteBytes(mail, original);
    TEnvChanges env = GpgEnv();
    env["PATH"] = (Dir / "bin").string() + ":" + std::getenv("PATH");
    int sent = 0;
    std::chrono::steady_clock::time_point first;
    TProcResult r =
        RunProcess(CliPath(), {"cryptmend-cli", "repair", mail.string(), "-u", "new@example.org"},
                   env, [&](const std::string&, pid_t pid) {
                     bool plaintext = false;
                     for (const auto& e : fs::recursive_directory_iterator(Dir / "tmp"))
                       plaintext = plaintext || e.path().filename() == "letter.txt";
                     if (sent < 2 && plaintext) {
                       if (sent++ == 0) first = std::chrono::steady_clock::now();
                       kill(pid, sig);
                     }
                   });
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
    ASSERT_GT(sent, 0) << r.Err;
    EXPECT_LT(seconds, 2.0);
    // Ended by the signal itself once it has cleaned up: a shell sees 130 or 143.
    EXPECT_EQ(r.Exit, 128 + sig) << r.Err;
    EXPECT_EQ(ReadBytes(mail), original);
    EXPECT_FALSE(fs::exists(BackupName(mail.string())));
    EXPECT_FALSE(fs::exists(WorkingCopyName(mail.string())));
    EXPECT_EQ(LeftInTemp(), std::vector<std::string>{});
  }
}

// Returns the id of a child of pid named gpg, or 0.
pid_t GpgChildOf(pid_t pid) {
  for (pid_t c : ChildrenOf(pid))
    if (ProgramName(c) == "gpg") return c;
  return 0;
}

// Killed with SIGKILL while gpg waits for the passphrase of the old key, the program takes its
// gpg with it: no gpg is left to write the plaintext once someone answers.
TEST_F(CliGpgTest, KilledWhileGpgAsksForAPassphraseLeavesNoGpg) {
  const std::string fpr = Gpg->MakeKey("Locked <locked@example.org>", "secret words");
  // A pinentry that takes the questions and never answers the one for the passphrase (it leaves
  // "asked" then); it ends when the agent goes.
  const fs::path asked = Dir / "asked";
  Gpg->UsePinentry(
      "#!/bin/sh\n"
      "echo OK\n"
      "while read -r line; do\n"
      "  case \"$line\" in\n"
      "    GETPIN*) : > '" +
      asked.string() +
      "'; while read -r _; do :; done; exit 0;;\n"
      "    BYE*) exit 0;;\n"
      "    *) echo OK;;\n"
      "  esac\n"
      "done\n");
  const fs::path mail = Dir / "Inbox";
  WriteBytes(mail, "From - Mon\n" + Gpg->Encrypt("secret\n", fpr, "letter.txt"));

  pid_t gpg = 0;
  TProcResult r =
      RunProcess(CliPath(), {"cryptmend-cli", "repair", mail.string(), "-u", "new@example.org"},
                 GpgEnv(), [&](const std::string&, pid_t pid) {
                   if (gpg != 0 || !fs::exists(asked)) return;
                   gpg = GpgChildOf(pid);
                   if (gpg != 0) kill(pid, SIGKILL);
                 });
  ASSERT_NE(gpg, 0) << "gpg never asked for the passphrase: " << r.Err;
  EXPECT_EQ(r.Exit, 128 + SIGKILL);
  const bool ended = test::ProcessEnds(gpg, 1.0);
  if (!ended) kill(gpg, SIGKILL);
  EXPECT_TRUE(ended) << "gpg outlived the program";
}

// A progress output whose reader has gone (`2>&1 | head -1`) does not end the run half-way.
TEST_F(CliGpgTest, ClosedProgressOutputDoesNotStopTheRun) {
  std::string original = "From - Mon\n";
  for (int i = 0; i < 3; ++i) original += OldArmour("text " + std::to_string(i) + "\n", "");
  const fs::path mail = Dir / "Inbox";
  WriteBytes(mail, original);
  TProcResult r = RunProcess("/bin/sh",
                             {"sh", "-c",
                              "'" + CliPath().string() + "' repair '" + mail.string() +
                                  "' -u new@example.org 2>&1 | head -1; sleep 0.1"},
                             GpgEnv());
  EXPECT_EQ(r.Out.rfind("Encrypting for ", 0), 0u) << r.Out;
  EXPECT_EQ(ReadBytes(BackupName(mail.string())), original);
  EXPECT_EQ(LfSections(ReadBytes(mail)).size(), 3u);
  EXPECT_EQ(ReadBytes(mail).find(LfSections(original)[0]), std::string::npos);
  EXPECT_FALSE(fs::exists(WorkingCopyName(mail.string())));
}

TEST_F(CliGpgTest, GpgTimeoutEndsAHangingCallAndChangesNothing) {
  fs::create_directory(Dir / "bin");
  // The key listing answers; the section's gpg hangs.
  WriteScript(Dir / "bin/gpg", "#!/bin/sh\ncase \" $* \" in *\" --list-keys \"*) exec " +
                                   RealGpg() + " \"$@\";; esac\nexec sleep 600\n");
  const std::string original = "From - Mon\n" + OldArmour("secret\n", "");
  const fs::path mail = Dir / "Inbox";
  WriteBytes(mail, original);
  TEnvChanges env = GpgEnv();
  env["PATH"] = (Dir / "bin").string() + ":" + std::getenv("PATH");
  TProcResult r = RunProcess(
      CliPath(),
      {"cryptmend-cli", "repair", mail.string(), "-u", "new@example.org", "--gpg-timeout", "1"},
      env);
  EXPECT_EQ(r.Exit, 1);
  EXPECT_NE(r.Err.find("Section 1 could not be re-encrypted: gpg did not answer within 1 "
                       "seconds.\nThe mail file was left as it is.\n"),
            std::string::npos)
      << r.Err;
  EXPECT_EQ(ReadBytes(mail), original);
  EXPECT_FALSE(fs::exists(WorkingCopyName(mail.string())));
}

// Texts a sender chose (Subject, From, Date, the embedded name) reach the terminal with their
// control characters escaped, and so does the JSON: no raw control reaches either.
TEST_F(CliGpgTest, SendersControlCharactersAreShownEscaped) {
  const std::string gone = Gpg->MakeKey("Gone <gone@example.org>");
  const std::string subject =
      "Hi\x1b]0;owned\x07\x1b[2J\xC2\x9B"
      "1m";
  const std::string shown = "Hi\\x1B]0;owned\\x07\\x1B[2J\\x9B1m";
  const std::string name = "a\x1b[2Jb.txt";
  auto mail = [&](const std::string& armour) {
    return "From - Mon\nFrom: Eve\x7F <eve@example.org>\nSubject: " + subject + "\n\n" + armour;
  };
  const std::string original =
      mail(OldArmour("one\n", name)) + mail(Gpg->Encrypt("two\n", gone)) + "\n";
  Gpg->DeleteSecretKey(gone);
  const fs::path file = Dir / "Inbox";
  WriteBytes(file, original);
  auto expectNoRawControl = [](const std::string& text) {
    EXPECT_EQ(text.find_first_of("\x1b\x07\x7f"), std::string::npos) << text;
    EXPECT_EQ(text.find("\xC2\x9B"), std::string::npos) << text;
  };

  TProcResult r = RunProcess(CliPath(), {"cryptmend-cli", "check", file.string()}, GpgEnv());
  EXPECT_EQ(r.Exit, 4) << r.Err;
  expectNoRawControl(r.Out);
  EXPECT_TRUE(Has(r.Out, "| Eve\\x7F <eve@example.org> | " + shown + " |")) << r.Out;
  EXPECT_TRUE(Has(r.Out, "| name: a\\x1B[2Jb.txt")) << r.Out;

  r = RunProcess(CliPath(), {"cryptmend-cli", "check", "--json", file.string()}, GpgEnv());
  EXPECT_EQ(r.Exit, 4) << r.Err;
  expectNoRawControl(r.Out);
  const nlohmann::json doc = nlohmann::json::parse(r.Out);
  EXPECT_EQ(doc["sections"][0]["embeddedName"], name) << "the data stays exact";
  // The summary names the section that cannot be decrypted with its header lines.
  EXPECT_TRUE(Has(doc["summary"], "\n    Subject: " + shown)) << doc["summary"];

  // A repair that stops at that section says so on stderr, its header lines escaped.
  r = RunProcess(CliPath(), {"cryptmend-cli", "repair", "-u", "new@example.org", file.string()},
                 GpgEnv());
  EXPECT_EQ(r.Exit, 1) << r.Err;
  expectNoRawControl(r.Err);
  EXPECT_TRUE(Has(r.Err, "Subject: " + shown)) << r.Err;
  EXPECT_EQ(ReadBytes(file), original);
}

// A mail file of five mails, one section each: for the old key (with a name inside), for a key
// whose secret key nobody has, already for the new key, only signed, and signed and encrypted.
class CliMixedTest : public CliGpgTest {
 protected:
  void SetUp() override {
    CliGpgTest::SetUp();
    const std::string gone = Gpg->MakeKey("Gone <gone@example.org>");
    auto mail = [](const std::string& subject, const std::string& armour) {
      return "From - Mon Jan  1 10:00:00 2024\nDate: Mon, 1 Jan 2024\nFrom: Ann <ann@example.org>\n"
             "Subject: " +
             subject + "\n\n" + armour + "\n";
    };
    Original =
        mail("old", OldArmour("one\n", "one.txt")) + mail("gone", Gpg->Encrypt("two\n", gone)) +
        mail("new", Gpg->Encrypt("three\n", Gpg->NewFpr)) +
        mail("signed", Gpg->Gpg({"--armor", "-u", Gpg->OldFpr, "--sign"}, "four\n").Stdout) +
        mail("both",
             Gpg->Gpg({"--armor", "-u", Gpg->OldFpr, "-r", Gpg->OldFpr, "--sign", "-e"}, "five\n")
                 .Stdout);
    Gpg->DeleteSecretKey(gone);
    ASSERT_EQ(LfSections(Original).size(), 5u);
    Mail = Dir / "Inbox";
    WriteBytes(Mail, Original);
  }

  TProcResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), "cryptmend-cli");
    return RunProcess(CliPath(), args, GpgEnv());
  }

  // True when nothing but the mail file (and its backup, when asked) is beside it, and the
  // working folder is gone.
  void ExpectNothingLeft(bool backup) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(Dir))
      if (e.is_regular_file()) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    std::vector<std::string> want = {"Inbox"};
    if (backup) want.insert(want.begin(), ".Inbox.bak");
    EXPECT_EQ(names, want);
    EXPECT_EQ(LeftInTemp(), std::vector<std::string>{});
  }

  std::string Original;
  fs::path Mail;
};

TEST_F(CliMixedTest, CheckSaysWhatARepairWouldDoAndChangesNothing) {
  TProcResult r = Run({"check", Mail.string(), "-u", "new@example.org"});
  EXPECT_EQ(r.Exit, 4) << r.Err;
  std::vector<std::string> lines;
  std::istringstream in(r.Out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 6u) << r.Out;
  const std::vector<std::vector<std::string>> want = {
      {"1 | Mon, 1 Jan 2024 | Ann <ann@example.org> | old | to ", " | opens | name: one.txt",
       "| not for the recipient | would be replaced"},
      {"2 | ", "| gone | to ", " | does not open: no secret key for key ID "},
      {"3 | ", "| new | to ", "| opens", "| for the recipient already | would be kept"},
      {"4 | ", "| signed | not encrypted | opens | signature: good, Old <old@example.org>",
       " | would be kept"},
      {"5 | ", "| both | to ", "| opens | signature: good, Old <old@example.org>",
       "| not for the recipient | would be replaced"},
  };
  for (size_t i = 0; i < want.size(); ++i) {
    for (const std::string& part : want[i])
      EXPECT_NE(lines[i].find(part), std::string::npos) << lines[i] << "\nmissing: " << part;
  }
  EXPECT_FALSE(Has(lines[1], "would be")) << "what does not open says so, and no more";
  EXPECT_EQ(lines[5],
            "Would be replaced: 2. Would be kept, only signed: 1. Would be kept, already for the "
            "recipient: 1. Cannot be decrypted: 1.");
  EXPECT_EQ(ReadBytes(Mail), Original);
  ExpectNothingLeft(false);

  // The same as one JSON document; without -u nothing is said about a recipient.
  r = Run({"check", Mail.string(), "--json"});
  EXPECT_EQ(r.Exit, 4) << r.Err;
  const nlohmann::json doc = nlohmann::json::parse(r.Out);
  ASSERT_EQ(doc["sections"].size(), 5u);
  // Without -u every section that opens would be encrypted again.
  const char* outcomes[] = {"would be replaced", "cannot be decrypted", "would be replaced",
                            "signed only", "would be replaced"};
  for (size_t i = 0; i < 5; ++i) {
    const nlohmann::json& s = doc["sections"][i];
    EXPECT_EQ(s["number"], i + 1);
    EXPECT_EQ(s["outcome"], outcomes[i]) << i;
    EXPECT_EQ(s["from"], "Ann <ann@example.org>");
    EXPECT_TRUE(s["forRecipient"].is_null());
    EXPECT_EQ(s["keyIds"].size(), i == 3 ? 0u : 1u);
  }
  EXPECT_EQ(doc["sections"][0]["embeddedName"], "one.txt");
  EXPECT_EQ(doc["sections"][1]["opens"], false);
  EXPECT_EQ(doc["sections"][4]["signature"], "good");
  EXPECT_EQ(ReadBytes(Mail), Original);
  ExpectNothingLeft(false);
}

// A check's output is its table: the recipients and the progress only with -v. -q leaves a
// repair nothing to say but its errors; the exit status tells the rest.
TEST_F(CliMixedTest, ProgressOnlyWhereAskedForAndQuietSaysOnlyErrors) {
  const std::string table = Run({"check", Mail.string(), "-u", "new@example.org", "-v"}).Out;
  ASSERT_TRUE(Has(table, "Would be replaced: 2.")) << table;
  const struct {
    const char* Name;
    std::vector<std::string> Args;
    int Exit;
    std::vector<std::string> ErrHas, ErrHasNot;
    bool Table;
  } cases[] = {
      {"check", {"check"}, 4, {}, {"Encrypting for", "Processing section", "Done!"}, true},
      {"check -v",
       {"check", "--verbose"},
       4,
       {"Encrypting for ", "new@example.org", "Processing section: 1\n", "Processing section: 5\n"},
       {},
       true},
      {"check -q", {"check", "-q"}, 4, {}, {"Encrypting for", "Processing section"}, true},
      {"repair",
       {"repair", "--keep-undecryptable"},
       4,
       {"Encrypting for ", "Processing section: 1\n", "The old mail file is kept as",
        "Replaced: 2."},
       {},
       false},
      {"repair -q", {"repair", "--quiet", "--keep-undecryptable"}, 4, {}, {"\n"}, false},
      {"repair -q, a section fails",
       {"repair", "-q"},
       1,
       {"Section 2 could not be re-encrypted: no secret key"},
       {"Encrypting for", "Processing section", "Replaced", "Nothing was changed"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove(BackupName(Mail.string()));
    WriteBytes(Mail, Original);
    std::vector<std::string> args = c.Args;
    args.insert(args.end(), {Mail.string(), "-u", "new@example.org"});
    const TProcResult r = Run(args);
    EXPECT_EQ(r.Exit, c.Exit) << r.Err;
    for (const std::string& part : c.ErrHas) EXPECT_TRUE(Has(r.Err, part)) << r.Err << part;
    for (const std::string& part : c.ErrHasNot) EXPECT_FALSE(Has(r.Err, part)) << r.Err << part;
    EXPECT_EQ(r.Out, c.Table ? table : "");
  }
}

// A section whose secret key GnuPG lacks: check and repair name that key alone and say how to
// bring it over from Thunderbird's own key store.
TEST_F(CliMixedTest, SectionWithoutASecretKeyNamesTheKeyAndTheWayFromThunderbird) {
  const nlohmann::json doc = nlohmann::json::parse(Run({"check", Mail.string(), "--json"}).Out);
  const std::string gone = doc["sections"][1]["keyIds"][0];
  const std::string hint = "GnuPG has no secret key for the key ID " + gone +
                           ". Since version 78 Thunderbird keeps its OpenPGP keys in a store of "
                           "its own, not in GnuPG. In Thunderbird open Tools > OpenPGP Key "
                           "Manager, select your old key, then File > Backup Secret Key(s) to File";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"check", Mail.string()},
        std::vector<std::string>{"repair", Mail.string(), "-u", "new@example.org"}}) {
    SCOPED_TRACE(args[0]);
    const TProcResult r = Run(args);
    EXPECT_TRUE(Has(r.Err, hint)) << r.Err;
    EXPECT_TRUE(Has(r.Err, "cryptmend-cli import-key FILE")) << r.Err;
    EXPECT_FALSE(Has(r.Err, "key IDs")) << r.Err;  // the keys here are not named
  }
  EXPECT_EQ(ReadBytes(Mail), Original);
}

TEST_F(CliMixedTest, KeepUndecryptableRepairsTheRestAndARepeatKeepsWhatIsDone) {
  // Without the option the section nobody can open ends the run with nothing replaced.
  TProcResult r = Run({"repair", Mail.string(), "-u", "new@example.org"});
  EXPECT_EQ(r.Exit, 1);
  EXPECT_NE(r.Err.find("Section 2 could not be re-encrypted: no secret key"), std::string::npos)
      << r.Err;
  EXPECT_EQ(ReadBytes(Mail), Original);
  ExpectNothingLeft(false);

  // One by one and in groups alike.
  for (const char* jobs : {"1", "4"}) {
    SCOPED_TRACE(jobs);
    WriteBytes(Mail, Original);
    fs::remove(BackupName(Mail.string()));
    const std::string report = (Dir / "tmp-report.json").string();
    r = Run({"repair", Mail.string(), "-u", "new@example.org", "--keep-undecryptable", "--jobs",
             jobs, "--report", report});
    EXPECT_EQ(r.Exit, 4) << r.Err;
    EXPECT_NE(r.Err.find("Replaced: 2. Kept as they are, only signed: 1. Kept as they are, "
                         "already for the recipient: 1. Kept as they are, could not be "
                         "decrypted: 1.\nSection 2 was kept as it is: no secret key for key ID "),
              std::string::npos)
        << r.Err;
    const nlohmann::json doc = nlohmann::json::parse(ReadBytes(report));
    fs::remove(report);
    std::vector<std::string> outcomes;
    for (const auto& s : doc["sections"]) outcomes.push_back(s["outcome"]);
    EXPECT_EQ(outcomes, (std::vector<std::string>{"replaced", "kept", "already for the recipient",
                                                  "signed only", "replaced"}));
    EXPECT_EQ(ReadBytes(BackupName(Mail.string())), Original);
    const std::vector<std::string> before = LfSections(Original),
                                   after = LfSections(ReadBytes(Mail));
    ASSERT_EQ(after.size(), 5u);
    for (size_t i : {1u, 2u, 3u}) EXPECT_EQ(after[i], before[i]) << "section " << i + 1 << " kept";
    for (size_t i : {0u, 4u}) {
      EXPECT_EQ(Gpg->Decrypt(after[i]).RecipientKeyIds.size(), 1u);
      EXPECT_NE(after[i], before[i]);
    }
    ExpectNothingLeft(true);
  }

  // Run again, everything is already done: kept as it is.
  const std::string repaired = ReadBytes(Mail);
  r = Run({"repair", Mail.string(), "-u", "new@example.org", "--keep-undecryptable"});
  EXPECT_EQ(r.Exit, 4) << r.Err;
  EXPECT_NE(r.Err.find("Replaced: 0. Kept as they are, only signed: 1. Kept as they are, already "
                       "for the recipient: 3."),
            std::string::npos)
      << r.Err;
  EXPECT_EQ(ReadBytes(Mail), repaired);
}

// A report file name that is taken by something else, the mail file above all, ends the run
// before it starts; an earlier report is replaced.
TEST_F(CliMixedTest, ReportNeverReplacesAnythingButAReport) {
  const std::string other = (Dir / "notes.txt").string();
  WriteBytes(other, "my notes\n");
  for (const std::string& report : {Mail.string(), other}) {
    SCOPED_TRACE(report);
    TProcResult r = Run({"repair", Mail.string(), "-u", "new@example.org", "--keep-undecryptable",
                         "--report", report});
    EXPECT_EQ(r.Exit, 1);
    EXPECT_NE(
        r.Err.find(report == other ? "is no report of this program" : "the run reads or writes"),
        std::string::npos)
        << r.Err;
    EXPECT_EQ(r.Err.find("Processing section"), std::string::npos) << r.Err;
  }
  EXPECT_EQ(ReadBytes(Mail), Original);
  EXPECT_EQ(ReadBytes(other), "my notes\n");
  const std::string report = (Dir / "report.json").string();
  WriteBytes(report, "{\"old\": true}\n");
  TProcResult r = Run({"check", Mail.string(), "--report", report});
  EXPECT_EQ(r.Exit, 4) << r.Err;
  EXPECT_EQ(nlohmann::json::parse(ReadBytes(report))["sections"].size(), 5u);
}

// A user ID that names no key that can encrypt, or more than one, stops the run before gpg
// sees a section.
TEST_F(CliMixedTest, UserIdIsProvenBeforeTheFirstSection) {
  const std::string expired = Gpg->MakeKey("Expired <expired@example.org>");
  ASSERT_EQ(Gpg->Gpg({"--quick-set-expire", expired, "seconds=1"}).ExitCode, 0);
  Gpg->MakeKey("Twin A <twin@example.org>");
  Gpg->MakeKey("Twin B <twin@example.org>");
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  const struct {
    std::vector<std::string> Ids;
    std::string Message;
  } cases[] = {
      {{"nobody@example.org"}, "gpg knows no key for the user ID \"nobody@example.org\"."},
      {{"expired@example.org"},
       "No key of the user ID \"expired@example.org\" can encrypt (" + expired.substr(24) +
           " Expired <expired@example.org>: expired)."},
      {{"twin@example.org"}, "The user ID \"twin@example.org\" names 2 keys ("},
      {{"New User"},
       "The user ID \"New User\" is passed to gpg as typed, without quotes, and it "
       "is not one word there."},
      {{"new@example.org", "-r"}, "gpg knows no key for the user ID \"-r\"."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Ids.back());
    std::vector<std::string> args = {"repair", Mail.string()};
    for (const std::string& id : c.Ids) args.insert(args.end(), {"-u", id});
    TProcResult r = Run(args);
    EXPECT_EQ(r.Exit, 1);
    EXPECT_NE(r.Err.find(c.Message), std::string::npos) << r.Err;
    EXPECT_EQ(r.Err.find("Processing section"), std::string::npos) << r.Err;
    EXPECT_EQ(ReadBytes(Mail), Original);
    ExpectNothingLeft(false);
  }
}

TEST_F(CliMixedTest, EveryUserIdBecomesARecipient) {
  const std::string second = Gpg->MakeKey("Second <second@example.org>");
  WriteBytes(Mail, LfSections(Original)[0]);
  TProcResult r = Run({"repair", Mail.string(), "-u", "new@example.org", "-u", second});
  ASSERT_EQ(r.Exit, 0) << r.Err;
  EXPECT_NE(r.Err.find("Encrypting for " + second.substr(24) + "  Second <second@example.org>"),
            std::string::npos)
      << r.Err;
  const std::string section = LfSections(ReadBytes(Mail)).at(0);
  EXPECT_EQ(Gpg->Decrypt(section).RecipientKeyIds.size(), 2u);
  // Either key alone opens it, and the check names it as for exactly these two.
  Gpg->DeleteSecretKey(Gpg->OldFpr);
  Gpg->DeleteSecretKey(second);
  EXPECT_EQ(Gpg->Decrypt(section).Plaintext, "one\n");
  r = Run({"check", Mail.string(), "-u", "new@example.org", "-u", second});
  EXPECT_EQ(r.Exit, 0) << r.Err;
  EXPECT_NE(r.Out.find("| for the recipient already"), std::string::npos) << r.Out;
  r = Run({"check", Mail.string(), "-u", "new@example.org"});
  EXPECT_NE(r.Out.find("| not for the recipient"), std::string::npos) << r.Out;
}

// Sections signed and encrypted by three OpenPGP programs, one only signed: --keep-signatures
// keeps each signature, name and date through the repair.
class CliSignaturesTest : public CliGpgTest {
 protected:
  // Returns the PLAINTEXT line, the signature lines and the plaintext of a section as this key
  // ring decrypts it.
  std::string Opened(const std::string& armour) {
    const TGpgResult r = Gpg->Gpg({"--status-fd", "1", "-d"}, armour);
    std::string facts;
    std::istringstream in(r.Stdout);
    for (std::string line; std::getline(in, line);)
      for (const char* kw : {"[GNUPG:] PLAINTEXT ", "[GNUPG:] GOODSIG ", "[GNUPG:] BADSIG "})
        if (line.rfind(kw, 0) == 0) facts += line + "\n";
    return facts + Gpg->Decrypt(armour).Plaintext;
  }

  // Runs an OpenPGP program of the test's own; false when it is not installed.
  bool Tool(const std::string& cmd) {
    return std::system(("cd '" + Dir.string() + "' && (" + cmd + ") >/dev/null 2>&1").c_str()) == 0;
  }
};

TEST_F(CliSignaturesTest, KeepSignaturesKeepsWhatTheSenderWrote) {
  WriteBytes(Dir / "old.pub", Gpg->Gpg({"--armor", "--export", Gpg->OldFpr}).Stdout);
  WriteBytes(Dir / "m.txt", "from another program\n");
  std::vector<std::string> sections = {
      Gpg->Gpg({"--armor", "--set-filename", "report.txt", "-u", Gpg->OldFpr, "-r", Gpg->OldFpr,
                "--sign", "-e"},
               "signed by gpg\n")
          .Stdout,
      Gpg->Gpg({"--armor", "-u", Gpg->OldFpr, "--sign"}, "only signed\n").Stdout};
  // The other programs sign with keys of their own, whose certificates gpg then imports.
  if (Tool("mkdir rnp && rnpkeys --homedir rnp --generate-key --userid rnp@example.org --password "
           "''") &&
      Tool("rnpkeys --homedir rnp --import old.pub") &&
      Tool("rnp --homedir rnp -e -s -r " + Gpg->OldFpr +
           " -u rnp@example.org --armor --password '' m.txt --output rnp.asc") &&
      Tool("rnpkeys --homedir rnp --export rnp@example.org > rnp.pub")) {
    Gpg->Gpg({"--import", (Dir / "rnp.pub").string()});
    sections.push_back(ReadBytes(Dir / "rnp.asc"));
  } else {
    ADD_FAILURE() << "rnp is missing (./run test installs it)";
  }
  if (Tool("sq key generate --userid '<sq@example.org>' --export sq.key") &&
      Tool("sq key extract-cert sq.key -o sq.cert") &&
      Tool("sq encrypt --recipient-cert old.pub --signer-key sq.key m.txt > sq.asc")) {
    Gpg->Gpg({"--import", (Dir / "sq.cert").string()});
    sections.push_back(ReadBytes(Dir / "sq.asc"));
  } else {
    ADD_FAILURE() << "sq is missing (./run test installs it)";
  }
  std::string original = "From - Mon\n";
  std::vector<std::string> before;
  for (const std::string& armour : sections) {
    original += "Subject: x\n\n" + armour + "\nFrom - Tue\n";
    before.push_back(Opened(armour));
    EXPECT_NE(before.back().find("GOODSIG"), std::string::npos) << before.back();
  }
  const fs::path mail = Dir / "Inbox";
  WriteBytes(mail, original);

  TProcResult r = RunProcess(
      CliPath(),
      {"cryptmend-cli", "repair", mail.string(), "-u", "new@example.org", "--keep-signatures"},
      GpgEnv());
  ASSERT_EQ(r.Exit, 0) << r.Err;
  const std::vector<std::string> after = LfSections(ReadBytes(mail));
  ASSERT_EQ(after.size(), sections.size());
  Gpg->DeleteSecretKey(Gpg->OldFpr);
  for (size_t i = 0; i < after.size(); ++i) {
    SCOPED_TRACE(i);
    // Signer, name, date and plaintext as before, opened with the new key alone.
    EXPECT_EQ(Opened(after[i]), before[i]);
    if (i == 1)
      EXPECT_EQ(after[i], LfSections(original)[1]) << "only signed: kept as it is";
    else
      EXPECT_EQ(Gpg->Decrypt(after[i]).RecipientKeyIds.size(), 1u);
  }
}

// A gpg that wraps the packets as a new plaintext instead of encrypting them as they are: the
// test decryption finds it, and nothing is replaced.
TEST_F(CliSignaturesTest, NewSectionThatDoesNotMatchTheOldOneReplacesNothing) {
  const std::string bin = (Dir / "bin").string();
  fs::create_directories(bin);
  WriteScript(
      bin + "/gpg",
      "#!/bin/sh\nfor a; do shift; [ \"$a\" = --no-literal ] || set -- \"$@\" \"$a\"; done\n"
      "exec " +
          RealGpg() + " \"$@\"\n");
  const std::string original = "From - Mon\n\n" + OldArmour("text\n", "a.txt");
  const fs::path mail = Dir / "Inbox";
  WriteBytes(mail, original);
  TEnvChanges env = GpgEnv();
  env["PATH"] = bin + ":" + std::getenv("PATH");
  TProcResult r = RunProcess(
      CliPath(),
      {"cryptmend-cli", "repair", mail.string(), "-u", "new@example.org", "--keep-signatures"},
      env);
  EXPECT_EQ(r.Exit, 1);
  EXPECT_NE(r.Err.find("Section 1 could not be re-encrypted: the new section does not decrypt to "
                       "what the old one held."),
            std::string::npos)
      << r.Err;
  EXPECT_EQ(ReadBytes(mail), original);
  EXPECT_EQ(LeftInTemp(), std::vector<std::string>{});
}

// A Thunderbird profile made for the test: local folders with a subfolder, an offline IMAP copy,
// a maildir folder, and Thunderbird's own files and our leftovers that must stay as they are.
class CliProfileTest : public CliGpgTest {
 protected:
  void SetUp() override {
    CliGpgTest::SetUp();
    Profile = Dir / "profile";
    auto mail = [&](const std::string& subject, int sections) {
      std::string text = "From - Mon Jan  1 10:00:00 2024\nSubject: " + subject + "\n\n";
      for (int i = 0; i < sections; ++i)
        text += OldArmour(subject + " " + std::to_string(i) + "\n", "") + "text\n";
      return text;
    };
    Put("prefs.js", "user_pref(\"x\", 1);\n");
    Put("Mail/Local Folders/Inbox", mail("inbox", 2));
    Put("Mail/Local Folders/Inbox.msf", "// <!-- <mdb:mork:z v=\"1.4\"/> -->\n");
    Put("Mail/Local Folders/Archive", mail("no section", 0));
    Put("Mail/Local Folders/Archive.sbd/2023", mail("archived", 1));
    Put("Mail/Local Folders/Archive.sbd/2023.msf", "summary\n");
    Put("Mail/Local Folders/.Old.bak", mail("old backup", 1));
    Put("Mail/Local Folders/Inbox~", mail("editor copy", 1));
    Put("Mail/Local Folders/msgFilterRules.dat", "version=\"9\"\n");
    Put("Mail/Local Folders/filterlog.html", "<html></html>\n");
    Put("ImapMail/imap.example.org/INBOX", mail("server", 1));
    Put("ImapMail/imap.example.org/INBOX.msf", "summary\n");
    Put("ImapMail/imap.example.org/Drafts/cur/1.eml", mail("maildir", 1));
    Put("ImapMail/imap.example.org/Drafts/new/2.eml", mail("maildir plain", 0));
    fs::create_directories(Profile / "ImapMail/imap.example.org/Drafts/tmp");
    Before = Tree();
  }

  void Put(const std::string& rel, const std::string& bytes) {
    fs::create_directories((Profile / rel).parent_path());
    WriteBytes(Profile / rel, bytes);
  }

  // Every file of the profile by its path inside it, with its bytes. Not .parentlock: closing
  // it would drop the test's own lock on it.
  std::map<std::string, std::string> Tree() const {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(Profile))
      if (e.is_regular_file() && e.path().filename() != ".parentlock")
        files[e.path().lexically_relative(Profile).generic_string()] = ReadBytes(e.path());
    return files;
  }

  TProcResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), "cryptmend-cli");
    return RunProcess(CliPath(), args, GpgEnv());
  }

  fs::path Profile;
  std::map<std::string, std::string> Before;
};

TEST_F(CliProfileTest, RepairProfileRepairsExactlyTheMailFiles) {
  const std::string report = (Dir / "report.json").string();
  TProcResult r =
      Run({"repair", "--profile", Profile.string(), "-u", "new@example.org", "--report", report});
  ASSERT_EQ(r.Exit, 0) << r.Err;

  // The three mail files with sections are repaired and backed up, and the maildir's message
  // with a section (its old self in the hidden folder beside the maildir); every other file of
  // the profile keeps its bytes, and nothing else is added.
  const std::vector<std::string> repaired = {"ImapMail/imap.example.org/INBOX",
                                             "Mail/Local Folders/Archive.sbd/2023",
                                             "Mail/Local Folders/Inbox"};
  std::map<std::string, std::string> want = Before;
  const std::map<std::string, std::string> after = Tree();
  for (const std::string& rel : repaired) {
    SCOPED_TRACE(rel);
    const fs::path p(rel);
    const std::string bak = (p.parent_path() / ("." + p.filename().string() + ".bak")).string();
    ASSERT_TRUE(after.count(bak));
    EXPECT_EQ(after.at(bak), Before.at(rel));
    const std::vector<std::string> old = LfSections(Before.at(rel)),
                                   now = LfSections(after.at(rel));
    ASSERT_EQ(now.size(), old.size());
    for (size_t i = 0; i < now.size(); ++i) EXPECT_NE(now[i], old[i]);
    want[rel] = after.at(rel);
    want[bak] = Before.at(rel);
  }
  const std::string message = "ImapMail/imap.example.org/Drafts/cur/1.eml";
  const std::string kept = "ImapMail/imap.example.org/.Drafts.bak/cur/1.eml";
  ASSERT_TRUE(after.count(kept));
  EXPECT_EQ(after.at(kept), Before.at(message));
  EXPECT_NE(LfSections(after.at(message)).at(0), LfSections(Before.at(message)).at(0));
  want[message] = after.at(message);
  want[kept] = Before.at(message);
  EXPECT_EQ(after, want);
  EXPECT_EQ(
      fs::status(Profile / "ImapMail/imap.example.org/.Drafts.bak").permissions() & fs::perms::all,
      fs::perms::owner_all);
  EXPECT_TRUE(fs::is_empty(Profile / "ImapMail/imap.example.org/Drafts/tmp"));
  EXPECT_EQ(LeftInTemp(), std::vector<std::string>{});
  // The new key alone opens what was repaired.
  Gpg->DeleteSecretKey(Gpg->OldFpr);
  for (const std::string& rel : repaired)
    for (const std::string& section : LfSections(after.at(rel))) {
      const TGpgTestHome::TDecrypted d = Gpg->Decrypt(section);
      EXPECT_EQ(d.ExitCode, 0) << rel;
      EXPECT_EQ(d.RecipientKeyIds.size(), 1u) << rel;
    }

  // Each file its own run, the IMAP note before the offline copy's; then one summary.
  const std::string imap = (Profile / "ImapMail/imap.example.org/INBOX").string();
  const std::string note =
      "This is Thunderbird's offline copy of mail on an IMAP server: repairing it changes "
      "nothing on the server, and Thunderbird may fetch the server's copy again.\n";
  EXPECT_TRUE(Has(r.Err, "Mail file 2 of 5: " + imap + "\n" + note + "Encrypting for ")) << r.Err;
  const std::string summary = r.Err.substr(r.Err.find("Summary of 5 mail files:\n"));
  const fs::path local = Profile / "Mail/Local Folders";
  EXPECT_EQ(summary,
            "Summary of 5 mail files:\n" + (Profile / "ImapMail/imap.example.org/Drafts").string() +
                ": replaced 1, kept 0, failed 0.\n    " + note + imap +
                ": replaced 1, kept 0, failed 0.\n    " + note + (local / "Archive").string() +
                ": no encrypted section, left as it is.\n" + (local / "Archive.sbd/2023").string() +
                ": replaced 1, kept 0, failed 0.\n" + (local / "Inbox").string() +
                ": replaced 2, kept 0, failed 0.\n" + kNextSteps);

  // One report with an entry per file.
  const nlohmann::json doc = nlohmann::json::parse(ReadBytes(report));
  ASSERT_EQ(doc["files"].size(), 5u);
  EXPECT_EQ(doc["files"][0]["maildir"], true);
  EXPECT_EQ(doc["files"][0]["replaced"], 1);
  EXPECT_EQ(doc["files"][0]["sections"][0]["file"], "cur/1.eml");
  EXPECT_EQ(doc["files"][1]["file"], imap);
  EXPECT_EQ(doc["files"][1]["offlineCopy"], true);
  EXPECT_EQ(doc["files"][1]["sections"].size(), 1u);
  EXPECT_EQ(doc["files"][2]["status"], "no section");
  EXPECT_EQ(doc["files"][4]["replaced"], 2);
  EXPECT_EQ(doc["files"][4]["backup"], (local / ".Inbox.bak").string());
}

TEST_F(CliProfileTest, CheckProfileChangesNothing) {
  TProcResult r = Run({"check", "--profile", Profile.string(), "-u", "new@example.org"});
  EXPECT_EQ(r.Exit, 0) << r.Err;
  EXPECT_EQ(Tree(), Before);
  EXPECT_EQ(LeftInTemp(), std::vector<std::string>{});
  // Each checked file names itself before its lines.
  EXPECT_TRUE(Has(r.Out, (Profile / "Mail/Local Folders/Inbox").string() + "\n1 | ")) << r.Out;
  EXPECT_TRUE(Has(r.Out, "Would be replaced: 2.\n")) << r.Out;
  EXPECT_TRUE(Has(r.Err, (Profile / "Mail/Local Folders/Inbox").string() +
                             ": would be replaced 2, kept 0, cannot be decrypted 0.\n"))
      << r.Err;

  r = Run({"check", "--profile", Profile.string(), "--json"});
  EXPECT_EQ(r.Exit, 0) << r.Err;
  const nlohmann::json doc = nlohmann::json::parse(r.Out);
  EXPECT_EQ(doc["check"], true);
  EXPECT_EQ(doc["files"].size(), 5u);
  EXPECT_EQ(Tree(), Before);
}

// Thunderbird holds the profile: nothing of it is repaired, not even the first file.
TEST_F(CliProfileTest, ProfileInUseRefusesEveryFile) {
  const int fd = open((Profile / ".parentlock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  struct flock fl {};
  fl.l_type = F_WRLCK;
  ASSERT_EQ(fcntl(fd, F_SETLK, &fl), 0);
  // A file outside the profile, named first, waits too: the run is refused as a whole.
  const std::string outside = "From - Mon\n" + OldArmour("outside\n", "");
  WriteBytes(Dir / "Outside", outside);
  for (const std::vector<std::string>& where :
       {std::vector<std::string>{"--profile", Profile.string()},
        std::vector<std::string>{(Dir / "Outside").string(),
                                 (Profile / "Mail/Local Folders/Inbox").string(),
                                 (Profile / "ImapMail/imap.example.org/INBOX").string()}}) {
    std::vector<std::string> args = {"repair", "-u", "new@example.org"};
    args.insert(args.end(), where.begin(), where.end());
    TProcResult r = Run(args);
    EXPECT_EQ(r.Exit, 1) << r.Err;
    EXPECT_TRUE(Has(r.Err,
                    "belongs to a Thunderbird profile that is in use. Close Thunderbird "
                    "first; no mail file was repaired.\n"))
        << r.Err;
    EXPECT_FALSE(Has(r.Err, "Mail file 1 of")) << r.Err;
    EXPECT_EQ(Tree(), Before);
    EXPECT_EQ(ReadBytes(Dir / "Outside"), outside);
    EXPECT_FALSE(fs::exists(Dir / ".Outside.bak"));
  }
  close(fd);
}

// repair --profile without DIR takes the default profile that profiles.ini names.
TEST_F(CliProfileTest, ProfileWithoutFolderRepairsTheDefaultProfile) {
  const fs::path home = Dir / "home";
  fs::create_directories(home / ".thunderbird");
  WriteBytes(home / ".thunderbird/profiles.ini",
             "[Profile0]\nName=other\nPath=Profiles/other\nDefault=1\n[Profile1]\nName=mine\n"
             "IsRelative=0\nPath=" +
                 Profile.string() + "\n");
  WriteBytes(home / ".thunderbird/installs.ini", "[Install0]\nDefault=" + Profile.string() + "\n");
  TEnvChanges env = GpgEnv();
  env["HOME"] = home.string();
  TProcResult r =
      RunProcess(CliPath(), {"cryptmend-cli", "repair", "--profile", "-u", "new@example.org"}, env);
  ASSERT_EQ(r.Exit, 0) << r.Err;
  EXPECT_TRUE(Has(r.Err, "The default Thunderbird profile \"mine\": " + Profile.string() + "\n"))
      << r.Err;
  EXPECT_TRUE(Has(r.Err, "Summary of 5 mail files:\n")) << r.Err;
  EXPECT_EQ(ReadBytes(Profile / "Mail/Local Folders/.Inbox.bak"),
            Before.at("Mail/Local Folders/Inbox"));
}

// Profiles found through a HOME made for the test: the native folder and the Flatpak's.
class CliProfilesTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    Home = Dir / "home";
    fs::create_directories(Home);
  }
  void Put(const fs::path& rel, const std::string& bytes) {
    fs::create_directories((Home / rel).parent_path());
    WriteBytes(Home / rel, bytes);
  }
  // The profiles of a user with Thunderbird both installed and as a Flatpak: the installation
  // names "a.default-release" as its default over the old Default=1 of "old", which is gone.
  void MakeProfiles() {
    Put(".thunderbird/profiles.ini",
        "[Profile1]\nName=old\nIsRelative=1\nPath=Profiles/gone\nDefault=1\n\n[Profile0]\n"
        "Name=default-release\nIsRelative=1\nPath=Profiles/a.default-release\n\n[General]\n"
        "StartWithLastProfile=1\nVersion=2\n\n[Install4F96D1932A9F858E]\n"
        "Default=Profiles/a.default-release\nLocked=1\n");
    Put(".thunderbird/Profiles/a.default-release/Mail/Local Folders/Inbox", "From - Mon\n");
    Put(".thunderbird/Profiles/a.default-release/Mail/Local Folders/Inbox.msf", "summary\n");
    Put(".thunderbird/Profiles/a.default-release/ImapMail/imap.example.org/INBOX", "From - Mon\n");
    Put(".thunderbird/Profiles/a.default-release/ImapMail/imap.example.org/Sent", "From - Mon\n");
    Put(Flatpak / "profiles.ini", "[Profile0]\nName=flat\nPath=flat\n");
    fs::create_directories(Home / Flatpak / "flat");
  }
  TProcResult Run(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"cryptmend-cli"};
    argv.insert(argv.end(), args.begin(), args.end());
    TEnvChanges env = Env(false);
    env["HOME"] = Home.string();
    return RunProcess(CliPath(), argv, env);
  }
  std::string NoneFound() const {
    return "No Thunderbird profile was found; looked for " +
           (Home / ".thunderbird/profiles.ini").string() + ", " +
           (Home / Flatpak / "profiles.ini").string() + ", " +
           (Home / "snap/thunderbird/common/.thunderbird/profiles.ini").string() + ".\n";
  }

  const fs::path Flatpak = ".var/app/org.mozilla.Thunderbird/.thunderbird";
  fs::path Home;
};

TEST_F(CliProfilesTest, ProfilesListsEachWithItsMailFiles) {
  MakeProfiles();
  const fs::path tb = Home / ".thunderbird";
  TProcResult r = Run({"profiles"});
  EXPECT_EQ(r.Exit, 0) << r.Err;
  EXPECT_EQ(r.Out, "  old | " + (tb / "Profiles/gone").string() + " | (no such folder)\n" +
                       "* default-release | " + (tb / "Profiles/a.default-release").string() +
                       " | mail files: 1 in Mail, 2 in ImapMail\n" + "  flat | " +
                       (Home / Flatpak / "flat").string() +
                       " | mail files: 0 in Mail, 0 in ImapMail\n");
  EXPECT_EQ(r.Err, "");

  r = Run({"profiles", "--json"});
  EXPECT_EQ(r.Exit, 0) << r.Err;
  const nlohmann::json doc = nlohmann::json::parse(r.Out);
  ASSERT_EQ(doc["profiles"].size(), 3u);
  const nlohmann::json& chosen = doc["profiles"][1];
  EXPECT_EQ(chosen["name"], "default-release");
  EXPECT_EQ(chosen["path"], (tb / "Profiles/a.default-release").string());
  EXPECT_EQ(chosen["default"], true);
  EXPECT_EQ(chosen["ini"], (tb / "profiles.ini").string());
  EXPECT_EQ(chosen["exists"], true);
  EXPECT_EQ(chosen["mailFiles"], (nlohmann::json{{"Mail", 1}, {"ImapMail", 2}}));
  EXPECT_EQ(doc["profiles"][0]["exists"], false);
  EXPECT_EQ(doc["profiles"][0]["default"], false);
  EXPECT_EQ(doc["profiles"][0]["mailFiles"], nullptr);
  EXPECT_EQ(doc["profiles"][2]["default"], false);
  EXPECT_EQ(doc["lookedFor"].size(), 3u);
}

TEST_F(CliProfilesTest, NoProfileNamesThePlacesLookedAt) {
  TProcResult r = Run({"profiles"});
  EXPECT_EQ(r.Exit, 1);
  EXPECT_EQ(r.Out, "");
  EXPECT_EQ(r.Err, NoneFound());
  // A profiles.ini without profiles finds none either.
  Put(".thunderbird/profiles.ini", "[General]\nStartWithLastProfile=1\n");
  for (const std::vector<std::string>& args : {std::vector<std::string>{"profiles"},
                                               {"repair", "--profile", "-u", "new@example.org"},
                                               {"check", "--profile"}}) {
    SCOPED_TRACE(args.front());
    r = Run(args);
    EXPECT_EQ(r.Exit, 1);
    EXPECT_EQ(r.Err, NoneFound());
  }
}

TEST_F(CliProfilesTest, ProfileWithoutFolderTakesTheDefault) {
  MakeProfiles();
  const fs::path chosen = Home / ".thunderbird/Profiles/a.default-release";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"check", "--profile"}, {"check", "--profile", "--json"}}) {
    SCOPED_TRACE(args.back());
    TProcResult r = Run(args);
    EXPECT_EQ(r.Exit, 0) << r.Err;
    EXPECT_TRUE(Has(r.Err, "The default Thunderbird profile \"default-release\": " +
                               chosen.string() + "\nMail file 1 of 3: " +
                               (chosen / "ImapMail/imap.example.org/INBOX").string() + "\n"))
        << r.Err;
  }
  // A DIR given still wins.
  TProcResult r = Run({"check", "--profile", (Home / Flatpak / "flat").string()});
  EXPECT_EQ(r.Exit, 1) << r.Err;
  EXPECT_TRUE(Has(r.Err, "is no Thunderbird profile folder")) << r.Err;
  EXPECT_FALSE(Has(r.Err, "The default Thunderbird profile")) << r.Err;

  // Two profiles, neither marked: nothing is guessed.
  Put(".thunderbird/profiles.ini", "[Profile0]\nName=a\nPath=a\n[Profile1]\nName=b\nPath=b\n");
  fs::remove_all(Home / Flatpak);
  r = Run({"repair", "--profile", "-u", "new@example.org"});
  EXPECT_EQ(r.Exit, 1);
  EXPECT_EQ(r.Err,
            "None of the Thunderbird profiles is the default: name one with --profile DIR (see "
            "cryptmend-cli profiles).\n");
}

// Several FILEs: a file that fails does not stop the others, and the exit status is the worst.
TEST_F(CliMixedTest, ManyFilesEachRunOnItsOwnAndTheWorstExitStatusWins) {
  const std::vector<std::string> sections = LfSections(Original);
  const std::string good = "From - Mon\n" + sections[0] + "x\n" + sections[4];
  const std::string gone = "From - Mon\n" + sections[1];
  const fs::path a = Dir / "A", b = Dir / "B", c = Dir / "C", missing = Dir / "missing";
  const struct {
    const char* Name;
    std::vector<fs::path> Files;
    bool Keep;
    int Exit;
  } cases[] = {
      {"a failure among good ones", {a, b, c, Dir / "." / "A"}, false, 1},
      {"sections kept beside a good file", {a, b}, true, 4},
      {"an error is worse than kept sections", {b, missing}, true, 1},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.Name);
    for (const fs::path& p : {a, c}) WriteBytes(p, good);
    WriteBytes(b, gone);
    for (const fs::path& p : {a, b, c}) fs::remove(BackupName(p.string()));
    std::vector<std::string> args = {"repair", "-u", "new@example.org"};
    for (const fs::path& p : cs.Files) args.push_back(p.string());
    if (cs.Keep) args.push_back("--keep-undecryptable");
    TProcResult r = Run(args);
    EXPECT_EQ(r.Exit, cs.Exit) << r.Err;
    const std::string summary = r.Err.substr(r.Err.find("Summary of "));
    for (const fs::path& p : cs.Files) {
      if (p == a || p == c) {
        EXPECT_EQ(ReadBytes(BackupName(p.string())), good) << p;
        const std::vector<std::string> now = LfSections(ReadBytes(p));
        ASSERT_EQ(now.size(), 2u);
        EXPECT_NE(now[0], sections[0]);
        EXPECT_TRUE(Has(summary, p.string() + ": replaced 2, kept 0, failed 0.\n")) << summary;
      } else if (p == b && !cs.Keep) {
        EXPECT_EQ(ReadBytes(b), gone);
        EXPECT_FALSE(fs::exists(BackupName(b.string())));
        EXPECT_TRUE(Has(summary, b.string() +
                                     ": not changed: Section 1 could not be re-encrypted: no "
                                     "secret key"))
            << summary;
      } else if (p == b) {
        // Nothing replaced: left exactly as it was, no backup made.
        EXPECT_EQ(ReadBytes(b), gone);
        EXPECT_FALSE(fs::exists(BackupName(b.string())));
        EXPECT_TRUE(Has(summary, b.string() + ": nothing to replace (kept 1), left as it is.\n"))
            << summary;
      } else if (p == missing) {
        EXPECT_TRUE(Has(summary, missing.string() + ": not changed: File not found!\n")) << summary;
      } else {
        // The same file again is not run again: its backup stays the original.
        EXPECT_TRUE(
            Has(summary, p.string() + ": skipped, the same file as \"" + a.string() + "\".\n"))
            << summary;
      }
    }
    EXPECT_EQ(LeftInTemp(), std::vector<std::string>{});
  }
}

// Quiet with many files: no file lines, no summary; each file that failed is named with its
// reason, so the errors still say which file they belong to.
TEST_F(CliMixedTest, QuietManyFilesNameOnlyTheFilesThatFailed) {
  const std::vector<std::string> sections = LfSections(Original);
  const fs::path a = Dir / "A", b = Dir / "B", missing = Dir / "missing";
  WriteBytes(a, "From - Mon\n" + sections[0]);
  WriteBytes(b, "From - Mon\n" + sections[1]);
  TProcResult r =
      Run({"repair", "-q", "-u", "new@example.org", a.string(), b.string(), missing.string()});
  EXPECT_EQ(r.Exit, 1) << r.Err;
  EXPECT_EQ(r.Out, "");
  EXPECT_TRUE(Has(r.Err, b.string() + ": not changed: Section 1 could not be re-encrypted"))
      << r.Err;
  EXPECT_TRUE(Has(r.Err, missing.string() + ": not changed: File not found!\n")) << r.Err;
  for (const std::string& part :
       {a.string(), std::string("Mail file 1 of"), std::string("Summary")})
    EXPECT_FALSE(Has(r.Err, part)) << r.Err;
  EXPECT_TRUE(fs::exists(BackupName(a.string())));

  // A check keeps its lines on stdout, each file's under its name.
  r = Run({"check", "-q", a.string(), b.string()});
  EXPECT_EQ(r.Exit, 4) << r.Err;
  EXPECT_TRUE(Has(r.Out, a.string() + "\n1 | ")) << r.Out;
  EXPECT_TRUE(Has(r.Out, b.string() + "\n1 | ")) << r.Out;
  EXPECT_EQ(r.Err, "");
}

}  // namespace
// A passphrase-protected backup of a secret key made elsewhere (as Thunderbird's Key Manager
// writes one): import-key hands it to gpg, whose agent asks for the passphrase through its
// pinentry, once; the section for that key then opens.
TEST_F(CliGpgTest, ImportKeyBringsInABackupWhoseAgentAsksForThePassphrase) {
  const TGpgTestHome::TKeyBackup key = Gpg->MakeKeyBackupElsewhere(
      (Dir / "h2").string(), "Tb <tb@example.org>", "pass phrase", "kept\n");
  const std::string& section = key.Section;
  const fs::path backup = Dir / "my key \"backup\".asc";
  WriteBytes(backup, key.Backup);
  const std::string asked = (Dir / "asked").string();
  Gpg->UsePinentry(AnsweringPinentry("pass phrase", asked));
  const fs::path mail = Dir / "Inbox";
  WriteBytes(mail, "From - Mon\nSubject: s\n\n" + section);
  auto cli = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "cryptmend-cli");
    return RunProcess(CliPath(), args, GpgEnv());
  };
  EXPECT_TRUE(Has(cli({"check", mail.string()}).Out, "does not open"));

  TProcResult r = cli({"import-key", backup.string()});
  EXPECT_EQ(r.Exit, 0) << r.Err;
  EXPECT_EQ(r.Out, "Secret keys of \"" + backup.string() +
                       "\" in GnuPG now: 1 imported, 0 there already.\n");
  EXPECT_EQ(ReadBytes(asked), "x\n");
  r = cli({"check", mail.string()});
  EXPECT_EQ(r.Exit, 0) << r.Err;
  EXPECT_TRUE(Has(r.Out, "| opens")) << r.Out;

  // A file of public keys only is no backup, and says so.
  const fs::path pub = Dir / "public.asc";
  WriteBytes(pub, Gpg->Gpg({"--armor", "--export", Gpg->NewFpr}).Stdout);
  r = cli({"import-key", pub.string()});
  EXPECT_EQ(r.Exit, 1);
  EXPECT_TRUE(Has(r.Err, "holds no secret key, only 1 public keys")) << r.Err;
}

// A GnuPG without a pinentry (the one shipped for Windows): the passphrase given on a descriptor
// goes to each gpg call on its standard input, never on a command line, for the import of a
// key backup and for the repair; a wrong one repairs nothing, a closed descriptor runs nothing.
TEST_F(CliGpgTest, PassphraseFromADescriptorStandsInForAPinentry) {
  const TGpgTestHome::TKeyBackup key = Gpg->MakeKeyBackupElsewhere(
      (Dir / "h2").string(), "Tb <tb@example.org>", "pass phrase", "kept\n");
  const fs::path backup = Dir / "backup.asc";
  WriteBytes(backup, key.Backup);
  const fs::path asked = Dir / "asked";
  Gpg->UsePinentry("#!/bin/sh\necho x >> '" + asked.string() + "'\nexit 1\n");
  // Every gpg command line, as the program gave it.
  fs::create_directory(Dir / "bin");
  const fs::path calls = Dir / "calls";
  WriteScript(Dir / "bin/gpg", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + calls.string() +
                                   "'\nexec /usr/bin/gpg \"$@\"\n");
  TEnvChanges env = GpgEnv();
  env["PATH"] = (Dir / "bin").string() + ":" + std::getenv("PATH");
  const fs::path mail = Dir / "Inbox";
  const std::string original = "From - Mon\nSubject: s\n\n" + key.Section + "after\n";
  WriteBytes(mail, original);
  auto cli = [&](const std::string& passphrase, std::vector<std::string> args) {
    WriteBytes(Dir / "pass", passphrase);
    std::vector<std::string> argv{
        "sh", "-c", "exec \"$0\" \"$@\" 3<'" + (Dir / "pass").string() + "'", CliPath().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess("/bin/sh", argv, env);
  };
  auto stopAgent = [&] { RunProcess("/usr/bin/gpgconf", {"gpgconf", "--kill", "gpg-agent"}, env); };

  TProcResult r = cli("pass phrase\n", {"import-key", "--passphrase-fd", "3", backup.string()});
  ASSERT_EQ(r.Exit, 0) << r.Err;
  stopAgent();  // the agent forgets the passphrase it was given
  r = cli("wrong\n", {"repair", "--passphrase-fd", "3", "-u", "new@example.org", mail.string()});
  EXPECT_NE(r.Exit, 0);
  EXPECT_EQ(ReadBytes(mail), original);
  stopAgent();
  r = cli("pass phrase\n",
          {"repair", "--passphrase-fd", "3", "-u", "new@example.org", mail.string()});
  ASSERT_EQ(r.Exit, 0) << r.Err;
  const std::string repaired = ReadBytes(mail);
  const size_t begin = repaired.find("-----BEGIN PGP MESSAGE-----");
  ASSERT_NE(begin, std::string::npos);
  EXPECT_EQ(Gpg->Decrypt(repaired.substr(begin)).Plaintext, "kept\n");
  EXPECT_TRUE(repaired.ends_with("-----END PGP MESSAGE-----\nafter\n"));
  EXPECT_FALSE(fs::exists(asked)) << "no pinentry was asked";
  const std::string lines = ReadBytes(calls);
  EXPECT_TRUE(Has(lines, "--pinentry-mode loopback --passphrase-fd 0")) << lines;
  EXPECT_FALSE(Has(lines, "pass phrase")) << lines;
  EXPECT_FALSE(Has(lines, "wrong")) << lines;

  // A descriptor that is not open gives no passphrase: nothing runs.
  r = RunProcess(
      CliPath(),
      {"cryptmend-cli", "repair", "--passphrase-fd", "3", "-u", "new@example.org", mail.string()},
      env);
  EXPECT_EQ(r.Exit, 1);
  EXPECT_TRUE(Has(r.Err, "No passphrase was given: nothing was done.")) << r.Err;
  EXPECT_EQ(ReadBytes(mail), repaired);
  // One longer than gpg takes is refused before any gpg call.
  r = cli(std::string(256, 'p') + "\n",
          {"repair", "--passphrase-fd", "3", "-u", "new@example.org", mail.string()});
  EXPECT_EQ(r.Exit, 1);
  EXPECT_TRUE(Has(r.Err, "longer than gpg takes (at most 255 bytes)")) << r.Err;
  EXPECT_EQ(ReadBytes(mail), repaired);
}

// A section inside a quoted-printable part is checked as the decoded armour it is; a mail whose
// structure cannot be read is named (its subject escaped), and scan still prints the two counts
// of the raw marker lines.
TEST_F(CliGpgTest, CheckNamesSectionsInsideEncodedPartsAndMailsItCouldNotRead) {
  auto qp = [](std::string armour) {
    for (size_t at = 0; (at = armour.find('=', at)) != std::string::npos; at += 3)
      armour.replace(at, 1, "=3D");
    return armour;
  };
  const std::string original =
      "From - Mon\nSubject: qp\nContent-Type: text/plain; charset=utf-8\n"
      "Content-Transfer-Encoding: quoted-printable\n\nGr=C3=BC=C3=9Fe\n\n" +
      qp(OldArmour("one\n", "")) +
      "\nFrom - Tue\nSubject: broken\x1b[2J\nContent-Type: multipart/mixed; boundary=\"gone\"\n\n"
      "--other\nContent-Transfer-Encoding: quoted-printable\n\n" +
      qp(OldArmour("two\n", "")) + "--other--\n";
  const fs::path file = Dir / "Inbox";
  WriteBytes(file, original);
  TProcResult r = RunProcess(CliPath(), {"cryptmend-cli", "scan", file.string()}, GpgEnv());
  EXPECT_EQ(r.Out, "Total number of mails: 2\nNumber of encrypted sections: 2\n");

  r = RunProcess(CliPath(), {"cryptmend-cli", "check", file.string()}, GpgEnv());
  EXPECT_EQ(r.Exit, 0) << r.Err;
  EXPECT_TRUE(Has(r.Out, "| opens | in a quoted-printable mail part | would be replaced\n"))
      << r.Out;
  EXPECT_TRUE(Has(r.Out,
                  "Would be replaced: 1.\nSections inside quoted-printable or base64 mail "
                  "parts: 1\nMail \"broken\\x1B[2J\" (at byte "))
      << r.Out;
  EXPECT_TRUE(Has(r.Out, "): its boundary is not in its body; its parts are kept as they are\n"))
      << r.Out;

  r = RunProcess(CliPath(), {"cryptmend-cli", "check", "--json", file.string()}, GpgEnv());
  const nlohmann::json doc = nlohmann::json::parse(r.Out);
  ASSERT_EQ(doc["sections"].size(), 1u);
  EXPECT_EQ(doc["sections"][0]["encoding"], "quoted-printable");
  EXPECT_EQ(doc["partNotes"].size(), 2u);
  EXPECT_EQ(ReadBytes(file), original);
}

}  // namespace cm::test
