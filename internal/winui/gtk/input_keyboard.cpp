/*
 * Turns a GTK window's key, focus and scroll events into portable input for a remote host, and
 * holds the keyboard grab while the window has the focus. A key first passes through the input
 * method, whose signals deliver text and composition marks to RemoteInput, and then follows as a
 * key event. Gaining the focus takes the grab; losing it gives the grab up, forgets the held keys
 * and reports the loss. On X11 a timer also watches the server's own focus. The callbacks hold a
 * raw pointer to the object, so they are disconnected before it goes.
 */
#include "internal/winui/gtk/input_keyboard.h"

#include <gdk/gdkx.h>

#include <cmath>

#include "internal/winui/input/key_codes.h"

namespace velto::winui::gtk {
namespace {

// X keycodes are the kernel's evdev codes plus 8: the A key is 30 in evdev and arrives as 38.
constexpr int kEvdevToXKeycode = 8;
constexpr double kWheelNotch = 120;
// How often a grabbing window checks that it still has the system's focus.
constexpr guint kFocusWatchMillis = 200;

}  // namespace

// The state mask describes the modifiers just before the event, so pressing Ctrl itself gives ctrl
// false and releasing it gives true. The repeat flag is the caller's finding and is dropped for
// releases.
KeyEvent PortableKeyEvent(const GdkEventKey* event, bool repeat) {
  KeyEvent key;
  key.code = CodeFromEvdev(static_cast<int>(event->hardware_keycode) - kEvdevToXKeycode);
  key.down = event->type == GDK_KEY_PRESS;
  key.repeat = key.down && repeat;
  // Layouts with AltGr map the right Alt to the level-3 shift.
  key.altGraph = event->keyval == GDK_KEY_ISO_Level3_Shift;
  key.system.ctrl = (event->state & GDK_CONTROL_MASK) != 0;
  key.system.alt = (event->state & GDK_MOD1_MASK) != 0;
  key.system.meta = (event->state & (GDK_SUPER_MASK | GDK_META_MASK | GDK_MOD4_MASK)) != 0;
  return key;
}

// Returns horizontal and vertical movement, positive to the right and up, with 120 for one notch.
// Discrete events return at once and leave the smooth remainder alone.
std::pair<int64_t, int64_t> WheelAccumulator::Add(const GdkEventScroll* event) {
  switch (event->direction) {
    case GDK_SCROLL_UP:
      return {0, static_cast<int64_t>(kWheelNotch)};
    case GDK_SCROLL_DOWN:
      return {0, -static_cast<int64_t>(kWheelNotch)};
    case GDK_SCROLL_LEFT:
      return {-static_cast<int64_t>(kWheelNotch), 0};
    case GDK_SCROLL_RIGHT:
      return {static_cast<int64_t>(kWheelNotch), 0};
    case GDK_SCROLL_SMOOTH:
      break;
  }
  // Smooth deltas count notches, positive down and right.
  restX_ += event->delta_x * kWheelNotch;
  restY_ -= event->delta_y * kWheelNotch;
  // Only whole units are sent and the fraction is kept, so slow scrolling isn't lost. Three deltas
  // of 0.004 to the right add 0.48 each: the sums 0.48 and 0.96 send 0, then 1.44 sends 1 and
  // keeps 0.44. Truncation goes toward zero, so both directions behave alike.
  double dx = std::trunc(restX_);
  double dy = std::trunc(restY_);
  restX_ -= dx;
  restY_ -= dy;
  return {static_cast<int64_t>(dx), static_cast<int64_t>(dy)};
}

RemoteKeyboard::RemoteKeyboard(GtkWidget* window, RemoteInput& input,
                               std::function<void()> beforeEvent)
    : window_(window),
      input_(input),
      beforeEvent_(std::move(beforeEvent)),
      im_(gtk_im_multicontext_new()) {
  gtk_widget_add_events(window_, GDK_KEY_PRESS_MASK | GDK_KEY_RELEASE_MASK | GDK_FOCUS_CHANGE_MASK);
  auto connect = [this](gpointer instance, const char* signal, GCallback callback) {
    handlers_.push_back(g_signal_connect(instance, signal, callback, this));
  };
  connect(window_, "key-press-event", G_CALLBACK(onKey));
  connect(window_, "key-release-event", G_CALLBACK(onKey));
  connect(window_, "focus-in-event", G_CALLBACK(onFocusIn));
  connect(window_, "focus-out-event", G_CALLBACK(onFocusOut));
  connect(window_, "grab-broken-event", G_CALLBACK(onGrabBroken));
  connect(window_, "realize", G_CALLBACK(onRealize));
  connect(window_, "destroy", G_CALLBACK(onDestroy));
  g_signal_connect(im_, "commit", G_CALLBACK(onCommit), this);
  g_signal_connect(im_, "preedit-start", G_CALLBACK(onPreeditStart), this);
  g_signal_connect(im_, "preedit-end", G_CALLBACK(onPreeditEnd), this);
  // A window that is already realized or focused won't emit those signals again for the new
  // handlers, so their work is done here.
  if (gtk_widget_get_realized(window_)) onRealize(window_, this);
  if (gtk_window_has_toplevel_focus(GTK_WINDOW(window_))) grab();
}

RemoteKeyboard::~RemoteKeyboard() {
  // If the window was destroyed first, the destroy signal has already done this and window_ is
  // null. The queued events are copies owned by this object.
  if (window_ != nullptr) onDestroy(window_, this);
  for (GdkEvent* event : pendingKeys_) gdk_event_free(event);
  g_signal_handlers_disconnect_by_data(im_, this);
  gtk_im_context_set_client_window(im_, nullptr);
  g_object_unref(im_);
}

// Forgetting the held keys means that the next press of a key still held down counts as a first
// press, not as a repeat.
void RemoteKeyboard::Reset() {
  gtk_im_context_reset(im_);
  down_.clear();
}

void RemoteKeyboard::grab() {
  // Does nothing when already grabbed or before the window is realized. A refused grab leaves
  // grabbed_ false, so the next focus-in tries again.
  GdkWindow* window = gtk_widget_get_window(window_);
  if (grabbed_ || window == nullptr) return;
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(window));
  // Owner events: the program's other windows (a dialog) still get their
  // keys; everything else the desktop would take comes here.
  grabbed_ = gdk_seat_grab(seat, window, GDK_SEAT_CAPABILITY_KEYBOARD, TRUE, nullptr, nullptr,
                           nullptr, nullptr) == GDK_GRAB_SUCCESS;
  // While it grabs the keyboard, GDK reports the focus on the grabbing
  // window even when the window manager gave it to another (a click there):
  // the system's own focus tells when to let the keyboard go.
  if (grabbed_ && GDK_IS_X11_DISPLAY(gdk_window_get_display(window))) {
    focusWatch_ = g_timeout_add(kFocusWatchMillis, onFocusWatch, this);
  }
}

