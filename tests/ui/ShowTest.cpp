// Text viewer: nothing for an empty text, modal with OK (Enter, Esc), timed without it, fresh.
#include <gtest/gtest.h>
#include <wx/stopwatch.h>
#include <wx/uiaction.h>

#include "UiTest.h"
#include "ui/Show.h"

namespace cm {
namespace {

using test::WhenModal;

// True once the modal loop of d has been told to end with OK.
bool ClosedByKey(wxDialog* d) { return d->GetReturnCode() == wxID_OK; }

size_t TopLevelCount() { return wxTopLevelWindows.size(); }

TEST(ShowTextWindow, EmptyTextShowsNothing) {
  test::Pump(20);  // windows of earlier tests are gone
  const size_t before = TopLevelCount();
  bool shown = false;
  WhenModal(
      [&](wxDialog* d) {
        shown = true;
        d->EndModal(1);
      },
      300);
  ShowTextWindow("title", "", 0);
  ShowTextWindow("title", "", 2);
  test::Pump(350);
  EXPECT_FALSE(shown);
  EXPECT_EQ(frmShow, nullptr);
  EXPECT_EQ(TopLevelCount(), before);
}

struct TViewerSeen {
  wxString Title, Text, OkLabel;
  bool Fixed = false, ButtonsShown = false, OkDefault = false, CaretAtEnd = false;
  wxSize Client;
  wxRect Ok, Memo;
};

TViewerSeen InspectViewer(wxDialog* d) {
  TViewerSeen s;
  auto* v = dynamic_cast<TfrmShow*>(d);
  if (!v) return s;
  s.Title = v->GetTitle();
  s.Text = v->memShow->GetValue();
  s.Fixed = v->memShow->GetFont().IsFixedWidth();
  s.ButtonsShown = v->panButtons->IsShown();
  s.OkDefault = v->GetDefaultItem() == v->btnOK;
  s.OkLabel = v->btnOK->GetLabel();
  s.CaretAtEnd = v->memShow->GetInsertionPoint() == v->memShow->GetLastPosition();
  s.Client = v->GetClientSize();
  // In client pixels of the viewer: on Windows a window's own position is that of its frame.
  s.Ok = wxRect(v->ScreenToClient(v->btnOK->GetScreenPosition()), v->btnOK->GetSize());
  s.Memo = v->memShow->GetRect();
  return s;
}

TEST(ShowTextWindow, ModalWithEmptyTitleClosesByEscAndEnter) {
  for (int key : {WXK_ESCAPE, WXK_RETURN}) {
    TViewerSeen seen;
    bool shown = false, closedByEnter = true;
    WhenModal([&](wxDialog* d) {
      shown = true;
      seen = InspectViewer(d);
      if (key == WXK_ESCAPE) {
        test::SendCharHook(d, key);
      } else {
        // Enter reaches the focused OK button as a real key press.
        d->Raise();
        dynamic_cast<TfrmShow*>(d)->btnOK->SetFocus();
        test::Pump(100);
        wxUIActionSimulator().Char(WXK_RETURN);
        for (int i = 0; i < 100 && d->IsModal() && !ClosedByKey(d); ++i) test::Pump(10);
        // Should the key not arrive, the test fails below instead of hanging.
        closedByEnter = !d->IsModal() || ClosedByKey(d);
        if (!closedByEnter) d->EndModal(wxID_CANCEL);
      }
    });
    ShowTextWindow("", "first line\nsecond line", 0);
    ASSERT_TRUE(shown);
    EXPECT_EQ(seen.Title, "");
    EXPECT_EQ(seen.Text, "first line\nsecond line");
    EXPECT_TRUE(seen.Fixed);
    EXPECT_TRUE(seen.ButtonsShown);
    EXPECT_TRUE(seen.OkDefault);
    EXPECT_EQ(seen.OkLabel, "OK");
    EXPECT_TRUE(seen.CaretAtEnd);
    EXPECT_EQ(seen.Client, wxSize(496, 283));
    // OK at the bottom right: in the 82-pixel panel along the right edge, 5 pixels in.
    EXPECT_EQ(seen.Ok.GetRight() + 1, 496 - 82 + 5 + 71);
    EXPECT_EQ(seen.Ok.y, 283 - 36 + 5);
    EXPECT_TRUE(closedByEnter);
    EXPECT_EQ(frmShow, nullptr);
  }
}

TEST(ShowTextWindow, ModalResultIsOkAndEachCallBuildsAFreshWindow) {
  TViewerSeen second;
  WhenModal([&](wxDialog* d) {
    d->SetClientSize(300, 150);
    d->Move(5, 5);
    dynamic_cast<TfrmShow*>(d)->memShow->AppendText(" changed");
    test::SendCharHook(d, WXK_ESCAPE);
  });
  ShowTextWindow("one", "first", 0);
  wxRect secondRect;
  WhenModal([&](wxDialog* d) {
    second = InspectViewer(d);
    secondRect = d->GetRect();
    test::SendCharHook(d, WXK_ESCAPE);
  });
  ShowTextWindow("two", "second", 0);
  EXPECT_EQ(second.Title, "two");
  EXPECT_EQ(second.Text, "second");
  EXPECT_EQ(second.Client, wxSize(496, 283));
  EXPECT_NE(secondRect.GetPosition(), wxPoint(5, 5));
}

TEST(ShowTextWindow, TimedUseHasNoButtonPanelAndClosesByItself) {
  TViewerSeen seen;
  wxTheApp->CallAfter([&] {
    if (frmShow) seen = InspectViewer(frmShow);
    // The close box only hides the window in timed use; the wait goes on.
    if (frmShow) frmShow->Close();
  });
  wxStopWatch watch;
  ShowTextWindow("timed", "some text", 1);
  EXPECT_GE(watch.Time(), 900);
  EXPECT_EQ(seen.Title, "timed");
  EXPECT_FALSE(seen.ButtonsShown);
  EXPECT_EQ(seen.Memo.GetBottom() + 1, seen.Client.y);  // the text reaches the bottom edge
  EXPECT_EQ(frmShow, nullptr);

  watch.Start();
  ShowTextWindow("negative", "closed at once", -1);
  EXPECT_LT(watch.Time(), 500);
}

}  // namespace
}  // namespace cm
