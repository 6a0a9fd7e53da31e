// The IMAP repair against the real dovecot and the real gpg: which messages it finds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "GpgTestHome.h"
#include "ImapTestServer.h"
#include "repair/ImapRepair.h"

namespace cm::test {
namespace {

// Appends four kinds of message to a dovecot folder, repairs the account once and reads the folder
// back. Cases builds the messages around an armour encrypted to the old key, with LF line ends;
// Crlf turns them into the form that is sent. The old secret key stays until RepairImapAccount is
// done and is deleted before decryption, so a section that still opens was encrypted to the new
// key.
const std::string kPlain = "The door code is 4711.\n";

// Expects bare LF: a text that already has CR LF would come out with CR CR LF.
std::string Crlf(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

std::string Head(const std::string& subject, const std::string& contentType) {
  return "From: ann@example.org\nSubject: " + subject +
         "\nMIME-Version: 1.0\nContent-Type: " + contentType + "\n\n";
}

// Bytes keeps LF line ends until Crlf is applied. HasSection chooses between the two checks after
// the repair: decrypt the armour, or compare the whole body byte for byte.
struct TCase {
  std::string Subject;
  bool HasSection;
  std::string Bytes;
};

// Where mail programs put an armour: a text part, PGP/MIME's application/octet-stream part,
// an attached file; and a multipart message without one, which must stay as it is.
std::vector<TCase> Cases(const std::string& armour) {
  return {
      {"inline", true, Head("inline", "text/plain") + "Hello,\n\n" + armour + "\nAnn\n"},
      {"pgp/mime", true,
       Head("pgp/mime",
            "multipart/encrypted; protocol=\"application/pgp-encrypted\"; "
            "boundary=\"b\"") +
           "--b\nContent-Type: application/pgp-encrypted\n\nVersion: 1\n\n--b\n"
           "Content-Type: application/octet-stream\n\n" +
           armour + "\n--b--\n"},
      {"attachment", true,
       Head("attachment", "multipart/mixed; boundary=\"b\"") +
           "--b\nContent-Type: text/plain\n\nThe report is attached.\n--b\n"
           "Content-Type: application/octet-stream; name=\"report.asc\"\n"
           "Content-Disposition: attachment; filename=\"report.asc\"\n\n" +
           armour + "\n--b--\n"},
      {"no section", false,
       Head("no section", "multipart/alternative; boundary=\"b\"") +
           "--b\nContent-Type: text/plain\n\nHi\n--b\nContent-Type: text/html\n\n<p>Hi</p>\n"
           "--b--\n"},
  };
}

// Ends the subject at the first CR, so it needs text with CR LF ends and a Subject header. The 9
// is the length of "Subject: ".
std::string SubjectOf(const std::string& bytes) {
  const size_t at = bytes.find("Subject: ") + 9;
  return bytes.substr(at, bytes.find('\r', at) - at);
}

// Returns the first armour including both marker lines, or an empty string when there is no begin
// marker.
std::string ArmourOf(const std::string& bytes) {
  const size_t begin = bytes.find("-----BEGIN PGP MESSAGE-----");
  const std::string end = "-----END PGP MESSAGE-----";
  if (begin == std::string::npos) return "";
  return bytes.substr(begin, bytes.find(end, begin) + end.size() - begin);
}

TEST(ImapRepair, RepairsSectionsInTextPartsPgpMimeAndAttachmentsAlike) {
  TGpgTestHome home;
  TImapTestServer server;
  ASSERT_TRUE(server.Ok()) << server.Error();
  const std::string armour = home.Encrypt(kPlain, home.OldFpr);
  for (const TCase& c : Cases(armour)) {
    const std::string file = server.Dir() + "/message";
    WriteBytes(file, Crlf(c.Bytes));
    const TProcResult r = RunImapTool(server, {"append", "INBOX", file});
    ASSERT_EQ(r.Exit, 0) << r.Err;
  }

  TImapInput in;
  in.Url = TImapUrl{true, server.User(), "127.0.0.1", static_cast<uint16_t>(server.ImapsPort()),
                    "INBOX"};
  in.Password = server.Password();
  in.CaFile = server.CaFile();
  in.Run.UserId = "new@example.org";
  in.BackupRoot = server.Dir() + "/backups";
  TRecordingDriver driver;
  const TImapResult result = RepairImapAccount(in, driver);
  EXPECT_EQ(result.Error, "");
  EXPECT_EQ(result.MessagesRepaired, 3u);

  // From here on only the new key opens a section.
  home.DeleteSecretKey(home.OldFpr);
  const TImapDump dump = DumpFolder(server, "INBOX");
  ASSERT_TRUE(dump.Ok) << dump.Error;
  ASSERT_EQ(dump.Messages.size(), 4u);
  for (const TCase& c : Cases(armour)) {
    SCOPED_TRACE(c.Subject);
    const TImapMessage* m = nullptr;
    // Messages are matched by subject, not by position, so the order in the dump does not matter;
    // each case has its own subject.
    for (const TImapMessage& d : dump.Messages)
      if (SubjectOf(d.Body) == c.Subject) m = &d;
    ASSERT_NE(m, nullptr);
    if (!c.HasSection) {
      EXPECT_EQ(m->Body, Crlf(c.Bytes));
      continue;
    }
    const TGpgTestHome::TDecrypted d = home.Decrypt(ArmourOf(m->Body));
    EXPECT_EQ(d.ExitCode, 0);
    EXPECT_EQ(d.Plaintext, kPlain);
    // One recipient means the new key replaced the old one and was not merely added beside it.
    EXPECT_EQ(d.RecipientKeyIds.size(), 1u);
  }
}

}  // namespace
}  // namespace cm::test