void RemoteKeyboard::ungrab() {
  // The timer is stopped even if grabbed_ is already false, because a broken grab clears only that
  // flag.
  if (focusWatch_ != 0) {
    g_source_remove(focusWatch_);
    focusWatch_ = 0;
  }
  if (!grabbed_) return;
  grabbed_ = false;
  if (GdkWindow* window = gtk_widget_get_window(window_)) {
    gdk_seat_ungrab(gdk_display_get_default_seat(gdk_window_get_display(window)));
  }
}

// Calls Xlib directly, so callers must have made sure that the display is X11. It climbs from the
// focused window: if that is a child of ours, the first round misses and the second, at its
// parent, matches. None and PointerRoot are not real windows and end the search.
bool RemoteKeyboard::holdsSystemFocus() const {
  GdkWindow* window = gtk_widget_get_window(window_);
  if (window == nullptr) return false;
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(window));
  const Window own = GDK_WINDOW_XID(window);
  Window focus = None;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  // GDK may focus a child of the top-level; a few levels up suffice.
  for (int depth = 0; depth < 8 && focus != None && focus != PointerRoot; ++depth) {
    if (focus == own) return true;
    Window root = None, parent = None;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, focus, &root, &parent, &children, &count)) return false;
    if (children != nullptr) XFree(children);
    if (parent == root) return false;
    focus = parent;
  }
  return false;
}

// GTK's flag alone isn't enough on X11, where the grab can hide that the focus went elsewhere;
// other displays have only that flag.
bool RemoteKeyboard::HasSystemFocus() const {
  if (window_ == nullptr || !gtk_window_has_toplevel_focus(GTK_WINDOW(window_))) return false;
  GdkWindow* window = gtk_widget_get_window(window_);
  if (window == nullptr) return false;
  return !GDK_IS_X11_DISPLAY(gdk_window_get_display(window)) || holdsSystemFocus();
}

gboolean RemoteKeyboard::onFocusWatch(gpointer self) {
  auto* me = static_cast<RemoteKeyboard*>(self);
  if (me->holdsSystemFocus()) return G_SOURCE_CONTINUE;
  // Cleared first so that ungrab() doesn't remove the source that is running now; the return value
  // ends it.
  me->focusWatch_ = 0;
  // Ending the grab makes GDK report the focus loss, which releases input.
  me->ungrab();
  return G_SOURCE_REMOVE;
}

