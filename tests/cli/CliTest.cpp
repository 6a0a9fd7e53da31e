// Tests of cryptmend-cli as a user runs it: its output, its exit statuses and what it leaves
// on disk. gpg is either kept off PATH (the run must report it) or real with throwaway keys.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CliProcess.h"
#include "GpgTestHome.h"

namespace fs = std::filesystem;

namespace cm::test {
namespace {

// Streams the whole file in binary mode, so CR, LF and BOM bytes come back untouched. A file that
// cannot be opened gives an empty string instead of an error, which a comparison with non-empty
// expected bytes then exposes.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Truncates whatever the file held before. The stream closes when the function returns, so the
// bytes are handed to the system before a child started next reads the file.
void WriteAll(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

// A fake armour: enough for the scan, and gpg is never reached with it in these tests.
const std::string kSection =
    "-----BEGIN PGP MESSAGE-----\n\nhF4DAAAAAAAAAAASAQdAbm90IGEgcmVhbCBtZXNzYWdl\n=abcd\n"
    "-----END PGP MESSAGE-----\n";

// A fresh folder per test that also serves as TMPDIR, so the run's working folder is visible.
class CliTest : public ::testing::Test {
 protected:
  // The fatal assertion keeps the test body from running without a folder. "nogpg" stays empty,
  // because Env() uses it as the whole PATH; "tmp" becomes the child's TMPDIR, which LeftInTemp()
  // inspects.
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/cmcli-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    Dir = tmpl;
    fs::create_directory(Dir / "nogpg");
    fs::create_directory(Dir / "tmp");
  }
  void TearDown() override {
    // A failed test keeps its folder, with the mail file, backup and leftovers still in it for
    // inspection.
    if (!HasFailure()) fs::remove_all(Dir);
  }

  // The environment of every run: a private TMPDIR and, unless withGpg, no gpg on PATH.
  TEnvChanges Env(bool withGpg) const {
    // LC_ALL=C keeps messages in English, which matters because the tests compare them word for
    // word.
    TEnvChanges env{
        {"TMPDIR", (Dir / "tmp").string()}, {"XDG_RUNTIME_DIR", std::nullopt}, {"LC_ALL", "C"}};
    // PATH is replaced, not extended: its single folder is empty, so a lookup of gpg there finds
    // nothing.
    if (!withGpg) env["PATH"] = (Dir / "nogpg").string();
    return env;
  }

  // Callers give only the arguments; the program name goes in front as argv[0]. Cli({"scan", f})
  // thus runs with {"cryptmend-cli", "scan", f}, and gpg is out of reach unless withGpg is set.
  TProcResult Cli(const std::vector<std::string>& args, bool withGpg = false) {
    std::vector<std::string> argv{"cryptmend-cli"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(CliPath(), argv, Env(withGpg));
  }

  // Lists whatever a run left in its temporary folder (it must leave nothing).
  std::vector<std::string> LeftInTemp() const {
    std::vector<std::string> left;
    // recursive_directory_iterator throws on a folder that does not exist, so an absent temporary
    // folder is answered first, as nothing left.
    if (!fs::exists(Dir / "tmp")) return left;
    for (const auto& e : fs::recursive_directory_iterator(Dir / "tmp")) {
      // Folders are passed over but still descended into, so a file at any depth is listed with
      // its full path.
      if (!e.is_directory()) left.push_back(e.path().string());
    }
    return left;
  }

  // Set by SetUp() and different for each test. The mail file "Inbox" lies directly in it, so its
  // backup and working copy appear here too, apart from the files under "tmp".
  fs::path Dir;
};

// The second case fixes the line rules. Its third separator follows a lone CR, so three mails are
// counted only if CR by itself ends a line as LF and CR LF do. Its last BEGIN line has no END
// line, so the sections stay at two. The third case needs the BOM skipped for the first separator
// to count.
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
    // Each case overwrites the same file, so the comparison after the scan is against this case's
    // bytes alone.
    WriteAll(Dir / "Inbox", c.Bytes);
    TProcResult r = Cli({"scan", (Dir / "Inbox").string()});
    EXPECT_EQ(r.Exit, 0);
    EXPECT_EQ(r.Out, c.Out);
    EXPECT_EQ(r.Err, "");
    EXPECT_EQ(ReadAll(Dir / "Inbox"), c.Bytes) << "a scan changes nothing";
  }
  // No case removes these two names, so one look after the loop covers all the scans.
  EXPECT_FALSE(fs::exists(Dir / ".Inbox.tmp"));
  EXPECT_FALSE(fs::exists(Dir / ".Inbox.bak"));
}

// The table ties each kind of run to its status: 2 for a command line that is not accepted, 1 for
// a path that is not a readable mail file, 3 for a repair where gpg could not be called, and 0 for
// success.
TEST_F(CliTest, ExitStatuses) {
  // The last line has no line end on purpose of the byte comparison below: a copy that added one
  // would no longer equal this string.
  const std::string plain = "From - Mon\nno section here\nlast line without end";
  const std::string withSection = "From - Mon\nbefore\n" + kSection + "after\n";
  struct TCase {
    const char* Name;
    std::vector<std::string> Args;  // "@" stands for the test's mail file
    const std::string* Content;     // nullptr: no mail file
    int Exit;
    // Searched for as a part of stderr. An empty string is found at position 0 of any text, so
    // such a row puts no demand on stderr.
    std::string ErrHas;
    // Must equal stdout exactly, but it is compared only for rows whose status is not 2.
    std::string OutIs;
  };
  // The two rows that end in a repair differ in status but not in effect. With no section, gpg is
  // not needed and the status is 0. With a section and no gpg, the status is 3, yet the run still
  // finishes with "Done!" and the section is carried over as it was. In both, the mail file keeps
  // its bytes and a backup appears.
  const std::vector<TCase> cases = {
      {"version", {"--version"}, nullptr, 0, "", "1.0.0\n"},
      {"no command", {}, nullptr, 2, "", ""},
      {"unknown command", {"mend", "@"}, &plain, 2, "", ""},
      {"repair without user ID", {"repair", "@"}, &plain, 2, "user-id", ""},
      {"scan without file", {"scan"}, nullptr, 2, "FILE", ""},
      {"scan of a missing file", {"scan", "@"}, nullptr, 1, "File not found!\n", ""},
      {"repair of a missing file", {"repair", "@", "-u", "x"}, nullptr, 1, "File not found!\n", ""},
      {"scan of a folder", {"scan", "{dir}"}, nullptr, 1, "File not found!\n", ""},
      {"repair of a folder", {"repair", "{dir}", "-u", "x"}, nullptr, 1, "File not found!\n", ""},
      {"no section: copy and backup, gpg never needed",
       {"repair", "@", "--user-id", "x"},
       &plain,
       0,
       "Done!\n",
       ""},
      {"gpg missing from PATH",
       {"repair", "@", "-u", ""},
       &withSection,
       3,
       "Processing section: 1\nError calling GPG!\nDone!\n",
       ""},
  };
  const fs::path mail = Dir / "Inbox";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Starting each row with an empty temporary folder keeps one row's leftovers from being blamed
    // on the next.
    fs::remove_all(Dir / "tmp");
    fs::create_directory(Dir / "tmp");
    // Rows share one mail path, so the traces of the row before must go. "repair without user ID"
    // leaves Inbox behind, and the row after next expects "File not found!" for that same path.
    // Removing a file that is not there is no error.
    for (const std::string& name :
         {mail.string(), WorkingCopyName(mail.string()), BackupName(mail.string())})
      fs::remove(name);
    if (c.Content) WriteAll(mail, *c.Content);
    std::vector<std::string> args;
    for (const auto& a : c.Args) {
      // Only a whole argument is replaced: "@" becomes the mail path and "{dir}" the test folder.
      // Anything else, such as "-u", passes through unchanged.
      args.push_back(a == "@" ? mail.string() : a == "{dir}" ? Dir.string() : a);
    }
    TProcResult r = Cli(args);
    EXPECT_EQ(r.Exit, c.Exit) << r.Err;
    EXPECT_NE(r.Err.find(c.ErrHas), std::string::npos) << r.Err;
    // For a rejected command line the wording on stdout is left open; the status and the stderr
    // part are what count.
    if (c.Exit != 2) {
      EXPECT_EQ(r.Out, c.OutIs);
    }
    EXPECT_FALSE(fs::exists(WorkingCopyName(mail.string())));
    EXPECT_EQ(LeftInTemp(), std::vector<std::string>{});
    // Status 3 counts as repaired because the copy still takes the place of the mail file when gpg
    // cannot be called.
    bool repaired = c.Exit == 0 || c.Exit == 3;
    // The order of the conditions matters: the row without a command has no Args[0], and its null
    // Content ends the test before that element is read.
    if (c.Content && repaired && c.Args[0] == "repair") {
      // Every byte reaches the copy unchanged, and the backup is the original.
      EXPECT_EQ(ReadAll(mail), *c.Content);
      EXPECT_EQ(ReadAll(BackupName(mail.string())), *c.Content);
    } else if (c.Content) {
      // A scan or a refused command must leave the mail file alone and make no backup of it.
      EXPECT_EQ(ReadAll(mail), *c.Content);
      EXPECT_FALSE(fs::exists(BackupName(mail.string())));
    } else {
      // With no mail file to begin with, the run must not create one under that name.
      EXPECT_FALSE(fs::exists(mail));
    }
  }
}

