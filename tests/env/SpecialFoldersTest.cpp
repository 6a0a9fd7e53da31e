// Folder look-ups and placeholder expansion against a controlled environment.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "TestEnv.h"
#include "env/PathPlaceholders.h"
#include "env/SpecialFolders.h"

namespace cm {
namespace {

using test::TEnvGuard;
using Vars = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Removes one trailing delimiter at most. Placeholders expand to folders without it, so expected
// texts built from ProgramFolder() or WindowsFolder() need the same form.
std::string Strip(std::string s) {
  if (!s.empty() && s.back() == kPathDelim) s.pop_back();
  return s;
}

// Env lists only the variables a case depends on, with nullopt to unset one; others keep the value
// of the process.
struct TFolderCase {
  const char* Name;
  Vars Env;
  int Csidl;
  std::string Expected;
};

TEST(SpecialFolderPath, BaseDirectoriesKeepTheShellForm) {
  // Results carry no trailing delimiter, however many the variable had. An empty or relative
  // variable counts as unset and the default below HOME is used. Joining must not double the
  // delimiter: HOME "/" gives /.local/share.
  const std::vector<TFolderCase> cases = {
      {"config from variable", {{"XDG_CONFIG_HOME", "/x/conf"}}, CSIDL_APPDATA, "/x/conf"},
      {"config loses trailing delimiters",
       {{"XDG_CONFIG_HOME", "/x/conf//"}},
       CSIDL_APPDATA,
       "/x/conf"},
      {"config default below home",
       {{"XDG_CONFIG_HOME", std::nullopt}, {"HOME", "/h/u"}},
       CSIDL_APPDATA,
       "/h/u/.config"},
      {"relative config variable is ignored",
       {{"XDG_CONFIG_HOME", "rel/conf"}, {"HOME", "/h/u/"}},
       CSIDL_APPDATA,
       "/h/u/.config"},
      {"data from variable", {{"XDG_DATA_HOME", "/x/data/"}}, CSIDL_LOCAL_APPDATA, "/x/data"},
      {"data default below home",
       {{"XDG_DATA_HOME", ""}, {"HOME", "/h/u"}},
       CSIDL_LOCAL_APPDATA,
       "/h/u/.local/share"},
      {"root home", {{"XDG_DATA_HOME", ""}, {"HOME", "/"}}, CSIDL_LOCAL_APPDATA, "/.local/share"},
      {"favourites have no equivalent", {}, CSIDL_FAVORITES, ""},
      {"program files have no equivalent", {}, CSIDL_PROGRAM_FILES, ""},
      {"common program files have no equivalent", {}, CSIDL_PROGRAM_FILES_COMMON, ""},
      {"unknown number", {}, 999, ""},
  };
  for (const auto& c : cases) {
    // A new guard for each case restores the variables before the next one starts.
    TEnvGuard env;
    for (const auto& [name, value] : c.Env) env.Set(name, value);
    EXPECT_EQ(SpecialFolderPath(c.Csidl), c.Expected) << c.Name;
  }
}

// GLib reads user-dirs.dirs once per process for the config folder it first saw, so each case
// runs in a fresh copy of this test program.
TEST(SpecialFolderPath, UserDirectoriesComeFromUserDirsFile) {
  // This style starts the program anew for the child instead of only forking, so the child does
  // not inherit folders GLib has already cached. The child runs this test from the top up to its
  // own case, and so writes the files again itself.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct TCase {
    const char* Name;
    const char* File;  // content of user-dirs.dirs; nullptr: no file
    int Csidl;
    const char* BelowHome;  // expected path below the home folder; nullptr: empty result
  };
  const TCase cases[] = {
      {"documents configured", "XDG_DOCUMENTS_DIR=\"$HOME/Docs/\"\n", CSIDL_PERSONAL, "/Docs"},
      {"documents not configured", "XDG_DESKTOP_DIR=\"$HOME/D\"\n", CSIDL_PERSONAL, nullptr},
      // xdg-user-dirs writes $HOME for a disabled folder; GLib hands it out as the home folder
      // and so do we, which gives the file dialog a sensible starting folder.
      {"documents set to home", "XDG_DOCUMENTS_DIR=\"$HOME/\"\n", CSIDL_PERSONAL, ""},
      {"desktop configured", "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n", CSIDL_DESKTOP,
       "/Schreibtisch"},
      {"desktop default", nullptr, CSIDL_DESKTOP, "/Desktop"},
  };
  const std::string home = ::testing::TempDir() + "cm-userdirs-home";
  for (const TCase& c : cases) {
    // Clears the file of the previous case; "desktop default" needs a home without any
    // user-dirs.dirs.
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home + "/.config");
    if (c.File) std::ofstream(home + "/.config/user-dirs.dirs") << c.File;
    EXPECT_EXIT(
        {
          setenv("HOME", home.c_str(), 1);
          unsetenv("XDG_CONFIG_HOME");
          std::string got = SpecialFolderPath(c.Csidl);
          std::string want = c.BelowHome ? home + c.BelowHome : "";
          if (got != want) {
            // The parent checks only the exit code. This text reaches the reader through the
            // captured error output that the failed test prints.
            fprintf(stderr, "got '%s' want '%s'\n", got.c_str(), want.c_str());
            std::exit(1);
          }
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "")
        << c.Name;
  }
  std::filesystem::remove_all(home);
}

TEST(ProgramFilesFolder, VariableFirstThenNoFolder) {
  TEnvGuard env;
  // The value comes back as it is, trailing delimiter included, unlike the folders from
  // SpecialFolderPath. An unset and an empty variable both give an empty result.
  env.Set("ProgramFiles(x86)", "/opt/x86/");
  env.Set("CommonProgramFiles(x86)", std::nullopt);
  env.Set("ProgramW6432", "");
  env.Set("CommonProgramW6432", "/opt/common64");
  EXPECT_EQ(ProgramFilesFolder(ProgramFilesKind::ProgramFiles), "");
  EXPECT_EQ(ProgramFilesFolder(ProgramFilesKind::ProgramFilesX86), "/opt/x86/");
  EXPECT_EQ(ProgramFilesFolder(ProgramFilesKind::CommonFilesX86), "");
  EXPECT_EQ(ProgramFilesFolder(ProgramFilesKind::ProgramFiles64), "");
  EXPECT_EQ(ProgramFilesFolder(ProgramFilesKind::CommonFiles64), "/opt/common64");
}

TEST(ProfileFolders, FallBacksAndUnexpandedReferences) {
  TEnvGuard env;
  env.Set("HOME", "/h/u");
  env.Set("ALLUSERSPROFILE", std::nullopt);
  env.Set("PUBLIC", std::nullopt);
  EXPECT_EQ(UserProfileFolder(), "/h/u");
  // An unset variable leaves its reference in the text, so callers can receive a string that is no
  // folder.
  EXPECT_EQ(AllUsersProfileFolder(), "%ALLUSERSPROFILE%");
  EXPECT_EQ(PublicFolder(), "%PUBLIC%");
  env.Set("HOME", std::nullopt);
  // The home folder differs from the two above: without HOME it falls back to the Windows folder
  // and leaves no reference.
  EXPECT_EQ(UserProfileFolder(), WindowsFolder());
  env.Set("HOME", std::string(1100, 'h'));  // would not fit the system's expansion buffer
  EXPECT_EQ(UserProfileFolder(), WindowsFolder());
  // A value that is too long is a separate case from an unset one. The all-users folder then
  // becomes the Windows folder, while the public folder becomes empty.
  env.Set("ALLUSERSPROFILE", std::string(1100, 'a'));
  EXPECT_EQ(AllUsersProfileFolder(), WindowsFolder());
  env.Set("PUBLIC", std::string(1100, 'p'));
  EXPECT_EQ(PublicFolder(), "");
}

TEST(ProgramFolder, IsTheExecutablesFolderWithDelimiter) {
  std::string folder = ProgramFolder();
  // Must stop the test here, because back() on an empty string is undefined.
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.back(), kPathDelim);
  // The two functions must agree: the folder, delimiter included, is the beginning of the full
  // program path.
  EXPECT_EQ(ProgramFilePath().substr(0, folder.size()), folder);
  EXPECT_TRUE(std::filesystem::is_regular_file(ProgramFilePath()));
}

