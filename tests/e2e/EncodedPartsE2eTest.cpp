// End-to-end repairs of armours inside quoted-printable and base64 mail parts, in mails made by
// Python's email package, with the real gpg.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <memory>

#include "GpgTestHome.h"
#include "RepairSupport.h"
#include "TestEnv.h"
#include "TestFiles.h"
#include "TestText.h"
#include "repair/MailScan.h"

namespace cm {
namespace {

using test::ReadBytes;
using test::WriteBytes;

const std::string kMimeMails = CM_SOURCE_DIR "/tests/e2e/mime_mails.py";
const std::string kSecret = "Grüße aus Köln: das Treffen ist am Dienstag.\n";

// Runs a command and returns its standard output.
std::string Output(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string out;
  char buf[4096];
  for (size_t n; pipe && (n = fread(buf, 1, sizeof buf, pipe.get())) > 0;) out.append(buf, n);
  return out;
}

// Each mail as Python reads it: subject, hash of its bytes, decoded texts, armours.
nlohmann::json ReadMails(const std::string& file) {
  return nlohmann::json::parse(Output("python3 '" + kMimeMails + "' read '" + file + "'"));
}

// The file's bytes outside the ranges a run may rewrite, with a mark for each range.
std::string Outside(const std::string& bytes) {
  std::string rest;
  uint64_t at = 0;
  for (const auto& [from, to] : RewrittenRanges(ScanMailBytes(bytes))) {
    rest += bytes.substr(at, from - at) + "#";
    at = to;
  }
  return rest + bytes.substr(at);
}

class EncodedPartsE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteBytes(Scratch / "armour", Gpg.Encrypt(kSecret, Gpg.OldFpr));
    ASSERT_EQ(system(("python3 '" + kMimeMails + "' make '" + Mail + "' '" + Scratch / "armour" + "'").c_str()), 0);
    Original = ReadBytes(Mail);
  }

  test::TScratchDir Scratch;
  test::TPrivateTemp Temp{Scratch / "tmp"};
  test::TGpgTestHome Gpg;
  std::string Mail = Scratch / "Inbox";
  std::string Original;
};

TEST_F(EncodedPartsE2e, TheScanFindsTheArmoursInsideEncodedPartsAndReadsNothingBroken) {
  const TMailIndex index = ScanMailFile(Mail);
  EXPECT_EQ(index.Mails, 8u);
  // Raw marker lines: the three quoted-printable parts, PGP/MIME, the broken mail.
  EXPECT_EQ(index.MarkerSections, 5u);
  EXPECT_EQ(CountTexts(index).Sections, "Number of encrypted sections: 5");
  EXPECT_EQ(EncodedSectionCount(index), 5u);
  // Six for the run: five inside parts, PGP/MIME raw; the broken mail's is not guessed at.
  ASSERT_EQ(index.Sections.size(), 6u);
  ASSERT_EQ(index.Unread.size(), 1u);
  EXPECT_NE(index.Unread[0].Problem.find("boundary"), std::string::npos);
  EXPECT_EQ(index.Sections, ScanMailBytes(Original, 7).Sections) << "pieces cut anywhere";
}

// The table of mails, repaired one section at a time, side by side, and keeping signatures:
// each section opens with the new key alone, every mail decodes to the same text around it,
// and every byte outside the rewritten part bodies is as it was.
TEST_F(EncodedPartsE2e, EachMailOpensWithTheNewKeyAndKeepsEverythingElse) {
  const nlohmann::json before = ReadMails(Mail);
  struct TCase {
    int32_t Jobs;
    bool KeepSignatures;
  };
  std::vector<std::pair<std::string, nlohmann::json>> repaired;
  for (const TCase c : {TCase{1, false}, TCase{4, false}, TCase{1, true}}) {
    SCOPED_TRACE("jobs " + std::to_string(c.Jobs) + (c.KeepSignatures ? ", signatures" : ""));
    WriteBytes(Mail, Original);
    std::remove(BackupName(Mail).c_str());
    const TMailIndex index = ScanMailFile(Mail);
    TRunInput input;
    input.MailFile = Mail;
    input.Index = &index;
    input.UserId = Gpg.NewFpr;
    input.Jobs = c.Jobs;
    input.KeepSignatures = c.KeepSignatures;
    test::TRecordingDriver d;
    const TRunResult r = RepairMailFile(input, d);
    ASSERT_EQ(r.Outcome, TRunOutcome::Done) << (d.Errors.empty() ? "" : d.Errors[0]);
    EXPECT_EQ(r.SectionsReplaced, 6);
    EXPECT_EQ(ReadBytes(BackupName(Mail)), Original);
    const std::string out = ReadBytes(Mail);
    EXPECT_EQ(Outside(out), Outside(Original));
    EXPECT_EQ(ScanMailBytes(out).Parts.size(), index.Parts.size());
    repaired.emplace_back(out, ReadMails(Mail));
    ASSERT_EQ(r.Sections.size(), 6u);
    EXPECT_EQ(r.Sections[0].Encoding, "quoted-printable");
    EXPECT_EQ(r.Sections[1].Encoding, "base64");
    EXPECT_EQ(r.Sections[5].Encoding, "");
  }
  Gpg.DeleteSecretKey(Gpg.OldFpr);
  for (const auto& [bytes, after] : repaired) {
    ASSERT_EQ(after.size(), before.size());
    for (size_t m = 0; m < before.size(); ++m) {
      SCOPED_TRACE(before[m]["subject"].get<std::string>());
      EXPECT_EQ(after[m]["texts"], before[m]["texts"]);
      ASSERT_EQ(after[m]["armours"].size(), before[m]["armours"].size());
      for (const auto& armour : after[m]["armours"]) {
        const auto opened = Gpg.Decrypt(armour.get<std::string>());
        EXPECT_EQ(opened.ExitCode, 0);
        EXPECT_EQ(opened.Plaintext, kSecret);
      }
      const std::string subject = before[m]["subject"];
      if (subject == "attachment" || subject == "broken boundary") {
        EXPECT_EQ(after[m]["sha256"], before[m]["sha256"]) << "not a byte changed";
      }
    }
    // Quoted-printable lines stay within 76 characters.
    for (const TMailPart& part : ScanMailBytes(bytes).Parts) {
      if (part.Encoding != TPartEncoding::QuotedPrintable) continue;
      for (const std::string& line :
           test::SplitLines(bytes.substr(part.BodyBegin, part.BodyEnd - part.BodyBegin)))
        EXPECT_LE(line.size(), 76u) << line;
    }
  }
}

TEST_F(EncodedPartsE2e, ARepeatFindsEverySectionForTheRecipientAndChangesNothing) {
  test::TRecordingDriver d;
  ASSERT_EQ(test::RepairFile(Mail, Gpg.NewFpr, d).Outcome, TRunOutcome::Done);
  const std::string once = ReadBytes(Mail);
  test::TRecordingDriver again;
  const TRunResult r = test::RepairFile(Mail, Gpg.NewFpr, again);
  EXPECT_EQ(r.Outcome, TRunOutcome::Unchanged);
  EXPECT_EQ(r.SectionsUnchanged, 6);
  EXPECT_EQ(ReadBytes(Mail), once);
  EXPECT_EQ(ReadBytes(BackupName(Mail)), Original);
}

}  // namespace
}  // namespace cm
