// Text helpers of the tests, portable (the Windows window tests use them too): lines joined and
// split, and the armoured sections of a mail file's text.
#pragma once

#include <string>
#include <vector>

namespace cm::test {

// Returns the lines of text joined with CR LF, each line ending in CR LF.
std::string CrLf(const std::vector<std::string>& lines);
// Splits armour or mail bytes at CR LF / LF into lines.
std::vector<std::string> SplitLines(const std::string& bytes);
// Returns the armoured sections of a mail file's text, BEGIN to END line, bytes as they are.
std::vector<std::string> Sections(const std::string& text);
// Returns the armoured sections of a text with each line ending in LF, as gpg reads them.
std::vector<std::string> LfSections(const std::string& text);

}  // namespace cm::test
