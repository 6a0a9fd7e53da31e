// Helpers of the GUI tests: waiting for modal dialogs and acting on them inside their loop.
#pragma once

#include <wx/app.h>
#include <wx/dialog.h>
#include <wx/stattext.h>

#include <functional>
#include <string>
#include <vector>

namespace cm::test {

// Runs action on the first modal dialog that is shown after this call, from a timer inside the
// dialog's own modal loop. If no dialog appears within timeoutMs the action is not run.
void WhenModal(std::function<void(wxDialog*)> action, int timeoutMs = 5000);

// Returns the texts of all static texts of a window (its message, its labels), joined by "\n".
std::string StaticTexts(wxWindow* w);

// Processes pending events for about ms milliseconds.
void Pump(int ms = 50);

// Sends a key to a top-level window as the toolkit's key hook receives it.
void SendCharHook(wxWindow* w, int keyCode);

// Returns the armoured sections of a mail file's text, BEGIN to END line, in order.
std::vector<std::string> Sections(const std::string& text);

}  // namespace cm::test
