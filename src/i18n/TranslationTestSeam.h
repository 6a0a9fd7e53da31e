// The translation layer's seam for tests: what only tests call, kept out of the headers the
// program includes. Declared here, defined beside the state each one reaches.
#pragma once

#include <cstddef>
#include <string>

#include "i18n/EmbeddedCatalogues.h"

namespace cm::i18n::TestSeam {

// Adds further catalogues that the loader serves after the program's own ones (the data must
// outlive the use of translations). Takes effect with the next UseLanguage.
void AddEmbeddedCatalogues(const TEmbeddedCatalogue* catalogues, size_t count);

// Returns true when className was excluded by TP_GlobalIgnoreClass.
bool IsClassIgnored(const std::string& className);

}  // namespace cm::i18n::TestSeam
