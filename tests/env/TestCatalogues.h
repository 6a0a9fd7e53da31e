// The test catalogues (language "xx") that the build compiles and embeds for the layer's tests.
#pragma once

#include <cstddef>

#include "env/EmbeddedCatalogues.h"

namespace cm::i18n {
extern const TEmbeddedCatalogue TestCatalogues[];
extern const size_t TestCataloguesCount;
}  // namespace cm::i18n
