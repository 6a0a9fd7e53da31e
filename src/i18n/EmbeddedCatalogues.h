// Message catalogues compiled into the executable, and the wxTranslations loader that serves them.
#pragma once

#include <cstddef>

namespace cm::i18n {

// One compiled .mo catalogue: its language ("de"), its domain ("default") and its bytes.
struct TEmbeddedCatalogue {
  const char* Lang;
  const char* Domain;
  const unsigned char* Data;
  size_t Size;
};

// The program's own catalogues, generated at build time from locale/<lang>/LC_MESSAGES/*.po.
extern const TEmbeddedCatalogue kEmbeddedCatalogues[];
extern const size_t kEmbeddedCataloguesCount;

}  // namespace cm::i18n
