// The test catalogues (language "xx") that the build compiles and embeds for the layer's tests.
#pragma once

#include <cstddef>

#include "i18n/EmbeddedCatalogues.h"

namespace cm::i18n {
extern const TEmbeddedCatalogue kTestCatalogues[];
extern const size_t kTestCataloguesCount;
}  // namespace cm::i18n
