/*
 * Builds the settings of a peer connection from a sequence of Option functions and creates the
 * connection from the result. Each With function returns a closure that owns its arguments and
 * writes them into the options it is given, so nothing changes until applyOptions runs it. When
 * two options set the same field, the later one wins.
 */
#include "internal/rtc/transport/options.h"

namespace velto::rtc {

base::Result<std::shared_ptr<PeerConnection>> options::newPeerConnection() const {
  if (api) return api->NewPeerConnection(configuration);
  auto fresh = NewApi(SystemNetworkFilter());
  if (!fresh.ok()) return fresh.error();
  return fresh.value()->NewPeerConnection(configuration);
}

options applyOptions(std::span<const Option> opts) {
  options o;
  for (const Option& opt : opts) {
    // An empty std::function would throw when called, so it is skipped.
    if (opt) opt(o);
  }
  return o;
}

Option WithFileDestination(std::function<std::string()> destination) {
  // Assigned by copy, not moved out of the closure, so the same Option can be applied to several
  // options objects.
  return [destination = std::move(destination)](options& o) { o.fileDestination = destination; };
}

Option WithFileProgress(std::function<void(const FileProgress&)> progress) {
  return [progress = std::move(progress)](options& o) { o.fileProgress = progress; };
}

Option WithAccountIdentity(std::function<std::string()> identity) {
  return [identity = std::move(identity)](options& o) { o.accountIdentity = identity; };
}

Option WithControllerIdentity(std::string token, std::string deviceID, std::string appVersion) {
  return [token = std::move(token), deviceID = std::move(deviceID),
          appVersion = std::move(appVersion)](options& o) {
    o.controllerToken = token;
    o.controllerDeviceID = deviceID;
    o.appVersion = appVersion;
  };
}

Option WithControllerKey(std::string privateKeyPEM) {
  return [privateKeyPEM = std::move(privateKeyPEM)](options& o) {
    o.controllerKeyPEM = privateKeyPEM;
  };
}

}  // namespace velto::rtc