// The CLI with the real gpg in a throwaway GnuPG home that holds an "old" and a "new" key.
class CliGpgTest : public CliTest {
 protected:
  // The base class goes first so that Dir and its subfolders exist before the keys are made.
  void SetUp() override {
    CliTest::SetUp();
    Gpg = std::make_unique<TGpgTestHome>();
  }
  // Takes things down in the reverse order of SetUp(): the GnuPG home is released before the test
  // folder.
  void TearDown() override {
    Gpg.reset();
    CliTest::TearDown();
  }

  // Encrypts for the old key alone, so a repair has to open the section with that key. The
  // returned armour is placed in mail text as it is.
  std::string OldArmour(const std::string& plain, const std::string& name) {
    return Gpg->Encrypt(plain, Gpg->OldFpr, name);
  }

  // The child works in the same GnuPG home as the Gpg helper, so a key that a test makes or
  // deletes through Gpg is there or gone for cryptmend-cli as well. PATH gets no entry here; tests
  // with a gpg script of their own add one.
  TEnvChanges GpgEnv() const {
    TEnvChanges env = Env(true);
    env["GNUPGHOME"] = Gpg->Home();
    env["GPG_TTY"] = std::nullopt;
    return env;
  }

  // Returns the armoured sections of a text, in order, with LF line ends.
  static std::vector<std::string> Sections(const std::string& text) {
    std::vector<std::string> out;
    std::string cur;
    bool inside = false;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      // Dropping the CR lets sections from CR LF and LF texts compare as equal.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // rfind with position 0 matches only at the start of the line. A second BEGIN before any END
      // clears the collected text, so the unfinished section is dropped and the new one begins.
      if (line.rfind("-----BEGIN PGP MESSAGE-----", 0) == 0) inside = true, cur.clear();
      if (inside) cur += line + "\n";
      if (inside && line.rfind("-----END PGP MESSAGE-----", 0) == 0) {
        // A section is handed over only at its END line, so one that the text breaks off is not
        // returned.
        out.push_back(cur);
        inside = false;
      }
    }
    return out;
  }

  // Exists from SetUp() to TearDown(). It holds the fingerprints of both keys and is the tests'
  // own view of the key ring, independent of what cryptmend-cli reports.
  std::unique_ptr<TGpgTestHome> Gpg;
};

