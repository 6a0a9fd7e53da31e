// Mail file scan: splits the bytes into lines in one pass and finds the encrypted sections.
#include "repair/MailScan.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define CM_SCAN_LOOPS 1
#include <immintrin.h>
// Copies of the block loop for newer processors, chosen at run time: the target attribute
// lets one function use instructions the rest of the program must not assume.
#define CM_TARGET(isa) __attribute__((target(isa)))
#define CM_INLINE __attribute__((always_inline))
#else
#define CM_INLINE
#endif

#include "env/ShownText.h"
#include "env/Translate.h"
#include "env/UserError.h"
#include "env/UserFiles.h"

namespace cm {
namespace {

constexpr std::string_view kFromMarker = "From - ";
constexpr std::string_view kBeginMarker = "-----BEGIN PGP MESSAGE-----";
constexpr std::string_view kEndMarker = "-----END PGP MESSAGE-----";

constexpr size_t kBlock = 64;
// How much of a Content- field's line is read: its name and the start of its value, the same
// whether or not the line runs past a piece of the file.
constexpr size_t kFieldHead = 64;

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

// Bit k of Cr (Lf) is set when byte k of a block is a CR (an LF); bit k of Lead at least when
// byte k could begin a marker after the leading trim, or is a CR or LF.
struct TEolMasks {
  uint64_t Cr = 0;
  uint64_t Lf = 0;
  uint64_t Lead = 0;
};

// Returns the masks of a block of fewer than 64 bytes (the end of the text).
TEolMasks EolMasksOfTail(const char* p, size_t n) {
  TEolMasks m;
  for (size_t k = 0; k < n; ++k) {
    m.Cr |= uint64_t{p[k] == '\r'} << k;
    m.Lf |= uint64_t{p[k] == '\n'} << k;
    m.Lead |= LeadFlag(p + k) >> 63 << k;
  }
  return m;
}

// True when s begins with "content-", letter case aside: one 8-byte compare (the bit 0x20 that
// folds a letter is set in "-" already).
inline bool IsContentField(std::string_view s) {
  if (s.size() < 8) return false;
  uint64_t head = 0, want = 0;
  std::memcpy(&head, s.data(), 8);
  std::memcpy(&want, "content-", 8);
  return (head | 0x2020202020202020) == want;
}

// Returns the mask of the bytes of a block of n that are a C or c (what a Content- field begins
// with); asked for only inside headers, so that the block loop of a body never pays for it.
inline uint64_t LeadCOf(const char* p, size_t n) {
#if defined(__SSE2__) || defined(_M_X64)
  if (n == kBlock) {
    const __m128i lowerBit = _mm_set1_epi8(0x20), c = _mm_set1_epi8('c');
    uint64_t bits = 0;
    for (int k = 0; k < 4; ++k) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p) + k);
      bits |= uint64_t{static_cast<uint16_t>(
                  _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_or_si128(v, lowerBit), c)))}
              << (16 * k);
    }
    return bits;
  }
#endif
  uint64_t bits = 0;
  for (size_t k = 0; k < n; ++k) bits |= uint64_t{(p[k] | 0x20) == 'c'} << k;
  return bits;
}

#if defined(__SSE2__) || defined(_M_X64)
// Returns the masks of 64 bytes, 16 at a time (SSE2 is part of every x86-64 processor). Callers
// that use no Lead mask do not pay for it once this is inlined.
[[gnu::always_inline]] inline TEolMasks EolMasks(const char* p) {
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i lf = _mm_set1_epi8('\n');
  // Lead is a superset here, bytes up to '-' rather than <= 32 and '-': two operations
  // fewer, and the few lines that begin with one of !"#$%&'()*+, get the exact test.
  const __m128i dash = _mm_set1_epi8('-');
  const __m128i lowerBit = _mm_set1_epi8(0x20);
  const __m128i f = _mm_set1_epi8('f');
  auto lead = [&](__m128i a) {
    return _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(a, dash), a),
                        _mm_cmpeq_epi8(_mm_or_si128(a, lowerBit), f));
  };
  auto bits = [](__m128i a, __m128i b, __m128i c, __m128i d) {
    return uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(a))} |
           uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(b))} << 16 |
           uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(c))} << 32 |
           uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(d))} << 48;
  };
  const auto* v = reinterpret_cast<const __m128i*>(p);
  const __m128i v0 = _mm_loadu_si128(v), v1 = _mm_loadu_si128(v + 1);
  const __m128i v2 = _mm_loadu_si128(v + 2), v3 = _mm_loadu_si128(v + 3);
  return {bits(_mm_cmpeq_epi8(v0, cr), _mm_cmpeq_epi8(v1, cr), _mm_cmpeq_epi8(v2, cr),
               _mm_cmpeq_epi8(v3, cr)),
          bits(_mm_cmpeq_epi8(v0, lf), _mm_cmpeq_epi8(v1, lf), _mm_cmpeq_epi8(v2, lf),
               _mm_cmpeq_epi8(v3, lf)),
          bits(lead(v0), lead(v1), lead(v2), lead(v3))};
}
#else
inline TEolMasks EolMasks(const char* p) { return EolMasksOfTail(p, kBlock); }
#endif

