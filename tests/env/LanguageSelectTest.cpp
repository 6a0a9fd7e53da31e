// Language selection: command-line options, configuration file location, system language ids.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "TestEnv.h"
#include "env/LanguageSelect.h"
#include "env/SpecialFolders.h"

namespace cm {
namespace {

namespace fs = std::filesystem;
using test::TEnvGuard;

// The configuration file is named after the running executable, with the extension swapped for
// .cfg and the folder dropped: /b/envtest gives envtest.cfg. The scratch files must use this name,
// because the program looks for it in whichever folder it picks.
std::string ConfigName() {
  return fs::path(ProgramFilePath()).replace_extension(".cfg").filename().string();
}

void WriteConfig(const fs::path& folder, const std::string& body) {
  // Creates missing parents and accepts a folder that already exists. The stream below is a
  // temporary, so the text is flushed and closed before the function returns.
  fs::create_directories(folder);
  std::ofstream(folder / ConfigName()) << body;
}

// A scratch tree with one configuration file per place the program may look, each naming a
// different language, so that the code read shows which file was used.
class StartupLanguage : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel runs apart. Ids are reused, so the next line clears what an
    // earlier process may have left.
    Root = fs::path(::testing::TempDir()) / ("cm-lang-" + std::to_string(getpid()));
    fs::remove_all(Root);
    WriteConfig(Root / "roam", "[Language]\nLangID=fr\n");
    // A comment line, CRLF line ends and blanks around the equals sign must not hide the value.
    WriteConfig(Root / "other", "; comment\n[Language]\r\nLangID = nl\r\n");
    WriteConfig(Root / "other" / "dir", "[Language]\nLangID=sv\n");
    // A folder that looks like a file name. No test expects "xx", so reading this file instead of
    // the one in its parent folder shows up as a failure.
    WriteConfig(Root / "other" / "dir.d", "[Language]\nLangID=xx\n");
    WriteConfig(Root / "rel", "[Language]\nLangID=da\n");
    // The first LangID stands in the wrong section and must be passed over; the second is cut to
    // two letters, "de".
    WriteConfig(Root / "at", "[Other]\nLangID=es\n[Language]\nLangID=de-AT\n");
    WriteConfig(Root / "case", "[LANGUAGE]\nlangid=pl\n");
    WriteConfig(Root / "quoted", "[Language]\nLangID=\"it\"\n");
    // This folder and the file written into ProgramFolder() lie outside Root, next to the
    // executable, so TearDown has to remove them one by one.
    ProgSub = fs::path(ProgramFolder()) / "cm-lang-sub";
    WriteConfig(ProgSub, "[Language]\nLangID=it\n");
    WriteConfig(ProgramFolder(), "[Language]\nLangID=pt\n");
    // This is the default place for the configuration, hence "fr" wherever no option picks another
    // folder. Env puts the old value back when the fixture object is destroyed.
    Env.Set("XDG_CONFIG_HOME", (Root / "roam").string());
    OldCwd = fs::current_path();
    // Relative /ini: paths such as rel/name are resolved against the current folder.
    fs::current_path(Root);
    ConfigFileName.clear();
    SettingsSubFolder.clear();
  }
  void TearDown() override {
    // Leave Root before deleting it; otherwise the process would stay in a folder that no longer
    // exists, and later calls of current_path() would fail.
    fs::current_path(OldCwd);
    fs::remove_all(Root);
    fs::remove_all(ProgSub);
    fs::remove(fs::path(ProgramFolder()) / ConfigName());
    // The arguments belong to the whole process, so they are emptied for the tests that follow.
    SetProgramArguments({});
    ConfigFileName.clear();
  }

  std::string Run(std::vector<std::string> args) {
    // ReadStartupLanguage completes ConfigFileName in place and treats a name it finds there as
    // preset. Without this line the path of one run would steer the next.
    ConfigFileName.clear();
    SetProgramArguments(std::move(args));
    return ReadStartupLanguage();
  }

  TEnvGuard Env;
  fs::path Root, ProgSub, OldCwd;
};

