// Message dialogs: placement rules, button choices, the full stop rule, and real modal dialogs.
#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/display.h>
#include <wx/statbmp.h>
#include <wx/stopwatch.h>

#include <stdexcept>

#include "UiTest.h"
#include "env/UserError.h"
#include "ui/dialogs/MessageDialogs.h"

namespace cm {
namespace {

using test::WhenModal;

TEST(FitToWorkArea, PullsTheBoxOntoTheWorkAreaWithItsMargins) {
  struct Case {
    int x, y, w, h;
    int wantX, wantY;
  } cases[] = {
      {100, 100, 200, 100, 100, 100},   // inside: unchanged
      {-1, 300, 200, 100, 20, 300},     // one negative coordinate is a point, pulled right
      {1000, 750, 200, 100, 804, 638},  // bottom-right: 20 from the right, 30 from the bottom
      {824, 638, 200, 100, 824, 638},   // exactly fitting: unchanged
      {825, 669, 200, 100, 804, 638},   // one pixel over on both edges
      {50, -5, 200, 100, 50, 20},       // above the top
      {10, 10, 2000, 1000, 20, 20},     // larger than the work area: 20 from left and top
  };
  const wxRect area(0, 0, 1024, 768);
  for (const Case& c : cases) {
    int x = c.x, y = c.y;
    FitToWorkArea(x, y, c.w, c.h, area);
    EXPECT_EQ(x, c.wantX) << c.x << "," << c.y;
    EXPECT_EQ(y, c.wantY) << c.x << "," << c.y;
  }
  // A work area that does not begin at (0, 0) (a second monitor, a task bar at the top).
  int x = 1000, y = 10;
  FitToWorkArea(x, y, 300, 200, wxRect(1024, 40, 800, 600));
  EXPECT_EQ(x, 1044);
  EXPECT_EQ(y, 60);
}

TEST(FitToWorkArea, NearestMonitorIsTheOneUnderOrClosestToThePoint) {
  const std::vector<wxRect> monitors = {wxRect(0, 0, 1024, 768), wxRect(1024, 0, 800, 600)};
  EXPECT_EQ(NearestMonitor(wxPoint(10, 10), monitors), 0u);
  EXPECT_EQ(NearestMonitor(wxPoint(1024, 10), monitors), 1u);
  EXPECT_EQ(NearestMonitor(wxPoint(1500, 700), monitors), 1u);  // below the smaller one
  EXPECT_EQ(NearestMonitor(wxPoint(-50, 900), monitors), 0u);
  EXPECT_EQ(NearestMonitor(wxPoint(5, 5), {}), 0u);
}

TEST(MessageDialogButtons, SetBitsDefaultAndEscapeChoice) {
  EXPECT_EQ(DialogButtons({DialogButton::OK}).Bits, 4);
  EXPECT_EQ(DialogButtons({DialogButton::Yes}).Bits, 1);
  EXPECT_EQ(DialogButtons({DialogButton::Close}).Bits, 1 << 11);
  struct Case {
    DialogButtons buttons;
    DialogButton wantDefault;
  } cases[] = {
      {{DialogButton::OK, DialogButton::Cancel}, DialogButton::OK},
      {{DialogButton::Yes, DialogButton::No}, DialogButton::Yes},
      {{DialogButton::Yes, DialogButton::OK}, DialogButton::OK},
      {{DialogButton::Abort, DialogButton::Retry, DialogButton::Ignore}, DialogButton::Retry},
      {{DialogButton::Abort, DialogButton::Ignore}, DialogButton::Retry},  // not in the set
  };
  for (const Case& c : cases) EXPECT_EQ(ChooseDefaultButton(c.buttons), c.wantDefault);
  EXPECT_EQ(ButtonResult(DialogButton::OK), 1);
  EXPECT_EQ(ButtonResult(DialogButton::Cancel), 2);
  EXPECT_EQ(ButtonResult(DialogButton::Yes), 6);
  EXPECT_EQ(ButtonResult(DialogButton::No), 7);
}

TEST(GeneralErrorDisplay, AddsAFullStopUnlessTheTextEndsWithOneOrALowerCharacter) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"I/O error 32", "I/O error 32."},
      {"File not found!", "File not found!"},
      {"Done.", "Done."},
      {"ends with blank ", "ends with blank "},
      {"Invalid file name - %s", "Invalid file name - %s."},
      {"a-", "a-"},  // '-' has a lower code than '.'
      {"a/", "a/."},
      {"", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(WithFullStop(wxString::FromUTF8(c.text)).utf8_string(), c.want) << c.text;
  EXPECT_EQ(WithFullStop(wxString::FromUTF8("Fehler \xC3\xA4")).utf8_string(), "Fehler \xC3\xA4.");
}

// What a shown dialog looked like.
struct TSeen {
  wxString Title;
  std::string Texts;
  wxRect Rect;
  wxSize Client;
  int Buttons = 0;
  wxString DefaultLabel;
  bool HasIcon = false;
  bool OnTop = false;
};

TSeen Inspect(wxDialog* dlg) {
  TSeen s;
  s.Title = dlg->GetTitle();
  s.Texts = test::StaticTexts(dlg);
  s.Rect = dlg->GetRect();
  s.Client = dlg->GetClientSize();
  s.OnTop = dlg->HasFlag(wxSTAY_ON_TOP);
  // The default button the program set, not the focused one that Windows treats as the
  // default for the moment.
  wxWindow* const focusDefault = dlg->GetTmpDefaultItem();
  dlg->SetTmpDefaultItem(nullptr);
  wxWindow* const defaultItem = dlg->GetDefaultItem();
  dlg->SetTmpDefaultItem(focusDefault);
  for (wxWindow* child : dlg->GetChildren()) {
    if (auto* b = dynamic_cast<wxButton*>(child)) {
      ++s.Buttons;
      if (defaultItem == b) {
        s.DefaultLabel = b->GetLabel();
      }
    }
    if (dynamic_cast<wxStaticBitmap*>(child)) s.HasIcon = true;
  }
  return s;
}

TEST(ReportError, ShowsACentredTopmostErrorDialogThatEnterAndEscClose) {
  for (int key : {WXK_RETURN, WXK_ESCAPE}) {
    TSeen seen;
    bool shown = false;
    WhenModal([&](wxDialog* dlg) {
      shown = true;
      seen = Inspect(dlg);
      test::SendCharHook(dlg, key);
    });
    ReportError("File not found!");
    ASSERT_TRUE(shown);
    EXPECT_EQ(seen.Title, "Error");
    EXPECT_EQ(seen.Texts, "File not found!");
    EXPECT_EQ(seen.Buttons, 1);
    EXPECT_EQ(seen.DefaultLabel, "OK");
    EXPECT_TRUE(seen.HasIcon);
    EXPECT_TRUE(seen.OnTop);
    const wxRect area = wxDisplay(0u).GetClientArea();
    const wxPoint centre(seen.Rect.x + seen.Rect.width / 2, seen.Rect.y + seen.Rect.height / 2);
    EXPECT_NEAR(centre.x, area.x + area.width / 2, 2);
    EXPECT_NEAR(centre.y, area.y + area.height / 2, 2);
  }
}

TEST(MessageWrapWidth, SixtyCharactersButNeverMoreThanTwoThirdsOfTheScreen) {
  EXPECT_EQ(MessageWrapWidth(8, 1920, 80), 480);  // 60 characters
  EXPECT_EQ(MessageWrapWidth(8, 600, 80), 320);   // 2/3 of 600, less the icon's share
  EXPECT_EQ(MessageWrapWidth(8, 120, 80), 80);    // at least 10 characters
}

// True when wrapped is text with some blanks turned into line breaks, and nothing else changed.
bool BrokenOnlyAtBlanks(const std::string& text, const std::string& wrapped) {
  if (text.size() != wrapped.size()) return false;
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] != wrapped[i] && !(text[i] == ' ' && wrapped[i] == '\n')) return false;
  return true;
}

