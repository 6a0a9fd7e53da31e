// The reading of Thunderbird's profiles.ini and installs.ini, the same on every platform.
// Thunderbird writes both as UTF-8 with "/" in paths wherever it runs, so they are parsed here
// from their bytes rather than through the system's INI service, which reads them in the ANSI
// code page on Windows.
#include "repair/ThunderbirdProfiles.h"

#include <new>
#include <system_error>
#include <utility>

#include "env/Translate.h"
#include "env/UserError.h"
#include "env/UserFiles.h"
#include "os/FileSys.h"

namespace cm {
namespace {

namespace fs = std::filesystem;

struct TIniSection {
  std::string Name;
  std::vector<std::pair<std::string, std::string>> Keys;
};

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool StartsWithNoCase(std::string_view s, std::string_view start) {
  return s.size() >= start.size() && EqualNoCase(s.substr(0, start.size()), start);
}

std::string_view Trimmed(std::string_view s) {
  const size_t first = s.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

// Splits an INI text into its sections. Keys before the first section, and below a header that
// does not close, belong to no section and are dropped, as Thunderbird drops them.
std::vector<TIniSection> ParseIni(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::vector<TIniSection> sections;
  bool inSection = false;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = Trimmed(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      const size_t close = line.find(']');
      inSection = close != std::string_view::npos;
      if (inSection) sections.push_back({std::string(Trimmed(line.substr(1, close - 1))), {}});
      continue;
    }
    const size_t eq = line.find('=');
    if (!inSection || eq == std::string_view::npos || eq == 0) continue;
    sections.back().Keys.emplace_back(Trimmed(line.substr(0, eq)), Trimmed(line.substr(eq + 1)));
  }
  return sections;
}

// The first value of key in the section; nullopt when the section has no such key.
std::optional<std::string> Value(const TIniSection& section, std::string_view key) {
  for (const auto& [name, value] : section.Keys)
    if (EqualNoCase(name, key)) return value;
  return std::nullopt;
}

// A Path= or Default= value as a folder. IsRelative=1 is written exactly for paths below the
// ini's folder, so the path's own form says the same; "..", links and absolute paths stay as
// the user's file has them.
fs::path FolderOf(const fs::path& iniFolder, const std::string& text) {
  fs::path path = PathFromUtf8(text);
  path.make_preferred();
  return path.is_absolute() ? path : iniFolder / path;
}

bool IsFolder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// The bytes of an ini file; empty when it is missing or cannot be read.
std::string IniText(const fs::path& file) {
  if (!FileExists(file)) return {};
  try {
    return std::string(ReadWholeFileBuffer(file).View());
  } catch (const TUserError&) {
  } catch (const std::bad_alloc&) {
  }
  return {};
}

// The index of the profile an [Install...] section names as its default; -1 when none does.
int InstallDefault(const std::vector<TIniSection>& sections, const fs::path& iniFolder,
                   const std::vector<TThunderbirdProfile>& profiles) {
  for (const TIniSection& section : sections) {
    if (!StartsWithNoCase(section.Name, "Install")) continue;
    const std::optional<std::string> path = Value(section, "Default");
    if (!path || path->empty()) continue;
    const fs::path folder = FolderOf(iniFolder, *path).lexically_normal();
    for (size_t i = 0; i < profiles.size(); ++i)
      if (profiles[i].Folder.lexically_normal() == folder) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

std::vector<TThunderbirdProfile> ProfilesFromIniTexts(std::string_view profilesIni,
                                                      std::string_view installsIni,
                                                      const fs::path& iniFolder) {
  const std::vector<TIniSection> sections = ParseIni(profilesIni);
  std::vector<TThunderbirdProfile> profiles;
  int markedDefault = -1;
  for (const TIniSection& section : sections) {
    if (!StartsWithNoCase(section.Name, "Profile")) continue;
    const std::optional<std::string> path = Value(section, "Path");
    if (!path || path->empty()) continue;
    TThunderbirdProfile p;
    p.Name = Value(section, "Name").value_or("");
    p.Folder = FolderOf(iniFolder, *path);
    p.IniFile = iniFolder / "profiles.ini";
    p.Exists = IsFolder(p.Folder);
    if (markedDefault < 0 && Value(section, "Default") == "1")
      markedDefault = static_cast<int>(profiles.size());
    profiles.push_back(std::move(p));
  }
  // Since dedicated profiles per installation, an installation's own default wins over the old
  // Default=1; installs.ini keeps a copy of those sections for older versions.
  int chosen = InstallDefault(sections, iniFolder, profiles);
  if (chosen < 0) chosen = InstallDefault(ParseIni(installsIni), iniFolder, profiles);
  if (chosen < 0) chosen = markedDefault;
  // Thunderbird starts with a profile listed alone without asking.
  if (chosen < 0 && profiles.size() == 1) chosen = 0;
  if (chosen >= 0) profiles[static_cast<size_t>(chosen)].IsDefault = true;
  return profiles;
}

std::vector<TThunderbirdProfile> ProfilesInFolder(const fs::path& iniFolder) {
  const std::string profilesIni = IniText(iniFolder / "profiles.ini");
  if (profilesIni.empty()) return {};
  return ProfilesFromIniTexts(profilesIni, IniText(iniFolder / "installs.ini"), iniFolder);
}

std::vector<TThunderbirdProfile> FindThunderbirdProfiles() {
  std::vector<TThunderbirdProfile> all;
  bool haveDefault = false;
  for (const fs::path& folder : ProfileIniFolders()) {
    for (TThunderbirdProfile& p : ProfilesInFolder(folder)) {
      if (haveDefault) p.IsDefault = false;
      all.push_back(std::move(p));
    }
    haveDefault = haveDefault || DefaultProfile(all).has_value();
  }
  return all;
}

std::optional<TThunderbirdProfile> DefaultProfile(
    const std::vector<TThunderbirdProfile>& profiles) {
  for (const TThunderbirdProfile& p : profiles)
    if (p.IsDefault) return p;
  return std::nullopt;
}

std::optional<TThunderbirdProfile> DefaultProfile() {
  return DefaultProfile(FindThunderbirdProfiles());
}

std::string NoProfileFoundText() {
  std::string files;
  for (const fs::path& folder : ProfileIniFolders())
    files += (files.empty() ? "" : ", ") + PathText(folder / "profiles.ini");
  if (files.empty()) return Tr("No Thunderbird profile was found: the home folder is not known.");
  return TrFormat("No Thunderbird profile was found; looked for %s.", files.c_str());
}

}  // namespace cm
