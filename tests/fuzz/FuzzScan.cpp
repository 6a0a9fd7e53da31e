// Fuzz target: line splitting and section scan of arbitrary mail-file bytes. Checks the index
// invariants and compares lines, index and mail count with a plain re-statement of the rules.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzCheck.h"
#include "repair/MailScan.h"

namespace {

// Lines of the bytes: CR LF, LF or a lone CR end a line; the last one may have no line end.
std::vector<std::string_view> ReferenceLines(std::string_view b) {
  if (b.substr(0, 3) == "\xEF\xBB\xBF") b.remove_prefix(3);
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i < b.size(); ++i) {
    if (b[i] == '\r' || b[i] == '\n') {
      lines.push_back(b.substr(start, i - start));
      if (b[i] == '\r' && i + 1 < b.size() && b[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  if (start < b.size()) lines.push_back(b.substr(start));
  return lines;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= 32) s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 32) s.remove_suffix(1);
  return s;
}

bool BeginsWith(std::string_view t, std::string_view marker) {
  if (t.size() < marker.size()) return false;
  for (size_t i = 0; i < marker.size(); ++i) {
    unsigned char a = t[i], m = marker[i];
    if (a >= 'a' && a <= 'z') a -= 32;
    if (m >= 'a' && m <= 'z') m -= 32;
    if (a != m) return false;
  }
  return true;
}

std::vector<cm::TBlock> ReferenceIndex(const std::vector<std::string_view>& lines,
                                       uint32_t* mails) {
  std::vector<cm::TBlock> index;
  bool inside = false;
  int32_t start = 0;
  *mails = 0;
  for (size_t j = 0; j < lines.size(); ++j) {
    std::string_view t = Trim(lines[j]);
    if (BeginsWith(t, "From - ")) {
      ++*mails;
    } else if (BeginsWith(t, "-----BEGIN PGP MESSAGE-----")) {
      start = static_cast<int32_t>(j);
      inside = true;
    } else if (inside && BeginsWith(t, "-----END PGP MESSAGE-----")) {
      index.push_back({start, static_cast<int32_t>(j)});
      inside = false;
    }
  }
  return index;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  cm::TMailText text;
  text.Assign(bytes);

  // The lines are exactly the bytes between the line ends, and nothing is lost or added.
  std::vector<std::string_view> want = ReferenceLines(bytes);
  FUZZ_CHECK(text.HasBom() == (bytes.substr(0, 3) == "\xEF\xBB\xBF"));
  FUZZ_CHECK(text.Count() == want.size());
  FUZZ_CHECK(text.Empty() == want.empty());
  std::string joined, wantJoined;
  for (size_t i = 0; i < text.Count(); ++i) {
    std::string_view line = text.Line(i);
    FUZZ_CHECK(line == want[i]);
    FUZZ_CHECK(line.find_first_of("\r\n") == std::string_view::npos);
    joined.append(line);
  }
  for (char c : bytes.substr(text.HasBom() ? 3 : 0)) {
    if (c != '\r' && c != '\n') wantJoined.push_back(c);
  }
  FUZZ_CHECK(joined == wantJoined);

  uint32_t mails = 12345;
  std::vector<cm::TBlock> index = cm::BuildEncIndex(text, &mails);
  const auto lines = static_cast<int64_t>(text.Count());
  FUZZ_CHECK(static_cast<int64_t>(index.size()) <= lines);
  for (size_t k = 0; k < index.size(); ++k) {
    FUZZ_CHECK(0 <= index[k].BlkStart);
    FUZZ_CHECK(index[k].BlkStart < index[k].BlkEnd);
    FUZZ_CHECK(index[k].BlkEnd < lines);
    if (k > 0) FUZZ_CHECK(index[k - 1].BlkEnd < index[k].BlkStart);
  }
  uint32_t wantMails = 0;
  FUZZ_CHECK(index == ReferenceIndex(want, &wantMails));
  FUZZ_CHECK(mails == wantMails);
  return 0;
}
