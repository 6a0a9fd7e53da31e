// Folder placeholders: two ordered tables, processed one after the other.
#include "env/PathPlaceholders.h"

#include <cctype>
#include <string_view>

#include "env/SpecialFolders.h"

namespace cm {
namespace {

// One trailing delimiter goes, so that "%progpath%\sub" leaves exactly one between the parts.
std::string Stripped(std::string folder) {
  if (!folder.empty() && folder.back() == kPathDelim) folder.pop_back();
  return folder;
}

struct TPlaceholder {
  std::string_view Name;  // lower case, with its percent signs
  std::string (*Value)();
};

const TPlaceholder kFirstTable[] = {
    {"%perspath%", [] { return Stripped(SpecialFolderPath(CSIDL_PERSONAL)); }},
    {"%apppath%", [] { return Stripped(SpecialFolderPath(CSIDL_APPDATA)); }},
    {"%profile%", [] { return Stripped(UserProfileFolder()); }},
    {"%desktop%", [] { return Stripped(SpecialFolderPath(CSIDL_DESKTOP)); }},
    {"%favorites%", [] { return Stripped(SpecialFolderPath(CSIDL_FAVORITES)); }},
    {"%progfiles%", [] { return Stripped(ProgramFilesFolder(ProgramFilesKind::ProgramFiles)); }},
    {"%progpath%", [] { return Stripped(ProgramFolder()); }},
    {"%username%", [] { return CurrentUserName(); }},
    {"%computername%", [] { return LocalComputerName(); }},
    {"%user%", [] { return std::string(); }},
    {"%computer%", [] { return std::string(); }},
};

const TPlaceholder kSecondTable[] = {
    {"%appdata%", [] { return Stripped(SpecialFolderPath(CSIDL_APPDATA)); }},
    {"%localappdata%", [] { return Stripped(SpecialFolderPath(CSIDL_LOCAL_APPDATA)); }},
    {"%allusersprofile%", [] { return Stripped(AllUsersProfileFolder()); }},
    {"%public%", [] { return Stripped(PublicFolder()); }},
    {"%programfiles%",
     [] { return Stripped(ProgramFilesFolder(ProgramFilesKind::ProgramFiles64)); }},
    {"%commonprogramfiles%",
     [] { return Stripped(ProgramFilesFolder(ProgramFilesKind::CommonFiles64)); }},
    {"%programfiles(x86)%",
     [] { return Stripped(ProgramFilesFolder(ProgramFilesKind::ProgramFilesX86)); }},
    {"%commonprogramfiles(x86)%",
     [] { return Stripped(ProgramFilesFolder(ProgramFilesKind::CommonFilesX86)); }},
    {"%programdata%", [] { return Stripped(AllUsersProfileFolder()); }},
};

// Finds a lower-case needle in text from pos on, ignoring the case of text's ASCII letters.
size_t FindNoCase(std::string_view text, std::string_view needle, size_t pos) {
  for (; pos + needle.size() <= text.size(); ++pos) {
    size_t i = 0;
    while (i < needle.size() &&
           std::tolower(static_cast<unsigned char>(text[pos + i])) == needle[i])
      ++i;
    if (i == needle.size()) return pos;
  }
  return std::string_view::npos;
}

// Replaces every occurrence in one left-to-right pass, so an inserted value is never searched.
void ReplaceRow(std::string& text, const TPlaceholder& row) {
  size_t hit = FindNoCase(text, row.Name, 0);
  if (hit == std::string_view::npos) return;
  const std::string value = row.Value();
  std::string out;
  size_t from = 0;
  for (; hit != std::string_view::npos; hit = FindNoCase(text, row.Name, from)) {
    out.append(text, from, hit - from).append(value);
    from = hit + row.Name.size();
  }
  out.append(text, from, std::string::npos);
  text = std::move(out);
}

}  // namespace

std::string ExpandPathPlaceholders(std::string path) {
  if (path.empty()) return path;
  for (const TPlaceholder& row : kFirstTable) ReplaceRow(path, row);
  for (const TPlaceholder& row : kSecondTable) ReplaceRow(path, row);
  return path;
}

}  // namespace cm
