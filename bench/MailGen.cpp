// Writes a synthetic Thunderbird mail file of a given size for the scan benchmark.
//
//   cm-mailgen OUT SIZE [--crlf] [--seed N] [--section-every N]
//
// SIZE takes a K, M or G suffix (binary). Messages carry separator, header lines (some folded),
// wrapped text (with --encoded: half of it sent quoted-printable or base64, as mail programs
// do), every fourth a base64 attachment, and every Nth (default 5) an inline armour
// section whose body is random base64: enough for the scan, not for gpg. Writing stops at the
// first message boundary at or after SIZE. Prints the counts the scan must report.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Random lines pick from these 64 characters by index 0 to 63. Space and "-" are not among them,
// so such a line cannot read as a "From " separator or an armour line and upset the counts.
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// No entry is "From" or holds "=", so a text line cannot look like a mail separator, and
// quoted-printable leaves it unchanged.
constexpr const char* kWords[] = {
    "the",      "mail",   "of",       "a",        "meeting", "tomorrow", "please", "find",
    "attached", "report", "and",      "let",      "me",      "know",     "if",     "you",
    "have",     "any",    "question", "regards",  "project", "budget",   "draft",  "review",
    "thanks",   "for",    "your",     "quick",    "reply",   "we",       "will",   "send",
    "update",   "on",     "Monday",   "schedule", "invoice", "number",   "agreed", "changes"};
constexpr const char* kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// xorshift64*: fast and reproducible for a given seed.
struct TRng {
  uint64_t S;
  // S must not be zero: the shifts would keep it zero and each draw would be 0.
  uint64_t Next() {
    S ^= S >> 12;
    S ^= S << 25;
    S ^= S >> 27;
    return S * 2685821657736338717ULL;
  }
  // Uses the upper 32 bits of a draw and gives 0 to n - 1; n must not be zero.
  uint32_t Below(uint32_t n) { return static_cast<uint32_t>((Next() >> 32) % n); }
};

// Collects output in memory and hands it to F in large chunks. While Capture is set, Line and
// EndLine add entries to that vector instead, and neither bytes nor lines are counted. The caller
// closes F.
class TWriter {
 public:
  // The spare 64 KiB takes the line that carries the buffer past kChunk, so Buf need not grow
  // before it is flushed.
  TWriter(FILE* f, bool crlf) : F(f), Eol(crlf ? "\r\n" : "\n") { Buf.reserve(kChunk + 65536); }
  void Text(std::string_view s) { Buf.append(s); }
  void Line(std::string_view s) {
    if (Capture) return void(Capture->emplace_back(s));
    Buf.append(s);
    EndLine();
  }
  void EndLine() {
    if (Capture) return void(Capture->emplace_back());
    Buf.append(Eol);
    ++Lines;
    if (Buf.size() >= kChunk) Flush();
  }
  // Failed stays set once a write falls short. Written grows and the buffer is emptied either way,
  // so Bytes() tells what was produced, not what was stored.
  bool Flush() {
    if (!Buf.empty() && std::fwrite(Buf.data(), 1, Buf.size(), F) != Buf.size()) Failed = true;
    Written += Buf.size();
    Buf.clear();
    return !Failed;
  }
  uint64_t Bytes() const { return Written + Buf.size(); }

  uint64_t Lines = 0;
  bool Failed = false;
  // Lines go here instead of the file while set: a mail part's text before it is encoded.
  std::vector<std::string>* Capture = nullptr;

 private:
  static constexpr size_t kChunk = 8u << 20;
  FILE* F;
  std::string_view Eol;
  std::string Buf;
  uint64_t Written = 0;
};

// len may be at most 128, the size of the buffer. One draw yields ten characters of six bits, so a
// line of 64 takes seven draws.
void Base64Line(TWriter& w, TRng& rng, int len) {
  char line[128];
  for (int i = 0; i < len;) {
    uint64_t r = rng.Next();
    for (int j = 0; j < 10 && i < len; ++j, r >>= 6) line[i++] = kB64[r & 63];
  }
  w.Line(std::string_view(line, static_cast<size_t>(len)));
}