// The number of bits set. The baseline x86 processor has no instruction for it, and the
// compiler would call a library function per block. With Popcnt the caller's target has it.
template <bool Popcnt = false>
[[gnu::always_inline]] inline int CountBits(uint64_t x) {
#if defined(CM_SCAN_LOOPS)
  if constexpr (Popcnt) return __builtin_popcountll(x);
#endif
#if (defined(__x86_64__) || defined(__i386__)) && !defined(__POPCNT__)
  x -= (x >> 1) & 0x5555555555555555;
  x = (x & 0x3333333333333333) + ((x >> 2) & 0x3333333333333333);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0F;
  return static_cast<int>((x * 0x0101010101010101) >> 56);
#else
  return std::popcount(x);
#endif
}

#if defined(CM_SCAN_LOOPS)
// Helpers of EolMasksAvx2, not lambdas: a lambda does not inherit its function's target.
CM_TARGET("avx2") CM_INLINE inline __m256i EqAvx2(__m256i a, char c) {
  return _mm256_cmpeq_epi8(a, _mm256_set1_epi8(c));
}
// The superset of EolMasks: bytes up to '-', and 'F' or 'f'.
CM_TARGET("avx2") CM_INLINE inline __m256i LeadAvx2(__m256i a) {
  return _mm256_or_si256(_mm256_cmpeq_epi8(_mm256_min_epu8(a, _mm256_set1_epi8('-')), a),
                         EqAvx2(_mm256_or_si256(a, _mm256_set1_epi8(0x20)), 'f'));
}
CM_TARGET("avx2") CM_INLINE inline uint64_t BitsAvx2(__m256i lo, __m256i hi) {
  return uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(lo))} |
         uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(hi))} << 32;
}

// EolMasks from two 32-byte halves. Not always_inline: GCC and clang refuse that into the loop
// template, which has no target of its own; it is inlined where the loop's copy has the target.
CM_TARGET("avx2") inline TEolMasks EolMasksAvx2(const char* p) {
  const auto* v = reinterpret_cast<const __m256i*>(p);
  const __m256i v0 = _mm256_loadu_si256(v), v1 = _mm256_loadu_si256(v + 1);
  return {BitsAvx2(EqAvx2(v0, '\r'), EqAvx2(v1, '\r')),
          BitsAvx2(EqAvx2(v0, '\n'), EqAvx2(v1, '\n')), BitsAvx2(LeadAvx2(v0), LeadAvx2(v1))};
}
#endif

