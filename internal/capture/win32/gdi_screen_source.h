// The Windows screen: monitors from EnumDisplayMonitors and GDI grabs into a
// top-down 32-bit DIB section.
#pragma once

#include <memory>

#include "internal/capture/screen_source.h"

namespace velto::capture::win32 {

// Opens nothing yet: the device contexts are made by Prepare on the capture
// worker's thread, which alone uses them.
std::unique_ptr<ScreenSource> NewGdiScreenSource();

}  // namespace velto::capture::win32
