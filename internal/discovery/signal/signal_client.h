// The host's permanent connection to the rendezvous server. It registers
// the device over a WebSocket, keeps the registration current, answers the
// offers controllers send through the server by device ID, and applies the
// server's device-online notices and device-book pushes. It reconnects with
// a growing delay and follows changes of the configured address.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/discovery/access/access.h"
#include "internal/discovery/access/pin_guard.h"
#include "internal/discovery/config/config.h"
#include "internal/discovery/localapi/local_api.h"
#include "internal/protocol/signaling_messages.h"

namespace velto::discovery {

// The client's pace. The defaults are the program's; tests shorten them.
struct SignalTiming {
  // Delays between attempts: the first, doubled after every short
  // connection up to the last.
  std::chrono::milliseconds firstDelay{1000};
  std::chrono::milliseconds maxDelay{30000};
  // A connection that lasted longer brings the delay back to the first.
  std::chrono::milliseconds longConnection{30000};
  // How often the configured address (and, while connected, the
  // registration) is compared with the one in use.
  std::chrono::milliseconds checkInterval{500};
  std::chrono::milliseconds pingInterval{15000};
  // A connection that receives nothing for this long is lost.
  std::chrono::milliseconds readDeadline{45000};
  std::chrono::milliseconds handshakeTimeout{8000};
  std::chrono::milliseconds writeTimeout{5000};
  // Told the delay of every pause between attempts (for tests).
  std::function<void(std::chrono::milliseconds)> onPause;
};

// Called with a device ID and device name when a device of this account
// comes online.
using DeviceOnlineFunc =
    std::function<void(const std::string& deviceId, const std::string& deviceName)>;

class SignalClient {
 public:
  // peers may be absent (every offer is then refused as not accepted).
  // guard counts wrong PINs of relayed offers, keyed by the controller's
  // device ID; share the local API's so that both doors count together.
  // hostname is sent as the device name.
  SignalClient(std::shared_ptr<Config> config, std::shared_ptr<OfferAcceptor> peers,
               std::shared_ptr<PINGuard> guard, std::string hostname, SignalTiming timing = {});
  ~SignalClient();
  SignalClient(const SignalClient&) = delete;
  SignalClient& operator=(const SignalClient&) = delete;

  // The connection loop; returns when ctx ends, after the connection and
  // every worker of it are gone.
  void Run(const base::Context& ctx);

  // Registered on the current connection.
  bool Connected() const { return connected.load(); }

  // Absent: NewAccessAuthorizer over the configuration without a
  // confirmation function.
  void SetAccessAuthorizer(AccessAuthorizer authorizer);
  void SetOnDeviceOnline(DeviceOnlineFunc callback);

 private:
  struct Link;

  // Connects to address and serves the connection until it ends.
  base::Error connectAndServe(const base::Context& ctx, const std::string& address,
                              ChangeQueue& changes);
  // Waits for delay, a change the client did not make, the configured
  // address to differ from address, or the end of ctx (then false).
  bool pause(const base::Context& ctx, std::chrono::milliseconds delay, const std::string& address,
             ChangeQueue& changes);

  protocol::RegisterMessage registration() const;
  // Sends message and remembers what it registered, which opens the way
  // for one challenge.
  base::Error sendRegistration(Link& link, const protocol::RegisterMessage& message);
  base::Error send(Link& link, const std::string& text);
  void reply(Link& link, const std::string& requestId, const std::string& sdp,
             const std::string& error);

  // The reader's side: one message each.
  base::Error readLoop(const base::Context& ctx, Link& link);
  void onChallenge(Link& link, const protocol::SignalMessage& challenge);
  void onServerError(const protocol::SignalMessage& message);
  void onOffer(const base::Context& ctx, Link& link, const protocol::SignalMessage& offer);
  // One offer worker: answers queued offers until the connection closes.
  void offerWorker(const base::Context& ctx, Link& link);
  // Tells the offer workers to stop, drops the offers they have not taken
  // and joins them; the offers under way are answered first.
  void stopOfferWorkers(Link& link);
  void answerOffer(const base::Context& ctx, Link& link, const protocol::SignalMessage& offer);
  void onDeviceOnline(Link& link, const protocol::SignalMessage& message);
  base::Error onDeviceBook(Link& link, const protocol::SignalMessage& message);
  std::string registeredToken(Link& link) const;

  bool takeOfferSlot();
  void releaseOfferSlot();

  const std::shared_ptr<Config> config;
  const std::shared_ptr<OfferAcceptor> peers;
  const std::shared_ptr<PINGuard> guard;
  const std::string hostname;
  const SignalTiming timing;

  std::atomic<bool> connected{false};
  std::atomic<int> offersUnderWay{0};
  // The server refused this device ID as bound to another installation;
  // logged once until a registration is accepted again.
  std::atomic<bool> refusedAsBound{false};

  mutable std::shared_mutex mu;  // over authorizer and onDeviceOnlineCallback
  AccessAuthorizer authorizer;
  DeviceOnlineFunc onDeviceOnlineCallback;
};

// The most offers decided at once (and the most offer workers of a
// connection); more are answered "host is busy".
inline constexpr int kSignalOfferSlots = 4;

}  // namespace velto::discovery
