// Message dialogs built on wxDialog, so placement, staying on top and timed display are ours.
#include "ui/dialogs/MessageDialogs.h"

#include <wx/app.h>
#include <wx/artprov.h>
#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/display.h>
#include <wx/evtloop.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/utils.h>

#include <algorithm>
#include <climits>
#include <exception>
#include <memory>
#include <new>

#include "env/Translate.h"
#include "env/UserError.h"

namespace cm {
namespace {

// Builds message boxes, places them on a monitor and returns the pressed button as a result code.
// The simpler calls funnel through MessageDialogAt or straight into PositionedMessageDialog, which
// creates a TMessageDialog, moves it and then either runs it modally or polls it for a limited
// time. Mouse, Enter, Esc and the close box all end in Press, which stores the code that both ways
// of showing return. The button number ties everything together: it indexes the result and caption
// tables and gives the window id, so tables, count and enumerators must keep one order.
constexpr int kButtonCount = 12;

wxString TrWx(const std::string& key) { return wxString::FromUTF8(Tr(key)); }

// One button of the dialog: a plain wx id per button (the result code is ours, not wx's).
wxWindowID ButtonId(DialogButton b) { return wxID_HIGHEST + 100 + static_cast<int>(b); }

class TMessageDialog : public wxDialog {
 public:
  // area is the work area of the monitor the dialog is meant for: it bounds the dialog's width.
  TMessageDialog(const wxString& msg, DialogType type, DialogButtons buttons,
                 DialogButton defaultButton, const wxRect& area)
      : wxDialog(nullptr, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
                 wxCAPTION | wxSYSTEM_MENU | wxSTAY_ON_TOP) {
    SetTitle(type == DialogType::Custom ? wxTheApp->GetAppDisplayName()
                                        : TrWx(StandardCaption(type)));
    auto* top = new wxBoxSizer(wxHORIZONTAL);
    wxArtID art;
    switch (type) {
      case DialogType::Warning:
        art = wxART_WARNING;
        break;
      case DialogType::Error:
        art = wxART_ERROR;
        break;
      case DialogType::Information:
        art = wxART_INFORMATION;
        break;
      case DialogType::Confirmation:
        art = wxART_QUESTION;
        break;
      case DialogType::Custom:
        break;
    }
    if (!art.empty()) {
      wxBitmap icon = wxArtProvider::GetBitmap(art, wxART_MESSAGE_BOX, FromDIP(wxSize(32, 32)));
      top->Add(new wxStaticBitmap(this, wxID_ANY, icon), 0, wxALL, FromDIP(10));
    }
    Text = new wxStaticText(this, wxID_ANY, msg);
    top->Add(Text, 1, wxALIGN_CENTER_VERTICAL | wxTOP | wxBOTTOM | wxRIGHT, FromDIP(10));
    if (art.empty()) top->PrependSpacer(FromDIP(10));
    // Lines of a readable length: a long text would otherwise make one screen-wide line whose
    // end the screen cuts off. The icon and the margins take their share of the width.
    const int besideText = top->CalcMin().x - Text->GetBestSize().x + FromDIP(12) + FromDIP(20);
    Text->Wrap(MessageWrapWidth(GetCharWidth(), area.width, besideText));

    auto* row = new wxBoxSizer(wxHORIZONTAL);
    for (int i = 0; i < kButtonCount; ++i) {
      auto b = static_cast<DialogButton>(i);
      if (!buttons.Has(b)) continue;
      auto* button = new wxButton(this, ButtonId(b), TrWx(ButtonCaption(b)));
      row->Add(button, 0, wxLEFT | wxRIGHT, FromDIP(4));
      if (b == defaultButton) {
        button->SetDefault();
        DefaultButtonWnd = button;
      }
      button->Bind(wxEVT_BUTTON, [this, b](wxCommandEvent&) { Press(b); });
    }
    HasEscape = ChooseEscapeButton(buttons, &EscapeButton);

    auto* all = new wxBoxSizer(wxVERTICAL);
    all->Add(top, 1, wxEXPAND | wxLEFT | wxRIGHT, FromDIP(6));
    all->Add(row, 0, wxALIGN_CENTER | wxALL, FromDIP(8));
    SetSizerAndFit(all);
    // A short message would give a box so narrow that the window manager cuts its caption
    // (icon and buttons of the title bar take their share); a system message box is never
    // that narrow either.
    const int minWidth = FromDIP(240);
    if (GetClientSize().x < minWidth) SetClientSize(minWidth, GetClientSize().y);

    Bind(wxEVT_CHAR_HOOK, &TMessageDialog::OnCharHook, this);
    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) {
      // The close box answers like Esc; without an escape button it does nothing.
      if (HasEscape) Press(EscapeButton);
    });
    if (DefaultButtonWnd) DefaultButtonWnd->SetFocus();
  }

