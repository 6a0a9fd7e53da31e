// Path joining, the file names Windows refuses, and the case-blind comparison of names.
#include "env/PathNames.h"

#include "env/SpecialFolders.h"

namespace cm {
namespace {

// Joins paths and judges names by text alone, without touching the disk. IsRefusedFileName checks
// the bytes and the ending first, then passes the part before the first dot to IsDeviceName, which
// relies on EqualsNoCase.
bool IsDeviceName(std::string_view stem) {
  static constexpr std::string_view kPlain[] = {"CON", "PRN", "AUX", "NUL"};
  for (std::string_view d : kPlain)
    if (EqualsNoCase(stem, d)) return true;
  if (stem.size() == 4 && stem[3] >= '1' && stem[3] <= '9')
    return EqualsNoCase(stem.substr(0, 3), "COM") || EqualsNoCase(stem.substr(0, 3), "LPT");
  return false;
}

}  // namespace

std::string JoinPath(const std::string& folder, const std::string& name) {
  if (name.empty()) return folder;
  if (folder.empty()) return name;
  if (folder.back() == kPathDelim) return folder + name;
  return folder + kPathDelim + name;
}

bool IsRefusedFileName(const std::string& name) {
  if (name.empty()) return true;
  // Reading bytes as unsigned keeps UTF-8 bytes from 0x80 up out of the control range.
  for (unsigned char c : name) {
    if (c < 32 || c == 0x7F) return true;
    if (std::string_view("<>:\"/\\|?*").find(static_cast<char>(c)) != std::string_view::npos)
      return true;
  }
  if (name.back() == '.' || name.back() == ' ') return true;
  // Cuts at the first dot, then drops blanks: "nul.tar.gz" and "NUL .txt" both leave a device
  // name.
  std::string_view stem = std::string_view(name).substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  return IsDeviceName(stem);
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Adding 32 turns 'A' (65) into 'a' (97); other bytes must match exactly, whatever the locale.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace cm