TEST_F(StartupLanguage, OptionTable) {
  const std::string r = Root.string();
  struct TCase {
    std::vector<std::string> Args;
    std::string Code;
  };
  // An empty "/lang:" drops an earlier code, so the file decides again. The empty name in "/:de"
  // abbreviates "lang", while a lone "/" abbreviates "portable". "/ini:other" has no delimiter and
  // counts as a bare file name, so the folder stays the default one, although a folder of that
  // name exists. A missing folder gives an empty code and no return to the default file.
  const std::vector<TCase> cases = {
      // "lang" wins over the configuration file, which says "fr".
      {{"/lang:de"}, "de"},
      {{"-LANG:de"}, "de"},
      {{"/l:de"}, "de"},
      {{"/La:de"}, "de"},
      {{"/lan:DE"}, "DE"},
      {{"/lang:german"}, "ge"},
      {{"/lang:de:x"}, "de"},
      {{"/:de"}, "de"},
      {{"/lang:"}, "fr"},
      {{"/lang:de", "-lang:"}, "fr"},
      {{"/lang:", "/lang:es"}, "es"},
      {{"/lang:es", "/l:it"}, "it"},
      // Ignored arguments.
      {{}, "fr"},
      {{"lang:de"}, "fr"},
      {{"/language:de"}, "fr"},
      {{"/lung:de"}, "fr"},
      {{"/portable:x"}, "fr"},
      {{""}, "fr"},
      // "portable" and its abbreviations: the program's folder.
      {{"/"}, "pt"},
      {{"-"}, "pt"},
      {{"-p"}, "pt"},
      {{"/PORTable"}, "pt"},
      // "ini": placeholders, absolute files and folders, relative paths, bare names.
      {{"/ini:%progpath%/cm-lang-sub"}, "it"},
      {{"/INI:%PROGPATH%/cm-lang-sub/"}, "it"},
      {{"/ini:" + r + "/other/whatever.ini"}, "nl"},
      {{"/ini:" + r + "/other/dir.d"}, "nl"},
      {{"/ini:" + r + "/other/dir"}, "sv"},
      {{"/ini:" + r + "/other/dir/"}, "sv"},
      {{"/ini:rel/name"}, "da"},
      {{"/i:./other/../rel/x.cfg"}, "da"},
      {{"/ini:rel/"}, "da"},
      {{"/ini:other"}, "fr"},
      {{"/ini:"}, "fr"},
      {{"/ini:" + r + "/missing/"}, ""},
      // Later folder options replace earlier ones.
      {{"/ini:" + r + "/other/dir", "/portable"}, "pt"},
      {{"/portable", "/ini:" + r + "/other/dir"}, "sv"},
      // File contents.
      {{"/ini:" + r + "/at/"}, "de"},
      {{"/ini:" + r + "/case/"}, "pl"},
      {{"/ini:" + r + "/quoted/"}, "it"},
  };
  for (const TCase& c : cases) {
    std::string args;
    // Brackets make an empty argument visible in the failure message.
    for (const auto& a : c.Args) args += "[" + a + "] ";
    EXPECT_EQ(Run(c.Args), c.Code) << args;
  }
}

TEST_F(StartupLanguage, CompletesConfigFileName) {
  const std::string name = ConfigName();
  EXPECT_EQ(Run({}), "fr");
  EXPECT_EQ(ConfigFileName, (Root / "roam" / name).string());
  Run({"/p"});
  // ProgramFolder() already ends with a delimiter, so the name is appended directly.
  EXPECT_EQ(ConfigFileName, ProgramFolder() + name);
  Run({"/ini:rel/../other/x"});
  // The ".." step is resolved and the typed file name "x" gives way to the program's own:
  // rel/../other/x becomes other/ plus that name.
  EXPECT_EQ(ConfigFileName, (Root / "other" / name).string());

  // A preset bare name is used in the chosen folder; the sub-folder joins the default one.
  ConfigFileName = "preset.cfg";
  SettingsSubFolder = "sub";
  // Run() would clear the preset name, so its other two steps are made by hand. No file exists at
  // the resulting path; only the completed name matters.
  SetProgramArguments({});
  ReadStartupLanguage();
  EXPECT_EQ(ConfigFileName, (Root / "roam" / "sub" / "preset.cfg").string());
  SettingsSubFolder.clear();
}

