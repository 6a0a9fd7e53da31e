// Window translation: replaces the texts of a window and its controls by their translations.
#pragma once

#include <string>

class wxWindow;

namespace cm::i18n {

// Excludes a class, given by its wx class name ("wxFont", "wxCheckBox"), and every class
// derived from it from all later window translation; an ignored window's children are skipped
// too. Fonts are never looked at anyway, so ignoring "wxFont" only records the promise.
void TP_GlobalIgnoreClass(const std::string& className);

// Replaces every text property of window and of all windows below it by its translation in
// domain (the default domain unless told otherwise): titles, control labels (buttons, static
// texts, boxes, check boxes), tool tips, hints of text fields and status bar texts. Each window
// is translated once: a second call leaves an already translated window as it is. Never
// touches fonts, values of text fields or empty texts. window may be null (no effect).
void TranslateComponent(wxWindow* window, const std::string& domain = "default");

}  // namespace cm::i18n