TEST_F(CliGpgTest, RepairReencryptsEverySectionForTheNewKey) {
  // Pairs of plaintext and embedded name. The second has no name, to show what the repaired
  // section carries in that case.
  const std::vector<std::pair<std::string, std::string>> plain = {{"Meet at noon.\n", "letter.txt"},
                                                                  {"No name inside.\n", ""}};
  const std::string before = "From - Mon\nSubject: one\n\nbefore\n";
  const std::string between = "between\n\nFrom - Tue\n";
  const std::string after = "after\n";
  const std::string original = before + OldArmour(plain[0].first, plain[0].second) + between +
                               OldArmour(plain[1].first, plain[1].second) + after;
  // Checks the input itself: were an armour malformed, the later counts would say nothing about
  // the repair.
  ASSERT_EQ(Sections(original).size(), 2u);
  const fs::path mail = Dir / "Inbox";
  // The three surrounding texts differ from one another, so each can be looked for at its own
  // place in the result.
  WriteAll(mail, original);

  TProcResult r = RunProcess(
      CliPath(), {"cryptmend-cli", "repair", mail.string(), "-u", "new@example.org"}, GpgEnv());
  ASSERT_EQ(r.Exit, 0) << r.Err;
  // The key the user ID names first, the summary last.
  EXPECT_EQ(r.Err, "Encrypting for " + Gpg->NewFpr.substr(24) +
                       "  New <new@example.org>  (expires never)\nProcessing section: 1\n"
                       "Processing section: 2\nDone!\nThe old mail file is kept as \"" +
                       (Dir / ".Inbox.bak").string() + "\".\nReplaced: 2.\n");
  EXPECT_EQ(r.Out, "") << "gpg printed nothing for the viewer";
  EXPECT_EQ(ReadAll(BackupName(mail.string())), original);
  EXPECT_FALSE(fs::exists(WorkingCopyName(mail.string())));
  EXPECT_EQ(LeftInTemp(), std::vector<std::string>{});

  // The text around the sections is kept byte for byte; the new sections open with the new key
  // alone, to the same plaintext, under the same embedded name.
  const std::string repaired = ReadAll(mail);
  std::vector<std::string> sections = Sections(repaired);
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_EQ(repaired.substr(0, before.size()), before);
  // Searching with the END line before and the BEGIN marker after the text shows that no byte was
  // added or lost at either seam.
  EXPECT_NE(repaired.find("-----END PGP MESSAGE-----\n" + between + "-----BEGIN"),
            std::string::npos);
  EXPECT_TRUE(repaired.ends_with("-----END PGP MESSAGE-----\n" + after));
  // The input has LF ends only, so a CR could only have come from gpg's output or from the
  // rewrite.
  EXPECT_EQ(repaired.find('\r'), std::string::npos);
  // This has to come after the repair, which needs the old key, and before the decryptions, where
  // a successful result then proves that the new key is enough.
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

TEST_F(CliGpgTest, SigtermStopsBeforeTheNextSectionAndChangesNothing) {
  std::string original = "From - Mon\n";
  // Six sections give the run enough work that it is still busy when the signal arrives after the
  // first progress line.
  for (int i = 0; i < 6; ++i) original += OldArmour("text " + std::to_string(i) + "\n", "") + "x\n";
  const fs::path mail = Dir / "Inbox";
  WriteAll(mail, original);
  // The callback can see the same progress text more than once; this flag limits it to a single
  // signal.
  bool sent = false;
  TProcResult r =
      RunProcess(CliPath(), {"cryptmend-cli", "repair", mail.string(), "-u", "new@example.org"},
                 GpgEnv(), [&](const std::string& err, pid_t pid) {
                   if (!sent && err.find("Processing section: 1\n") != std::string::npos) {
                     kill(pid, SIGTERM);
                     sent = true;
                   }
                 });
  // If the signal was never sent, the checks below would be judging an ordinary run.
  ASSERT_TRUE(sent) << r.Err;
  EXPECT_EQ(r.Exit, 1) << r.Err;
  EXPECT_NE(r.Err.find("Stopped"), std::string::npos) << r.Err;
  // How many sections begin before the signal takes effect depends on timing, so only the last one
  // is ruled out.
  EXPECT_EQ(r.Err.find("Processing section: 6"), std::string::npos) << r.Err;
  EXPECT_EQ(r.Err.find("Done!"), std::string::npos) << r.Err;
  // Sections done before the stop are discarded: the mail file is replaced as a whole or not at
  // all, hence no backup either.
  EXPECT_EQ(ReadAll(mail), original);
  EXPECT_FALSE(fs::exists(BackupName(mail.string())));
  EXPECT_FALSE(fs::exists(WorkingCopyName(mail.string())));
  EXPECT_EQ(LeftInTemp(), std::vector<std::string>{});
}

// A gpg that hangs while it encrypts (the plaintext is then on disk): Ctrl-C or SIGTERM, sent
// twice, ends it and the program within a second or so, and nothing is left behind.
TEST_F(CliGpgTest, StopSignalsEndAHangingGpgAndLeaveNoPlaintext) {
  fs::create_directory(Dir / "bin");
  // The script pads its arguments with spaces so that "-e" matches only as a whole argument. That
  // call becomes a long sleep, while others, such as decryption, go on to the real gpg. With exec,
  // sleep takes over the script's process ID, so ending that process ends the hang.
  WriteAll(Dir / "bin/gpg",
           "#!/bin/sh\ncase \" $* \" in *\" -e \"*) exec sleep 600;; esac\n"
           "exec /usr/bin/gpg \"$@\"\n");
  // A file written by a stream has no execute permission, and without it the script could not be
  // run as gpg.
  fs::permissions(Dir / "bin/gpg", fs::perms::owner_all);
  const std::string original = "From - Mon\n" + OldArmour("secret\n", "letter.txt");
  const fs::path mail = Dir / "Inbox";
  // Each signal gets a complete run on a freshly written mail file.
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    WriteAll(mail, original);
    TEnvChanges env = GpgEnv();
    // The script's folder stands first, so it is found as gpg before the real one; the rest of
    // PATH still supplies sleep.
    env["PATH"] = (Dir / "bin").string() + ":" + std::getenv("PATH");
    int sent = 0;
    std::chrono::steady_clock::time_point first;
    TProcResult r =
        RunProcess(CliPath(), {"cryptmend-cli", "repair", mail.string(), "-u", "new@example.org"},
                   env, [&](const std::string&, pid_t pid) {
                     // The file to wait for has the name embedded in the section, "letter.txt".
                     // Once it is in the temporary folder, decryption has happened and there is
                     // plaintext that a careless stop would leave behind.
                     bool plaintext = false;
                     for (const auto& e : fs::recursive_directory_iterator(Dir / "tmp"))
                       plaintext = plaintext || e.path().filename() == "letter.txt";
                     // At most one signal goes out per call, so the second comes on a later call,
                     // while the program is already stopping.
                     if (sent < 2 && plaintext) {
                       // The old value of sent is compared: 0 at the first signal starts the
                       // clock, 1 at the second leaves it running.
                       if (sent++ == 0) first = std::chrono::steady_clock::now();
                       kill(pid, sig);
                     }
                   });
    // RunProcess has returned by now, so this spans the first signal to the end of the child.
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
    ASSERT_GT(sent, 0) << r.Err;
    // The script would sleep for 600 seconds, so ending in under two means the hanging gpg was
    // stopped and not waited for.
    EXPECT_LT(seconds, 2.0);
    EXPECT_EQ(r.Exit, 1) << r.Err;
    EXPECT_EQ(ReadAll(mail), original);
    EXPECT_FALSE(fs::exists(BackupName(mail.string())));
    EXPECT_FALSE(fs::exists(WorkingCopyName(mail.string())));
    EXPECT_EQ(LeftInTemp(), std::vector<std::string>{});
  }
}