// Writes the table entries of one block's line starts at out, which has room for a whole block:
// bit k of ends is a start at the k-th byte behind the block's first. entry(bits) makes the
// entry of the lowest start in bits (entry(0) must be safe to call); resolve(e) puts the marker
// of its line into a flagged entry. Returns how many entries it wrote.
template <class TEntry, class TResolve>
CM_INLINE inline size_t WriteBlockStarts(uint64_t* out, uint64_t ends, const TEntry& entry,
                                         const TResolve& resolve) {
  // Four slots are written whatever the count; those past it are overwritten later. The count
  // comes from the same bit clearing (a population count would be a library call where the
  // baseline processor has no instruction for it, and lies on the path to the next block's
  // stores).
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
  return static_cast<size_t>(count);
}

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
    // The fast path also reads the byte "after" the last start of each unused slot
    // (countr_zero(0) is 64): it needs 66 bytes left.
    if (outEnd - out >= static_cast<ptrdiff_t>(kBlock) && size - blk >= kBlock + 2) [[likely]] {
      out += WriteBlockStarts(out, ends, entry, resolve);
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

// A mail whose Content- fields declare a part sent quoted-printable, or one sent base64 whose
// type may hold an armour: its bytes from its separator line (or the file's start) on.
struct TMimeHint {
  int64_t MailAt = -1;  // its separator line; -1 for a mail at the file's start
  uint64_t Begin = 0;
  uint64_t End = 0;
  uint64_t Line = 0;  // the line number of Begin
  bool Qp = false, Base64 = false;
  // The lines of the mail that begin with "--" (where its boundaries may be): offset, number.
  std::vector<std::pair<uint64_t, uint64_t>> Dashes;
  bool TooManyDashes = false;  // more than kMostDashLines: the mail is not read
};

// The most lines that begin with "--" a mail may have to be looked inside.
constexpr size_t kMostDashLines = size_t{1} << 16;

// Returns n bytes of the file from `from` on (fewer at its end), valid until the next call.
using TReadAt = std::function<std::string_view(uint64_t from, uint64_t n)>;


// The most of one part's body that is read to look inside it.
constexpr uint64_t kMostLookInside = uint64_t{64} << 20;

// Counts the line ends of a mail from its start, forward only: the sections of a mail are
// asked for in file order.
class TLineCounter {
 public:
  explicit TLineCounter(std::string_view s) : S(s) {}
  // Returns how many lines end before offset `at` (not before the last one asked for).
  uint64_t Before(uint64_t at) {
    const auto end = static_cast<size_t>(std::min<uint64_t>(at, S.size()));
    while (Pos < end) {
      const void* hit = std::memchr(S.data() + Pos, '\n', end - Pos);
      const size_t lf = hit ? static_cast<size_t>(static_cast<const char*>(hit) - S.data()) : end;
      // A CR not followed by an LF ends a line too (rare).
      for (const char* cr = static_cast<const char*>(std::memchr(S.data() + Pos, '\r', lf - Pos));
           cr; cr = static_cast<const char*>(std::memchr(cr + 1, '\r', S.data() + lf - cr - 1)))
        Ends += cr[1] != '\n';
      if (!hit) {
        Pos = end;
        break;
      }
      ++Ends;
      Pos = lf + 1;
    }
    return Ends;
  }

 private:
  std::string_view S;
  size_t Pos = 0;
  uint64_t Ends = 0;
};

// Looks inside the mails the scan marked: each part sent quoted-printable that holds raw
// marker lines, and each armour-capable part sent base64, is decoded, and the sections found in
// it take the place of the raw ones there. read(from, n) returns the file's bytes there.
class TLookInside {
 public:
  explicit TLookInside(TMailIndex& index) : Index(index) {}

  // Looks inside one mail, its bytes read through `read`.
  void Mail(const TMimeHint& h, const TReadAt& read) {
    Reader = &read;
    Drop.resize(Index.Sections.size(), 0);
    LookInto(h);
  }

  // Puts the sections found inside parts in the place of the raw ones there.
  void Merge() {
    Drop.resize(Index.Sections.size(), 0);
    if (Added.empty() && std::find(Drop.begin(), Drop.end(), 1) == Drop.end()) return;
    std::vector<TSectionSpan> all;
    for (size_t i = 0; i < Index.Sections.size(); ++i)
      if (!Drop[i]) all.push_back(Index.Sections[i]);
    all.insert(all.end(), Added.begin(), Added.end());
    std::stable_sort(all.begin(), all.end(), [](const TSectionSpan& a, const TSectionSpan& b) {
      return a.BeginOffset != b.BeginOffset ? a.BeginOffset < b.BeginOffset
                                            : a.PartBegin < b.PartBegin;
    });
    // The parts in file order too, whichever mail was looked inside first.
    std::vector<int32_t> order(Index.Parts.size(), -1);
    std::vector<TMailPart> parts;
    for (TSectionSpan& sec : all) {
      if (sec.Part < 0) continue;
      int32_t& to = order[static_cast<size_t>(sec.Part)];
      if (to < 0) {
        to = static_cast<int32_t>(parts.size());
        parts.push_back(Index.Parts[static_cast<size_t>(sec.Part)]);
      }
      sec.Part = to;
    }
    Index.Parts = std::move(parts);
    Index.Sections = std::move(all);
  }

 private:
  // The raw sections within [from, to) of the file.
  std::pair<size_t, size_t> RawIn(uint64_t from, uint64_t to) const {
    auto at = [&](uint64_t offset) {
      return static_cast<size_t>(
          std::lower_bound(Index.Sections.begin(), Index.Sections.end(), offset,
                           [](const TSectionSpan& s, uint64_t o) { return s.BeginOffset < o; }) -
          Index.Sections.begin());
    };
    return {at(from), at(to)};
  }

  // Keeps what lies in [from, to) as it is: raw sections there whose armour shows the
  // quoted-printable "=3D" are not sent to gpg.
  void Unread(const TMimeHint& h, const std::string& problem, uint64_t from, uint64_t to) {
    Index.Unread.push_back(TUnreadMail{h.MailAt, problem, SubjectOf(Read(h.Begin, kMailHeadBytes))});
    const auto [lo, hi] = RawIn(from, to);
    for (size_t i = lo; i < hi; ++i) {
      const TSectionSpan& s = Index.Sections[i];
      if (Read(s.BeginOffset, s.EndOffset - s.BeginOffset).find("=3D") != std::string::npos)
        Drop[i] = 1;
    }
  }

  // The mail read through the scan's reader (the piece in hand or the file), where its
  // structure is: its headers and boundary lines.
  class TReaderSource : public TMimeSource {
   public:
    TReaderSource(const TReadAt& read, uint64_t base, uint64_t size, std::vector<uint64_t> dashes)
        : Read(read), Base(base), SizeOf(size), Dashes(std::move(dashes)) {}
    uint64_t Size() const override { return SizeOf; }
    std::string_view Bytes(uint64_t from, size_t n) override {
      if (from >= SizeOf) return {};
      return Read(Base + from, std::min<uint64_t>(n, SizeOf - from));
    }
    const std::vector<uint64_t>& DashLines() override { return Dashes; }

   private:
    const TReadAt& Read;
    uint64_t Base, SizeOf;
    std::vector<uint64_t> Dashes;
  };

  void LookInto(const TMimeHint& h) {
    const auto [lo, hi] = RawIn(h.Begin, h.End);
    if (!h.Base64 && lo == hi) return;
    if (h.TooManyDashes) return Unread(h, Tr("it has too many lines that begin with --"), h.Begin, h.End);
    Base = h.Begin;
    Line = h.Line;
    if (h.MailAt >= 0) {
      // Behind the separator line.
      const std::string_view head = Read(h.Begin, std::min<uint64_t>(4096, h.End - h.Begin));
      const size_t eol = head.find_first_of("\r\n");
      if (eol == std::string_view::npos) return;
      Base += eol + (head.compare(eol, 2, "\r\n") == 0 ? 2 : 1);
      ++Line;
    }
    std::vector<uint64_t> dashes;
    for (const auto& [offset, line] : h.Dashes)
      if (offset >= Base) dashes.push_back(offset - Base);
    TReaderSource source(*Reader, Base, h.End - Base, std::move(dashes));
    const TMimeStructure m = ReadMimeStructure(source);
    if (!m.Problem.empty()) return Unread(h, m.Problem, h.Begin, h.End);
    for (const TEncodedLeaf& leaf : m.Leaves) Leaf(h, leaf);
  }

  // The value of the first Subject field of a mail's header (from its separator line on).
  static std::string SubjectOf(std::string_view mail) {
    for (size_t at = 0; at < mail.size();) {
      size_t end = mail.find_first_of("\r\n", at);
      if (end == std::string_view::npos) end = mail.size();
      const std::string_view line = mail.substr(at, end - at);
      if (at > 0 && line.empty()) break;
      if (StartsWithMarker(line, "subject:"))
        return ControlsEscaped(TrimmedHead(line.substr(8)));
      at = end + (mail.substr(end, 2) == "\r\n" ? 2 : 1);
    }
    return {};
  }

  static std::string_view TrimmedHead(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    return v;
  }

  // Returns the number of the line that starts at file offset `at` (a body's first byte): counted
  // from the nearest boundary line the scan numbered, or from the mail's start.
  uint64_t LineOf(const TMimeHint& h, uint64_t at) {
    uint64_t from = Base, line = Line;
    for (const auto& [offset, number] : h.Dashes)
      if (offset >= Base && offset <= at) from = offset, line = number;
    const std::string_view gap = Read(from, at - from);
    return line + TLineCounter(gap).Before(gap.size());
  }

  void Leaf(const TMimeHint& h, const TEncodedLeaf& leaf) {
    const uint64_t from = Base + leaf.BodyBegin, to = Base + leaf.BodyEnd;
    const auto [lo, hi] = RawIn(from, to);
    if (leaf.Encoding == TPartEncoding::QuotedPrintable ? lo == hi : !leaf.TextLike) return;
    if (to - from > kMostLookInside)
      return Unread(h, Tr("it is too large to look inside"), from, to);
    // Before the body is read: each read ends the view of the one before.
    const uint64_t line = LineOf(h, from);
    const std::string_view body = Read(from, to - from);
    // Five dashes in a row hold three on a 3-byte boundary, which base64 writes "LS0t" on a
    // 4-character one: a body without it holds no armour and need not be decoded.
    if (leaf.Encoding == TPartEncoding::Base64 && body.find("LS0t") == std::string_view::npos)
      return;
    const TDecodedBody d = DecodeBody(body, leaf.Encoding, leaf.Charset);
    if (!d.Problem.empty()) return Unread(h, d.Problem, from, to);
    TMailText text;
    text.AssignView(d.Text, false);
    const std::vector<TBlock> blocks = BuildEncIndex(text, nullptr);
    if (blocks.empty()) return;
    TLineCounter lines(body);
    std::vector<TSectionSpan> found;
    for (const TBlock& b : blocks) {
      TSectionSpan s{0, 0, from, to, h.MailAt, static_cast<int32_t>(Index.Parts.size())};
      s.PartBegin = text.LineOffset(static_cast<size_t>(b.BlkStart));
      s.PartEnd = static_cast<size_t>(b.BlkEnd) + 1 < text.Count()
                      ? text.LineOffset(static_cast<size_t>(b.BlkEnd) + 1)
                      : d.Text.size();
      if (!EditFits(d, leaf.Encoding, s.PartBegin, s.PartEnd))
        return Unread(h, Tr("an armour's lines are not the lines of its part"), from, to);
      const uint64_t first = EncodedOffset(d, leaf.Encoding, s.PartBegin);
      const uint64_t last = EncodedOffset(d, leaf.Encoding, s.PartEnd);
      s.BeginLine = line + lines.Before(first);
      s.EndLine = line + lines.Before(std::max(first + 1, last) - 1);
      found.push_back(s);
    }
    for (size_t i = lo; i < hi; ++i) Drop[i] = 1;
    Index.Parts.push_back(TMailPart{from, to, leaf.Encoding, leaf.Charset});
    Added.insert(Added.end(), found.begin(), found.end());
  }

  std::string_view Read(uint64_t from, uint64_t n) const { return (*Reader)(from, n); }

  TMailIndex& Index;
  const TReadAt* Reader = nullptr;
  std::vector<char> Drop;  // per raw section: it lies in a part that was read
  std::vector<TSectionSpan> Added;
  uint64_t Base = 0;  // the file offset of the current mail's first header byte
  uint64_t Line = 0;  // its line number
};

// The scan of one file, fed piece by piece, by the rules of TMailText and BuildEncIndex but
// without a line table. A line starts behind each line end, i.e. behind an LF, or behind a CR
// not followed by an LF; a line end at the very end starts no line. So whether byte k starts a
// line depends on bytes k - 1 and k alone, and the pieces may cut lines anywhere. Blocks of 64
// bytes become bit masks of their CR, LF and lead bytes (what a marker may begin with after
// the leading trim): the lines are counted without a branch per line, and most blocks hold no
// line whose first byte could begin a marker.
class TBlockScan {
 public:
  // fileRead reads the file for a look inside a mail that did not lie within one piece.
  TBlockScan(TScanLoop loop, const TReadAt& fileRead) : FileRead(fileRead) {
    switch (std::min(loop, BestScanLoop())) {
#if defined(CM_SCAN_LOOPS)
      case TScanLoop::kAvx2:
        Loop = &TBlockScan::Avx2Blocks;
        break;
      case TScanLoop::kPopcnt:
        Loop = &TBlockScan::PopcntBlocks;
        break;
#endif
      default:
        Loop = &TBlockScan::PlainBlocks;
    }
  }

  // Scans the pieces that next() returns up to the first empty one. The first piece holds at
  // least 4 bytes (or the whole file), so that the byte-order mark is seen whole.
  TMailIndex Run(const std::function<std::string_view()>& next) {
    for (std::string_view piece; !(piece = next()).empty();) Piece(piece);
    W = {};
    if (Open) {
      Open = false;
      DecideOpen();
    }
    if (AwaitEnd) Close(Offset);
    EndMail(Offset);
    Out.MarkerSections = Out.Sections.size();
    for (const TMimeHint& h : Deferred) Look.Mail(h, FileRead);
    Look.Merge();
    Out.Size = Offset;
    Out.Lines = Lines;
    return std::move(Out);
  }

 private:
  void Piece(std::string_view w) {
    W = w;
    const size_t size = w.size();
    size_t from = 0;
    if (Offset == 0 && w.substr(0, 3) == kBom) {
      Out.Bom = true;
      from = kBom.size();
    }
    if (Open) {
      // The line that ran past the last piece goes on up to its line end.
      const size_t end = std::min(w.find_first_of("\r\n"), size);
      Head.Feed(w.substr(0, end));
      if (end == size) {
        Offset += size;
        PrevCr = PrevLf = 0;
        return;
      }
      Open = false;
      DecideOpen();
    }
    // Lines that start behind the last line end run past this piece.
    const size_t lastEnd = w.find_last_of("\r\n");
    (this->*Loop)(w, from, lastEnd);
    Offset += size;
  }

  // The block loop of Piece from byte `from` on, with the masks of Masks and, with Popcnt, the
  // population count instruction. Inlined into one function per processor target.
  template <TEolMasks (*Masks)(const char*), bool Popcnt>
  [[gnu::always_inline]] void Blocks(std::string_view w, size_t from, size_t lastEnd) {
    const char* const p = w.data();
    const size_t size = w.size();
    // Locals in the loop: the slow path's calls would otherwise make it reload them.
    uint64_t prevLf = PrevLf, prevCr = PrevCr, lines = Lines;
    auto block = [&](size_t blk, size_t n, const TEolMasks& m) CM_INLINE {
      uint64_t starts = ((m.Lf << 1) | prevLf) | (((m.Cr << 1) | prevCr) & ~m.Lf);
      if (n < kBlock) starts &= (uint64_t{1} << n) - 1;
      prevLf = m.Lf >> (n - 1) & 1;
      prevCr = m.Cr >> (n - 1) & 1;
      const uint64_t clean = starts & ~(m.Cr | m.Lf);
      const uint64_t cand = clean & m.Lead;
      const uint64_t empty = starts & (m.Cr | m.Lf);
      const uint64_t leadC = InHeader ? clean & LeadCOf(p + blk, n) : 0;
      if (cand | (starts & AwaitMask()) | ((leadC | empty) & HeaderMask())) [[unlikely]]
        Candidates(w, blk, n, starts, {cand, leadC, empty, InHeader}, lastEnd, lines);
      lines += CountBits<Popcnt>(starts);
    };
    size_t blk = from;
    for (; size - blk >= kBlock; blk += kBlock) block(blk, kBlock, Masks(p + blk));
    if (blk < size) block(blk, size - blk, EolMasksOfTail(p + blk, size - blk));
    PrevLf = prevLf;
    PrevCr = prevCr;
    Lines = lines;
  }

  void PlainBlocks(std::string_view w, size_t from, size_t lastEnd) {
    Blocks<EolMasks, false>(w, from, lastEnd);
  }
#if defined(CM_SCAN_LOOPS)
  CM_TARGET("popcnt") void PopcntBlocks(std::string_view w, size_t from, size_t lastEnd) {
    Blocks<EolMasks, true>(w, from, lastEnd);
  }
  CM_TARGET("avx2,popcnt") void Avx2Blocks(std::string_view w, size_t from, size_t lastEnd) {
    Blocks<EolMasksAvx2, true>(w, from, lastEnd);
  }
#endif

  // Reads the markers of the lines of a block that may hold one (cand), in line order: a
  // section's END waits for the next line's start. lines: those before the block.
  // The lines of a block that matter: those that may hold a marker (Cand), and inside a header
  // those that begin with C (LeadC) and the empty line that ends it (Empty).
  struct TBlockLines {
    uint64_t Cand, LeadC, Empty;
    bool HaveLeadC;  // LeadC was found (only inside a header)
  };

  // Reads the markers of the lines of a block that may hold one, in line order: a section's END
  // waits for the next line's start, and a header's end (an empty line) for its fields.
  void Candidates(std::string_view w, size_t blk, size_t n, uint64_t starts, TBlockLines b,
                  size_t lastEnd, uint64_t lines) {
    for (uint64_t done = 0, todo;; ) {
      // A header that begins within the block (behind a separator line) needs its C lines.
      if (InHeader && !b.HaveLeadC) {
        b.LeadC = starts & ~b.Empty & LeadCOf(w.data() + blk, n);
        b.HaveLeadC = true;
      }
      todo = (b.Cand | (starts & AwaitMask()) | ((b.LeadC | b.Empty) & HeaderMask())) & ~done;
      if (todo == 0) break;
      const unsigned bit = static_cast<unsigned>(std::countr_zero(todo));
      done = (uint64_t{2} << bit) - 1;
      const size_t at = blk + bit;
      if (AwaitEnd) Close(Offset + at);
      if (b.Empty >> bit & 1) {
        if (InHeader) EndHeader();
        continue;
      }
      const bool field = InHeader && (b.LeadC >> bit & 1);
      if ((b.Cand >> bit & 1) || field)
        Line(w, at, field, lastEnd, [&] { return lines + CountBits(starts & (done >> 1)); });
    }
  }

  // Reads the line at w[at] that may hold a marker or (field) be a Content- field of a header;
  // number() gives its line number.
  template <class TNumber>
  void Line(std::string_view w, size_t at, bool field, size_t lastEnd, const TNumber& number) {
    const bool inPiece = lastEnd != std::string_view::npos && at <= lastEnd;
    // Most C lines are no Content- field, and none needs its number.
    if (inPiece && field) {
      if (IsContentField(w.substr(at))) Field(FieldHead(w.substr(at, kFieldHead)));
      return;
    }
    const uint64_t line = number();
    if (!inPiece) {
      OpenField = field;
      Open = true;
      OpenLine = line;
      OpenAt = Offset + at;
      Head = TLineHead();
      Head.Feed(w.substr(at));
      return;
    }
    if (w[at] == '-' && w[at + 1] == '-') DashLine(Offset + at, line);
    Decide(MarkerAt(w.substr(at)), line, Offset + at);
  }

  // A line that ran past a piece: its head is all a field is read by, as in Field.
  void DecideOpen() {
    if (OpenField) {
      Field(Head.Head);
    } else {
      if (!Head.Trimmed && Head.Head.starts_with("--")) DashLine(OpenAt, OpenLine);
      Decide(Head.Marker(), OpenLine, OpenAt);
    }
  }

  uint64_t AwaitMask() const { return AwaitEnd ? ~uint64_t{0} : 0; }
  uint64_t HeaderMask() const { return InHeader ? ~uint64_t{0} : 0; }

  // A line that begins with "--": a boundary, after which a part's header begins, or any other.
  void DashLine(uint64_t at, uint64_t line) {
    // A mail of more such lines than any mail program writes is not read (and its list does not
    // grow with it).
    if (Hint.Dashes.size() < kMostDashLines) {
      Hint.Dashes.emplace_back(at, line);
    } else {
      Hint.TooManyDashes = true;
    }
    InHeader = true;
  }

  // The empty line that ends a header: a forwarded mail's own header follows a part header that
  // says message/rfc822.
  void EndHeader() {
    if (Fields) EndFields();
    InHeader = RfcNext;
    RfcNext = false;
  }

  // Returns the head of a line up to its line end.
  static std::string_view FieldHead(std::string_view head) {
    if (const void* lf = std::memchr(head.data(), '\n', head.size()))
      head = head.substr(0, static_cast<size_t>(static_cast<const char*>(lf) - head.data()));
    if (const void* cr = std::memchr(head.data(), '\r', head.size()))
      head = head.substr(0, static_cast<size_t>(static_cast<const char*>(cr) - head.data()));
    return head;
  }

  // A line that begins with C or c: a Content-Type or Content-Transfer-Encoding field opens
  // (or joins) a group of fields, which the next empty line ends. A group that declares one of
  // the two encodings for a type that may hold an armour marks its mail for a look inside.
  void Field(std::string_view line) {
    constexpr std::string_view kType = "content-type:", kEncoding = "content-transfer-encoding:";
    if (StartsWithMarker(line, kType)) {
      Fields = true;
      const std::string_view v = TrimmedValue(line.substr(kType.size()));
      TypeKnown = !v.empty();
      TypeText = v.empty() || StartsWithMarker(v, "text/") || StartsWithMarker(v, "application/pgp");
      RfcNext = StartsWithMarker(v, "message/rfc822");
    } else if (StartsWithMarker(line, kEncoding)) {
      Fields = true;
      const std::string_view v = TrimmedValue(line.substr(kEncoding.size()));
      if (StartsWithMarker(v, "base64")) Encoded = TEncodedHint::kBase64;
      if (StartsWithMarker(v, "quoted-printable")) Encoded = TEncodedHint::kQp;
    }
  }

  static std::string_view TrimmedValue(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    return v;
  }

  void EndFields() {
    if (Encoded == TEncodedHint::kQp) Hint.Qp = true;
    if (Encoded == TEncodedHint::kBase64 && (TypeText || !TypeKnown)) Hint.Base64 = true;
    Fields = TypeKnown = false;
    TypeText = true;
    Encoded = TEncodedHint::kNone;
  }

  // The mail that ends at `end` (a separator line or the file's end) is done.
  void EndMail(uint64_t end) {
    if (Fields) EndFields();
    if (Hint.Qp || Hint.Base64) {
      Hint.End = end;
      // A mail within the piece in hand is looked inside at once, from memory; one that ran
      // past a piece once the scan is done, from the file.
      // A section that began in it and has not ended yet is not in the index: later then.
      const bool open = (Inside || AwaitEnd) && Pending.BeginOffset >= Hint.Begin;
      if (!open && Hint.Begin >= Offset && end <= Offset + W.size()) {
        Look.Mail(Hint, PieceRead);
      } else {
        Deferred.push_back(std::move(Hint));
      }
    }
    Hint.Dashes.clear();
  }

  void Decide(TMarker marker, uint64_t line, uint64_t at) {
    switch (marker) {
      case TMarker::kFrom:
        ++Out.Mails;
        MailAt = static_cast<int64_t>(at);
        EndMail(at);
        Hint = TMimeHint();
        Hint.MailAt = MailAt;
        Hint.Begin = at;
        Hint.Line = line;
        InHeader = true;
        break;
      case TMarker::kBegin:
        Pending = TSectionSpan{line, 0, at, 0, MailAt};
        Inside = true;
        break;
      case TMarker::kEnd:
        if (Inside) {
          Pending.EndLine = line;
          AwaitEnd = true;
          Inside = false;
        }
        break;
      case TMarker::kNone:
        break;
    }
  }

  // The section's END line ends where the next line starts (or the file ends).
  void Close(uint64_t next) {
    Pending.EndOffset = next;
    Out.Sections.push_back(Pending);
    AwaitEnd = false;
  }

  // The start of a line seen piece by piece: enough of it for its marker.
  struct TLineHead {
    std::string Head;  // the first bytes after the leading bytes <= 32
    bool Leading = true;
    bool Trimmed = false;        // leading bytes were left out
    bool MoreAfterHead = false;  // a byte > 32 after Head
    void Feed(std::string_view piece) {
      for (char c : piece) {
        if (Leading && static_cast<unsigned char>(c) <= 32) {
          Trimmed = true;
          continue;
        }
        Leading = false;
        if (Head.size() < kFieldHead) {
          Head += c;
        } else if (static_cast<unsigned char>(c) > 32) {
          MoreAfterHead = true;
          return;
        }
      }
    }
    TMarker Marker() const { return MarkerAt(MoreAfterHead ? Head + "X" : Head); }
  };

  void (TBlockScan::*Loop)(std::string_view w, size_t from, size_t lastEnd);
  TMailIndex Out;
  TLookInside Look{Out};
  const TReadAt& FileRead;
  std::vector<TMimeHint> Deferred;
  std::string_view W;  // the piece in hand, from file offset Offset on
  const TReadAt PieceRead = [this](uint64_t from, uint64_t n) {
    return W.substr(static_cast<size_t>(from - Offset), static_cast<size_t>(n));
  };
  // The group of Content- fields being read, and the mail being scanned.
  enum class TEncodedHint : uint8_t { kNone, kQp, kBase64 };
  bool Fields = false, TypeKnown = false, TypeText = true;
  // Inside a header block (the file's start, behind a separator line or a line that begins
  // with "--", behind a part header for message/rfc822); the line that runs past the piece is
  // a C line of one.
  bool InHeader = true, RfcNext = false, OpenField = false;
  TEncodedHint Encoded = TEncodedHint::kNone;
  TMimeHint Hint;
  uint64_t Lines = 0, Offset = 0;
  // Whether the byte before the next piece was an LF or a CR; the file starts as behind an LF.
  uint64_t PrevLf = 1, PrevCr = 0;
  // A line that may hold a marker and runs past the current piece.
  bool Open = false;
  uint64_t OpenLine = 0, OpenAt = 0;
  TLineHead Head;
  int64_t MailAt = -1;
  bool Inside = false;
  bool AwaitEnd = false;  // Pending's END line was seen; its end offset is still to come
  TSectionSpan Pending;
};

}  // namespace

