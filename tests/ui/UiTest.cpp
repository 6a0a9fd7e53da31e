// Helpers of the GUI tests and the screenshot program.
#include "UiTest.h"

#include <wx/evtloop.h>
#include <wx/timer.h>
#include <wx/uiaction.h>
#include <wx/utils.h>

#include <memory>

#include "ui/Show.h"
#include "ui/dialogs/KeyPrompt.h"

namespace cm::test {
namespace {

// Counts ForgetModalActions calls: a timer armed before the latest one acts no more.
unsigned gModalEpoch = 0;

// Each timer looks for a modal dialog on every tick and acts at most once. It owns itself: a stale
// epoch, a dialog found or running out of ticks each stop it and queue its deletion.
class TModalTimer : public wxTimer {
 public:
  // The timeout becomes a count of 20 ms ticks: 5000 gives 250. A tick looks for a dialog before
  // it counts down, so even a timeout of 0 gets one look.
  TModalTimer(std::function<void(wxDialog*)> action, int timeoutMs)
      : Action(std::move(action)), Left(timeoutMs / 20), Epoch(gModalEpoch) {}
  void Notify() override {
    if (Epoch != gModalEpoch) {
      Stop();
      CallAfterDelete();
      return;
    }
    for (wxWindow* w : wxTopLevelWindows) {
      auto* dlg = dynamic_cast<wxDialog*>(w);
      if (dlg && dlg->IsModal() && dlg->IsShown()) {
        Stop();
        // The action may pump events, which can run the queued deletion while it is still working.
        // It is therefore moved to a local first, and no member may be touched after it starts.
        auto action = std::move(Action);
        CallAfterDelete();
        action(dlg);
        return;
      }
    }
    if (--Left <= 0) {
      Stop();
      CallAfterDelete();
    }
  }

 private:
  void CallAfterDelete() {
    // Deletion waits for the event queue because Notify is still running on this object.
    wxTheApp->CallAfter([this] { delete this; });
  }
  std::function<void(wxDialog*)> Action;
  int Left;
  unsigned Epoch;
};

void CollectTexts(wxWindow* w, std::string* out) {
  for (wxWindow* child : w->GetChildren()) {
    if (auto* text = dynamic_cast<wxStaticText*>(child)) {
      if (!out->empty()) *out += "\n";
      *out += text->GetLabel().utf8_string();
    }
    CollectTexts(child, out);
  }
}

}  // namespace

void WhenModal(std::function<void(wxDialog*)> action, int timeoutMs) {
  (new TModalTimer(std::move(action), timeoutMs))->Start(20);
}

void ForgetModalActions() { ++gModalEpoch; }

void WhenModals(std::vector<TStep> steps, std::string* unexpected) {
  if (steps.empty()) return;
  // Read before the call below, whose lambda moves steps away.
  const int timeoutMs = steps.front().TimeoutMs;
  WhenModal(
      [steps = std::move(steps), unexpected](wxDialog* d) mutable {
        if (!steps.front().Wanted(d)) {
          *unexpected += d->GetTitle().utf8_string() + ": " + StaticTexts(d) + "\n";
          d->EndModal(wxID_CANCEL);
        } else {
          // Taken out first, since erase destroys the step that holds it.
          auto action = std::move(steps.front().Action);
          steps.erase(steps.begin());
          action(d);
        }
        // Armed only after the action returns, so an action that leaves its dialog open hands the
        // same dialog to the next step. After an unexpected dialog the same step waits again with
        // its full timeout.
        WhenModals(std::move(steps), unexpected);
      },
      timeoutMs);
}

bool IsPrompt(wxDialog* d) { return dynamic_cast<TKeyPromptDialog*>(d) != nullptr; }
bool IsViewer(wxDialog* d) { return dynamic_cast<TfrmShow*>(d) != nullptr; }
bool IsMessage(wxDialog* d) { return !IsPrompt(d) && !IsViewer(d); }

std::string StaticTexts(wxWindow* w) {
  std::string out;
  CollectTexts(w, &out);
  return out;
}

void Pump(int ms) {
  // Always at least one round: 20 ms gives three rounds of 10 ms.
  for (int i = 0; i < ms / 10 + 1; ++i) {
    wxTheApp->Yield(true);
    wxMilliSleep(10);
  }
  wxTheApp->ProcessPendingEvents();
}

bool PumpUntil(const std::function<bool()>& done, int timeoutMs) {
  for (int waited = 0; waited < timeoutMs; waited += 20) {
    if (done()) return true;
    Pump(20);
  }
  return done();
}

void ClickAt(wxWindow* w, const wxPoint& point, bool twice) {
  wxUIActionSimulator sim;
  sim.MouseMove(w->ClientToScreen(point));
  Pump(50);
  if (twice)
    sim.MouseDblClick();
  else
    sim.MouseClick();
  Pump(150);
}

bool ClickRow(wxListCtrl* list, long row, bool twice) {
  wxRect rect;
  if (!list->GetItemRect(row, rect)) return false;
  ClickAt(list, wxPoint(rect.x + 20, rect.y + rect.height / 2), twice);
  return true;
}

// The handler runs before this returns, so a WhenModal for a dialog it opens must be armed
// beforehand.
void Press(wxButton* button) {
  wxCommandEvent click(wxEVT_BUTTON, button->GetId());
  click.SetEventObject(button);
  button->HandleWindowEvent(click);
}

std::vector<std::string> Row(wxListCtrl* list, long row) {
  std::vector<std::string> out;
  for (int c = 0; c < list->GetColumnCount(); ++c)
    out.push_back(list->GetItemText(row, c).utf8_string());
  return out;
}

void SendCharHook(wxWindow* w, int keyCode) {
  wxKeyEvent key(wxEVT_CHAR_HOOK);
  key.m_keyCode = keyCode;
  key.SetEventObject(w);
  w->HandleWindowEvent(key);
}

}  // namespace cm::test
