// Reading the account addresses the user types, and IMAP's own spelling of folder names.
#include "imap/ImapUrl.h"

#include <cctype>

#include "env/Translate.h"

namespace cm {
namespace {

// Only text is lowered, so head must be given in lower case.
bool StartsWithNoCase(std::string_view text, std::string_view head) {
  if (text.size() < head.size()) return false;
  for (size_t i = 0; i < head.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != head[i]) return false;
  return true;
}

// Returns 0 to 15, or -1 for a character that is no hex digit, which Unescape tests for.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes; false on a broken escape or a control character, either raw or decoded.
bool Unescape(std::string_view in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // Both digits must be there: "%2F" becomes "/", while "%2" at the end is refused.
      if (i + 2 >= in.size()) return false;
      const int hi = HexValue(in[i + 1]), lo = HexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    // Tested after decoding, so "%0D%0A" cannot bring a line break into a user or folder name.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    out->push_back(c);
  }
  return true;
}

// The Base64 alphabet of IMAP's modified UTF-7: "," stands in place of "/", which often separates
// folder levels, and there is no "=" padding.
const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

// Appends the code point cp as UTF-8.
void PutUtf8(uint32_t cp, std::string* out) {
  // The thresholds are what 7, 11 and 16 bits can hold. U+00E9 takes two bytes: 0xC0 | 3 = C3,
  // then 0x80 | 0x29 = A9.
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Reads one UTF-8 sequence at text[*i]; a byte that starts none is taken as Latin-1.
uint32_t NextCodePoint(std::string_view text, size_t* i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = b(*i);
  // The lead byte tells how many continuation bytes follow. A sequence cut off by the end of the
  // text falls back to one byte, so nothing is read past it.
  int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
  if (*i + more >= text.size()) more = 0;
  uint32_t cp = more == 3 ? c & 0x07 : more == 2 ? c & 0x0F : more == 1 ? c & 0x1F : c;
  for (int k = 1; k <= more; ++k) {
    // A byte that is no continuation voids the whole sequence: C3 41 yields U+00C3 and moves on by
    // one, so the 41 is read next as itself.
    if ((b(*i + k) & 0xC0) != 0x80) {
      more = 0;
      cp = c;
      break;
    }
  }
  // Each continuation byte adds six bits: C3 A9 gives 3, then 3 * 64 + 0x29 = 0xE9.
  for (int k = 1; k <= more; ++k) cp = (cp << 6) | (b(*i + k) & 0x3F);
  *i += more + 1;
  return cp;
}

// Writes the UTF-16 units of a run of non-ASCII characters as "&...-".
void PutShifted(const std::u16string& units, std::string* out) {
  out->push_back('&');
  uint32_t bits = 0;
  int count = 0;
  for (char16_t u : units) {
    // Old bits may fall off the top: at most 4 are still unwritten here, so never more than 20 of
    // the 32 count.
    bits = (bits << 16) | u;
    count += 16;
    while (count >= 6) {
      count -= 6;
      out->push_back(kBase64[(bits >> count) & 0x3F]);
    }
  }
  // Leftover bits are filled with zeros on the right. For U+00E9 the loop writes "A" and "O", and
  // the last four bits, 1001, become 100100 = 36, "k": "&AOk-".
  if (count > 0) out->push_back(kBase64[(bits << (6 - count)) & 0x3F]);
  out->push_back('-');
}

}  // namespace

bool LooksLikeImapUrl(std::string_view text) {
  return StartsWithNoCase(text, "imap://") || StartsWithNoCase(text, "imaps://");
}

// Splits scheme, user, host, port and folder in that order. It stops at the first fault, with
// *error set and nothing returned; on success *error is left untouched.
std::optional<TImapUrl> ParseImapUrl(std::string_view text, std::string* error) {
  TImapUrl url;
  const auto fail = [&](const char* key) {
    *error = TrFormat(key, std::string(text).c_str());
    return std::nullopt;
  };
  if (StartsWithNoCase(text, "imaps://")) {
    text.remove_prefix(8);
  } else if (StartsWithNoCase(text, "imap://")) {
    url.ImplicitTls = false;
    url.Port = 143;
    text.remove_prefix(7);
  } else {
    *error = Tr("An account is written imaps://USER@HOST[:PORT]/FOLDER.");
    return std::nullopt;
  }
  // The first "/" ends the authority, so a "/" within the user name has to be written %2F.
  const size_t slash = text.find('/');
  const std::string_view authority = text.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? "" : text.substr(slash + 1);
  // The last "@" separates the host, so a user name may itself hold one: "a@b@host" gives the user
  // "a@b".
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos || at == 0)
    return fail(TrKey("\"%s\" names no user: write imaps://USER@HOST/FOLDER."));
  const std::string_view user = authority.substr(0, at);
  // Checked before decoding: a plain ":" is taken for the start of a password, but %3A passes as
  // part of the name.
  if (user.find(':') != std::string_view::npos)
    return fail(TrKey("\"%s\" holds a password: leave it out, it is asked for when it is needed."));
  if (!Unescape(user, &url.User)) return fail(TrKey("\"%s\" has a broken user name."));
  std::string_view hostPort = authority.substr(at + 1);
  std::string_view port;
  // An IPv6 address needs brackets because its colons would be taken for the port's. Host keeps
  // the address without them, and after "]" only a port may follow.
  if (!hostPort.empty() && hostPort[0] == '[') {
    const size_t close = hostPort.find(']');
    if (close == std::string_view::npos) return fail(TrKey("\"%s\" has a broken host name."));
    url.Host = std::string(hostPort.substr(1, close - 1));
    const std::string_view rest = hostPort.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return fail(TrKey("\"%s\" has a broken host name."));
    if (!rest.empty()) port = rest.substr(1);
  } else {
    const size_t colon = hostPort.find(':');
    url.Host = std::string(hostPort.substr(0, colon));
    if (colon != std::string_view::npos) port = hostPort.substr(colon + 1);
    if (colon != std::string_view::npos && port.empty())
      return fail(TrKey("\"%s\" has a port that is no number from 1 to 65535."));
  }
  if (url.Host.empty()) return fail(TrKey("\"%s\" names no host."));
  // A colon is allowed for the sake of bracketed addresses; the unbracketed branch has already cut
  // Host at its first one.
  for (char c : url.Host)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != ':' &&
        c != '_')
      return fail(TrKey("\"%s\" has a broken host name."));
  if (!port.empty()) {
    uint32_t value = 0;
    for (char c : port) {
      // Testing value before it grows keeps it at 655359 or less, so a long row of digits is
      // refused instead of wrapping round to a valid port.
      if (c < '0' || c > '9' || value > 65535)
        return fail(TrKey("\"%s\" has a port that is no number from 1 to 65535."));
      value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (value == 0 || value > 65535)
      return fail(TrKey("\"%s\" has a port that is no number from 1 to 65535."));
    url.Port = static_cast<uint16_t>(value);
  }
  // Trailing slashes are dropped before decoding, so a folder name that ends in %2F keeps its
  // slash. With no path the folder stays empty.
  std::string_view folder = path;
  while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  if (!Unescape(folder, &url.Folder)) return fail(TrKey("\"%s\" has a broken folder name."));
  return url;
}

