// Tests of CutNumberField, the embedded name and the verdicts read from gpg's status lines.
#include <gtest/gtest.h>

#include <algorithm>

#include "exec/ConsoleRunner.h"
#include "repair/GpgStatus.h"

namespace cm {
namespace {

// Feeds fixed gpg status lines and armoured messages to the parsers and compares the names,
// verdicts, recipients and signature facts they return; gpg itself is not run. Most tests are
// tables whose rows are checked in a loop with a label or the input in the failure message. Status
// and ArmourOf build input for the rows, while two tables keep their status lines joined by "|"
// and split them first. ArmourOf takes its checksum from Crc24, the function under test, so the
// fixed checksums and the known CRC values checked earlier are what hold that function to the
// standard.
TEST(CutNumberField, Table) {
  struct {
    std::string Text;
    int64_t Value;
    std::string Rest;
  } cases[] = {
      {"62 0 letter.txt", 62, "0 letter.txt"},
      {"  \t12 rest", 12, "rest"},
      {"abc def", -1, "def"},
      {"42", 42, ""},
      {"", -1, ""},
      {"-7 x", -7, "x"},
      {"$1F x", 31, "x"},
      {"0x10 x", 16, "x"},
      {"99999999999999999999 x", -1, "x"},
      {"1  two", 1, " two"},
  };
  for (const auto& c : cases) {
    std::string t = c.Text;
    EXPECT_EQ(CutNumberField(t, ' ', -1), c.Value) << c.Text;
    EXPECT_EQ(t, c.Rest) << c.Text;
  }
  EXPECT_EQ(ReplaceChar("a%b%", '%', ' '), "a b ");
}

// Wraps the fields of a PLAINTEXT line in a plausible successful decryption. The fields are a
// format, a time and the name, as in "62 0 letter.txt".
std::vector<std::string> Status(const std::string& plaintextFields, bool followed = true) {
  std::vector<std::string> s = {"[GNUPG:] ENC_TO 0123 18 0", "[GNUPG:] DECRYPTION_OKAY",
                                "[GNUPG:] PLAINTEXT " + plaintextFields};
  // Without this line PLAINTEXT is the last one, and EmbeddedName then gives no name, as the row
  // "last status line" expects.
  if (followed) s.push_back("[GNUPG:] PLAINTEXT_LENGTH 12");
  return s;
}

// The rows together fix the order of the steps. Escapes are decoded first, so a%2Fb.txt becomes
// a/b.txt and then b.txt, and the decoded line feed of a%0Ab.txt is refused. Decoding happens
// once: 100%25.txt gives 100%.txt. A bracket cuts one byte early: in report[1].txt it stands at
// index 6, the name ends before index 5, and "repor" is left.
TEST(EmbeddedName, Table) {
  struct {
    const char* Why;
    std::vector<std::string> Lines;
    // Empty when there is no name to use. That covers a missing name as well as a refused one,
    // such as a Windows device name, with or without an extension.
    std::string Expected;
  } cases[] = {
      {"plain name", Status("62 0 letter.txt"), "letter.txt"},
      {"[ in the name cuts before the byte in front of it", Status("62 0 report[1].txt"), "repor"},
      {"backslash folders", Status("62 0 ..\\..\\x.txt"), "x.txt"},
      {"drive", Status("62 0 C:\\x.txt"), "x.txt"},
      {"slash folders", Status("62 0 a/b"), "b"},
      {"last status line", Status("62 0 letter.txt", false), ""},
      {"no name field", Status("62 1700000000"), ""},
      {"no PLAINTEXT line", {"[GNUPG:] DECRYPTION_OKAY", "[GNUPG:] END_DECRYPTION"}, ""},
      {"dec.tmp stays a name (the run sees it is the same file)", Status("62 0 DEC.tmp"),
       "DEC.tmp"},
      {"%20 decoded", Status("62 0 my%20file.txt"), "my file.txt"},
      {"% without two hex digits is a blank", Status("62 0 50%off%4.txt"), "50 off 4.txt"},
      {"%25 is a percent sign", Status("62 0 100%25.txt"), "100%.txt"},
      {"escaped slash is a folder part", Status("62 0 a%2Fb.txt"), "b.txt"},
      {"double quote refused", Status("62 0 a\"b.txt"), ""},
      {"enc.tmp in any case is no name", Status("62 0 Enc.TMP"), ""},
      {"control byte refused", Status("62 0 a\x01.txt"), ""},
      {"decoded LF refused", Status("62 0 a%0Ab.txt"), ""},
      {"raw bytes >= 0x80 kept", Status("62 0 \xC3\xA4rger.txt"), "\xC3\xA4rger.txt"},
      {"device name with extension", Status("62 0 CON.txt"), ""},
      {"device name", Status("62 0 lpt3"), ""},
      {"com0 is no device", Status("62 0 com0"), "com0"},
      {"trailing dot", Status("62 0 x."), ""},
      {"dots only", Status("62 0 a/.."), ""},
      {"pipe", Status("62 0 a|b"), ""},
      {"star and question mark", Status("62 0 *?"), ""},
      {"folder only", Status("62 0 dir/"), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(EmbeddedName(c.Lines), c.Expected) << c.Why;
}

// What a decryption's status lines, exit code and plaintext size make of a section.
TEST(JudgeDecryption, Table) {
  // A complete success with 6 bytes announced in PLAINTEXT_LENGTH. Rows put lines in front or
  // behind it, and the Size column is held against that 6: a size of 3 makes the plaintext
  // incomplete.
  const std::string okay =
      "BEGIN_DECRYPTION|PLAINTEXT 62 0 a.txt|PLAINTEXT_LENGTH 6|"
      "DECRYPTION_OKAY|GOODMDC|END_DECRYPTION";
  constexpr auto kD = TDecryptVerdict::Decrypted, kN = TDecryptVerdict::NotEncrypted,
                 kF = TDecryptVerdict::Failed;
  struct {
    std::string Status;  // status lines without "[GNUPG:] ", joined with "|"
    // gpg's plain exit code, before the flag is added below. A code of 2 beside a successful
    // decryption is accepted when a missing public key explains it, and is a failure otherwise.
    int32_t Exit;
    // The bytes of plaintext found, or -1 for none.
    int64_t Size;
    TDecryptVerdict::TKind Kind;
    // Filled for failures and empty for the other two verdicts. Missing secret keys are named only
    // if the decryption failed: with NO_SECKEY 1A2B in front of a complete success, another key
    // has opened the section and there is nothing to report.
    std::string Reason;
  } cases[] = {
      {"ENC_TO 1 18 0|" + okay, 0, 6, kD, ""},
      {"ENC_TO 1 18 0|" + okay, 0, 3, kF, "the plaintext is incomplete"},
      {"ENC_TO 1 18 0|" + okay, 0, -1, kF, "the plaintext is incomplete"},
      {"ENC_TO 1 18 0|" + okay, 139, 6, kF, "gpg ended unexpectedly (exit code 139)"},
      // The sender's key is missing: the signature is lost anyway, the decryption is sound.
      {"ENC_TO 1 18 0|" + okay + "|ERRSIG 5 22 10 00 0 9|NO_PUBKEY 5", 2, 6, kD, ""},
      {"ENC_TO 1 18 0|" + okay, 2, 6, kF, "gpg ended with exit code 2"},
      {"ENC_TO 1 18 0|BEGIN_DECRYPTION|PLAINTEXT 62 0 a|BADMDC|DECRYPTION_FAILED", 2, 2, kF,
       "the integrity check failed"},
      {"ENC_TO 1 18 0|NO_SECKEY 1A2B|NO_SECKEY 3C4D|BEGIN_DECRYPTION|DECRYPTION_FAILED", 2, -1, kF,
       "no secret key for key ID 1A2B, 3C4D"},
      {"ENC_TO 1 18 0|NO_SECKEY 1A2B|" + okay, 0, 6, kD, ""},  // opened with the other key
      {"ENC_TO 1 18 0|BEGIN_DECRYPTION|DECRYPTION_FAILED|END_DECRYPTION", 2, -1, kF,
       "decryption failed"},
      // The agent could not unlock the key (gpg 2.2's own lines): why, for the user to act on.
      {"ENC_TO 1 18 0|ERROR pkdecrypt_failed 67108875|BEGIN_DECRYPTION|DECRYPTION_FAILED", 2, -1,
       kF, "the passphrase of the secret key was wrong"},
      {"ENC_TO 1 18 0|ERROR pkdecrypt_failed 67108949|BEGIN_DECRYPTION|DECRYPTION_FAILED", 2, -1,
       kF, "gpg could not ask for the passphrase of the secret key (it has no pinentry)"},
      {"ENC_TO 1 18 0|ERROR pkdecrypt_failed 67108963|BEGIN_DECRYPTION|DECRYPTION_FAILED", 2, -1,
       kF, "the passphrase of the secret key was not given"},
      {"NODATA 1|FAILURE gpg-exit 33554433", 2, -1, kF, "no OpenPGP data found"},
      {"ENC_TO 1 18 0|" + okay + "|ERROR x 1", 0, 6, kF,
       "gpg did not report a successful decryption"},
      {"PLAINTEXT 62 0 a|PLAINTEXT_LENGTH 6|GOODSIG 5 S", 0, 6, kN, ""},
      {"PLAINTEXT 62 0 a|ERRSIG 5 22 8 00 0 9|NO_PUBKEY 5", 2, 6, kN, ""},
      {"", 0, -1, kF, "gpg did not report a successful decryption"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines;
    // An empty status has size 0, so the loop is not entered and the judge gets no lines at all,
    // not one empty line.
    for (size_t at = 0; at < c.Status.size();) {
      // find gives npos after the last bar, and min turns that into the end of the text. The last
      // piece is then taken whole, and the step past the bar ends the loop.
      size_t bar = std::min(c.Status.find('|', at), c.Status.size());
      lines.push_back("[GNUPG:] " + c.Status.substr(at, bar - at));
      at = bar + 1;
    }
    // Brings the code into the form JudgeDecryption takes: a nonzero exit code carries
    // ExitCodeFlag, while success stays a plain 0.
    const int32_t result = c.Exit == 0 ? 0 : (c.Exit | ExitCodeFlag);
    TDecryptVerdict v = JudgeDecryption(lines, result, c.Size);
    EXPECT_EQ(v.Kind, c.Kind) << c.Status << " exit " << c.Exit;
    EXPECT_EQ(v.Reason, c.Reason) << c.Status << " exit " << c.Exit;
  }
}

TEST(IsCompleteArmour, Table) {
  // A real armour (a literal packet gpg stored), and the same with one thing wrong each.
  const std::string begin = "-----BEGIN PGP MESSAGE-----\n", end = "-----END PGP MESSAGE-----\n";
  // The body is 24 base64 digits, which hold 5 * 3 + 1 = 16 bytes, and the line after it is their
  // CRC-24 behind an equals sign. The blank line after BEGIN ends the armour headers, even when
  // there are none.
  const std::string good = begin + "\nyw5iBWEudHh0azfdXGhpCg==\n=Hzh6\n" + end;
  // Some broken rows are still well-formed base64, so the checksum alone gives them away: one
  // changed digit, or a body cut to its first 8 digits. Others break the frame, such as a missing
  // checksum line, missing blank line, missing END or text in front of BEGIN. Line ends and the
  // wrapping of the body do not matter.
  struct {
    const char* Why;
    std::string Bytes;
    bool Complete;
  } cases[] = {
      {"as gpg wrote it", good, true},
      {"CR LF, blank lines around",
       "\r\n" + begin + "\r\nyw5iBWEudHh0azfdXGhpCg==\r\n=Hzh6\r\n" + end + "\r\n", true},
      {"an armour header", begin + "Version: x\n\nyw5iBWEudHh0azfdXGhpCg==\n=Hzh6\n" + end, true},
      {"body split over lines", begin + "\nyw5iBWEu\ndHh0azfdXGhpCg==\n=Hzh6\n" + end, true},
      {"a digit changed", begin + "\nyw5iBWEudHh0bzfdXGhpCg==\n=Hzh6\n" + end, false},
      {"a line gone from the middle", begin + "\nyw5iBWEu\n=Hzh6\n" + end, false},
      {"garbage between the markers", begin + "\nnot base64 at all!\n=Hzh6\n" + end, false},
      {"padding inside the body", begin + "\nyw5i=WEudHh0azfdXGhpCg==\n=Hzh6\n" + end, false},
      {"no checksum line", begin + "\nyw5iBWEudHh0azfdXGhpCg==\n" + end, false},
      {"a wrong checksum", begin + "\nyw5iBWEudHh0azfdXGhpCg==\n=Hzh7\n" + end, false},
      {"no blank line after BEGIN", begin + "yw5iBWEudHh0azfdXGhpCg==\n=Hzh6\n" + end, false},
      {"cut short", begin + "\nyw5iBWEudHh0azfdXGhpCg==\n=Hzh6\n", false},
      {"empty body", begin + "\n=Hzh6\n" + end, false},
      {"a second armour inside", begin + "\n" + good + "=Hzh6\n" + end, false},
      {"junk before", "junk\n" + good, false},
      {"nothing", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsCompleteArmour(c.Bytes), c.Complete) << c.Why;
  // With no bytes to work in, the CRC remains at its starting value.
  EXPECT_EQ(Crc24(""), 0xB704CEu);
  EXPECT_EQ(Crc24("123456789"), 0x21CF02u);  // the published check value of CRC-24/OpenPGP
}

// The status lines of a multi-file call, "|" between lines ("S" stands for "[GNUPG:] "): a
// file's lines count only inside a complete bracket that names it.
TEST(SplitPerFile, Table) {
  // The split is all or nothing. It succeeds when every name has exactly one closed bracket and no
  // status line stands outside the brackets; a repeated, unknown, nested or unfinished bracket
  // spoils the whole call, even for the files whose own lines are in order.
  struct {
    const char* Status;
    std::vector<std::string> Names;
    bool Split;
    // Counted without the FILE_START and FILE_DONE lines, and in the order of Names, not of the
    // blocks. In the second row b comes first with two lines, yet the result is 1 for a and 2 for
    // b.
    std::vector<size_t> Lines;  // per name, when split
  } cases[] = {
      {"S FILE_START 3 a|S DECRYPTION_OKAY|S FILE_DONE|S FILE_START 3 b|S NODATA 1|S NODATA 2|"
       "S FILE_DONE",
       {"a", "b"},
       true,
       {1, 2}},
      // Out of order: each block still goes to the file it names.
      {"S FILE_START 3 b|S NODATA 1|S NODATA 2|S FILE_DONE|S FILE_START 3 a|S DECRYPTION_OKAY|"
       "S FILE_DONE",
       {"a", "b"},
       true,
       {1, 2}},
      {"S FILE_START 2 d/my file.txt|S FILE_DONE|", {"d/my file.txt"}, true, {0}},
      {"S FILE_START 3 a|S DECRYPTION_OKAY|S FILE_DONE", {"a", "b"}, false, {}},  // b missing
      {"S FILE_START 3 a|S FILE_DONE|S FILE_START 3 a|S FILE_DONE", {"a", "b"}, false, {}},
      {"S FILE_START 3 a|S FILE_DONE|S FILE_START 3 c|S FILE_DONE", {"a", "b"}, false, {}},
      {"S FILE_START 3 A|S FILE_DONE", {"a"}, false, {}},  // names are compared exactly
      {"S FILE_START 3|S FILE_DONE", {"a"}, false, {}},
      {"S FILE_START 3 a|S DECRYPTION_OKAY", {"a"}, false, {}},                  // cut off
      {"S FILE_START 3 a|S FILE_START 3 b|S FILE_DONE", {"a", "b"}, false, {}},  // nested
      {"S DECRYPTION_OKAY|S FILE_START 3 a|S FILE_DONE", {"a"}, false, {}},      // a line outside
      {"S FILE_DONE|S FILE_START 3 a|S FILE_DONE", {"a"}, false, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines;
    std::string all = c.Status;
    // No condition here, because the piece after the last bar is kept even if it is empty. The row
    // that ends in a bar thus passes a trailing empty line, which must not count as a line outside
    // a bracket.
    for (size_t at = 0;;) {
      const size_t bar = all.find('|', at);
      std::string line = all.substr(at, bar == std::string::npos ? std::string::npos : bar - at);
      // Expands the short form at the start of a line, so an S elsewhere in the text is left
      // alone.
      if (line.rfind("S ", 0) == 0) line = "[GNUPG:] " + line.substr(2);
      lines.push_back(line);
      if (bar == std::string::npos) break;
      at = bar + 1;
    }
    std::vector<std::vector<std::string>> perFile;
    EXPECT_EQ(SplitPerFile(lines, c.Names, &perFile), c.Split) << c.Status;
    // When the split is refused, what perFile holds is left open and not compared.
    if (c.Split) {
      std::vector<size_t> sizes;
      for (const auto& f : perFile) sizes.push_back(f.size());
      EXPECT_EQ(sizes, c.Lines) << c.Status;
    }
  }
  const std::vector<std::string> encrypted = {
      "[GNUPG:] KEY_CONSIDERED F 0", "[GNUPG:] BEGIN_ENCRYPTION 2 9", "[GNUPG:] END_ENCRYPTION"};
  EXPECT_TRUE(EncryptedInStatus(encrypted));
  EXPECT_FALSE(EncryptedInStatus({"[GNUPG:] INV_RECP 0 nobody"}));
  // A beginning without an end is no proof of encryption, and in the next check a FAILURE line
  // between the two undoes them.
  EXPECT_FALSE(EncryptedInStatus({"[GNUPG:] BEGIN_ENCRYPTION 2 9"}));
  EXPECT_FALSE(EncryptedInStatus(
      {"[GNUPG:] BEGIN_ENCRYPTION 2 9", "[GNUPG:] FAILURE encrypt 1", "[GNUPG:] END_ENCRYPTION"}));
}

TEST(GpgStatusTest, SectionFactsTellRecipientsSignatureAndName) {
  const std::string s = "[GNUPG:] ";
  // Both an ERRSIG and a later GOODSIG are given, and the good signature has to win, with its
  // signer. The name is decoded from %20, as EmbeddedName does it.
  const TSectionFacts f =
      SectionFacts({s + "ENC_TO AAAA000000000001 18 0", s + "ENC_TO BBBB000000000002 1 0",
                    s + "PLAINTEXT 62 1700000000 my%20letter.txt",
                    s + "ERRSIG 1111222233334444 22 10 00 1700000000 9 -",
                    s + "GOODSIG 5555666677778888 Ann <ann@example.org>"});
  EXPECT_EQ(f.KeyIds, (std::vector<std::string>{"AAAA000000000001", "BBBB000000000002"}));
  EXPECT_EQ(f.EmbeddedName, "my letter.txt");
  EXPECT_EQ(f.Signature, TSectionFacts::kGood);
  EXPECT_EQ(f.Signer, "Ann <ann@example.org>");
  const TSectionFacts unknown =
      SectionFacts({s + "ERRSIG 1111222233334444 22 10 00 1700000000 9 -"});
  EXPECT_EQ(unknown.Signature, TSectionFacts::kUnknownKey);
  // ERRSIG carries no user ID, so the key ID takes the place of the signer's name.
  EXPECT_EQ(unknown.Signer, "1111222233334444");
  EXPECT_EQ(SectionFacts({s + "BADSIG 1111 Bob"}).Signature, TSectionFacts::kBad);
}

TEST(GpgStatusTest, EncryptedForExactlyTheRecipients) {
  // One inner list per recipient, with the key IDs that count as that recipient. Any one of them
  // is enough: A1 or A2 for the first, B1 for the second.
  const std::vector<std::vector<std::string>> two = {{"A1", "A2"}, {"B1"}};
  const struct {
    std::vector<std::string> KeyIds;
    bool Want;
  } cases[] = {
      {{"a2", "B1"}, true},         // each recipient once, case aside
      {{"A1", "A2", "B1"}, true},   // two keys of the same recipient
      {{"A1"}, false},              // a recipient missing
      {{"A1", "B1", "C1"}, false},  // one more reader
      {{}, false},                  // not encrypted at all
  };
  for (const auto& c : cases)
    EXPECT_EQ(EncryptedForExactly(c.KeyIds, two), c.Want) << c.KeyIds.size();
  // An empty list of recipients is no match, although no key could be called missing.
  EXPECT_FALSE(EncryptedForExactly({"A1"}, {}));
}

// A new section's recipients: those asked for, plus only the keys gpg.conf adds.
TEST(GpgStatusTest, AddressedAsAskedAllowsOnlyTheAddedKeys) {
  const std::vector<std::vector<std::string>> two = {{"A1", "A2"}, {"B1"}};
  const struct {
    // Added holds the extra keys that are allowed, compared without regard to case. They widen
    // what may be there but replace nobody: with C1 added, A2 and C1 still fail because B1 is
    // missing.
    std::vector<std::string> KeyIds, Added;
    bool Want;
  } cases[] = {
      {{"A2", "B1"}, {}, true},
      {{"A2", "b1", "C1"}, {"c1"}, true},
      {{"A2", "B1", "C1"}, {}, false},  // a reader nobody asked for
      {{"A2", "C1"}, {"C1"}, false},    // a recipient missing
      {{}, {}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(AddressedAsAsked(c.KeyIds, two, c.Added), c.Want) << c.KeyIds.size();
  // Gives the keys that belong to no recipient, in the order they first appear. A1 is the first
  // recipient's, and the second C1 is not repeated.
  EXPECT_EQ(KeysBeyond({"A1", "C1", "D1", "C1"}, two), (std::vector<std::string>{"C1", "D1"}));
}

// Returns the armour of packet bytes, with its CRC-24 line.
std::string ArmourOf(const std::string& body) {
  static constexpr char kB64[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Turns three bytes at a time into 24 bits and those into four digits of six bits. The single
  // byte 0x41 becomes 0x410000, whose first two digits are both 16, so the result is "QQ==".
  auto b64 = [](const std::string& in) {
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
      // Without the cast a byte from 0x80 up could be negative where char is signed, and its sign
      // bits would flood the digits.
      uint32_t v = static_cast<unsigned char>(in[i]) << 16;
      if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
      if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
      out += kB64[v >> 18 & 63];
      out += kB64[v >> 12 & 63];
      // A digit is written only if a byte stands behind it, so a last group of one byte ends in
      // two equals signs and one of two bytes in one.
      out += i + 1 < in.size() ? kB64[v >> 6 & 63] : '=';
      out += i + 2 < in.size() ? kB64[v & 63] : '=';
    }
    return out;
  };
  const uint32_t crc = Crc24(body);
  // The 24 bits go out as three bytes, highest first, and so give exactly four digits without
  // padding.
  const std::string sum = {static_cast<char>(crc >> 16), static_cast<char>(crc >> 8),
                           static_cast<char>(crc)};
  return "-----BEGIN PGP MESSAGE-----\n\n" + b64(body) + "\n=" + b64(sum) +
         "\n-----END PGP MESSAGE-----\n";
}

// Whom an armour is encrypted for, read from its own packets: the key IDs of the public-key
// encrypted session keys before the encrypted data, in either header format.
TEST(GpgStatusTest, ArmourRecipientsReadsTheSessionKeyPackets) {
  // Builds a session key packet: the header byte, the length, version 3, the eight bytes of the
  // key ID, an algorithm byte and two bytes of filler. The length of 12 is 1 + 8 + 1 + 2. Both
  // 0xC1 and 0x84 mean packet type 1, in the new and the old header format, and either is followed
  // here by a single length byte.
  auto pkesk = [](char header, const std::string& id) {
    // Braces make a string of these characters; with parentheses the numbers would be taken as
    // something other than bytes.
    return std::string{header, 12, 3} + id + std::string{18, 'k', 'k'};
  };
  const std::string a = "\x01\x23\x45\x67\x89\xAB\xCD\xEF", b = "\xFE\xDC\xBA\x98\x76\x54\x32\x10";
  const std::string data = std::string{'\xD2', 3, 1, 'x', 'y'};  // integrity-protected data
  const struct {
    const char* Why;
    std::string Body;
    // In the last row the packet announces 12 bytes but 9 follow, the version and the key ID, so
    // it has to be refused although the ID itself could be read.
    std::vector<std::string> Ids;  // empty: false
  } cases[] = {
      {"two keys", pkesk('\xC1', a) + pkesk('\xC1', b) + data,
       {"0123456789ABCDEF", "FEDCBA9876543210"}},
      {"the old header format", pkesk('\x84', a) + data, {"0123456789ABCDEF"}},
      {"no key, only data", data, {}},
      {"no encrypted data after the key", pkesk('\xC1', a), {}},
      {"a literal packet after the key", pkesk('\xC1', a) + std::string{'\xCB', 2, 'b', 0}, {}},
      {"a key packet cut short", std::string{'\xC1', 12, 3} + a, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> ids;
    EXPECT_EQ(ArmourRecipients(ArmourOf(c.Body), &ids), !c.Ids.empty()) << c.Why;
    if (!c.Ids.empty()) EXPECT_EQ(ids, c.Ids) << c.Why;
  }
  std::vector<std::string> ids;
  // The END marker is absent and there is no checksum, so the armour is refused before there are
  // packets to look at.
  EXPECT_FALSE(ArmourRecipients("-----BEGIN PGP MESSAGE-----\n\nx\n", &ids));
}

}  // namespace
}  // namespace cm
