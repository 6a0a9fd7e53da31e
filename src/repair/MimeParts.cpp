// MIME structure of one mail as byte ranges, and the two transfer encodings both ways.
#include "repair/MimeParts.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>

#include "env/Translate.h"

namespace cm {
namespace {

// Deeper nesting than any mail program writes: a mail beyond it is not read.
constexpr int kMostDepth = 16;
constexpr size_t kQpLine = 76;

// One line of bytes: [Begin, End) without its line end, Next behind the line end. A line ends
// at an LF, a CR LF, or a lone CR, as the scan splits lines.
struct TLine {
  size_t Begin = 0, End = 0, Next = 0;
};

TLine LineAt(std::string_view s, size_t at) {
  TLine l{at, at, at};
  // Two searches of the library's own speed: an LF, then a CR before it (rare: CR LF or a lone
  // CR ends the line there).
  const void* lf = std::memchr(s.data() + at, '\n', s.size() - at);
  l.End = lf ? static_cast<size_t>(static_cast<const char*>(lf) - s.data()) : s.size();
  if (const void* cr = std::memchr(s.data() + at, '\r', l.End - at))
    l.End = static_cast<size_t>(static_cast<const char*>(cr) - s.data());
  l.Next = l.End;
  if (l.Next < s.size()) l.Next += (s[l.Next] == '\r' && l.Next + 1 < s.size() && s[l.Next + 1] == '\n') ? 2 : 1;
  return l;
}

// Returns where the line end before `at` begins (at itself when no line end precedes it).
size_t BeforeLineEnd(std::string_view s, size_t from, size_t at) {
  if (at > from && s[at - 1] == '\n') --at;
  if (at > from && s[at - 1] == '\r') --at;
  return at;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsFieldName(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  return std::all_of(line.begin(), line.begin() + static_cast<ptrdiff_t>(colon),
                     [](char c) { return c > ' ' && c < 127; });
}

// What one header block says about its entity.
struct THeader {
  std::string Type, Boundary, Charset, Encoding;
  size_t BodyBegin = 0;
  bool Ended = false;  // its empty line was seen
  std::string Problem;
};

// Returns a parameter's value at value[q] (a quoted string or a token) and sets *next to the
// ";" after it (npos at the end).
std::string ParameterValue(std::string_view value, size_t q, size_t* next) {
  while (q < value.size() && (value[q] == ' ' || value[q] == '\t')) ++q;
  if (q >= value.size() || value[q] != '"') {
    *next = value.find(';', q);
    return std::string(Trim(value.substr(q, *next == std::string_view::npos ? *next : *next - q)));
  }
  std::string v;
  for (++q; q < value.size() && value[q] != '"'; ++q) {
    if (value[q] == '\\' && q + 1 < value.size()) ++q;
    v += value[q];
  }
  *next = value.find(';', q);
  return v;
}

// Splits a Content-Type value into its type and the parameters the repair needs.
void ReadContentType(std::string_view value, THeader& h) {
  size_t at = value.find(';');
  h.Type = Lower(Trim(value.substr(0, at)));
  while (at != std::string_view::npos && at < value.size()) {
    const size_t eq = value.find('=', at + 1);
    if (eq == std::string_view::npos) break;
    const std::string name = Lower(Trim(value.substr(at + 1, eq - at - 1)));
    const std::string v = ParameterValue(value, eq + 1, &at);
    if (name == "boundary") h.Boundary = v;
    if (name == "charset") h.Charset = Lower(v);
    if (name.starts_with("boundary*")) h.Problem = Tr("its boundary is written in a form not read");
  }
}

// Reads the header block that starts at `from`; false when the first line is no header field.
bool EqualsNoCase(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t k = 0; k < a.size(); ++k)
    if ((a[k] >= 'A' && a[k] <= 'Z' ? a[k] + 32 : a[k]) != lower[k]) return false;
  return true;
}

// The two fields the repair reads.
enum class TField { kOther, kType, kEncoding };

TField FieldOf(std::string_view name) {
  if (EqualsNoCase(name, "content-type")) return TField::kType;
  if (EqualsNoCase(name, "content-transfer-encoding")) return TField::kEncoding;
  return TField::kOther;
}

// Returns whether the header line is empty (and the header has ended, when that is sure).
bool HeaderEnds(std::string_view mail, const TLine& l, size_t to, THeader& h) {
  if (l.End != l.Begin) return false;
  // An empty line that is the window's last byte may be a CR whose LF is still to come.
  h.Ended = l.Next < to || (l.End != l.Next && mail[l.End] == '\n');
  return true;
}

bool ReadHeader(std::string_view mail, size_t from, size_t to, THeader& h) {
  // Only the two fields the repair reads are kept, with their folded lines.
  TField field = TField::kOther;
  std::string value;
  auto take = [&] {
    if (field == TField::kType) ReadContentType(value, h);
    if (field == TField::kEncoding) {
      const std::string_view v = Trim(value);
      h.Encoding = Lower(v.substr(0, v.find_first_of(" \t(")));
    }
    field = TField::kOther;
  };
  size_t at = from;
  for (bool first = true; at < to; first = false) {
    const TLine l = LineAt(mail.substr(0, to), at);
    const std::string_view line = mail.substr(l.Begin, l.End - l.Begin);
    at = l.Next;
    if (HeaderEnds(mail, l, to, h)) break;
    if (line[0] == ' ' || line[0] == '\t') {
      if (first) return false;
      if (field != TField::kOther) value += line;
      continue;
    }
    if (!IsFieldName(line)) {
      if (first) return false;
      h.Problem = Tr("a line of its header is no header field");
      return true;
    }
    take();
    const size_t colon = line.find(':');
    field = FieldOf(Trim(line.substr(0, colon)));
    if (field != TField::kOther) value = line.substr(colon + 1);
  }
  take();
  h.BodyBegin = at;
  return true;
}

// The most of a header block, and of a boundary line, that is read.
constexpr size_t kMostHeader = size_t{1} << 20;
constexpr size_t kMostBoundaryLine = 1024;

// The mail in memory; its lines that begin with "--" are found when first asked for.
class TMemorySource : public TMimeSource {
 public:
  explicit TMemorySource(std::string_view mail) : Mail(mail) {}
  uint64_t Size() const override { return Mail.size(); }
  std::string_view Bytes(uint64_t from, size_t n) override {
    return from >= Mail.size() ? std::string_view() : Mail.substr(static_cast<size_t>(from), n);
  }
  const std::vector<uint64_t>& DashLines() override {
    if (!Found) {
      Found = true;
      for (size_t at = 0; at < Mail.size(); at = LineAt(Mail, at).Next)
        if (Mail.substr(at, 2) == "--") Dashes.push_back(at);
    }
    return Dashes;
  }

