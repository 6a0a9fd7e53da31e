// Chooses the user-interface language at start-up: command line, configuration file, system.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cm {

// Stores the program's command-line arguments (without the program's own path); called once by
// the program start before SelectLanguage.
void SetProgramArguments(std::vector<std::string> args);

// Sub-folder below the roaming application-data folder, and the configuration file.
extern std::string SettingsSubFolder;
extern std::string ConfigFileName;

// Registers the domains, determines the language code and activates it (UseLanguage).
void SelectLanguage(const std::string& settingsSubFolder, const std::string& configFileName,
                    const std::vector<std::string>& domains);

std::string DetermineLanguageCode();
std::string ReadStartupLanguage();
std::string UiLanguageCode();
std::string LanguageCodeFromLangId(uint16_t langId);
bool TakeOptionValue(std::string& arg, const std::string& fullName);
bool OptionNameMatches(const std::string& typedName, const std::string& fullName);
bool IsAbsolutePath(const std::string& path);

}  // namespace cm
