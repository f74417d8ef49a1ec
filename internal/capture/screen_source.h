// What the capture worker needs of a platform's screen: the monitors, and
// grabs of one monitor's area into BGRA memory.
#pragma once

#include <cstdint>
#include <vector>

#include "internal/base/result.h"
#include "internal/capture/monitor.h"

namespace velto::capture {

// Used only from the capture worker's thread.
class ScreenSource {
 public:
  virtual ~ScreenSource() = default;

  // Every monitor with its rectangle and primary mark, in any order; Index
  // is ignored.
  virtual base::Result<std::vector<MonitorInfo>> EnumerateMonitors() = 0;

  // Makes the resources for grabbing the monitor's area. Called only when
  // nothing is prepared; on failure the source frees what it made itself
  // only through Release, which the worker calls next.
  virtual base::Error Prepare(const MonitorInfo& monitor) = 0;

  // Grabs the prepared monitor's current picture: Width x Height pixels of
  // 4 bytes (blue, green, red, unused), rows of Width x 4 bytes. The memory
  // stays valid until the next Grab or Release.
  virtual base::Result<const uint8_t*> Grab() = 0;

  // Frees everything Prepare made; harmless when nothing is prepared. Every
  // step runs even when an earlier one fails; their errors are joined.
  virtual base::Error Release() = 0;
};

}  // namespace velto::capture