 private:
  std::string_view Mail;
  std::vector<uint64_t> Dashes;
  bool Found = false;
};

struct TReader {
  TMimeSource& Mail;
  TMimeStructure Out;

  // Reads the header block at `from` (before `to`), through windows that grow until its empty
  // line is in one; false when there is no header there.
  bool Header(size_t from, size_t to, THeader& h) {
    for (size_t window = 4096;; window *= 2) {
      const std::string_view bytes = Mail.Bytes(from, std::min(window, to - from));
      h = THeader();
      if (!ReadHeader(bytes, 0, bytes.size(), h)) return false;
      h.BodyBegin += from;
      if (h.Ended || bytes.size() == to - from) return true;
      if (window >= kMostHeader) {
        h.Problem = Tr("a header is too long");
        return true;
      }
    }
  }

  // Finds the next boundary line at or after `at` (before `to`): "--" boundary at a line start,
  // then "--" for the last one, then blanks only. Returns its start, or npos; *next is where the
  // line after it starts.
  size_t NextBoundary(size_t at, size_t to, const std::string& dashed, bool* last, size_t* next) {
    const std::vector<uint64_t>& dashes = Mail.DashLines();
    for (auto it = std::lower_bound(dashes.begin(), dashes.end(), at);
         it != dashes.end() && *it < to; ++it) {
      const auto pos = static_cast<size_t>(*it);
      const std::string_view bytes =
          Mail.Bytes(pos, std::min(dashed.size() + kMostBoundaryLine, to - pos));
      if (!bytes.starts_with(dashed)) continue;
      const TLine l = LineAt(bytes, 0);
      // A line that runs to the window's end is longer than any boundary line.
      if (l.Next >= bytes.size() && pos + bytes.size() < to) continue;
      std::string_view rest = bytes.substr(dashed.size(), l.End - dashed.size());
      *last = rest.starts_with("--");
      if (*last) rest.remove_prefix(2);
      if (!Trim(rest).empty()) continue;
      *next = pos + l.Next;
      return pos;
    }
    return std::string_view::npos;
  }

