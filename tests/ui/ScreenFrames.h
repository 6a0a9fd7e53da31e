// Talks to the window manager of the screenshot display: is one running, where is a window's
// frame, which window is active. Kept apart from wx code because Xlib's macros clash with it.
#pragma once

namespace cm::shots {

// Waits up to timeoutMs for a window manager that announces itself on the root window.
// Returns false when none appears (or no X display can be opened).
bool WaitForWindowManager(int timeoutMs);

// Returns the X id of a toolkit top-level window (its GtkWidget*), 0 when the toolkit does
// not draw on X11 or the window is not realized.
unsigned long ClientXid(void* gtkWidget);

// Returns true when the window manager has put client into a frame and the frame is shown.
bool IsFramed(unsigned long client);

// Asks the window manager to activate client, as a task bar would.
void RequestActivation(unsigned long client);

// Returns true when the window manager reports client as the active window.
bool IsActiveWindow(unsigned long client);

}  // namespace cm::shots
