/*
 * Builds the rendezvous server's parts in order of dependence and ties them together: the store
 * first, then accounts and hub on top of it, then the API that points to them, and last the HTTP
 * server whose callbacks lead into the API and the hub. Those callbacks hold plain pointers to
 * objects the server owns, so the HTTP server has to stop before they go.
 */
#include "internal/rendezvous/server.h"

#include <system_error>
#include <utility>

#include "internal/rendezvous/sqlite_store.h"

namespace velto::rendezvous {

using base::Error;
using base::Result;

net::http::ServerLimits DefaultHTTPLimits() {
  net::http::ServerLimits limits;
  // The largest any request may send; each route's own limit (the API's
  // BodyLimit) is far smaller but for device-book uploads.
  limits.maxBodyBytes = kMaxDeviceBookBytes;
  // Controllers and account clients come from everywhere, one or two
  // connections each; a pairing holds its handler for up to 30 seconds.
  limits.maxConnections = 4096;
  limits.maxConnectionsPerSource = 64;
  limits.maxHandlers = 1024;
  return limits;
}

Result<std::unique_ptr<RendezvousServer>> RendezvousServer::Open(ServerOptions options) {
  std::unique_ptr<RendezvousServer> server(new RendezvousServer());
  // A store handed in leaves the data folder untouched, and dataDir may then be empty.
  if (options.store) {
    server->store_ = options.store;
  } else {
    std::error_code ec;
    std::filesystem::create_directories(options.dataDir, ec);
    if (ec) return Error::New("data folder " + options.dataDir.string() + ": " + ec.message());
    // Replacing the permissions also narrows a folder that existed before to its owner.
    std::filesystem::permissions(options.dataDir, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ec);
    if (ec) return Error::New("data folder " + options.dataDir.string() + ": " + ec.message());
    Result<std::unique_ptr<Store>> store = OpenSQLiteStore(options.dataDir / kDatabaseFile);
    if (!store.ok()) return store.error();
    server->store_ = std::move(*store);
  }
  if (options.releasesDir.empty() && !options.dataDir.empty()) {
    options.releasesDir = options.dataDir / "releases";
  }

  server->accounts_ = std::make_unique<Accounts>(server->store_, options.accounts);
  server->hub_ = std::make_unique<Hub>(server->store_, options.hub);
  server->accounts_->SetOnLogout(
      [hub = server->hub_.get()](const std::string& digest) { hub->SessionEnded(digest); });
  server->releases_ = std::make_unique<Releases>(options.releasesDir);
  WechatExchange exchange = options.wechatExchange;
  // An exchange handed in wins over the platform's; with neither, Wechat gets an empty one.
  if (!exchange && options.wechat.Configured()) {
    exchange = PlatformWechatExchange(options.wechat, options.wechatAPIBase);
  }
  server->wechat_ = std::make_unique<Wechat>(options.wechat, std::move(exchange), server->store_,
                                             server->accounts_.get());
  server->api_ =
      std::make_unique<RendezvousAPI>(server->store_, server->accounts_.get(), server->hub_.get(),
                                      server->releases_.get(), server->wechat_.get(), options.api);
  // Has to be filled in before the HTTP server is built from these options.
  if (!options.http.bodyLimit) {
    options.http.bodyLimit = [api = server->api_.get()](const net::http::ServerRequest& head) {
      return api->BodyLimit(head);
    };
  }
  net::http::UpgradeRoute upgrade{
      "/ws", [hub = server->hub_.get()](net::http::UpgradedConnection connection) {
        hub->Adopt(std::move(connection));
      }};
  server->http_ = std::make_unique<net::http::Server>(
      [api = server->api_.get()](const net::http::ServerRequest& request,
                                 net::http::ServerResponse& response) {
        api->Handle(request, response);
      },
      options.http, std::move(upgrade));
  return server;
}

RendezvousServer::~RendezvousServer() {
  // Open may give up before the hub and the HTTP server exist, which is why Close checks both for
  // null.
  Close();
  // The HTTP server first: its handlers use everything else.
  http_.reset();
  hub_.reset();
}

Error RendezvousServer::Serve(intptr_t listenerHandle) { return http_->Serve(listenerHandle); }

void RendezvousServer::ServeConnection(intptr_t socketHandle, const std::string& remoteIP,
                                       uint16_t remotePort) {
  http_->ServeConnection(socketHandle, remoteIP, remotePort);
}

Error RendezvousServer::Shutdown(const base::Context& ctx) {
  // Requests finish first, so that a pairing under way can still get its host's answer. The hub is
  // closed even when this reports an error.
  Error err = http_->Shutdown(ctx);
  hub_->Close();
  return err;
}

void RendezvousServer::Close() {
  if (http_) http_->Close();
  if (hub_) hub_->Close();
}

}  // namespace velto::rendezvous