// A progress output whose reader has gone (`2>&1 | head -1`) does not end the run half-way.
TEST_F(CliGpgTest, ClosedProgressOutputDoesNotStopTheRun) {
  std::string original = "From - Mon\n";
  // The sections follow each other with no text in between, and there are enough of them that
  // progress lines are still written after the reader has left.
  for (int i = 0; i < 3; ++i) original += OldArmour("text " + std::to_string(i) + "\n", "");
  const fs::path mail = Dir / "Inbox";
  WriteAll(mail, original);
  // The redirection sends stderr into the pipe, and head leaves after one line, so later progress
  // lines meet a closed pipe. The shell's own status is that of sleep, which is why the test
  // judges the run by its files.
  TProcResult r = RunProcess("/bin/sh",
                             {"sh", "-c",
                              "'" + CliPath().string() + "' repair '" + mail.string() +
                                  "' -u new@example.org 2>&1 | head -1; sleep 0.1"},
                             GpgEnv());
  EXPECT_EQ(r.Out.rfind("Encrypting for ", 0), 0u) << r.Out;
  EXPECT_EQ(ReadAll(BackupName(mail.string())), original);
  EXPECT_EQ(Sections(ReadAll(mail)).size(), 3u);
  // Three sections alone could be the untouched ones; the first old section being gone shows that
  // the rewrite took place.
  EXPECT_EQ(ReadAll(mail).find(Sections(original)[0]), std::string::npos);
  EXPECT_FALSE(fs::exists(WorkingCopyName(mail.string())));
}

