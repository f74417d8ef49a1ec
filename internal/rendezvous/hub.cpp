// Every connection is an object of the hub's I/O thread and touched only
// there; so are the maps that find a connection by device ID, account and
// request ID. Work from other threads arrives by asio::post. A relayed offer
// is the one thing shared with another thread: the HTTP handler waits on its
// Pending record, which the I/O thread completes.
#include "internal/rendezvous/hub.h"

#include <array>
#include <atomic>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

// Before Asio, whose awaitable.hpp uses std::exchange without including it.
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "internal/base/address_group.h"
#include "internal/base/ed25519.h"
#include "internal/base/log.h"
#include "internal/base/random.h"
#include "internal/base/sync.h"
#include "internal/base/timestamp.h"
#include "internal/protocol/device_proof.h"
#include "internal/protocol/signaling_messages.h"
#include "internal/rendezvous/host_message.h"
#include "internal/rendezvous/limiter.h"
#include "internal/rendezvous/refusal.h"
#include "internal/rendezvous/secrets.h"

namespace velto::rendezvous {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;
using StreamSocket = asio::generic::stream_protocol::socket;
using base::Error;
using base::Result;
using boost::system::error_code;

constexpr size_t kMaxDeviceNameBytes = 256;
constexpr std::string_view kServerError = "server error";

// A budget that refills at a steady rate up to its burst.
struct TokenBucket {
  double tokens = 0;
  // The default value means that no call has been made yet.
  Clock::time_point last{};

  // Takes one token if a whole one is there; the first call fills the bucket to burst. With a
  // burst of 5 and 2 tokens a second, five calls at once pass and the sixth fails. After 0.25 s
  // the bucket holds 0.5 and fails again, and after another 0.25 s it holds 1 and passes. A failed
  // call moves last forward too, so the fraction gained so far has to stay in tokens.
  bool Take(double burst, double perSecond, Clock::time_point now) {
    if (last == Clock::time_point{}) {
      tokens = burst;
    } else {
      tokens =
          std::min(burst, tokens + std::chrono::duration<double>(now - last).count() * perSecond);
    }
    last = now;
    if (tokens < 1) return false;
    tokens -= 1;
    return true;
  }
};

// Writes each random byte as two hex digits, high half first, so 0xa3 becomes "a3" and 16 bytes
// make 32 characters. bytes must not exceed the 32 that raw holds. An empty result means that the
// random source failed.
std::string randomHex(size_t bytes) {
  std::array<unsigned char, 32> raw{};
  if (base::RandomBytes(raw.data(), bytes)) return {};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes; ++i) {
    out += kDigits[raw[i] >> 4];
    out += kDigits[raw[i] & 15];
  }
  return out;
}

// Shared and constant, so that one text can sit in the queues of many hosts without a copy for
// each.
std::shared_ptr<const std::string> encoded(const protocol::SignalMessage& message) {
  return std::make_shared<const std::string>(protocol::EncodeSignal(message));
}

std::shared_ptr<const std::string> errorMessage(std::string_view text) {
  protocol::SignalMessage message;
  message.Type = std::string(protocol::kSignalError);
  message.Error = std::string(text);
  return encoded(message);
}

}  // namespace

// Cuts the port off before grouping. A bracketed IPv6 address has colons of its own, so the text
// between the brackets is taken; otherwise it is what stands before the last colon. Text without a
// colon is taken whole, and a bracket that is not closed leaves the host empty.
std::string SourceGroup(std::string_view remote) {
  std::string_view host;
  if (!remote.empty() && remote.front() == '[') {
    size_t close = remote.find(']');
    if (close != std::string_view::npos) host = remote.substr(1, close - 1);
  } else {
    host = remote.substr(0, remote.rfind(':'));
  }
  return base::AddressGroup(host);
}

// An offer waiting for its answer; shared by the waiting handler thread and
// the I/O thread, which completes it once.
struct Pending {
  // Closed when there is a result, but also by Relay's subscription when the caller's context
  // ends. Waking up therefore does not mean that an answer came; completed tells.
  base::DoneSignal done;
  std::mutex mu;
  // Guarded by mu, like the two fields below. Whoever sets it first decides the outcome: the I/O
  // thread with a result, or Relay when it stops waiting.
  bool completed = false;
  std::string sdp;
  Error error;

  // Keeps the first result and drops later ones, so an answer that loses the race with a timeout
  // changes nothing. The signal is given after the lock is released, because the woken waiter
  // takes mu next.
  void Complete(std::string answer, Error err) {
    {
      std::lock_guard lock(mu);
      if (completed) return;
      completed = true;
      sdp = std::move(answer);
      error = std::move(err);
    }
    done.Close();
  }
};

struct HostConnection {
  HostConnection(uint64_t id, StreamSocket socket, std::string source)
      : id(id), ws(std::move(socket)), source(std::move(source)) {}

  // Given out once by a counter, so byUser and waiting can keep the number and simply find nothing
  // when the connection is gone.
  uint64_t id;
  websocket::stream<StreamSocket> ws;
  std::string source;
  beast::flat_buffer buffer;

