// Window manager queries of the screenshot program, through its own Xlib connection.
#include "ScreenFrames.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <dlfcn.h>
#include <unistd.h>

namespace cm::shots {
namespace {

Display* Dpy() {
  static Display* const display = XOpenDisplay(nullptr);
  return display;
}

// Reads a single window-valued property, 0 when it is missing.
Window WindowProperty(Window w, const char* name) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  Window value = 0;
  if (XGetWindowProperty(Dpy(), w, XInternAtom(Dpy(), name, False), 0, 1, False, XA_WINDOW, &type,
                         &format, &count, &after, &data) == Success &&
      type == XA_WINDOW && format == 32 && count == 1)
    value = *reinterpret_cast<Window*>(data);
  if (data) XFree(data);
  return value;
}

// A property check on a window that is gone must not end the program.
int IgnoreErrors(Display*, XErrorEvent*) { return 0; }

}  // namespace

bool WaitForWindowManager(int timeoutMs) {
  if (!Dpy()) return false;
  XSetErrorHandler(IgnoreErrors);
  const Window root = DefaultRootWindow(Dpy());
  for (int waited = 0; waited <= timeoutMs; waited += 50) {
    // The manager's check window names itself; a stale property from a dead manager does not.
    const Window check = WindowProperty(root, "_NET_SUPPORTING_WM_CHECK");
    if (check != 0 && WindowProperty(check, "_NET_SUPPORTING_WM_CHECK") == check) return true;
    usleep(50 * 1000);
  }
  return false;
}

unsigned long ClientXid(void* gtkWidget) {
  // The toolkit libraries are loaded already; looking them up avoids building against their
  // headers for two calls.
  using WidgetWindowFn = void* (*)(void*);
  using XidFn = unsigned long (*)(void*);
  auto widgetWindow =
      reinterpret_cast<WidgetWindowFn>(dlsym(RTLD_DEFAULT, "gtk_widget_get_window"));
  auto xid = reinterpret_cast<XidFn>(dlsym(RTLD_DEFAULT, "gdk_x11_window_get_xid"));
  if (!widgetWindow || !xid || !gtkWidget) return 0;
  void* gdkWindow = widgetWindow(gtkWidget);
  return gdkWindow ? xid(gdkWindow) : 0;
}

bool IsFramed(unsigned long client) {
  if (!Dpy()) return false;
  Window w = client, root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  // Walk up to the child of the root window: that is the frame, if there is one.
  for (;;) {
    if (!XQueryTree(Dpy(), w, &root, &parent, &children, &count)) return false;
    if (children) XFree(children);
    if (parent == root || parent == 0) break;
    w = parent;
  }
  if (w == client) return false;
  XWindowAttributes attrs;
  return XGetWindowAttributes(Dpy(), w, &attrs) && attrs.map_state == IsViewable;
}

void RequestActivation(unsigned long client) {
  if (!Dpy()) return;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = client;
  e.xclient.message_type = XInternAtom(Dpy(), "_NET_ACTIVE_WINDOW", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = 2;  // from a pager: no focus-stealing rule applies
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(Dpy(), DefaultRootWindow(Dpy()), False,
             SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XFlush(Dpy());
}

bool IsActiveWindow(unsigned long client) {
  return Dpy() && WindowProperty(DefaultRootWindow(Dpy()), "_NET_ACTIVE_WINDOW") == client;
}

}  // namespace cm::shots
