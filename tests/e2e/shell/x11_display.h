// The test's own X display as a user meets it: a top-level window found by its title, and a key
// typed into it through the XTEST extension. For windows the program shows before its control
// socket exists (the installer's guide). Include after every other header: Xlib defines macros
// such as None, Bool and Status.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace x11 {

using WindowId = unsigned long;

namespace detail {

// A window may go away between listing and asking: such errors are expected, not fatal.
inline int ignore_errors(Display*, XErrorEvent*) { return 0; }

struct Connection {
  Display* display = XOpenDisplay(nullptr);
  Connection() {
    if (display) XSetErrorHandler(ignore_errors);
  }
  ~Connection() {
    if (display) XCloseDisplay(display);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
};

inline std::optional<std::string> title(Display* d, Window w) {
  const Atom name = XInternAtom(d, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) == Success &&
      data != nullptr) {
    std::string text(reinterpret_cast<char*>(data), count);
    XFree(data);
    return text;
  }
  char* fetched = nullptr;
  if (XFetchName(d, w, &fetched) != 0 && fetched != nullptr) {
    std::string text(fetched);
    XFree(fetched);
    return text;
  }
  return std::nullopt;
}

}  // namespace detail

// A viewable top-level window titled exactly `wanted`, once one appears within `deadline`.
inline std::optional<WindowId> wait_window(const std::string& wanted, std::chrono::milliseconds deadline) {
  detail::Connection c;
  if (!c.display) return std::nullopt;
  const auto until = std::chrono::steady_clock::now() + deadline;
  do {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(c.display, DefaultRootWindow(c.display), &root, &parent, &children, &count) != 0) {
      std::optional<WindowId> found;
      for (unsigned int i = 0; i < count && !found; ++i) {
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(c.display, children[i], &attributes) != 0 && attributes.map_state == IsViewable &&
            detail::title(c.display, children[i]) == wanted)
          found = children[i];
      }
      if (children) XFree(children);
      if (found) return found;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (std::chrono::steady_clock::now() < until);
  return std::nullopt;
}

// Gives `window` the keyboard focus and types Return. False without a display or XTEST.
inline bool press_return(WindowId window) {
  detail::Connection c;
  int event = 0, error = 0, major = 0, minor = 0;
  if (!c.display || !XTestQueryExtension(c.display, &event, &error, &major, &minor)) return false;
  XSetInputFocus(c.display, window, RevertToPointerRoot, CurrentTime);
  const KeyCode key = XKeysymToKeycode(c.display, XK_Return);
  XTestFakeKeyEvent(c.display, key, True, CurrentTime);
  XTestFakeKeyEvent(c.display, key, False, CurrentTime);
  XSync(c.display, False);
  return true;
}

// Where `window`'s top-left corner is on the screen.
inline std::optional<std::pair<int, int>> origin(WindowId window) {
  detail::Connection c;
  if (!c.display) return std::nullopt;
  int x = 0, y = 0;
  Window child = 0;
  if (XTranslateCoordinates(c.display, window, DefaultRootWindow(c.display), 0, 0, &x, &y, &child) == 0) return std::nullopt;
  return std::pair{x, y};
}

// Moves the pointer to (x, y) on the screen through XTEST, as a hand on the mouse does. False
// without a display or XTEST.
inline bool move_pointer(int x, int y) {
  detail::Connection c;
  int event = 0, error = 0, major = 0, minor = 0;
  if (!c.display || !XTestQueryExtension(c.display, &event, &error, &major, &minor)) return false;
  XTestFakeMotionEvent(c.display, -1, x, y, CurrentTime);
  XSync(c.display, False);
  return true;
}

// Moves the pointer to (x, y) on the screen and clicks its first button there through XTEST, as a
// hand on the mouse does. False without a display or XTEST.
inline bool click(int x, int y) {
  detail::Connection c;
  int event = 0, error = 0, major = 0, minor = 0;
  if (!c.display || !XTestQueryExtension(c.display, &event, &error, &major, &minor)) return false;
  XTestFakeMotionEvent(c.display, -1, x, y, CurrentTime);
  XSync(c.display, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  XTestFakeButtonEvent(c.display, 1, True, CurrentTime);
  XSync(c.display, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  XTestFakeButtonEvent(c.display, 1, False, CurrentTime);
  XSync(c.display, False);
  return true;
}

// How many pop-ups (viewable top-level windows that bypass the window manager: tooltips, menus)
// the screen shows.
inline int popups_shown() {
  detail::Connection c;
  if (!c.display) return -1;
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  int shown = 0;
  if (XQueryTree(c.display, DefaultRootWindow(c.display), &root, &parent, &children, &count) != 0) {
    for (unsigned int i = 0; i < count; ++i) {
      XWindowAttributes attributes{};
      if (XGetWindowAttributes(c.display, children[i], &attributes) != 0 && attributes.map_state == IsViewable &&
          attributes.override_redirect)
        ++shown;
    }
    if (children) XFree(children);
  }
  return shown;
}

}  // namespace x11
