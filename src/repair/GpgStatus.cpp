// Field cutting and the reading of gpg's status lines: the embedded file name, the verdicts.
#include "repair/GpgStatus.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "env/PathNames.h"
#include "env/Translate.h"
#include "exec/ConsoleRunner.h"

namespace cm {
namespace {

// libgpg-error's codes of a secret key gpg-agent could not unlock.
constexpr int64_t kGpgErrBadPassphrase = 11, kGpgErrNoPinentry = 85, kGpgErrCanceled = 99;

// The closing blank matters: without it a PLAINTEXT_LENGTH line would match as well.
constexpr std::string_view kPlaintext = "[GNUPG:] PLAINTEXT ";

// Compared as unsigned bytes, so the bytes of a UTF-8 name, which are 128 or more, are not taken
// for control characters.
std::string TrimControls(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= 32) ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= 32) --e;
  return std::string(s.substr(b, e - b));
}

// Serves CutNumberField for decimal digits too, which is why that function also tests the value
// against its base.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// gpg escapes "%", bytes up to 0x20 and 0x7F as %XX; a "%" without two hex digits after it
// becomes a blank.
std::string DecodePercent(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
    } else if (i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      // "%3A" gives 3 * 16 + 10 = 58, a colon.
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      // Just the "%" is replaced; what follows it is read as ordinary text, so "5%zz" becomes "5
      // zz".
      out += ' ';
    }
  }
  return out;
}

}  // namespace

std::string ReplaceChar(const std::string& text, char from, char to) {
  std::string out = text;
  for (char& c : out)
    if (c == from) c = to;
  return out;
}

// Cuts the first field off text and returns its value, or def when it is no number that fits; the
// field is gone from text in both cases. Called twice on "7 0x1F name" it returns 7, then 31, and
// leaves "name". Callers use it just to skip fields as well.
int64_t CutNumberField(std::string& text, char delim, int64_t def) {
  size_t b = 0;
  while (b < text.size() && static_cast<unsigned char>(text[b]) <= 32) ++b;
  // Leading blanks go first; with a blank as the delimiter they would otherwise count as an empty
  // field.
  text.erase(0, b);
  size_t d = text.find(delim);
  std::string field = text.substr(0, d);
  // Without a delimiter the whole text was the field. Adding 1 to npos would wrap to 0 and erase
  // nothing, so this case has its own length.
  text.erase(0, d == std::string::npos ? text.size() : d + 1);

  std::string_view f = field;
  bool negative = false;
  if (!f.empty() && (f[0] == '-' || f[0] == '+')) {
    negative = f[0] == '-';
    f.remove_prefix(1);
  }
  int base = 10;
  // Hexadecimal is accepted as "$1F" and as "0x1F". A prefix with no digits after it leaves an
  // empty field, which gives def.
  if (!f.empty() && f[0] == '$') {
    base = 16;
    f.remove_prefix(1);
  } else if (f.size() > 1 && f[0] == '0' && (f[1] == 'x' || f[1] == 'X')) {
    base = 16;
    f.remove_prefix(2);
  }
  if (f.empty()) return def;
  uint64_t value = 0;
  for (char c : f) {
    int v = HexValue(c);
    if (v < 0 || v >= base) return def;
    // Tested before the multiplication, because unsigned arithmetic would wrap without a sign of
    // it and give a wrong number instead of def.
    if (value > (UINT64_MAX - static_cast<uint64_t>(v)) / static_cast<uint64_t>(base)) return def;
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(v);
  }
  if (!negative && value > static_cast<uint64_t>(INT64_MAX)) return def;
  // The negative range reaches one further: 9223372036854775808 is accepted with a minus sign and
  // refused without one.
  if (negative && value > static_cast<uint64_t>(INT64_MAX) + 1) return def;
  // Negated while still unsigned, since the smallest int64_t has no positive counterpart and
  // negating it as a signed value would overflow.
  return negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
}

