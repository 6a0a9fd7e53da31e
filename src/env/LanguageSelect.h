// Chooses the user-interface language at start-up: command line, configuration file, system.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cm {

// Stores the program's command-line arguments (without the program's own path); called once by
// the program start before SelectLanguage.
void SetProgramArguments(std::vector<std::string> args);

// Sub-folder below the roaming application-data folder (empty in this program), and the
// configuration file: preset by SelectLanguage, completed to a full path by ReadStartupLanguage.
extern std::string SettingsSubFolder;
extern std::string ConfigFileName;

// The translation platform as the language selection drives it. The toolkit-free core cannot
// call the wx layer itself, so the program start installs it (cm::i18n::InstallTranslationLayer).
struct TTranslationPlatform {
  void (*RegisterDomain)(const std::string& name) = nullptr;
  void (*UseLanguage)(const std::string& code) = nullptr;
};

// Installs the platform that SelectLanguage registers domains with and activates the language
// in; without one, SelectLanguage only determines the code.
void SetTranslationPlatform(TTranslationPlatform platform);

// Sets SettingsSubFolder, presets ConfigFileName when configFileName is not empty, registers
// the domains in order, determines the language code and activates it (also when empty).
void SelectLanguage(const std::string& settingsSubFolder, const std::string& configFileName,
                    const std::vector<std::string>& domains);

// Returns the code from ReadStartupLanguage, else from UiLanguageCode; may be empty.
std::string DetermineLanguageCode();

// Returns the code of the last "lang" option, else the configuration file's Language/LangID
// (read only when the command line gave no code); completes ConfigFileName. Never fails: a
// missing file, section or key gives an empty code.
std::string ReadStartupLanguage();

// Returns the code of the system's user-interface language (empty when outside the table).
std::string UiLanguageCode();

// Returns the code of a Windows language id's primary language (low 10 bits); empty when the
// language is not in the table.
std::string LanguageCodeFromLangId(uint16_t langId);

// Returns true and leaves only the value in arg when arg is "<name>:<value>" and name is an
// accepted abbreviation of fullName; otherwise false with arg unchanged.
[[nodiscard]] bool TakeOptionValue(std::string& arg, const std::string& fullName);

// Returns true when typedName, in any case, is a leading part of the lower-case fullName
// (the empty name matches every option).
bool OptionNameMatches(const std::string& typedName, const std::string& fullName);

// Returns true when path is not empty and begins with the delimiter (or, on Windows, holds a
// drive colon anywhere).
bool IsAbsolutePath(const std::string& path);

// Platform part (LanguagePosix.cpp / LanguageWin32.cpp).

// Returns the user's user-interface language id; 0 when the system names none.
uint16_t SystemUiLanguageId();
// Returns the user's default language id (formats); 0 when the system names none.
uint16_t SystemDefaultLanguageId();
// Returns the value of key in section of an INI file (names compared without regard to case),
// or the empty text when the file, the section or the key is missing or unreadable.
std::string ReadIniString(const std::string& file, const std::string& section,
                          const std::string& key);

}  // namespace cm
