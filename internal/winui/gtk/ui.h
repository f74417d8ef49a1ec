// The GTK shell's process-wide pieces: posting work to the UI thread, the DPI
// of a window, the themed windows that follow a theme switch, and the title
// bar variant.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string_view>

namespace velto::winui::gtk {

// Initialises GTK once for the process (on the thread that becomes the UI
// thread); false without a display.
bool Init();

// Runs fn on the UI thread (the default main context); callable from any
// thread. Work posted after the loop ended never runs.
void Post(std::function<void()> fn);

// The program's main loop: runs until Quit and returns Quit's exit code.
// Quitting is then over: a later RunMain runs again.
int RunMain();

// Ends the main loop and every nested loop running inside it: open dialogs
// end as not accepted, and the main loop still ends with this code.
void Quit(int code);
bool QuitRequested();

// Runs a nested loop (a dialog's, a window's) that Quit also ends; returns
// at once when quitting is under way.
void RunNested(GMainLoop* loop);

// The DPI a window draws at: the font resolution (Xft.dpi, through GTK's
// settings) times the window's GDK scale factor.
int WindowDpi(GtkWidget* widget);

// A window that draws with the current theme: it is redrawn, and its title
// bar variant updated, whenever the theme changes. Entered until it is
// destroyed.
void RegisterThemedWindow(GtkWidget* window);

// Makes the named theme current and redraws every themed window; nothing
// happens when that theme is already current.
void ApplyTheme(std::string_view name);

// Asks the window manager for a dark or light title bar (the
// _GTK_THEME_VARIANT hint, which decorating window managers read). Window
// managers without the hint ignore it.
void ThemeTitlebar(GtkWidget* window);

// The paint of a layout-unit size at a DPI, for widget sizes.
int ScaledSize(int layoutUnits, int dpi);

}  // namespace velto::winui::gtk