// Returns the bare file name from the first PLAINTEXT line, or "" when there is none that may be
// used. The order is fixed: cut the fields, decode, drop the folders, then test what is left.
std::string EmbeddedName(const std::vector<std::string>& statusLines) {
  std::string t;
  for (const std::string& line : statusLines) {
    t += line;
    t += "\r\n";
  }
  size_t at = t.find(kPlaintext);
  if (at == std::string::npos) return {};
  size_t s = at + kPlaintext.size();
  size_t q = t.find('[', s);
  // The name runs up to the byte before the "[": normally the LF ending the PLAINTEXT line.
  if (q == std::string::npos || q <= s) return {};
  // The length stops before the LF, and the trim takes the CR that the joining put in front of it.
  std::string f = TrimControls(std::string_view(t).substr(s, q - 1 - s));
  if (f.empty()) return {};
  CutNumberField(f, ' ', 0);  // data format
  CutNumberField(f, ' ', 0);  // time stamp
  // Nothing is left when the sender recorded no file name.
  if (f.empty()) return {};
  // Decoded before the folder parts are cut, so an escaped delimiter cannot smuggle a path in.
  f = DecodePercent(f);
  // "..%2Fx" has become "../x" here and is cut to "x". Backslash and colon count on every system,
  // because the name may come from a different one.
  size_t cut = f.find_last_of("\\/:");
  if (cut != std::string::npos) f.erase(0, cut + 1);
  // Tested after the cut, since "a/.." leaves ".." only then.
  if (f.empty() || f == "." || f == "..") return {};
  // The section file itself: renaming onto it would lose the plaintext.
  if (EqualsNoCase(f, "enc.tmp")) return {};
  if (IsRefusedFileName(f)) return {};
  return f;
}

namespace {

constexpr std::string_view kStatus = "[GNUPG:] ";

// Returns the keyword of a status line and sets *args to what follows it; empty for other lines.
std::string_view Keyword(std::string_view line, std::string_view* args) {
  // *args is left untouched for other lines, so callers must go by the keyword first.
  if (line.substr(0, kStatus.size()) != kStatus) return {};
  line.remove_prefix(kStatus.size());
  size_t blank = line.find(' ');
  *args = blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
  return line.substr(0, blank);
}

}  // namespace

