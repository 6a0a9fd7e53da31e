// Mail file lines (one byte buffer plus a line table), the section index and the scan.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/FileSys.h"
#include "repair/MimeParts.h"

namespace cm {

// The UTF-8 byte-order mark: not part of line 0 at the start of a file, text anywhere else; a
// repaired file keeps it.
inline constexpr std::string_view kBom = "\xEF\xBB\xBF";

// One encrypted section: indices in the mail text of its BEGIN and END lines, both included.
struct TBlock {
  int32_t BlkStart = 0;
  int32_t BlkEnd = 0;
  bool operator==(const TBlock&) const = default;
};

// What a line holds once trimmed: a "From - " separator, the BEGIN or the END line of an armour
// section, or none of them.
enum class TMarker : uint8_t { kNone, kFrom, kBegin, kEnd };

// The lines of a mail file exactly as bytes: one buffer and one table entry per line, so that
// a line costs no heap allocation of its own.
class TMailText {
 public:
  // Most lines a mail text may have: line indices are signed 32-bit numbers.
  static constexpr size_t kMaxLines = 0x7FFFFFFF;

  // Replaces the content with the lines of these bytes (the buffer is taken over, not copied).
  // Throws TUserError "The mail file has too many lines." beyond maxLines lines (and is then
  // empty).
  void Assign(std::string bytes, size_t maxLines = kMaxLines);
  void Assign(TByteBuffer bytes, size_t maxLines = kMaxLines);
  // Splits bytes that the caller keeps alive while this text is used (one block of a file read
  // in blocks); with allowBom false a byte-order mark at their start is text, as it is anywhere
  // but at the start of a file. The line table's memory is kept for the next call.
  void AssignView(std::string_view bytes, bool allowBom, size_t maxLines = kMaxLines);
  void Clear();

  bool Empty() const { return Lines == 0; }
  size_t Count() const { return Lines; }
  // Returns line i (< Count()) without its line end.
  std::string_view Line(size_t i) const;
  // Returns the marker line i (< Count()) holds once it is trimmed of bytes <= 32 at both
  // ends, by the rules of BuildEncIndex (found by the split while the bytes were in cache).
  TMarker Marker(size_t i) const { return static_cast<TMarker>(Entry(i) >> kMarkerShift); }
  // Returns the first line >= from that holds a marker, or Count() when none does. Reads the
  // table alone, not the text.
  size_t NextMarker(size_t from) const;
  // True when the file began with a UTF-8 byte-order mark (not part of line 0).
  bool HasBom() const { return Bom; }
  // Returns the offset of line i's first byte in the bytes that were split.
  size_t LineOffset(size_t i) const { return Start(i); }

  // Identity of the file as it was loaded, so a run can tell whether it changed since.
  TFileStamp Stamp;

 private:
  // The table grows in fixed chunks, so it never needs a copy while it grows and costs
  // 8 bytes a line however long the file is. A chunk is 2 MiB, one large page where the
  // system has them: that spares the many small page faults of a table of 150 MB.
  static constexpr unsigned kChunkBits = 18;
  static constexpr size_t kChunkSize = size_t{1} << kChunkBits;

  static uint64_t* Slots(const TByteBuffer& chunk) {
    return reinterpret_cast<uint64_t*>(const_cast<char*>(chunk.Data()));
  }
  // The top two bits of an entry hold the line's TMarker (offsets never need them).
  static constexpr unsigned kMarkerShift = 62;
  static constexpr uint64_t kOffsetMask = (uint64_t{1} << kMarkerShift) - 1;
  uint64_t Entry(size_t i) const { return Slots(Chunks[i >> kChunkBits])[i & (kChunkSize - 1)]; }
  size_t Start(size_t i) const { return static_cast<size_t>(Entry(i) & kOffsetMask); }
  // The bytes in whichever holder the last Assign filled.
  const char* Base() const { return View.data(); }
  size_t Size() const { return View.size(); }
  // Builds the line table of Base(); throws as Assign.
  void Split(size_t maxLines, bool allowBom);
  // Starts a new chunk once out reached *end (the end of the current chunk or the line limit);
  // returns the next free entry and sets *end. Only the last chunk may be shorter than
  // kChunkSize. Throws as Assign when maxLines are used up.
  uint64_t* AddChunk(uint64_t* out, size_t maxLines, uint64_t** end);

