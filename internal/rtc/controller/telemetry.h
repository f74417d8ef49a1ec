// One telemetry sample of a controller session: what an answered ping tells
// about the link and the host's video stream.
#pragma once

#include <cstdint>
#include <string>

namespace velto::rtc {

struct TelemetrySample {
  double RTTMs = 0;  // round-trip time of the ping, with fraction
  double HostFPS = 0;
  double DroppedRatio = 0;
  double BitrateKbps = 0;
  uint64_t BufferedBytes = 0;       // the host's video-channel backlog
  std::string Preset;               // the host's current quality preset
  std::string LocalCandidateType;   // "host", "srflx", "prflx", "relay" or empty
  std::string RemoteCandidateType;  // the same for the remote candidate
  bool Relay = false;               // either candidate is "relay"
};

}  // namespace velto::rtc
