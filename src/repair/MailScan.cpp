// Mail file scan: splits the bytes into lines in one pass and finds the encrypted sections.
#include "repair/MailScan.h"

#include <cstring>

#include "env/UserError.h"

namespace cm {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kFromMarker = "From - ";
constexpr std::string_view kBeginMarker = "-----BEGIN PGP MESSAGE-----";
constexpr std::string_view kEndMarker = "-----END PGP MESSAGE-----";

inline unsigned char AsciiLower(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

}  // namespace

void TMailText::Clear() {
  Bytes.clear();
  Bytes.shrink_to_fit();
  Chunks.clear();
  Lines = 0;
  Bom = false;
  Stamp = TFileStamp{};
}

void TMailText::Assign(std::string bytes, size_t maxLines) {
  Chunks.clear();
  Lines = 0;
  Bytes = std::move(bytes);
  const char* const base = Bytes.data();
  const size_t size = Bytes.size();
  Bom = std::string_view(Bytes).substr(0, 3) == kBom;
  size_t pos = Bom ? kBom.size() : 0;

  // The next CR and LF are each searched with memchr and only searched again once passed, so
  // files with any mix of line ends are split in linear time at memchr speed.
  const char* nextLf = nullptr;
  const char* nextCr = nullptr;
  size_t lfFrom = SIZE_MAX, crFrom = SIZE_MAX;  // where the cached search started (none yet)
  uint64_t* chunk = nullptr;
  size_t inChunk = kChunkSize;
  auto push = [&](size_t start, uint64_t eolLen) {
    if (Lines >= maxLines) {
      Chunks.clear();
      Lines = 0;
      Bytes.clear();
      throw TUserError("The mail file has too many lines.");
    }
    if (inChunk == kChunkSize) {
      Chunks.push_back(std::make_unique_for_overwrite<uint64_t[]>(kChunkSize));
      chunk = Chunks.back().get();
      inChunk = 0;
    }
    chunk[inChunk++] = static_cast<uint64_t>(start) | (eolLen << 62);
    ++Lines;
  };
  while (pos < size) {
    if (lfFrom == SIZE_MAX || (nextLf && nextLf < base + pos)) {
      nextLf = static_cast<const char*>(std::memchr(base + pos, '\n', size - pos));
      lfFrom = pos;
    }
    if (crFrom == SIZE_MAX || (nextCr && nextCr < base + pos)) {
      nextCr = static_cast<const char*>(std::memchr(base + pos, '\r', size - pos));
      crFrom = pos;
    }
    const char* end = nextLf;
    if (nextCr && (!end || nextCr < end)) end = nextCr;
    if (!end) {
      push(pos, 0);  // last line without a line end
      break;
    }
    size_t at = static_cast<size_t>(end - base);
    if (*end == '\r' && at + 1 < size && base[at + 1] == '\n') {
      push(pos, 2);
      pos = at + 2;
    } else {
      push(pos, 1);  // LF, lone CR; LF CR is two line ends
      pos = at + 1;
    }
  }
}

std::string_view TMailText::Line(size_t i) const {
  uint64_t e = Entry(i);
  size_t start = static_cast<size_t>(e & kOffsetMask);
  size_t next = i + 1 < Lines ? static_cast<size_t>(Entry(i + 1) & kOffsetMask) : Bytes.size();
  size_t eol = static_cast<size_t>(e >> 62);
  return std::string_view(Bytes.data() + start, next - start - eol);
}

bool LineBeginsWith(std::string_view line, std::string_view marker) {
  size_t b = 0, e = line.size();
  while (b < e && static_cast<unsigned char>(line[b]) <= 32) ++b;
  while (e > b && static_cast<unsigned char>(line[e - 1]) <= 32) --e;
  if (e - b < marker.size()) return false;
  for (size_t k = 0; k < marker.size(); ++k) {
    if (AsciiLower(static_cast<unsigned char>(line[b + k])) !=
        AsciiLower(static_cast<unsigned char>(marker[k])))
      return false;
  }
  return true;
}

std::vector<TBlock> BuildEncIndex(const TMailText& text, uint32_t* mailCount) {
  std::vector<TBlock> index;
  uint32_t mails = 0;
  bool inside = false;
  int32_t pendingStart = 0;
  // Assign refuses more lines than an int32_t index can name, so the casts below are exact.
  const size_t n = text.Count();
  for (size_t j = 0; j < n; ++j) {
    std::string_view line = text.Line(j);
    // Cheap pre-test: every marker begins with 'F'/'f' or '-' after the leading trim.
    size_t b = 0;
    while (b < line.size() && static_cast<unsigned char>(line[b]) <= 32) ++b;
    if (b == line.size()) continue;
    char c = line[b];
    if (c != '-' && c != 'F' && c != 'f') continue;
    if (LineBeginsWith(line, kFromMarker)) {
      ++mails;
    } else if (LineBeginsWith(line, kBeginMarker)) {
      pendingStart = static_cast<int32_t>(j);
      inside = true;
    } else if (inside && LineBeginsWith(line, kEndMarker)) {
      index.push_back(TBlock{pendingStart, static_cast<int32_t>(j)});
      inside = false;
    }
  }
  if (mailCount) *mailCount = mails;
  return index;
}

TMailText LoadMailText(const std::filesystem::path& mailFile) {
  TMailText text;
  TFileStamp stamp;
  std::string bytes = ReadWholeFile(mailFile, &stamp);
  text.Assign(std::move(bytes));
  text.Stamp = stamp;
  return text;
}

}  // namespace cm
