// Event-loop delay of the main window while a repair runs in it: a timer asks for a tick every
// 10 ms, and how late each tick comes is how long the window could not react to the user.
//   cm_window_latency MAILFILE USERID     (prints the run time and the delay percentiles)
#include <wx/app.h>
#include <wx/timer.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <vector>

#include "ui/MailRepairMain.h"
#include "ui/forms/Forms.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPeriodMs = 10;

class TLatencyApp : public wxApp {
 public:
  bool OnInit() override {
    if (argc < 3) {
      std::fprintf(stderr, "usage: cm_window_latency MAILFILE USERID\n");
      return false;
    }
    MailPath = argv[1];
    UserId = argv[2];
    SetAppName("cryptmend");
    cm::forms::LoadForms();
    Window = new cm::TfrmMailDecrypt;
    Window->InputQuery = [this](wxWindow*, const wxString&, const wxString&,
                                cm::TKeyPromptAnswer* answer) {
      answer->UserId = UserId;
      return true;
    };
    Window->Show();
    Window->leTbMailFile->SetValue(MailPath);
    Ticker.Bind(wxEVT_TIMER, &TLatencyApp::OnTick, this);
    CallAfter([this] { Measure(); });
    return true;
  }

 private:
  void OnTick(wxTimerEvent&) {
    const Clock::time_point now = Clock::now();
    if (Running) {
      const double gap = std::chrono::duration<double, std::milli>(now - Last).count();
      Delays.push_back(std::max(0.0, gap - kPeriodMs));
      At.push_back(std::chrono::duration<double>(now - Start).count());
    }
    Last = now;
  }

  void Measure() {
    Last = Clock::now();
    Ticker.Start(kPeriodMs);
    Running = true;
    const Clock::time_point start = Start = Clock::now();
    int rc = 0;
    try {
      Window->btnDecryptClick();  // returns once the run has ended; it pumps events meanwhile
    } catch (const std::exception& e) {
      std::fprintf(stderr, "the run failed: %s\n", e.what());
      rc = 1;
    }
    // The tick that has waited since the last one served counts too.
    const Clock::time_point end = Clock::now();
    const double gap = std::chrono::duration<double, std::milli>(end - Last).count();
    if (gap > kPeriodMs) {
      Delays.push_back(gap - kPeriodMs);
      At.push_back(std::chrono::duration<double>(end - Start).count());
    }
    const double seconds = std::chrono::duration<double>(end - start).count();
    Running = false;
    Ticker.Stop();
    Report(seconds);
    Window->Destroy();
    ExitCode = rc;
    ExitMainLoop();
  }

  void Report(double seconds) {
    size_t worst = 0;
    for (size_t i = 0; i < Delays.size(); ++i)
      if (Delays[i] > Delays[worst]) worst = i;
    std::vector<double> d = Delays;
    std::sort(d.begin(), d.end());
    auto pct = [&d](double p) {
      return d.empty() ? 0.0 : d[std::min(d.size() - 1, static_cast<size_t>(p * d.size()))];
    };
    const double expected = seconds * 1000.0 / kPeriodMs;
    std::printf("run %.2f s, status \"%s\"\n", seconds,
                Window->StatusBar->GetStatusText(0).utf8_string().c_str());
    std::printf("ticks %zu of %.0f asked (every %d ms)\n", d.size(), expected, kPeriodMs);
    std::printf("event-loop delay ms: p50 %.1f  p90 %.1f  p99 %.1f  max %.1f\n", pct(0.50),
                pct(0.90), pct(0.99), d.empty() ? 0.0 : d.back());
    if (!Delays.empty())
      std::printf("longest delay ended %.2f s into the run\n", At[worst]);
    std::printf("targets: p99 < 50 ms: %s, max < 150 ms: %s\n", pct(0.99) < 50 ? "met" : "MISSED",
                !d.empty() && d.back() < 150 ? "met" : "MISSED");
  }

  int OnExit() override { return ExitCode; }

  wxString MailPath, UserId;
  cm::TfrmMailDecrypt* Window = nullptr;
  wxTimer Ticker;
  Clock::time_point Last, Start;
  std::vector<double> Delays;
  std::vector<double> At;  // seconds into the run at which each delay ended
  bool Running = false;
  int ExitCode = 0;
};

}  // namespace

wxIMPLEMENT_APP(TLatencyApp);
