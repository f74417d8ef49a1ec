// The remote window's keyboard on GTK: key events with the physical key's
// code, printable keys through the input method, and the keyboard grabbed
// while the window has the focus so that Alt+Tab, the Super key, Alt+F4 and
// Ctrl+Esc act on the remote desktop instead of this one.
#pragma once

#include <gtk/gtk.h>

#include <deque>
#include <functional>
#include <set>

#include "internal/winui/input/remote_input.h"

namespace velto::winui::gtk {

// The portable form of a key event (the code from the hardware keycode, which
// is the evdev code + 8 on X). repeat says the key was already down.
KeyEvent PortableKeyEvent(const GdkEventKey* event, bool repeat);

// Wheel deltas in the host's units (120 per notch, dy positive away from the
// user, dx positive to the right) of a scroll event; smooth scrolling adds
// up until it makes whole units.
class WheelAccumulator {
 public:
  // {dx, dy}; {0, 0} when nothing is due yet.
  std::pair<int64_t, int64_t> Add(const GdkEventScroll* event);

 private:
  double restX_ = 0;
  double restY_ = 0;
};

class RemoteKeyboard {
 public:
  // window: the remote window's top-level; input: what the keys go to.
  // beforeEvent runs before every event is handed on (the window points
  // the input at the active tab's session there). Once window is
  // destroyed the keyboard does nothing more.
  RemoteKeyboard(GtkWidget* window, RemoteInput& input, std::function<void()> beforeEvent = {});
  ~RemoteKeyboard();
  RemoteKeyboard(const RemoteKeyboard&) = delete;
  RemoteKeyboard& operator=(const RemoteKeyboard&) = delete;

  // Ends a composition and forgets the keys held (after ReleaseInput).
  void Reset();
  // Whether this window holds the keyboard grab.
  bool Grabbed() const { return grabbed_; }
  // Whether the window has the keyboard focus. While it grabs the keyboard
  // GDK keeps reporting the focus here after the window manager gave it to
  // another window, so on X the server is asked.
  bool HasSystemFocus() const;

 private:
  static gboolean onKey(GtkWidget* widget, GdkEventKey* event, gpointer self);
  void handleKey(GdkEventKey* event);
  static gboolean onFocusIn(GtkWidget* widget, GdkEventFocus* event, gpointer self);
  static gboolean onFocusOut(GtkWidget* widget, GdkEventFocus* event, gpointer self);
  static gboolean onGrabBroken(GtkWidget* widget, GdkEventGrabBroken* event, gpointer self);
  static void onRealize(GtkWidget* widget, gpointer self);
  static void onDestroy(GtkWidget* widget, gpointer self);
  static void onCommit(GtkIMContext* im, const gchar* text, gpointer self);
  static void onPreeditStart(GtkIMContext* im, gpointer self);
  static void onPreeditEnd(GtkIMContext* im, gpointer self);
  static gboolean onFocusWatch(gpointer self);

  void grab();
  void ungrab();
  bool holdsSystemFocus() const;
  void before() {
    if (beforeEvent_) beforeEvent_();
  }

  GtkWidget* window_;
  RemoteInput& input_;
  std::function<void()> beforeEvent_;
  GtkIMContext* im_;
  std::set<guint16> down_;  // hardware keycodes held, for auto-repeat
  bool grabbed_ = false;
  guint focusWatch_ = 0;
  // Keys that arrive while one is handled (reading the clipboard runs a
  // nested main loop) wait their turn, so that the host gets them in order.
  bool inKey_ = false;
  std::deque<GdkEvent*> pendingKeys_;
  std::vector<gulong> handlers_;
};

}  // namespace velto::winui::gtk