TScanLoop BestScanLoop() {
#if defined(CM_SCAN_LOOPS)
  static const TScanLoop best = [] {
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("popcnt")) return TScanLoop::kPlain;
    return __builtin_cpu_supports("avx2") ? TScanLoop::kAvx2 : TScanLoop::kPopcnt;
  }();
  return best;
#else
  return TScanLoop::kPlain;
#endif
}

// Pieces of at least 4 bytes: see TBlockScan::Run.
TMailIndex ScanMailFile(const std::filesystem::path& mailFile, size_t blockBytes) {
  TInFile in;
  in.Open(mailFile);
  // Page-aligned: the system's copy into a buffer 16 bytes past a page start ran 4x slower
  // (as the heap hands out large blocks).
  TByteBuffer buf(std::max<size_t>(blockBytes, 4));
  // A mail that ran past a piece is read again where its structure and text are, once the
  // scan is through the file.
  std::string bytes;
  const TReadAt fileRead = [&](uint64_t from, uint64_t n) {
    bytes.resize(static_cast<size_t>(n));
    in.Seek(from);
    size_t got = 0;
    while (got < bytes.size()) {
      const size_t k = in.Read(bytes.data() + got, bytes.size() - got);
      if (k == 0) break;
      got += k;
    }
    return std::string_view(bytes).substr(0, got);
  };
  TMailIndex index = TBlockScan(BestScanLoop(), fileRead).Run([&] {
    return std::string_view(buf.Data(), in.Read(buf.Data(), buf.Capacity()));
  });
  index.Stamp = in.Stamp();
  return index;
}