TEST_F(CliGpgTest, GpgTimeoutEndsAHangingCallAndChangesNothing) {
  fs::create_directory(Dir / "bin");
  // Every call hangs here, whatever its arguments, so the one-second limit given below is what
  // ends the run.
  WriteAll(Dir / "bin/gpg", "#!/bin/sh\nexec sleep 600\n");
  fs::permissions(Dir / "bin/gpg", fs::perms::owner_all);
  const std::string original = "From - Mon\n" + OldArmour("secret\n", "");
  const fs::path mail = Dir / "Inbox";
  WriteAll(mail, original);
  TEnvChanges env = GpgEnv();
  env["PATH"] = (Dir / "bin").string() + ":" + std::getenv("PATH");
  TProcResult r = RunProcess(
      CliPath(),
      {"cryptmend-cli", "repair", mail.string(), "-u", "new@example.org", "--gpg-timeout", "1"},
      env);
  // Running out of time counts as a failure of the whole run, unlike a gpg that is not found,
  // which gives 3.
  EXPECT_EQ(r.Exit, 1);
  EXPECT_NE(r.Err.find("Section 1 could not be re-encrypted: gpg did not answer within 1 "
                       "seconds.\nThe mail file was left as it is.\n"),
            std::string::npos)
      << r.Err;
  EXPECT_EQ(ReadAll(mail), original);
  EXPECT_FALSE(fs::exists(WorkingCopyName(mail.string())));
}

// A mail file of five mails, one section each: for the old key (with a name inside), for a key
// whose secret key nobody has, already for the new key, only signed, and signed and encrypted.
class CliMixedTest : public CliGpgTest {
 protected:
  // The order of steps matters: the "gone" key must exist to encrypt its section, and its secret
  // half is deleted only afterwards, which leaves a section that nothing in the key ring can open.
  void SetUp() override {
    CliGpgTest::SetUp();
    const std::string gone = Gpg->MakeKey("Gone <gone@example.org>");
    // The mails share date and sender and differ in subject, so the subject tells which section a
    // line of the check's output belongs to.
    auto mail = [](const std::string& subject, const std::string& armour) {
      return "From - Mon Jan  1 10:00:00 2024\nDate: Mon, 1 Jan 2024\nFrom: Ann <ann@example.org>\n"
             "Subject: " +
             subject + "\n\n" + armour + "\n";
    };
    // The tests rely on this order by position: indexes 0 to 4 are old, gone, new, signed and
    // both. The signed-only message is armoured as a PGP MESSAGE too, so it counts as a section
    // though it is not encrypted.
    Original =
        mail("old", OldArmour("one\n", "one.txt")) + mail("gone", Gpg->Encrypt("two\n", gone)) +
        mail("new", Gpg->Encrypt("three\n", Gpg->NewFpr)) +
        mail("signed", Gpg->Gpg({"--armor", "-u", Gpg->OldFpr, "--sign"}, "four\n").Stdout) +
        mail("both",
             Gpg->Gpg({"--armor", "-u", Gpg->OldFpr, "-r", Gpg->OldFpr, "--sign", "-e"}, "five\n")
                 .Stdout);
    Gpg->DeleteSecretKey(gone);
    ASSERT_EQ(Sections(Original).size(), 5u);
    Mail = Dir / "Inbox";
    WriteAll(Mail, Original);
  }

