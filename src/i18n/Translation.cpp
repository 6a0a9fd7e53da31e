// The translation layer: one wxTranslations object fed by the embedded catalogues.
#include "i18n/Translation.h"

#include <wx/translation.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "env/LanguageSelect.h"
#include "env/Translate.h"
#include "i18n/TranslationLoader.h"

namespace cm::i18n {
namespace {

// Looks up texts in the process-wide wxTranslations object, which UseLanguage builds afresh, fills
// with every registered domain and then installs. Registering a domain while a language is active
// repeats that whole switch. gMutex guards the domain list and the remembered language, not the
// lookups themselves.
const char* const kDefaultDomain = "default";

std::mutex gMutex;
std::vector<std::string> gDomains;  // registered domains, in order
// Kept apart from gCode, since an empty code is itself a valid choice: the platform's language.
bool gLanguageActive = false;
std::string gCode;

std::vector<std::string> DomainsInOrder() {
  std::lock_guard lock(gMutex);
  std::vector<std::string> all{kDefaultDomain};
  all.insert(all.end(), gDomains.begin(), gDomains.end());
  return all;
}

}  // namespace

void InstallTranslationLayer() {
  cm::SetTranslator(&Translate);
  cm::SetTranslationPlatform({&RegisterDomain, &UseLanguage});
}

void RegisterDomain(const std::string& name) {
  std::string code;
  {
    std::lock_guard lock(gMutex);
    if (name.empty() || name == kDefaultDomain ||
        std::find(gDomains.begin(), gDomains.end(), name) != gDomains.end())
      return;
    gDomains.push_back(name);
    if (!gLanguageActive) return;
    code = gCode;
  }
  // Called after the lock is released, because UseLanguage takes gMutex itself and std::mutex is
  // not recursive.
  UseLanguage(code);
}

void UseLanguage(const std::string& code) {
  auto* translations = new wxTranslations;
  translations->SetLoader(NewEmbeddedCatalogueLoader());
  if (code.empty())
    translations->SetLanguage(wxLANGUAGE_DEFAULT);
  else
    translations->SetLanguage(wxString::FromUTF8(code));
  // wx puts each catalogue it adds in front of the earlier ones, and searches that list for
  // texts asked without a domain (its own stock labels); adding in reverse keeps our order.
  std::vector<std::string> domains = DomainsInOrder();
  // With "default", "a", "b" registered, "b" is added first and "default" last, so "default" ends
  // up in front.
  for (auto it = domains.rbegin(); it != domains.rend(); ++it)
    translations->AddCatalog(wxString::FromUTF8(*it));
  // Set takes ownership and deletes the previous object, so the new one is installed only once its
  // catalogues are added.
  wxTranslations::Set(translations);
  std::lock_guard lock(gMutex);
  gLanguageActive = true;
  gCode = code;
}

std::string TranslateIn(std::string_view key, const std::string& domain) {
  const wxTranslations* translations = wxTranslations::Get();
  if (!translations || key.empty()) return std::string(key);
  const wxString* text = translations->GetTranslatedString(
      wxString::FromUTF8(key.data(), key.size()), wxString::FromUTF8(domain));
  return text ? text->utf8_string() : std::string(key);
}

std::string Translate(std::string_view key) {
  const wxTranslations* translations = wxTranslations::Get();
  if (!translations || key.empty()) return std::string(key);
  const wxString wkey = wxString::FromUTF8(key.data(), key.size());
  // A domain without the key gives null and the search goes on; the key itself comes back only
  // after the last domain misses.
  for (const std::string& domain : DomainsInOrder()) {
    if (const wxString* text = translations->GetTranslatedString(wkey, wxString::FromUTF8(domain)))
      return text->utf8_string();
  }
  return std::string(key);
}

}  // namespace cm::i18n
