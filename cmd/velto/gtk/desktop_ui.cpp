// Window mode on GTK: the initial thread initialises GTK and runs every
// window and dialog of the program.
#include "cmd/velto/desktop_ui.h"

#include <glib.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "internal/base/unicode_space.h"
#include "internal/base/version.h"
#include "internal/discovery/config/config.h"
#include "internal/rtc/controller/signaling_http.h"
#include "internal/rtc/transport/options.h"
#include "internal/winui/dialog.h"
#include "internal/winui/gtk/modal.h"
#include "internal/winui/gtk/remote_window_gtk.h"
#include "internal/winui/gtk/ui.h"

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

// A device ID may be typed in groups ("123 456 789"); anything else is an
// address, as typed.
std::string connectTarget(std::string_view text) {
  const std::string trimmed(base::TrimSpace(text));
  std::string digits = trimmed;
  std::erase(digits, ' ');
  const bool deviceId = digits.size() == 9 && std::all_of(digits.begin(), digits.end(), [](char c) {
                          return c >= '0' && c <= '9';
                        });
  return deviceId ? digits : trimmed;
}

// The device-book key of a target: the key of the first saved device with
// that device ID or address, else the target itself.
std::string targetKey(const discovery::ConfigData& data, const std::string& target) {
  for (const discovery::SavedDevice& device : data.devices) {
    if (device.deviceId == target || device.address == target) return device.Key();
  }
  return target;
}

// The "connect" option without the launcher: the remote window opens on the
// target at once, with the PIN saved for it or else the PIN prompt.
base::Error openRemoteWindow(const WindowModeInputs& inputs) {
  const std::shared_ptr<discovery::Config> store = inputs.store;
  const discovery::ConfigData data = store->Snapshot();
  const std::string target = connectTarget(inputs.connect);
  const std::string key = targetKey(data, target);

  gtk::RemoteWindowOptions options;
  options.signalingAddress = data.signalServer;
  options.rtcOptions = {
      rtc::WithControllerIdentity(data.authToken, data.deviceId, std::string(kVersion)),
      rtc::WithFileDestination([store] { return store->Snapshot().fileTransferDir; }),
  };
  // A saved PIN the host refuses is not offered again: the next start asks.
  options.failed = [store, key](const base::Error& err) {
    if (rtc::IsPINRejected(err)) (void)store->ForgetTargetPIN(key);
  };
  std::string why;
  if (gtk::RunRemoteWindow(target, store->SavedPIN(key), options, &why) == 0 ||
      why == gtk::kPINPromptCancelled) {
    return base::Error();
  }
  return base::Error::New("connect to " + base::Quote(target) + ": " + why);
}

base::Error runWindowMode(const base::Context& ctx, const WindowModeInputs& inputs) {
  QuitWhenDone quit(ctx);
  gtk::ApplyTheme(inputs.store->Snapshot().theme);
  if (!inputs.connect.empty()) return openRemoteWindow(inputs);
  // The launcher window runs here as the program's main loop. Until it does,
  // window mode serves as a host until interrupted.
  gtk::RunMain();
  return base::Error();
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
  hooks.run = runWindowMode;
  return hooks;
}

}  // namespace velto::app
