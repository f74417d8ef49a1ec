/*
 * Runs the preferences dialog over an owner window, connecting its hooks to the launcher,
 * autostart and the folder picker. The call blocks until the dialog ends, so the hooks can refer
 * to locals and to the launcher.
 */
#include "internal/winui/gtk/preferences_gtk.h"

#include <string>
#include <utility>

#include "internal/winui/gtk/modal.h"
#include "internal/winui/gtk/system_folder_picker.h"
#include "internal/winui/gtk/ui.h"
#include "internal/winui/system/system_integration.h"

namespace velto::winui::gtk {

bool RunPreferences(std::shared_ptr<discovery::Config> config, Launcher& launcher, GtkWindow* owner,
                    const std::function<void(Preferences&, GtkWidget*)>& shown) {
  ModalRunner runner(owner, owner ? WindowDpi(GTK_WIDGET(owner)) : 0);
  // The hooks are built before the Preferences object exists, so browseFolder reads this pointer
  // when called, falling back to the owner if no dialog window is running.
  Preferences* running = nullptr;
  PreferencesHooks hooks;
  hooks.securityConsent = [&launcher] { return launcher.securityConsent(); };
  // Saved and applied to every window at once, whatever the dialog's end.
  hooks.setTheme = [&launcher](const std::string& theme) { launcher.setTheme(theme); };
  hooks.setAutoStart = [](bool enable) { return setAutoStart(enable); };
  hooks.browseFolder = [&running, owner] {
    GtkWindow* dialog = running ? DialogWindow(&running->Window()) : nullptr;
    return browseFolder(dialog ? dialog : owner);
  };
  Preferences preferences(std::move(config), runner, std::move(hooks));
  running = &preferences;
  if (shown) {
    // The same runner shows the security PIN prompt above it.
    runner.shown = [&preferences, &shown](GtkWidget* window) {
      // The callback fires for each window the runner opens; comparing windows reports just the
      // preferences dialog.
      if (GTK_WIDGET(DialogWindow(&preferences.Window())) == window) shown(preferences, window);
    };
  }
  return preferences.Run(launcher.Context());
}

}  // namespace velto::winui::gtk