  // Takes the arguments by value because it puts the program name in front of them. The real gpg
  // is in reach, unlike with Cli().
  TProcResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), "cryptmend-cli");
    return RunProcess(CliPath(), args, GpgEnv());
  }

  // True when nothing but the mail file (and its backup, when asked) is beside it, and the
  // working folder is gone.
  void ExpectNothingLeft(bool backup) {
    std::vector<std::string> names;
    // Only regular files directly in the folder count, so "tmp" and "nogpg" do not. A report
    // written here has to be removed before this check.
    for (const auto& e : fs::directory_iterator(Dir))
      if (e.is_regular_file()) names.push_back(e.path().filename().string());
    // A directory iterator gives no fixed order. After sorting, ".Inbox.bak" stands before
    // "Inbox", as '.' sorts before 'I', and the wanted list is built the same way.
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
  // Status 4 means that the work was done but a section could not be decrypted, here the second.
  EXPECT_EQ(r.Exit, 4) << r.Err;
  std::vector<std::string> lines;
  std::istringstream in(r.Out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Five sections, one line each, and the summary.
  ASSERT_EQ(lines.size(), 6u) << r.Out;
  // Key IDs are new in every run, so each line is checked by the fixed parts around them and not
  // as a whole.
  const std::vector<std::vector<std::string>> want = {
      {"1 | Mon, 1 Jan 2024 | Ann <ann@example.org> | old | to ", " | opens | name: one.txt",
       "| not for the recipient"},
      {"2 | ", "| gone | to ", " | does not open: no secret key for key ID "},
      {"3 | ", "| new | to ", "| opens", "| for the recipient already"},
      {"4 | ", "| signed | not encrypted | opens | signature: good, Old <old@example.org>"},
      {"5 | ", "| both | to ", "| opens | signature: good, Old <old@example.org>",
       "| not for the recipient"},
  };
  for (size_t i = 0; i < want.size(); ++i)
    for (const std::string& part : want[i])
      EXPECT_NE(lines[i].find(part), std::string::npos) << lines[i] << "\nmissing: " << part;
  // The four counts add up to the five sections: 2 + 1 + 1 + 1.
  EXPECT_EQ(lines[5],
            "Would be replaced: 2. Would be kept, only signed: 1. Would be kept, already for the "
            "recipient: 1. Cannot be decrypted: 1.");
  EXPECT_EQ(ReadAll(Mail), Original);
  ExpectNothingLeft(false);

  // The same as one JSON document; without -u nothing is said about a recipient.
  r = Run({"check", Mail.string(), "--json"});
  EXPECT_EQ(r.Exit, 4) << r.Err;
  const nlohmann::json doc = nlohmann::json::parse(r.Out);
  ASSERT_EQ(doc["sections"].size(), 5u);
  // With no user ID there is no recipient to compare with, so the third section, kept in the check
  // above, now counts as one to be replaced.
  const char* outcomes[] = {"replaced", "failed", "replaced", "signed only", "replaced"};
  for (size_t i = 0; i < 5; ++i) {
    const nlohmann::json& s = doc["sections"][i];
    // Sections are numbered from 1, while the array index starts at 0.
    EXPECT_EQ(s["number"], i + 1);
    EXPECT_EQ(s["outcome"], outcomes[i]) << i;
    EXPECT_EQ(s["from"], "Ann <ann@example.org>");
    // Null and not false: without a user ID the question has no answer.
    EXPECT_TRUE(s["forRecipient"].is_null());
    // The signed-only section, index 3, is encrypted for nobody and so lists no key ID.
    EXPECT_EQ(s["keyIds"].size(), i == 3 ? 0u : 1u);
  }
  EXPECT_EQ(doc["sections"][0]["embeddedName"], "one.txt");
  EXPECT_EQ(doc["sections"][1]["opens"], false);
  EXPECT_EQ(doc["sections"][4]["signature"], "good");
  EXPECT_EQ(ReadAll(Mail), Original);
  ExpectNothingLeft(false);
}

TEST_F(CliMixedTest, KeepUndecryptableRepairsTheRestAndARepeatKeepsWhatIsDone) {
  // Without the option the section nobody can open ends the run with nothing replaced.
  TProcResult r = Run({"repair", Mail.string(), "-u", "new@example.org"});
  EXPECT_EQ(r.Exit, 1);
  EXPECT_NE(r.Err.find("Section 2 could not be re-encrypted: no secret key"), std::string::npos)
      << r.Err;
  // The first section could have been re-encrypted, but the second fails, so the file keeps both
  // as they were.
  EXPECT_EQ(ReadAll(Mail), Original);
  ExpectNothingLeft(false);

  // One by one and in groups alike.
  for (const char* jobs : {"1", "4"}) {
    SCOPED_TRACE(jobs);
    // Both rounds begin from the original file and without a backup, so the backup checked later
    // was made by this round.
    WriteAll(Mail, Original);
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
    const nlohmann::json doc = nlohmann::json::parse(ReadAll(report));
    // Removed once read, as ExpectNothingLeft() would otherwise find it beside the mail file.
    fs::remove(report);
    std::vector<std::string> outcomes;
    for (const auto& s : doc["sections"]) outcomes.push_back(s["outcome"]);
    // In a repair that keeps what it cannot open, the second section is "kept", where the check
    // called it "failed".
    EXPECT_EQ(outcomes, (std::vector<std::string>{"replaced", "kept", "already for the recipient",
                                                  "signed only", "replaced"}));
    EXPECT_EQ(ReadAll(BackupName(Mail.string())), Original);
    const std::vector<std::string> before = Sections(Original), after = Sections(ReadAll(Mail));
    ASSERT_EQ(after.size(), 5u);
    // Indexes 1, 2 and 3 are the undecryptable section, the one already for the new key and the
    // signed one. Their armour must be the same text as before, not merely hold the same message.
    for (size_t i : {1u, 2u, 3u}) EXPECT_EQ(after[i], before[i]) << "section " << i + 1 << " kept";
    for (size_t i : {0u, 4u}) {
      EXPECT_EQ(Gpg->Decrypt(after[i]).RecipientKeyIds.size(), 1u);
      EXPECT_NE(after[i], before[i]);
    }
    ExpectNothingLeft(true);
  }

  // Run again, everything is already done: kept as it is.
  const std::string repaired = ReadAll(Mail);
  r = Run({"repair", Mail.string(), "-u", "new@example.org", "--keep-undecryptable"});
  EXPECT_EQ(r.Exit, 4) << r.Err;
  // Sections 1 and 5 from the first repair join section 3, which makes three already done. The
  // second still cannot be opened, so the status stays 4.
  EXPECT_NE(r.Err.find("Replaced: 0. Kept as they are, only signed: 1. Kept as they are, already "
                       "for the recipient: 3."),
            std::string::npos)
      << r.Err;
  EXPECT_EQ(ReadAll(Mail), repaired);
}

// A user ID that names no key that can encrypt, or more than one, stops the run before gpg
// sees a section.
TEST_F(CliMixedTest, UserIdIsProvenBeforeTheFirstSection) {
  // The key starts out valid and is then given a life of one second, so gpg still knows it but can
  // no longer encrypt for it.
  const std::string expired = Gpg->MakeKey("Expired <expired@example.org>");
  ASSERT_EQ(Gpg->Gpg({"--quick-set-expire", expired, "seconds=1"}).ExitCode, 0);
  // Both keys carry the same address, which makes the user ID ambiguous although each key could
  // encrypt.
  Gpg->MakeKey("Twin A <twin@example.org>");
  Gpg->MakeKey("Twin B <twin@example.org>");
  // Waits out the one-second expiry with a margin, so the key has surely expired when the first
  // case runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  // The last case pairs a good user ID with a bad one, to show that each is looked up and not just
  // the first. It also shows that "-r" after "-u" is taken as a user ID and not as an option.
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
    // Each ID gets a "-u" of its own, so two IDs become "-u", first, "-u", second.
    for (const std::string& id : c.Ids) args.insert(args.end(), {"-u", id});
    TProcResult r = Run(args);
    EXPECT_EQ(r.Exit, 1);
    EXPECT_NE(r.Err.find(c.Message), std::string::npos) << r.Err;
    // No progress line means that the refusal came before work on the first section.
    EXPECT_EQ(r.Err.find("Processing section"), std::string::npos) << r.Err;
    EXPECT_EQ(ReadAll(Mail), Original);
    ExpectNothingLeft(false);
  }
}

