#include "internal/capture/monitor.h"

#include <algorithm>
#include <cstdint>

namespace velto::capture {

base::Rect MonitorInfo::Bounds() const {
  int x0 = Left, x1 = Left + Width, y0 = Top, y1 = Top + Height;
  return base::Rect{std::min(x0, x1), std::min(y0, y1), std::max(x0, x1), std::max(y0, y1)};
}

base::Error SortMonitors(std::vector<MonitorInfo>& monitors) {
  std::erase_if(monitors, [](const MonitorInfo& m) { return m.Width <= 0 || m.Height <= 0; });
  if (monitors.empty()) return base::MakeError("no desktop monitors available");
  // Many X desktops (and every Xvfb) mark no monitor as primary, but
  // controllers open the primary one first; the one at the origin is what
  // such a desktop treats as its main monitor.
  if (std::none_of(monitors.begin(), monitors.end(),
                   [](const MonitorInfo& m) { return m.Primary; })) {
    auto origin = std::find_if(monitors.begin(), monitors.end(),
                               [](const MonitorInfo& m) { return m.Left == 0 && m.Top == 0; });
    if (origin == monitors.end()) {
      origin = std::min_element(monitors.begin(), monitors.end(),
                                [](const MonitorInfo& a, const MonitorInfo& b) {
                                  if (a.Left != b.Left) return a.Left < b.Left;
                                  if (a.Top != b.Top) return a.Top < b.Top;
                                  return a.Name < b.Name;
                                });
    }
    origin->Primary = true;
  }
  std::stable_sort(monitors.begin(), monitors.end(),
                   [](const MonitorInfo& a, const MonitorInfo& b) {
                     if (a.Primary != b.Primary) return a.Primary;
                     if (a.Left != b.Left) return a.Left < b.Left;
                     if (a.Top != b.Top) return a.Top < b.Top;
                     return a.Name < b.Name;  // std::string compares bytes as unsigned char
                   });
  for (size_t i = 0; i < monitors.size(); ++i) monitors[i].Index = static_cast<int>(i);
  return base::Error();
}

}  // namespace velto::capture
