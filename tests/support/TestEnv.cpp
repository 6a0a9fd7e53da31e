// The environment helpers that need the program's own idea of its temporary folder.
#include "TestEnv.h"

#include <filesystem>

#include "env/SpecialFolders.h"

namespace cm::test {

std::string PathWithFirst(const std::string& dir) {
  const char* path = std::getenv("PATH");
  return path ? dir + ":" + path : dir;
}

TPrivateTemp::TPrivateTemp(const std::string& dir) {
  std::filesystem::create_directories(dir);
  Guard.Set("TMPDIR", dir);
  Guard.Set("XDG_RUNTIME_DIR", std::nullopt);
}

std::vector<std::string> TPrivateTemp::Leftovers() const {
  std::vector<std::string> out;
  std::string dir = TempFolder();
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec))
    out.push_back(e.path().string());
  return out;
}

}  // namespace cm::test
