// Folder look-ups, placeholders, the UI language and INI reads on Windows: the forms of the
// results (trailing delimiters, empty texts, fall-backs) as the rest of the program relies on.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "env/LanguageSelect.h"
#include "env/PathPlaceholders.h"
#include "env/SpecialFolders.h"
#include "os/FileSys.h"
#include "os/WinText.h"

namespace cm {
namespace {

// Sets process environment variables for one test (the W functions read these) and restores
// them afterwards.
class TWinEnv {
 public:
  ~TWinEnv() {
    for (auto& [name, value] : Saved)
      SetEnvironmentVariableW(name.c_str(), value ? value->c_str() : nullptr);
  }
  void Set(const std::wstring& name, std::optional<std::wstring> value) {
    if (!Saved.count(name)) {
      wchar_t buf[32768];
      DWORD n = GetEnvironmentVariableW(name.c_str(), buf, 32768);
      Saved[name] = n ? std::optional<std::wstring>(std::wstring(buf, n)) : std::nullopt;
    }
    SetEnvironmentVariableW(name.c_str(), value ? value->c_str() : nullptr);
  }

 private:
  std::map<std::wstring, std::optional<std::wstring>> Saved;
};

bool EndsWithDelim(const std::string& s) { return !s.empty() && s.back() == '\\'; }
bool IsDriveRoot(const std::string& s) { return s.size() == 3 && s[1] == ':' && s[2] == '\\'; }
bool UnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}
bool IsFolder(const std::string& s) {
  DWORD a = GetFileAttributesW(Widen(s).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

TEST(SpecialFolderPathWin32, ShellFoldersHaveNoTrailingDelimiter) {
  for (int csidl : {CSIDL_DESKTOP, CSIDL_PERSONAL, CSIDL_FAVORITES, CSIDL_APPDATA,
                    CSIDL_LOCAL_APPDATA, CSIDL_PROGRAM_FILES, CSIDL_PROGRAM_FILES_COMMON}) {
    SCOPED_TRACE(csidl);
    std::string path = SpecialFolderPath(csidl);
    ASSERT_FALSE(path.empty());
    // Wine's shell itself hands out its documents folder (a link to the Unix home) with a
    // delimiter; the look-up passes on what the shell gives.
    bool wineDocuments = UnderWine() && csidl == CSIDL_PERSONAL;
    EXPECT_TRUE(!EndsWithDelim(path) || IsDriveRoot(path) || wineDocuments) << path;
    EXPECT_EQ(path[1], ':') << path;
  }
  EXPECT_EQ(SpecialFolderPath(0x7777), "");  // no such folder
  EXPECT_EQ(SpecialFolderPath(17), "");      // "My Computer": a folder without a path
  EXPECT_EQ(GetLastError(), 0u);             // the look-up leaves no stale error behind
}

TEST(TempFolderWin32, IsAPrivateFolderEndingWithADelimiter) {
  std::string temp = TempFolder();
  ASSERT_TRUE(EndsWithDelim(temp)) << temp;
  EXPECT_TRUE(IsFolder(temp));
  EXPECT_NE(temp.find("\\cryptmend-S-1-"), std::string::npos) << temp;
  EXPECT_EQ(TempFolder(), temp);  // the second call finds it and accepts it
  TOwnerOnlySecurity security;
  EXPECT_TRUE(security.OwnsPath(Widen(temp.substr(0, temp.size() - 1))));
}

// The shared base in which a run makes its own folder when ours is unusable: the folder TMP
// names, with a delimiter even where TMP has none, and the base of TempFolder.
TEST(TempFolderWin32, SystemTempFolderIsTheSharedBaseWithADelimiter) {
  std::filesystem::path base = MakePrivateFolder(TempFolder(), "tmp-test-").Value;
  ASSERT_FALSE(base.empty());
  {
    TWinEnv env;
    env.Set(L"TMP", base.wstring());
    std::string shared = SystemTempFolder();
    EXPECT_EQ(shared, Narrow(base.wstring()) + "\\");
    EXPECT_EQ(TempFolder().rfind(shared + "cryptmend-", 0), 0u);
  }
  RemoveFolderTree(base);
  std::string shared = SystemTempFolder();
  ASSERT_TRUE(EndsWithDelim(shared)) << shared;
  EXPECT_TRUE(IsFolder(shared));
  EXPECT_EQ(TempFolder().rfind(shared, 0), 0u);
}

TEST(SystemFoldersWin32, WindowsFolderNamesAndVersion) {
  std::string windows = WindowsFolder();
  ASSERT_FALSE(windows.empty());
  EXPECT_FALSE(EndsWithDelim(windows));
  EXPECT_TRUE(IsFolder(windows));
  EXPECT_FALSE(CurrentUserName().empty());
  EXPECT_FALSE(LocalComputerName().empty());
  EXPECT_TRUE(IsNT4OrLater());
  std::string folder = ProgramFolder();
  ASSERT_TRUE(EndsWithDelim(folder));
  EXPECT_EQ(ProgramFilePath().rfind(folder, 0), 0u);
}

TEST(SystemFoldersWin32, ProgramFilesVariablesFirstThenTheShell) {
  TWinEnv env;
  env.Set(L"ProgramFiles(x86)", L"D:\\x86\\");
  env.Set(L"CommonProgramW6432", L"");
  env.Set(L"CommonProgramFiles(x86)", std::nullopt);
  EXPECT_EQ(ProgramFilesFolder(ProgramFilesKind::ProgramFilesX86), "D:\\x86\\");  // unchanged
  EXPECT_EQ(ProgramFilesFolder(ProgramFilesKind::CommonFiles64),
            SpecialFolderPath(CSIDL_PROGRAM_FILES_COMMON));
  EXPECT_EQ(ProgramFilesFolder(ProgramFilesKind::CommonFilesX86),
            SpecialFolderPath(CSIDL_PROGRAM_FILES_COMMON));
  env.Set(L"ProgramFiles", L"D:\\ignored");  // the plain kind asks the shell only
  EXPECT_EQ(ProgramFilesFolder(ProgramFilesKind::ProgramFiles),
            SpecialFolderPath(CSIDL_PROGRAM_FILES));
}

TEST(SystemFoldersWin32, ProfileFoldersFallBackOrStayUnexpanded) {
  TWinEnv env;
  const std::wstring tooLong(1100, L'p');  // does not fit the 1024-character expansion buffer
  struct Case {
    std::optional<std::wstring> value;
    std::string profile, allUsers, pub;
  } cases[] = {
      {L"D:\\Users\\u\\", "D:\\Users\\u\\", "D:\\Users\\u\\", "D:\\Users\\u\\"},
      {std::nullopt, WindowsFolder(), "%ALLUSERSPROFILE%", "%PUBLIC%"},
      {tooLong, WindowsFolder(), WindowsFolder(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    env.Set(L"USERPROFILE", c.value);
    env.Set(L"ALLUSERSPROFILE", c.value);
    env.Set(L"PUBLIC", c.value);
    EXPECT_EQ(UserProfileFolder(), c.profile);
    EXPECT_EQ(AllUsersProfileFolder(), c.allUsers);
    EXPECT_EQ(PublicFolder(), c.pub);
  }
}

TEST(ExpandPathPlaceholdersWin32, ValuesLoseOneTrailingDelimiter) {
  TWinEnv env;
  env.Set(L"ALLUSERSPROFILE", L"C:\\ProgramData\\");
  env.Set(L"PUBLIC", std::nullopt);
  env.Set(L"USERPROFILE", std::nullopt);
  std::string program = ProgramFolder();
  program.pop_back();
  struct Case {
    const char* in;
    std::string out;
  } cases[] = {
      {"%AppData%\\x.cfg", SpecialFolderPath(CSIDL_APPDATA) + "\\x.cfg"},
      {"%progpath%\\cfg", program + "\\cfg"},
      {"%programdata%|%ALLUSERSPROFILE%", "C:\\ProgramData|C:\\ProgramData"},
      {"%public%\\x", "%PUBLIC%\\x"},
      {"%profile%", WindowsFolder()},
      {"%user%%computer%%username%", CurrentUserName()},
      {"%windir%", "%windir%"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ExpandPathPlaceholders(c.in), c.out);
  }
}

TEST(UiLanguageWin32, FollowsTheSystemsLanguage) {
  // The test registration starts this program under a chosen locale and names the code.
  const char* expected = std::getenv("CM_EXPECT_UI_LANGUAGE");
  if (!expected) GTEST_SKIP() << "run without a chosen locale";
  EXPECT_EQ(UiLanguageCode(), expected);
  EXPECT_EQ(LanguageCodeFromLangId(SystemUiLanguageId()), expected);
}

class IniWin32 : public ::testing::Test {
 protected:
  void SetUp() override {
    // A folder of its own: ctest runs the cases of this fixture side by side.
    Dir = MakePrivateFolder(TempFolder(), "ini-test-").Value;
    ASSERT_FALSE(Dir.empty());
  }
  void TearDown() override { RemoveFolderTree(Dir); }
  std::string Write(const std::string& name, const std::string& content) {
    std::ofstream(Dir / name, std::ios::binary) << content;
    return Narrow((Dir / name).wstring());
  }
  std::filesystem::path Dir;
};

TEST_F(IniWin32, ReadsOneValueWithCaseInsensitiveNames) {
  std::string file = Write("a.cfg", "[Other]\r\nLangID=fr\r\n[LANGUAGE]\r\nlangid = de-AT \r\n");
  EXPECT_EQ(ReadIniString(file, "Language", "LangID"), "de-AT");
  EXPECT_EQ(ReadIniString(file, "Language", "Missing"), "");
  EXPECT_EQ(ReadIniString(file, "Nothing", "LangID"), "");
  EXPECT_EQ(ReadIniString(Narrow((Dir / "none.cfg").wstring()), "Language", "LangID"), "");
  // The value is read through a buffer of 2048 characters.
  std::string big = Write("b.cfg", "[Language]\r\nLangID=" + std::string(3000, 'x') + "\r\n");
  EXPECT_EQ(ReadIniString(big, "Language", "LangID"), std::string(2047, 'x'));
}

TEST_F(IniWin32, IniOptionReadsTheProgramsConfigurationFromThatFolder) {
  // The configuration file is named after this test program.
  std::string exe = ProgramFilePath();
  std::string name = exe.substr(exe.rfind('\\') + 1);
  name = name.substr(0, name.rfind('.')) + ".cfg";
  Write(name, "[Language]\r\nLangID=de-CH\r\n");
  SetProgramArguments({"-INI:" + Narrow(Dir.wstring()) + "\\any.name"});
  ConfigFileName.clear();
  EXPECT_EQ(ReadStartupLanguage(), "de");
  EXPECT_EQ(ConfigFileName, Narrow(Dir.wstring()) + "\\" + name);
  SetProgramArguments({});
  ConfigFileName.clear();
}

}  // namespace
}  // namespace cm
