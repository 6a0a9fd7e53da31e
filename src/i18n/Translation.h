// The program's translation layer over wxTranslations (wxBase only): domains and languages.
#pragma once

#include <string>
#include <string_view>

namespace cm::i18n {

// Connects the toolkit-free core to this layer: cm::Tr translates through Translate, and
// SelectLanguage registers domains and activates the language here. Call once at start-up,
// before SelectLanguage.
void InstallTranslationLayer();

// Registers a further text domain for resource strings; a second call with the same name (or
// "default") has no further effect. Domains are consulted after "default", in registration
// order. A domain registered after UseLanguage is loaded at once in the active language.
void RegisterDomain(const std::string& name);

// Switches every domain to the catalogues of code (any case, "de" = "DE"); empty: the
// platform's choice from LC_ALL / LC_MESSAGES / LANG. A language without catalogues leaves
// every text English. Replaces the process's wxTranslations object; no catalogue folder is used.
void UseLanguage(const std::string& code);

// Returns the translation of key (default domain first, then the registered ones in order,
// the first translation found wins), or key itself. Empty key: empty result.
std::string Translate(std::string_view key);

// Returns the translation of key in one domain only, or key itself.
std::string TranslateIn(std::string_view key, const std::string& domain);

}  // namespace cm::i18n
