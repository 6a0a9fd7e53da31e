// Window translation over the wx core: walks the window tree and translates its text properties.
#include "i18n/TranslateComponent.h"

#include <wx/control.h>
#include <wx/statusbr.h>
#include <wx/textentry.h>
#include <wx/toplevel.h>
#include <wx/window.h>

#include <algorithm>
#include <set>
#include <vector>

#include "i18n/Translation.h"
#include "i18n/TranslationTestSeam.h"

namespace cm::i18n {
namespace {

// Walks a window tree from the top down, passes each window's texts to TranslateIn and writes the
// results back. The ignore list cuts whole branches off the walk, while gTranslated only keeps a
// window's own texts from being translated again. A class must be ignored before the walk reaches
// it, because replaced texts are not restored.
std::vector<std::string> gIgnored;
std::set<const wxWindow*> gTranslated;

wxString Tr(const wxString& text, const std::string& domain) {
  if (text.empty()) return text;
  return wxString::FromUTF8(TranslateIn(text.utf8_string(), domain));
}

bool IsIgnoredName(const std::string& className) {
  return std::find(gIgnored.begin(), gIgnored.end(), className) != gIgnored.end();
}

bool Ignored(const wxWindow* window) {
  for (const std::string& name : gIgnored) {
    const wxClassInfo* info = wxClassInfo::FindClass(wxString::FromUTF8(name));
    // A name wx has no class for yields null here and matches no window.
    if (info && window->IsKindOf(info)) return true;
  }
  return false;
}

void TranslateOwnTexts(wxWindow* window, const std::string& domain) {
  // The order matters: status bars and text controls are wxControls too, so the label branch must
  // come last. wxTextEntry is no wxObject, hence the plain dynamic_cast.
  if (auto* top = wxDynamicCast(window, wxTopLevelWindow)) {
    top->SetTitle(Tr(top->GetTitle(), domain));
  } else if (auto* bar = wxDynamicCast(window, wxStatusBar)) {
    for (int i = 0; i < bar->GetFieldsCount(); ++i)
      bar->SetStatusText(Tr(bar->GetStatusText(i), domain), i);
  } else if (auto* entry = dynamic_cast<wxTextEntry*>(window)) {
    // The value of a text field is the user's data; only its hint is a program text.
    const wxString hint = entry->GetHint();
    if (!hint.empty()) entry->SetHint(Tr(hint, domain));
  } else if (auto* control = wxDynamicCast(window, wxControl)) {
    const wxString label = control->GetLabel();
    if (!label.empty()) control->SetLabel(Tr(label, domain));
  }
  const wxString tip = window->GetToolTipText();
  if (!tip.empty()) window->SetToolTip(Tr(tip, domain));
}

void TranslateTree(wxWindow* window, const std::string& domain) {
  if (Ignored(window)) return;
  if (gTranslated.insert(window).second) {
    window->Bind(wxEVT_DESTROY, [](wxWindowDestroyEvent& event) {
      // Destroy events also travel up to parent windows, so the entry to erase comes from the
      // event. A stale entry would leave a new window at the same address untranslated.
      gTranslated.erase(event.GetWindow());
      event.Skip();
    });
    TranslateOwnTexts(window, domain);
  }
  // Children are visited even below an already translated window, so controls added since the last
  // call get their texts.
  for (wxWindow* child : window->GetChildren()) TranslateTree(child, domain);
}

}  // namespace

void TP_GlobalIgnoreClass(const std::string& className) {
  if (!IsIgnoredName(className)) gIgnored.push_back(className);
}

bool TestSeam::IsClassIgnored(const std::string& className) { return IsIgnoredName(className); }

void TranslateComponent(wxWindow* window, const std::string& domain) {
  if (window) TranslateTree(window, domain);
}

}  // namespace cm::i18n
