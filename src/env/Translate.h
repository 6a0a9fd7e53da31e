// Translation hook of the toolkit-free core: the GUI installs its translator at start-up.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

namespace cm {

// Translates one English key; returns the key itself when no translator is installed.
using TranslateFn = std::string (*)(std::string_view key);

// Installs the process-wide translator (nullptr restores the identity). Called once at start-up.
void SetTranslator(TranslateFn fn);

// Returns the translation of an English key in the default domain, at the moment of use.
std::string Tr(std::string_view key);

// Marks a key that is translated later (kept in a table or a constant), so that the extraction
// of the keys finds it; returns it as it is.
constexpr const char* TrKey(const char* key) { return key; }

// Applies a printf format to an already translated text.
template <typename... Args>
std::string FormatText(const std::string& format, Args&&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return format;
  } else {
    int n = std::snprintf(nullptr, 0, format.c_str(), args...);
    if (n <= 0) return format;
    std::string out(static_cast<size_t>(n), '\0');
    std::snprintf(out.data(), out.size() + 1, format.c_str(), args...);
    return out;
  }
}

// Translates a key and then applies its printf format ("Processing section: %u").
template <typename... Args>
std::string TrFormat(std::string_view key, Args&&... args) {
  return FormatText(Tr(key), std::forward<Args>(args)...);
}

}  // namespace cm
