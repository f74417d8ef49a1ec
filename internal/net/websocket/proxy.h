// Which HTTP proxy an outgoing WebSocket goes through, by the usual
// environment variables: HTTPS_PROXY for wss://, HTTP_PROXY for ws://
// (each also in lower case), and NO_PROXY for the hosts reached directly.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace velto::net::websocket {

struct ProxyEnvironment {
  std::string httpsProxy;
  std::string httpProxy;
  std::string noProxy;

  // The process's variables; the upper-case name wins when both are set.
  static ProxyEnvironment Current();
};

// A proxy to tunnel through with CONNECT.
struct Proxy {
  std::string host;           // name or address, without brackets
  std::string port;           // digits; "80" when the setting names none
  std::string authorization;  // "Basic …" for credentials in the setting, or ""
};

// Reads a proxy setting: "host:port" or "http://[user:password@]host[:port]".
// Other schemes (https://, socks5://) are refused.
base::Result<Proxy> ParseProxy(std::string_view setting);

// NO_PROXY's verdict for host (a name or an address, without brackets) and
// port: "*" exempts everything; each comma-separated entry is an address,
// an address block ("10.0.0.0/8"), or a domain that also covers its
// subdomains (a leading "." covers only the subdomains), each with an
// optional ":port" that must then match too.
bool BypassesProxy(std::string_view noProxy, std::string_view host, std::string_view port);

// The proxy for a ws:// or wss:// URL, or nothing for a direct connection.
base::Result<std::optional<Proxy>> ProxyFor(std::string_view url, const ProxyEnvironment& env);

}  // namespace velto::net::websocket