// Draws a target from 20 to maxLen, prefix included, and adds words until the line reaches it;
// maxLen must be at least 20. The last word may overshoot: with maxLen 76, a line at 75 can gain a
// space and "tomorrow" and end at 84.
void TextLine(TWriter& w, TRng& rng, std::string_view prefix, int maxLen) {
  std::string line(prefix);
  int target = 20 + static_cast<int>(rng.Below(static_cast<uint32_t>(maxLen - 19)));
  while (static_cast<int>(line.size()) < target) {
    if (line.size() > prefix.size()) line += ' ';
    line += kWords[rng.Below(sizeof kWords / sizeof kWords[0])];
  }
  w.Line(line);
}

void Armour(TWriter& w, TRng& rng) {
  w.Line("-----BEGIN PGP MESSAGE-----");
  // The empty line ends the armour's header block, which has no entries here.
  w.EndLine();
  int lines = 4 + static_cast<int>(rng.Below(60));
  for (int i = 0; i < lines; ++i) Base64Line(w, rng, 64);
  // The last body line has 4 to 60 characters: whole base64 groups, and shorter than the full
  // lines.
  Base64Line(w, rng, 4 + 4 * static_cast<int>(rng.Below(15)));
  std::string sum = "=";
  // The checksum is random too, not computed from the body.
  for (int i = 0; i < 4; ++i) sum += kB64[rng.Below(64)];
  w.Line(sum);
  w.Line("-----END PGP MESSAGE-----");
}

// How the text part of a mail is sent: as it is, quoted-printable (what mail programs pick for
// text with a non-ASCII letter), or base64.
enum class TTextEncoding { kEightBit, kQuotedPrintable, kBase64 };

// Writes the captured lines of a text part in its encoding. Quoted-printable writes "=" as "=3D"
// (the armour's padding and checksum lines); base64 encodes the lines joined with CR LF, 76
// characters a line.
void EncodedText(TWriter& w, const std::vector<std::string>& lines, TTextEncoding e) {
  if (e != TTextEncoding::kBase64) {
    for (const std::string& l : lines) {
      std::string out;
      // A checksum line "=Ab3/" becomes "=3DAb3/"; with kEightBit each character is copied as it
      // is.
      for (char c : l) out += (c == '=' && e == TTextEncoding::kQuotedPrintable) ? "=3D" : std::string(1, c);
      w.Line(out);
    }
    return;
  }
  std::string text, chars;
  for (const std::string& l : lines) text += l + "\r\n";
  for (size_t k = 0; k < text.size(); k += 3) {
    const size_t n = std::min<size_t>(3, text.size() - k);
    // Without the unsigned char cast, a byte above 127 could be sign-extended and spoil the upper
    // bits of v.
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(text[k])) << 16;
    if (n > 1) v |= static_cast<uint32_t>(static_cast<unsigned char>(text[k + 1])) << 8;
    if (n > 2) v |= static_cast<unsigned char>(text[k + 2]);
    // v has 24 bits, so this index needs no mask. "the" gives 29, 6, 33, 37, hence "dGhl"; a lone
    // "\n" at the end gives "Cg==".
    chars += kB64[v >> 18];
    chars += kB64[v >> 12 & 63];
    chars += n > 1 ? kB64[v >> 6 & 63] : '=';
    chars += n > 2 ? kB64[v & 63] : '=';
  }
  // 76 characters are 19 whole groups, so no group is split between lines.
  for (size_t k = 0; k < chars.size(); k += 76) w.Line(std::string_view(chars).substr(k, 76));
}