// Gathers facts from all status lines first and judges afterwards, so the verdict hardly depends
// on their order. A signed-only message is sorted out first, then success is tested, and the rest
// picks the most telling reason for a failure.
TDecryptVerdict JudgeDecryption(const std::vector<std::string>& statusLines, int32_t runResult,
                                int64_t plaintextSize) {
  bool begin = false, okay = false, failed = false, badMdc = false, error = false, failure = false,
       noData = false, plaintext = false, encTo = false, sigUnverified = false;
  // Stays -1 when gpg reports no length, and the size then cannot be checked against it.
  int64_t length = -1;
  std::string noSecKeys;
  // Why the secret key could not be used, from "ERROR pkdecrypt_failed <code>": libgpg-error's
  // code is the low 16 bits.
  int64_t keyError = 0;
  // Lines whose mere presence counts; a signature gpg could not check explains a non-zero
  // exit code without touching the decryption.
  const std::pair<std::string_view, bool*> seen[] = {{"BEGIN_DECRYPTION", &begin},
                                                     {"DECRYPTION_OKAY", &okay},
                                                     {"DECRYPTION_FAILED", &failed},
                                                     {"BADMDC", &badMdc},
                                                     {"ERROR", &error},
                                                     {"FAILURE", &failure},
                                                     {"NODATA", &noData},
                                                     {"PLAINTEXT", &plaintext},
                                                     {"ENC_TO", &encTo},
                                                     {"PKENC_FAILED", &encTo},
                                                     {"ERRSIG", &sigUnverified},
                                                     {"BADSIG", &sigUnverified},
                                                     {"NO_PUBKEY", &sigUnverified},
                                                     {"EXPKEYSIG", &sigUnverified},
                                                     {"REVKEYSIG", &sigUnverified},
                                                     {"EXPSIG", &sigUnverified}};
  for (const std::string& line : statusLines) {
    std::string_view args;
    std::string_view kw = Keyword(line, &args);
    // Whole keywords are compared, so PLAINTEXT_LENGTH does not set the PLAINTEXT flag.
    for (const auto& [name, flag] : seen)
      if (kw == name) *flag = true;
    if (kw == "PLAINTEXT_LENGTH") {
      std::string field(args);
      length = CutNumberField(field, ' ', -1);
    } else if (kw == "ERROR" && args.starts_with("pkdecrypt_failed ")) {
      std::string field(args.substr(args.find(' ') + 1));
      // The mask drops the error source in the upper bits: 117440523 is 0x700000B, and its low 16
      // bits are 11, the bad passphrase. With several such lines the last one counts.
      keyError = CutNumberField(field, ' ', 0) & 0xFFFF;
    } else if (kw == "NO_SECKEY") {
      // A message to several recipients can miss several keys; they are gathered as "A, B" for the
      // reason text.
      if (!noSecKeys.empty()) noSecKeys += ", ";
      noSecKeys += args.substr(0, args.find(' '));
    }
  }
  const int32_t exitCode = runResult & ~ExitCodeFlag;
  TDecryptVerdict v;
  // A message that was only signed has no encryption layer to replace.
  if (!begin && !encTo && noSecKeys.empty() && plaintext && !failed && !noData) {
    v.Kind = TDecryptVerdict::NotEncrypted;
    return v;
  }
  // Codes 1 and 2 are forgiven only together with a signature line from the table: exit code 2
  // with ERRSIG passes here, exit code 2 alone does not.
  const bool exitOk = exitCode == 0 || ((exitCode == 1 || exitCode == 2) && sigUnverified);
  // A negative plaintextSize is not complete whatever gpg says. Without a reported length any
  // other size passes, 0 included.
  const bool complete = plaintextSize >= 0 && (length < 0 || length == plaintextSize);
  // DECRYPTION_OKAY is needed but not enough: one contrary line, a bad exit code or a size that
  // differs from the reported length refuses the plaintext.
  if (okay && exitOk && complete && !failed && !badMdc && !error && !failure && !noData) {
    v.Kind = TDecryptVerdict::Decrypted;
    return v;
  }
  // From here on the first matching reason wins, so the order goes from specific causes to general
  // ones. "decryption failed" must stay below the key errors, or it would hide them.
  if (exitCode >= 128) {
    v.Reason = FormatText(Tr("gpg ended unexpectedly (exit code %d)"), exitCode);
  } else if (badMdc) {
    v.Reason = Tr("the integrity check failed");
  } else if (!okay && !noSecKeys.empty()) {
    // Asked only when the decryption did not succeed, because gpg may also name missing keys of
    // other recipients of a message it could open.
    v.Reason = FormatText(Tr("no secret key for key ID %s"), noSecKeys.c_str());
  } else if (keyError == kGpgErrBadPassphrase) {
    v.Reason = Tr("the passphrase of the secret key was wrong");
  } else if (keyError == kGpgErrNoPinentry) {
    v.Reason = Tr("gpg could not ask for the passphrase of the secret key (it has no pinentry)");
  } else if (keyError == kGpgErrCanceled) {
    v.Reason = Tr("the passphrase of the secret key was not given");
  } else if (failed) {
    v.Reason = Tr("decryption failed");
  } else if (noData) {
    v.Reason = Tr("no OpenPGP data found");
  } else if (okay && !complete) {
    v.Reason = Tr("the plaintext is incomplete");
  } else if (exitCode != 0) {
    v.Reason = FormatText(Tr("gpg ended with exit code %d"), exitCode);
  } else {
    // Reached with exit code 0 and none of the causes above, for instance when gpg wrote no status
    // lines at all.
    v.Reason = Tr("gpg did not report a successful decryption");
  }
  return v;
}