  // Returns where the line end before `at` begins.
  size_t BeforeLineEnd(size_t from, size_t at) {
    const size_t back = std::min<size_t>(2, at - from);
    return at - back + ::cm::BeforeLineEnd(Mail.Bytes(at - back, back), 0, back);
  }

  bool Fail(std::string problem) {
    Out.Problem = std::move(problem);
    Out.Leaves.clear();
    return false;
  }

  // Reads the entity [from, to); false once a problem is set.
  bool Entity(size_t from, size_t to, int depth) {
    if (depth > kMostDepth) return Fail(Tr("its parts are nested too deep"));
    THeader h;
    if (!Header(from, to, h)) return depth == 0 || Fail(Tr("a part has no header"));
    if (!h.Problem.empty()) return Fail(h.Problem);
    const size_t body = std::min(h.BodyBegin, to);
    if (h.Type.starts_with("multipart/")) return Multipart(h, body, to, depth);
    const bool encoded = h.Encoding == "quoted-printable" || h.Encoding == "base64";
    if (h.Type == "message/rfc822" && !encoded) return Entity(body, to, depth + 1);
    if (!encoded) return true;
    TEncodedLeaf leaf;
    leaf.BodyBegin = body;
    leaf.BodyEnd = to;
    leaf.Encoding = h.Encoding == "base64" ? TPartEncoding::Base64 : TPartEncoding::QuotedPrintable;
    leaf.TextLike = h.Type.empty() || h.Type.starts_with("text/") ||
                    h.Type.starts_with("application/pgp");
    leaf.Charset = h.Charset;
    Out.Leaves.push_back(std::move(leaf));
    return true;
  }

