// The program's Connector: controller sessions over WebRTC and the LAN
// discovery probe.
#include <vector>

#include "internal/base/version.h"
#include "internal/discovery/lan/lan_discovery.h"
#include "internal/rtc/transport/options.h"
#include "internal/winui/connect_flow.h"

namespace velto::winui {

namespace {

// Shares ownership of one controller session. The tab made by ForTab gets the same session_
// pointer, so closing here also ends the connection the tab is using.
class ControllerDialed final : public DialedSession {
 public:
  explicit ControllerDialed(std::shared_ptr<rtc::ControllerSession> session)
      : session_(std::move(session)) {}
  std::unique_ptr<RemoteSession> ForTab() override { return WrapSession(session_); }
  base::Error Close() override { return session_->Close(); }
  base::DoneSignal& Closed() override { return session_->Done(); }

 private:
  std::shared_ptr<rtc::ControllerSession> session_;
};

// Both ways of connecting use these options, so a host receives the same identity, key and file
// destination setting whether it is reached directly or through the rendezvous server.
std::vector<rtc::Option> SessionOptions(const ControllerIdentity& identity) {
  return {rtc::WithControllerIdentity(identity.token, identity.deviceID, std::string(kVersion)),
          rtc::WithControllerKey(identity.keyPEM),
          rtc::WithFileDestination(identity.fileDestination)};
}

// Passes an error through unchanged. On success the sole ownership of the session becomes shared
// ownership, which ControllerDialed needs in order to hand the session to a tab while the worker
// keeps it.
base::Result<std::shared_ptr<DialedSession>> Dialed(
    base::Result<std::unique_ptr<rtc::ControllerSession>> session) {
  if (!session.ok()) return session.error();
  return std::shared_ptr<DialedSession>(std::make_shared<ControllerDialed>(
      std::shared_ptr<rtc::ControllerSession>(std::move(session).value())));
}

// Holds no state of its own: each call builds its options from the identity it is given, so the
// attempts share nothing through this object.
class NetworkConnector final : public Connector {
 public:
  std::optional<LANEndpoint> FindLANHost(const base::Context& ctx, std::string_view deviceID,
                                         std::chrono::milliseconds limit) override {
    std::optional<discovery::LANHost> host = discovery::FindLANHost(ctx, deviceID, limit);
    // No host found is an empty optional, not an error, and Dial then moves on to the rendezvous
    // server.
    if (!host) return std::nullopt;
    return LANEndpoint{host->address, static_cast<int>(host->port)};
  }
  base::Result<std::shared_ptr<DialedSession>> ConnectDirect(
      const base::Context& ctx, std::string_view address, std::string_view pin,
      rtc::ControllerCallbacks callbacks, const ControllerIdentity& identity) override {
    const std::vector<rtc::Option> options = SessionOptions(identity);
    return Dialed(rtc::ConnectDirect(ctx, address, pin, std::move(callbacks), options));
  }
  base::Result<std::shared_ptr<DialedSession>> ConnectSignal(
      const base::Context& ctx, std::string_view signalingAddress, std::string_view deviceID,
      std::string_view pin, rtc::ControllerCallbacks callbacks,
      const ControllerIdentity& identity) override {
    const std::vector<rtc::Option> options = SessionOptions(identity);
    return Dialed(
        rtc::ConnectSignal(ctx, signalingAddress, deviceID, pin, std::move(callbacks), options));
  }
};

}  // namespace

// The class stays private to this source, so callers depend only on the Connector interface and
// can be given a fake instead.
std::shared_ptr<Connector> NewNetworkConnector() { return std::make_shared<NetworkConnector>(); }

}  // namespace velto::winui