// A long message (the refusal of an ambiguous user ID, in English and in German) is wrapped to
// lines of a readable length: the dialog stays narrow, and the whole text is in it.
TEST(ReportError, WrapsALongTextToAReadableWidth) {
  const char* const texts[] = {
      "The user ID \"example.org\" names 3 keys (805E9812F1B8982F Ann <ann@example.org>; "
      "EC62361CDEBB6F67 Bob <bob@example.org>; EDBDF1C692FC8AC3 Carl <carl@example.org>). Give "
      "the one to encrypt for by its fingerprint. Nothing was changed.",
      "Die Benutzer-ID \"example.org\" benennt 3 Schl\xC3\xBC"
      "ssel (805E9812F1B8982F Ann "
      "<ann@example.org>; EC62361CDEBB6F67 Bob <bob@example.org>; EDBDF1C692FC8AC3 Carl "
      "<carl@example.org>). Geben Sie den Schl\xC3\xBC"
      "ssel, f\xC3\xBCr den verschl\xC3\xBC"
      "sselt werden soll, mit seinem Fingerabdruck an. Es wurde nichts ge\xC3\xA4ndert.",
  };
  const wxRect area = wxDisplay(0u).GetClientArea();
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    TSeen seen;
    int charWidth = 0;
    bool maximisable = true, resizable = true;
    WhenModal([&](wxDialog* d) {
      seen = Inspect(d);
      charWidth = d->GetCharWidth();
      maximisable = d->HasFlag(wxMAXIMIZE_BOX);
      resizable = d->HasFlag(wxRESIZE_BORDER);
      d->EndModal(1);
    });
    ReportError(wxString::FromUTF8(text));
    EXPECT_TRUE(BrokenOnlyAtBlanks(text, seen.Texts)) << seen.Texts;
    EXPECT_NE(seen.Texts.find('\n'), std::string::npos);
    EXPECT_LE(seen.Rect.width, area.width * 2 / 3);
    // 60 average characters of text, the icon and the margins.
    EXPECT_LE(seen.Client.x, 60 * charWidth + 120);
    EXPECT_FALSE(maximisable);
    EXPECT_FALSE(resizable);
  }
}

