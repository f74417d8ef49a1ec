/*
 * Asks a host's local HTTP API for its state and prints the answer for people or for scripts.
 * FetchHostState sends the request and hands status and body to ParseHostState, which either fills
 * a HostState or explains the refusal. The port is not part of the JSON: FetchHostState adds it
 * from the address it was given, and FormatHostStateText needs it for its command line.
 */
#include "tools/velto_probe/host_state.h"

#include <chrono>

#include "internal/base/json.h"
#include "internal/net/http/transfer.h"

namespace velto::probe {
namespace {

// The state is a few hundred bytes; anything far larger is not the API.
constexpr size_t kMaxStateBytes = 1 << 20;
constexpr std::chrono::seconds kRequestLimit{5};

// "host:port" and "[v6]:port" give their port; nothing else does.
std::string portOf(const std::string& hostPort) {
  size_t colon = hostPort.rfind(':');
  if (colon == std::string::npos || colon + 1 == hostPort.size()) return "";
  // In "[v6]" without a port the last colon lies inside the brackets, so a ']' after it means
  // there is no port.
  if (hostPort.find(']', colon) != std::string::npos) return "";
  return hostPort.substr(colon + 1);
}

}  // namespace

base::Result<HostState> ParseHostState(int status, std::string_view body) {
  base::Result<base::json::Value> value = base::json::Parse(body);
  // The body is parsed before the status is checked because a refusal may explain itself:
  // {"error":"denied"} gives "denied". With no such text, or a body that is not JSON, a 500 gives
  // "the local API answered HTTP 500".
  if (status != 200) {
    std::string text;
    if (value.ok() && value->is_object()) {
      base::json::ObjectReader(*value).Text("error", text);
    }
    if (text.empty()) text = "the local API answered HTTP " + std::to_string(status);
    return base::Error::New(text);
  }
  if (!value.ok()) return base::Errorf("local state: %w", value.error());
  if (!value->is_object()) return base::Error::New("local state: not a JSON object");
  HostState state;
  base::json::ObjectReader reader(*value);
  reader.Text("deviceId", state.deviceId)
      .Text("pin", state.pin)
      .List<std::string>("lanIps", state.lanIps,
                         [](const base::json::Value& item, std::string& out) -> base::Error {
                           if (!item.is_string()) {
                             return base::Error::New("lanIps holds a non-text item");
                           }
                           out = item.get<std::string>();
                           return base::Error();
                         });
  // The reader keeps its error through the chained calls, so one check after the last field is
  // enough.
  if (reader.error()) return base::Errorf("local state: %w", reader.error());
  // Device ID and PIN are required, while an empty address list is a valid state that both
  // formatters handle.
  if (state.deviceId.empty()) return base::Error::New("local state: no device ID");
  if (state.pin.empty()) return base::Error::New("local state: no PIN");
  return state;
}

base::Result<HostState> FetchHostState(const base::Context& ctx, const std::string& hostPort) {
  std::string port = portOf(hostPort);
  if (port.empty()) return base::Error::New("host address must be host:port");
  net::http::Request request;
  request.url = "http://" + hostPort + "/api/local/state";
  // The Host header names loopback with the given port, whatever host the URL goes to.
  request.headers = {{"Host", "127.0.0.1:" + port}};
  request.maxBody = kMaxStateBytes;
  request.timeout = kRequestLimit;
  base::Result<net::http::Response> response = net::http::Transfer(ctx, request);
  if (!response.ok()) return base::Errorf("local API: %w", response.error());
  base::Result<HostState> state = ParseHostState(response->status, response->body);
  if (state.ok()) state->port = port;
  return state;
}

std::string FormatHostStateText(const HostState& state) {
  std::string out = "Device ID:     " + state.deviceId + "\n";
  std::string joined;
  for (const std::string& ip : state.lanIps) joined += (joined.empty() ? "" : ", ") + ip;
  out += "LAN addresses: " + (joined.empty() ? std::string("none") : joined) + "\n";
  out += "Temporary PIN: " + state.pin + "\n";
  // front() needs at least one address, so the command line is built only in the other branch,
  // from the first one.
  if (state.lanIps.empty()) {
    out += "No LAN address: other machines cannot reach this host directly.\n";
  } else {
    out += "From another machine: velto_probe -target " + state.lanIps.front() + ":" + state.port +
           " -pin " + state.pin + "\n";
  }
  return out;
}

// One key=value per line, addresses joined by commas without spaces; with none, the last line is
// "lanIps=".
std::string FormatHostStateKeyValues(const HostState& state) {
  std::string ips;
  for (const std::string& ip : state.lanIps) ips += (ips.empty() ? "" : ",") + ip;
  return "deviceId=" + state.deviceId + "\npin=" + state.pin + "\nlanIps=" + ips + "\n";
}

}  // namespace velto::probe