  int32_t Result() const { return ResultCode; }

  // The code is stored before the modal check because a timed box has no modal loop to end: there
  // the stored code alone stops the polling in PositionedMessageDialog.
  void Press(DialogButton b) {
    ResultCode = ButtonResult(b);
    if (IsModal()) EndModal(ResultCode);
  }

  // Returns the button that Enter presses: the focused one, else the default one.
  wxButton* EnterButton() const {
    wxWindow* focus = FindFocus();
    if (auto* b = dynamic_cast<wxButton*>(focus); b && b->GetParent() == this) return b;
    return DefaultButtonWnd;
  }

  wxStaticText* Text = nullptr;

 private:
  void OnCharHook(wxKeyEvent& event) {
    const int key = event.GetKeyCode();
    if (key == WXK_ESCAPE && HasEscape) {
      Press(EscapeButton);
      return;
    }
    if (key == WXK_RETURN || key == WXK_NUMPAD_ENTER) {
      if (wxButton* b = EnterButton()) {
        // Reverses ButtonId, which works because Yes is number 0. For Cancel, number 3, the id is
        // wxID_HIGHEST + 103, and subtracting wxID_HIGHEST + 100 gives 3 again.
        Press(static_cast<DialogButton>(b->GetId() - ButtonId(DialogButton::Yes)));
        return;
      }
    }
    // Other keys must be passed on, or Tab and Space would no longer reach the buttons.
    event.Skip();
  }

  // Stays null when no button matches the requested default; Enter then works only on a focused
  // button.
  wxButton* DefaultButtonWnd = nullptr;
  DialogButton EscapeButton = DialogButton::OK;
  bool HasEscape = false;
  int32_t ResultCode = ResultNone;
};

// Returns a display's work area or its full geometry. An index out of range falls back to display
// 0.
wxRect DisplayArea(int index, bool work) {
  if (index < 0 || index >= static_cast<int>(wxDisplay::GetCount())) index = 0;
  wxDisplay display(static_cast<unsigned>(index));
  return work ? display.GetClientArea() : display.GetGeometry();
}

int DisplayOfWindow(const wxWindow* w) {
  int index = w ? wxDisplay::GetFromWindow(w) : wxNOT_FOUND;
  return index == wxNOT_FOUND ? 0 : index;
}

}  // namespace

// b must be one of the twelve real buttons, since the table is read without a range check.
int32_t ButtonResult(DialogButton b) {
  static constexpr int32_t kResults[kButtonCount] = {
      ResultYes,    ResultNo,  ResultOK,      ResultCancel,   ResultAbort, ResultRetry,
      ResultIgnore, ResultAll, ResultNoToAll, ResultYesToAll, ResultHelp,  ResultClose};
  return kResults[static_cast<int>(b)];
}

// Returns an untranslated key; the dialog's constructor translates it. Custom has none and takes
// the application's name there instead.
std::string StandardCaption(DialogType t) {
  switch (t) {
    case DialogType::Warning:
      return "Warning";
    case DialogType::Error:
      return "Error";
    case DialogType::Information:
      return "Information";
    case DialogType::Confirmation:
      return "Confirm";
    case DialogType::Custom:
      break;
  }
  return std::string();
}

std::string ButtonCaption(DialogButton b) {
  static const char* const kCaptions[kButtonCount] = {"Yes",       "No",         "OK",     "Cancel",
                                                      "Abort",     "Retry",      "Ignore", "All",
                                                      "No to All", "Yes to All", "Help",   "Close"};
  return kCaptions[static_cast<int>(b)];
}

// Retry is returned even when the set lacks it, as for Abort with Ignore. PositionedMessageDialog
// checks for that and then builds the box without a default button.
DialogButton ChooseDefaultButton(DialogButtons buttons) {
  if (buttons.Has(DialogButton::OK)) return DialogButton::OK;
  if (buttons.Has(DialogButton::Yes)) return DialogButton::Yes;
  return DialogButton::Retry;
}