// Headers go straight to the writer; the text part is captured first and then written by
// EncodedText, so its encoding does not alter the random draws.
void Message(TWriter& w, TRng& rng, uint64_t n, bool withSection, TTextEncoding encoding) {
  char buf[256];
  // Days stop at 28 so that the date exists in every month. The weekday is drawn separately and
  // need not match it.
  unsigned day = rng.Below(28) + 1, hour = rng.Below(24), min = rng.Below(60), sec = rng.Below(60);
  const char* wd = kDays[rng.Below(7)];
  const char* mon = kMonths[rng.Below(12)];
  unsigned year = 2015 + rng.Below(10);
  std::snprintf(buf, sizeof buf, "From - %s %s %02u %02u:%02u:%02u %u", wd, mon, day, hour, min,
                sec, year);
  w.Line(buf);
  w.Line("X-Mozilla-Status: 0001");
  w.Line("X-Mozilla-Status2: 00000000");
  std::snprintf(buf, sizeof buf, "Return-Path: <sender%u@example.org>", rng.Below(500));
  w.Line(buf);
  std::snprintf(buf, sizeof buf, "Received: from mx%u.example.net (mx%u.example.net [192.0.2.%u])",
                rng.Below(9), rng.Below(9), rng.Below(250));
  w.Line(buf);
  // The leading tab makes this a continuation of the Received line above.
  std::snprintf(buf, sizeof buf, "\tby mail.example.org with ESMTPS id %016llx; %s, %u %s %u",
                static_cast<unsigned long long>(rng.Next()), wd, day, mon, year);
  w.Line(buf);
  std::snprintf(buf, sizeof buf, "Message-ID: <%016llx.%llu@example.org>",
                static_cast<unsigned long long>(rng.Next()), static_cast<unsigned long long>(n));
  w.Line(buf);
  std::snprintf(buf, sizeof buf, "Date: %s, %u %s %u %02u:%02u:%02u +0100", wd, day, mon, year,
                hour, min, sec);
  w.Line(buf);
  std::snprintf(buf, sizeof buf, "From: Sender %u <sender%u@example.org>", rng.Below(500),
                rng.Below(500));
  w.Line(buf);
  w.Line("To: Recipient <me@example.org>");
  TextLine(w, rng, "Subject: ", 60);
  w.Line("MIME-Version: 1.0");
  // A random draw: about one mail in four, at no fixed interval.
  bool attachment = rng.Below(4) == 0;
  if (attachment) {
    w.Line("Content-Type: multipart/mixed; boundary=\"------------b0undary\"");
    w.EndLine();
    // A delimiter line is the boundary with two more dashes in front; the closing one also ends in
    // two.
    w.Line("--------------b0undary");
  }
  // These two lines end the mail's own header, or form the first part's header when there is an
  // attachment.
  w.Line("Content-Type: text/plain; charset=UTF-8; format=flowed");
  w.Line(encoding == TTextEncoding::kEightBit         ? "Content-Transfer-Encoding: 8bit"
         : encoding == TTextEncoding::kQuotedPrintable ? "Content-Transfer-Encoding: quoted-printable"
                                                       : "Content-Transfer-Encoding: base64");
  w.EndLine();
  std::vector<std::string> text;
  w.Capture = &text;
  int paragraphs = 1 + static_cast<int>(rng.Below(4));
  for (int p = 0; p < paragraphs; ++p) {
    int lines = 1 + static_cast<int>(rng.Below(8));
    for (int i = 0; i < lines; ++i) TextLine(w, rng, "", 76);
    w.EndLine();
  }
  if (withSection) {
    Armour(w, rng);
    w.EndLine();
  }
  for (int i = 0, quoted = static_cast<int>(rng.Below(6)); i < quoted; ++i) {
    TextLine(w, rng, "> ", 76);
  }
  // Must come before EncodedText: its output would otherwise be appended to text, the vector it is
  // reading, and miss the file.
  w.Capture = nullptr;
  EncodedText(w, text, encoding);
  if (attachment) {
    w.Line("--------------b0undary");
    w.Line("Content-Type: application/pdf; name=\"report.pdf\"");
    w.Line("Content-Disposition: attachment; filename=\"report.pdf\"");
    w.Line("Content-Transfer-Encoding: base64");
    w.EndLine();
    int lines = 10 + static_cast<int>(rng.Below(500));
    for (int i = 0; i < lines; ++i) Base64Line(w, rng, 76);
    w.Line("--------------b0undary--");
  }
  w.EndLine();
}