  bool Multipart(const THeader& h, size_t body, size_t to, int depth) {
    if (h.Boundary.empty()) return Fail(Tr("a multipart has no boundary"));
    const std::string dashed = "--" + h.Boundary;
    bool last = false;
    size_t next = 0;
    size_t at = NextBoundary(body, to, dashed, &last, &next);
    if (at == std::string_view::npos) return Fail(Tr("its boundary is not in its body"));
    while (!last) {
      const size_t partBegin = next;
      at = NextBoundary(partBegin, to, dashed, &last, &next);
      if (at == std::string_view::npos) return Fail(Tr("its closing boundary is missing"));
      if (!Entity(partBegin, std::max(partBegin, BeforeLineEnd(partBegin, at)), depth + 1))
        return false;
    }
    return true;
  }
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void DecodeQp(std::string_view body, TDecodedBody& d) {
  d.Text.reserve(body.size());
  bool hard = true;
  for (size_t at = 0; at < body.size();) {
    const TLine l = LineAt(body, at);
    if (hard) d.LineStarts.emplace_back(d.Text.size(), l.Begin);
    std::string_view line = body.substr(l.Begin, l.End - l.Begin);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    hard = !line.ends_with('=');
    if (!hard) line.remove_suffix(1);
    for (size_t k = 0; k < line.size(); ++k) {
      if (line[k] != '=') {
        // The plain run up to the next "=" at once.
        const size_t eq = std::min(line.find('=', k), line.size());
        d.Text.append(line.substr(k, eq - k));
        k = eq - 1;
        continue;
      }
      if (k + 2 >= line.size()) {
        d.Problem = Tr("a quoted-printable escape is cut short");
        return;
      }
      const int a = HexValue(line[k + 1]), b = HexValue(line[k + 2]);
      if (a < 0 || b < 0) {
        d.Problem = Tr("a quoted-printable escape is no hex number");
        return;
      }
      d.Text += static_cast<char>(a * 16 + b);
      k += 2;
    }
    if (hard) d.Text.append(body.substr(l.End, l.Next - l.End));
    at = l.Next;
  }
  d.LineStarts.emplace_back(d.Text.size(), body.size());
}

// Collects the characters of a base64 body into data: lines of one length (the last may be
// shorter) with one line end, then only empty lines. Sets the layout of d; false on a problem.
bool Base64Lines(std::string_view body, TDecodedBody& d, std::string& data) {
  bool ended = false, shortSeen = false;  // after the lines of characters, after a short one
  std::string_view lastEnd;
  for (size_t at = 0; at < body.size();) {
    const TLine l = LineAt(body, at);
    const std::string_view raw = body.substr(l.Begin, l.End - l.Begin);
    at = l.Next;
    if (Trim(raw).empty()) {
      if (data.empty()) return d.Problem = Tr("its base64 lines do not start at its body"), false;
      ended = true;
      continue;
    }
    const bool first = d.LineLength == 0;
    if (first) d.LineLength = raw.size(), d.LineEnd = body.substr(l.End, l.Next - l.End);
    if (ended || shortSeen || Trim(raw).size() != raw.size() || raw.size() > d.LineLength ||
        (!first && lastEnd != d.LineEnd))
      return d.Problem = Tr("its base64 lines are not of one length"), false;
    shortSeen = raw.size() < d.LineLength;
    lastEnd = body.substr(l.End, l.Next - l.End);
    data += raw;
    d.DataEnd = l.End;
  }
  if (d.LineLength % 4 == 0 && data.size() % 4 == 0) return true;
  return d.Problem = Tr("its base64 text is cut short"), false;
}

// Decodes one quantum of 4 characters into out (pad of them "=" at its end); false when one is
// no base64 character.
bool Base64Quantum(std::string_view q, int pad, char* out) {
  static const auto kValues = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    for (int c = 0; c < 64; ++c) t[static_cast<unsigned char>(kBase64[c])] = static_cast<int8_t>(c);
    return t;
  }();
  auto value = [](char c) { return kValues[static_cast<unsigned char>(c)]; };
  const int a = value(q[0]), b = value(q[1]), c = pad == 2 ? 0 : value(q[2]),
            e = pad ? 0 : value(q[3]);
  if ((a | b | c | e) < 0) return false;
  const auto n = static_cast<uint32_t>(a << 18 | b << 12 | c << 6 | e);
  out[0] = static_cast<char>(n >> 16);
  out[1] = static_cast<char>(n >> 8 & 0xFF);
  out[2] = static_cast<char>(n & 0xFF);
  return true;
}

void DecodeBase64(std::string_view body, TDecodedBody& d) {
  std::string data;
  if (!Base64Lines(body, d, data)) return;
  // Every quantum but the last as it is; the last may be padded.
  std::string& out = d.Text;
  out.resize(data.size() / 4 * 3);
  for (size_t k = 0; k < data.size(); k += 4) {
    const std::string_view q = std::string_view(data).substr(k, 4);
    const int pad = k + 4 < data.size() || q[3] != '=' ? 0 : q[2] == '=' ? 2 : 1;
    if (!Base64Quantum(q, pad, out.data() + k / 4 * 3))
      return void(d.Problem = Tr("its base64 text holds a character that is not one"));
    if (pad) out.resize(out.size() - static_cast<size_t>(pad));
  }
}

// Appends one line of text (no line end) quoted-printable, in lines of at most kQpLine.
void EncodeQpLine(std::string_view line, const std::string& lineEnd, std::string& out) {
  size_t width = 0;
  for (size_t k = 0; k < line.size(); ++k) {
    const unsigned char c = static_cast<unsigned char>(line[k]);
    const bool lastByte = k + 1 == line.size();
    const bool plain = (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !lastByte);
    // A line that begins "From " would split an mbox mail.
    const bool from = k == 0 && line.starts_with("From ");
    char piece[4] = {static_cast<char>(c), 0, 0, 0};
    size_t n = 1;
    if (!plain || from) {
      piece[0] = '=';
      piece[1] = "0123456789ABCDEF"[c >> 4];
      piece[2] = "0123456789ABCDEF"[c & 15];
      n = 3;
    }
    // Room for the piece and, unless the line ends here, a soft break's "=".
    if (width + n + (lastByte ? 0 : 1) > kQpLine) {
      out += '=';
      out += lineEnd;
      width = 0;
    }
    out.append(piece, n);
    width += n;
  }
}

std::string EncodeQp(std::string_view text) {
  std::string out;
  for (size_t at = 0; at < text.size();) {
    const TLine l = LineAt(text, at);
    const std::string lineEnd(text.substr(l.End, l.Next - l.End));
    EncodeQpLine(text.substr(l.Begin, l.End - l.Begin), lineEnd.empty() ? "\n" : lineEnd, out);
    out += lineEnd;
    at = l.Next;
  }
  return out;
}

std::string EncodeBase64Lines(std::string_view bytes, size_t lineLength, const std::string& lineEnd) {
  std::string chars;
  chars.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t k = 0; k < bytes.size(); k += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - k);
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])) << 16;
    if (n > 1) v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[k + 1])) << 8;
    if (n > 2) v |= static_cast<unsigned char>(bytes[k + 2]);
    chars += kBase64[v >> 18];
    chars += kBase64[v >> 12 & 63];
    chars += n > 1 ? kBase64[v >> 6 & 63] : '=';
    chars += n > 2 ? kBase64[v & 63] : '=';
  }
  std::string out;
  for (size_t k = 0; k < chars.size(); k += lineLength) {
    if (k > 0) out += lineEnd;
    out.append(chars, k, lineLength);
  }
  return out;
}

