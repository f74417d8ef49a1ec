// The capturer of X11 builds: the capture worker over the X11 screen.
#include "internal/capture/capturer.h"
#include "internal/capture/screen_capturer.h"
#include "internal/capture/x11/damage_watch.h"
#include "internal/capture/x11/x11_screen_source.h"

namespace velto::capture {

base::Result<std::unique_ptr<Capturer>> New() {
  auto source = x11::OpenScreenSource();
  if (!source.ok()) return source.error();
  auto capturer = ScreenCapturer::Start(
      std::move(source).value(), nullptr,
      [](ChangeCallback changed) { return x11::WatchDamage("", std::move(changed)); });
  if (!capturer.ok()) return capturer.error();
  return std::unique_ptr<Capturer>(std::move(capturer).value());
}

}  // namespace velto::capture
