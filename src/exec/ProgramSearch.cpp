#include "exec/ProgramSearch.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>

#include "env/SpecialFolders.h"

#ifdef _WIN32
#include <windows.h>

#include "os/WinText.h"
#else
#include <unistd.h>
#endif

namespace cm {
namespace {

#ifdef _WIN32
constexpr char kListDelim = ';';
constexpr std::string_view kDefaultPath;
#else
constexpr char kListDelim = ':';
constexpr std::string_view kDefaultPath = "/bin:/usr/bin";
#endif

// The file name a bare program name is started as.
std::string ProgramFile(const std::string& name) {
#ifdef _WIN32
  // CreateProcess adds ".exe" to a name without an extension, and only then.
  if (std::filesystem::path(name).extension().empty()) return name + ".exe";
#endif
  return name;
}

// Joins a PATH entry and a file name; empty when the entry names no folder to search.
std::string InFolder(std::string_view dir, const std::string& file) {
#ifdef _WIN32
  // Entries may be quoted (a folder with a ';'); an empty one is no folder at all.
  if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"')
    dir = dir.substr(1, dir.size() - 2);
  if (dir.empty()) return {};
  const bool delimited = dir.back() == '\\' || dir.back() == '/';
  return std::string(dir) + (delimited ? "" : "\\") + file;
#else
  if (dir.empty()) return file;  // the working folder, as posix_spawnp takes it
  return std::string(dir) + (dir.back() == '/' ? "" : "/") + file;
#endif
}

// The PATH as the system keeps it for this process: on Windows the C runtime's copy lags behind
// SetEnvironmentVariableW, and it is the system's that a child inherits. nullopt when unset.
std::optional<std::string> PathVariable() {
#ifdef _WIN32
  std::wstring value(GetEnvironmentVariableW(L"PATH", nullptr, 0), L'\0');
  if (value.empty()) return std::nullopt;
  value.resize(GetEnvironmentVariableW(L"PATH", value.data(), static_cast<DWORD>(value.size())));
  return Narrow(value);
#else
  const char* value = std::getenv("PATH");
  return value ? std::optional<std::string>(value) : std::nullopt;
#endif
}

bool Runnable(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
#ifdef _WIN32
  return true;
#else
  return access(path.c_str(), X_OK) == 0;
#endif
}

}  // namespace

std::string OwnGnupgFolder() {
  const std::string folder = ProgramFolder();
  if (folder.empty()) return {};
  return folder + "gnupg" + kPathDelim + "bin" + kPathDelim;
}

std::vector<std::string> ProgramCandidates(const std::string& name) {
  const std::string file = ProgramFile(name);
  const std::optional<std::string> path = PathVariable();
  const std::string_view dirs = path ? std::string_view(*path) : kDefaultPath;
  std::vector<std::string> out;
  for (size_t from = 0; from <= dirs.size();) {
    const size_t end = std::min(dirs.find(kListDelim, from), dirs.size());
    std::string candidate = InFolder(dirs.substr(from, end - from), file);
    if (!candidate.empty()) out.push_back(std::move(candidate));
    from = end + 1;
  }
  const std::string own = OwnGnupgFolder();
  if (!own.empty()) out.push_back(own + file);
  return out;
}

TFoundProgram FindProgram(const std::string& name) {
  const std::vector<std::string> candidates = ProgramCandidates(name);
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (!Runnable(candidates[i])) continue;
    const bool own = i + 1 == candidates.size() && !OwnGnupgFolder().empty();
    return {candidates[i], own};
  }
  return {};
}

}  // namespace cm
