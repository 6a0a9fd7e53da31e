// Decodes captured child output from a Windows code page into UTF-8 with iconv (POSIX builds).
#include <iconv.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

#include "env/UserError.h"
#include "exec/ConsoleRunner.h"

namespace cm {

namespace {

// The failures in the error value's form: bytes the code page does not hold, or an unknown one.
[[noreturn]] void NoMapping() { throw DecodeError({TSysOp::Decode, {}, EILSEQ}); }
[[noreturn]] void InvalidCodePage() { throw DecodeError({TSysOp::CodePage, {}, EINVAL}); }
// What the system puts in place of a byte sequence that a lenient code page cannot decode.
constexpr char kReplacement[] = "\xEF\xBF\xBD";

// Returns true when bytes are well-formed UTF-8: no overlong forms, no surrogates, nothing past
// U+10FFFF, no cut-off sequence. Checked here rather than by iconv, whose UTF-8 reader lets
// code points past U+10FFFF through.
bool IsStrictUtf8(const std::string& bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    unsigned char c = *p++;
    if (c < 0x80) continue;
    int more;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the first continuation byte
    if (c >= 0xC2 && c <= 0xDF) {
      more = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      more = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      more = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (end - p < more) return false;
    if (*p < lo || *p > hi) return false;
    for (int i = 1; i < more; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
    }
    p += more;
  }
  return true;
}

// Returns the iconv name of a Windows code page. The numbers whose iconv names are not
// "CP<n>" are listed; every other one is tried as "CP<n>".
std::string IconvName(int32_t codePage) {
  switch (codePage) {
    case 1200:
      return "UTF-16LE";
    case 1201:
      return "UTF-16BE";
    case 65000:
      return "UTF-7";
    case 10000:
      return "MACINTOSH";
    case 20127:
      return "ASCII";
    case 20866:
      return "KOI8-R";
    case 21866:
      return "KOI8-U";
    case 20932:
    case 51932:
      return "EUC-JP";
    case 50220:
    case 50221:
    case 50222:
      return "ISO-2022-JP";
    case 51936:
      return "GB2312";
    case 51949:
      return "EUC-KR";
    case 54936:
      return "GB18030";
    default:
      break;
  }
  if (codePage >= 28591 && codePage <= 28606 && codePage != 28600 && codePage != 28602) {
    return "ISO-8859-" + std::to_string(codePage - 28590);
  }
  return "CP" + std::to_string(codePage);
}

// Closes the conversion descriptor on every way out, also when the output buffer throws.
class TIconv {
 public:
  explicit TIconv(const std::string& from) : cd_(iconv_open("UTF-8", from.c_str())) {}
  ~TIconv() {
    if (ok()) iconv_close(cd_);
  }
  TIconv(const TIconv&) = delete;
  TIconv& operator=(const TIconv&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

}  // namespace

std::string CodePageToText(const std::string& bytes, int32_t CodePage) {
  if (bytes.empty()) return std::string();
  if (CodePage == 65001) {
    if (!IsStrictUtf8(bytes)) NoMapping();
    return bytes;
  }
  if (CodePage <= 0) InvalidCodePage();
  TIconv conv(IconvName(CodePage));
  if (!conv.ok()) InvalidCodePage();

  // The UTF-16 code pages step over a bad unit by two bytes, everything else by one.
  const size_t badStep = (CodePage == 1200 || CodePage == 1201) ? 2 : 1;
  std::string out;
  out.reserve(bytes.size() * 2);
  char buf[4096];
  char* in = const_cast<char*>(bytes.data());
  size_t inLeft = bytes.size();
  for (;;) {
    char* dst = buf;
    size_t dstLeft = sizeof(buf);
    size_t rc = iconv(conv.get(), inLeft ? &in : nullptr, &inLeft, &dst, &dstLeft);
    int err = errno;
    out.append(buf, static_cast<size_t>(dst - buf));
    if (rc != static_cast<size_t>(-1)) {
      if (inLeft == 0) {
        // Flush any shift state (UTF-7, ISO-2022) once all input is used.
        dst = buf;
        dstLeft = sizeof(buf);
        iconv(conv.get(), nullptr, nullptr, &dst, &dstLeft);
        out.append(buf, static_cast<size_t>(dst - buf));
        break;
      }
      continue;
    }
    if (err == E2BIG) continue;
    if (err == EILSEQ) {
      out += kReplacement;
      size_t step = inLeft < badStep ? inLeft : badStep;
      in += step;
      inLeft -= step;
      if (inLeft == 0) break;
      continue;
    }
    // EINVAL: the input ends inside a sequence. A cut-off UTF-16 unit is dropped, anything
    // else stands for one replacement character.
    if (badStep == 1) out += kReplacement;
    break;
  }
  return out;
}

}  // namespace cm
