// Mail file scan: splits the bytes into lines in one pass and finds the encrypted sections.
#include "repair/MailScan.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

#include "env/UserError.h"

namespace cm {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kFromMarker = "From - ";
constexpr std::string_view kBeginMarker = "-----BEGIN PGP MESSAGE-----";
constexpr std::string_view kEndMarker = "-----END PGP MESSAGE-----";

constexpr size_t kBlock = 64;

// Flag of a line that begins with this byte, what a marker may begin with after the leading
// trim (CR and LF are left out: a line that begins with its line end is empty). The split sets
// it in a new entry and replaces it by the line's marker before it moves on.
constexpr uint64_t kCandidate = uint64_t{1} << 63;
struct TLeadFlags {
  uint64_t Of[256] = {};
  constexpr TLeadFlags() {
    for (int c = 0; c <= 32; ++c) Of[c] = c == '\r' || c == '\n' ? 0 : kCandidate;
    Of['-'] = Of['F'] = Of['f'] = kCandidate;
  }
};
constexpr TLeadFlags kLeadFlags;

inline uint64_t LeadFlag(const char* p) { return kLeadFlags.Of[static_cast<unsigned char>(*p)]; }

// True when s begins with marker, ASCII case ignored: a letter may differ in its case bit
// alone, any other byte not at all.
inline bool StartsWithMarker(std::string_view s, std::string_view marker) {
  if (s.size() < marker.size()) return false;
  for (size_t k = 0; k < marker.size(); ++k) {
    const unsigned char m = static_cast<unsigned char>(marker[k]);
    const unsigned char fold = static_cast<unsigned char>((m | 0x20) - 'a') < 26 ? 0x20 : 0;
    if ((static_cast<unsigned char>(s[k]) | fold) != (m | fold)) return false;
  }
  return true;
}

// Returns the marker of the line that starts at text[0] and ends at its first CR or LF (or the
// end of text): the same answer as the tests of BuildEncIndex on the trimmed line, as the
// markers hold no CR or LF.
TMarker MarkerAt(std::string_view text) {
  size_t b = 0;
  while (b < text.size() && static_cast<unsigned char>(text[b]) <= 32) {
    if (text[b] == '\r' || text[b] == '\n') return TMarker::kNone;
    ++b;
  }
  text.remove_prefix(b);
  if (text.empty()) return TMarker::kNone;
  if ((text[0] | 0x20) == 'f') {
    if (!StartsWithMarker(text, kFromMarker)) return TMarker::kNone;
    // The separator ends in a blank, so the trimmed line is long enough only when a byte
    // above 32 follows in the same line.
    for (size_t k = kFromMarker.size(); k < text.size(); ++k) {
      const unsigned char c = static_cast<unsigned char>(text[k]);
      if (c > 32) return TMarker::kFrom;
      if (c == '\r' || c == '\n') break;
    }
    return TMarker::kNone;
  }
  if (StartsWithMarker(text, kBeginMarker)) return TMarker::kBegin;
  if (StartsWithMarker(text, kEndMarker)) return TMarker::kEnd;
  return TMarker::kNone;
}

// Bit k of Cr (Lf) is set when byte k of a block is a CR (an LF).
struct TEolMasks {
  uint64_t Cr = 0;
  uint64_t Lf = 0;
};

// Returns the masks of a block of fewer than 64 bytes (the end of the text).
TEolMasks EolMasksOfTail(const char* p, size_t n) {
  TEolMasks m;
  for (size_t k = 0; k < n; ++k) {
    m.Cr |= uint64_t{p[k] == '\r'} << k;
    m.Lf |= uint64_t{p[k] == '\n'} << k;
  }
  return m;
}

#if defined(__SSE2__) || defined(_M_X64)
// Returns the masks of 64 bytes, 16 at a time (SSE2 is part of every x86-64 processor).
inline TEolMasks EolMasks(const char* p) {
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i lf = _mm_set1_epi8('\n');
  const auto* v = reinterpret_cast<const __m128i*>(p);
  const __m128i v0 = _mm_loadu_si128(v), v1 = _mm_loadu_si128(v + 1);
  const __m128i v2 = _mm_loadu_si128(v + 2), v3 = _mm_loadu_si128(v + 3);
  auto bits = [](__m128i a, __m128i b, __m128i c, __m128i d) {
    return uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(a))} |
           uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(b))} << 16 |
           uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(c))} << 32 |
           uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(d))} << 48;
  };
  return {bits(_mm_cmpeq_epi8(v0, cr), _mm_cmpeq_epi8(v1, cr), _mm_cmpeq_epi8(v2, cr),
               _mm_cmpeq_epi8(v3, cr)),
          bits(_mm_cmpeq_epi8(v0, lf), _mm_cmpeq_epi8(v1, lf), _mm_cmpeq_epi8(v2, lf),
               _mm_cmpeq_epi8(v3, lf))};
}
#else
inline TEolMasks EolMasks(const char* p) { return EolMasksOfTail(p, kBlock); }
#endif

}  // namespace

