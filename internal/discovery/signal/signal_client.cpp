#include "internal/discovery/signal/signal_client.h"

#include <algorithm>
#include <exception>
#include <thread>
#include <utility>

#include "internal/base/url.h"
#include "internal/base/version.h"
#include "internal/discovery/signal/signal_link.h"

namespace velto::discovery {

using base::Error;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// The WebSocket address of a configured one: "/ws" when it names no path.
base::Result<std::string> webSocketAddress(const std::string& configured) {
  base::Result<base::URL> url = base::ParseURL(configured);
  if (!url.ok()) return url.error();
  if (url->path.empty() || url->path == "/") url->path = "/ws";
  return url->String();
}

milliseconds until(Clock::time_point when) {
  return std::max(milliseconds(0), std::chrono::ceil<milliseconds>(when - Clock::now()));
}

}  // namespace

SignalClient::SignalClient(std::shared_ptr<Config> config, std::shared_ptr<OfferAcceptor> peers,
                           std::shared_ptr<PINGuard> guard, std::string hostname,
                           SignalTiming timing)
    : config(std::move(config)),
      peers(std::move(peers)),
      guard(guard ? std::move(guard) : std::make_shared<PINGuard>(this->config)),
      hostname(std::move(hostname)),
      timing(std::move(timing)),
      authorizer(NewAccessAuthorizer(this->config)) {}

SignalClient::~SignalClient() = default;

void SignalClient::SetAccessAuthorizer(AccessAuthorizer next) {
  if (!next) next = NewAccessAuthorizer(config);
  std::unique_lock lock(mu);
  authorizer = std::move(next);
}

void SignalClient::SetOnDeviceOnline(DeviceOnlineFunc callback) {
  std::unique_lock lock(mu);
  onDeviceOnlineCallback = std::move(callback);
}

void SignalClient::Run(const base::Context& ctx) {
  Config::Subscription changes = config->SubscribeChanges();
  // The end of the run wakes every wait on the change queue.
  std::shared_ptr<ChangeQueue> queue = changes.queue;
  uint64_t watch = ctx.Done().Subscribe([queue] { queue->Signal(); });

  milliseconds delay = timing.firstDelay;
  while (!ctx.IsDone()) {
    const std::string address = config->Snapshot().signalServer;
    if (address.empty()) {
      if (!pause(ctx, timing.checkInterval, address, *queue)) break;
      continue;
    }
    const Clock::time_point start = Clock::now();
    // Nothing is logged: a rendezvous server that cannot be reached is the
    // normal state of a host without one, and the loop retries anyway.
    static_cast<void>(connectAndServe(ctx, address, *queue));
    connected.store(false);
    // Best effort: a store that cannot be written keeps stale marks, which
    // the next load clears.
    static_cast<void>(config->Update([](ConfigData& d) {
      for (SavedDevice& device : d.devices) device.online = false;
      return Error();
    }));
    // That change, and whatever the connection itself changed or signalled,
    // is the client's own doing: it must not cut the pause short, or a
    // server that drops every connection is dialled again at once.
    queue->TryReceive();
    if (ctx.IsDone()) break;
    if (Clock::now() - start > timing.longConnection) delay = timing.firstDelay;
    if (!pause(ctx, delay, address, *queue)) break;
    delay = std::min(delay * 2, timing.maxDelay);
  }
  ctx.Done().Unsubscribe(watch);
  changes.unsubscribe();
}

bool SignalClient::pause(const base::Context& ctx, milliseconds delay, const std::string& address,
                         ChangeQueue& changes) {
  if (timing.onPause && !address.empty()) timing.onPause(delay);
  const Clock::time_point end = Clock::now() + delay;
  while (!ctx.IsDone()) {
    const milliseconds left = until(end);
    if (left.count() == 0) return true;
    if (changes.WaitFor(std::min(left, timing.checkInterval))) return !ctx.IsDone();
    if (config->Snapshot().signalServer != address) return !ctx.IsDone();
  }
  return false;
}

protocol::RegisterMessage SignalClient::registration() const {
  const ConfigData snapshot = config->Snapshot();
  protocol::RegisterMessage message;
  message.AccessPolicy = snapshot.accessPolicy;
  message.AppVersion = std::string(kVersion);
  message.AuthMode = snapshot.authMode;
  message.DeviceID = snapshot.deviceId;
  message.DeviceName = hostname;
  message.DevicePublicKey = config->DevicePublicKey();
  // The server has no use for the PIN: every PIN check is the host's, and
  // even a hash of six digits is no secret. The member stays, empty, for
  // servers that expect it.
  message.Token = snapshot.authToken;
  return message;
}

