// The rendezvous server as one object: the store, accounts, the hosts' hub,
// WeChat login, releases and the HTTP endpoints, served on listening
// sockets the caller owns. HTTP requests and the hosts' WebSocket share each
// listener: a WebSocket handshake on "/ws" goes to the hub, everything else
// to the endpoints.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/net/http/server.h"
#include "internal/rendezvous/accounts.h"
#include "internal/rendezvous/api.h"
#include "internal/rendezvous/hub.h"
#include "internal/rendezvous/store.h"
#include "internal/rendezvous/wechat.h"

namespace velto::rendezvous {

inline constexpr std::string_view kDatabaseFile = "velto-server.db";

// The host's local API's limits for times and sizes, with room for a
// public server's many clients and for device books of up to 4 MiB.
net::http::ServerLimits DefaultHTTPLimits();

struct ServerOptions {
  // Where the database lives (created if missing, owner-only).
  std::filesystem::path dataDir;
  // The release manifests; empty: <dataDir>/releases.
  std::filesystem::path releasesDir;
  // Another store than the SQLite file in dataDir.
  std::shared_ptr<Store> store;
  AccountsOptions accounts;
  HubOptions hub;
  APIOptions api;
  WechatOptions wechat;
  // The WeChat platform's API, and a stand-in for it (tests).
  std::string wechatAPIBase = "https://api.weixin.qq.com";
  WechatExchange wechatExchange;
  net::http::ServerLimits http = DefaultHTTPLimits();
};

class RendezvousServer {
 public:
  static base::Result<std::unique_ptr<RendezvousServer>> Open(ServerOptions options);
  ~RendezvousServer();
  RendezvousServer(const RendezvousServer&) = delete;
  RendezvousServer& operator=(const RendezvousServer&) = delete;

  // Serves HTTP and the WebSocket on the listening socket (which stays the
  // caller's) until Shutdown or Close; see net::http::Server::Serve.
  base::Error Serve(intptr_t listenerHandle);
  // Takes a connection accepted elsewhere (the plain side of a TLS
  // connection) whose client is at remoteIP:remotePort.
  void ServeConnection(intptr_t socketHandle, const std::string& remoteIP, uint16_t remotePort);

  // Stops taking connections, lets requests under way finish (or ctx end),
  // then closes every host's connection.
  base::Error Shutdown(const base::Context& ctx);
  void Close();

  Hub& hub() { return *hub_; }
  Accounts& accounts() { return *accounts_; }
  Store& store() { return *store_; }

 private:
  RendezvousServer() = default;

  std::shared_ptr<Store> store_;
  std::unique_ptr<Accounts> accounts_;
  std::unique_ptr<Hub> hub_;
  std::unique_ptr<Releases> releases_;
  std::unique_ptr<Wechat> wechat_;
  std::unique_ptr<RendezvousAPI> api_;
  std::unique_ptr<net::http::Server> http_;
};

}  // namespace velto::rendezvous
