// Internal to the translation layer: the loader of the embedded catalogues.
#pragma once

class wxTranslationsLoader;

namespace cm::i18n {

// Returns a new loader (the caller, wxTranslations, takes ownership) that serves only the
// embedded catalogues, so wx never looks into a catalogue folder.
wxTranslationsLoader* NewEmbeddedCatalogueLoader();

}  // namespace cm::i18n
