// What ties the program to the desktop it runs on: starting with the
// session, keeping the machine awake, desktop shortcuts to saved devices,
// and the hand-over to an instance that already runs. Declared here for
// every platform; each defines the platform's operations in its folder.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/discovery/config/config.h"

namespace velto::winui {

inline constexpr std::string_view kConfigurationRequired = "configuration is required";

// ---- Portable ----

// set (the platform's setAutoStart) with the configuration's autoStart;
// kConfigurationRequired without a configuration.
base::Error SyncAutoStart(const discovery::Config* config,
                          const std::function<base::Error(bool enable)>& set);

// Holds or releases the platform's request to keep the system and the
// display awake.
class SleepInhibitor {
 public:
  virtual ~SleepInhibitor() = default;
  virtual base::Error Apply(bool keepAwake) = 0;
};

// Until ctx ends: at once and then every period, applies the configuration's
// preventSleep whenever it differs from what was applied last (the first
// read always does). A failed request is not retried until the setting
// changes again. At the end the request is released.
void RunPowerSettings(const base::Context& ctx, const discovery::Config& config,
                      SleepInhibitor& inhibitor,
                      std::chrono::steady_clock::duration period = std::chrono::seconds(1));

// ---- Platform ----

// Adds (enable) or removes the entry that starts the running executable
// with the user's session. Removing a missing entry succeeds.
base::Error setAutoStart(bool enable);

// SyncAutoStart with setAutoStart.
base::Error SyncAutoStart(const discovery::Config* config);

// RunPowerSettings with the platform's inhibitor.
void RunPowerSettings(const base::Context& ctx, const discovery::Config& config);

// A shortcut on the user's desktop that starts this executable with
// "--connect" and the device's target (ShortcutTarget, ShortcutName).
base::Error createShortcut(const discovery::SavedDevice& device);

// The running instance's end of the hand-over.
class HandOverListener {
 public:
  virtual ~HandOverListener() = default;
  // Stops listening and waits for the listener's thread; once only.
  virtual void Close() = 0;
};

// Listens for hand-overs from later starts of this user. onHandOver runs on
// the listener's thread with the target ("": only come forward); it must
// hand the work to the UI thread. Fails when another instance listens.
base::Result<std::unique_ptr<HandOverListener>> ListenForHandOver(
    std::function<void(std::string target)> onHandOver);

// Brings the running instance forward and hands it the target (when it is
// not empty and shorter than kMaxHandOverTargetBytes); false when no
// instance of this user runs.
bool FocusExistingTarget(std::string_view target);

}  // namespace velto::winui
