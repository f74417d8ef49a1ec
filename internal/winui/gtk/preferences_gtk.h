// The preferences dialog on GTK: the portable Preferences run as a modal
// dialog over the launcher, with the launcher's security consent and theme
// switch, the session's auto-start entry and the system's folder picker.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>

#include "internal/discovery/config/config.h"
#include "internal/winui/launcher.h"
#include "internal/winui/preferences.h"

namespace velto::winui::gtk {

// Runs the preferences dialog owned by owner (the launcher's window) until it
// ends; the launcher's context ending closes it as not saved. True when it
// was saved. shown, when given, gets the dialog once its window is on the
// screen.
bool RunPreferences(std::shared_ptr<discovery::Config> config, Launcher& launcher, GtkWindow* owner,
                    const std::function<void(Preferences&, GtkWidget*)>& shown = {});

}  // namespace velto::winui::gtk
