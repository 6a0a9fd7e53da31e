// Access to the window descriptions and pictures embedded in the executable.
#pragma once

#include <wx/bitmap.h>
#include <wx/icon.h>
#include <wx/string.h>

namespace cm::forms {

// Registers the embedded files, the image handlers and the XRC handlers, and loads the window
// descriptions; safe to call more than once. Returns false when a description did not load.
bool LoadForms();

// Returns an embedded picture ("folder16.png"); an invalid bitmap when there is none.
wxBitmap EmbeddedBitmap(const wxString& name);

// Returns the program icon (32 x 32).
wxIcon ProgramIcon();

}  // namespace cm::forms