void TMailText::Clear() {
  Bytes.clear();
  Bytes.shrink_to_fit();
  Buffer.Reset();
  View = {};
  Chunks.clear();
  Spare.clear();
  Lines = 0;
  Bom = false;
  Stamp = TFileStamp{};
}

void TMailText::Assign(std::string bytes, size_t maxLines) {
  Buffer.Reset();
  Bytes = std::move(bytes);
  View = Bytes;
  Split(maxLines, true);
}

void TMailText::Assign(TByteBuffer bytes, size_t maxLines) {
  Bytes.clear();
  Bytes.shrink_to_fit();
  Buffer = std::move(bytes);
  View = Buffer.View();
  Split(maxLines, true);
}

void TMailText::AssignView(std::string_view bytes, bool allowBom, size_t maxLines) {
  Bytes.clear();
  Buffer.Reset();
  View = bytes;
  Split(maxLines, allowBom);
}

uint64_t* TMailText::AddChunk(uint64_t* out, size_t maxLines, uint64_t** end) {
  const size_t used = Chunks.empty() ? 0
                                     : (Chunks.size() - 1) * kChunkSize +
                                           static_cast<size_t>(out - Slots(Chunks.back()));
  if (used >= maxLines) {
    Chunks.clear();
    Lines = 0;
    Bytes.clear();
    Buffer.Reset();
    View = {};
    throw TUserError("The mail file has too many lines.");
  }
  const size_t room = std::min(kChunkSize, maxLines - used);
  if (!Spare.empty() && Spare.back().Capacity() >= room * sizeof(uint64_t)) {
    Chunks.push_back(std::move(Spare.back()));
    Spare.pop_back();
  } else {
    Chunks.emplace_back(room * sizeof(uint64_t));
  }
  uint64_t* chunk = Slots(Chunks.back());
  *end = chunk + room;
  return chunk;
}

