// Tests of the profile finder: profiles.ini and installs.ini texts, and the places searched.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "TestEnv.h"
#include "TestFiles.h"
#include "repair/ThunderbirdProfiles.h"

namespace fs = std::filesystem;

namespace cm {
namespace {

// One profile as "*Name folder" ("*" for the default, else a blank), the ini's folder as "INI".
std::vector<std::string> Described(const std::vector<TThunderbirdProfile>& profiles,
                                   const fs::path& iniFolder) {
  std::vector<std::string> out;
  for (const TThunderbirdProfile& p : profiles) {
    std::string folder = p.Folder.generic_string();
    const std::string ini = iniFolder.generic_string();
    // The comparison is plain text, so ".." survives: "/ini/../shared/tb" becomes
    // "INI/../shared/tb", while "/data/mail/tb" does not match and stays whole. A match also means
    // that folder is at least as long as ini, so substr cannot throw.
    if (folder.compare(0, ini.size(), ini) == 0) folder = "INI" + folder.substr(ini.size());
    out.push_back((p.IsDefault ? "*" : " ") + p.Name + " " + folder);
  }
  return out;
}

// The cases fix an order of precedence: an installation's default that names a listed profile,
// then Default=1, then a profile that is alone; otherwise none is marked. Profiles keep the order
// of their sections in the text, not of their numbers: in the second case [Profile1] stands above
// [Profile0] and comes out first.
TEST(ThunderbirdProfilesTest, IniTextsGiveProfilesAndTheirDefault) {
  const struct {
    const char* What;
    const char* Profiles;
    const char* Installs;
    std::vector<std::string> Want;
  } cases[] = {
      {"Default=1 alone",
       "[General]\nStartWithLastProfile=1\n\n[Profile0]\nName=default\nIsRelative=1\n"
       "Path=Profiles/a.default\n\n[Profile1]\nName=work\nIsRelative=1\nPath=Profiles/b.work\n"
       "Default=1\n",
       "",
       {" default INI/Profiles/a.default", "*work INI/Profiles/b.work"}},
      {"the installation's default in profiles.ini wins over Default=1",
       "[Install4F96D1932A9F858E]\nDefault=Profiles/a.default-release\nLocked=1\n\n"
       "[Profile1]\nName=default\nIsRelative=1\nPath=Profiles/b.default\nDefault=1\n\n"
       "[Profile0]\nName=default-release\nIsRelative=1\nPath=Profiles/a.default-release\n",
       "",
       {" default INI/Profiles/b.default", "*default-release INI/Profiles/a.default-release"}},
      {"installs.ini names the default when profiles.ini has no install section",
       "[Profile0]\nName=one\nIsRelative=1\nPath=Profiles/one\nDefault=1\n"
       "[Profile1]\nName=two\nIsRelative=1\nPath=Profiles/two\n",
       "[InstallABCDEF]\nDefault=Profiles/two\nLocked=1\n",
       {" one INI/Profiles/one", "*two INI/Profiles/two"}},
      {"an installation's default that names no listed profile leaves Default=1",
       "[InstallAB]\nDefault=Profiles/gone\n[Profile0]\nName=one\nPath=Profiles/one\n"
       "[Profile1]\nName=two\nPath=Profiles/two\nDefault=1\n",
       "[InstallCD]\nDefault=/elsewhere/gone\n",
       {" one INI/Profiles/one", "*two INI/Profiles/two"}},
      {"an installation's default by its absolute path",
       "[Profile0]\nName=one\nPath=Profiles/one\n[Profile1]\nName=two\nPath=Profiles/two\n",
       "[InstallCD]\nDefault=/ini/Profiles/./two\n",
       {" one INI/Profiles/one", "*two INI/Profiles/two"}},
      {"a profile listed alone is the default",
       "[Profile0]\nName=only\nIsRelative=1\nPath=x.default\n",
       "",
       {"*only INI/x.default"}},
      {"two profiles, none marked: no default",
       "[Profile0]\nName=a\nPath=a\n[Profile1]\nName=b\nPath=b\n",
       "",
       {" a INI/a", " b INI/b"}},
      {"absolute paths and \"..\" stay as written",
       "[Profile0]\nName=abs\nIsRelative=0\nPath=/data/mail/tb\nDefault=1\n"
       "[Profile1]\nName=up\nIsRelative=1\nPath=../shared/tb\n",
       "",
       {"*abs /data/mail/tb", " up INI/../shared/tb"}},
      {"broken lines are skipped; an unclosed header drops the keys below it",
       "\xEF\xBB\xBF; made by hand\r\nName=before any section\r\n[Profile0]\r\n  Name = first  \r\n"
       "garbage without equals\r\n=no key\r\n# Path=commented/out\r\nPath=Profiles/first\r\n"
       "[Profile1\r\nName=lost\r\nPath=Profiles/lost\r\nDefault=1\r\n[Profile2]\r\nName=nopath\r\n"
       "[Profile3]\r\nName=third\r\nPath=Profiles/third\r\n",
       "",
       {" first INI/Profiles/first", " third INI/Profiles/third"}},
      {"no profile sections", "[General]\nStartWithLastProfile=1\nVersion=2\n", "", {}},
      {"not an ini at all", "\x01\x02garbage\n[\n]\n==\n", "[Install\nDefault=x\n", {}},
  };
  // The base that relative paths are joined to. One case names its default as
  // "/ini/Profiles/./two", which must match "Profiles/two" under this folder, so a change here has
  // to be made in that text too.
  const fs::path ini = "/ini";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    const std::vector<TThunderbirdProfile> got = ProfilesFromIniTexts(c.Profiles, c.Installs, ini);
    // In the broken-lines case "[Profile1" has no closing bracket, so its Name, Path and Default=1
    // must vanish. If they fell to [Profile0] instead, "first" would be marked with "*".
    // [Profile2] has no Path and is not listed, which leaves two unmarked profiles.
    EXPECT_EQ(Described(got, ini), c.Want);
    // Holds for the cases with an installs.ini text as well: that text may choose the default, but
    // the profile still belongs to profiles.ini.
    for (const TThunderbirdProfile& p : got) EXPECT_EQ(p.IniFile, ini / "profiles.ini");
  }
}

// Profiles found through HOME in a test folder, with real files and folders.
class ThunderbirdProfilesHomeTest : public ::testing::Test {
 protected:
  // The finder takes no folder as an argument, so HOME must point at the test folder before the
  // first search; otherwise the machine's real profiles would be found.
  void SetUp() override { Env.Set("HOME", Home.string()); }
  void Put(const fs::path& rel, const std::string& text) { test::PutFile(Home / rel, text); }