Error SignalClient::sendRegistration(Link& link, const protocol::RegisterMessage& message) {
  base::Result<std::string> text = protocol::EncodeSignalForSend(message);
  if (!text.ok()) return text.error();
  {
    // Before the send: the server's challenge may come at once.
    std::lock_guard lock(link.mu);
    link.registeredToken = message.Token;
    link.registeredDeviceID = message.DeviceID;
    link.registeredPublicKey = message.DevicePublicKey;
    link.challengeAllowed = !message.DevicePublicKey.empty();
  }
  return send(link, *text);
}

Error SignalClient::send(Link& link, const std::string& text) {
  if (text.size() > protocol::kMaxSignalSendBytes) return protocol::ErrSignalMessageTooLarge();
  return link.connection->WriteText(text);
}

void SignalClient::reply(Link& link, const std::string& requestId, const std::string& sdp,
                         const std::string& error) {
  protocol::AnswerMessage answer;
  answer.RequestID = requestId;
  answer.SDP = sdp;
  answer.Error = error;
  base::Result<std::string> text = protocol::EncodeSignalForSend(answer);
  // A reply that cannot go out is dropped: the controller's request times
  // out at the server, and the connection's own failure ends it anyway.
  if (text.ok()) static_cast<void>(send(link, *text));
}

Error SignalClient::connectAndServe(const base::Context& ctx, const std::string& address,
                                    ChangeQueue& changes) {
  base::Result<std::string> url = webSocketAddress(address);
  if (!url.ok()) return url.error();
  net::websocket::DialOptions options;
  options.handshakeTimeout = timing.handshakeTimeout;
  options.readLimit = protocol::kMaxSignalReadBytes;
  options.writeTimeout = timing.writeTimeout;
  base::Result<std::unique_ptr<net::websocket::Connection>> dialed =
      net::websocket::Dial(ctx, *url, options);
  if (!dialed.ok()) return dialed.error();

  Link link;
  link.address = address;
  link.connection = std::move(dialed).value();
  link.wake = &changes;
  // The end of the run closes the connection, which ends the reader.
  std::shared_ptr<net::websocket::Connection> connection = link.connection;
  uint64_t watch = ctx.Done().Subscribe([connection] { connection->Close(); });

  std::thread reader;
  Error result;
  auto serve = [&]() -> Error {
    protocol::RegisterMessage registered = registration();
    if (Error err = sendRegistration(link, registered)) return err;
    reader = std::thread([this, &ctx, &link, &changes] {
      Error err;
      // Nothing the reader meets may end the program: whatever it cannot
      // handle ends this connection, and the loop dials again.
      try {
        err = readLoop(ctx, link);
      } catch (const std::exception& e) {
        err = Error::New(std::string("signaling reader failed: ") + e.what());
      } catch (...) {
        err = Error::New("signaling reader failed");
      }
      {
        std::lock_guard lock(link.mu);
        link.readerDone = true;
        link.readerError = err;
      }
      changes.Signal();
    });

    Clock::time_point nextPing = Clock::now() + timing.pingInterval;
    Clock::time_point nextCheck = Clock::now() + timing.checkInterval;
    while (true) {
      if (Error err = ctx.Err()) return err;
      {
        std::lock_guard lock(link.mu);
        if (link.readerDone) return link.readerError;
      }
      if (Clock::now() >= nextPing) {
        if (Error err = send(link, std::string(protocol::kSignalPingText))) return err;
        nextPing = Clock::now() + timing.pingInterval;
      }
      const bool signalled = changes.WaitFor(until(std::min(nextPing, nextCheck)));
      if (!signalled && Clock::now() < nextCheck) continue;
      if (Clock::now() >= nextCheck) nextCheck = Clock::now() + timing.checkInterval;
      if (ctx.IsDone()) continue;
      // A new address: leave without error, the loop dials it.
      if (config->Snapshot().signalServer != address) return Error();
      protocol::RegisterMessage current = registration();
      if (current == registered) continue;
      if (Error err = sendRegistration(link, current)) return err;
      registered = current;
    }
  };
  try {
    result = serve();
  } catch (const std::exception& e) {
    // A reader that could not be started, or memory that ran out: this
    // connection ends, and the loop tries again later.
    result = Error::New(std::string("signaling connection failed: ") + e.what());
  }

  // The reader and every offer worker finish before the connection goes.
  link.connection->Close();
  if (reader.joinable()) reader.join();
  stopOfferWorkers(link);
  ctx.Done().Unsubscribe(watch);
  return result;
}

bool SignalClient::takeOfferSlot() {
  int taken = offersUnderWay.load();
  while (taken < kSignalOfferSlots) {
    if (offersUnderWay.compare_exchange_weak(taken, taken + 1)) return true;
  }
  return false;
}

void SignalClient::releaseOfferSlot() { offersUnderWay.fetch_sub(1); }

}  // namespace velto::discovery
