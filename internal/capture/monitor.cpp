#include "internal/capture/monitor.h"

#include <algorithm>
#include <cstdint>

namespace velto::capture {

base::Rect MonitorInfo::Bounds() const {
  int x0 = Left, x1 = Left + Width, y0 = Top, y1 = Top + Height;
  return base::Rect{std::min(x0, x1), std::min(y0, y1), std::max(x0, x1), std::max(y0, y1)};
}

base::json::Value ToJSON(const MonitorInfo& monitor) {
  base::json::Value v = base::json::Value::object();
  v["index"] = monitor.Index;
  v["name"] = monitor.Name;
  v["left"] = monitor.Left;
  v["top"] = monitor.Top;
  v["width"] = monitor.Width;
  v["height"] = monitor.Height;
  v["primary"] = monitor.Primary;
  return v;
}

base::Error FromJSON(const base::json::Value& value, MonitorInfo& monitor) {
  int64_t index = monitor.Index, left = monitor.Left, top = monitor.Top, width = monitor.Width,
          height = monitor.Height;
  base::json::ObjectReader reader(value);
  reader.Int64("index", index)
      .Text("name", monitor.Name)
      .Int64("left", left)
      .Int64("top", top)
      .Int64("width", width)
      .Int64("height", height)
      .Bool("primary", monitor.Primary);
  if (reader.error()) return reader.error();
  for (int64_t n : {index, left, top, width, height}) {
    if (n < INT32_MIN || n > INT32_MAX) return base::MakeError("monitor value out of range");
  }
  monitor.Index = static_cast<int>(index);
  monitor.Left = static_cast<int>(left);
  monitor.Top = static_cast<int>(top);
  monitor.Width = static_cast<int>(width);
  monitor.Height = static_cast<int>(height);
  return base::Error();
}

base::Error SortMonitors(std::vector<MonitorInfo>& monitors) {
  std::erase_if(monitors, [](const MonitorInfo& m) { return m.Width <= 0 || m.Height <= 0; });
  if (monitors.empty()) return base::MakeError("no desktop monitors available");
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
