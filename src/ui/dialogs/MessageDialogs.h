// Message dialogs: the positioned, optionally timed message dialog and the error layers above it.
#pragma once

#include <wx/gdicmn.h>
#include <wx/string.h>

#include <cstdint>
#include <string>
#include <vector>

namespace cm {

enum class DialogType : int { Warning, Error, Information, Confirmation, Custom };

// The order is the left-to-right order of the buttons.
enum class DialogButton : int {
  Yes,
  No,
  OK,
  Cancel,
  Abort,
  Retry,
  Ignore,
  All,
  NoToAll,
  YesToAll,
  Help,
  Close
};

// A set of DialogButton, bit n for value n.
struct DialogButtons {
  uint16_t Bits = 0;
  constexpr DialogButtons() = default;
  constexpr DialogButtons(std::initializer_list<DialogButton> list) {
    for (DialogButton b : list) Bits |= static_cast<uint16_t>(1u << static_cast<int>(b));
  }
  constexpr bool Has(DialogButton b) const { return (Bits >> static_cast<int>(b)) & 1u; }
};

enum class MonitorChoice : int { Desktop, Primary, MainWindow, ActiveWindow };

// Result codes of the buttons, in the Windows numbering (IDOK ...).
enum : int32_t {
  ResultNone = 0,
  ResultOK = 1,
  ResultCancel = 2,
  ResultAbort = 3,
  ResultRetry = 4,
  ResultIgnore = 5,
  ResultYes = 6,
  ResultNo = 7,
  ResultClose = 8,
  ResultHelp = 9,
  ResultAll = 12,
  ResultNoToAll = 13,
  ResultYesToAll = 14,
};

// Both coordinates negative: the dialog is centred.
inline const wxPoint DefaultDialogPos(-1, -1);

// Returns the result code that a button gives.
int32_t ButtonResult(DialogButton b);
// Returns the standard caption key of a type ("Error"); empty for Custom.
std::string StandardCaption(DialogType t);
// Returns the caption key of a button ("OK", "No to All").
std::string ButtonCaption(DialogButton b);
// Chooses the default button: OK if present, else Yes, else Retry.
DialogButton ChooseDefaultButton(DialogButtons buttons);
// Chooses the button that Esc presses: Cancel, else No, else OK; false when none is present.
bool ChooseEscapeButton(DialogButtons buttons, DialogButton* button);

// Moves (X, Y) so that a W x H box lies on workArea: right, left, bottom, top, in this order,
// with margins of 20 pixels (30 at the bottom).
void FitToWorkArea(int& X, int& Y, int W, int H, const wxRect& workArea);
// Returns the index of the monitor (by its whole area) nearest to a point; 0 when none is given.
size_t NearestMonitor(const wxPoint& point, const std::vector<wxRect>& monitors);
// Returns the work area of the monitor nearest to a point.
wxRect WorkAreaNear(const wxPoint& point);
// FitToWorkArea with the work area of the monitor nearest to (X, Y).
void FitToWorkArea(int& X, int& Y, int W, int H);
// Returns the work area of the monitor that a choice names.
wxRect MonitorWorkArea(MonitorChoice choice);

// A message's lines hold about this many average characters.
inline constexpr int kMessageLineChars = 60;
// Returns the width to wrap a message's text to: kMessageLineChars average characters, but the
// whole dialog (the text and besideText, its icon and margins) no wider than 2/3 of the work
// area; never less than 10 characters.
int MessageWrapWidth(int averageCharWidth, int workAreaWidth, int besideText);

// Builds the message dialog, places it (centred on DefaultMonitor when both coordinates of Pos
// are negative, else at Pos pulled onto the work area), widens it for Title, keeps it on top,
// and shows it modally (Delay <= 0) or for Delay seconds. Returns the pressed button's result,
// or 1 when a timed dialog ran out. The dialog is released in every case.
int32_t PositionedMessageDialog(const wxString& Title, const wxString& Msg, DialogType DlgType,
                                DialogButtons Buttons, DialogButton DefaultButton,
                                const wxPoint& Pos, int32_t Delay, MonitorChoice DefaultMonitor);
// PositionedMessageDialog with the default button chosen from Buttons.
int32_t MessageDialogAt(const wxString& Title, const wxString& Msg, DialogType DlgType,
                        DialogButtons Buttons, const wxPoint& Pos, int32_t Delay,
                        MonitorChoice DefaultMonitor);
// A modal error dialog with one OK button, at Pos, on the monitor of the active window.
void ErrorDialogAt(const wxString& Title, const wxString& Msg, const wxPoint& Pos);
// A centred modal error dialog with its own caption.
void ReportTitledError(const wxString& Title, const wxString& Msg);
// A centred modal error dialog with the caption "Error".
void ReportError(const wxString& Msg);
// A centred modal question with the caption "Confirm" and the buttons Yes and No (Yes the
// default, Esc No); returns true for Yes.
bool AskYesNo(const wxString& Msg);

// Adds a full stop unless the text is empty or ends with "." or a character of lower code.
wxString WithFullStop(const wxString& text);
// Shows an error that escaped a handler: its text with a full stop, the application's title as
// caption and the error icon. Call inside a catch block.
void ShowCurrentException();

// Lets the application process all pending events once.
void ProcessPendingMessages();

}  // namespace cm