TEST_F(StartupLanguage, CommandLineCodeSkipsTheFile) {
  // An unreadable configuration file would give an empty code; the command line is enough.
  Env.Set("XDG_CONFIG_HOME", (Root / "nowhere").string());
  // Both calls meet the same missing file, so the second proves that the first got its code from
  // the command line alone.
  EXPECT_EQ(Run({"/lang:de"}), "de");
  EXPECT_EQ(Run({}), "");
}

TEST(OptionNames, Matching) {
  struct TCase {
    const char* Typed;
    const char* Full;
    bool Match;
  } const cases[] = {
      {"", "lang", true},         {"l", "lang", true},
      {"LANG", "lang", true},     {"lAn", "lang", true},
      {"langs", "lang", false},   {"x", "lang", false},
      {"port", "portable", true}, {"portables", "portable", false},
  };
  // A typed name matches when it is a prefix of the full one, ignoring case. The empty name is
  // therefore a match, and one letter too many is not.
  for (const auto& c : cases) EXPECT_EQ(OptionNameMatches(c.Typed, c.Full), c.Match) << c.Typed;

  std::string arg = "la:a:b";
  // On success the argument is cut after its first colon, so later colons stay in the value. On
  // failure it must come back unchanged, since the caller may try it against another option name.
  EXPECT_TRUE(TakeOptionValue(arg, "lang"));
  EXPECT_EQ(arg, "a:b");
  arg = "ini:x";
  EXPECT_FALSE(TakeOptionValue(arg, "lang"));
  EXPECT_EQ(arg, "ini:x");
  arg = "lang";
  // The name matches here, but without a colon there is no value to take.
  EXPECT_FALSE(TakeOptionValue(arg, "lang"));
  EXPECT_EQ(arg, "lang");
}

TEST(IsAbsolutePath, PosixRules) {
  EXPECT_FALSE(IsAbsolutePath(""));
  EXPECT_TRUE(IsAbsolutePath("/x"));
  EXPECT_FALSE(IsAbsolutePath("x/y"));
  // Whether "c:" names a drive depends on the build, so the expectation follows the constant.
  EXPECT_EQ(IsAbsolutePath("c:x"), kPathColonIsDrive);
}

TEST(LanguageCodeFromLangId, TableAndSubLanguages) {
  // The low ten bits hold the primary language: 0x0C07 & 0x3FF is 0x07, "de", and 0xFC07 has all
  // six upper bits set with the same result.
  const std::pair<uint16_t, const char*> known[] = {
      {0x02, "bg"},
      {0x05, "cs"},
      {0x06, "da"},
      {0x07, "de"},
      {0x08, "el"},
      {0x09, "en"},
      {0x0A, "es"},
      {0x0B, "fi"},
      {0x0C, "fr"},
      {0x0E, "hu"},
      {0x10, "it"},
      {0x13, "nl"},
      {0x14, "no"},
      {0x15, "pl"},
      {0x16, "pt"},
      {0x18, "ro"},
      {0x19, "ru"},
      {0x1A, "hr"},
      {0x1B, "sk"},
      {0x1C, "sq"},
      {0x1D, "sv"},
      {0x1F, "tr"},
      {0x22, "uk"},
      {0x24, "sl"},
      {0x25, "et"},
      {0x26, "lv"},
      {0x27, "lt"},
      // Sub-languages only change the bits above the primary language.
      {0x0C07, "de"},
      {0x0807, "de"},
      {0x0809, "en"},
      {0x081A, "hr"},
      {0x141A, "hr"},
      {0x0814, "no"},
      {0xFC07, "de"},
  };
  for (const auto& [id, code] : known) EXPECT_EQ(LanguageCodeFromLangId(id), code) << id;
  // Ids without a code give an empty string, not a default language. 0x0411 reduces to 0x11, and
  // 0x0400 to 0.
  for (uint16_t id : {0x00, 0x01, 0x03, 0x04, 0x0D, 0x0F, 0x11, 0x12, 0x17, 0x1E, 0x20, 0x21, 0x23,
                      0x28, 0x3FF, 0x0411, 0x0400})
    EXPECT_EQ(LanguageCodeFromLangId(id), "") << id;
}

