// Windows part of the language selection: the user's UI language id and INI reads through the
// system's profile service.
#include <windows.h>

#include <string>

#include "env/LanguageSelect.h"
#include "os/WinText.h"

namespace cm {

uint16_t SystemUiLanguageId() { return GetUserDefaultUILanguage(); }

uint16_t SystemDefaultLanguageId() { return GetUserDefaultLangID(); }

std::string ReadIniString(const std::string& file, const std::string& section,
                          const std::string& key) {
  wchar_t buf[2048] = {};
  // A relative name would make the service look in the Windows folder; callers pass full paths.
  GetPrivateProfileStringW(Widen(section).c_str(), Widen(key).c_str(), L"", buf, 2048,
                           Widen(file).c_str());
  return NarrowZ(buf, 2048);
}

}  // namespace cm
