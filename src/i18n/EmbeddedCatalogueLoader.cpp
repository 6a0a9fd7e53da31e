// Serves the catalogues compiled into the executable to wxTranslations; no catalogue folder.
#include <wx/arrstr.h>
#include <wx/translation.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <string>
#include <vector>

#include "i18n/EmbeddedCatalogues.h"
#include "i18n/TranslationLoader.h"
#include "i18n/TranslationTestSeam.h"

namespace cm::i18n {
namespace {

// Catalogues a test added (TestSeam); none in the program.
std::mutex gExtraMutex;
std::vector<TEmbeddedCatalogue> gExtra;

// wx asks for "de.UTF-8" before "de"; the language part alone decides, in any case, as the
// Windows file system finds "locale\DE\..." for "de".
std::string LanguagePart(const wxString& lang) {
  std::string l = lang.utf8_string();
  l = l.substr(0, l.find_first_of(".@"));
  std::transform(l.begin(), l.end(), l.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return l;
}

std::vector<TEmbeddedCatalogue> AllCatalogues() {
  std::vector<TEmbeddedCatalogue> all(kEmbeddedCatalogues,
                                      kEmbeddedCatalogues + kEmbeddedCataloguesCount);
  std::lock_guard lock(gExtraMutex);
  all.insert(all.end(), gExtra.begin(), gExtra.end());
  return all;
}

class TEmbeddedCatalogueLoader : public wxTranslationsLoader {
 public:
  wxMsgCatalog* LoadCatalog(const wxString& domain, const wxString& lang) override {
    const std::string wanted = LanguagePart(lang);
    const std::string dom = domain.utf8_string();
    for (const TEmbeddedCatalogue& c : AllCatalogues()) {
      if (c.Data && wanted == c.Lang && dom == c.Domain)
        return wxMsgCatalog::CreateFromData(
            wxScopedCharBuffer::CreateNonOwned(reinterpret_cast<const char*>(c.Data), c.Size),
            domain);
    }
    return nullptr;
  }

  wxArrayString GetAvailableTranslations(const wxString& domain) const override {
    wxArrayString langs;
    const std::string dom = domain.utf8_string();
    for (const TEmbeddedCatalogue& c : AllCatalogues())
      if (c.Data && dom == c.Domain && langs.Index(c.Lang) == wxNOT_FOUND) langs.Add(c.Lang);
    return langs;
  }
};

}  // namespace

wxTranslationsLoader* NewEmbeddedCatalogueLoader() { return new TEmbeddedCatalogueLoader; }

void TestSeam::AddEmbeddedCatalogues(const TEmbeddedCatalogue* catalogues, size_t count) {
  std::lock_guard lock(gExtraMutex);
  gExtra.insert(gExtra.end(), catalogues, catalogues + count);
}

}  // namespace cm::i18n