// Takes the first of Cancel, No and OK that is present: Yes with No gives No. When none is there,
// *button is left untouched.
bool ChooseEscapeButton(DialogButtons buttons, DialogButton* button) {
  for (DialogButton b : {DialogButton::Cancel, DialogButton::No, DialogButton::OK}) {
    if (buttons.Has(b)) {
      *button = b;
      return true;
    }
  }
  return false;
}

// Moves a box that sticks out back inside. With a work area from 0 to 1920, X = 1800 and W = 400
// end at 2200, so X becomes 1920 - 400 - 20 = 1500. The left and top checks come last so that they
// win for a box larger than the area: W = 2000 first gives X = -100, then 20, which keeps the
// upper left corner visible.
void FitToWorkArea(int& X, int& Y, int W, int H, const wxRect& workArea) {
  const int left = workArea.GetLeft(), top = workArea.GetTop();
  const int right = left + workArea.GetWidth(), bottom = top + workArea.GetHeight();
  if (X + W > right) X = right - W - 20;
  if (X < left) X = left + 20;
  if (Y + H > bottom) Y = bottom - H - 30;
  if (Y < top) Y = top + 20;
}

// Returns the index of the closest rectangle; on a tie the lower index wins, and an empty list
// gives 0. Squared distances are enough for comparing and need the wide type: 50000 pixels squared
// is already beyond 32 bits.
size_t NearestMonitor(const wxPoint& point, const std::vector<wxRect>& monitors) {
  size_t best = 0;
  long long bestDistance = LLONG_MAX;
  for (size_t i = 0; i < monitors.size(); ++i) {
    const wxRect& r = monitors[i];
    // Distance from the point to the rectangle (0 inside); right and bottom are exclusive.
    long long dx = point.x < r.x              ? r.x - point.x
                   : point.x >= r.x + r.width ? point.x - (r.x + r.width - 1)
                                              : 0;
    // The - 1 measures to the last pixel inside. With y = 0 and height 1080, point 1080 is at
    // distance 1, while a monitor starting at 1080 gets 0 and wins.
    long long dy = point.y < r.y               ? r.y - point.y
                   : point.y >= r.y + r.height ? point.y - (r.y + r.height - 1)
                                               : 0;
    const long long d = dx * dx + dy * dy;
    if (d < bestDistance) {
      bestDistance = d;
      best = i;
    }
  }
  return best;
}

wxRect WorkAreaNear(const wxPoint& point) {
  std::vector<wxRect> monitors;
  for (unsigned i = 0; i < wxDisplay::GetCount(); ++i) monitors.push_back(DisplayArea(i, false));
  return DisplayArea(static_cast<int>(NearestMonitor(point, monitors)), true);
}

void FitToWorkArea(int& X, int& Y, int W, int H) {
  FitToWorkArea(X, Y, W, H, WorkAreaNear(wxPoint(X, Y)));
}

int MessageWrapWidth(int averageCharWidth, int workAreaWidth, int besideText) {
  const int readable = kMessageLineChars * averageCharWidth;
  const int room = workAreaWidth * 2 / 3 - besideText;
  return std::max(std::min(readable, room), averageCharWidth * 10);
}

wxRect MonitorWorkArea(MonitorChoice choice) {
  switch (choice) {
    case MonitorChoice::Desktop:
    case MonitorChoice::Primary:
      return DisplayArea(0, true);
    case MonitorChoice::MainWindow:
      return DisplayArea(DisplayOfWindow(wxTheApp ? wxTheApp->GetTopWindow() : nullptr), true);
    case MonitorChoice::ActiveWindow: {
      wxWindow* active = wxGetActiveWindow();
      // With no active window of this program, the main window decides; without that too, display
      // 0 is used.
      if (!active && wxTheApp) active = wxTheApp->GetTopWindow();
      return DisplayArea(DisplayOfWindow(active), true);
    }
  }
  return DisplayArea(0, true);
}