void TMailText::Split(size_t maxLines, bool allowBom) {
  // The first chunks are the full-sized ones: they are reused first.
  Spare = std::move(Chunks);
  std::reverse(Spare.begin(), Spare.end());
  Chunks.clear();
  Lines = 0;
  const char* const base = Base();
  const size_t size = Size();
  Bom = allowBom && std::string_view(base, size).substr(0, 3) == kBom;
  const size_t first = Bom ? kBom.size() : 0;
  if (first == size) return;

  // Every line holds at least one byte: a small text gets a small table, and the limit below
  // is then never reached for a text that keeps to the caller's limit.
  maxLines = std::min(maxLines, size - first);
  // Locals, not members, in the loop: stores into the table could otherwise alias them.
  uint64_t* outEnd = nullptr;
  uint64_t* out = AddChunk(nullptr, maxLines, &outEnd);
  // Replaces the candidate flag of an entry by the marker of its line.
  auto resolve = [base, size](uint64_t e) {
    if (!(e & kCandidate)) return e;
    const size_t at = static_cast<size_t>(e & kOffsetMask);
    const auto marker = MarkerAt(std::string_view(base + at, size - at));
    return at | uint64_t{static_cast<uint8_t>(marker)} << kMarkerShift;
  };
  *out++ = resolve(first | LeadFlag(base + first));
  // Blocks of 64 bytes become bit masks of their CR and LF bytes. The last byte of each line
  // end is an LF or a CR without an LF after it, and the next line starts behind it; a
  // terminator at the very end of the text starts no line. So the line starts of a block are
  // known without a branch per byte, whatever mix of line ends the file has, and the common
  // block with up to four of them is written without a branch per line. Each entry gets the
  // flag of its first byte, and the few flagged lines are tested for a marker while their
  // bytes are still in the cache: the index then reads the table alone.
  for (size_t blk = first; blk < size; blk += kBlock) {
    const size_t n = std::min(kBlock, size - blk);
    const TEolMasks m = n == kBlock ? EolMasks(base + blk) : EolMasksOfTail(base + blk, n);
    const bool lfAfter = blk + n < size && base[blk + n] == '\n';
    const uint64_t crlf = m.Cr & ((m.Lf >> 1) | (uint64_t{lfAfter} << 63));
    uint64_t ends = m.Lf | (m.Cr & ~crlf);
    if (blk + n == size) ends &= ~(uint64_t{1} << (n - 1));
    if (!ends) continue;
    const uint64_t next = blk + 1;
    // A start behind the block's last byte; the entry of a start with its flag.
    auto entry = [base, next](uint64_t bits) {
      const uint64_t at = next + static_cast<unsigned>(std::countr_zero(bits));
      return at | LeadFlag(base + at);
    };
    // The fast path also reads the byte "after" the last start of each unused slot below
    // (countr_zero(0) is 64): it needs 66 bytes left.
    if (outEnd - out >= static_cast<ptrdiff_t>(kBlock) && size - blk >= kBlock + 2) [[likely]] {
      // Four slots are written whatever the count; those past it are overwritten later. The
      // count comes from the same bit clearing (a population count would be a library call
      // where the baseline processor has no instruction for it, and lies on the path to the
      // next block's stores).
      out[0] = entry(ends);
      ends &= ends - 1;
      int count = 1 + (ends != 0);
      out[1] = entry(ends);
      ends &= ends - 1;
      count += ends != 0;
      out[2] = entry(ends);
      ends &= ends - 1;
      count += ends != 0;
      out[3] = entry(ends);
      ends &= ends - 1;
      uint64_t flags = out[0] | out[1] | out[2] | out[3];
      for (; ends; ends &= ends - 1) {
        out[count] = entry(ends);
        flags |= out[count++];
      }
      // An unused slot may add a flag of its own: that costs this loop, nothing more.
      if (flags & kCandidate) {
        for (int k = 0; k < count; ++k) out[k] = resolve(out[k]);
      }
      out += count;
    } else {
      for (; ends; ends &= ends - 1) {
        if (out == outEnd) out = AddChunk(out, maxLines, &outEnd);
        *out++ = resolve(entry(ends));
      }
    }
  }
  Lines = (Chunks.size() - 1) * kChunkSize + static_cast<size_t>(out - Slots(Chunks.back()));
}

std::string_view TMailText::Line(size_t i) const {
  const char* const base = Base();
  const size_t start = Start(i);
  size_t end = i + 1 < Lines ? Start(i + 1) : Size();
  if (end > start && (base[end - 1] == '\n' || base[end - 1] == '\r')) {
    --end;
    // An LF after a CR is always one CR LF line end.
    if (base[end] == '\n' && end > start && base[end - 1] == '\r') --end;
  }
  return std::string_view(base + start, end - start);
}

size_t TMailText::NextMarker(size_t from) const {
  while (from < Lines) {
    const size_t chunkFirst = from & ~(kChunkSize - 1);
    const uint64_t* const slots = Slots(Chunks[from >> kChunkBits]);
    const size_t end = std::min(kChunkSize, Lines - chunkFirst);
    for (size_t k = from - chunkFirst; k < end; ++k) {
      if (slots[k] > kOffsetMask) return chunkFirst + k;
    }
    from = chunkFirst + end;
  }
  return Lines;
}

std::vector<TBlock> BuildEncIndex(const TMailText& text, uint32_t* mailCount) {
  std::vector<TBlock> index;
  uint32_t mails = 0;
  bool inside = false;
  int32_t pendingStart = 0;
  // Assign refuses more lines than an int32_t index can name, so the casts below are exact.
  const size_t n = text.Count();
  // The split found each line's marker; only the table is read here.
  for (size_t j = text.NextMarker(0); j < n; j = text.NextMarker(j + 1)) {
    switch (text.Marker(j)) {
      case TMarker::kFrom:
        ++mails;
        break;
      case TMarker::kBegin:
        pendingStart = static_cast<int32_t>(j);
        inside = true;
        break;
      case TMarker::kEnd:
        if (inside) {
          index.push_back(TBlock{pendingStart, static_cast<int32_t>(j)});
          inside = false;
        }
        break;
      case TMarker::kNone:
        break;
    }
  }
  if (mailCount) *mailCount = mails;
  return index;
}

