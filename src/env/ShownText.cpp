// Escaping of control characters in texts that come from a message.
#include "env/ShownText.h"

#include <cstdint>

namespace cm {
namespace {

void AppendEscape(std::string* out, unsigned value) {
  static const char kHex[] = "0123456789ABCDEF";
  *out += "\\x";
  *out += kHex[(value >> 4) & 0xF];
  *out += kHex[value & 0xF];
}

// The length of the valid UTF-8 sequence at the start of s and its code point, or 0 when the
// first byte does not start one (overlong forms and surrogates count as invalid).
size_t Utf8Sequence(std::string_view s, uint32_t* cp) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = b(0);
  size_t len = 0;
  uint32_t min = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2, min = 0x80, *cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3, min = 0x800, *cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4, min = 0x10000, *cp = lead & 0x07;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    *cp = (*cp << 6) | (b(i) & 0x3F);
  }
  if (*cp < min || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

std::string ControlsEscaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const unsigned char c = static_cast<unsigned char>(text.front());
    size_t len = 1;
    if (c < 0x80) {
      if ((c < 0x20 && c != '\t') || c == 0x7F)
        AppendEscape(&out, c);
      else
        out += static_cast<char>(c);
    } else {
      uint32_t cp = 0;
      len = Utf8Sequence(text, &cp);
      if (len == 0) {
        len = 1;
        AppendEscape(&out, c);
      } else if (cp <= 0x9F) {
        AppendEscape(&out, cp);
      } else {
        out.append(text.substr(0, len));
      }
    }
    text.remove_prefix(len);
  }
  return out;
}

}  // namespace cm
