// Folders and names the system supplies; POSIX and Win32 implementations keep the same forms.
#pragma once

#include <string>

namespace cm {

// CSIDL numbers the program uses.
enum : int {
  CSIDL_DESKTOP = 0,
  CSIDL_PERSONAL = 5,
  CSIDL_FAVORITES = 6,
  CSIDL_APPDATA = 26,
  CSIDL_LOCAL_APPDATA = 28,
  CSIDL_PROGRAM_FILES = 38,
  CSIDL_PROGRAM_FILES_COMMON = 43,
};

// Returns the path of a shell special folder without a trailing delimiter (except a root);
// empty when there is none. On POSIX: XDG user and base directories.
std::string SpecialFolderPath(int csidl);

// Returns the private temporary folder of the user, ending with a delimiter; empty on failure.
// POSIX: $XDG_RUNTIME_DIR/cryptmend/ when usable, else ${TMPDIR:-/tmp}/cryptmend-<uid>/,
// created 0700 and checked to be ours and not a link.
std::string TempFolder();

// Returns the system's shared temporary folder, ending with a delimiter, in which a fresh
// private folder with an unpredictable name can be made when TempFolder() is unusable (taken by
// another user, or a path that cannot be quoted on a command line). POSIX: $TMPDIR when it is
// absolute and holds no double quote, else /tmp/.
std::string SystemTempFolder();

enum class ProgramFilesKind {
  ProgramFiles,
  ProgramFilesX86,
  CommonFilesX86,
  ProgramFiles64,
  CommonFiles64
};

// Returns the kind's environment variable when set and not empty, unchanged; otherwise
// SpecialFolderPath of CSIDL 38 or 43 (empty on POSIX).
std::string ProgramFilesFolder(ProgramFilesKind kind);
// Returns the value of an environment variable (UTF-8 name and value); empty when unset.
std::string EnvironmentValue(const std::string& name);
// Returns the Windows folder without a trailing delimiter; empty when unknown (always on POSIX).
std::string WindowsFolder();
// Returns the logon name of the current user; empty when unknown.
std::string CurrentUserName();
// Returns the computer's short (NetBIOS) name; empty when unknown.
std::string LocalComputerName();
// Returns %USERPROFILE% ($HOME on POSIX) as set; WindowsFolder when unset or too long.
std::string UserProfileFolder();
// Returns %ALLUSERSPROFILE% expanded; the unexpanded "%ALLUSERSPROFILE%" when unset;
// WindowsFolder when the expansion fails.
std::string AllUsersProfileFolder();
// Returns %PUBLIC% expanded; "%PUBLIC%" when unset; empty when the expansion fails.
std::string PublicFolder();
// Returns true on an NT-family system of version 4 or later (always on POSIX). Every system
// the program runs on is one, so the folder look-ups do not ask.
bool IsNT4OrLater();
// Returns the full path of the program's executable file; empty when the system cannot say.
std::string ProgramFilePath();
// Returns the folder of the program's executable, with a trailing delimiter; empty when unknown.
std::string ProgramFolder();

// The path delimiter of the platform: '\\' on Windows, '/' on POSIX.
// kPathColonIsDrive: whether a colon in a path marks a drive (Windows) or is a plain character.
#ifdef _WIN32
inline constexpr char kPathDelim = '\\';
inline constexpr bool kPathColonIsDrive = true;
#else
inline constexpr char kPathDelim = '/';
inline constexpr bool kPathColonIsDrive = false;
#endif

}  // namespace cm
