// The messages of the gpg.exe test double: an armour that names its recipients' key IDs and its
// embedded file name and holds the plaintext in a reversible form. Shared by the double and the
// tests, so a test can write old sections and read the repaired ones back.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace cm::test {

struct TDoubleMessage {
  std::vector<std::string> KeyIds;  // the recipients, 16 hex digits each
  std::string Name;                 // the embedded file name
  std::string Plaintext;
};

inline constexpr std::string_view kDoubleBegin = "-----BEGIN PGP MESSAGE-----";
inline constexpr std::string_view kDoubleEnd = "-----END PGP MESSAGE-----";

// Every byte as two hex digits after an exclusive or, so that the armour shows no plaintext.
inline std::string DoubleHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    c ^= 0x5A;
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

inline bool DoubleUnhex(std::string_view hex, std::string* out) {
  auto digit = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
  };
  if (hex.size() % 2 != 0) return false;
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    *out += static_cast<char>((hi * 16 + lo) ^ 0x5A);
  }
  return true;
}

// Returns the armour of a message, lines ended with lineEnd.
inline std::string DoubleArmour(const TDoubleMessage& m, std::string_view lineEnd = "\r\n") {
  std::string out;
  out.append(kDoubleBegin).append(lineEnd).append(lineEnd).append("to ");
  for (size_t i = 0; i < m.KeyIds.size(); ++i) out.append(i ? "," : "").append(m.KeyIds[i]);
  out.append(lineEnd).append("name ").append(DoubleHex(m.Name)).append(lineEnd);
  const std::string body = DoubleHex(m.Plaintext);
  for (size_t at = 0; at < body.size(); at += 64) out.append(body, at, 64).append(lineEnd);
  out.append("=").append(std::to_string(m.Plaintext.size())).append(lineEnd);
  return out.append(kDoubleEnd).append(lineEnd);
}

// Reads an armour DoubleArmour wrote (with any line ends, text around it allowed); false when
// bytes hold none or it is damaged.
inline bool ReadDoubleArmour(std::string_view bytes, TDoubleMessage* m) {
  *m = TDoubleMessage();
  const size_t begin = bytes.find(kDoubleBegin), end = bytes.find(kDoubleEnd);
  if (begin == std::string_view::npos || end == std::string_view::npos || end < begin) return false;
  std::string_view body =
      bytes.substr(begin + kDoubleBegin.size(), end - begin - kDoubleBegin.size());
  std::vector<std::string_view> lines;
  while (!body.empty()) {
    const size_t cut = body.find_first_of("\r\n");
    const std::string_view line = body.substr(0, cut);
    if (!line.empty()) lines.push_back(line);
    if (cut == std::string_view::npos) break;
    body.remove_prefix(cut + 1);
  }
  if (lines.size() < 3 || lines[0].substr(0, 3) != "to " || lines[1].substr(0, 5) != "name " ||
      lines.back().substr(0, 1) != "=")
    return false;
  for (std::string_view to = lines[0].substr(3); !to.empty();) {
    const size_t comma = to.find(',');
    m->KeyIds.emplace_back(to.substr(0, comma));
    to = comma == std::string_view::npos ? std::string_view() : to.substr(comma + 1);
  }
  if (!DoubleUnhex(lines[1].substr(5), &m->Name)) return false;
  for (size_t i = 2; i + 1 < lines.size(); ++i)
    if (!DoubleUnhex(lines[i], &m->Plaintext)) return false;
  return std::to_string(m->Plaintext.size()) == lines.back().substr(1);
}

}  // namespace cm::test