  test::TEnvGuard Env;
  test::TScratchDir Scratch{"cmtbp-"};
  // Must stay below Scratch: members are initialised in the order they are declared, and this one
  // reads Scratch's path.
  fs::path Home = Scratch.Path();
};

TEST_F(ThunderbirdProfilesHomeTest, EveryPlaceIsSearchedAndTheFirstDefaultCounts) {
  const fs::path native = ".thunderbird", flatpak = ".var/app/org.mozilla.Thunderbird/.thunderbird",
                 snap = "snap/thunderbird/common/.thunderbird";
  // These first checks need the home still empty, so they have to come before the first Put.
  EXPECT_EQ(FindThunderbirdProfiles().size(), 0u);
  EXPECT_FALSE(DefaultProfile().has_value());
  EXPECT_EQ(NoProfileFoundText(), "No Thunderbird profile was found; looked for " +
                                      (Home / native / "profiles.ini").string() + ", " +
                                      (Home / flatpak / "profiles.ini").string() + ", " +
                                      (Home / snap / "profiles.ini").string() + ".");

  // The Flatpak's default is taken while the native folder has none; the Snap's default comes
  // later and is no longer one.
  Put(native / "profiles.ini", "[Profile0]\nName=a\nPath=a\n[Profile1]\nName=b\nPath=b\n");
  Put(flatpak / "profiles.ini", "[Profile0]\nName=flat\nPath=Profiles/flat\n");
  Put(flatpak / "installs.ini", "[InstallX]\nDefault=Profiles/flat\n");
  // Only this profile folder is created. The others are listed from their ini alone, which is what
  // the two checks of Exists below tell apart.
  fs::create_directories(Home / flatpak / "Profiles/flat");
  Put(snap / "profiles.ini", "[Profile0]\nName=snappy\nPath=s\nDefault=1\n");
  const std::vector<TThunderbirdProfile> found = FindThunderbirdProfiles();
  // Two native profiles, one Flatpak and one Snap. It is an ASSERT because found[2] and found[0]
  // are read below and a shorter list would be indexed past its end.
  ASSERT_EQ(found.size(), 4u);
  // Home is passed as the base here, so "INI" stands for the home folder and the rest shows which
  // of the three places a profile came from.
  EXPECT_EQ(Described(found, Home),
            (std::vector<std::string>{" a INI/.thunderbird/a", " b INI/.thunderbird/b",
                                      "*flat INI/" + (flatpak / "Profiles/flat").string(),
                                      " snappy INI/" + (snap / "s").string()}));
  EXPECT_EQ(found[2].IniFile, Home / flatpak / "profiles.ini");
  EXPECT_TRUE(found[2].Exists);
  EXPECT_FALSE(found[0].Exists);
  const std::optional<TThunderbirdProfile> chosen = DefaultProfile();
  // Stops the test before chosen is dereferenced, which is undefined for an empty optional.
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(chosen->Folder, Home / flatpak / "Profiles/flat");

  // A profiles.ini that cannot be read lists nothing and breaks nothing.
  fs::remove(Home / native / "profiles.ini");
  // A folder in the file's place cannot be read as text whatever rights the test runs with, unlike
  // a file with its read permission taken away. The file has to be removed first, as the two share
  // one name.
  fs::create_directory(Home / native / "profiles.ini");
  // Of the four, "a" and "b" are gone; the Flatpak's and the Snap's profiles are still found after
  // the native place fails.
  EXPECT_EQ(FindThunderbirdProfiles().size(), 2u);
}

}  // namespace
}  // namespace cm
