/*
 * Turns typed text into a target, picks the PIN for it, dials it and builds the record of the
 * connection. ParseConnectTarget decides between a device ID and an address, and that choice
 * steers both Dial and the mode in RecordedDevice. Dial tries a device ID on the LAN first and
 * falls through to the rendezvous server, while an address gets one direct attempt. Nothing here
 * keeps state between calls; errors travel back in the results.
 */
#include "internal/winui/connect_flow.h"

#include <algorithm>
#include <cctype>

#include "internal/base/address_group.h"
#include "internal/base/url.h"
#include "internal/rtc/controller/signaling_http.h"

namespace velto::winui {

namespace {

// True for empty text, so callers check the length as well. The plain range test accepts ASCII
// digits only, whatever the locale.
bool AllDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An IP address literal without a zone: only these get the default port
// before the scheme is added (a host name with a colon would be taken for
// a scheme otherwise).
bool IsIP(std::string_view text) {
  return text.find('%') == std::string_view::npos && !base::AddressGroup(text).empty();
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter: tolower is undefined for a negative char other than EOF, which a
           // non-ASCII byte can be.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

base::Result<std::string> normalizeDirectTarget(std::string_view text) {
  if (text.empty()) return base::Error::New(std::string(kEnterTarget));
  const base::Error invalid = base::Error::New(std::string(kInvalidDirectTarget));
  std::string written(text);
  if (written.find("://") == std::string::npos) {
    if (IsIP(written)) {
      if (written.find(':') != std::string::npos) written = "[" + written + "]";
      written += ":" + std::to_string(kDefaultAPIPort);
    }
    written = "http://" + written;
  }
  // The parser keeps no trace of an empty query: look for its mark first.
  if (written.find('?') != std::string::npos) return invalid;
  base::Result<base::URL> parsed = base::ParseURL(written);
  if (!parsed.ok()) return invalid;
  const base::URL& url = *parsed;
  if (!EqualFold(url.scheme, "http") && !EqualFold(url.scheme, "https")) return invalid;
  if (url.host.empty() || url.has_user || url.has_fragment) return invalid;
  if (!url.path.empty() && url.path != "/") return invalid;
  // A trailing colon announces a port but gives none, so it is refused instead of being filled
  // with the default.
  if (url.host.back() == ':') return invalid;
  const std::string hostname = url.Hostname();
  if (hostname.empty()) return invalid;
  // Brackets hold an IPv6 literal and nothing else (RFC 3986 IP-literal).
  const bool bracketed = url.host.front() == '[';
  // Refuses a mismatch either way: [host] has brackets but no colon, and a bare fe80::1 has colons
  // but no brackets.
  if (bracketed != (hostname.find(':') != std::string::npos)) return invalid;
  // IsIP turns down any text with a zone, so the part from the percent sign on is cut off first.
  // Without one, find gives npos and the whole name is checked.
  if (bracketed && !IsIP(hostname.substr(0, hostname.find('%')))) return invalid;
  std::string port = url.Port();
  if (!port.empty()) {
    // The length limit comes before stoi, which would throw on a number too large for int, such as
    // 99999999999.
    if (port.size() > 5 || !AllDigits(port)) return invalid;
    const int value = std::stoi(port);
    if (value < 1 || value > 65535) return invalid;
  }
  std::string host = url.host;
  if (port.empty()) {
    host = (hostname.find(':') != std::string::npos ? "[" + hostname + "]" : hostname) + ":" +
           std::to_string(kDefaultAPIPort);
  }
  return url.scheme + "://" + host;
}

base::Result<ConnectTarget> ParseConnectTarget(std::string_view text) {
  std::string spaceless;
  for (char c : text) {
    if (c != ' ') spaceless += c;
  }
  // Spaces are dropped only for this test: 123 456 789 is an ID, while anything else is parsed as
  // an address from the text as typed.
  if (spaceless.size() == 9 && AllDigits(spaceless)) return ConnectTarget{true, spaceless};
  base::Result<std::string> address = normalizeDirectTarget(text);
  if (!address.ok()) return address.error();
  return ConnectTarget{false, *address};
}

bool ValidPIN(std::string_view pin) { return pin.size() == 6 && AllDigits(pin); }

std::string AttemptPIN(const discovery::ConfigData& data, std::string_view typed,
                       std::string_view key) {
  if (!typed.empty()) return std::string(typed);
  if (!data.saveHistoryPIN) return "";
  auto saved = data.savedTargetPINs.find(std::string(key));
  return saved == data.savedTargetPINs.end() ? "" : saved->second;
}

discovery::SavedDevice RecordedDevice(const ConnectTarget& target,
                                      const protocol::HelloMessage& hello,
                                      std::string_view configuredUserID) {
  discovery::SavedDevice device;
  device.deviceId = hello.DeviceID.empty() ? target.address : hello.DeviceID;
  device.address = target.address;
  // A device ID found on the LAN is still recorded as reached by its ID, so
  // the next attempt looks for it again instead of dialling an old address.
  device.mode = std::string(target.deviceID ? discovery::kModeSignal : discovery::kModeDirect);
  // The empty check keeps two missing user IDs from counting as a match.
  device.sameAccount = !hello.UserID.empty() && hello.UserID == configuredUserID;
  return device;
}

DialOutcome Dial(Connector& connector, const base::Context& ctx, const DialRequest& request,
                 const std::function<void(const std::string& key)>& forgetPIN) {
  DialOutcome outcome;
  const ConnectTarget& target = request.target;
  // Only the answers of the host itself or of the rendezvous server say
  // anything about the PIN saved for this key.
  auto settle = [&](base::Result<std::shared_ptr<DialedSession>> result) {
    if (result.ok()) {
      outcome.session = std::move(result).value();
      return;
    }
    outcome.err = result.error();
    if (rtc::IsPINRejected(outcome.err) && forgetPIN) forgetPIN(request.key);
  };
  if (!target.deviceID) {
    settle(connector.ConnectDirect(ctx, target.address, request.pin, request.callbacks,
                                   request.identity));
    return outcome;
  }
  base::Error lanErr;
  // This machine's own ID skips the LAN lookup and goes straight to the rendezvous step.
  if (target.address != request.identity.deviceID) {
    if (std::optional<LANEndpoint> host = connector.FindLANHost(ctx, target.address, kLANLookup)) {
      const std::string address =
          "http://" +
          (host->address.find(':') != std::string::npos ? "[" + host->address + "]"
                                                        : host->address) +
          ":" + std::to_string(host->port);
      // Works on a copy, so the rendezvous attempt below still has its state callback if the LAN
      // attempt fails.
      rtc::ControllerCallbacks callbacks = request.callbacks;
      callbacks.OnStateChange = nullptr;
      base::Result<std::shared_ptr<DialedSession>> lan =
          connector.ConnectDirect(ctx, address, request.pin, callbacks, request.identity);
      if (lan.ok()) {
        outcome.session = std::move(lan).value();
        outcome.lan = true;
        return outcome;
      }
      // Kept without going through settle: a rejection on this path leaves the saved PIN alone,
      // and the rendezvous server may still connect.
      lanErr = lan.error();
    }
  }
  if (request.signalServer.empty()) {
    // An error from a LAN host that was found says more than the hint to set a server, so it takes
    // precedence.
    outcome.err = lanErr ? lanErr : base::Error::New(std::string(kNeedSignalServer));
    return outcome;
  }
  settle(connector.ConnectSignal(ctx, request.signalServer, target.address, request.pin,
                                 request.callbacks, request.identity));
  return outcome;
}

}  // namespace velto::winui