namespace {

// The scan of one file, fed block by block. Each block ends at a line end (or the file's end),
// is split by TMailText and its markers read as BuildEncIndex reads them; what follows the
// block's last line end waits for the next block.
class TBlockScan {
 public:
  using TReader = std::function<size_t(char*, size_t)>;

  // Room for the byte-order mark and a byte more, at least, so it is seen whole.
  TBlockScan(size_t blockBytes, TReader read) : Room(std::max<size_t>(blockBytes, 4)), Read(read) {
    Buf.resize(Room);
  }

  TMailIndex Run() {
    size_t have = 0;
    bool eof = false;
    for (;;) {
      while (!eof && have < Room) {
        size_t n = Read(Buf.data() + have, Room - have);
        if (n == 0) eof = true;
        have += n;
      }
      if (have == 0) break;
      size_t cut = eof ? have : CutAfterLastLineEnd(have);
      if (cut == 0) {
        have = FollowLongLine(have, &eof);
        continue;
      }
      Block(std::string_view(Buf.data(), cut));
      std::memmove(Buf.data(), Buf.data() + cut, have - cut);
      have -= cut;
    }
    Out.Size = Offset;
    Out.Lines = Lines;
    return std::move(Out);
  }

 private:
  // Returns the length of the buffer's part up to its last complete line end: an LF, or a CR
  // whose next byte (no LF) is known. 0 when there is none.
  size_t CutAfterLastLineEnd(size_t have) const {
    std::string_view b(Buf.data(), have);
    size_t lf = b.rfind('\n');
    if (lf != std::string_view::npos) return lf + 1;
    size_t cr = have > 1 ? b.rfind('\r', have - 2) : std::string_view::npos;
    return cr == std::string_view::npos ? 0 : cr + 1;
  }

  void Block(std::string_view bytes) {
    Text.AssignView(bytes, Offset == 0);
    if (Offset == 0) Out.Bom = Text.HasBom();
    const size_t n = Text.Count();
    for (size_t j = Text.NextMarker(0); j < n; j = Text.NextMarker(j + 1)) {
      const uint64_t at = Offset + Text.LineOffset(j);
      const uint64_t next = Offset + (j + 1 < n ? Text.LineOffset(j + 1) : bytes.size());
      Marker(Text.Marker(j), Lines + j, at, next);
    }
    Lines += n;
    Offset += bytes.size();
  }

  void Marker(TMarker marker, uint64_t line, uint64_t at, uint64_t next) {
    switch (marker) {
      case TMarker::kFrom:
        ++Out.Mails;
        MailAt = static_cast<int64_t>(at);
        break;
      case TMarker::kBegin:
        Pending = TSectionSpan{line, 0, at, 0, MailAt};
        Inside = true;
        break;
      case TMarker::kEnd:
        if (Inside) {
          Pending.EndLine = line;
          Pending.EndOffset = next;
          Out.Sections.push_back(Pending);
          Inside = false;
        }
        break;
      case TMarker::kNone:
        break;
    }
  }

  // The buffer is full and holds no complete line end: its line is followed to its end, only
  // the bytes that decide its marker kept. Returns how many bytes of the buffer are left over.
  size_t FollowLongLine(size_t have, bool* eof) {
    size_t from = 0;
    if (Offset == 0 && std::string_view(Buf.data(), have).substr(0, 3) == kBom) {
      Out.Bom = true;
      from = 3;
      Offset = 3;
    }
    TLineHead head;
    const uint64_t lineStart = Offset;
    for (;;) {
      std::string_view b(Buf.data() + from, have - from);
      size_t end = b.find_first_of("\r\n");
      head.Feed(b.substr(0, end));
      if (end != std::string_view::npos) {
        Offset += end + 1;
        from += end + 1;
        // A CR at the buffer's end may be the first half of a CR LF.
        bool cr = b[end] == '\r';
        if (cr && from == have && !*eof) {
          have = Refill(0, eof);
          from = 0;
        }
        if (cr && from < have && Buf[from] == '\n') ++Offset, ++from;
        break;
      }
      Offset += b.size();
      have = Refill(0, eof);
      from = 0;
      if (have == 0) break;  // the file ends inside the line
    }
    Marker(head.Marker(), Lines, lineStart, Offset);
    ++Lines;
    std::memmove(Buf.data(), Buf.data() + from, have - from);
    return have - from;
  }

