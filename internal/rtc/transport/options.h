// Settings shared by every peer connection of both roles, and the creation
// of the connection from them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "internal/base/result.h"
#include "internal/rtc/transport/api.h"
#include "internal/rtc/transport/configuration.h"
#include "internal/rtc/transport/file_progress.h"
#include "internal/rtc/transport/peer_connection.h"

namespace velto::rtc {

inline constexpr std::chrono::milliseconds kDefaultGatherTimeout{1500};

struct options {  // NOLINT(readability-identifier-naming)
  Configuration configuration = DefaultConfiguration();
  // When set, connections come from it unchanged, without the network
  // filters; the program leaves it empty (tests use a loopback API).
  std::shared_ptr<Api> api;
  std::chrono::steady_clock::duration gatherTimeout = kDefaultGatherTimeout;
  std::function<std::string()> fileDestination;
  std::function<void(const FileProgress&)> fileProgress;
  std::function<std::string()> accountIdentity;
  std::string controllerToken;
  std::string controllerDeviceID;
  std::string appVersion;
  // The controller's device key (PEM); its offers are signed with it.
  std::string controllerKeyPEM;

  // From api if set; otherwise from a fresh API whose filters read the
  // system's interfaces now.
  base::Result<std::shared_ptr<PeerConnection>> newPeerConnection() const;
};

using Option = std::function<void(options&)>;

// The defaults with the given options applied in order.
options applyOptions(std::span<const Option> opts);

Option WithFileDestination(std::function<std::string()> destination);
// Progress of the file transfers of every connection made with it.
Option WithFileProgress(std::function<void(const FileProgress&)> progress);
Option WithAccountIdentity(std::function<std::string()> identity);
Option WithControllerIdentity(std::string token, std::string deviceID, std::string appVersion);
// The device key that signs the controller's offers (docs/device-keys.md).
Option WithControllerKey(std::string privateKeyPEM);

}  // namespace velto::rtc
