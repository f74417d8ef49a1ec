// Files copied in a file manager, read from the GTK clipboard for the
// remote window's paste of files.
#pragma once

#include <string>
#include <vector>

#include "internal/base/result.h"

namespace velto::winui::gtk {

// The local paths on the clipboard ("x-special/gnome-copied-files", else
// "text/uri-list"), in their order; an empty list when it holds no files.
// Runs a nested main loop while the clipboard's owner answers, so it
// belongs to the UI thread.
base::Result<std::vector<std::string>> ReadClipboardFiles();

}  // namespace velto::winui::gtk
