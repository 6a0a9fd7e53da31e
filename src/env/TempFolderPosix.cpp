// POSIX temporary folder of the user: a private folder under XDG_RUNTIME_DIR or TMPDIR.
#include <string>
#include <string_view>

#include "env/SpecialFolders.h"
#include "os/SysCallsPosix.h"

namespace cm {
namespace {

// Creates dir 0700 unless it exists; returns true when it is then a real folder (not a link)
// that this user owns and nobody else can enter.
bool UsablePrivateFolder(const std::string& dir) {
  if (sys::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st;
  if (sys::lstat(dir.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  if ((st.st_mode & 077) != 0 && sys::chmod(dir.c_str(), 0700) != 0) return false;
  return sys::access(dir.c_str(), W_OK | X_OK) == 0;
}

std::string Folder(const char* base, const std::string& name) {
  std::string dir = base;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir != "/") dir += '/';
  return dir + name;
}

}  // namespace

std::string TempFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') {
    struct stat st;
    if (sys::stat(runtime, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) {
      std::string dir = Folder(runtime, "cryptmend");
      if (UsablePrivateFolder(dir)) return dir + '/';
    }
  }
  const char* tmp = std::getenv("TMPDIR");
  if (!tmp || tmp[0] != '/') tmp = "/tmp";
  std::string dir = Folder(tmp, "cryptmend-" + std::to_string(::geteuid()));
  if (UsablePrivateFolder(dir)) return dir + '/';
  return {};
}

std::string SystemTempFolder() {
  const char* tmp = std::getenv("TMPDIR");
  if (!tmp || tmp[0] != '/' || std::string_view(tmp).find('"') != std::string_view::npos)
    tmp = "/tmp";
  std::string dir = Folder(tmp, "");
  return dir.back() == '/' ? dir : dir + '/';
}

}  // namespace cm
