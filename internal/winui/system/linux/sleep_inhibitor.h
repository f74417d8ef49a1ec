// The Linux SleepInhibitor over D-Bus (logind and the screensaver).
#pragma once

#include <cstdint>

#include "internal/winui/system/system_integration.h"

using GDBusConnection = struct _GDBusConnection;

namespace velto::winui::linux {

// Not thread-safe: one worker applies the setting. When neither service
// answers, Apply logs one line saying so and fails.
class DBusSleepInhibitor : public SleepInhibitor {
 public:
  DBusSleepInhibitor() = default;
  ~DBusSleepInhibitor() override;
  DBusSleepInhibitor(const DBusSleepInhibitor&) = delete;
  DBusSleepInhibitor& operator=(const DBusSleepInhibitor&) = delete;

  base::Error Apply(bool keepAwake) override;

 private:
  base::Error inhibitSleep();
  base::Error inhibitScreenSaver();
  void release();

  int lockFd_ = -1;  // logind's inhibitor lock
  GDBusConnection* screenSaverBus_ = nullptr;
  uint32_t cookie_ = 0;
};

}  // namespace velto::winui::linux
