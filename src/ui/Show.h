// The text viewer: shows a text read-only in a fixed-width font, modally or for some seconds.
#pragma once

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/panel.h>
#include <wx/textctrl.h>

#include <cstdint>

namespace cm {

class TfrmShow : public wxDialog {
 public:
  // Builds the viewer from its window description (caption "Show text"); owner may be null.
  explicit TfrmShow(wxWindow* owner);

  // Shows AText with the caption ATitle: modally with the OK button when Delay is 0, else for
  // Delay seconds without it (negative: closed at once). An empty AText shows nothing.
  void Execute(const wxString& ATitle, const wxString& AText, int32_t Delay);

  wxTextCtrl* memShow = nullptr;
  wxPanel* panButtons = nullptr;
  wxPanel* Panel2 = nullptr;
  wxButton* btnOK = nullptr;

 private:
  bool Timed = false;
};

// The viewer instance during ShowTextWindow; null otherwise.
extern TfrmShow* frmShow;

// Builds a fresh viewer, runs Execute on it and releases it again.
void ShowTextWindow(const wxString& ATitle, const wxString& AText, int32_t Delay);

}  // namespace cm
