// The server's HTTP endpoints: pairing by device ID, accounts, device books,
// WeChat login, the version check and a health answer. Request bodies are
// read under the same rules as the host's local API: one JSON value of at
// most 64 KiB (a device book may take 4 MiB), keys matched without regard to
// letter case, unknown keys ignored; anything else is answered 400 {"error":
// "invalid JSON request"}.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "internal/net/http/server.h"
#include "internal/rendezvous/accounts.h"
#include "internal/rendezvous/hub.h"
#include "internal/rendezvous/limiter.h"
#include "internal/rendezvous/relay_credentials.h"
#include "internal/rendezvous/releases.h"
#include "internal/rendezvous/store.h"
#include "internal/rendezvous/wechat.h"

namespace velto::rendezvous {

inline constexpr size_t kMaxRequestBytes = 65536;
// A device book of 2,000 devices with long remarks; the installations read
// answers of up to 4 MiB, so a larger book could not come back to them.
// Only an upload with a valid token that holds its account's upload place
// may send that much; every other request is cut at kMaxRequestBytes from
// its Content-Length, before any of its body is read.
inline constexpr size_t kMaxDeviceBookBytes = 4u << 20;

inline constexpr std::string_view kControllerBoundElsewhere =
    "controller device ID is bound to another installation";
inline constexpr std::string_view kInvalidTarget = "设备 ID 无效";
inline constexpr std::string_view kPairRateLimited = "offer rate limit exceeded";
inline constexpr std::string_view kRelayNotConfigured =
    "this server hands out no relay credentials";
inline constexpr std::string_view kRelayRateLimited = "relay credential rate limit exceeded";
inline constexpr std::string_view kBookUploadsLimited =
    "too many device book uploads, try again later";

struct APIOptions {
  // How long a pairing waits for the host's answer.
  std::chrono::milliseconds pairTimeout{30000};
  // Pairings per source address, as the host's local API counts offers.
  AttemptLimiter::Limits pairsPerSource{60, std::chrono::minutes(1), 100000};
  // TURN credentials for the program's relay ("/api/relay"); every
  // installation asks for them, and again before they expire.
  RelayOptions relay;
  AttemptLimiter::Limits relayPerSource{30, std::chrono::minutes(1), 100000};
  // Device-book uploads: an installation uploads after each change the
  // user makes, so 30 in 10 minutes per account is plenty; one upload per
  // account at a time, and so many on the whole server at once, bound what
  // their bodies take (each up to kMaxDeviceBookBytes).
  AttemptLimiter::Limits bookUploadsPerAccount{30, std::chrono::minutes(10), 100000};
  size_t maxBookUploads = 16;
};

class RendezvousAPI {
 public:
  RendezvousAPI(std::shared_ptr<Store> store, Accounts* accounts, Hub* hub, Releases* releases,
                Wechat* wechat, APIOptions options);

  void Handle(const net::http::ServerRequest& request, net::http::ServerResponse& response);

  // The body limit of a request from its header (the HTTP server's
  // bodyLimit): kMaxRequestBytes, and kMaxDeviceBookBytes for a device-book
  // upload whose token is valid, within its account's rate, with no other
  // upload of the account under way; the grant holds that upload's place.
  net::http::BodyAllowance BodyLimit(const net::http::ServerRequest& head);

 private:
  void pair(const net::http::ServerRequest& request, net::http::ServerResponse& response);
  void authenticate(const net::http::ServerRequest& request, net::http::ServerResponse& response,
                    bool registering);
  void logout(const net::http::ServerRequest& request, net::http::ServerResponse& response);
  void me(const net::http::ServerRequest& request, net::http::ServerResponse& response);
  void devices(const net::http::ServerRequest& request, net::http::ServerResponse& response);
  void syncDevices(const net::http::ServerRequest& request, net::http::ServerResponse& response);
  void wechatQR(const net::http::ServerRequest& request, net::http::ServerResponse& response);
  void wechatPoll(const net::http::ServerRequest& request, net::http::ServerResponse& response);
  void wechatCallback(const net::http::ServerRequest& request, net::http::ServerResponse& response);
  void versionCheck(const net::http::ServerRequest& request, net::http::ServerResponse& response);
  void relayCredential(const net::http::ServerRequest& request,
                       net::http::ServerResponse& response);

  // The user of the request's bearer token; a refusal (401) without one.
  base::Result<UserRecord> requireUser(const net::http::ServerRequest& request);
  // The stored book of a user as {groups, devices}.
  base::Result<base::json::Value> bookOf(const std::string& userId);

  std::shared_ptr<Store> store_;
  Accounts* accounts_;
  Hub* hub_;
  Releases* releases_;
  Wechat* wechat_;
  APIOptions options_;
  AttemptLimiter pairs_;
  AttemptLimiter relayRequests_;
  AttemptLimiter bookUploads_;
  // Accounts with an upload under way; shared with the grants, which may
  // outlive this object on a handler thread.
  struct Uploads {
    std::mutex mu;
    std::set<std::string> accounts;
  };
  std::shared_ptr<Uploads> uploads_ = std::make_shared<Uploads>();
};

// The bearer token of an "Authorization" field ("Bearer <token>", the
// scheme's letter case ignored); empty without one.
std::string BearerToken(const net::http::ServerRequest& request);

// The value of key in the request target's query, percent-decoded ("+" is
// a space); the last one when repeated, empty when absent.
std::string QueryValue(std::string_view target, std::string_view key);

}  // namespace velto::rendezvous
