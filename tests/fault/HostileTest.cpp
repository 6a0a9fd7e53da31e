// The run against a hostile world, with the real gpg behind it: a gpg that crashes, hangs or
// writes half its output, a working folder that fills up, sections that are damaged, only
// signed, or end inside an HTML line. Afterwards the mail file is exactly the old one or exactly
// a complete repair, the older backup is untouched unless the run succeeded, no plaintext is
// left in the temporary folder, nothing else beside the mail file is there, and the message
// says what happened.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "GpgTestHome.h"
#include "RepairCheck.h"
#include "env/UserError.h"
#include "repair/MailScan.h"

namespace cm {
namespace {

using test::CrLf;
using test::ReadBytes;
using test::SplitLines;
using test::WriteBytes;

using test::kOlderBackup;

// The mail file of a case: two mails with a section each; a case may change the second one.
struct TMail {
  std::vector<std::string> Head1 = {"From - Mon Jan  1 10:00:00 2024", "Date: Mon, 1 Jan 2024",
                                    "From: Ann <ann@example.org>", "Subject: first", ""};
  std::vector<std::string> Section1;
  std::vector<std::string> Head2 = {"From - Tue Jan  2 10:00:00 2024", "Subject: second", ""};
  std::vector<std::string> Section2;
  std::vector<std::string> Tail = {"tail line"};
  std::string Plain1 = "first secret\n", Plain2 = "second secret\n";

  std::string Bytes() const {
    std::vector<std::string> all;
    for (const auto* part : {&Head1, &Section1, &Head2, &Section2, &Tail})
      all.insert(all.end(), part->begin(), part->end());
    return CrLf(all);
  }
};

struct THostileCase {
  const char* Name;
  // The body of a shell script that stands in for gpg on PATH ($REAL is the real one); empty
  // for the real gpg itself.
  std::string Wrapper;
  std::function<void(test::TGpgTestHome&, TMail&)> Setup;
  TRunOutcome Outcome;
  std::string Message;  // the run's one error message, or the start of it ("" for none)
  int32_t Timeout = 0;
  std::string UserId = {};  // default: the new key
};

class Hostile : public ::testing::Test {
 protected:
  Hostile() : Temp(Scratch / "tmp") {}

  // Runs one case with the mail folder Scratch/mail and returns what went wrong, "" if nothing.
  std::string Run(const THostileCase& c, double* seconds, int32_t jobs = 0) {
    const std::string folder = Scratch / "mail";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const std::string mailFile = folder + "/Inbox";
    TMail mail;
    mail.Section1 = SplitLines(Gpg.Encrypt(mail.Plain1, Gpg.OldFpr, "one.txt"));
    mail.Section2 = SplitLines(Gpg.Encrypt(mail.Plain2, Gpg.OldFpr));
    if (c.Setup) c.Setup(Gpg, mail);
    const std::string original = mail.Bytes();
    test::PlaceMailAndOlderBackup(mailFile, original);

    const std::string bin = Scratch / "bin";
    std::filesystem::create_directories(bin);
    std::filesystem::remove(bin + "/gpg");
    if (!c.Wrapper.empty()) {
      test::WriteScript(bin + "/gpg",
                        "#!/bin/sh\nREAL=" + test::RealGpg() + "\n" + c.Wrapper + "\n");
    }
    test::TPathOverride path(bin + ":" + OldPath);

    test::TRecordingDriver d;
    TRunResult r;
    std::string thrown;
    const auto start = std::chrono::steady_clock::now();
    try {
      r = test::RepairFile(mailFile, c.UserId.empty() ? Gpg.NewFpr : c.UserId, d, c.Timeout, jobs);
    } catch (const TUserError& e) {
      thrown = e.Text();
    }
    *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    std::string bad;
    auto fail = [&](const std::string& what) { bad += (bad.empty() ? "" : "; ") + what; };
    if (!thrown.empty()) fail("threw " + thrown);
    if (r.Outcome != c.Outcome) fail("outcome " + std::to_string(static_cast<int>(r.Outcome)));
    const std::string message = d.Errors.empty() ? "" : d.Errors.front();
    if (d.Errors.size() > 1 || message.rfind(c.Message, 0) != 0 ||
        (c.Message.empty() && !message.empty()))
      fail("message \"" + message + "\"");
    const std::string now = ReadBytes(mailFile);
    // The older backup is never replaced; the run keeps the old content beside it.
    if (ReadBytes(BackupName(mailFile)) != kOlderBackup) fail("the older backup changed");
    const std::string bak = BackupName(mailFile) + ".2";
    if (r.Outcome == TRunOutcome::Done) {
      if (ReadBytes(bak) != original) fail("the backup is not the old mail file");
      if (!Repaired(mail, now)) fail("not a complete repair");
    } else {
      if (now != original) fail("the mail file changed");
      if (test::Exists(bak)) fail("a backup was made");
    }
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
      const std::string name = e.path().filename().string();
      if (name != "Inbox" && name != ".Inbox.bak" && name != ".Inbox.bak.2") fail("left " + name);
    }
    if (!Temp.Leftovers().empty()) fail("working files left");
    return bad;
  }