uint64_t EncodedAt(const TDecodedBody& d, uint64_t decoded) {
  const auto it = std::lower_bound(d.LineStarts.begin(), d.LineStarts.end(),
                                   std::pair<uint64_t, uint64_t>(decoded, 0));
  return it != d.LineStarts.end() && it->first == decoded ? it->second : UINT64_MAX;
}

}  // namespace

const char* PartEncodingName(TPartEncoding encoding) {
  return encoding == TPartEncoding::Base64 ? "base64" : "quoted-printable";
}

TMimeStructure ReadMimeStructure(TMimeSource& mail) {
  TReader r{mail, {}};
  const auto size = static_cast<size_t>(mail.Size());
  r.Entity(0, r.BeforeLineEnd(0, size), 0);
  return std::move(r.Out);
}

TMimeStructure ReadMimeStructure(std::string_view mail) {
  TMemorySource source(mail);
  return ReadMimeStructure(source);
}

TDecodedBody DecodeBody(std::string_view body, TPartEncoding encoding, std::string_view charset) {
  TDecodedBody d;
  for (const char* wide : {"utf-16", "utf-32", "ucs-2", "ucs-4", "utf-7", "unicode"}) {
    if (charset.starts_with(wide)) {
      d.Problem = TrFormat("its charset %s is not one of ASCII's kind", std::string(charset).c_str());
      return d;
    }
  }
  if (encoding == TPartEncoding::QuotedPrintable) {
    DecodeQp(body, d);
  } else {
    DecodeBase64(body, d);
  }
  if (d.Problem.empty() && d.Text.find('\0') != std::string::npos)
    d.Problem = Tr("its text holds NUL bytes: its charset is not the one declared");
  if (!d.Problem.empty()) d.Text.clear(), d.LineStarts.clear();
  return d;
}

std::string EncodeEditedBody(std::string_view body, TPartEncoding encoding,
                             const TDecodedBody& decoded, const std::vector<TBodyEdit>& edits) {
  if (edits.empty()) return std::string(body);
  if (encoding == TPartEncoding::QuotedPrintable) {
    std::string out;
    uint64_t kept = 0;
    for (const TBodyEdit& e : edits) {
      const uint64_t from = EncodedAt(decoded, e.Begin), to = EncodedAt(decoded, e.End);
      out.append(body.substr(kept, from - kept));
      out += EncodeQp(e.Bytes);
      kept = to;
    }
    out.append(body.substr(kept));
    return out;
  }
  std::string text;
  uint64_t kept = 0;
  for (const TBodyEdit& e : edits) {
    text.append(decoded.Text, kept, e.Begin - kept);
    text += e.Bytes;
    kept = e.End;
  }
  text.append(decoded.Text, kept);
  const size_t perLine = decoded.LineLength / 4 * 3;
  const size_t lines = edits.front().Begin / perLine;
  const size_t prefix = lines * (decoded.LineLength + decoded.LineEnd.size());
  std::string out(body.substr(0, prefix));
  out += EncodeBase64Lines(std::string_view(text).substr(lines * perLine), decoded.LineLength,
                           decoded.LineEnd);
  out.append(body.substr(decoded.DataEnd));
  return out;
}

uint64_t EncodedOffset(const TDecodedBody& decoded, TPartEncoding encoding, uint64_t at) {
  if (encoding == TPartEncoding::QuotedPrintable) {
    const uint64_t e = EncodedAt(decoded, at);
    return e == UINT64_MAX ? 0 : e;
  }
  const size_t perLine = decoded.LineLength / 4 * 3;
  return perLine == 0 ? 0 : at / perLine * (decoded.LineLength + decoded.LineEnd.size());
}

bool EditFits(const TDecodedBody& decoded, TPartEncoding encoding, uint64_t begin, uint64_t end) {
  if (encoding == TPartEncoding::Base64) return true;
  return EncodedAt(decoded, begin) != UINT64_MAX && EncodedAt(decoded, end) != UINT64_MAX;
}

}  // namespace cm
