// The TURN credential of the rendezvous server the program is pointed at.
// The server's host also runs STUN and TURN; a server that shares a secret
// with its TURN server hands out credentials that expire by themselves
// ("/api/relay"). The refresher keeps whoever builds peer connections told
// of the current host and credential.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/discovery/account/http_client.h"
#include "internal/discovery/config/config.h"

namespace velto::discovery {

inline constexpr std::string_view kRelayPath = "/api/relay";

struct RelayCredential {
  std::string username;
  std::string credential;
  std::chrono::seconds ttl{0};
};

// Asks the rendezvous server at signalServer for a credential. A server that
// hands out none answers 404: that is an error like any other here.
base::Result<RelayCredential> FetchRelayCredential(const base::Context& ctx, const HTTPClient& http,
                                                   std::string_view signalServer);

// The host name of a signaling address ("wss://host:19386/ws" -> "host");
// empty when the address is not a URL.
std::string RendezvousHostOf(std::string_view signalServer);

struct RelayRefresherTiming {
  // A credential is fetched again when half its lifetime has passed, but not
  // sooner than this.
  std::chrono::seconds shortestRefresh{60};
  std::chrono::seconds retryAfterFailure{60};
  // A server that hands out no credentials is asked again this much later.
  std::chrono::seconds retryWhenNotOffered{3600};
  // How often the configured signaling address is looked at.
  std::chrono::milliseconds addressCheck{5000};
};

// Until ctx ends: applies the configured server's host (without a
// credential) whenever the address changes, then the credential it hands
// out, fetched again when half its lifetime has passed. apply runs on the
// calling thread.
using ApplyRelay =
    std::function<void(const std::string& host, const std::optional<RelayCredential>& credential)>;
void RunRelayRefresher(const base::Context& ctx, std::shared_ptr<Config> config,
                       std::shared_ptr<const HTTPClient> http, ApplyRelay apply,
                       RelayRefresherTiming timing = {});

}  // namespace velto::discovery
