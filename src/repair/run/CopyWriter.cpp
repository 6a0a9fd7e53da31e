// The copy writer: stretches copied as they are, new armours in their old sections' places.
#include "repair/run/CopyWriter.h"

#include <algorithm>
#include <memory>

#include "env/Translate.h"
#include "env/UserError.h"

namespace cm {
namespace {

// The most of a mail's start a report reads for its header.
constexpr uint64_t kHeaderBytes = uint64_t{64} << 10;

// Returns the last line of a section's bytes without its line end: its END line.
std::string_view LastLine(std::string_view bytes) {
  if (!bytes.empty() && bytes.back() == '\n') bytes.remove_suffix(1);
  if (!bytes.empty() && bytes.back() == '\r') bytes.remove_suffix(1);
  size_t start = bytes.find_last_of("\r\n");
  return start == std::string_view::npos ? bytes : bytes.substr(start + 1);
}

// Returns what follows the END marker on a section's END line (the rest of an HTML line, say).
std::string_view AfterEndMarker(std::string_view endLine) {
  size_t lead = 0;
  while (lead < endLine.size() && static_cast<unsigned char>(endLine[lead]) <= 32) ++lead;
  constexpr size_t kEndMarkerSize = sizeof("-----END PGP MESSAGE-----") - 1;
  return lead + kEndMarkerSize <= endLine.size() ? endLine.substr(lead + kEndMarkerSize)
                                                 : std::string_view();
}

// Returns the line end that ends a section's BEGIN line (its first): CR LF, LF or a lone CR.
std::string_view FirstLineEnd(std::string_view bytes) {
  const size_t end = bytes.find_first_of("\r\n");
  if (end == std::string_view::npos) return {};
  if (bytes[end] == '\n') return bytes.substr(end, 1);
  return bytes.substr(end, end + 1 < bytes.size() && bytes[end + 1] == '\n' ? 2 : 1);
}

// Returns the line end of a section's END line (its last): none when it is the file's last line
// without one.
std::string_view LastLineEnd(std::string_view bytes) {
  if (bytes.ends_with("\r\n")) return bytes.substr(bytes.size() - 2);
  if (bytes.ends_with('\n') || bytes.ends_with('\r')) return bytes.substr(bytes.size() - 1);
  return {};
}

// Returns the lines of bytes split at CR LF or LF (a lone CR stays in its line).
std::vector<std::string_view> ArmourLines(const std::string& bytes) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t lf = bytes.find('\n', pos);
    size_t end = lf == std::string::npos ? bytes.size() : lf;
    size_t cut = (end > pos && bytes[end - 1] == '\r' && lf != std::string::npos) ? end - 1 : end;
    lines.push_back(std::string_view(bytes).substr(pos, cut - pos));
    if (lf == std::string::npos) break;
    pos = lf + 1;
  }
  return lines;
}

// Reads and decodes an encoded part's body; it must still be the one scanned.
void LoadPart(const TRunContext& run, int32_t part, TOpenPart& into) {
  const TMailPart& p = run.Input.Index->Parts[static_cast<size_t>(part)];
  TInFile again;
  again.Open(run.MailFile);
  if (!(again.Stamp() == run.Expected)) throw TUserError(kChangedText);
  into = TOpenPart();
  into.Part = part;
  into.Body.assign(static_cast<size_t>(p.BodyEnd - p.BodyBegin), '\0');
  again.Seek(p.BodyBegin);
  if (again.Read(into.Body.data(), into.Body.size()) != into.Body.size())
    throw TUserError(kChangedText);
  into.Decoded = DecodeBody(into.Body, p.Encoding, p.Charset);
  if (!into.Decoded.Problem.empty()) throw TUserError(kChangedText);
}

}  // namespace

void CopyStretch(TInFile& in, uint64_t* pos, uint64_t to, TOutFile* out, std::string& buffer,
                 std::string* tap, uint64_t tapFrom, uint64_t tapEnd) {
  while (*pos < to) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), to - *pos));
    const size_t got = in.Read(buffer.data(), want);
    if (got == 0) throw TUserError(kChangedText);
    if (out) out->Write(std::string_view(buffer.data(), got));
    const uint64_t from = std::max(*pos, tapFrom), end = std::min(*pos + got, tapEnd);
    if (tap && from < end)
      tap->append(buffer.data() + (from - *pos), static_cast<size_t>(end - from));
    *pos += got;
  }
}

TArmourPlace::TArmourPlace(std::string_view section)
    : LineEnd(FirstLineEnd(section)),
      Trailing(AfterEndMarker(LastLine(section))),
      EndLineEnd(LastLineEnd(section)) {}

std::string ArmourInPlace(const std::string& bytes, const TArmourPlace& place) {
  const std::vector<std::string_view> lines = ArmourLines(bytes);
  size_t first = 0, last = lines.size();
  while (last > 0 && lines[last - 1].empty()) --last;
  while (first < last && lines[first].empty()) ++first;
  std::string out;
  for (size_t i = first; i < last; ++i) {
    out += lines[i];
    out += i + 1 == last ? place.Trailing + place.EndLineEnd : place.LineEnd;
  }
  return out;
}

