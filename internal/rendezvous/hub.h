// The hosts' permanent WebSocket connections and everything that travels
// over them: registrations, the offers relayed to a host by device ID and
// its answers, the device-online notices and the device-book pushes between
// the hosts of one account.
//
// All connections live on one I/O thread of the hub; other threads (HTTP
// handlers) reach them by posting work there. A device ID is held by at
// most one connection, an ID that an account has claimed is registered
// only with a token of that account, and an ID bound to an installation's
// key only by a host that proves it holds the key (docs/device-keys.md).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/net/http/server.h"
#include "internal/protocol/signaling_messages.h"
#include "internal/rendezvous/limiter.h"
#include "internal/rendezvous/store.h"

namespace velto::rendezvous {

// Texts a host or a controller is told.
inline constexpr std::string_view kDeviceOwnedElsewhere = "该设备 ID 已被其他账号占用";
inline constexpr std::string_view kDeviceConnectedElsewhere = "该设备 ID 已在其他连接上注册";
inline constexpr std::string_view kTooManyMessages = "too many signaling messages";
inline constexpr std::string_view kDeviceOffline = "设备不在线";
inline constexpr std::string_view kDeviceAnswerTimeout = "设备未在规定时间内响应";
inline constexpr std::string_view kTooManyOffers = "设备正忙，请稍后再试";
inline constexpr std::string_view kInvalidAnswer = "设备返回了无效的应答";
inline constexpr std::string_view kDeviceBoundElsewhere = protocol::kSignalDeviceIDBound;
inline constexpr std::string_view kInvalidDeviceProof = "device key proof failed";
inline constexpr std::string_view kTooManyNewDevices = "too many new device IDs, try again later";

// The address group (base::AddressGroup) of a remote address written as
// "ip:port" or "[ip]:port".
std::string SourceGroup(std::string_view remoteAddress);

struct HubOptions {
  // Hosts connected at once, in total and from one source address (an IPv4
  // address or an IPv6 /64). Many hosts may sit behind one office NAT. An
  // IPv6 subscriber holds many /64s, so its /56 and /48 have limits of
  // their own: filling the server takes 25 /48s, not 50 /64s.
  size_t maxHosts = 50000;
  size_t maxHostsPerSource = 1000;
  size_t maxHostsPer56 = 1000;
  size_t maxHostsPer48 = 2000;
  // The server's own {"type":"ping"} to every host this often, so that a
  // host whose side is quiet still hears something well within its
  // 45-second read deadline.
  std::chrono::milliseconds pingInterval{20000};
  // A host that sends nothing for this long is gone (hosts ping every 15
  // seconds and answer every ping).
  std::chrono::milliseconds readTimeout{45000};
  // A host registering an ID that another connection holds takes it over
  // when that connection has been silent this long (it pings every 15
  // seconds, so it is most likely gone); the owner's own token takes it
  // over at once.
  std::chrono::milliseconds replaceQuietAfter{20000};
  // Finishing the handshake, and any one write to a host.
  std::chrono::milliseconds handshakeTimeout{10000};
  std::chrono::milliseconds writeTimeout{30000};
  // A host never sends more than 64 KiB in one message.
  size_t maxMessageBytes = 65536;
  // What may wait to be written to one host; more closes the connection.
  size_t maxQueuedBytes = 16u << 20;
  // Messages from one host: a burst, then so many a second. Registrations,
  // which reach the store, have a budget of their own.
  double messageBurst = 100;
  double messagesPerSecond = 10;
  double registerBurst = 10;
  double registersPerSecond = 0.2;
  // Offers waiting for one host's answers; a host decides four at a time.
  size_t maxOffersPerHost = 16;
  // How often the timers of every connection are looked at.
  std::chrono::milliseconds sweepInterval{1000};
  // Device IDs the server does not know yet, per source (and its /56 and
  // /48) and per account, across connections: an installation registers
  // one ID for its life, so ten an hour serve an office of new machines,
  // while an address can no longer claim IDs by the thousand.
  SourceLimits newDevicesPerSource{10, 20, 40};
  size_t newDevicesPerAccount = 10;
  std::chrono::milliseconds newDevicesWindow{std::chrono::hours(1)};
  // An ID that has not registered for this long is forgotten, with its
  // owner and its key; the IDs of connected hosts count as registered.
  std::chrono::milliseconds deviceLifetime{std::chrono::hours(24 * 90)};
  std::chrono::milliseconds expirySweepInterval{std::chrono::hours(1)};
};

// An offer from a controller, for the host registered under targetId.
struct RelayedOffer {
  std::string targetId;
  std::string sdp;
  std::string pinHash;
  // The controller's account as its token proved it; empty for none.
  std::string controllerUserId;
  std::string controllerUsername;
  std::string controllerDeviceId;
  // The controller's device key and its signature of the offer, passed on
  // when the signature verifies; verified: the controller's device ID is
  // bound to that key.
  std::string controllerPublicKey;
  std::string controllerSignature;
  bool controllerVerified = false;
};

// A host that is connected, as the hub last knew it.
struct HostInfo {
  std::string deviceId;
  std::string deviceName;
  std::string userId;
};

class Hub {
 public:
  Hub(std::shared_ptr<Store> store, HubOptions options);
  // Closes every connection and joins the I/O thread.
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Takes a connection whose request asked for the WebSocket (the HTTP
  // server's upgrade route). Returns at once.
  void Adopt(net::http::UpgradedConnection connection);

  // Sends the offer to the host with a fresh request ID and waits for its
  // answer's SDP, for at most timeout and while ctx lives. Refusals: the
  // host is not connected (404), has too many offers waiting (503), does not
  // answer in time (504), or answers with an error (403, its text).
  base::Result<std::string> Relay(const base::Context& ctx, const RelayedOffer& offer,
                                  std::chrono::milliseconds timeout);

  // Pushes {"type":"account_devices"} to the hosts registered with a token
  // of userId, except those registered with the token whose digest is
  // exceptDigest (the installation that made the change).
  void PushDeviceBook(const std::string& userId, const std::string& exceptDigest,
                      const base::json::Value& groups, const base::json::Value& devices);

  // A token logged out: hosts registered with it no longer speak for its
  // account.
  void SessionEnded(const std::string& tokenDigest);

  // The registered host of deviceId, if one is connected.
  std::optional<HostInfo> Host(const std::string& deviceId);
  // Connections open now (registered or not).
  size_t Connections();

  // Closes every connection; later ones are refused.
  void Close();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace velto::rendezvous
