// The capturer of Windows builds: the capture worker over the GDI screen.
// GDI has no change reports that reach other processes' drawing, so the
// worker's ticker decides when to look.
#include "internal/capture/capturer.h"
#include "internal/capture/screen_capturer.h"
#include "internal/capture/win32/gdi_screen_source.h"

namespace velto::capture {

base::Result<std::unique_ptr<Capturer>> New() {
  auto capturer = ScreenCapturer::Start(win32::NewGdiScreenSource(), nullptr, nullptr);
  if (!capturer.ok()) return capturer.error();
  return std::unique_ptr<Capturer>(std::move(capturer).value());
}

}  // namespace velto::capture
