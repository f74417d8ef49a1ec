// Keeping the machine awake: the thread execution state, which belongs to
// the thread that sets it, so the whole run stays on the worker's thread.
#include <windows.h>

#include "internal/winui/system/system_integration.h"
#include "internal/winui/system/win32/system_win32.h"

namespace velto::winui {

namespace {

class ExecutionStateInhibitor : public SleepInhibitor {
 public:
  base::Error Apply(bool keepAwake) override {
    if (SetThreadExecutionState(keepAwake ? win32::kKeepAwakeState : win32::kReleaseState) == 0) {
      return base::MakeError("SetThreadExecutionState failed");
    }
    return {};
  }
};

}  // namespace

void RunPowerSettings(const base::Context& ctx, const discovery::Config& config) {
  ExecutionStateInhibitor inhibitor;
  RunPowerSettings(ctx, config, inhibitor);
}

}  // namespace velto::winui
