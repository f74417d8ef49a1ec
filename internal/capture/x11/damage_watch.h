// Change reports of an X screen from the DAMAGE extension.
#pragma once

#include <memory>
#include <string>

#include "internal/capture/change_watch.h"

namespace velto::capture::x11 {

// Watches the root window of the display named display (DISPLAY when empty)
// on a connection and a thread of its own. Nothing when the display cannot
// be opened or has no DAMAGE extension.
std::unique_ptr<ChangeWatch> WatchDamage(const std::string& display, ChangeCallback changed);

}  // namespace velto::capture::x11
