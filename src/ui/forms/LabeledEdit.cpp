// The labelled edit control and its XRC handler.
#include "ui/forms/LabeledEdit.h"

namespace cm {

// Keeps a caption above a text edit and builds the pair from XRC. The caption is a separate window
// on the same parent, so DoMoveWindow has to place it again after a move; Create and SetEditLabel
// end in the same placement. The bitmap button at the end is independent of both.
wxIMPLEMENT_DYNAMIC_CLASS(TLabeledEdit, wxTextCtrl);

bool TLabeledEdit::Create(wxWindow* parent, wxWindowID id, const wxString& label,
                          const wxPoint& pos, const wxSize& size, long style, const wxString& name,
                          int labelSpacing) {
  // The label is created first so that it comes before the edit in the parent's child order,
  // as a caption does; it never takes the focus.
  Label = new wxStaticText(parent, wxID_ANY, label, wxDefaultPosition, wxDefaultSize, 0,
                           name + "Label");
  Spacing = labelSpacing;
  if (!wxTextCtrl::Create(parent, id, wxString(), pos, size, style, wxDefaultValidator, name))
    return false;
  PlaceLabel();
  return true;
}

void TLabeledEdit::SetEditLabel(const wxString& text) {
  if (!Label) return;
  Label->SetLabel(text);
  PlaceLabel();
}

void TLabeledEdit::DoMoveWindow(int x, int y, int width, int height) {
  wxTextCtrl::DoMoveWindow(x, y, width, height);
  PlaceLabel();
}

void TLabeledEdit::PlaceLabel() {
  // Label is null until Create runs, and a move before that has no caption to place.
  if (!Label) return;
  const wxPoint at = GetPosition();
  const wxSize best = Label->GetBestSize();
  // Measured upwards from the edit: at y = 50 with a spacing of 3 and a caption 15 high, unscaled,
  // the caption starts at 32.
  Label->SetSize(at.x, at.y - FromDIP(Spacing) - best.y, best.x, best.y);
}

wxIMPLEMENT_DYNAMIC_CLASS(TLabeledEditXmlHandler, wxXmlResourceHandler);

TLabeledEditXmlHandler::TLabeledEditXmlHandler() {
  // GetStyle understands just the style names registered in this constructor.
  XRC_ADD_STYLE(wxTE_PROCESS_ENTER);
  AddWindowStyles();
}

wxObject* TLabeledEditXmlHandler::DoCreateResource() {
  XRC_MAKE_INSTANCE(edit, TLabeledEdit)
  edit->Create(m_parentAsWindow, GetID(), GetText("label"), GetPosition(), GetSize(), GetStyle(),
               GetName(), GetLong("labelspacing", 3));
  // ChangeValue sends no text event, so loading a form does not look like typing.
  if (HasParam("value")) edit->ChangeValue(GetText("value"));
  SetupWindow(edit);
  return edit;
}

bool TLabeledEditXmlHandler::CanHandle(wxXmlNode* node) { return IsOfClass(node, "TLabeledEdit"); }

wxIMPLEMENT_DYNAMIC_CLASS(TPictureButton, wxBitmapButton);

TPictureButton::TPictureButton() = default;

void TPictureButton::FitPicture() {
#ifdef __WXGTK3__
  GTKApplyCssStyle("* { padding: 0; min-width: 0; min-height: 0; }");
#endif
}

}  // namespace cm