  // Reads into the buffer from position `have` on until it is full or the file has ended.
  size_t Refill(size_t have, bool* eof) {
    while (!*eof && have < Room) {
      size_t n = Read(Buf.data() + have, Room - have);
      if (n == 0) *eof = true;
      have += n;
    }
    return have;
  }

  // The start of a line seen piece by piece: enough of it for its marker.
  struct TLineHead {
    std::string Head;  // the first bytes after the leading bytes <= 32
    bool Leading = true;
    bool MoreAfterHead = false;  // a byte > 32 after Head
    void Feed(std::string_view piece) {
      for (char c : piece) {
        if (Leading && static_cast<unsigned char>(c) <= 32) continue;
        Leading = false;
        if (Head.size() < kBeginMarker.size()) {
          Head += c;
        } else if (static_cast<unsigned char>(c) > 32) {
          MoreAfterHead = true;
          return;
        }
      }
    }
    TMarker Marker() const { return MarkerAt(MoreAfterHead ? Head + "X" : Head); }
  };

  const size_t Room;
  TReader Read;
  std::string Buf;
  TMailText Text;
  TMailIndex Out;
  uint64_t Lines = 0, Offset = 0;
  int64_t MailAt = -1;
  bool Inside = false;
  TSectionSpan Pending;
};

}  // namespace

TMailIndex ScanMailFile(const std::filesystem::path& mailFile, size_t blockBytes) {
  TInFile in;
  in.Open(mailFile);
  TMailIndex index =
      TBlockScan(blockBytes, [&in](char* dst, size_t n) { return in.Read(dst, n); }).Run();
  index.Stamp = in.Stamp();
  return index;
}

TMailIndex ScanMailBytes(std::string_view bytes, size_t blockBytes) {
  size_t pos = 0;
  return TBlockScan(blockBytes,
                    [&](char* dst, size_t n) {
                      n = std::min(n, bytes.size() - pos);
                      std::memcpy(dst, bytes.data() + pos, n);
                      pos += n;
                      return n;
                    })
      .Run();
}

std::vector<TBlock> BlocksOf(const TMailIndex& index) {
  if (index.Lines > TMailText::kMaxLines) throw TUserError("The mail file has too many lines.");
  std::vector<TBlock> blocks;
  blocks.reserve(index.Sections.size());
  for (const TSectionSpan& s : index.Sections)
    blocks.push_back(TBlock{static_cast<int32_t>(s.BeginLine), static_cast<int32_t>(s.EndLine)});
  return blocks;
}

namespace {

// Returns the length of the valid UTF-8 sequence at s[i], 0 when there is none.
size_t Utf8Length(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  size_t n = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  return n;
}

std::string Printable(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) {
      size_t n = Utf8Length(s, i);
      out.append(n ? s.substr(i, n) : "?");
      i += n ? n : 1;
    } else {
      out += b < 32 || b == 0x7F ? '?' : static_cast<char>(b);
      ++i;
    }
  }
  return out;
}

bool StartsNoCase(std::string_view line, std::string_view prefix) {
  if (line.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(line[i])) != prefix[i]) return false;
  return true;
}

}  // namespace

std::vector<std::string> MailHeaderOf(const TMailText& text, size_t line) {
  std::vector<std::string> out;
  if (line >= text.Count()) return out;
  size_t from = line + 1;
  while (from > 0 && text.Marker(from - 1) != TMarker::kFrom) --from;
  if (from == 0) return out;
  for (size_t i = from; i < text.Count() && i <= line; ++i) {
    std::string_view l = text.Line(i);
    if (l.empty()) break;
    if (StartsNoCase(l, "date:") || StartsNoCase(l, "from:") || StartsNoCase(l, "subject:"))
      out.push_back(Printable(l));
  }
  return out;
}

TMailText LoadMailText(const std::filesystem::path& mailFile) {
  TMailText text;
  TFileStamp stamp;
  text.Assign(ReadWholeFileBuffer(mailFile, &stamp));
  text.Stamp = stamp;
  return text;
}

}  // namespace cm