  std::deque<std::shared_ptr<const std::string>> queue;
  // Bytes in queue. The text being written still counts, since it is subtracted only when its
  // write ends.
  size_t queued = 0;
  // True during a write and during the close handshake, of which only one runs at a time.
  bool writing = false;
  Clock::time_point writeStarted{};

  bool open = false;     // the handshake is done
  bool closing = false;  // saying goodbye: nothing more is read or sent
  bool closed = false;
  // Moves only when a whole message arrives. sweep closes silent connections by it, and
  // handleRegister uses it to tell whether the present holder of an ID still seems alive.
  Clock::time_point lastRead{};
  Clock::time_point nextPing{};
  TokenBucket messages;
  TokenBucket registers;

  // deviceId and deviceName keep their last values when this is cleared, so they count only while
  // it is set.
  bool registered = false;
  std::string deviceId;
  std::string deviceName;
  std::string tokenDigest;  // of a token that named an account; else empty
  std::string userId;
  std::set<std::string> requests;  // offers waiting for this host's answer

  // The device ID and key this connection has proved it holds, and the
  // registration waiting for the proof of its key.
  std::string provedDeviceId;
  std::string provedKey;
  std::optional<protocol::RegisterMessage> awaitingProof;
  // Good for one proof; a new challenge replaces it together with awaitingProof.
  std::string nonce;
};

// The hub's state and the work done on its I/O thread. Callbacks keep it alive through
// shared_from_this, which works only once a shared_ptr owns the object, so Start has to be a
// separate call after construction.
struct Hub::Impl : std::enable_shared_from_this<Impl> {
  Impl(std::shared_ptr<Store> store, HubOptions options)
      : store(std::move(store)),
        options(options),
        work(asio::make_work_guard(io)),
        sweepTimer(io),
        perSource(
            SourceLimits{options.maxHostsPerSource, options.maxHostsPer56, options.maxHostsPer48}),
        newDevicesPerSource(options.newDevicesPerSource, options.newDevicesWindow),
        newDevicesPerAccount(AttemptLimiter::Limits{options.newDevicesPerAccount,
                                                    options.newDevicesWindow, 100000}) {}

  // The first sweep runs on the caller's thread, before the I/O thread exists to share the state.
  // It arms the timer for the next one and, as nextExpiry is still at its default, also does a
  // first round of forgetting old IDs.
  void Start() {
    sweep();
    thread = std::thread([this] { run(); });
  }

  void run() {
    // After a handler has thrown, run can be called again without restarting the context. It
    // returns normally once the context is stopped or has no work, and the work guard keeps it
    // from running dry before the destructor.
    for (;;) {
      try {
        io.run();
        return;
      } catch (const std::exception& e) {
        // One failing completion must not end every host's connection.
        base::Log(std::string("rendezvous: hub I/O: ") + e.what());
      }
    }
  }

  // Runs fn on the I/O thread and blocks until its result is there; an exception from fn comes out
  // of result.get(). Calling this on the I/O thread itself would wait forever.
  template <class F>
  auto onIO(F fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    asio::post(io, [&task] { task(); });
    return result.get();
  }

  // ---- Connections.