namespace {

// Returns the 6-bit value of a base64 digit, -1 for any other byte.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Decodes base64 text (padding only at its end); false when it is not that.
bool DecodeBase64(std::string_view text, std::string* out) {
  // Empty text passes and decodes to nothing; DecodeArmour refuses an empty body itself.
  if (text.size() % 4 != 0) return false;
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  uint32_t bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // The one or two padding signs at the end count as zero bits. A "=" anywhere else has no value
    // and makes the text invalid.
    const int v = i >= text.size() - pad ? 0 : Base64Value(text[i]);
    // Bytes decoded so far stay in *out, so on false its content means nothing.
    if (v < 0) return false;
    bits = (bits << 6) | static_cast<uint32_t>(v);
    // Four digits make 24 bits, which are written as three bytes.
    if (i % 4 != 3) continue;
    for (int shift = 16; shift >= 0; shift -= 8) *out += static_cast<char>((bits >> shift) & 0xFF);
    bits = 0;
  }
  // Takes off the bytes that came from padding: "QQ==" fills the group with 0x41, 0 and 0, and
  // dropping two leaves "A".
  out->resize(out->size() - pad);
  return true;
}

// Splits bytes at LF (a CR before it dropped) and leaves out blank lines at both ends.
std::vector<std::string_view> ArmourLines(std::string_view bytes) {
  // The lines are views into bytes and must not outlive it.
  std::vector<std::string_view> lines;
  for (size_t pos = 0; pos < bytes.size();) {
    size_t lf = bytes.find('\n', pos);
    size_t end = lf == std::string_view::npos ? bytes.size() : lf;
    std::string_view line = bytes.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // After a last line without an LF this goes past the end, which ends the loop.
    pos = end + 1;
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  size_t first = 0;
  while (first < lines.size() && lines[first].empty()) ++first;
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(first));
  return lines;
}

}  // namespace

// The checksum of OpenPGP armour, worked out bit by bit from the highest bit down. Empty input
// gives the start value 0xB704CE.
uint32_t Crc24(std::string_view bytes) {
  uint32_t crc = 0xB704CE;
  for (char c : bytes) {
    // Through unsigned char first: a negative char would be widened with ones and disturb the bits
    // above.
    crc ^= static_cast<uint32_t>(static_cast<unsigned char>(c)) << 16;
    for (int i = 0; i < 8; ++i) {
      crc <<= 1;
      // The constant has bit 24 set as well, so this also clears the bit that was just shifted
      // out, and crc is back to 24 bits.
      if (crc & 0x1000000) crc ^= 0x1864CFB;
    }
  }
  return crc & 0xFFFFFF;
}

bool IsCompleteArmour(std::string_view bytes) {
  std::string body;
  return DecodeArmour(bytes, &body);
}

// Takes the armour apart from both ends: the markers, the headers with their blank line, the
// checksum line, and what lies between as base64. *body is meaningful only when it returns true.
bool DecodeArmour(std::string_view bytes, std::string* body) {
  const std::vector<std::string_view> lines = ArmourLines(bytes);
  if (lines.size() < 4 || lines.front() != "-----BEGIN PGP MESSAGE-----" ||
      lines.back() != "-----END PGP MESSAGE-----")
    return false;
  // Armour headers ("Version: ...") up to the blank line that opens the body.
  size_t i = 1;
  // Stops before the end marker, so armour without the blank line cannot run past the lines.
  while (i + 1 < lines.size() && !lines[i].empty()) {
    if (lines[i].find(": ") == std::string_view::npos || lines[i].substr(0, 5) == "-----")
      return false;
    ++i;
  }
  const size_t crcLine = lines.size() - 2;
  if (i >= crcLine) return false;
  std::string text, crc;
  for (++i; i < crcLine; ++i) text += lines[i];
  // A line gone from the middle, a digit changed or garbage between the markers: the body is
  // no longer base64, or no longer matches its checksum.
  body->clear();
  if (text.empty() || !DecodeBase64(text, body)) return false;
  const std::string_view sum = lines[crcLine];
  // "=" and four digits decode to the three bytes of the checksum; padding among them would give
  // fewer and is refused.
  if (sum.size() != 5 || sum[0] != '=' || !DecodeBase64(sum.substr(1), &crc) || crc.size() != 3)
    return false;
  // The highest byte comes first.
  const uint32_t want = static_cast<uint32_t>(static_cast<unsigned char>(crc[0])) << 16 |
                        static_cast<uint32_t>(static_cast<unsigned char>(crc[1])) << 8 |
                        static_cast<uint32_t>(static_cast<unsigned char>(crc[2]));
  // The first byte of an OpenPGP packet always has its top bit set.
  return Crc24(*body) == want && (static_cast<unsigned char>((*body)[0]) & 0x80) != 0;
}

