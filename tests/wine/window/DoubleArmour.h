// The messages of the gpg.exe test double: an armour of the real form (base64 body, CRC-24 line)
// whose packets are those of a real message in form: a session-key packet naming each
// recipient's key ID, then a data packet with the embedded file name and the plaintext in a
// reversible form. Shared by the double and the tests, so a test can write old sections and read
// the repaired ones back.
#pragma once

#include <algorithm>
#include <cstdint>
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
// The packets' first bytes (new format): a public-key encrypted session key (tag 1) and
// integrity-protected data (tag 18).
inline constexpr char kDoubleKeyPacket = '\xC1', kDoubleDataPacket = '\xD2';
inline constexpr std::string_view kBase64Digits =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every byte after an exclusive or, so that the decoded body shows no plaintext either.
inline std::string DoubleMasked(std::string_view bytes) {
  std::string out(bytes);
  for (char& c : out) c = static_cast<char>(c ^ 0x5A);
  return out;
}

// Every byte as two hex digits.
inline std::string DoubleHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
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
    *out += static_cast<char>(hi * 16 + lo);
  }
  return true;
}

// The armour checksum (CRC-24 of the decoded body).
inline uint32_t DoubleCrc24(std::string_view bytes) {
  uint32_t crc = 0xB704CE;
  for (unsigned char c : bytes) {
    crc ^= static_cast<uint32_t>(c) << 16;
    for (int i = 0; i < 8; ++i) {
      crc <<= 1;
      if (crc & 0x1000000) crc ^= 0x1864CFB;
    }
  }
  return crc & 0xFFFFFF;
}

inline std::string DoubleBase64(std::string_view bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    uint32_t bits = 0;
    for (size_t k = 0; k < 3; ++k)
      bits = bits << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    for (size_t k = 0; k < 4; ++k) out += k <= n ? kBase64Digits[(bits >> (18 - 6 * k)) & 63] : '=';
  }
  return out;
}

inline bool DoubleUnbase64(std::string_view text, std::string* out) {
  if (text.size() % 4 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 4) {
    uint32_t bits = 0;
    size_t pad = 0;
    for (size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      const size_t v = kBase64Digits.find(c);
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        ++pad;
      } else if (v == std::string_view::npos || pad > 0) {
        return false;
      }
      bits = bits << 6 | (v == std::string_view::npos ? 0u : static_cast<uint32_t>(v));
    }
    for (size_t k = 0; k + pad < 3; ++k) *out += static_cast<char>((bits >> (16 - 8 * k)) & 0xFF);
  }
  return true;
}

// Returns the armour of a message, lines ended with lineEnd: per recipient a version 3
// session-key packet with its key ID, then a data packet (a 4-byte length) of the "name" line
// and the masked plaintext, in base64 lines of 64, then its CRC-24 line.
inline std::string DoubleArmour(const TDoubleMessage& m, std::string_view lineEnd = "\r\n") {
  std::string body;
  for (const std::string& id : m.KeyIds) {
    std::string bytes;
    DoubleUnhex(id, &bytes);
    body.append({kDoubleKeyPacket, static_cast<char>(bytes.size() + 2), '\x03'});
    body.append(bytes).append(1, '\x12');  // the key's algorithm: ECDH
  }
  const std::string data = "name " + DoubleHex(m.Name) + "\n" + DoubleMasked(m.Plaintext);
  body.append({kDoubleDataPacket, '\xFF'});
  for (int shift = 24; shift >= 0; shift -= 8) body += static_cast<char>(data.size() >> shift);
  body += data;
  const uint32_t crc = DoubleCrc24(body);
  const char sum[] = {static_cast<char>(crc >> 16), static_cast<char>(crc >> 8),
                      static_cast<char>(crc)};
  const std::string text = DoubleBase64(body);
  std::string out;
  out.append(kDoubleBegin).append(lineEnd).append(lineEnd);
  for (size_t at = 0; at < text.size(); at += 64) out.append(text, at, 64).append(lineEnd);
  out.append("=").append(DoubleBase64(std::string_view(sum, 3))).append(lineEnd);
  return out.append(kDoubleEnd).append(lineEnd);
}

// Reads an armour DoubleArmour wrote (with any line ends, text around it allowed); false when
// bytes hold none or it is damaged (not base64, a wrong checksum, packets not of that form).
inline bool ReadDoubleArmour(std::string_view bytes, TDoubleMessage* m) {
  *m = TDoubleMessage();
  const size_t begin = bytes.find(kDoubleBegin), end = bytes.find(kDoubleEnd);
  if (begin == std::string_view::npos || end == std::string_view::npos || end < begin) return false;
  std::string_view rest =
      bytes.substr(begin + kDoubleBegin.size(), end - begin - kDoubleBegin.size());
  std::vector<std::string_view> lines;
  while (!rest.empty()) {
    const size_t cut = rest.find_first_of("\r\n");
    const std::string_view line = rest.substr(0, cut);
    if (!line.empty()) lines.push_back(line);
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  if (lines.size() < 2 || lines.back().substr(0, 1) != "=") return false;
  std::string text, body, sum;
  for (size_t i = 0; i + 1 < lines.size(); ++i) text += lines[i];
  if (!DoubleUnbase64(text, &body) || !DoubleUnbase64(lines.back().substr(1), &sum) ||
      sum.size() != 3)
    return false;
  const uint32_t want = static_cast<uint32_t>(static_cast<unsigned char>(sum[0])) << 16 |
                        static_cast<uint32_t>(static_cast<unsigned char>(sum[1])) << 8 |
                        static_cast<unsigned char>(sum[2]);
  if (DoubleCrc24(body) != want) return false;
  size_t at = 0;
  while (at + 12 <= body.size() && body[at] == kDoubleKeyPacket && body[at + 1] == 10) {
    m->KeyIds.push_back(DoubleHex(std::string_view(body).substr(at + 3, 8)));
    at += 12;
  }
  if (at + 6 > body.size() || body[at] != kDoubleDataPacket || body[at + 1] != '\xFF')
    return false;
  size_t length = 0;
  for (size_t k = at + 2; k < at + 6; ++k) length = length << 8 | static_cast<unsigned char>(body[k]);
  const std::string_view data = std::string_view(body).substr(at + 6);
  const size_t nameEnd = data.find('\n');
  if (data.size() != length || data.substr(0, 5) != "name " || nameEnd == std::string_view::npos ||
      !DoubleUnhex(data.substr(5, nameEnd - 5), &m->Name))
    return false;
  m->Plaintext = DoubleMasked(data.substr(nameEnd + 1));
  return true;
}

}  // namespace cm::test