std::optional<TMailIndex> ScanNamedMailFile(const std::filesystem::path& mailFile,
                                            const std::function<void()>& beforeScan) {
  if (!FileExists(mailFile)) {
    // Missing or no file: "File not found!". Any other refusal (a path too long, say) is the
    // system's own reason with the path, not a missing file.
    TFileStamp stamp;
    const TSysError error = GetFileStamp(mailFile, &stamp);
    const TSysCodeKind kind = KindOfSystemCode(error.Code);
    const bool missing = kind == TSysCodeKind::NotFound || kind == TSysCodeKind::BadName;
    if (!error.Ok() && (!missing || IsNameTooLong(error.Code))) throw CannotOpenFileError(error);
    return std::nullopt;
  }
  if (beforeScan) beforeScan();
  return ScanMailFile(mailFile);
}

TCountTexts CountTexts(const TMailIndex& index) {
  return {
      TrFormat("Total number of mails: %u", static_cast<unsigned>(index.Mails)),
      TrFormat("Number of encrypted sections: %u", static_cast<unsigned>(index.MarkerSections))};
}

size_t EncodedSectionCount(const TMailIndex& index) {
  return static_cast<size_t>(std::count_if(index.Sections.begin(), index.Sections.end(),
                                           [](const TSectionSpan& s) { return s.Part >= 0; }));
}