// Walks the packets in front of the encrypted data and collects their key IDs, without gpg and
// without a key. keyIds may hold some IDs even when it returns false.
bool ArmourRecipients(std::string_view armour, std::vector<std::string>* keyIds) {
  keyIds->clear();
  std::string body;
  if (!DecodeArmour(armour, &body)) return false;
  const auto byte = [&](size_t at) { return static_cast<unsigned char>(body[at]); };
  size_t at = 0;
  while (at < body.size()) {
    // The packet's header: its tag, and the length of the packets before the encrypted data.
    const unsigned char first = byte(at++);
    // The top bit marks a packet header; without it the walk has lost its place.
    if ((first & 0x80) == 0) return false;
    unsigned tag = 0;
    uint64_t length = 0;
    if (first & 0x40) {  // the new format
      // For example 0xD2 has bit 6 set, and its low six bits give tag 18, encrypted data.
      tag = first & 0x3F;
      if (at >= body.size()) return false;
      const unsigned char o1 = byte(at++);
      if (o1 < 192) {
        length = o1;
      } else if (o1 < 224) {
        if (at >= body.size()) return false;
        // The two-byte form starts where the one-byte form ends: 192 and 0 give 192, and 193 and 8
        // give 256 + 8 + 192 = 456.
        length = ((o1 - 192u) << 8) + byte(at++) + 192u;
      } else if (o1 == 255) {
        if (at + 4 > body.size()) return false;
        for (int k = 0; k < 4; ++k) length = length << 8 | byte(at++);
      } else {
        length = UINT64_MAX;  // partial lengths: only the encrypted data uses them
      }
    } else {  // the old format
      // The tag sits in bits 2 to 5 and the size of the length in the low two: 0x85 gives tag 1, a
      // session key, with a length of two bytes.
      tag = (first >> 2) & 0x0F;
      const int sizes[] = {1, 2, 4, 0};
      const int n = sizes[first & 3];
      // A length that runs to the end of the data is marked like a partial one, and a session-key
      // packet with it is refused below.
      if (n == 0) length = UINT64_MAX;
      // Tested before the length bytes are read, so a body cut off here gives false.
      if (at + static_cast<size_t>(n) > body.size()) return false;
      for (int k = 0; k < n; ++k) length = length << 8 | byte(at++);
    }
    // The encrypted data follows the keys it is encrypted to (symmetrically, with or without
    // integrity protection, or AEAD).
    if (tag == 9 || tag == 18 || tag == 20) return !keyIds->empty();
    // A public-key encrypted session key: version 3, then the 8-byte key ID.
    if (tag != 1 || length == UINT64_MAX || length < 10 || at + length > body.size() ||
        byte(at) != 3)
      return false;
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string id;
    // The test above left at least ten bytes, so these eight are inside the body. A hidden
    // recipient's zero bytes become sixteen "0" digits, the form TGpgLanes::MayTake compares with.
    for (size_t k = at + 1; k < at + 9; ++k) id.append({kHex[byte(k) >> 4], kHex[byte(k) & 15]});
    keyIds->push_back(id);
    // Counted from the packet's content, so the rest of the session key is passed over unread.
    at += static_cast<size_t>(length);
  }
  // The body ended without a packet of encrypted data.
  return false;
}

