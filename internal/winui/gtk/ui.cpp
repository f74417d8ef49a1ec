/*
 * Keeps two pieces of process-wide state for the GTK shell: the stack of running main loops with
 * the quit request, and the list of windows that follow the theme. RunMain enters its loop through
 * RunNested, as a dialog can, so one Quit reaches each loop on the stack. ApplyTheme redraws the
 * registered windows, which leave the list on their destroy signal.
 */
#include "internal/winui/gtk/ui.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "internal/winui/theme.h"

namespace velto::winui::gtk {

namespace {

std::vector<GtkWidget*>& themedWindows() {
  static std::vector<GtkWidget*> windows;
  return windows;
}

gboolean runPosted(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  // A posted closure must not take the loop down with it.
  try {
    (*fn)();
  } catch (...) {
  }
  return G_SOURCE_REMOVE;
}

void deletePosted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

struct QuitState {
  bool requested = false;
  int code = 0;
  std::vector<GMainLoop*> loops;  // innermost last
};

QuitState& quitState() {
  static QuitState state;
  return state;
}

}  // namespace

int RunMain() {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  RunNested(loop);
  g_main_loop_unref(loop);
  // Read only after the loop is off the stack. The reset lets a later RunMain start; a Quit made
  // before this call makes it return at once with that code.
  QuitState& state = quitState();
  const int code = state.code;
  state = QuitState{};
  return code;
}

void Quit(int code) {
  QuitState& state = quitState();
  // The first code wins: Quit(3) then Quit(0) still yields 3.
  if (!state.requested) state.code = code;
  state.requested = true;
  for (GMainLoop* loop : state.loops) g_main_loop_quit(loop);
}

bool QuitRequested() { return quitState().requested; }

void RunNested(GMainLoop* loop) {
  QuitState& state = quitState();
  if (state.requested) return;
  state.loops.push_back(loop);
  g_main_loop_run(loop);
  state.loops.erase(std::find(state.loops.begin(), state.loops.end(), loop));
}

bool Init() {
  static const bool ok = gtk_init_check(nullptr, nullptr);
  return ok;
}

void Post(std::function<void()> fn) {
  // GLib runs the closure before Post returns when the calling thread already owns the default
  // context, and queues it otherwise; deletePosted frees it either way.
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, runPosted,
                             new std::function<void()>(std::move(fn)), deletePosted);
}

int WindowDpi(GtkWidget* widget) {
  gint xftDpi = -1;
  g_object_get(gtk_settings_get_default(), "gtk-xft-dpi", &xftDpi, nullptr);
  // The setting is in 1024ths of a DPI, rounded to the nearest: 147456 gives 144, and a scale
  // factor of 2 makes that 288. Unset (-1) counts as 96.
  const int fontDpi = xftDpi > 0 ? (xftDpi + 512) / 1024 : 96;
  const int scale = widget ? std::max(1, gtk_widget_get_scale_factor(widget)) : 1;
  return fontDpi * scale;
}

void ThemeTitlebar(GtkWidget* window) {
  GdkWindow* gdkWindow = gtk_widget_get_window(window);
  // No GdkWindow exists before the widget is realized; the realize handler set in
  // RegisterThemedWindow calls again then.
  if (!gdkWindow) return;
  const std::string_view variant = CurrentTheme().name;
  gdk_property_change(gdkWindow, gdk_atom_intern_static_string("_GTK_THEME_VARIANT"),
                      gdk_atom_intern_static_string("UTF8_STRING"), 8, GDK_PROP_MODE_REPLACE,
                      reinterpret_cast<const guchar*>(variant.data()),
                      static_cast<gint>(variant.size()));
}

void RegisterThemedWindow(GtkWidget* window) {
  themedWindows().push_back(window);
  g_signal_connect(window, "realize", G_CALLBACK(+[](GtkWidget* w, gpointer) { ThemeTitlebar(w); }),
                   nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer) {
                     auto& all = themedWindows();
                     all.erase(std::remove(all.begin(), all.end(), w), all.end());
                   }),
                   nullptr);
  if (gtk_widget_get_realized(window)) ThemeTitlebar(window);
}

void ApplyTheme(std::string_view name) {
  if (!SetCurrentTheme(name)) return;
  for (GtkWidget* window : themedWindows()) {
    ThemeTitlebar(window);
    gtk_widget_queue_draw(window);
  }
}

int ScaledSize(int layoutUnits, int dpi) { return Scale(layoutUnits, dpi); }

}  // namespace velto::winui::gtk
