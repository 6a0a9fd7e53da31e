// The copy of the mail file a run writes: the stretches between sections as they are, each new
// armour in its old section's place, and mail parts sent quoted-printable or base64 encoded back
// with their new armours.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "env/UserFiles.h"
#include "os/FileSys.h"
#include "repair/MailScan.h"
#include "repair/MimeParts.h"
#include "repair/run/RunContext.h"

namespace cm {

// Copies the bytes of `in` from *pos up to `to` as they are, through one reused buffer, and
// moves *pos on; without `out` they are only read past. Bytes from tapFrom up to tapEnd that
// pass by are added to *tap. Throws TUserError(kChangedText) when the file ends before `to`.
void CopyStretch(TInFile& in, uint64_t* pos, uint64_t to, TOutFile* out, std::string& buffer,
                 std::string* tap = nullptr, uint64_t tapFrom = 0, uint64_t tapEnd = 0);

// How a new armour takes the place of an old section in the copy: its lines end as the old
// BEGIN line did, and its END line as the old END line did, with what followed that marker.
struct TArmourPlace {
  std::string LineEnd, Trailing, EndLineEnd;
  explicit TArmourPlace(std::string_view section = {});
};

// Returns the armour gpg produced, split at CR LF or LF, from its BEGIN line to its END line
// (blank lines around it left out), as it takes the old section's place.
std::string ArmourInPlace(const std::string& bytes, const TArmourPlace& place);

// An encoded mail part in hand: its body as the file holds it and decoded, and the new armours
// for its decoded text.
struct TOpenPart {
  int32_t Part = -1;
  std::string Body;
  TDecodedBody Decoded;
  std::vector<TBodyEdit> Edits;
};

// Reads sections' armours for gpg: a raw section's bytes at its offsets, one inside an encoded
// mail part from its decoded text (the part read once for all of them).
class TSectionReader {
 public:
  explicit TSectionReader(TRunContext& run) : Run(run) {}
  // Returns section s's armour, a raw one read from `in`. Throws TUserError(kChangedText) when
  // the file is no longer the one scanned.
  std::string Bytes(TInFile& in, const TSectionSpan& s);

 private:
  TRunContext& Run;
  TOpenPart Reading;
};

// The copy, written in file order from the mail file's second read.
class TCopyWriter {
 public:
  explicit TCopyWriter(TRunContext& run) : Run(run) {}

  // Opens the mail file for its second read; false when it is no longer the one scanned.
  bool Open();
  // Sets up the buffer the copy goes through.
  void ReserveBuffer() { Buffer.assign(kCopyBlockBytes, '\0'); }
  // The mail file's second read, at the position the copy has reached.
  TInFile& Reader() { return In; }
  // Goes on in the mail file at `to` (past a section whose place the copy fills).
  void SkipTo(uint64_t to) { In.Seek(Pos = to); }
  // Goes on at `to`, where the second read already stands (a section just read through it).
  void ReadUpTo(uint64_t to) { Pos = to; }
  // Copies the mail file up to `to`, catching the start of section s's mail for its report.
  void CopyUpTo(uint64_t to, const TSectionSpan& s);
  // Reads the start of section s's mail for a check's report (the copy catches it in a repair).
  void ReadHeader(const TSectionSpan& s);
  // Returns the Date, From and Subject lines of section s's mail from the bytes caught for it.
  std::vector<std::string> HeaderOf(const TSectionSpan& s);
  // Begins the copy for the first section that is replaced, catching up with the bytes up to
  // upTo; false when the mail file changed (reported, the run's files given up).
  bool StartCopy(uint64_t upTo);
  // Writes a section that stays as it is, once there is a copy (else it is only read past).
  void WriteUnchanged(std::string_view bytes);
  // Puts section k's new armour (none: it stays as it is) in its place.
  void PutArmour(size_t k, const std::string* armour, const TArmourPlace& place);
  // Keeps section k as it is: a raw one's bytes go to the copy (once there is one), one inside
  // an encoded part stays in its part.
  void Keep(size_t k, std::string_view bytes);
  // Writes the open encoded part, with its new armours, and goes on behind it.
  void ClosePart();
  // Writes the open part and the rest of the mail file, and closes the second read.
  void Finish();
  // Closes the second read (Windows renames nothing over a file that is open).
  void Close() { In = TInFile(); }

 private:
  TRunContext& Run;
  TInFile In;
  uint64_t Pos = 0;
  std::string Buffer;
  // Groups read sections ahead of the copy, so the part whose sections are read and the part
  // being written (once its last section is done) are two: this is the one written.
  TOpenPart Writing;
  // The start of the mail the latest section belongs to, caught by the copy as it passed by
  // (or read by a check), and the header lines taken from it.
  int64_t HeaderFrom = -1;
  std::string HeaderBytes;
  std::vector<std::string> HeaderLines;
  bool HeaderParsed = false;
};

}  // namespace cm
