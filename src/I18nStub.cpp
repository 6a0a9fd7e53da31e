// Stand-in for the translation layer until it is built: texts stay English, nothing is read.
#include <wx/window.h>

#include <string>
#include <string_view>
#include <vector>

#include "env/LanguageSelect.h"
#if __has_include("env/TranslateComponent.h")
#include "env/TranslateComponent.h"
#else
class wxWindow;
namespace cm::i18n {  // the window translation layer's interface, until it is built
void TP_GlobalIgnoreClass(const std::string& className);
void TranslateComponent(wxWindow* window, const std::string& domain = "default");
}  // namespace cm::i18n
#endif
#include "env/Translation.h"

namespace cm {
void SetProgramArguments(std::vector<std::string>) {}
void SelectLanguage(const std::string&, const std::string&, const std::vector<std::string>&) {}
namespace i18n {
void TP_GlobalIgnoreClass(const std::string&) {}
void TranslateComponent(wxWindow*, const std::string&) {}
std::string Translate(std::string_view key) { return std::string(key); }
}  // namespace i18n
}  // namespace cm
