// Mail file lines (one byte buffer plus a line table), the section index and the scan.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "env/FileSys.h"

namespace cm {

// One encrypted section: indices in the mail text of its BEGIN and END lines, both included.
struct TBlock {
  int32_t BlkStart = 0;
  int32_t BlkEnd = 0;
  bool operator==(const TBlock&) const = default;
};

// The lines of a mail file exactly as bytes: one buffer and one table entry per line, so that
// a line costs no heap allocation of its own.
class TMailText {
 public:
  // Replaces the content with the lines of these bytes (the buffer is taken over).
  void Assign(std::string bytes);
  void Clear();

  bool Empty() const { return Starts.empty(); }
  size_t Count() const { return Starts.size(); }
  // Returns line i without its line end.
  std::string_view Line(size_t i) const;
  // True when the file began with a UTF-8 byte-order mark (not part of line 0).
  bool HasBom() const { return Bom; }

  // Identity of the file as it was loaded, so a run can tell whether it changed since.
  TFileStamp Stamp;

 private:
  std::string Bytes;
  // Start offset of each line in Bytes; the top two bits hold the length of its line end (0-2).
  std::vector<uint64_t> Starts;
  bool Bom = false;
};

// Counts of a scan.
struct TScanCounts {
  uint32_t Mails = 0;
  uint32_t Sections = 0;
};

// Builds the section index of the lines and counts the mails; see the marker rules.
std::vector<TBlock> BuildEncIndex(const TMailText& text, uint32_t* mailCount);

// Loads a mail file whole (others may read, not write, while it is open).
// Throws TUserError "Cannot open file \"%s\". %s" when it cannot be opened or read.
// The caller has checked that the file exists (FileExists) and reports "File not found!".
TMailText LoadMailText(const std::filesystem::path& mailFile);

}  // namespace cm