std::string TSectionReader::Bytes(TInFile& in, const TSectionSpan& s) {
  if (s.Part < 0) {
    std::string bytes(static_cast<size_t>(s.EndOffset - s.BeginOffset), '\0');
    in.Seek(s.BeginOffset);
    if (in.Read(bytes.data(), bytes.size()) != bytes.size()) throw TUserError(kChangedText);
    return bytes;
  }
  if (Reading.Part != s.Part) LoadPart(Run, s.Part, Reading);
  return Reading.Decoded.Text.substr(static_cast<size_t>(s.PartBegin),
                                     static_cast<size_t>(s.PartEnd - s.PartBegin));
}

bool TCopyWriter::Open() {
  In.Open(Run.MailFile);
  return In.Stamp() == Run.Expected;
}

// The copy's own reads catch the mail's start: no read of its own that could fail unseen.
void TCopyWriter::CopyUpTo(uint64_t to, const TSectionSpan& s) {
  if (s.MailOffset != HeaderFrom) {
    HeaderFrom = s.MailOffset;
    HeaderBytes.clear();
    HeaderParsed = false;
  }
  const bool passes = s.MailOffset >= 0 && static_cast<uint64_t>(s.MailOffset) >= Pos;
  const uint64_t from = static_cast<uint64_t>(std::max<int64_t>(s.MailOffset, 0));
  CopyStretch(In, &Pos, to, Run.Files.Out.get(), Buffer, passes ? &HeaderBytes : nullptr, from,
              std::min(from + kHeaderBytes, s.BeginOffset));
}

void TCopyWriter::ReadHeader(const TSectionSpan& s) {
  if (s.MailOffset < 0 || s.MailOffset == HeaderFrom) return;
  HeaderFrom = s.MailOffset;
  HeaderParsed = false;
  HeaderBytes.assign(static_cast<size_t>(std::min(
                         s.BeginOffset - static_cast<uint64_t>(s.MailOffset), kHeaderBytes)),
                     '\0');
  In.Seek(static_cast<uint64_t>(s.MailOffset));
  if (In.Read(HeaderBytes.data(), HeaderBytes.size()) != HeaderBytes.size())
    throw TUserError(kChangedText);
}

std::vector<std::string> TCopyWriter::HeaderOf(const TSectionSpan& s) {
  if (s.MailOffset != HeaderFrom) return {};
  if (!HeaderParsed) {
    TMailText text;
    text.AssignView(HeaderBytes, false);
    HeaderLines = text.Empty() ? std::vector<std::string>() : MailHeaderOf(text, text.Count() - 1);
    HeaderParsed = true;
  }
  return HeaderLines;
}

// The copy is begun only for the first section that is replaced, so that a run that replaces
// nothing writes nothing beside the mail file.
bool TCopyWriter::StartCopy(uint64_t upTo) {
  TInFile again;
  again.Open(Run.MailFile);
  if (!(again.Stamp() == Run.Expected)) {
    Run.Files.Abandon();
    return Run.Refuse(Tr(kChangedText));
  }
  Run.Files.OutName = Run.OutName;
  Run.Files.Out = std::make_unique<TOutFile>();
  Run.Files.Out->CreateNew(Run.OutName);
  Run.Files.OutCreated = true;
  uint64_t pos = 0;
  CopyStretch(again, &pos, upTo, Run.Files.Out.get(), Buffer);
  return true;
}

void TCopyWriter::WriteUnchanged(std::string_view bytes) {
  if (Run.Files.Out) Run.Files.Out->Write(bytes);
}

void TCopyWriter::Keep(size_t k, std::string_view bytes) {
  if (Run.Index[k].Part < 0) return WriteUnchanged(bytes);
  PutArmour(k, nullptr, TArmourPlace());
}

// A raw section's armour goes straight into the copy, one inside an encoded part into the
// part, which is encoded back and written once its last section is done.
void TCopyWriter::PutArmour(size_t k, const std::string* armour, const TArmourPlace& place) {
  const TSectionSpan& s = Run.Index[k];
  if (s.Part < 0) {
    if (armour) Run.Files.Out->Write(ArmourInPlace(*armour, place));
    return;
  }
  if (Writing.Part != s.Part) {
    ClosePart();
    LoadPart(Run, s.Part, Writing);
  }
  if (armour)
    Writing.Edits.push_back(TBodyEdit{s.PartBegin, s.PartEnd, ArmourInPlace(*armour, place)});
  if (k + 1 == Run.Index.size() || Run.Index[k + 1].Part != s.Part) ClosePart();
}

void TCopyWriter::ClosePart() {
  if (Writing.Part < 0) return;
  const TMailPart& part = Run.Input.Index->Parts[static_cast<size_t>(Writing.Part)];
  // The copy reached the part's body before its first section was put.
  if (Run.Files.Out)
    Run.Files.Out->Write(
        EncodeEditedBody(Writing.Body, part.Encoding, Writing.Decoded, Writing.Edits));
  In.Seek(Pos = part.BodyEnd);
  Writing = TOpenPart();
}

void TCopyWriter::Finish() {
  ClosePart();
  CopyStretch(In, &Pos, Run.Input.Index->Size, Run.Files.Out.get(), Buffer);
  Close();
}

}  // namespace cm