std::string ImapUrlText(const TImapUrl& url) {
  std::string text = url.ImplicitTls ? "imaps://" : "imap://";
  text += url.User + "@";
  // A colon in Host can only mean an IPv6 address, which gets back the brackets that ParseImapUrl
  // took off.
  text += url.Host.find(':') != std::string::npos ? "[" + url.Host + "]" : url.Host;
  // The port is left out when it is the usual one for the scheme.
  if (url.Port != (url.ImplicitTls ? 993 : 143)) text += ":" + std::to_string(url.Port);
  text += "/" + url.Folder;
  return text;
}

// Encodes a folder name as modified UTF-7: printable ASCII stands for itself and the rest is
// collected into shifted runs, so "Büro" becomes "B&APw-ro". Control characters go into the runs
// too.
std::string FolderToImap(std::string_view utf8) {
  std::string out;
  std::u16string run;
  for (size_t i = 0; i < utf8.size();) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    if (c >= 0x20 && c < 0x7F) {
      // The run must be written before the ASCII character to keep the order; neighbouring
      // non-ASCII characters share one "&...-".
      if (!run.empty()) PutShifted(run, &out), run.clear();
      // "&" opens a shifted run, so a literal one is written "&-".
      out += c == '&' ? "&-" : std::string(1, static_cast<char>(c));
      ++i;
      continue;
    }
    uint32_t cp = NextCodePoint(utf8, &i);
    if (cp >= 0x10000) {
      // Runs hold UTF-16, so higher code points are split into a surrogate pair: U+1F600 leaves
      // 0xF600, which gives D83D and DE00.
      cp -= 0x10000;
      run.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      run.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      run.push_back(static_cast<char16_t>(cp));
    }
  }
  // A name that ends in a non-ASCII character still has its last run waiting.
  if (!run.empty()) PutShifted(run, &out);
  return out;
}

// The reverse of FolderToImap. It has no way to fail: what cannot be decoded is copied as it
// stands, so a server's odd name still yields a text.
std::string FolderFromImap(std::string_view imap) {
  std::string out;
  for (size_t i = 0; i < imap.size(); ++i) {
    if (imap[i] != '&') {
      out.push_back(imap[i]);
      continue;
    }
    const size_t end = imap.find('-', i + 1);
    // Without a closing "-" this is no shifted run, and the rest of the name is kept unchanged.
    if (end == std::string_view::npos) {
      out.append(imap.substr(i));
      break;
    }
    if (end == i + 1) {
      out.push_back('&');
      i = end;
      continue;
    }
    std::u16string units;
    uint32_t bits = 0;
    int count = 0;
    bool broken = false;
    for (size_t k = i + 1; k < end; ++k) {
      // The length 64 leaves out the array's closing null, so a null character in the name counts
      // as broken.
      const char* p = std::char_traits<char>::find(kBase64, 64, imap[k]);
      if (p == nullptr) {
        broken = true;
        break;
      }
      bits = (bits << 6) | static_cast<uint32_t>(p - kBase64);
      count += 6;
      // A unit is taken as soon as 16 bits are there. "AOk" brings 18: the first 16 give U+00E9,
      // and the two fill bits left at the end are dropped.
      if (count >= 16) {
        count -= 16;
        units.push_back(static_cast<char16_t>((bits >> count) & 0xFFFF));
      }
    }
    if (broken) {
      out.append(imap.substr(i, end - i + 1));
      i = end;
      continue;
    }
    for (size_t k = 0; k < units.size(); ++k) {
      uint32_t cp = units[k];
      // Joins a surrogate pair into one code point before UTF-8 is written: D83D DE00 gives
      // 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
      if (cp >= 0xD800 && cp < 0xDC00 && k + 1 < units.size()) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (units[k + 1] - 0xDC00);
        ++k;
      }
      PutUtf8(cp, &out);
    }
    // Puts i on the closing "-"; the loop's own step then passes it.
    i = end;
  }
  return out;
}

}  // namespace cm