TEST(Names, UserAndComputerAreKnown) {
  EXPECT_FALSE(CurrentUserName().empty());
  EXPECT_FALSE(LocalComputerName().empty());
  // The name is a single host label, without a domain part.
  EXPECT_EQ(LocalComputerName().find('.'), std::string::npos);
  EXPECT_TRUE(IsNT4OrLater());
}

// Env is laid over the common base values of the test, so a case lists only what it changes.
struct TExpandCase {
  const char* Name;
  Vars Env;
  std::string Input;
  std::string Expected;
};

TEST(ExpandPathPlaceholders, Table) {
  // These three depend on the machine and are asked from the same functions that the expansion is
  // expected to agree with.
  const std::string prog = Strip(ProgramFolder());
  const std::string user = CurrentUserName();
  const std::string computer = LocalComputerName();
  // Some values end with a delimiter and some do not; the expansion drops it either way, so
  // "/pf64/" and "/cf64" appear as /pf64 and /cf64.
  const Vars base = {{"XDG_CONFIG_HOME", "/c/roam/"},
                     {"XDG_DATA_HOME", "/c/local"},
                     {"HOME", "/h/u/"},
                     {"ALLUSERSPROFILE", "/srv/all/"},
                     {"PUBLIC", "/srv/pub"},
                     {"ProgramW6432", "/pf64/"},
                     {"CommonProgramW6432", "/cf64"},
                     {"ProgramFiles(x86)", "/pf86"},
                     {"CommonProgramFiles(x86)", "/cf86/"}};
  // Names match in any case, and unknown ones stay as typed. %user% and %computer% vanish, while
  // favourites and progfiles give nothing because they have no folder here. An unset
  // %allusersprofile% yields its own name in capitals; a search that began again at that spot
  // would find it without end. In the last row %profile% first gives /h/%public%, then a later row
  // turns that into /h//srv/pub, and the double delimiter stays.
  const std::vector<TExpandCase> cases = {
      {"empty stays empty", {}, "", ""},
      {"lower case", {}, "%appdata%/x", "/c/roam/x"},
      {"capitals", {}, "%APPDATA%/x", "/c/roam/x"},
      {"mixed case", {}, "%AppData%/x", "/c/roam/x"},
      {"twice", {}, "%appdata%;%APPDATA%", "/c/roam;/c/roam"},
      {"program folder gives one delimiter", {}, "%progpath%/cfg", prog + "/cfg"},
      {"user and computer removed", {}, "a%user%b%COMPUTER%c", "abc"},
      {"names inserted", {}, "%username%@%ComputerName%", user + "@" + computer},
      {"programdata equals allusersprofile",
       {},
       "%programdata%|%allusersprofile%",
       "/srv/all|/srv/all"},
      {"public unset stays in capitals", {{"PUBLIC", std::nullopt}}, "%public%/x", "%PUBLIC%/x"},
      {"unexpanded reference is not searched again",
       {{"ALLUSERSPROFILE", std::nullopt}},
       "%allusersprofile%",
       "%ALLUSERSPROFILE%"},
      {"profile from home", {}, "%profile%/x", "/h/u/x"},
      {"profile without home",
       {{"HOME", std::nullopt}},
       "%profile%/x",
       Strip(WindowsFolder()) + "/x"},
      {"unknown names untouched", {}, "%temp%/%foo%/%", "%temp%/%foo%/%"},
      {"local app data", {}, "%LOCALAPPDATA%", "/c/local"},
      {"apppath", {}, "%apppath%", "/c/roam"},
      {"favourites empty", {}, "%favorites%/f", "/f"},
      {"progfiles empty", {}, "%progfiles%/f", "/f"},
      {"program files 64", {}, "%programfiles%|%commonprogramfiles%", "/pf64|/cf64"},
      {"program files x86", {}, "%programfiles(x86)%|%commonprogramfiles(x86)%", "/pf86|/cf86"},
      // A value of the first table is still searched by the rows of the second one.
      {"later rows see earlier values", {{"HOME", "/h/%public%"}}, "%profile%", "/h//srv/pub"},
  };
  for (const auto& c : cases) {
    TEnvGuard env;
    // Base values come first so that the case can override them. The guard remembers a variable
    // only the first time it is set, so setting it twice still restores the value from before the
    // test.
    for (const auto& [name, value] : base) env.Set(name, value);
    for (const auto& [name, value] : c.Env) env.Set(name, value);
    EXPECT_EQ(ExpandPathPlaceholders(c.Input), c.Expected) << c.Name;
  }
}

}  // namespace
}  // namespace cm
