// The system's folder picker (GTK's file chooser) for the preferences and
// the file transfer settings.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>

namespace velto::winui::gtk {

inline constexpr const char* kFolderPickerTitle = "选择文件传输目录";

// Lets the user pick a local folder, modal over owner (may be null); the
// path, or "" when cancelled or when the choice is no local folder. Runs a
// nested main loop on the UI thread. shown, when given, gets the dialog once
// it is on the screen (tests answer it there).
std::string browseFolder(GtkWindow* owner, const std::function<void(GtkDialog*)>& shown = {});

}  // namespace velto::winui::gtk