TEST_F(CliMixedTest, EveryUserIdBecomesARecipient) {
  const std::string second = Gpg->MakeKey("Second <second@example.org>");
  // Cut down to the section for the old key: with the undecryptable one still in the file, the
  // repair would end with 1 and not 0.
  WriteAll(Mail, Sections(Original)[0]);
  TProcResult r = Run({"repair", Mail.string(), "-u", "new@example.org", "-u", second});
  ASSERT_EQ(r.Exit, 0) << r.Err;
  // A fingerprint has 40 hex digits here, so substr(24) leaves the last 16, the long key ID that
  // the progress line shows.
  EXPECT_NE(r.Err.find("Encrypting for " + second.substr(24) + "  Second <second@example.org>"),
            std::string::npos)
      << r.Err;
  const std::string section = Sections(ReadAll(Mail)).at(0);
  EXPECT_EQ(Gpg->Decrypt(section).RecipientKeyIds.size(), 2u);
  // Either key alone opens it, and the check names it as for exactly these two.
  Gpg->DeleteSecretKey(Gpg->OldFpr);
  // With the old and the second secret key both gone, the decryption below can only succeed
  // through the new key.
  Gpg->DeleteSecretKey(second);
  EXPECT_EQ(Gpg->Decrypt(section).Plaintext, "one\n");
  r = Run({"check", Mail.string(), "-u", "new@example.org", "-u", second});
  EXPECT_EQ(r.Exit, 0) << r.Err;
  EXPECT_NE(r.Out.find("| for the recipient already"), std::string::npos) << r.Out;
  // Naming one of the two recipients is not enough: the section is also encrypted for the second
  // key, so the sets differ and it is not taken as done.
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
    // The status lines share stdout with the plaintext, so they are picked out by prefix and the
    // plaintext is taken from a separate decryption. The PLAINTEXT line carries the embedded name
    // and date, which lets one string comparison cover them.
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
    // The command runs inside Dir, so its file names can be relative. The parentheses make the
    // silencing apply to every step of it, while a redirection within the command still writes its
    // own file. A step that fails gives false just as an absent program does.
    return std::system(("cd '" + Dir.string() + "' && (" + cmd + ") >/dev/null 2>&1").c_str()) == 0;
  }
};