gboolean RemoteKeyboard::onKey(GtkWidget*, GdkEventKey* event, gpointer self) {
  auto* me = static_cast<RemoteKeyboard*>(self);
  // Handling a key can run a nested main loop, which may deliver further keys. They are copied, as
  // GDK frees the original after the callback, and wait their turn, so a release can't overtake
  // the press still being handled.
  if (me->inKey_) {
    me->pendingKeys_.push_back(gdk_event_copy(reinterpret_cast<GdkEvent*>(event)));
    return TRUE;
  }
  me->inKey_ = true;
  me->handleKey(event);
  while (!me->pendingKeys_.empty()) {
    GdkEvent* next = me->pendingKeys_.front();
    me->pendingKeys_.pop_front();
    me->handleKey(&next->key);
    gdk_event_free(next);
  }
  me->inKey_ = false;
  // Nothing of the remote window's keyboard is meant for this desktop.
  return TRUE;
}

void RemoteKeyboard::handleKey(GdkEventKey* event) {
  bool repeat = false;
  if (event->type == GDK_KEY_PRESS) {
    // Auto-repeat sends further presses without a release: the first insertion succeeds and gives
    // repeat false, the next finds the key present and gives true.
    repeat = !down_.insert(event->hardware_keycode).second;
  } else {
    down_.erase(event->hardware_keycode);
  }
  before();
  KeyEvent key = PortableKeyEvent(event, repeat);
  // Printable keys reach the host as the text the input method commits
  // (within this call for simple methods); a key it keeps for a
  // composition sends nothing.
  if (gtk_im_context_filter_keypress(im_, event)) {
    // The filter also claims ordinary keys that it commits at once, so its result alone doesn't
    // mean a composition. Only a preedit text that isn't empty marks the key as kept by the input
    // method.
    gchar* preedit = nullptr;
    gtk_im_context_get_preedit_string(im_, &preedit, nullptr, nullptr);
    key.inputMethod = preedit != nullptr && preedit[0] != '\0';
    g_free(preedit);
  }
  input_.Key(key);
}

gboolean RemoteKeyboard::onFocusIn(GtkWidget*, GdkEventFocus*, gpointer self) {
  auto* me = static_cast<RemoteKeyboard*>(self);
  gtk_im_context_focus_in(me->im_);
  me->grab();
  return FALSE;
}

gboolean RemoteKeyboard::onFocusOut(GtkWidget*, GdkEventFocus*, gpointer self) {
  auto* me = static_cast<RemoteKeyboard*>(self);
  // Releases of keys still held will go to another window, so they are forgotten here and
  // FocusLost() lets the remote side release its input.
  me->ungrab();
  gtk_im_context_focus_out(me->im_);
  me->down_.clear();
  me->before();
  me->input_.FocusLost();
  return FALSE;
}

gboolean RemoteKeyboard::onGrabBroken(GtkWidget*, GdkEventGrabBroken* event, gpointer self) {
  auto* me = static_cast<RemoteKeyboard*>(self);
  // Pointer grabs are reported here too and must not clear the keyboard's flag.
  if (event->keyboard) me->grabbed_ = false;
  return FALSE;
}

void RemoteKeyboard::onRealize(GtkWidget* widget, gpointer self) {
  // The GDK window exists only from realize on, and input methods use it to place their own
  // windows.
  gtk_im_context_set_client_window(static_cast<RemoteKeyboard*>(self)->im_,
                                   gtk_widget_get_window(widget));
}

// Reached from the destroy signal or the destructor, whichever comes first. Clearing window_ keeps
// the second from touching a dead widget.
void RemoteKeyboard::onDestroy(GtkWidget*, gpointer self) {
  auto* me = static_cast<RemoteKeyboard*>(self);
  me->ungrab();
  for (gulong handler : me->handlers_) g_signal_handler_disconnect(me->window_, handler);
  me->handlers_.clear();
  me->window_ = nullptr;
}

void RemoteKeyboard::onCommit(GtkIMContext*, const gchar* text, gpointer self) {
  auto* me = static_cast<RemoteKeyboard*>(self);
  // A simple input method commits from within the filter call in handleKey(), so the text reaches
  // input_ before its key event.
  me->before();
  me->input_.Text(text);
}

void RemoteKeyboard::onPreeditStart(GtkIMContext*, gpointer self) {
  auto* me = static_cast<RemoteKeyboard*>(self);
  me->before();
  me->input_.CompositionStart();
}

void RemoteKeyboard::onPreeditEnd(GtkIMContext*, gpointer self) {
  static_cast<RemoteKeyboard*>(self)->input_.CompositionEnd();
}

}  // namespace velto::winui::gtk