// Divides the status output of one gpg call over several files into one list per name, in the
// order of names. It returns false as soon as a line cannot be assigned with certainty, and
// perFile may then be partly filled.
bool SplitPerFile(const std::vector<std::string>& statusLines,
                  const std::vector<std::string>& names,
                  std::vector<std::vector<std::string>>* perFile) {
  perFile->assign(names.size(), {});
  std::vector<bool> seen(names.size(), false);
  std::vector<std::string>* current = nullptr;
  for (const std::string& line : statusLines) {
    std::string_view args;
    const std::string_view kw = Keyword(line, &args);
    if (kw == "FILE_START") {
      // A file started before the one before it was done, so the lines could belong to either.
      if (current) return false;
      // "<operation> <file name as given>": the name says whose lines follow.
      const size_t blank = args.find(' ');
      const std::string_view name =
          blank == std::string_view::npos ? std::string_view() : args.substr(blank + 1);
      const auto it = std::find(names.begin(), names.end(), name);
      if (it == names.end()) return false;
      const size_t k = static_cast<size_t>(it - names.begin());
      // A file reported twice is refused. Equal entries in names fail for the same reason, since
      // the search finds the first of them each time.
      if (seen[k]) return false;
      seen[k] = true;
      current = &(*perFile)[k];
    } else if (kw == "FILE_DONE") {
      if (!current) return false;
      current = nullptr;
    } else if (current) {
      current->push_back(line);
    } else if (!line.empty()) {
      // A line outside a file's start and end belongs to none of them; blank lines are let
      // through.
      return false;
    }
  }
  // A start without its end, or a name gpg did not report, fails the whole call.
  return !current && std::all_of(seen.begin(), seen.end(), [](bool b) { return b; });
}

bool EncryptedInStatus(const std::vector<std::string>& statusLines) {
  bool begin = false, end = false;
  for (const std::string& line : statusLines) {
    std::string_view args;
    const std::string_view kw = Keyword(line, &args);
    // One refused recipient is enough, even if gpg went on to encrypt for the others.
    if (kw == "INV_RECP" || kw == "FAILURE" || kw == "ERROR") return false;
    if (kw == "BEGIN_ENCRYPTION") begin = true;
    // An end counts only after a beginning.
    if (kw == "END_ENCRYPTION") end = begin;
  }
  return end;
}

}  // namespace cm

