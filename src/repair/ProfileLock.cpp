// The walk from a mail file up through its folders, asking the platform whether one of them is
// a Thunderbird profile in use.
#include "repair/ProfileLock.h"

#include "os/FileSys.h"

namespace cm {

bool ProfileInUse(const std::filesystem::path& mailFile) {
  const TSysResult<std::filesystem::path> absolute = AbsolutePath(mailFile);
  if (!absolute.Ok()) return false;
  std::filesystem::path dir = absolute.Value.lexically_normal().parent_path();
  for (;;) {
    if (ProfileFolderLocked(dir)) return true;
    std::filesystem::path up = dir.parent_path();
    if (up == dir || up.empty()) return false;
    dir = up;
  }
}

}  // namespace cm
