// Where Thunderbird keeps profiles.ini on Linux: its own folder in the home folder, and those
// of its Flatpak and Snap packages, which each have a home of their own.
#include "env/SpecialFolders.h"
#include "os/FileSys.h"
#include "repair/ThunderbirdProfiles.h"

namespace cm {

std::vector<std::filesystem::path> ProfileIniFolders() {
  const std::string home = UserProfileFolder();
  if (home.empty()) return {};
  const std::filesystem::path h = PathFromUtf8(home);
  return {h / ".thunderbird", h / ".var/app/org.mozilla.Thunderbird/.thunderbird",
          h / "snap/thunderbird/common/.thunderbird"};
}

}  // namespace cm
