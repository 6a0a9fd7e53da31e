// Where Thunderbird keeps profiles.ini on Windows: its folder in the user's roaming AppData.
#include "env/SpecialFolders.h"
#include "os/FileSys.h"
#include "repair/ThunderbirdProfiles.h"

namespace cm {

std::vector<std::filesystem::path> ProfileIniFolders() {
  const std::string appData = SpecialFolderPath(CSIDL_APPDATA);
  if (appData.empty()) return {};
  return {PathFromUtf8(appData) / "Thunderbird"};
}

}  // namespace cm