  void adopt(net::http::UpgradedConnection upgraded) {
    StreamSocket socket(io);
    error_code ec;
    // The protocol only matters to operations the hub never uses (opening
    // and addresses); the descriptor may be a TCP or a local socket.
    socket.assign(asio::generic::stream_protocol(asio::ip::tcp::v4()),
                  static_cast<StreamSocket::native_handle_type>(upgraded.socketHandle), ec);
    if (ec) return;
    // A client may not speak before the handshake's answer.
    if (closed || !upgraded.readAhead.empty()) return;
    std::string source = SourceGroup(upgraded.request.remoteAddress);
    // The total is tested first, so a full hub does not use up a slot of the source.
    // closeConnection gives back the slot that Acquire grants.
    if (conns.size() >= options.maxHosts || !perSource.Acquire(source)) {
      log.Write("rendezvous: host connection refused: too many connections (" +
                std::to_string(conns.size()) + " in all)");
      return refuseHandshake(std::move(socket));
    }
    auto conn = std::make_shared<HostConnection>(nextID++, std::move(socket), source);
    conns.emplace(conn->id, conn);
    connections.store(conns.size());

    // Beast times only the handshakes. Idle time and pings are left to sweep, which goes by whole
    // messages received.
    websocket::stream_base::timeout timeouts;
    timeouts.handshake_timeout = options.handshakeTimeout;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    conn->ws.set_option(timeouts);
    conn->ws.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
      response.set(bhttp::field::server, "velto-server");
    }));
    // A longer message makes the read fail, and that closes the connection without an error text.
    conn->ws.read_message_max(options.maxMessageBytes);
    conn->ws.auto_fragment(false);

    // The request was read before the hub got the connection, so Beast is handed a rebuilt one and
    // does not wait for it on the socket. insert keeps a header that occurs more than once, where
    // set would keep only the last value.
    bhttp::request<bhttp::empty_body> request;
    request.method_string(upgraded.request.method);
    request.target(upgraded.request.target);
    request.version(11);
    for (const auto& [name, value] : upgraded.request.headers) request.insert(name, value);
    // closeAll can close the connection during the handshake, hence the first test. Both times are
    // set here because sweep judges a connection as soon as open is true, and a default lastRead
    // would look like a long silence.
    conn->ws.async_accept(request, [self = shared_from_this(), conn](const error_code& acceptEc) {
      if (conn->closed) return;
      if (acceptEc) return self->closeConnection(conn);
      conn->open = true;
      auto now = Clock::now();
      conn->lastRead = now;
      conn->nextPing = now + self->options.pingInterval;
      self->read(conn);
    });
  }

  // Over the limits: told so the way HTTP clients know, and closed.
  void refuseHandshake(StreamSocket socket) {
    static const std::string answer =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    // The callback owns the socket and the text is static, so both last until the write ends. A
    // refused connection enters neither conns nor the count of its source.
    auto owned = std::make_shared<StreamSocket>(std::move(socket));
    asio::async_write(*owned, asio::buffer(answer), [owned](const error_code&, size_t) {
      error_code ignored;
      owned->shutdown(StreamSocket::shutdown_both, ignored);
      owned->close(ignored);
    });
  }

  // Keeps one read going per connection: a message is handled to the end before the next read
  // starts. The callback holds conn, so the object outlives its removal from conns, and a read
  // aborted by the closing finds closed set.
  void read(const std::shared_ptr<HostConnection>& conn) {
    conn->ws.async_read(conn->buffer,
                        [self = shared_from_this(), conn](const error_code& ec, size_t) {
                          if (conn->closed) return;
                          if (ec) return self->closeConnection(conn);
                          // Saying goodbye: the close handshake reads what is left itself.
                          if (conn->closing) return;
                          conn->lastRead = Clock::now();
                          std::string text = beast::buffers_to_string(conn->buffer.data());
                          bool wasText = conn->ws.got_text();
                          conn->buffer.consume(conn->buffer.size());
                          // Most messages are tiny; a large answer's buffer is not kept.
                          if (conn->buffer.capacity() > 8192) conn->buffer = beast::flat_buffer();
                          if (!wasText) {
                            self->refuse(conn, kInvalidMessage);
                          } else {
                            self->handle(conn, text);
                          }
                          // handle may have refused or closed the connection, and then no further
                          // read may follow.
                          if (!conn->closed && !conn->closing) self->read(conn);
                        });
  }

  // Queues a text and starts writing if nothing is in flight. A host that lets too much pile up is
  // cut off: with a limit of 1000 bytes and 900 waiting, a text of 100 still fits and one of 101
  // closes the connection. The hub's maps may therefore have changed when this returns.
  void send(const std::shared_ptr<HostConnection>& conn, std::shared_ptr<const std::string> text) {
    if (conn->closed || conn->closing || !conn->open) return;
    if (conn->queued + text->size() > options.maxQueuedBytes) {
      log.Write("rendezvous: host " + describe(*conn) + " does not read; disconnected");
      return closeConnection(conn);
    }
    conn->queued += text->size();
    conn->queue.push_back(std::move(text));
    if (!conn->writing) writeNext(conn);
  }

  // Writes the front of the queue and is called again by the completion until the queue is empty,
  // since a WebSocket stream takes one message write at a time. On a closing connection an empty
  // queue means that the error text is out, so the goodbye can start.
  void writeNext(const std::shared_ptr<HostConnection>& conn) {
    if (conn->queue.empty()) {
      if (conn->closing) goodbye(conn);
      return;
    }
    conn->writing = true;
    conn->writeStarted = Clock::now();
    conn->ws.text(true);
    conn->ws.async_write(asio::buffer(*conn->queue.front()),
                         [self = shared_from_this(), conn](const error_code& ec, size_t) {
                           conn->writing = false;
                           if (conn->closed) return;
                           if (ec) return self->closeConnection(conn);
                           conn->queued -= conn->queue.front()->size();
                           conn->queue.pop_front();
                           self->writeNext(conn);
                         });
  }

  // Sends an "error" message and closes the connection once it is out.
  void refuse(const std::shared_ptr<HostConnection>& conn, std::string_view text) {
    if (conn->closing || conn->closed) return;
    // Must come before closing is set, because send drops whatever is meant for a closing
    // connection. If a write is running, writeNext says goodbye after the last queued text.
    send(conn, errorMessage(text));
    conn->closing = true;
    if (!conn->writing) goodbye(conn);
  }

  // The close handshake, bounded by the handshake time; closing the socket
  // with the error unread by the host could reset it away.
  void goodbye(const std::shared_ptr<HostConnection>& conn) {
    conn->writeStarted = Clock::now();
    conn->writing = true;  // the sweep's write time bounds the goodbye too
    conn->ws.async_close(websocket::close_code::policy_error,
                         [self = shared_from_this(), conn](const error_code&) {
                           conn->writing = false;
                           self->closeConnection(conn);
                         });
  }

  // Takes the connection out of the maps, fails its waiting offers and gives back its source slot.
  // A second call does nothing, so late callbacks and the end of a goodbye may call it freely.
  void closeConnection(const std::shared_ptr<HostConnection>& conn) {
    if (conn->closed) return;
    conn->closed = true;
    forgetRegistration(*conn);
    for (const std::string& requestId : conn->requests) {
      auto it = waiting.find(requestId);
      if (it == waiting.end()) continue;
      // Completing the offer here wakes its HTTP handler at once, which would otherwise wait out
      // its timeout for a host that is gone.
      it->second.pending->Complete({}, Refuse(404, std::string(kDeviceOffline)));
      waiting.erase(it);
    }
    conn->requests.clear();
    conn->queue.clear();
    conn->queued = 0;
    error_code ignored;
    // This aborts a pending read or write; their callbacks still run and leave at the test of
    // closed.
    beast::get_lowest_layer(conn->ws).close(ignored);
    conns.erase(conn->id);
    connections.store(conns.size());
    perSource.Release(conn->source);
  }

  // Erases the byDevice entry only if it points to this very connection, so another holder of the
  // ID is not removed by mistake.
  void forgetRegistration(HostConnection& conn) {
    if (!conn.registered) return;
    auto holder = byDevice.find(conn.deviceId);
    if (holder != byDevice.end() && holder->second.get() == &conn) byDevice.erase(holder);
    leaveAccount(conn);
    conn.registered = false;
  }

  // Drops the account but not the device ID: the host can still be sent offers, with SameAccount
  // false. The last connection to leave takes the account's entry in byUser with it.
  void leaveAccount(HostConnection& conn) {
    if (conn.userId.empty()) return;
    auto members = byUser.find(conn.userId);
    if (members != byUser.end()) {
      members->second.erase(conn.id);
      if (members->second.empty()) byUser.erase(members);
    }
    conn.userId.clear();
    conn.tokenDigest.clear();
  }

  // Does the timing of open connections once per sweepInterval, so a limit can be overrun by about
  // that long. A connection gets at most one verdict a round: a stuck write comes first, then
  // silence, then a ping that is due.
  void sweep() {
    auto now = Clock::now();
    // closeConnection erases from conns and send can lead to it, so the loop only collects and the
    // closing is done afterwards.
    std::vector<std::shared_ptr<HostConnection>> quiet, stalled, due;
    for (const auto& [id, conn] : conns) {
      if (!conn->open) continue;  // the handshake has its own time
      if (conn->writing && now - conn->writeStarted > options.writeTimeout) {
        stalled.push_back(conn);
      } else if (now - conn->lastRead > options.readTimeout) {
        quiet.push_back(conn);
      } else if (now >= conn->nextPing) {
        due.push_back(conn);
      }
    }
    static const auto ping = std::make_shared<const std::string>(protocol::kSignalPingText);
    for (const auto& conn : stalled) closeConnection(conn);
    for (const auto& conn : quiet) closeConnection(conn);
    for (const auto& conn : due) {
      conn->nextPing = now + options.pingInterval;
      send(conn, ping);
    }
    if (now >= nextExpiry) {
      nextExpiry = now + options.expirySweepInterval;
      forgetOldDevices();
    }
    sweepTimer.expires_after(options.sweepInterval);
    sweepTimer.async_wait([self = shared_from_this()](const error_code& ec) {
      // closeAll cancels the timer, but a wait that had already ended reports no error, so closed
      // is tested too.
      if (!ec && !self->closed) self->sweep();
    });
  }

  // IDs not registered for the device lifetime are forgotten; a host that
  // has stayed connected all along still holds its ID.
  void forgetOldDevices() {
    const int64_t now = base::UnixMillisNow();
    std::vector<std::string> held;
    held.reserve(byDevice.size());
    for (const auto& [deviceId, conn] : byDevice) held.push_back(deviceId);
    // Connected hosts' IDs are stamped with the present time before older ones are removed. If the
    // stamping fails nothing is forgotten this round, since the ID of a connected host could be
    // among the old ones.
    if (Error err = store->TouchDevices(held, now)) {
      base::Log("rendezvous: store: " + err.Message());
      return;
    }
    Result<size_t> forgotten = store->ForgetDevicesSeenBefore(now - options.deviceLifetime.count());
    if (!forgotten.ok()) {
      base::Log("rendezvous: store: " + forgotten.error().Message());
    } else if (*forgotten > 0) {
      // A day has 86,400,000 milliseconds, so a lifetime of 2,592,000,000 is logged as 30 days.
      base::Log("rendezvous: " + std::to_string(*forgotten) + " device IDs unused for " +
                std::to_string(options.deviceLifetime.count() / 86400000) + " days forgotten");
    }
  }

  // ---- Messages.

  void handle(const std::shared_ptr<HostConnection>& conn, const std::string& text) {
    auto now = Clock::now();
    // Counted before decoding, so that a message over the budget is not parsed.
    if (!conn->messages.Take(options.messageBurst, options.messagesPerSecond, now)) {
      log.Write("rendezvous: host " + describe(*conn) + " sends too many messages; disconnected");
      return refuse(conn, kTooManyMessages);
    }
    Result<HostMessage> message = DecodeHostMessage(text);
    if (!message.ok()) return refuse(conn, message.error().Message());
    switch (message->kind) {
      case HostMessage::Kind::Ping: {
        static const auto pong = std::make_shared<const std::string>(protocol::kSignalPongText);
        return send(conn, pong);
      }
      case HostMessage::Kind::Register:
        // A registration costs several store calls and so has a budget of its own besides the
        // general one. A proof takes nothing from it, because handleProof needs a registration
        // that was charged here and uses it up.
        if (!conn->registers.Take(options.registerBurst, options.registersPerSecond, now)) {
          log.Write("rendezvous: host " + describe(*conn) + " registers too often; disconnected");
          return refuse(conn, kTooManyMessages);
        }
        return handleRegister(conn, message->registration);
      case HostMessage::Kind::RegisterProof:
        return handleProof(conn, message->proof);
      case HostMessage::Kind::Answer:
        return handleAnswer(conn, message->requestId, std::move(message->sdp),
                            std::move(message->error));
      case HostMessage::Kind::Other:
        break;
    }
    // "pong" and kinds this server does not know need nothing; they kept
    // the connection alive by arriving.
  }

  // Decides whether this connection may hold the ID: first the account behind the token, then the
  // key, the ration for new IDs, the present holder and last the owner in the store. A key not yet
  // proved ends the first run in challenge, and handleProof starts a second with the same
  // registration. The connection's own registration fields are set only after the last check.
  void handleRegister(const std::shared_ptr<HostConnection>& conn,
                      const protocol::RegisterMessage& registration) {
    const std::string& deviceId = registration.DeviceID;
    std::string digest;
    std::string userId;
    if (!registration.Token.empty()) {
      digest = TokenDigest(registration.Token);
      Result<std::optional<UserRecord>> user = store->UserBySession(digest);
      if (!user.ok()) return storeFailed(conn, user.error());
      // A token the server does not know (logged out, say) registers the
      // host without an account.
      if (*user) {
        userId = (*user)->id;
      } else {
        digest.clear();
      }
    }
    // A bound ID is registered only with its key, proved on this
    // connection; a key is proved before it binds an ID.
    const std::string& key = registration.DevicePublicKey;
    Result<std::optional<DeviceRecord>> known = store->Device(deviceId);
    if (!known.ok()) return storeFailed(conn, known.error());
    // An ID without a record, or with a record that has no key, is not bound. For a bound ID an
    // empty key fails the comparison below like a wrong one.
    const bool bound = *known && !(*known)->publicKey.empty();
    if (bound && key != (*known)->publicKey) {
      log.Write("rendezvous: device " + deviceId + " is bound to another key; registration from " +
                conn->source + " refused");
      return refuse(conn, kDeviceBoundElsewhere);
    }
    // Both the ID and the key must match, so a proof for one ID does not carry over to another.
    // Repeating a registration on the same connection needs no new challenge.
    const bool proved = !key.empty() && conn->provedDeviceId == deviceId && conn->provedKey == key;
    if (!key.empty() && !proved) return challenge(conn, registration);
    // New IDs are rationed per source and account, counted before they are
    // stored.
    if (!*known) {
      const auto now = Clock::now();
      // Neither ration is spent by a refusal of the other.
      const bool accountHasRoom = userId.empty() || newDevicesPerAccount.Available(userId, now);
      if (!accountHasRoom || !newDevicesPerSource.Allow(conn->source, now) ||
          (!userId.empty() && !newDevicesPerAccount.Allow(userId, now))) {
        log.Write("rendezvous: too many new device IDs from " + conn->source + "; " + deviceId +
                  " refused");
        return refuse(conn, kTooManyNewDevices);
      }
    }

    auto holder = byDevice.find(deviceId);
    if (holder != byDevice.end() && holder->second != conn) {
      // A host whose network changed comes back before its old connection
      // is known to be dead. The key the ID is bound to, or the owner's own
      // token, proves it is the same host; without either, an old
      // connection that has stopped pinging is taken to be gone. Anything
      // else is a second host with the same ID: a key proved for an ID that
      // is not bound yet proves nothing about the host that holds it.
      std::shared_ptr<HostConnection> old = holder->second;
      // A host that proves the bound key, or names the old connection's account, takes over at
      // once. One with neither has to wait until the old connection has been silent for longer
      // than replaceQuietAfter.
      const bool sameOwner = (proved && bound) || (!userId.empty() && old->userId == userId);
      const bool oldQuiet = Clock::now() - old->lastRead > options.replaceQuietAfter;
      if (!sameOwner && !oldQuiet) {
        log.Write("rendezvous: device " + deviceId +
                  " is connected already; a second connection from " + conn->source + " refused");
        return refuse(conn, kDeviceConnectedElsewhere);
      }
      log.Write("rendezvous: device " + deviceId + " reconnected from " + conn->source +
                "; its old connection from " + old->source + " is closed");
      closeConnection(old);
    }
    // The owner's own host dropping its account on this connection (a
    // logout) gives the ID up, so that it can register without one.
    if (conn->registered && conn->deviceId == deviceId && !conn->userId.empty() && userId.empty()) {
      if (Error err = store->ReleaseDevice(deviceId, conn->userId)) return storeFailed(conn, err);
    }
    // Past the challenge a key is either proved or empty, so an unproved one does not reach the
    // store.
    Result<DeviceRecord> record =
        store->RegisterDevice(deviceId, userId, digest, proved ? key : "", base::UnixMillisNow());
    if (!record.ok()) return storeFailed(conn, record.error());
    // An empty userId differs from every owner, so a host without an account is refused an ID that
    // has one.
    if (!record->ownerUserId.empty() && record->ownerUserId != userId) {
      log.Write("rendezvous: device " + deviceId +
                " belongs to another account; registration from " + conn->source + " refused");
      return refuse(conn, kDeviceOwnedElsewhere);
    }

    // A connection holds one ID at a time; registering another gives up the first.
    if (conn->registered && conn->deviceId != deviceId) {
      auto old = byDevice.find(conn->deviceId);
      if (old != byDevice.end() && old->second == conn) byDevice.erase(old);
    }
    // Worked out before the fields change. Registering again under the same account, say with a
    // new device name, is not announced.
    const bool announce = !userId.empty() && (!conn->registered || conn->userId != userId);
    // leaveAccount finds the set to leave by the old userId, so it has to run before the
    // assignment below.
    if (conn->userId != userId) leaveAccount(*conn);
    conn->registered = true;
    conn->deviceId = deviceId;
    conn->deviceName = registration.DeviceName.substr(0, kMaxDeviceNameBytes);
    conn->userId = userId;
    conn->tokenDigest = digest;
    byDevice[deviceId] = conn;
    if (!userId.empty()) byUser[userId].insert(conn->id);

    protocol::SignalMessage registered;
    registered.Type = std::string(protocol::kSignalRegistered);
    registered.DeviceID = deviceId;
    send(conn, encoded(registered));
    if (!announce) return;

    protocol::SignalMessage online;
    online.Type = std::string(protocol::kSignalDeviceOnline);
    online.DeviceID = deviceId;
    online.DeviceName = conn->deviceName;
    online.UserID = userId;
    online.OwnerUserID = userId;
    auto notice = encoded(online);
    for (uint64_t memberId : byUser[userId]) {
      if (memberId == conn->id) continue;
      auto member = conns.find(memberId);
      if (member != conns.end()) send(member->second, notice);
    }
  }

  // Asks the host to sign a fresh nonce with the key it named; the
  // registration goes on when the proof arrives.
  void challenge(const std::shared_ptr<HostConnection>& conn,
                 const protocol::RegisterMessage& registration) {
    std::array<unsigned char, protocol::kRegisterNonceBytes> raw{};
    if (base::RandomBytes(raw.data(), raw.size())) {
      return storeFailed(conn, Error::New("no random nonce"));
    }
    conn->nonce = base::ed25519::EncodeBase64(
        std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
    // Replaces a registration that is still waiting, just as its nonce was replaced above, so only
    // the latest challenge can be answered. The whole message is kept because handleRegister runs
    // on it again after the proof.
    conn->awaitingProof = registration;
    protocol::SignalMessage message;
    message.Type = std::string(protocol::kSignalChallenge);
    message.Nonce = conn->nonce;
    send(conn, encoded(message));
  }

  void handleProof(const std::shared_ptr<HostConnection>& conn,
                   const protocol::RegisterProofMessage& proof) {
    if (!conn->awaitingProof || conn->awaitingProof->DeviceID != proof.DeviceID) {
      return refuse(conn, kInvalidMessage);
    }
    // Registration and nonce are taken out before the signature is checked, so a nonce serves one
    // attempt whatever its outcome. A second proof finds nothing waiting and is refused.
    protocol::RegisterMessage registration = std::move(*conn->awaitingProof);
    conn->awaitingProof.reset();
    const std::string nonce = std::exchange(conn->nonce, std::string());
    if (!protocol::VerifyRegisterProof(registration.DeviceID, registration.DevicePublicKey, nonce,
                                       proof.Signature)) {
      // The store is asked only to choose the text for the host; if the lookup fails, the plain
      // proof error is used.
      Result<std::optional<DeviceRecord>> known = store->Device(registration.DeviceID);
      const bool bound = known.ok() && *known && !(*known)->publicKey.empty();
      log.Write("rendezvous: device " + registration.DeviceID + " from " + conn->source +
                " failed to prove its key");
      return refuse(conn, bound ? kDeviceBoundElsewhere : kInvalidDeviceProof);
    }
    // Remembered so that the run of handleRegister below passes the key test and does not
    // challenge again. That run looks up the token, the record and the holder afresh, since they
    // may have changed while the host was signing.
    conn->provedDeviceId = registration.DeviceID;
    conn->provedKey = registration.DevicePublicKey;
    handleRegister(conn, registration);
  }

  // The cause goes to the log; the host learns only that the server failed, and is disconnected.
  void storeFailed(const std::shared_ptr<HostConnection>& conn, const Error& err) {
    base::Log("rendezvous: store: " + err.Message());
    refuse(conn, kServerError);
  }

  void handleAnswer(const std::shared_ptr<HostConnection>& conn, const std::string& requestId,
                    std::string sdp, std::string error) {
    auto it = waiting.find(requestId);
    // Only the host the offer went to may answer it.
    if (it == waiting.end() || it->second.connId != conn->id) return;
    // The entry and the host's slot are freed before the answer is judged, so a bad answer is
    // final and the same request cannot be answered twice.
    std::shared_ptr<Pending> pending = std::move(it->second.pending);
    waiting.erase(it);
    conn->requests.erase(requestId);
    // An error wins over an SDP sent with it. It reaches the caller as 403, while a missing or
    // oversized SDP becomes 502.
    if (!error.empty()) return pending->Complete({}, Refuse(403, std::move(error)));
    if (sdp.empty() || sdp.size() > protocol::kMaxSignalSDPBytes) {
      return pending->Complete({}, Refuse(502, std::string(kInvalidAnswer)));
    }
    pending->Complete(std::move(sdp), Error());
  }

  // ---- Work from other threads.

  void startRelay(const RelayedOffer& offer, const std::string& requestId,
                  const std::shared_ptr<Pending>& pending) {
    auto holder = byDevice.find(offer.targetId);
    // A connection that is saying goodbye stays in byDevice until it is closed, but send would
    // drop the offer, so the caller is told at once that the device is offline.
    if (closed || holder == byDevice.end() || holder->second->closing) {
      return pending->Complete({}, Refuse(404, std::string(kDeviceOffline)));
    }
    const std::shared_ptr<HostConnection>& conn = holder->second;
    // Counts offers still waiting; those that timed out are taken out by abandon.
    if (conn->requests.size() >= options.maxOffersPerHost) {
      return pending->Complete({}, Refuse(503, std::string(kTooManyOffers)));
    }
    protocol::SignalMessage message;
    message.Type = std::string(protocol::kSignalOffer);
    message.RequestID = requestId;
    message.SDP = offer.sdp;
    message.PINHash = offer.pinHash;
    // The host's account is the one its registration proved, the
    // controller's the one its token proved: neither side's say-so.
    message.SameAccount = !offer.controllerUserId.empty() && conn->userId == offer.controllerUserId;
    message.ControllerUserID = offer.controllerUserId;
    message.ControllerUsername = offer.controllerUsername;
    message.ControllerDeviceID = offer.controllerDeviceId;
    message.ControllerPublicKey = offer.controllerPublicKey;
    message.ControllerSignature = offer.controllerSignature;
    message.ControllerVerified = offer.controllerVerified;
    // Recorded both ways: waiting leads from an answer to its caller, and requests tells
    // closeConnection which callers to fail.
    waiting[requestId] = Waiting{conn->id, pending};
    conn->requests.insert(requestId);
    send(conn, encoded(message));
  }

  // Forgets an offer whose caller has stopped waiting and frees its slot at the host. The host is
  // not told, and its late answer will be ignored. If the answer came first there is nothing left
  // to do.
  void abandon(const std::string& requestId) {
    auto it = waiting.find(requestId);
    if (it == waiting.end()) return;
    auto conn = conns.find(it->second.connId);
    if (conn != conns.end()) conn->second->requests.erase(requestId);
    waiting.erase(it);
  }

  void pushDeviceBook(const std::string& userId, const std::string& exceptDigest,
                      const std::shared_ptr<const std::string>& text) {
    auto members = byUser.find(userId);
    if (members == byUser.end()) return;
    // send can close a host that does not read, which removes it from the very set being walked,
    // so the targets are collected first and held by pointer.
    std::vector<std::shared_ptr<HostConnection>> targets;
    for (uint64_t id : members->second) {
      auto conn = conns.find(id);
      if (conn != conns.end() && conn->second->tokenDigest != exceptDigest) {
        targets.push_back(conn->second);
      }
    }
    for (const auto& conn : targets) send(conn, text);
  }

  // The connection stays up and keeps its device ID; it only stops belonging to the account and
  // getting its pushes.
  void sessionEnded(const std::string& digest) {
    for (const auto& [id, conn] : conns) {
      if (!conn->tokenDigest.empty() && conn->tokenDigest == digest) leaveAccount(*conn);
    }
  }

  void closeAll() {
    // Set first, so that work which other threads have posted and that runs later is turned away:
    // adopt drops the socket and startRelay reports the device offline.
    closed = true;
    sweepTimer.cancel();
    // A separate list, as closeConnection erases from conns.
    std::vector<std::shared_ptr<HostConnection>> all;
    for (const auto& [id, conn] : conns) all.push_back(conn);
    for (const auto& conn : all) closeConnection(conn);
  }

  static std::string describe(const HostConnection& conn) {
    return (conn.registered ? conn.deviceId : std::string("(unregistered)")) + " from " +
           conn.source;
  }

  // Names the connection by number, so a waiting offer does not keep a closed one alive.
  struct Waiting {
    uint64_t connId = 0;
    std::shared_ptr<Pending> pending;
  };

  std::shared_ptr<Store> store;
  HubOptions options;
  // Declared before the guard, the timer and the maps of connections. They are tied to it and must
  // be destroyed first, and members are destroyed in reverse order.
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  asio::steady_timer sweepTimer;
  std::thread thread;
  // Set by Close and read on the threads that call the hub. closed below belongs to the I/O thread
  // and follows a little later, in closeAll.
  std::atomic<bool> closing{false};
  // Repeats conns.size() for readers on other threads, which may not touch conns.
  std::atomic<size_t> connections{0};
  base::ThrottledLog log;

  // I/O thread only.
  bool closed = false;
  uint64_t nextID = 1;
  std::unordered_map<uint64_t, std::shared_ptr<HostConnection>> conns;
  SourceCounter perSource;
  SourceRation newDevicesPerSource;
  AttemptLimiter newDevicesPerAccount;
  Clock::time_point nextExpiry{};
  std::unordered_map<std::string, std::shared_ptr<HostConnection>> byDevice;
  std::unordered_map<std::string, std::set<uint64_t>> byUser;
  std::unordered_map<std::string, Waiting> waiting;
};