std::vector<std::pair<uint64_t, uint64_t>> RewrittenRanges(const TMailIndex& index) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (const TSectionSpan& s : index.Sections)
    if (out.empty() || out.back().first != s.BeginOffset) out.emplace_back(s.BeginOffset, s.EndOffset);
  return out;
}

std::vector<std::string> EncodedPartTexts(const TMailIndex& index) {
  std::vector<std::string> out;
  if (const size_t n = EncodedSectionCount(index); n > 0)
    out.push_back(TrFormat("Sections inside quoted-printable or base64 mail parts: %u",
                           static_cast<unsigned>(n)));
  for (const TUnreadMail& u : index.Unread) {
    const auto at = static_cast<long long>(std::max<int64_t>(u.MailOffset, 0));
    out.push_back(u.Subject.empty()
                      ? TrFormat("Mail at byte %lld: %s; its parts are kept as they are", at,
                                 u.Problem.c_str())
                      : TrFormat("Mail \"%s\" (at byte %lld): %s; its parts are kept as they are",
                                 u.Subject.c_str(), at, u.Problem.c_str()));
  }
  return out;
}

TMailIndex ScanMailBytes(std::string_view bytes, size_t blockBytes, TScanLoop loop) {
  blockBytes = std::max<size_t>(blockBytes, 4);
  const std::string_view all = bytes;
  const TReadAt read = [&](uint64_t from, uint64_t n) {
    return all.substr(static_cast<size_t>(std::min<uint64_t>(from, all.size())),
                      static_cast<size_t>(n));
  };
  return TBlockScan(loop, read).Run([&] {
    const std::string_view piece = bytes.substr(0, blockBytes);
    bytes.remove_prefix(piece.size());
    return piece;
  });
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
      out.push_back(ControlsEscaped(l));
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

namespace {

// A header field's name: printable characters other than the colon, then a colon.
bool StartsWithHeaderField(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  return std::all_of(text.begin(), text.begin() + static_cast<ptrdiff_t>(colon),
                     [](char c) { return c > ' ' && c < 127; });
}

bool HasFromLine(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    if (text.substr(at, 5) == "From ") return true;
    at = text.find('\n', at);
    if (at == std::string_view::npos) break;
    ++at;
  }
  return false;
}

}  // namespace

std::string NotMailReason(std::string_view head) {
  head = head.substr(0, kMailHeadBytes);
  if (head.find('\0') != std::string_view::npos) return Tr("it holds binary data");
  if (head.empty() || HasFromLine(head) || StartsWithHeaderField(head)) return {};
  return Tr("it has neither a \"From \" line nor a mail header");
}

std::string NotMailFileReason(const std::filesystem::path& file) {
  TInFile in;
  in.Open(file);
  std::string head(kMailHeadBytes, '\0');
  size_t got = 0;
  while (got < head.size()) {
    const size_t n = in.Read(head.data() + got, head.size() - got);
    if (n == 0) break;
    got += n;
  }
  head.resize(got);
  return NotMailReason(head);
}

std::string NotMailFileText(const std::filesystem::path& file, const std::string& reason) {
  return TrFormat("\"%s\" is not a mail file: %s.", ControlsEscaped(file.string()).c_str(),
                  reason.c_str());
}

}  // namespace cm