// Also reads the seed and the section interval, so "2K" means 2048 there too. One suffix letter is
// accepted, so "10MB" fails; on failure *out is left alone.
bool ParseSize(const char* s, uint64_t* out) {
  char* end = nullptr;
  // strtoull reports a value out of range through errno, which it does not clear itself.
  errno = 0;
  unsigned long long v = std::strtoull(s, &end, 10);
  if (errno != 0 || end == s) return false;
  uint64_t mul = 1;
  if (*end == 'K' || *end == 'k')
    mul = 1ULL << 10, ++end;
  else if (*end == 'M' || *end == 'm')
    mul = 1ULL << 20, ++end;
  else if (*end == 'G' || *end == 'g')
    mul = 1ULL << 30, ++end;
  if (*end != '\0') return false;
  *out = v * mul;
  return true;
}

int Usage() {
  std::fputs(
      "usage: cm-mailgen OUT SIZE[K|M|G] [--crlf] [--seed N] [--section-every N] [--encoded]\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  const char* out = argv[1];
  uint64_t size = 0, seed = 1, every = 5;
  bool crlf = false, encoded = false;
  if (!ParseSize(argv[2], &size)) return Usage();
  for (int i = 3; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--crlf") {
      crlf = true;
    } else if (a == "--encoded") {
      encoded = true;
    } else if (a == "--seed" && i + 1 < argc) {
      if (!ParseSize(argv[++i], &seed)) return Usage();
    } else if (a == "--section-every" && i + 1 < argc) {
      // Zero is refused because the main loop takes the mail number modulo every.
      if (!ParseSize(argv[++i], &every) || every == 0) return Usage();
    } else {
      return Usage();
    }
  }
  // Binary mode keeps the chosen line ends and the byte count exact on Windows.
  FILE* f = std::fopen(out, "wb");
  if (!f) {
    std::fprintf(stderr, "cm-mailgen: %s: %s\n", out, std::strerror(errno));
    return 1;
  }
  TWriter w(f, crlf);
  // Seed 0 gives the state 1, not the zero that TRng cannot leave.
  TRng rng{seed * 0x9E3779B97F4A7C15ULL + 1};
  uint64_t mails = 0, sections = 0, inside = 0;
  while (w.Bytes() < size && !w.Failed) {
    // With every at 5, mails 4, 9 and 14 (counted from 0) get a section; with 1, each mail does.
    bool section = mails % every == every - 1;
    // Half the text parts as they are, a third quoted-printable, the rest base64.
    const uint32_t pick = encoded ? rng.Below(20) : 0;
    // Of 20 values, 10 mean eight-bit, 7 quoted-printable and 3 base64. Without --encoded nothing
    // is drawn and the part stays eight-bit.
    const TTextEncoding e = pick < 10   ? TTextEncoding::kEightBit
                            : pick < 17 ? TTextEncoding::kQuotedPrintable
                                        : TTextEncoding::kBase64;
    Message(w, rng, mails, section, e);
    ++mails;
    // Base64 hides the armour lines from a plain scan; quoted-printable leaves them readable, so
    // such a section counts here and in inside.
    sections += section && e != TTextEncoding::kBase64;
    inside += section && e != TTextEncoding::kEightBit;
  }
  w.Flush();
  // fclose can still fail on data held by stdio, so it is tested, and first, so that the file is
  // closed even after a failed write.
  if (std::fclose(f) != 0 || w.Failed) {
    std::fprintf(stderr, "cm-mailgen: writing %s failed: %s\n", out, std::strerror(errno));
    return 1;
  }
  std::printf("mails %llu\nsections %llu\nlines %llu\nbytes %llu\ninside %llu\n",
              static_cast<unsigned long long>(mails), static_cast<unsigned long long>(sections),
              static_cast<unsigned long long>(w.Lines), static_cast<unsigned long long>(w.Bytes()),
              static_cast<unsigned long long>(inside));
  return 0;
}
