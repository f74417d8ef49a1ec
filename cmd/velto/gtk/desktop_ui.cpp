// Window mode on GTK: the initial thread initialises GTK and runs every
// window and dialog of the program.
#include "cmd/velto/desktop_ui.h"

#include <glib.h>

#include <memory>
#include <string>

#include "internal/discovery/config/config.h"
#include "internal/winui/dialog.h"
#include "internal/winui/gtk/launcher_gtk.h"
#include "internal/winui/gtk/modal.h"
#include "internal/winui/gtk/ui.h"
#include "internal/winui/launcher_events.h"
#include "internal/winui/system/system_integration.h"

namespace velto::app {

namespace {

namespace gtk = winui::gtk;

// How often the UI thread looks whether the run context has ended.
constexpr guint kQuitPollMs = 100;

// Ends the UI's main loop and every loop nested in it (dialogs, the remote
// window) once ctx ends, so that an interrupt or a failing server stops
// window mode as it stops a headless host.
class QuitWhenDone {
 public:
  explicit QuitWhenDone(base::Context ctx) : ctx_(std::move(ctx)) {
    source_ = g_timeout_add(kQuitPollMs, poll, this);
  }
  ~QuitWhenDone() {
    if (source_) g_source_remove(source_);
  }
  QuitWhenDone(const QuitWhenDone&) = delete;
  QuitWhenDone& operator=(const QuitWhenDone&) = delete;

 private:
  static gboolean poll(gpointer data) {
    auto* self = static_cast<QuitWhenDone*>(data);
    if (!self->ctx_.IsDone()) return G_SOURCE_CONTINUE;
    self->source_ = 0;
    gtk::Quit(0);
    return G_SOURCE_REMOVE;
  }

  base::Context ctx_;
  guint source_ = 0;
};

base::Error runWindowMode(const base::Context& ctx, const WindowModeInputs& inputs,
                          const std::shared_ptr<winui::Events>& events) {
  QuitWhenDone quit(ctx);
  gtk::ApplyTheme(inputs.store->Snapshot().theme);
  // The launcher is the program's main loop; "connect" goes to it.
  winui::LauncherOptions options;
  options.Config = inputs.store;
  options.Port = inputs.port;
  options.SignalConnected = inputs.signalConnected;
  options.ConnectTarget = inputs.connect;
  options.Events = events;
  options.HasExternalSession = inputs.hasExternalSession;
  options.SuspendExternalInput = inputs.suspendExternalInput;
  return gtk::RunLauncher(ctx, std::move(options));
}

}  // namespace

UIHooks DesktopUI() {
  UIHooks hooks;
  hooks.init = [] {
    if (gtk::Init()) return base::Error();
    return base::Error::New(
        "no X display for the window (is DISPLAY set?); use -headless to run only the host");
  };
  hooks.confirmUpdate = [](const std::string& version, const std::string& notes,
                           const std::string& theme) {
    gtk::ModalRunner runner;
    return winui::ConfirmUpdateWithTheme(runner, version, notes, theme);
  };
  hooks.handOver = [](const std::string& target) { return winui::FocusExistingTarget(target); };
  // Consent questions and device notices reach the launcher through one
  // queue, which exists before any host worker can ask.
  auto events = std::make_shared<winui::Events>();
  hooks.confirm = [events](const base::Context& ctx, const std::string& name,
                           const std::string& deviceId) {
    return events->Confirm(ctx, name, deviceId);
  };
  hooks.deviceOnline = [events](const std::string& deviceId, const std::string& name) {
    events->DeviceOnline(deviceId, name);
  };
  hooks.run = [events](const base::Context& ctx, const WindowModeInputs& inputs) {
    return runWindowMode(ctx, inputs, events);
  };
  return hooks;
}

}  // namespace velto::app