  // True when bytes hold the mail's lines outside the sections unchanged and each section
  // either re-encrypted to its plaintext for the new key alone or, when it was not encrypted,
  // exactly as it was.
  bool Repaired(const TMail& mail, const std::string& bytes) {
    TMailText text;
    text.Assign(bytes);
    std::vector<TBlock> index = BuildEncIndex(text, nullptr);
    if (index.size() != 2) return false;
    const std::vector<std::string>* sections[] = {&mail.Section1, &mail.Section2};
    const std::string* plains[] = {&mail.Plain1, &mail.Plain2};
    for (size_t k = 0; k < 2; ++k) {
      std::vector<std::string> lines;
      for (int32_t j = index[k].BlkStart; j <= index[k].BlkEnd; ++j)
        lines.emplace_back(text.Line(j));
      if (lines == *sections[k]) {
        if (Gpg.Decrypt(CrLf(lines)).RecipientKeyIds.empty()) continue;  // signed only
        return false;
      }
      const auto d = Gpg.Decrypt(CrLf(lines));
      const auto old = Gpg.Decrypt(CrLf(*sections[k])).RecipientKeyIds;
      if (d.ExitCode != 0 || d.Plaintext != *plains[k] || d.RecipientKeyIds.size() != 1 ||
          d.RecipientKeyIds == old)
        return false;
    }
    return true;
  }

