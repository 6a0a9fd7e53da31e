// Translation layer: catalogues served from the executable, languages, domain order.
#include <gtest/gtest.h>
#include <wx/init.h>
#include <wx/translation.h>

#include <cstdlib>
#include <string>

#include "TestCatalogues.h"
#include "TestEnv.h"
#include "env/LanguageSelect.h"
#include "env/Translate.h"
#include "i18n/Translation.h"
#include "i18n/TranslationTestSeam.h"

namespace cm::i18n {
namespace {

using test::TEnvGuard;

// The start-up order of the program: formkit, then units.
class Translation : public ::testing::Test {
 protected:
  // The suite registers once because registration belongs to the whole process; the tests of this
  // fixture all rely on formkit standing ahead of units.
  static void SetUpTestSuite() {
    RegisterDomain("formkit");
    RegisterDomain("units");
  }
  // The active language outlives a test as well, so going back to "en" keeps the next test from
  // starting in German or in "xx".
  void TearDown() override { UseLanguage("en"); }
};

TEST_F(Translation, GermanComesFromTheExecutable) {
  UseLanguage("de");
  const std::pair<const char*, const char*> rows[] = {
      {"Done!", "Fertig!"},
      {"Repair encrypted Thunderbird mails", "Verschlüsselte Thunderbird-Mails reparieren"},
      {"Number of encrypted sections: %u", "Anzahl der verschlüsselten Abschnitte: %u"},
      {"Thunderbird mail files|*.*", "Thunderbird-Maildateien|*.*"},
      {"Closing handle failed", "Das Schließen eines Handle ist fehlgeschlagen"},  // units
      {"Cancel", "Abbrechen"},                                                     // formkit
      {"Error", "Fehler"},
      {"Show details", "Show details"},  // dialogs is carried but never consulted
      {"Not a key", "Not a key"},
      {"", ""},
  };
  for (const auto& [key, german] : rows) EXPECT_EQ(Translate(key), german) << key;
}

TEST_F(Translation, LanguagesWithoutCataloguesStayEnglish) {
  // For a code without a catalogue the key itself comes back, with no error to handle.
  for (const char* code : {"en", "ge", "fr", "e"}) {
    UseLanguage(code);
    EXPECT_EQ(Translate("Done!"), "Done!") << code;
  }
  UseLanguage("DE");  // codes keep their case; the catalogue is found all the same
  EXPECT_EQ(Translate("Done!"), "Fertig!");
}

TEST_F(Translation, EmptyCodeFollowsTheEnvironment) {
  TEnvGuard env;
  // LANGUAGE, LC_ALL and LC_MESSAGES outrank LANG in the usual locale look-up. Left set, the
  // locale of whoever runs the tests would decide instead of the value given below.
  env.Set("LANGUAGE", std::nullopt);
  env.Set("LC_ALL", std::nullopt);
  env.Set("LC_MESSAGES", std::nullopt);
  env.Set("LANG", "de_DE.UTF-8");
  UseLanguage("");
  EXPECT_EQ(Translate("Done!"), "Fertig!");
  // A changed variable is picked up by the next UseLanguage(""), so each change here is followed
  // by a new call.
  env.Set("LANG", "fr_FR.UTF-8");
  UseLanguage("");
  EXPECT_EQ(Translate("Done!"), "Done!");
  // LANG still says fr_FR, so German can only come from LC_ALL; the region AT does not keep the
  // German texts from being found.
  env.Set("LC_ALL", "de_AT.UTF-8");
  UseLanguage("");
  EXPECT_EQ(Translate("Done!"), "Fertig!");
}

TEST_F(Translation, DefaultThenRegisteredDomainsFirstWins) {
  // The texts of "xx" spell out the domain they come from, so a result shows directly which
  // catalogue answered.
  UseLanguage("xx");
  EXPECT_EQ(Translate("In default and formkit"), "default");
  EXPECT_EQ(Translate("In formkit and units"), "formkit");
  EXPECT_EQ(Translate("Only in units"), "units");
  EXPECT_EQ(Translate("Only in dialogs"), "Only in dialogs");
  // Naming the domain steps round the order: without it formkit would answer this key.
  EXPECT_EQ(TranslateIn("In formkit and units", "units"), "units");
  // wx's own look-ups without a domain see the same order.
  EXPECT_EQ(wxGetTranslation("In default and formkit"), "default");
  EXPECT_EQ(wxGetTranslation("In formkit and units"), "formkit");
}

TEST_F(Translation, RegisteringAgainChangesNothing) {
  // This is the reverse of the wanted order. If a repeat moved a domain to the end, the list would
  // become units, formkit, default, and the two look-ups below would give "formkit" and "units".
  RegisterDomain("units");
  RegisterDomain("formkit");
  RegisterDomain("default");
  UseLanguage("xx");
  EXPECT_EQ(Translate("In default and formkit"), "default");
  EXPECT_EQ(Translate("In formkit and units"), "formkit");
}

// Registration order is process-wide, so the other orders run in fresh copies of this program.
TEST(TranslationOrder, RegistrationOrderDecides) {
  // The threadsafe style starts the program again for the child and runs just this test there. As
  // the test does not use the fixture, no domain has been registered in the child before the block
  // runs.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        RegisterDomain("units");
        RegisterDomain("formkit");
        UseLanguage("xx");
        std::exit(Translate("In formkit and units") == "units" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // A domain registered while a language is active is loaded at once.
  EXPECT_EXIT(
      {
        UseLanguage("xx");
        bool before = Translate("Only in units") == "Only in units";
        RegisterDomain("units");
        std::exit(before && Translate("Only in units") == "units" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(Translation, ToolkitTextsComeFromFormkit) {
  UseLanguage("de");
  EXPECT_EQ(wxGetTranslation("&Cancel"), wxString::FromUTF8("&Abbrechen"));
  EXPECT_EQ(wxGetTranslation("OK"), "OK");
  EXPECT_EQ(wxGetTranslation("No"), "Nein");
  // A look-up by the toolkit also reaches the program's own texts, since both go through the same
  // domains.
  EXPECT_EQ(wxGetTranslation("Done!"), "Fertig!");
}

TEST_F(Translation, StartUpSequence) {
  TEnvGuard env;
  // A configuration folder that does not exist keeps the user's own settings out of the choice of
  // language.
  env.Set("XDG_CONFIG_HOME", "/nonexistent-cm-config");
  InstallTranslationLayer();
  SetProgramArguments({"-l:de"});
  ConfigFileName.clear();
  SelectLanguage("", "", {"formkit", "units"});
  EXPECT_EQ(Tr("Done!"), "Fertig!");
  EXPECT_EQ(TrFormat("Processing section: %u", 3u), "Verarbeite Abschnitt: 3");
  EXPECT_EQ(Tr("Error executing process"), "Fehler beim Ausführen eines Prozesses");
  // Arguments, translator and platform hooks are globals too, and TearDown resets only the
  // language, so they are put back by hand.
  SetProgramArguments({});
  SetTranslator(nullptr);
  SetTranslationPlatform({});
}

}  // namespace
}  // namespace cm::i18n

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The object must live until main returns, because its destructor shuts wx down.
  wxInitializer wx;
  // 2 differs from the 1 that RUN_ALL_TESTS returns for failed tests.
  if (!wx.IsOk()) return 2;
  // The catalogues must be in place before a test asks for a language. Children of the death tests
  // run main again and so get them as well.
  cm::i18n::TestSeam::AddEmbeddedCatalogues(cm::i18n::kTestCatalogues,
                                            cm::i18n::kTestCataloguesCount);
  return RUN_ALL_TESTS();
}
