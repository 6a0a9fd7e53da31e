// POSIX part of the language selection: the locale variables as Windows language ids, and INI
// reads through inih with the case-insensitive names of the Windows profile service.
#include <ini.h>
#include <strings.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "env/LanguageSelect.h"

namespace cm {
namespace {

struct TLanguageId {
  std::string_view Name;  // ISO 639 code as it opens a POSIX locale name
  uint16_t Id;            // Windows primary language id
};

// Every primary language up to 0x27 and the few aliases a locale name may use; Serbian and
// Bosnian share Croatian's id and both Norwegian written forms share Norwegian's, as on Windows.
constexpr TLanguageId kLanguageIds[] = {
    {"ar", 0x01}, {"bg", 0x02}, {"ca", 0x03}, {"zh", 0x04}, {"cs", 0x05}, {"da", 0x06},
    {"de", 0x07}, {"el", 0x08}, {"en", 0x09}, {"es", 0x0A}, {"fi", 0x0B}, {"fr", 0x0C},
    {"he", 0x0D}, {"iw", 0x0D}, {"hu", 0x0E}, {"is", 0x0F}, {"it", 0x10}, {"ja", 0x11},
    {"ko", 0x12}, {"nl", 0x13}, {"no", 0x14}, {"nb", 0x14}, {"nn", 0x14}, {"pl", 0x15},
    {"pt", 0x16}, {"rm", 0x17}, {"ro", 0x18}, {"ru", 0x19}, {"hr", 0x1A}, {"sr", 0x1A},
    {"bs", 0x1A}, {"sh", 0x1A}, {"sk", 0x1B}, {"sq", 0x1C}, {"sv", 0x1D}, {"th", 0x1E},
    {"tr", 0x1F}, {"ur", 0x20}, {"id", 0x21}, {"in", 0x21}, {"be", 0x23}, {"uk", 0x22},
    {"sl", 0x24}, {"et", 0x25}, {"lv", 0x26}, {"lt", 0x27},
};

// The language id of a locale name such as "de_AT.UTF-8" or "sr@latin"; 0 for "C", "POSIX"
// and anything unknown.
uint16_t IdOfLocaleName(std::string_view locale) {
  std::string_view language = locale.substr(0, locale.find_first_of("_.@"));
  std::string lower;
  for (char c : language) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (const TLanguageId& entry : kLanguageIds)
    if (entry.Name == lower) return entry.Id;
  return 0;
}

// The first of the variables that is set and not empty, as setlocale would pick it.
uint16_t IdOfCategory(const char* categoryVariable) {
  for (const char* name : {"LC_ALL", categoryVariable, "LANG"}) {
    const char* value = std::getenv(name);
    if (value && *value) return IdOfLocaleName(value);
  }
  return 0;
}

struct TIniQuery {
  const std::string* Section;
  const std::string* Key;
  std::string Value;
  bool Found = false;
};

int OnIniValue(void* user, const char* section, const char* name, const char* value) {
  auto* query = static_cast<TIniQuery*>(user);
  // The Windows profile service returns the first matching key.
  if (!query->Found && strcasecmp(section, query->Section->c_str()) == 0 &&
      strcasecmp(name, query->Key->c_str()) == 0) {
    query->Value = value;
    query->Found = true;
  }
  return 1;
}

}  // namespace

uint16_t SystemUiLanguageId() { return IdOfCategory("LC_MESSAGES"); }

uint16_t SystemDefaultLanguageId() { return IdOfCategory("LC_TIME"); }

std::string ReadIniString(const std::string& file, const std::string& section,
                          const std::string& key) {
  TIniQuery query{&section, &key, {}, false};
  // A parse error on some later line still leaves the values read before it, as on Windows.
  if (ini_parse(file.c_str(), OnIniValue, &query) == -1) return {};
  // The profile service drops one pair of quotes around a value.
  std::string& v = query.Value;
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    v = v.substr(1, v.size() - 2);
  return v;
}

}  // namespace cm
