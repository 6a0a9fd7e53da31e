// The repair of mail on an IMAP server, against a real dovecot and the real gpg: what is there
// afterwards, what the backup holds, and what is left after each fault.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "GpgTestHome.h"
#include "ImapTestServer.h"
#include "imap/ImapClient.h"
#include "repair/ImapRepair.h"

namespace cm::test {
namespace {

// Fills a folder on a local IMAP server with messages, runs the account repair over it and
// compares dumps of the folder taken before and after. The fixture builds the messages and the
// run's input and reads dumps and the backup; each test starts its own server and, for some
// faults, puts a proxy between it and the repair. The dumps are taken from the server itself, so
// they show what it really holds. Order matters for the keys: a secret key may be deleted only
// when nothing later has to open a message with it, and the old one is needed until the repair is
// over.
std::string Crlf(const std::string& lf) {
  std::string out;
  for (char c : lf) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The armours of a message, in order.
std::vector<std::string> Armours(const std::string& message) {
  std::vector<std::string> found;
  const std::string begin = "-----BEGIN PGP MESSAGE-----", end = "-----END PGP MESSAGE-----";
  for (size_t at = message.find(begin); at != std::string::npos; at = message.find(begin, at)) {
    const size_t stop = message.find(end, at);
    // A begin marker without an end marker stops the search, so a cut-off armour is not returned.
    if (stop == std::string::npos) break;
    // The slice ends with the end marker and leaves out its line end, so a caller that replaces
    // the armour keeps the line structure around it.
    found.push_back(message.substr(at, stop + end.size() - at));
    at = stop;
  }
  return found;
}

// One message to store. Name repeats the subject because tests find a message in a dump by its
// subject, not by its UID, which changes with a repair.
struct TSeed {
  std::string Name;  // its Subject
  std::string Bytes;
  std::string Flags;  // as imap_tool's --flags takes them
  std::string Date;   // internal date
};

class ImapRepairE2e : public ::testing::Test {
 protected:
  // A third key pair beside the old and new ones. Its secret key still exists here; a test that
  // wants an unreadable section deletes it before the repair.
  void SetUp() override { GoneFpr = Home.MakeKey("Gone <gone@example.org>"); }

  // The subject also forms the Message-ID, so two mails with one subject share it. The headers
  // argument has to end with a line end, as the blank line before the body is added here. Line
  // ends are converted last, over the whole mail, because gpg writes its armour with LF.
  std::string Mail(const std::string& subject, const std::string& body,
                   const std::string& headers = "Content-Type: text/plain; charset=utf-8\n") {
    return Crlf("From: Anne <anne@example.org>\nTo: Bob <bob@example.org>\nSubject: " + subject +
                "\nMessage-ID: <" + subject +
                "@example.org>\nDate: Mon, 1 Jan 2018 10:00:00 "
                "+0000\nMIME-Version: 1.0\n" +
                headers + "\n" + body);
  }

  // A folder of what a mailbox holds: plain mails, inline sections, PGP/MIME, an armoured
  // attachment, flagged and tagged messages, and a message for a key nobody here has.
  std::vector<TSeed> Folder() {
    const auto old = [&](const std::string& text) { return Home.Encrypt(text, "old@example.org"); };
    std::vector<TSeed> seeds;
    seeds.push_back({"plain", Mail("plain", "Nothing secret.\nFrom the start of a line.\n"),
                     "\\Seen", "01-Feb-2019 08:00:00 +0100"});
    seeds.push_back({"inline",
                     Mail("inline", "Hello,\n" + old("first secret\n") + "and\n" +
                                        old("second secret\n") + "Bye\n"),
                     "\\Seen \\Flagged", "02-Feb-2019 09:30:00 +0000"});
    seeds.push_back(
        {"pgpmime",
         Mail("pgpmime",
              "--b1\nContent-Type: application/pgp-encrypted\n\nVersion: 1\n\n--b1\nContent-Type: "
              "application/octet-stream; name=\"encrypted.asc\"\n\n" +
                  old("mime secret\n") + "\n--b1--\n",
              "Content-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\"; "
              "boundary=\"b1\"\n"),
         "$label1", "03-Feb-2019 10:00:00 -0500"});
    seeds.push_back(
        {"attachment",
         Mail("attachment",
              "--b2\nContent-Type: text/plain\n\nSee the attachment.\n--b2\nContent-Type: "
              "text/plain; "
              "name=\"note.asc\"\nContent-Disposition: attachment; filename=\"note.asc\"\n\n" +
                  old("attached secret\n") + "--b2--\n",
              "Content-Type: multipart/mixed; boundary=\"b2\"\n"),
         "\\Answered $label2 Work", "04-Feb-2019 11:00:00 +0000"});
    // Stays last in the list: tests in which every message must open remove it with pop_back.
    seeds.push_back({"gone", Mail("gone", Home.Encrypt("for nobody\n", "gone@example.org")), "",
                     "05-Feb-2019 12:00:00 +0000"});
    return seeds;
  }

  // Returns void because ASSERT_EQ needs that. A failed append ends only this function, not the
  // test that called it.
  void Seed(const TImapTestServer& server, const std::string& folder,
            const std::vector<TSeed>& seeds) {
    for (const TSeed& s : seeds) {
      const std::string file = server.Dir() + "/seed.eml";
      // One file serves all the messages, each overwriting the one before, so an append has to be
      // over before the next write.
      WriteBytes(file, s.Bytes);
      std::vector<std::string> args = {"append", folder, file, "--date", s.Date};
      if (!s.Flags.empty()) args.insert(args.end(), {"--flags", s.Flags});
      const TProcResult r = RunImapTool(server, args);
      ASSERT_EQ(r.Exit, 0) << r.Err;
    }
  }

  // Port 0 stands for the server's own IMAPS port; tests with a proxy pass the proxy's port
  // instead.
  TImapInput Input(const TImapTestServer& server, const std::string& folder, int port = 0) {
    TImapInput in;
    in.Url = {true, server.User(), "127.0.0.1",
              static_cast<uint16_t>(port ? port : server.ImapsPort()), folder};
    in.Password = server.Password();
    in.CaFile = server.CaFile();
    in.Run.UserId = "new@example.org";
    // Lets a run go on past a section that no key opens; the test of a strict run switches it off.
    in.Run.KeepUndecryptable = true;
    // The folder belongs to the server object, so reruns against one server find the same backups,
    // while another server starts with none.
    in.BackupRoot = server.Dir() + "/backups";
    in.TimeoutSeconds = 20;
    return in;
  }

  // The subject of a dumped message.
  static std::string SubjectOf(const TImapMessage& m) {
    const size_t at = m.Body.find("Subject: ");
    // 9 is the length of "Subject: ". The first match in the message counts, and the text up to
    // the CR is taken: "Subject: inline\r\n" gives "inline".
    return at == std::string::npos ? "" : m.Body.substr(at + 9, m.Body.find('\r', at) - at - 9);
  }

  // Doubles as a check: a subject that occurs twice fails the test, so calling it and dropping the
  // result is enough to rule out duplicates.
  std::map<std::string, TImapMessage> BySubject(const TImapDump& dump) {
    std::map<std::string, TImapMessage> by;
    for (const TImapMessage& m : dump.Messages) {
      EXPECT_EQ(by.count(SubjectOf(m)), 0u) << "twice: " << SubjectOf(m);
      by[SubjectOf(m)] = m;
    }
    return by;
  }

  // The messages of the folder's backup mbox, each as it was on the server.
  static std::vector<std::string> BackupMessages(const std::string& mbox) {
    std::ifstream in(mbox, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    const std::string text = all.str();
    std::vector<std::string> messages;
    size_t at = 0;
    while (at < text.size()) {
      EXPECT_EQ(text.compare(at, 7, "From - "), 0) << "no separator at " << at;
      const size_t body = text.find('\n', at) + 1;
      // An entry is over where a blank line is followed by the next separator. Adding 4 steps over
      // both line ends, so that at lands on "From - " again; the last entry runs to the end of the
      // file.
      size_t next = text.find("\r\n\r\nFrom - ", body);
      next = next == std::string::npos ? text.size() : next + 4;
      // Each entry ends with one more line end than its message.
      messages.push_back(UnescapeFromLines(text.substr(body, next - body - 2)));
      at = next;
    }
    return messages;
  }

  TGpgTestHome Home;
  // Collects the records of all runs in a test that use it; a test that looks at the messages of
  // one run makes a driver of its own.
  TRecordingDriver Driver;
  std::string GoneFpr;
};

TEST_F(ImapRepairE2e, EveryMessageIsThereOnceWithItsFlagsDateAndSectionsForTheNewKey) {
  TImapTestServer server;
  ASSERT_TRUE(server.Ok()) << server.Error();
  const std::vector<TSeed> seeds = Folder();
  Seed(server, "INBOX", seeds);
  // Has to happen before the repair, or the "gone" message would open like the others.
  Home.DeleteSecretKey(GoneFpr);
  const TImapDump before = DumpFolder(server, "INBOX");
  ASSERT_TRUE(before.Ok) << before.Error;

  const TImapResult r = RepairImapAccount(Input(server, "INBOX"), Driver);
  EXPECT_EQ(r.Run.Outcome, TRunOutcome::Done) << r.Error;
  EXPECT_EQ(r.MessagesFound, 4u);  // the plain one holds no armour
  EXPECT_EQ(r.MessagesRepaired, 3u);
  // Two sections in "inline" and one each in "pgpmime" and "attachment" make 4; the fifth, in
  // "gone", is kept as it was.
  EXPECT_EQ(r.Run.SectionsReplaced, 4);
  EXPECT_EQ(r.Run.SectionsKept, 1);

  const TImapDump after = DumpFolder(server, "INBOX");
  ASSERT_TRUE(after.Ok) << after.Error;
  ASSERT_EQ(after.Messages.size(), seeds.size());
  std::map<std::string, TImapMessage> old = BySubject(before), now = BySubject(after);
  Home.DeleteSecretKey(Home.OldFpr);  // only the new key opens what was repaired
  for (const TSeed& s : seeds) {
    SCOPED_TRACE(s.Name);
    const TImapMessage& was = old[s.Name];
    const TImapMessage& is = now[s.Name];
    EXPECT_EQ(is.Flags, was.Flags);
    EXPECT_EQ(is.InternalDate, was.InternalDate);
    const std::vector<std::string> armours = Armours(is.Body);
    // Neither message is rewritten, the one for lack of an armour, the other for lack of a key, so
    // even the UID has to be the same.
    if (s.Name == "plain" || s.Name == "gone") {
      EXPECT_EQ(is.Body, was.Body);
      EXPECT_EQ(is.Uid, was.Uid);
      continue;
    }
    // IMAP has no way to change a stored message, so a repair stores a new copy, and a server
    // gives each new message a higher UID than those before.
    EXPECT_GT(is.Uid, was.Uid);
    ASSERT_FALSE(armours.empty());
    for (const std::string& armour : armours) {
      const TGpgTestHome::TDecrypted d = Home.Decrypt(armour);
      EXPECT_EQ(d.ExitCode, 0) << armour;
      // A single recipient shows that the old key was replaced and not merely joined by the new
      // one.
      EXPECT_EQ(d.RecipientKeyIds.size(), 1u);
      EXPECT_NE(d.Plaintext.find("secret"), std::string::npos);
    }
    // Every byte outside the sections is the same.
    std::string a = was.Body, b = is.Body;
    // Each armour becomes one "#", so the two texts are equal only if they have the same number of
    // sections in the same places and the same bytes between them.
    for (const std::string& arm : Armours(was.Body)) a.replace(a.find(arm), arm.size(), "#");
    for (const std::string& arm : armours) b.replace(b.find(arm), arm.size(), "#");
    EXPECT_EQ(a, b);
  }
  // The backup holds every changed original byte for byte.
  const std::vector<std::string> kept = BackupMessages(
      ImapBackupFile(server.Dir() + "/backups", Input(server, "INBOX").Url, "INBOX").string());
  // Only the three repaired messages are backed up; "plain" and "gone" were not changed.
  ASSERT_EQ(kept.size(), 3u);
  for (const std::string& k : kept)
    EXPECT_TRUE(std::any_of(before.Messages.begin(), before.Messages.end(),
                            [&](const TImapMessage& m) { return m.Body == k; }));

  // A rerun finds the repaired ones for the recipient and changes nothing.
  TRecordingDriver again;
  const TImapResult second = RepairImapAccount(Input(server, ""), again);
  EXPECT_EQ(second.Run.Outcome, TRunOutcome::Unchanged) << second.Error;
  // Both counts are unsigned, so a sum of 0 means that each of them is 0.
  EXPECT_EQ(second.MessagesRepaired + second.MessagesFinished, 0u);
  const TImapDump last = DumpFolder(server, "INBOX");
  ASSERT_EQ(last.Messages.size(), seeds.size());
  for (size_t k = 0; k < last.Messages.size(); ++k)
    EXPECT_EQ(last.Messages[k].Body, after.Messages[k].Body);
}

TEST_F(ImapRepairE2e, ACheckChangesNothingAndAnUndecryptableSectionStopsARepairBeforeTheServer) {
  TImapTestServer server;
  ASSERT_TRUE(server.Ok()) << server.Error();
  // The server writes levels with "." (dovecot's maildir); the user writes "/".
  Seed(server, "Archiv.2019", Folder());
  Home.DeleteSecretKey(GoneFpr);
  const TImapDump before = DumpFolder(server, "Archiv.2019");
  TImapInput check = Input(server, "Archiv/2019");
  check.Run.CheckOnly = true;
  const TImapResult c = RepairImapAccount(check, Driver);
  EXPECT_EQ(c.Run.Outcome, TRunOutcome::Done) << c.Error;
  // A check reports the section that no key opens as well: 4 readable ones and the one in "gone".
  EXPECT_EQ(c.Run.Sections.size(), 5u);
  EXPECT_EQ(c.Run.Sections.front().File.rfind("Archiv/2019, UID ", 0), 0u)
      << c.Run.Sections.front().File;
  TImapInput strict = Input(server, "Archiv/2019");
  // The same folder as in the check, but now the one unreadable section has to stop the run before
  // any message is replaced, including those that could be opened.
  strict.Run.KeepUndecryptable = false;
  const TImapResult r = RepairImapAccount(strict, Driver);
  EXPECT_EQ(r.Run.Outcome, TRunOutcome::SectionFailed);
  EXPECT_EQ(r.MessagesRepaired, 0u);
  const TImapDump after = DumpFolder(server, "Archiv.2019");
  ASSERT_EQ(after.Messages.size(), before.Messages.size());
  // Messages are compared by position, which works because an unchanged folder is listed in the
  // same order both times.
  for (size_t k = 0; k < after.Messages.size(); ++k) {
    EXPECT_EQ(after.Messages[k].Body, before.Messages[k].Body);
    EXPECT_EQ(after.Messages[k].Flags, before.Messages[k].Flags);  // no \Seen set by a fetch
  }
}

// A cut connection after the upload (or after the original was marked) and a rerun: every
// message is there once, repaired.
TEST_F(ImapRepairE2e, ARunCutOffAfterTheUploadIsFinishedByTheNextWithoutADuplicate) {
  // The proxy cuts the connection at two different points, and each mode gets a server of its own
  // so that no leftovers of the first reach the second.
  for (const char* mode : {"drop-after-append", "drop-after-store"}) {
    SCOPED_TRACE(mode);
    TImapTestServer server;
    ASSERT_TRUE(server.Ok()) << server.Error();
    std::vector<TSeed> seeds = Folder();
    seeds.pop_back();  // every message opens here
    Seed(server, "INBOX", seeds);
    TImapProxy proxy(server, mode);
    ASSERT_TRUE(proxy.Ok()) << proxy.Error();
    TImapInput cut = Input(server, "INBOX", proxy.Port());
    cut.BatchMessages = 1;  // one message a group: the cut falls between two of them
    const TImapResult first = RepairImapAccount(cut, Driver);
    EXPECT_EQ(first.Run.Outcome, TRunOutcome::NotReplaced);
    EXPECT_FALSE(first.Error.empty());
    // Goes straight to the server, past the proxy, as a user would simply start the program again.
    const TImapResult second = RepairImapAccount(Input(server, "INBOX"), Driver);
    EXPECT_EQ(second.Run.Outcome, TRunOutcome::Done) << second.Error;
    // "inline", "pgpmime" and "attachment" make 3. Each may be counted once over both runs, as
    // repaired or as finished; a higher sum would mean that a message was handled twice.
    EXPECT_EQ(first.MessagesRepaired + second.MessagesRepaired + second.MessagesFinished, 3u);
    // With one message a group, only one can be caught between upload and removal, and the second
    // run completes it without another upload.
    EXPECT_EQ(second.MessagesFinished, 1u);
    const TImapDump after = DumpFolder(server, "INBOX");
    ASSERT_EQ(after.Messages.size(), seeds.size());
    (void)BySubject(after);  // each subject once
    // ENC_TO names the encryption subkey, not the fingerprint the tests know, so the expected ID
    // is taken from a message freshly encrypted to the new key.
    for (const TImapMessage& m : after.Messages)
      for (const std::string& armour : Armours(m.Body))
        EXPECT_EQ(Home.Decrypt(armour).RecipientKeyIds,
                  Home.Decrypt(Home.Encrypt("x", "new@example.org")).RecipientKeyIds);
  }
}

// Only a copy this program stored stands in for an original: one that someone else sent with
// the same bytes outside the sections (but its own internal date) does not, and a copy stands
// for one original only.
TEST_F(ImapRepairE2e, NoOtherMessageStandsInForARepairedCopy) {
  TImapTestServer server;
  ASSERT_TRUE(server.Ok()) << server.Error();
  // Encrypted once and used for both originals, which makes them identical byte for byte. Each
  // still needs a repaired copy of its own.
  const std::string body = "Hello,\n" + Home.Encrypt("the real text\n", "old@example.org");
  // Already encrypted to the new key and equal outside the section, so by its text alone it would
  // pass for the repaired copy of either original.
  const std::string forged = "Hello,\n" + Home.Encrypt("another text\n", "new@example.org");
  const std::string date = "01-Feb-2019 08:00:00 +0000";
  Seed(server, "INBOX",
       {{"twin", Mail("twin", body), "", date},
        {"twin", Mail("twin", body), "", date},
        {"twin", Mail("twin", forged), "", "02-Feb-2019 08:00:00 +0000"}});
  const TImapResult r = RepairImapAccount(Input(server, "INBOX"), Driver);
  EXPECT_EQ(r.Run.Outcome, TRunOutcome::Done) << r.Error;
  // Taking the forged mail for a finished copy would show here as 1, and an original would be
  // removed without a repaired copy of its text.
  EXPECT_EQ(r.MessagesFinished, 0u);
  EXPECT_EQ(r.MessagesRepaired, 2u);
  const TImapDump after = DumpFolder(server, "INBOX");
  ASSERT_EQ(after.Messages.size(), 3u);
  size_t real = 0;
  for (const TImapMessage& m : after.Messages)
    real += Home.Decrypt(Armours(m.Body).at(0)).Plaintext == "the real text\n";
  // Both originals keep their text, and the third message still holds "another text". Had it stood
  // in for an original, only one would be left.
  EXPECT_EQ(real, 2u);
}

// Faults of the server: each ends the run with a clear word and loses nothing.
TEST_F(ImapRepairE2e, AServerThatRefusesOrLiesLosesNothing) {
  struct TCase {
    const char* Name;
    TImapServerOptions Options;
    const char* Proxy;  // "" for none
  } cases[] = {
      {"quota", {false, 60, false}, ""},
      {"corrupt-append", {}, "corrupt-append"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TImapTestServer server(c.Options);
    ASSERT_TRUE(server.Ok()) << server.Error();
    std::vector<TSeed> seeds = Folder();
    seeds.pop_back();
    // Just under the quota: the first repaired copy does not fit.
    size_t used = 0;
    // Summed before the filler is added, as the filler is sized from what the other messages leave
    // free.
    for (const TSeed& s : seeds) used += s.Bytes.size();
    // With 60 KiB and 10000 bytes used, the filler's body is 61440 - 10000 - 400 = 51040 bytes;
    // the 400 leave room for its headers. The subtraction is unsigned, so the other messages have
    // to stay below 61040 bytes together.
    if (c.Options.QuotaKib > 0)
      seeds.push_back(
          {"filler",
           Mail("filler", std::string(c.Options.QuotaKib * 1024 - used - 400, 'x') + "\n"), "",
           "06-Feb-2019 12:00:00 +0000"});
    Seed(server, "INBOX", seeds);
    const TImapDump before = DumpFolder(server, "INBOX");
    std::unique_ptr<TImapProxy> proxy;
    // Made only for the case that names a mode, and held outside the if so that it is still
    // running during the repair.
    if (*c.Proxy) proxy = std::make_unique<TImapProxy>(server, c.Proxy);
    TRecordingDriver driver;
    const TImapResult r =
        RepairImapAccount(Input(server, "INBOX", proxy ? proxy->Port() : 0), driver);
    EXPECT_EQ(r.Run.Outcome, TRunOutcome::NotReplaced);
    EXPECT_EQ(r.MessagesRepaired, 0u);
    if (c.Options.QuotaKib > 0)
      EXPECT_NE(r.Error.find("Quota exceeded"), std::string::npos) << r.Error;
    if (*c.Proxy) {
      ASSERT_FALSE(driver.Errors.empty());
      EXPECT_NE(driver.Errors.front().find("differently"), std::string::npos)
          << driver.Errors.front();
    }
    const TImapDump after = DumpFolder(server, "INBOX");
    // An equal count shows both that no original was lost and that no rejected or altered copy
    // stayed behind.
    ASSERT_EQ(after.Messages.size(), before.Messages.size());
    for (size_t k = 0; k < after.Messages.size(); ++k)
      EXPECT_EQ(after.Messages[k].Body, before.Messages[k].Body);
  }
}

TEST_F(ImapRepairE2e, WithoutUidPlusTheOriginalsStayMarkedDeleted) {
  TImapTestServer server({true, 0, false});
  ASSERT_TRUE(server.Ok()) << server.Error();
  std::vector<TSeed> seeds = Folder();
  seeds.pop_back();
  Seed(server, "INBOX", seeds);
  TImapProxy proxy(server, "no-uidplus");  // and no APPENDUID either
  ASSERT_TRUE(proxy.Ok()) << proxy.Error();
  const TImapResult r = RepairImapAccount(Input(server, "INBOX", proxy.Port()), Driver);
  EXPECT_EQ(r.Run.Outcome, TRunOutcome::Done) << r.Error;
  EXPECT_EQ(r.MessagesRepaired, 3u);
  // Without UIDPLUS a client cannot expunge chosen messages: a plain EXPUNGE removes everything
  // marked deleted in the folder, including what the user marked. The run therefore leaves its
  // originals marked and reports how many.
  EXPECT_EQ(r.MessagesLeftDeleted, 3u);
  const TImapDump after = DumpFolder(server, "INBOX");
  // 4 seeded messages and 3 repaired copies make 7, since no original has been removed.
  ASSERT_EQ(after.Messages.size(), seeds.size() + 3);
  size_t marked = 0;
  for (const TImapMessage& m : after.Messages)
    marked += std::count(m.Flags.begin(), m.Flags.end(), "\\Deleted");
  EXPECT_EQ(marked, 3u);
}

TEST_F(ImapRepairE2e, AWrongPasswordOrAnUntrustedCertificateChangesNothing) {
  TImapTestServer server({false, 0, true});
  ASSERT_TRUE(server.Ok()) << server.Error();
  Seed(server, "INBOX",
       {{"inline", Mail("inline", Home.Encrypt("s\n", "old@example.org")), "",
         "01-Feb-2019 08:00:00 +0000"}});
  const TImapDump before = DumpFolder(server, "INBOX");
  TImapInput wrong = Input(server, "INBOX");
  wrong.Password = "not the password";
  TImapInput untrusted = Input(server, "INBOX");
  untrusted.CaFile = server.OtherCaFile();
  TImapInput plain = Input(server, "INBOX");
  // Differs from the other inputs in the first field, the host and the port: the connection starts
  // unencrypted and changes to TLS afterwards.
  plain.Url = {false, server.User(), server.ImapHost(), static_cast<uint16_t>(server.ImapPort()),
               "INBOX"};
  struct TCase {
    const char* Name;
    TImapInput In;
    TImapError::TKind Kind;
    const char* Words;
  } cases[] = {
      {"wrong password", wrong, TImapError::TKind::Login, "did not accept"},
      {"untrusted", untrusted, TImapError::TKind::Trust, "cannot be trusted"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // A failed login or certificate check is thrown as an error, whereas a connection cut during
    // the run comes back in the result. Returning normally therefore counts as a failure here.
    try {
      (void)RepairImapAccount(c.In, Driver);
      ADD_FAILURE() << "no error";
    } catch (const TImapError& e) {
      EXPECT_EQ(e.Kind, c.Kind);
      EXPECT_NE(std::string(e.what()).find(c.Words), std::string::npos) << e.what();
    }
  }
  // STARTTLS on the plain port works the same way.
  const TImapResult r = RepairImapAccount(plain, Driver);
  EXPECT_EQ(r.Run.Outcome, TRunOutcome::Done) << r.Error;
  // Also shows that the two refused attempts left the message alone: had one of them repaired it,
  // nothing would remain to be done.
  EXPECT_EQ(r.MessagesRepaired, 1u);
  EXPECT_EQ(DumpFolder(server, "INBOX").Messages.size(), before.Messages.size());
}

}  // namespace
}  // namespace cm::test
