// The X11 screen: XRandR monitors and MIT-SHM grabs of the root window.
#pragma once

#include <memory>
#include <string>

#include "internal/base/result.h"
#include "internal/capture/screen_source.h"

namespace velto::capture::x11 {

// Connects to the display named display, or to the one in DISPLAY when it
// is empty. Fails with "open X display: ..." when there is none.
base::Result<std::unique_ptr<ScreenSource>> OpenScreenSource(const std::string& display = "");

}  // namespace velto::capture::x11
