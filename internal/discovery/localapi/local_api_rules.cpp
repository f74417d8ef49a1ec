/*
 * Holds the checks and small helpers that the API's handlers lean on: whether a request comes from
 * a page on this machine, how a body is decoded, how answers are written and how offers are held
 * back. The local check joins three facts, the peer address, the Host header and the Origin
 * header, and one failing is enough to refuse. The limiter counts offers per source over time,
 * while the slots bound how many are pending at once.
 */
#include "internal/discovery/localapi/local_api_rules.h"

#include <vector>

#include "internal/base/ascii.h"
#include "internal/base/url.h"

namespace velto::discovery {

namespace json = base::json;
using net::http::ServerRequest;
using net::http::ServerResponse;

namespace {

// A decimal integer from 1 to 65535 (leading zeros allowed).
bool isPortNumber(std::string_view text) {
  // The range is tested after each digit, so a long run of digits stops early and cannot overflow.
  // "0080" passes as 80; "0", "65536" and "+80" fail.
  if (text.empty()) return false;
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
    if (value > 65535) return false;
  }
  return value >= 1;
}

bool isLocalHostName(std::string_view host) {
  // The text is compared and nothing is resolved, so another name that points to loopback is
  // refused, as is 127.0.0.2.
  return host == "127.0.0.1" || host == "::1" || base::EqualFold(host, "localhost");
}

}  // namespace

// Splits at the last colon: "[::1]:8080" gives "::1" and "8080", while a bare "::1" is refused for
// the colon left in its host. The port may be empty, and the outputs are written only on success.
bool splitHostPort(std::string_view address, std::string& host, std::string& port) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view hostPart = address.substr(0, colon);
  if (!hostPart.empty() && hostPart.front() == '[') {
    // A lone "[" fails here, so the length minus 2 below cannot wrap.
    if (hostPart.back() != ']') return false;
    hostPart = hostPart.substr(1, hostPart.size() - 2);
    if (hostPart.find_first_of("[]") != std::string_view::npos) return false;
  } else if (hostPart.find_first_of(":[]") != std::string_view::npos) {
    return false;
  }
  std::string_view portPart = address.substr(colon + 1);
  if (portPart.find_first_of("[]") != std::string_view::npos) return false;
  host.assign(hostPart);
  port.assign(portPart);
  return true;
}

// Returns the port as text, empty when none is given, and nothing when the host is not local.
// "localhost:" is refused, for a colon must be followed by a valid port.
std::optional<std::string> localAuthority(std::string_view authority) {
  std::string host, port;
  if (splitHostPort(authority, host, port)) {
    if (!isPortNumber(port)) return std::nullopt;
  } else {
    host.assign(authority == "[::1]" ? std::string_view("::1") : authority);
    port.clear();
  }
  if (!isLocalHostName(host)) return std::nullopt;
  return port;
}

bool isLocalRequest(std::string_view remoteAddress) {
  std::string host, port;
  if (!splitHostPort(remoteAddress, host, port)) return false;
  return host == "127.0.0.1" || host == "::1";
}

bool isLocalPage(const ServerRequest& request, int port) {
  if (!isLocalRequest(request.remoteAddress)) return false;
  const std::string portText = std::to_string(port);

  std::optional<std::string> hostPort = localAuthority(request.Header("Host"));
  // A Host without a port is let through, but one that names a port must name ours.
  if (!hostPort || (!hostPort->empty() && *hostPort != portText)) return false;

  const std::string origin = request.Header("Origin");
  // Clients that are not browsers usually send no Origin, so its absence is not a refusal.
  if (origin.empty()) return true;
  // A query or fragment marker, even with nothing after it, is more than an
  // origin.
  if (origin.find_first_of("?#") != std::string::npos) return false;
  base::Result<base::URL> url = base::ParseURL(origin);
  if (!url.ok()) return false;
  if (url->scheme != "http" && url->scheme != "https") return false;
  if (url->has_user || !url->path.empty() || !url->query.empty() || url->has_fragment) {
    return false;
  }
  std::optional<std::string> originPort = localAuthority(url->host);
  if (!originPort) return false;
  std::string effectivePort = *originPort;
  if (effectivePort.empty()) effectivePort = url->scheme == "http" ? "80" : "443";
  return effectivePort == portText;
}

base::Error decodeRequest(const ServerRequest& request,
                          const std::function<void(json::ObjectReader&)>& read) {
  // The server's own flag is honoured as well as the size, since a body it cut short could look
  // small enough.
  if (request.bodyTooLarge || request.body.size() > kMaxRequestBodyBytes) {
    return base::Error::New("request body too large");
  }
  base::Result<json::Value> value = json::Parse(request.body);
  if (!value.ok()) return value.error();
  json::ObjectReader reader(*value);
  read(reader);
  return reader.error();
}

void writeJSON(ServerResponse& response, int status, const json::Value& body) {
  response.status = status;
  response.SetHeader("Content-Type", "application/json; charset=utf-8");
  // Answers can hold the PIN and the account token, which must not remain in a cache.
  response.SetHeader("Cache-Control", "no-store");
  response.body = json::Write(body);
  response.body.push_back('\n');
}

void fail(ServerResponse& response, int status, std::string_view message) {
  json::Value body = json::Value::object();
  body["error"] = std::string(message);
  writeJSON(response, status, body);
}

void addCORSHeaders(ServerResponse& response) {
  response.SetHeader("Access-Control-Allow-Origin", "*");
  response.SetHeader("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  response.SetHeader("Access-Control-Allow-Headers", "Content-Type, Authorization");
  response.SetHeader("Access-Control-Allow-Private-Network", "true");
  response.SetHeader("Access-Control-Max-Age", "600");
}

bool offerLimiter::allow(const std::string& source, Clock::time_point now) {
  std::lock_guard lock(mu);
  // Old entries are cleared only when the table is full. If none has expired, a new source is
  // refused while known ones go on being counted.
  if (rates.size() >= kMaxSources) {
    std::erase_if(rates, [&](const auto& entry) { return now - entry.second.start >= kWindow; });
  }
  auto it = rates.find(source);
  if (it == rates.end()) {
    if (rates.size() >= kMaxSources) return false;
    rates.emplace(source, offerRate{now, 1});
    return true;
  }
  offerRate& rate = it->second;
  // The window runs from a source's first counted offer. Refused tries neither raise the count nor
  // extend the window.
  if (now - rate.start < kWindow) {
    if (rate.attempts >= kAttemptsPerWindow) return false;
    ++rate.attempts;
  } else {
    rate = offerRate{now, 1};
  }
  return true;
}

bool pendingOfferSlots::tryTake() {
  int current = taken.load();
  while (current < kSlots) {
    // A failed exchange reloads current, so the bound is tested again and two callers cannot both
    // take the last slot.
    if (taken.compare_exchange_weak(current, current + 1)) return true;
  }
  return false;
}

// Must be called exactly once for each tryTake that returned true.
void pendingOfferSlots::release() { taken.fetch_sub(1); }

}  // namespace velto::discovery
