// The labelled edit: a one-line edit with its own caption label above it, and its XRC handler.
#pragma once

#include <wx/bmpbuttn.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/xrc/xmlres.h>

namespace cm {

// A wxTextCtrl whose caption label is a sibling placed above it with LabelSpacing pixels between
// them, so the edit itself keeps the position and size given to it (as in the form layout).
class TLabeledEdit : public wxTextCtrl {
 public:
  TLabeledEdit() = default;
  // Creates the edit at pos/size on parent and its caption label above it.
  bool Create(wxWindow* parent, wxWindowID id, const wxString& label, const wxPoint& pos,
              const wxSize& size, long style = 0, const wxString& name = wxTextCtrlNameStr,
              int labelSpacing = 3);

  // Returns the caption label (owned by the same parent).
  wxStaticText* EditLabel() const { return Label; }
  // Sets the caption's text and keeps it placed above the edit.
  void SetEditLabel(const wxString& text);
  int LabelSpacing() const { return Spacing; }

  void DoMoveWindow(int x, int y, int width, int height) override;

 private:
  void PlaceLabel();

  wxStaticText* Label = nullptr;
  int Spacing = 3;
  wxDECLARE_DYNAMIC_CLASS(TLabeledEdit);
};

// Creates TLabeledEdit from <object class="TLabeledEdit"> with <label>, <value>, <labelspacing>.
class TLabeledEditXmlHandler : public wxXmlResourceHandler {
 public:
  TLabeledEditXmlHandler();
  wxObject* DoCreateResource() override;
  bool CanHandle(wxXmlNode* node) override;
  wxDECLARE_DYNAMIC_CLASS(TLabeledEditXmlHandler);
};

// A picture button whose picture fills it: GTK's theme padding would clip a 16-pixel picture
// in a 26-pixel button.
class TPictureButton : public wxBitmapButton {
 public:
  TPictureButton();
  void FitPicture();
  wxDECLARE_DYNAMIC_CLASS(TPictureButton);
};

}  // namespace cm