  std::string Bytes;
  TByteBuffer Buffer;
  std::string_view View;  // the bytes split, in Bytes, Buffer or the caller's memory
  // Chunks of an earlier split, kept so that a text split block after block reuses them.
  std::vector<TByteBuffer> Spare;
  // Start offset of each line in Base(), plus its marker. A line ends where the next one
  // starts (the last one at the end of the text), less the CR, LF or CR LF that ends it there.
  std::vector<TByteBuffer> Chunks;
  size_t Lines = 0;
  bool Bom = false;
};

// Counts of a scan.
struct TScanCounts {
  uint32_t Mails = 0;
  uint32_t Sections = 0;
};

// Builds the section index of the lines: each line is trimmed of bytes <= 32 at both ends and
// tested, ASCII case-insensitively, for a "From - " prefix first (counted into *mailCount,
// which may be null), then "-----BEGIN PGP MESSAGE-----" (opens or restarts a pending section),
// then, inside a section, "-----END PGP MESSAGE-----" (closes it). An END outside a section is
// ignored and a section left open at the end is dropped. The entries are in file order and
// never overlap.
std::vector<TBlock> BuildEncIndex(const TMailText& text, uint32_t* mailCount);

// Where one encrypted section lies in a mail file: its BEGIN and END lines by number (from 0)
// and by byte offset, and where the "From - " line of its mail is. A section inside a mail part
// sent quoted-printable or base64 names its part: its lines and offsets are then those of the
// part's body in the file, and PartBegin/PartEnd say where it lies in the decoded body.
struct TSectionSpan {
  uint64_t BeginLine = 0;
  uint64_t EndLine = 0;
  uint64_t BeginOffset = 0;  // the BEGIN line's first byte
  uint64_t EndOffset = 0;    // just behind the END line's line end
  int64_t MailOffset = -1;   // the first byte of its mail's separator line; -1 for none
  int32_t Part = -1;         // index into TMailIndex::Parts; -1: the section's bytes are raw
  uint64_t PartBegin = 0;    // its BEGIN line's first byte in the decoded body
  uint64_t PartEnd = 0;      // just behind its END line's line end there
  bool operator==(const TSectionSpan&) const = default;
};

// A mail part sent quoted-printable or base64 that holds sections: its body in the file.
struct TMailPart {
  uint64_t BodyBegin = 0;
  uint64_t BodyEnd = 0;
  TPartEncoding Encoding = TPartEncoding::QuotedPrintable;
  std::string Charset;
  bool operator==(const TMailPart&) const = default;
};

// A mail whose parts may hold sections but whose structure could not be read with confidence:
// it is kept as it is, never guessed at. Raw marker lines there whose armour shows the
// quoted-printable "=3D" make no section of the run.
struct TUnreadMail {
  int64_t MailOffset = -1;
  std::string Problem;  // translated
  std::string Subject;  // its Subject header's value, made printable; "" for none
};

// What a scan keeps of a mail file: its counts, its byte-order mark, where its sections are,
// and its stamp. Never the text itself.
struct TMailIndex {
  uint64_t Lines = 0;
  uint64_t Mails = 0;
  uint64_t Size = 0;  // bytes scanned
  bool Bom = false;
  TFileStamp Stamp;
  // The sections a run takes, in file order: the raw ones, and those inside encoded parts
  // (several may share a part) in place of the raw marker lines found there.
  std::vector<TSectionSpan> Sections;
  uint64_t MarkerSections = 0;  // the sections the marker lines make, as counted raw
  std::vector<TMailPart> Parts;
  std::vector<TUnreadMail> Unread;
};

// Returns how many of the index's sections lie inside encoded mail parts.
size_t EncodedSectionCount(const TMailIndex& index);

// Returns the byte ranges of the file that a run may rewrite, in order and apart: each raw
// section's, and each encoded part's body once.
std::vector<std::pair<uint64_t, uint64_t>> RewrittenRanges(const TMailIndex& index);

// Returns what the scan found inside encoded mail parts, translated, one line each; none when
// it found nothing there: "Sections inside quoted-printable or base64 mail parts: %u", and for
// each mail it could not read "Mail \"%s\" (at byte %lld): %s; its parts are kept as they are"
// (without a subject "Mail at byte %lld: ...").
std::vector<std::string> EncodedPartTexts(const TMailIndex& index);

// The scan's reused buffer: the scan keeps no line table, only the counts and the sections, so
// its memory stays small whatever the file's size.
inline constexpr size_t kScanBlockBytes = size_t{1} << 20;

// The copies of the scan's block loop, each for a newer processor than the one before: the
// plain one (SSE2 on x86-64), one with the population count instruction, and one that also
// builds its masks with AVX2. Where they do not apply (not x86) all of them are the plain one.
enum class TScanLoop : uint8_t { kPlain, kPopcnt, kAvx2 };
// Returns the newest loop this processor runs, the one the scans use; checked once.
TScanLoop BestScanLoop();

// Scans a mail file by the rules of TMailText and BuildEncIndex, reading it block by block
// through one buffer of blockBytes; a line longer than the buffer is followed to its end
// without being held. The stamp is the one taken when the file was opened.
// Throws TUserError "Cannot open file \"%s\". %s" when it cannot be opened or read.
TMailIndex ScanMailFile(const std::filesystem::path& mailFile, size_t blockBytes = kScanBlockBytes);
// Scans bytes in memory the same way, through a buffer of blockBytes (at least 4 are used), with
// the given loop (one newer than BestScanLoop() is not run: that one is used instead).
TMailIndex ScanMailBytes(std::string_view bytes, size_t blockBytes = kScanBlockBytes,
                         TScanLoop loop = BestScanLoop());

// Scans the mail file a user named (typed, chosen or given on the command line) as ScanMailFile
// does. Returns no index, having read nothing, when there is no file of that name (a folder does
// not count, a link to a file does): the caller then says "File not found!". beforeScan, when
// set, is called once the file is known to be there, before it is read. Throws as ScanMailFile.
std::optional<TMailIndex> ScanNamedMailFile(const std::filesystem::path& mailFile,
                                            const std::function<void()>& beforeScan = {});

// What a scan shows of a mail file, translated: "Total number of mails: %u" and "Number of
// encrypted sections: %u".
struct TCountTexts {
  std::string Mails, Sections;
};
TCountTexts CountTexts(const TMailIndex& index);

// Returns the sections as the run's line index. Throws TUserError "The mail file has too many
// lines." when the file has more lines than a signed 32-bit index can name.
std::vector<TBlock> BlocksOf(const TMailIndex& index);

// Returns the Date, From and Subject header lines of the mail that holds line `line`: those
// between the nearest "From - " separator at or before it and the first empty line after that.
// They are made printable (control characters and bytes that are not UTF-8 become \xNN, as
// ControlsEscaped does); empty when the line belongs to no mail.
std::vector<std::string> MailHeaderOf(const TMailText& text, size_t line);

// Loads a mail file whole (others may read, not write, while it is open).
// Throws TUserError "Cannot open file \"%s\". %s" when it cannot be opened or read.
// The caller has checked that the file exists (FileExists) and reports "File not found!".
TMailText LoadMailText(const std::filesystem::path& mailFile);

// How much of a file's start tells a mail file from another file.
constexpr size_t kMailHeadBytes = 64 * 1024;

// Returns why the start of a file (its first kMailHeadBytes) is no mail file, translated: it
// holds NUL bytes (binary data), or it is text with neither a "From " line at a line start nor a
// header block ("Name: value" as its first line). "" when it may be one; an empty file (an empty
// folder of Thunderbird's) is one.
std::string NotMailReason(std::string_view head);

// Reads the start of an existing file and judges it as NotMailReason does; "" when it may be a
// mail file. Throws TUserError "Cannot open file \"%s\". %s" when it cannot be read.
std::string NotMailFileReason(const std::filesystem::path& file);

// Returns "\"%s\" is not a mail file: %s." (translated) for a file and its NotMailReason.
std::string NotMailFileText(const std::filesystem::path& file, const std::string& reason);

}  // namespace cm
