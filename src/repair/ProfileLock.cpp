// The walk from a mail file up through its folders, asking the platform whether one of them is
// a Thunderbird profile in use.
#include "repair/ProfileLock.h"

namespace cm {

bool ProfileInUse(const std::filesystem::path& mailFile) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::absolute(mailFile, ec).lexically_normal();
  if (ec) return false;
  dir = dir.parent_path();
  for (;;) {
    if (ProfileFolderLocked(dir)) return true;
    std::filesystem::path up = dir.parent_path();
    if (up == dir || up.empty()) return false;
    dir = up;
  }
}

}  // namespace cm
