// Finds the user's Thunderbird profiles through the profiles.ini (and installs.ini) of each
// place where Thunderbird keeps them, so that nobody has to know where a profile folder is.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cm {

struct TThunderbirdProfile {
  std::string Name;               // Name= of its [ProfileN] section, as written
  std::filesystem::path Folder;   // the profile folder, relative paths resolved
  bool IsDefault = false;         // the profile Thunderbird starts with
  std::filesystem::path IniFile;  // the profiles.ini that lists it
  bool Exists = false;            // whether Folder is a folder (links followed)
};

// Returns the folders that may hold Thunderbird's profiles.ini, in the order they are searched.
// POSIX: ~/.thunderbird, then those of the Flatpak and the Snap package; Windows:
// %APPDATA%\Thunderbird. Empty when the home folder is not known.
std::vector<std::filesystem::path> ProfileIniFolders();

// Returns the profiles that the texts of profiles.ini and installs.ini of iniFolder list, in
// the order of their sections. A Path that is not absolute lies below iniFolder ("/" separates
// its parts on every platform). The default is the profile that the first [Install...] section
// (profiles.ini's, then installs.ini's) names with Default=, else the first with Default=1, else
// a profile listed alone; at most one is the default. Lines that are no section, key or comment
// are skipped; a section header that does not close ignores the keys below it.
std::vector<TThunderbirdProfile> ProfilesFromIniTexts(std::string_view profilesIni,
                                                      std::string_view installsIni,
                                                      const std::filesystem::path& iniFolder);

// Reads profiles.ini and installs.ini of iniFolder (as ProfilesFromIniTexts). Never throws: a
// missing or unreadable profiles.ini lists nothing, a missing installs.ini is left out.
std::vector<TThunderbirdProfile> ProfilesInFolder(const std::filesystem::path& iniFolder);

// Returns the profiles of every folder of ProfileIniFolders(), in that order. At most one is the
// default: that of the first folder which has one. Never throws.
std::vector<TThunderbirdProfile> FindThunderbirdProfiles();

// Returns the default profile among profiles; nullopt when none is marked.
std::optional<TThunderbirdProfile> DefaultProfile(const std::vector<TThunderbirdProfile>& profiles);

// Returns the default profile of FindThunderbirdProfiles(); nullopt when there is none.
std::optional<TThunderbirdProfile> DefaultProfile();

// Returns the translated text that says no Thunderbird profile was found, naming the
// profiles.ini files looked for.
std::string NoProfileFoundText();

}  // namespace cm
