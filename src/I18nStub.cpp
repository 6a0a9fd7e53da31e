// Stand-in for the translation layer until it is built: texts stay English, nothing is read.
#include <wx/object.h>
#include <wx/window.h>

#include <string>
#include <string_view>
#include <vector>

#include "env/LanguageSelect.h"
#include "env/Translation.h"

namespace cm {
void TP_GlobalIgnoreClass(const wxClassInfo*) {}
void TranslateComponent(wxWindow*, const std::string&) {}
void SetProgramArguments(std::vector<std::string>) {}
void SelectLanguage(const std::string&, const std::string&, const std::vector<std::string>&) {}
namespace i18n {
std::string Translate(std::string_view key) { return std::string(key); }
}  // namespace i18n
}  // namespace cm