TEST(UiLanguageCode, FromLocaleVariables) {
  struct TCase {
    std::optional<std::string> All, Messages, Lang, Time;
    const char* Code;
  };
  const std::nullopt_t no = std::nullopt;
  // LC_ALL goes before LC_MESSAGES and that before LANG; an empty variable counts as unset. "C"
  // names no language, so LC_TIME is asked, but "ja_JP" does name one: it has no code here, and
  // the result stays empty even with a German LC_TIME.
  const TCase cases[] = {
      {no, no, "de_AT.UTF-8", no, "de"},
      {no, no, "sr_RS", no, "hr"},
      {no, no, "bs_BA.UTF-8", no, "hr"},
      {no, no, "nb_NO.UTF-8", no, "no"},
      {no, no, "nn_NO", no, "no"},
      {no, no, "ja_JP.UTF-8", no, ""},
      {no, no, "C", no, ""},
      {no, no, "C.UTF-8", no, ""},
      {no, no, "POSIX", no, ""},
      {no, no, "sr@latin", no, "hr"},
      {no, no, "EN_gb", no, "en"},
      {"fr_FR", "de_DE", "it_IT", no, "fr"},
      {"", "de_DE", "it_IT", no, "de"},
      {no, "", "it_IT", no, "it"},
      {no, no, no, no, ""},
      // The formats locale serves when the messages locale names no language.
      {no, no, no, "pl_PL", "pl"},
      {no, "C", no, "sv_SE", "sv"},
      {no, no, "ja_JP", "de_DE", ""},
  };
  for (const TCase& c : cases) {
    // All four variables are set or unset for each case, so the locale of the machine cannot leak
    // in.
    TEnvGuard env;
    env.Set("LC_ALL", c.All);
    env.Set("LC_MESSAGES", c.Messages);
    env.Set("LANG", c.Lang);
    env.Set("LC_TIME", c.Time);
    EXPECT_EQ(UiLanguageCode(), c.Code) << c.Lang.value_or("-") << " " << c.Messages.value_or("-");
  }
}

// Records what SelectLanguage hands to the translation platform.
std::vector<std::string> gCalls;
// Both recorders write to one list, which makes the order between registering and activating
// testable.
void RecordDomain(const std::string& name) { gCalls.push_back("register " + name); }
void RecordLanguage(const std::string& code) { gCalls.push_back("use " + code); }

TEST_F(StartupLanguage, SelectLanguageRegistersThenActivates) {
  SetTranslationPlatform({RecordDomain, RecordLanguage});
  SetProgramArguments({"/lang:german"});
  SelectLanguage("", "", {"formkit", "units"});
  EXPECT_EQ(gCalls, (std::vector<std::string>{"register formkit", "register units", "use ge"}));

  // No code anywhere: the platform is still told, with an empty code.
  gCalls.clear();
  // A name completed by an earlier call would be taken as preset and bypass the new folder.
  ConfigFileName.clear();
  Env.Set("XDG_CONFIG_HOME", (Root / "nowhere").string());
  // With no code from options or file, the system language is asked next. Japanese has no code, so
  // the outcome does not depend on the machine.
  Env.Set("LC_ALL", "ja_JP");
  SetProgramArguments({});
  SelectLanguage("", "", {});
  EXPECT_EQ(gCalls, (std::vector<std::string>{"use "}));
  // The platform setting outlives the test, so the recorders are taken out again.
  SetTranslationPlatform({});
}

}  // namespace
}  // namespace cm
