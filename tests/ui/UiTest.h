// Helpers of the GUI tests: waiting for modal dialogs and acting on them inside their loop.
#pragma once

#include <wx/app.h>
#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/listctrl.h>
#include <wx/stattext.h>

#include <functional>
#include <string>
#include <vector>

namespace cm::test {

// Runs action on the first modal dialog that is shown after this call, from a timer inside the
// dialog's own modal loop. If no dialog appears within timeoutMs the action is not run.
void WhenModal(std::function<void(wxDialog*)> action, int timeoutMs = 5000);

// Drops the actions of WhenModal and WhenModals that have not run yet, so that a test that
// failed before its dialogs appeared leaves none to act on the next test's dialogs.
void ForgetModalActions();

// One modal dialog awaited: the kind wanted, and what to do with it.
struct TStep {
  std::function<bool(wxDialog*)> Wanted;
  std::function<void(wxDialog*)> Action;
  int TimeoutMs = 30000;  // how long the dialog may take to appear after the one before
};

// Runs the steps on the modal dialogs shown one after the other. A dialog of another kind than
// the next step wants is closed and noted in *unexpected, so a fault fails the test instead of
// leaving it waiting on a dialog nobody closes.
void WhenModals(std::vector<TStep> steps, std::string* unexpected);

// The kinds of the program's modal dialogs: the user-ID prompt, the text viewer, a message.
bool IsPrompt(wxDialog* d);
bool IsViewer(wxDialog* d);
bool IsMessage(wxDialog* d);

// Returns the texts of all static texts of a window (its message, its labels), joined by "\n".
std::string StaticTexts(wxWindow* w);

// Processes pending events for about ms milliseconds.
void Pump(int ms = 50);
// Processes pending events until done() holds; false when it does not within timeoutMs.
bool PumpUntil(const std::function<bool()>& done, int timeoutMs);

// A real mouse click (or double click) on a point of a window, in its client pixels.
void ClickAt(wxWindow* w, const wxPoint& point, bool twice = false);
// A real click on a row of a report list; false when the row is not there.
bool ClickRow(wxListCtrl* list, long row, bool twice = false);
// Presses a button as its click does, without the mouse.
void Press(wxButton* button);
// Returns the texts of a row of a report list, column by column.
std::vector<std::string> Row(wxListCtrl* list, long row);

// Sends a key to a top-level window as the toolkit's key hook receives it.
void SendCharHook(wxWindow* w, int keyCode);

}  // namespace cm::test