TEST_F(CliSignaturesTest, KeepSignaturesKeepsWhatTheSenderWrote) {
  // The other programs have key stores of their own and need the old key's certificate in a file
  // to encrypt for it.
  WriteAll(Dir / "old.pub", Gpg->Gpg({"--armor", "--export", Gpg->OldFpr}).Stdout);
  WriteAll(Dir / "m.txt", "from another program\n");
  // The signed-only section has to stay at index 1, because the last loop treats that position as
  // the one to be kept.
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
    // Without the signer's certificate gpg could not verify the signature and would report no
    // GOODSIG for this section.
    Gpg->Gpg({"--import", (Dir / "rnp.pub").string()});
    sections.push_back(ReadAll(Dir / "rnp.asc"));
  } else {
    // Not fatal, so the sections at hand are still tested, but the test as a whole fails and
    // cannot pass with less coverage unnoticed.
    ADD_FAILURE() << "rnp is missing (./run test installs it)";
  }
  if (Tool("sq key generate --userid '<sq@example.org>' --export sq.key") &&
      Tool("sq key extract-cert sq.key -o sq.cert") &&
      Tool("sq encrypt --recipient-cert old.pub --signer-key sq.key m.txt > sq.asc")) {
    Gpg->Gpg({"--import", (Dir / "sq.cert").string()});
    sections.push_back(ReadAll(Dir / "sq.asc"));
  } else {
    ADD_FAILURE() << "sq is missing (./run test installs it)";
  }
  std::string original = "From - Mon\n";
  std::vector<std::string> before;
  for (const std::string& armour : sections) {
    original += "Subject: x\n\n" + armour + "\nFrom - Tue\n";
    // Recorded now, while the old secret key is still in the ring; it is deleted before the
    // repaired sections are opened.
    before.push_back(Opened(armour));
    // The comparison at the end needs a good signature to start from; two results that both lack
    // one would be equal as well.
    EXPECT_NE(before.back().find("GOODSIG"), std::string::npos) << before.back();
  }
  const fs::path mail = Dir / "Inbox";
  WriteAll(mail, original);

  TProcResult r = RunProcess(
      CliPath(),
      {"cryptmend-cli", "repair", mail.string(), "-u", "new@example.org", "--keep-signatures"},
      GpgEnv());
  ASSERT_EQ(r.Exit, 0) << r.Err;
  const std::vector<std::string> after = Sections(ReadAll(mail));
  ASSERT_EQ(after.size(), sections.size());
  // From here on, a section that opens does so through the new key.
  Gpg->DeleteSecretKey(Gpg->OldFpr);
  for (size_t i = 0; i < after.size(); ++i) {
    SCOPED_TRACE(i);
    // Signer, name, date and plaintext as before, opened with the new key alone.
    EXPECT_EQ(Opened(after[i]), before[i]);
    // A message that is only signed has nothing to re-encrypt, so its armour must be unchanged,
    // while the others must now have exactly one recipient.
    if (i == 1)
      EXPECT_EQ(after[i], Sections(original)[1]) << "only signed: kept as it is";
    else
      EXPECT_EQ(Gpg->Decrypt(after[i]).RecipientKeyIds.size(), 1u);
  }
}

// A gpg that wraps the packets as a new plaintext instead of encrypting them as they are: the
// test decryption finds it, and nothing is replaced.
TEST_F(CliSignaturesTest, NewSectionThatDoesNotMatchTheOldOneReplacesNothing) {
  const std::string bin = (Dir / "bin").string();
  fs::create_directories(bin);
  // The loop moves each argument from the front to the back and leaves out --no-literal: "-a
  // --no-literal -e" becomes "-a -e". The list of the loop is fixed before the first shift, so
  // changing the arguments inside it skips none. RealGpg() gives the program to run, as this
  // script's folder comes first in PATH.
  WriteAll(bin + "/gpg",
           "#!/bin/sh\nfor a; do shift; [ \"$a\" = --no-literal ] || set -- \"$@\" \"$a\"; done\n"
           "exec " +
               RealGpg() + " \"$@\"\n");
  fs::permissions(bin + "/gpg", fs::perms::owner_all);
  const std::string original = "From - Mon\n\n" + OldArmour("text\n", "a.txt");
  const fs::path mail = Dir / "Inbox";
  WriteAll(mail, original);
  TEnvChanges env = GpgEnv();
  env["PATH"] = bin + ":" + std::getenv("PATH");
  TProcResult r = RunProcess(
      CliPath(),
      {"cryptmend-cli", "repair", mail.string(), "-u", "new@example.org", "--keep-signatures"},
      env);
  // The altered gpg itself reports no failure, so the run can only notice the difference by
  // comparing the contents, and it must then fail as a whole.
  EXPECT_EQ(r.Exit, 1);
  EXPECT_NE(r.Err.find("Section 1 could not be re-encrypted: the new section does not decrypt to "
                       "what the old one held."),
            std::string::npos)
      << r.Err;
  EXPECT_EQ(ReadAll(mail), original);
  EXPECT_EQ(LeftInTemp(), std::vector<std::string>{});
}

}  // namespace
}  // namespace cm::test