int32_t PositionedMessageDialog(const wxString& Title, const wxString& Msg, DialogType DlgType,
                                DialogButtons Buttons, DialogButton DefaultButton,
                                const wxPoint& Pos, int32_t Delay, MonitorChoice DefaultMonitor) {
  // Destroyed on every way out, also when an error passes through.
  struct TDestroy {
    void operator()(wxDialog* d) const { d->Destroy(); }
  };
  const bool centred = Pos.x < 0 && Pos.y < 0;
  const wxRect area = centred ? MonitorWorkArea(DefaultMonitor) : WorkAreaNear(Pos);
  std::unique_ptr<TMessageDialog, TDestroy> dlg(new TMessageDialog(
      Msg, DlgType, Buttons,
      Buttons.Has(DefaultButton) ? DefaultButton : static_cast<DialogButton>(-1), area));
  if (!Title.empty()) {
    dlg->SetTitle(Title);
    // Widened for the title, but not beyond the width the text is held to.
    const int wanted = std::min(dlg->GetTextExtent(Title).x + 50, area.width * 2 / 3);
    if (wanted > dlg->GetClientSize().x) dlg->SetClientSize(wanted, dlg->GetClientSize().y);
  }
  const wxSize size = dlg->GetSize();
  if (centred) {
    dlg->Move(area.x + (area.width - size.x) / 2, area.y + (area.height - size.y) / 2);
  } else {
    int x = Pos.x, y = Pos.y;
    FitToWorkArea(x, y, size.x, size.y);
    dlg->Move(x, y);
  }
  if (Delay <= 0) return dlg->ShowModal();

  dlg->Show();
  dlg->Update();
  for (int32_t counter = Delay * 10; counter > 0 && dlg->Result() == ResultNone; --counter) {
    ProcessPendingMessages();
    wxMilliSleep(100);
  }
  if (dlg->Result() == ResultNone) {
    dlg->Hide();
    return ResultOK;
  }
  return dlg->Result();
}

int32_t MessageDialogAt(const wxString& Title, const wxString& Msg, DialogType DlgType,
                        DialogButtons Buttons, const wxPoint& Pos, int32_t Delay,
                        MonitorChoice DefaultMonitor) {
  return PositionedMessageDialog(Title, Msg, DlgType, Buttons, ChooseDefaultButton(Buttons), Pos,
                                 Delay, DefaultMonitor);
}

void ErrorDialogAt(const wxString& Title, const wxString& Msg, const wxPoint& Pos) {
  MessageDialogAt(Title, Msg, DialogType::Error, {DialogButton::OK}, Pos, 0,
                  MonitorChoice::ActiveWindow);
}

// Esc and the close box choose No here, so they return false.
bool AskYesNo(const wxString& Msg) {
  return MessageDialogAt(wxString(), Msg, DialogType::Confirmation,
                         {DialogButton::Yes, DialogButton::No}, DefaultDialogPos, 0,
                         MonitorChoice::ActiveWindow) == ResultYes;
}

void ReportTitledError(const wxString& Title, const wxString& Msg) {
  ErrorDialogAt(Title, Msg, DefaultDialogPos);
}

void ReportError(const wxString& Msg) { ErrorDialogAt(wxString(), Msg, DefaultDialogPos); }

// Compares by character code: a last character up to '.' is left alone, which covers '!', ')' and
// a space as well as the full stop. "Disk full" becomes "Disk full.", while "Stop!" stays.
wxString WithFullStop(const wxString& text) {
  if (text.empty() || text.Last() <= wxUniChar('.')) return text;
  return text + ".";
}

void ShowCurrentException() {
  wxString text;
  try {
    throw;
  } catch (const TUserError& e) {
    text = wxString::FromUTF8(ShownErrorText(e));
  } catch (const std::bad_alloc&) {
    text = TrWx("Out of memory");
  } catch (const std::exception& e) {
    text = wxString::FromUTF8(e.what());
  } catch (...) {
    text = TrWx("Unknown error");
  }
  // The general error display: the application's title, the error icon, one OK button.
  PositionedMessageDialog(wxTheApp ? wxTheApp->GetAppDisplayName() : wxString(), WithFullStop(text),
                          DialogType::Error, {DialogButton::OK}, DialogButton::OK, DefaultDialogPos,
                          0, MonitorChoice::ActiveWindow);
}

void ProcessPendingMessages() {
  // With true, a nested call returns quietly instead of raising wx's recursion assertion. Event
  // handlers run inside this call, so callers must expect their state to change across it.
  if (wxTheApp) wxTheApp->Yield(true);
}

}  // namespace cm
