// The tests' text helpers: plain string work, no system calls.
#include "TestText.h"

#include <sstream>

namespace cm::test {

std::string CrLf(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\r\n";
  return s;
}

std::vector<std::string> SplitLines(const std::string& bytes) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t lf = bytes.find('\n', pos);
    size_t end = lf == std::string::npos ? bytes.size() : lf;
    // A CR is cut only in front of an LF: "a\r\nb\r" gives "a" and "b\r". A final LF adds no empty
    // line, because the loop ends once pos reaches the size.
    size_t cut = (end > pos && lf != std::string::npos && bytes[end - 1] == '\r') ? end - 1 : end;
    out.push_back(bytes.substr(pos, cut - pos));
    if (lf == std::string::npos) break;
    pos = lf + 1;
  }
  return out;
}

std::vector<std::string> Sections(const std::string& text) {
  std::vector<std::string> out;
  for (size_t at = 0; (at = text.find("-----BEGIN PGP MESSAGE-----", at)) != std::string::npos;) {
    const size_t end = text.find("-----END PGP MESSAGE-----", at);
    // 25 is the length of the END line's text, so the section stops right after its last dash,
    // without the line end.
    out.push_back(text.substr(at, end + 25 - at));
    at = end;
  }
  return out;
}

std::vector<std::string> LfSections(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  bool inside = false;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // rfind with position 0 tests for a prefix. A new BEGIN line discards a section still open,
    // and one without its END line is not returned.
    if (line.rfind("-----BEGIN PGP MESSAGE-----", 0) == 0) inside = true, cur.clear();
    if (inside) cur += line + "\n";
    if (inside && line.rfind("-----END PGP MESSAGE-----", 0) == 0) {
      out.push_back(cur);
      inside = false;
    }
  }
  return out;
}

}  // namespace cm::test
