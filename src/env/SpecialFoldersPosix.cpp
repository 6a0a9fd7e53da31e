// POSIX look-ups of folders and names: XDG directories, the environment, passwd and the host name.
// Every call asks the system again; results keep the forms of the Windows build (no trailing
// delimiter on folders except the root, empty text when there is no equivalent).
#include <glib.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "env/SpecialFolders.h"

namespace cm {
namespace {

// The Windows expansion buffer holds 1024 UTF-16 units with the terminating zero; a longer
// result counts as a failed expansion there, and here too.
constexpr size_t kExpandBufferChars = 1024;

size_t CodePointCount(const std::string& text) {
  size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

std::string Env(const char* name) { return EnvironmentValue(name); }

// Removes trailing delimiters so that a folder looks as the shell would give it.
std::string WithoutTrailingDelims(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// What the passwd entry of the effective user says; both empty when there is no entry.
struct TAccount {
  std::string Home, Name;
};

TAccount OwnAccount() {
  struct passwd pw {};
  struct passwd* result = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &result) != 0 || !result) return {};
  return {result->pw_dir ? result->pw_dir : "", result->pw_name ? result->pw_name : ""};
}

// The home folder as the XDG base-directory rules use it: $HOME, else the passwd entry.
std::string HomeForXdg() {
  std::string home = Env("HOME");
  return home.empty() ? OwnAccount().Home : home;
}

// An XDG base directory: the variable when it holds an absolute path, else $HOME/<fallback>.
std::string XdgBaseDir(const char* variable, const char* fallback) {
  std::string dir = Env(variable);
  if (!dir.empty() && dir.front() == '/') return WithoutTrailingDelims(dir);
  std::string home = HomeForXdg();
  if (home.empty()) return {};
  return WithoutTrailingDelims(home) + (home == "/" ? "" : "/") + fallback;
}

// An XDG user directory through GLib, re-read on every call (GLib caches it otherwise).
std::string XdgUserDir(GUserDirectory which) {
  g_reload_user_special_dirs_cache();
  const gchar* dir = g_get_user_special_dir(which);
  return dir ? WithoutTrailingDelims(dir) : std::string();
}

// Expands "%NAME%" as the system's environment-string expansion does: the value when set, else
// the reference itself. Returns false when the result would not fit the Windows buffer.
bool ExpandVariable(const char* name, std::string* out) {
  const char* v = std::getenv(name);
  *out = v ? std::string(v) : "%" + std::string(name) + "%";
  return CodePointCount(*out) < kExpandBufferChars;
}

}  // namespace

std::string SpecialFolderPath(int csidl) {
  switch (csidl) {
    case CSIDL_DESKTOP:
      return XdgUserDir(G_USER_DIRECTORY_DESKTOP);
    case CSIDL_PERSONAL:
      return XdgUserDir(G_USER_DIRECTORY_DOCUMENTS);
    case CSIDL_APPDATA:
      return XdgBaseDir("XDG_CONFIG_HOME", ".config");
    case CSIDL_LOCAL_APPDATA:
      return XdgBaseDir("XDG_DATA_HOME", ".local/share");
    default:
      // Favourites and the program-files folders have no POSIX equivalent.
      return {};
  }
}

std::string EnvironmentValue(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::string(v) : std::string();
}

// There is no Windows folder on POSIX.
std::string WindowsFolder() { return {}; }

std::string CurrentUserName() {
  std::string name = OwnAccount().Name;
  return CodePointCount(name) < kExpandBufferChars ? name : std::string();
}

std::string LocalComputerName() {
  char buf[kExpandBufferChars + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  std::string name = buf;
  // The NetBIOS name is the host's short name, without the domain.
  return name.substr(0, name.find('.'));
}

std::string UserProfileFolder() {
  // As on Windows: the variable as set; the Windows folder when it is unset or too long.
  const char* v = std::getenv("HOME");
  if (!v || !*v) return WindowsFolder();
  std::string home = v;
  if (CodePointCount(home) >= kExpandBufferChars || home.front() == '%') return WindowsFolder();
  return home;
}

std::string AllUsersProfileFolder() {
  std::string value;
  return ExpandVariable("ALLUSERSPROFILE", &value) ? value : WindowsFolder();
}

std::string PublicFolder() {
  std::string value;
  return ExpandVariable("PUBLIC", &value) ? value : std::string();
}

bool IsNT4OrLater() { return true; }

std::string ProgramFilePath() {
  std::vector<char> buf(4096);
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return {};
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

std::string ProgramFolder() {
  std::string file = ProgramFilePath();
  size_t slash = file.rfind('/');
  return slash == std::string::npos ? std::string() : file.substr(0, slash + 1);
}

}  // namespace cm