  test::TScratchDir Scratch;
  test::TPrivateTemp Temp;
  test::TGpgTestHome Gpg;
  std::string OldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
};

// Passes the key listing and the listing of recipients to the real gpg; sets DEC for a decryption,
// and OUT to gpg's output file: the --output file of the two one-section command lines, or that of
// the last file of a multi-file call (--decrypt-files drops ".asc", --encrypt-files adds it).
const char* const kIsDecrypt =
    "case \" $* \" in *\" --list-keys \"*|*\" --list-only \"*) exec \"$REAL\" \"$@\";; esac\n"
    "case \" $* \" in *\" -d \"*|*\" --decrypt-files \"*) DEC=1;; *) DEC=;; esac\n"
    "case \" $* \" in *\"-files \"*) for a; do OUT=$a; done\n"
    "  if [ -n \"$DEC\" ]; then OUT=${OUT%.asc}; else OUT=$OUT.asc; fi;; *) OUT=$2;; esac\n";

TEST_F(Hostile, NothingIsLostAndEveryFailureIsNamed) {
  const std::string sectionFailed = "Section 1 could not be re-encrypted: ";
  const THostileCase cases[] = {
      {"gpg crashes after half the plaintext",
       std::string(kIsDecrypt) + "\"$REAL\" \"$@\"\n[ -n \"$DEC\" ] && { truncate -s 3 \"$OUT\"; "
                                 "kill -SEGV $$; }\nexit 0",
       nullptr, TRunOutcome::SectionFailed,
       sectionFailed + "gpg ended unexpectedly (exit code 139).\nDate: Mon, 1 Jan 2024\nFrom: Ann "
                       "<ann@example.org>\nSubject: first\nThe mail file was left as it is."},
      {"gpg writes half the plaintext and says it is fine",
       std::string(kIsDecrypt) +
           "\"$REAL\" \"$@\"; rc=$?\n[ -n \"$DEC\" ] && truncate -s 3 \"$OUT\"\n"
           "exit $rc",
       nullptr, TRunOutcome::SectionFailed, sectionFailed + "the plaintext is incomplete."},
      {"gpg writes half the armour and says it is fine",
       std::string(kIsDecrypt) +
           "\"$REAL\" \"$@\"; rc=$?\n[ -z \"$DEC\" ] && truncate -s 200 \"$OUT\"\n"
           "exit $rc",
       nullptr, TRunOutcome::SectionFailed, sectionFailed + "gpg wrote no complete armour."},
      // An exit code 0 and both markers do not make an armour: a line gone, a body that is no
      // base64, a reader nobody asked for (but the run's first look at whom gpg adds).
      {"gpg drops a line from the middle of its armour",
       std::string(kIsDecrypt) +
           "\"$REAL\" \"$@\"; rc=$?\n[ -z \"$DEC\" ] && sed -i 4d \"$OUT\"\nexit $rc",
       nullptr, TRunOutcome::SectionFailed, sectionFailed + "gpg wrote no complete armour."},
      {"gpg writes garbage between the armour's markers",
       std::string(kIsDecrypt) +
           "\"$REAL\" \"$@\"; rc=$?\n[ -z \"$DEC\" ] && sed -i '3,4s/[A-Z]/!/g' \"$OUT\"\nexit $rc",
       nullptr, TRunOutcome::SectionFailed, sectionFailed + "gpg wrote no complete armour."},
      {"gpg encrypts the sections for one more key",
       std::string(kIsDecrypt) + "case \"$*\" in *probe.txt*) ;; *) [ -z \"$DEC\" ] && set -- -r "
                                 "old@example.org \"$@\";; "
                                 "esac\nexec \"$REAL\" \"$@\"",
       nullptr, TRunOutcome::SectionFailed,
       sectionFailed + "gpg encrypted the new section for other keys than asked ("},
      {"gpg is killed while it encrypts",
       std::string(kIsDecrypt) + "[ -z \"$DEC\" ] && kill -KILL $$\nexec \"$REAL\" \"$@\"", nullptr,
       TRunOutcome::SectionFailed, sectionFailed + "gpg ended unexpectedly (exit code 137)."},
      {"gpg never returns", std::string(kIsDecrypt) + "[ -n \"$DEC\" ] && exec sleep 600\nexit 0",
       nullptr, TRunOutcome::SectionFailed, sectionFailed + "gpg did not answer within 1 seconds.",
       1},
      {"gpg never answers the key listing",
       "case \" $* \" in *\" --list-keys \"*) exec sleep 600;; esac\nexec \"$REAL\" \"$@\"",
       nullptr, TRunOutcome::NotReplaced,
       "gpg did not answer within 1 seconds when asked for the keys. Nothing was changed.", 1},
      {"a section damaged in transit", "",
       [](test::TGpgTestHome&, TMail& m) {
         std::string& line = m.Section1[2];
         line[line.size() / 2] = line[line.size() / 2] == 'A' ? 'B' : 'A';
       },
       TRunOutcome::SectionFailed, sectionFailed},
      {"no key for the user ID", "", nullptr, TRunOutcome::NotReplaced,
       "gpg knows no key for the user ID \"nobody@example.org\". Nothing was changed.", 0,
       "nobody@example.org"},
      // Faults of the multi-file calls alone: the sections are then done one by one.
      {"gpg's multi-file decryption writes half a plaintext",
       std::string(kIsDecrypt) +
           "\"$REAL\" \"$@\"; rc=$?\ncase \"$*\" in *-files*) truncate -s 3 \"$OUT\";; esac\n"
           "exit $rc",
       nullptr, TRunOutcome::Done, ""},
      {"gpg's multi-file encryption crashes",
       std::string(kIsDecrypt) +
           "case \"$*\" in *--encrypt-files*) kill -SEGV $$;; esac\nexec \"$REAL\" \"$@\"",
       nullptr, TRunOutcome::Done, ""},
      {"a signed-only section stays as it is", "",
       [](test::TGpgTestHome& g, TMail& m) {
         m.Section2 = SplitLines(g.Gpg({"--armor", "-u", g.OldFpr, "--sign"}, "signed\n").Stdout);
       },
       TRunOutcome::Done, ""},
      {"a signer whose key is not in the key ring", "",
       [](test::TGpgTestHome& g, TMail& m) {
         const std::string signer = g.MakeKey("Signer <signer@example.org>");
         m.Section2 = SplitLines(g.Gpg({"--armor", "--trust-model", "always", "-u", signer, "-r",
                                        g.OldFpr, "--sign", "-e"},
                                       m.Plain2)
                                     .Stdout);
         g.Gpg({"--yes", "--delete-secret-and-public-key", signer});
       },
       TRunOutcome::Done, ""},
  };
  // One section after the other, and both sections at once (the first failure in file order
  // decides, whichever gpg fails first).
  for (int32_t jobs : {1, 2}) {
    for (const THostileCase& c : cases) {
      double seconds = 0;
      EXPECT_EQ(Run(c, &seconds, jobs), "") << c.Name << ", jobs " << jobs;
      if (c.Timeout) {
        EXPECT_LT(seconds, c.Timeout + 3.0) << c.Name << ", jobs " << jobs;
      }
    }
  }
}

TEST_F(Hostile, TextAfterTheEndMarkerStaysOnItsLine) {
  THostileCase c{"html", "",
                 [](test::TGpgTestHome&, TMail& m) { m.Section2.back() += "</pre></body></html>"; },
                 TRunOutcome::Done, ""};
  double seconds = 0;
  ASSERT_EQ(Run(c, &seconds), "");
  const std::string out = ReadBytes(Scratch / "mail/Inbox");
  EXPECT_NE(out.find("\r\n-----END PGP MESSAGE-----</pre></body></html>\r\ntail line"),
            std::string::npos);
}

// The plaintext does not fit into the working folder: gpg fails half-way and says so.
TEST_F(Hostile, FullWorkingFolder) {
  std::string report = test::InMountNamespace([&]() -> std::string {
    const std::string tmp = Scratch / "tmp";
    std::filesystem::create_directories(tmp);
    if (mount("tmpfs", tmp.c_str(), "tmpfs", 0, "size=400k") != 0) return "skip: no tmpfs";
    // Random bytes do not compress: about 280 KiB of armour fit, the 200 KiB plaintext not.
    std::string noise(200 * 1024, '\0');
    uint32_t x = 12345;
    for (char& ch : noise) ch = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
    THostileCase c{"full", "",
                   [&](test::TGpgTestHome& g, TMail& m) {
                     m.Plain1 = noise;
                     m.Section1 = SplitLines(g.Encrypt(noise, g.OldFpr));
                   },
                   TRunOutcome::SectionFailed, "Section 1 could not be re-encrypted: "};
    double seconds = 0;
    return Run(c, &seconds);
  });
  if (report.rfind("skip:", 0) == 0) GTEST_SKIP() << report;
  EXPECT_EQ(report, "");
}

}  // namespace
}  // namespace cm
