// The factory of peer connections: owns the library's threads and decides
// which networks gathering may use. Only this interface and the types it
// returns are seen outside internal/rtc/transport/webrtc.
#pragma once

#include <memory>
#include <optional>

#include "internal/base/result.h"
#include "internal/rtc/transport/configuration.h"
#include "internal/rtc/transport/network_filter.h"
#include "internal/rtc/transport/peer_connection.h"

namespace velto::rtc {

class Api {
 public:
  virtual ~Api() = default;
  // Peer connections keep the API's threads alive for as long as they (or
  // their channels) exist.
  virtual base::Result<std::shared_ptr<PeerConnection>> NewPeerConnection(
      const Configuration& configuration) = 0;
};

// An API whose gathering reports only the networks the filter allows (every
// network type, loopback included, reaches the filter).
base::Result<std::shared_ptr<Api>> NewApi(NetworkFilter filter);

// An API without filters that also gathers on loopback, for connections
// inside one machine.
base::Result<std::shared_ptr<Api>> NewLoopbackApi();

}  // namespace velto::rtc