namespace cm {

// Collects what the status lines tell about one section, without judging whether it was decrypted.
// Later lines overwrite earlier ones for the signature and the name, while key IDs add up.
TSectionFacts SectionFacts(const std::vector<std::string>& statusLines) {
  TSectionFacts f;
  for (const std::string& line : statusLines) {
    std::string_view args;
    const std::string_view kw = Keyword(line, &args);
    const std::string_view first = args.substr(0, args.find(' '));
    const std::string_view rest =
        args.size() > first.size() ? args.substr(first.size() + 1) : std::string_view();
    if (kw == "ENC_TO") {
      f.KeyIds.emplace_back(first);
    } else if (kw == "GOODSIG" || kw == "BADSIG") {
      f.Signature = kw == "GOODSIG" ? TSectionFacts::kGood : TSectionFacts::kBad;
      // The signer is the user ID after the key ID, or the key ID itself when gpg gives no more.
      f.Signer = rest.empty() ? std::string(first) : std::string(rest);
    } else if (kw == "EXPSIG" || kw == "EXPKEYSIG" || kw == "REVKEYSIG") {
      f.Signature = TSectionFacts::kExpiredOrRevoked;
      f.Signer = rest.empty() ? std::string(first) : std::string(rest);
    } else if (kw == "ERRSIG" && f.Signature == TSectionFacts::kNoSignature) {
      // Set only while no other verdict is known, so a signature that could not be checked does
      // not replace the result of one that was.
      f.Signature = TSectionFacts::kUnknownKey;
      f.Signer = std::string(first);
    } else if (kw == "PLAINTEXT") {
      std::string fields(args);
      CutNumberField(fields, ' ', 0);
      CutNumberField(fields, ' ', 0);
      // The name is decoded but keeps its folder parts, unlike the result of the function
      // EmbeddedName, and must not be used as a path.
      f.EmbeddedName = DecodePercent(fields);
    }
  }
  return f;
}

// Each entry of recipientKeyIds holds the key IDs of one recipient, and one of them is enough for
// that recipient. Both directions are tested: keys A1 alone fail for recipients {A1, A2} and {B1},
// and A1, B1, C1 fail because C1 belongs to neither.
bool EncryptedForExactly(const std::vector<std::string>& keyIds,
                         const std::vector<std::vector<std::string>>& recipientKeyIds) {
  // With an empty list one of the loops below would have nothing to refuse, so unknown keys are
  // not passed off as a match.
  if (keyIds.empty() || recipientKeyIds.empty()) return false;
  auto ofRecipient = [](const std::string& id, const std::vector<std::string>& keys) {
    for (const std::string& k : keys)
      if (EqualsNoCase(k, id)) return true;
    return false;
  };
  for (const std::string& id : keyIds) {
    bool known = false;
    for (const auto& keys : recipientKeyIds) known = known || ofRecipient(id, keys);
    if (!known) return false;
  }
  for (const auto& keys : recipientKeyIds) {
    bool among = false;
    for (const std::string& id : keyIds) among = among || ofRecipient(id, keys);
    if (!among) return false;
  }
  return true;
}

namespace {

// Ignores case, since the hex digits of a key ID may be written either way.
bool OfAny(const std::string& id, const std::vector<std::vector<std::string>>& recipientKeyIds) {
  for (const auto& keys : recipientKeyIds)
    for (const std::string& k : keys)
      if (EqualsNoCase(k, id)) return true;
  return false;
}

}  // namespace

// Keeps the order of keyIds and lists a repeated ID once.
std::vector<std::string> KeysBeyond(const std::vector<std::string>& keyIds,
                                    const std::vector<std::vector<std::string>>& recipientKeyIds) {
  std::vector<std::string> others;
  for (const std::string& id : keyIds)
    if (!OfAny(id, recipientKeyIds) && std::find(others.begin(), others.end(), id) == others.end())
      others.push_back(id);
  return others;
}

// Like EncryptedForExactly, but keys beyond the recipients are allowed when addedKeyIds has them:
// A1 and C1 for recipient {A1} pass with C1 added and fail without it.
bool AddressedAsAsked(const std::vector<std::string>& keyIds,
                      const std::vector<std::vector<std::string>>& recipientKeyIds,
                      const std::vector<std::string>& addedKeyIds) {
  if (keyIds.empty() || recipientKeyIds.empty()) return false;
  for (const auto& keys : recipientKeyIds)
    if (std::none_of(keyIds.begin(), keyIds.end(),
                     [&](const std::string& id) { return OfAny(id, {keys}); }))
      return false;
  for (const std::string& id : KeysBeyond(keyIds, recipientKeyIds))
    if (!OfAny(id, {addedKeyIds})) return false;
  return true;
}

}  // namespace cm

namespace cm {

// One failure line decides, before or after DECRYPTION_OKAY, so okay is returned only once all
// lines are read. Exit code and plaintext size are left to JudgeDecryption.
bool UnwrappedInStatus(const std::vector<std::string>& statusLines) {
  bool okay = false;
  for (const std::string& line : statusLines) {
    std::string_view args;
    const std::string_view kw = Keyword(line, &args);
    if (kw == "DECRYPTION_FAILED" || kw == "BADMDC" || kw == "ERROR" || kw == "FAILURE" ||
        kw == "NODATA")
      return false;
    if (kw == "DECRYPTION_OKAY") okay = true;
  }
  return okay;
}

std::string PlaintextFields(const std::vector<std::string>& statusLines) {
  for (const std::string& line : statusLines) {
    std::string_view args;
    // The first PLAINTEXT line is given as it stands, with the name still percent-coded. Lines of
    // other kinds have an empty keyword or a different one and are passed over.
    if (Keyword(line, &args) == "PLAINTEXT") return std::string(args);
  }
  return {};
}

}  // namespace cm
