// The program's translation layer over wxTranslations (wxBase only): domains and languages.
#pragma once

#include <string>
#include <string_view>

namespace cm::i18n {

// Registers a further text domain for resource strings; a second call with the same name has no
// further effect. Domains are consulted after "default", in registration order.
void RegisterDomain(const std::string& name);

// Switches every domain to the catalogues of code; empty: the platform's choice from the
// environment and locale. A language without catalogues leaves every text English.
void UseLanguage(const std::string& code);

// Returns the translation of key (default domain first, then the registered ones), or key.
std::string Translate(std::string_view key);

}  // namespace cm::i18n
