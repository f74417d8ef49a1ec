// The settings dialog on GTK: a small top-level window over the launcher,
// drawn by the portable SettingsDialog through the cairo canvas, with one GTK
// entry for the custom PIN or the signaling server address. It is not a
// nested loop: the launcher stays insensitive while the dialog is open and
// gets its input back when the dialog's window is gone.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>

#include "internal/base/error.h"
#include "internal/discovery/config/config.h"
#include "internal/winui/settings.h"

namespace velto::winui::gtk {

struct SettingsShellHooks {
  std::function<void()> saved;   // a new value was stored: the launcher shows it
  std::function<void()> closed;  // the window is gone (after the owner is sensitive again)
};

// Opens the settings dialog of kind over owner (may be null). While one is
// open, a call of either kind only brings the open one forward. Fails only
// without a display.
base::Error OpenSettings(std::shared_ptr<discovery::Config> config, SettingsKind kind,
                         GtkWindow* owner, SettingsShellHooks hooks = {});

// The open settings dialog's window and its model; null when none is open.
GtkWidget* SettingsWindow();
const SettingsDialog* OpenSettingsDialog();

}  // namespace velto::winui::gtk