TEST(ReportTitledError, TakesTheTitleAndWidensOnlyForALongOne) {
  TSeen plain, narrow, wide;
  WhenModal([&](wxDialog* d) {
    plain = Inspect(d);
    d->EndModal(1);
  });
  ReportError("x");
  WhenModal([&](wxDialog* d) {
    narrow = Inspect(d);
    d->EndModal(1);
  });
  ReportTitledError("Err", "x");
  const wxString longTitle = "Error executing process: a title much wider than the message box";
  int wantWidth = 0;
  WhenModal([&](wxDialog* d) {
    wide = Inspect(d);
    wantWidth = d->GetTextExtent(longTitle).x + 50;
    d->EndModal(1);
  });
  ReportTitledError(longTitle, "x");
  EXPECT_EQ(narrow.Title, "Err");
  EXPECT_EQ(narrow.Client.x, plain.Client.x);
  EXPECT_EQ(wide.Title, longTitle);
  EXPECT_GT(wantWidth, plain.Client.x);
  EXPECT_EQ(wide.Client.x, wantWidth);
}

TEST(PositionedMessageDialog, PlacesAtAPointPulledOntoTheWorkArea) {
  wxRect rect;
  WhenModal([&](wxDialog* d) {
    rect = d->GetRect();
    d->EndModal(1);
  });
  MessageDialogAt("", "placed", DialogType::Information, {DialogButton::OK}, wxPoint(-1, 300), 0,
                  MonitorChoice::ActiveWindow);
  const wxRect area = wxDisplay(0u).GetClientArea();
  EXPECT_EQ(rect.x, area.x + 20);
  EXPECT_EQ(rect.y, 300);
}

TEST(PositionedMessageDialog, TimedDialogReturnsOneWhenTimeRunsOutOrThePressedButton) {
  wxStopWatch watch;
  EXPECT_EQ(MessageDialogAt("", "timed", DialogType::Warning, {DialogButton::Yes, DialogButton::No},
                            DefaultDialogPos, 1, MonitorChoice::ActiveWindow),
            1);
  EXPECT_GE(watch.Time(), 900);

  // A button pressed during the wait ends it with that button's result.
  wxTheApp->CallAfter([] {
    for (wxWindow* w : wxTopLevelWindows)
      if (auto* d = dynamic_cast<wxDialog*>(w); d && d->IsShown())
        test::SendCharHook(d, WXK_ESCAPE);
  });
  watch.Start();
  EXPECT_EQ(
      MessageDialogAt("", "timed", DialogType::Confirmation, {DialogButton::Yes, DialogButton::No},
                      DefaultDialogPos, 10, MonitorChoice::ActiveWindow),
      7);
  EXPECT_LT(watch.Time(), 5000);
}

TEST(PositionedMessageDialog, NoDefaultButtonWhenTheRuleFindsNoneInTheSet) {
  TSeen seen;
  int result = 0;
  WhenModal([&](wxDialog* d) {
    seen = Inspect(d);
    test::SendCharHook(d, WXK_ESCAPE);  // no Cancel, No or OK: Esc does nothing
    wxTheApp->CallAfter([d] { d->EndModal(42); });
  });
  result = MessageDialogAt("", "abort or ignore", DialogType::Custom,
                           {DialogButton::Abort, DialogButton::Ignore}, DefaultDialogPos, 0,
                           MonitorChoice::ActiveWindow);
  EXPECT_EQ(result, 42);
  EXPECT_EQ(seen.Buttons, 2);
  EXPECT_TRUE(seen.DefaultLabel.empty());
  EXPECT_FALSE(seen.HasIcon);
  EXPECT_EQ(seen.Title, wxTheApp->GetAppDisplayName());
}

TEST(GeneralErrorDisplay, ShowsTheErrorTextWithTheApplicationTitle) {
  TSeen seen;
  WhenModal([&](wxDialog* d) {
    seen = Inspect(d);
    d->EndModal(1);
  });
  try {
    throw TUserError("I/O error %d", 32);
  } catch (...) {
    ShowCurrentException();
  }
  EXPECT_EQ(seen.Title, wxTheApp->GetAppDisplayName());
  EXPECT_EQ(seen.Texts, "I/O error 32.");
  EXPECT_TRUE(seen.HasIcon);
}

}  // namespace
}  // namespace cm