Hub::Hub(std::shared_ptr<Store> store, HubOptions options)
    : impl_(std::make_shared<Impl>(std::move(store), options)) {
  impl_->Start();
}

Hub::~Hub() {
  // Close comes first because it needs a running I/O thread. That thread uses a plain this
  // pointer, so it is joined while impl_ still holds the object.
  Close();
  impl_->work.reset();
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void Hub::Adopt(net::http::UpgradedConnection connection) {
  // The descriptor is put into a socket only so that the socket's destructor closes it. A
  // connection that passes this test just before Close is still dropped or closed on the I/O
  // thread.
  if (impl_->closing) {
    StreamSocket socket(impl_->io);
    error_code ignored;
    socket.assign(asio::generic::stream_protocol(asio::ip::tcp::v4()),
                  static_cast<StreamSocket::native_handle_type>(connection.socketHandle), ignored);
    return;  // closed as it goes out of scope
  }
  asio::post(impl_->io, [impl = impl_, connection = std::move(connection)]() mutable {
    impl->adopt(std::move(connection));
  });
}

// Blocks the calling thread until the host answers, the timeout passes or ctx ends. It must not be
// called on the I/O thread, which has to deliver the answer.
Result<std::string> Hub::Relay(const base::Context& ctx, const RelayedOffer& offer,
                               std::chrono::milliseconds timeout) {
  const std::string requestId = randomHex(16);
  if (requestId.empty()) return Error::New("rendezvous: no random request ID");
  auto pending = std::make_shared<Pending>();
  // Taken before the post, so time spent queued for the I/O thread counts against the timeout.
  auto deadline = Clock::now() + timeout;
  asio::post(impl_->io, [impl = impl_, offer, requestId, pending] {
    impl->startRelay(offer, requestId, pending);
  });
  // This only ends the wait. completed stays false, which is how the code below tells a cancelled
  // call from an answered one.
  uint64_t subscription = ctx.Done().Subscribe([pending] { pending->done.Close(); });
  pending->done.WaitUntil(deadline);
  ctx.Done().Unsubscribe(subscription);
  {
    std::lock_guard lock(pending->mu);
    // An answer that arrived just as the time ran out is still used, even if ctx has ended too.
    if (pending->completed) {
      if (pending->error) return pending->error;
      return pending->sdp;
    }
    // Anything the I/O thread does from now on finds it answered.
    pending->completed = true;
  }
  // startRelay was posted before this, so an offer that was still queued when the time ran out
  // gets its entry removed as well.
  asio::post(impl_->io, [impl = impl_, requestId] { impl->abandon(requestId); });
  if (ctx.IsDone()) return ctx.Err();
  return Refuse(504, std::string(kDeviceAnswerTimeout));
}

void Hub::PushDeviceBook(const std::string& userId, const std::string& exceptDigest,
                         const base::json::Value& groups, const base::json::Value& devices) {
  protocol::SignalMessage message;
  message.Type = std::string(protocol::kSignalAccountDevices);
  message.UserID = userId;
  message.Groups = groups;
  message.Devices = devices;
  // Encoded once on the caller's thread; the queues of the hosts then share this text.
  auto text = encoded(message);
  // A host reads no more than this; a longer push would only cut it off.
  if (text->size() > protocol::kMaxSignalReadBytes) {
    base::Log("rendezvous: a device book too large to push to the account's hosts");
    return;
  }
  asio::post(impl_->io, [impl = impl_, userId, exceptDigest, text] {
    impl->pushDeviceBook(userId, exceptDigest, text);
  });
}

void Hub::SessionEnded(const std::string& tokenDigest) {
  asio::post(impl_->io, [impl = impl_, tokenDigest] { impl->sessionEnded(tokenDigest); });
}

std::optional<HostInfo> Hub::Host(const std::string& deviceId) {
  // The values are copied out on the I/O thread, since the connection may be gone by the time the
  // caller reads them. userId is empty for a host without an account.
  return impl_->onIO([&]() -> std::optional<HostInfo> {
    auto holder = impl_->byDevice.find(deviceId);
    if (holder == impl_->byDevice.end()) return std::nullopt;
    const HostConnection& conn = *holder->second;
    return HostInfo{conn.deviceId, conn.deviceName, conn.userId};
  });
}

size_t Hub::Connections() { return impl_->connections.load(); }

void Hub::Close() {
  // Only the first call does the work, and it returns when the connections are closed and their
  // waiting offers failed. The I/O thread keeps running until the destructor, so a later Relay
  // still gets its answer, that the device is offline.
  if (impl_->closing.exchange(true)) return;
  impl_->onIO([&] { impl_->closeAll(); });
}

}  // namespace velto::rendezvous
