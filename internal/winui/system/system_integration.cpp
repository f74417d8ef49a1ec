#include "internal/winui/system/system_integration.h"

#include <optional>

namespace velto::winui {

base::Error SyncAutoStart(const discovery::Config* config,
                          const std::function<base::Error(bool enable)>& set) {
  if (config == nullptr) return base::MakeError(std::string(kConfigurationRequired));
  return set(config->Snapshot().autoStart);
}

void RunPowerSettings(const base::Context& ctx, const discovery::Config& config,
                      SleepInhibitor& inhibitor, std::chrono::steady_clock::duration period) {
  std::optional<bool> applied;
  do {
    bool wanted = config.Snapshot().preventSleep;
    if (applied != wanted) {
      // The inhibitor logs what went wrong; like a refused request, a failed
      // one waits for the next change of the setting.
      inhibitor.Apply(wanted);
      applied = wanted;
    }
  } while (!ctx.WaitFor(period));
  if (applied == true) inhibitor.Apply(false);
}

}  // namespace velto::winui
