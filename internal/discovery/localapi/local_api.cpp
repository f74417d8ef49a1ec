/*
 * Answers the host's HTTP requests through one table that pairs a method and path with a handler,
 * after turning away outsiders from the local paths. A posted offer takes the longest road:
 * signalOffer counts it against its source, decodes it, asks the PIN guard for admission, checks
 * that the host is free, runs the authorizer, and only then lets acceptance pass it to the session
 * manager. Those steps run from cheap to costly, and their order decides what is counted and
 * logged. Handlers share one LocalAPI object, whose limiter, offer slots and PIN guard keep their
 * counts between requests.
 */
#include "internal/discovery/localapi/local_api.h"

#include <optional>
#include <utility>

#include "internal/base/address_group.h"
#include "internal/base/json_record.h"
#include "internal/base/log.h"
#include "internal/base/unicode_space.h"
#include "internal/base/version.h"
#include "internal/discovery/account/auth_client.h"
#include "internal/discovery/lan/lan_discovery.h"
#include "internal/discovery/localapi/local_api_rules.h"
#include "internal/net/http/peer_user.h"
#include "internal/protocol/compact_sdp.h"
#include "internal/protocol/device_id.h"
#include "internal/protocol/host_busy.h"
#include "internal/protocol/pin_hash.h"
#include "internal/protocol/presets.h"
#include "internal/protocol/signaling_messages.h"

namespace velto::discovery {

namespace json = base::json;
using base::Error;
using base::Result;
using net::http::ServerRequest;
using net::http::ServerResponse;

// The error is built on the first call and lives until the program ends, so the returned reference
// stays valid.
const Error& ErrHostUnavailable() {
  static const Error err = Error::New("host is unavailable");
  return err;
}

// The flag is turned round on the way: sameAccount false reaches the acceptor as external true. A
// null acceptor gives an error here, though acceptance answers 503 before it gets this far.
Result<std::string> acceptAuthorized(OfferAcceptor* acceptor, const std::string& sdp,
                                     bool sameAccount) {
  if (!acceptor) return ErrHostUnavailable();
  return acceptor->AcceptAuthorizedOffer(sdp, !sameAccount);
}

namespace {

constexpr std::string_view kInvalidJSON = "invalid JSON request";
constexpr std::string_view kOneOfSDPOrCode = "provide exactly one of sdp or code";
constexpr std::string_view kRateLimited = protocol::kSignalOfferRateLimited;
constexpr std::chrono::milliseconds kScanWindow{1200};

constexpr auto kHostMonitorFields = json::Fields(
    json::Member("index", &HostMonitor::Index), json::Member("name", &HostMonitor::Name),
    json::Member("left", &HostMonitor::Left), json::Member("top", &HostMonitor::Top),
    json::Member("width", &HostMonitor::Width), json::Member("height", &HostMonitor::Height),
    json::Member("primary", &HostMonitor::Primary));

// Without a session manager the result is an empty array rather than null, so "monitors" is a list
// in either case.
json::Value monitorsJSON(OfferAcceptor* peers) {
  json::Value list = json::Value::array();
  if (!peers) return list;
  for (const HostMonitor& monitor : peers->Monitors()) {
    list.push_back(json::WriteRecord(monitor, kHostMonitorFields));
  }
  return list;
}

// The "error" text of an answer written by fail.
std::string responseError(const ServerResponse& response) {
  // The audit line takes its reason from the body that fail has just written, so the two texts
  // agree. A body that is not JSON, or has no textual "error", gives the number instead, such as
  // "status 503".
  Result<json::Value> body = json::Parse(response.body);
  if (!body.ok() || !body->is_object()) return "status " + std::to_string(response.status);
  auto it = body->find("error");
  if (it == body->end() || !it->is_string()) return "status " + std::to_string(response.status);
  return it->get<std::string>();
}

json::Value textList(const std::vector<std::string>& items) {
  json::Value list = json::Value::array();
  for (const std::string& item : items) list.push_back(item);
  return list;
}

json::Value recentJSON(const std::vector<RecentConnection>& recent) {
  json::Value list = json::Value::array();
  for (const RecentConnection& entry : recent) list.push_back(WriteRecentConnection(entry));
  return list;
}

class LocalAPI {
 public:
  // Members are initialised in the order they are declared, not as listed here. The authorizer and
  // guard read opts, so opts must stay declared above them; options itself has been moved from by
  // then.
  LocalAPI(HTTPOptions options, std::string hostname)
      : opts(std::move(options)),
        hostname(std::move(hostname)),
        authorizer(opts.AccessAuthorizer ? opts.AccessAuthorizer
                                         : NewAccessAuthorizer(opts.Config)),
        guard(opts.Guard ? opts.Guard : std::make_shared<PINGuard>(opts.Config)) {}

  // The CORS headers go on last and on refusals too, as a browser page could not otherwise read
  // the error text. A preflight ends here with 204 and never reaches a route or its guard.
  void serve(const ServerRequest& request, ServerResponse& response) {
    response.status = 200;
    if (request.method == "OPTIONS") {
      response.status = 204;
      response.body.clear();
    } else {
      route(request, response);
    }
    addCORSHeaders(response);
  }

 private:
  // route acts on Local alone. The RateLimit entry is enforced inside signalOffer, which needs the
  // split address for its audit line as well.
  enum class Guard { None, Local, RateLimit };
  using Route = void (LocalAPI::*)(const ServerRequest&, ServerResponse&);
  struct RouteEntry {
    std::string_view method;
    std::string_view path;
    Guard guard;
    Route run;
  };

  void route(const ServerRequest& request, ServerResponse& response) {
    static const RouteEntry routes[] = {
        {"GET", "/api/info", Guard::None, &LocalAPI::info},
        {"GET", "/api/local/state", Guard::Local, &LocalAPI::state},
        {"POST", "/api/local/theme", Guard::Local, &LocalAPI::theme},
        {"POST", "/api/local/account", Guard::Local, &LocalAPI::account},
        {"GET", "/api/local/scan", Guard::Local, &LocalAPI::scan},
        {"POST", "/api/local/pin", Guard::Local, &LocalAPI::pin},
        {"POST", "/api/local/signal-config", Guard::Local, &LocalAPI::signalConfig},
        {"GET", "/api/local/recent", Guard::Local, &LocalAPI::recentList},
        {"POST", "/api/local/recent", Guard::Local, &LocalAPI::recentSave},
        {"POST", "/api/local/offline-offer", Guard::Local, &LocalAPI::offlineOffer},
        {"POST", "/api/local/offline-answer", Guard::Local, &LocalAPI::offlineAnswer},
        {"POST", "/api/signal/offer", Guard::RateLimit, &LocalAPI::signalOffer},
    };

    // Paths outside /api/ go to the UI handler with no guard at all, so anything private has to
    // stay under /api/local/.
    if (!request.path.starts_with("/api/")) {
      if (opts.UI) {
        opts.UI(request, response);
        return;
      }
      response.status = 404;
      response.SetHeader("Content-Type", "text/plain; charset=utf-8");
      response.SetHeader("X-Content-Type-Options", "nosniff");
      response.body = "404 page not found\n";
      return;
    }
    // HEAD is looked up as GET and runs the same handler, body included.
    const std::string_view method =
        request.method == "HEAD" ? std::string_view("GET") : std::string_view(request.method);
    for (const RouteEntry& entry : routes) {
      // Path and method must both match exactly. A known path with the wrong method, such as GET
      // on /api/signal/offer, therefore ends as 404 "unknown endpoint", not 405.
      if (entry.path != request.path || entry.method != method) continue;
      // Any user of this machine can reach its loopback address; what is
      // under /api/local/ (the PIN, the account token, the server address)
      // is for the desktop user this program runs as.
      if (entry.guard == Guard::Local &&
          (!isLocalPage(request, port()) || !sameUser(request.remoteAddress))) {
        fail(response, 403, "local API requires a localhost request and local page origin");
        return;
      }
      (this->*entry.run)(request, response);
      return;
    }
    fail(response, 404, "unknown endpoint");
  }

  // This has to be the port really listened on: isLocalPage compares the Host and Origin headers
  // with it, and a different number would refuse the local page with 403.
  int port() const { return opts.Port; }

  bool sameUser(const std::string& remoteAddress) const {
    if (opts.SameUser) return opts.SameUser(remoteAddress);
    return net::http::PeerIsSameUser(remoteAddress, static_cast<uint16_t>(port()));
  }

  std::vector<std::string> lanIPs() const {
    return opts.LANAddresses ? opts.LANAddresses() : LANIPs();
  }

  void info(const ServerRequest&, ServerResponse& response) {
    // This answer goes to whoever can reach the port, so the token, PIN, user name and recent
    // connections held in the configuration must not be added to it.
    ConfigData config = opts.Config->Snapshot();
    json::Value body = json::Value::object();
    body["connectedClients"] = opts.Peers ? opts.Peers->ConnectedClients() : 0;
    body["deviceId"] = config.deviceId;
    body["hostname"] = hostname;
    body["lanIps"] = textList(lanIPs());
    body["monitors"] = monitorsJSON(opts.Peers.get());
    body["presets"] = protocol::PresetsJSON();
    body["signalServer"] = config.signalServer;
    body["signalingPort"] = port();
    body["version"] = kVersion;
    writeJSON(response, 200, body);
  }

  void state(const ServerRequest&, ServerResponse& response) {
    ConfigData config = opts.Config->Snapshot();
    json::Value body = json::Value::object();
    body["authToken"] = config.authToken;
    body["deviceId"] = config.deviceId;
    body["lanIps"] = textList(lanIPs());
    body["monitors"] = monitorsJSON(opts.Peers.get());
    // The PIN is read apart from the snapshot above, so a change between the two calls can show
    // here before it shows in the other fields.
    body["pin"] = opts.Config->PIN();
    body["pinLockedUntil"] = everyoneLockedUntilUnixMillis();
    body["recentConnections"] = recentJSON(config.recentConnections);
    body["signalConnected"] = opts.SignalConnected ? opts.SignalConnected() : false;
    body["signalServer"] = config.signalServer;
    body["signalingPort"] = port();
    body["theme"] = config.theme;
    body["userId"] = config.userId;
    body["username"] = config.username;
    body["version"] = kVersion;
    body["wechatBound"] = config.wechatBound;
    writeJSON(response, 200, body);
  }

  // Decodes the body with read; on failure answers 400 with message.
  bool decode(const ServerRequest& request, ServerResponse& response,
              const std::function<void(json::ObjectReader&)>& read,
              std::string_view message = kInvalidJSON) {
    // The precise cause is dropped: an oversized body and a member of the wrong type both answer
    // 400 with the same message. A caller must return at once on false, because the response is
    // already written.
    if (Error err = decodeRequest(request, read)) {
      fail(response, 400, message);
      return false;
    }
    return true;
  }

  void theme(const ServerRequest& request, ServerResponse& response) {
    std::string theme;
    if (!decode(request, response, [&](json::ObjectReader& r) { r.Text("theme", theme); })) return;
    if (Error err = opts.Config->SetTheme(theme)) return fail(response, 400, err.Message());
    writeJSON(response, 200, json::Value{{"theme", theme}});
  }

  void account(const ServerRequest& request, ServerResponse& response) {
    std::string token;
    if (!decode(request, response, [&](json::ObjectReader& r) { r.Text("token", token); })) return;
    // The injected importer replaces the client entirely. Both get the request's context along
    // with the token.
    Error err = opts.ImportAccount
                    ? opts.ImportAccount(request.context, token)
                    : NewAuthClient(opts.Config).ImportAccount(request.context, token);
    if (err) return fail(response, 400, err.Message());
    writeJSON(response, 200, json::Value{{"ok", true}});
  }

  void scan(const ServerRequest&, ServerResponse& response) {
    // The cause of a failed scan is not passed on; the page sees 503. A scan that finds no host is
    // a success with an empty list.
    Result<std::vector<LANHost>> hosts = opts.Scan ? opts.Scan(kScanWindow) : ScanLAN(kScanWindow);
    if (!hosts.ok()) return fail(response, 503, "LAN discovery is unavailable");
    json::Value list = json::Value::array();
    for (const LANHost& host : *hosts) list.push_back(WriteLANHost(host));
    writeJSON(response, 200, json::Value{{"hosts", std::move(list)}});
  }

  void pin(const ServerRequest& request, ServerResponse& response) {
    std::string pin;
    bool random = false;
    if (!decode(request, response,
                [&](json::ObjectReader& r) { r.Text("pin", pin).Bool("random", random); })) {
      return;
    }
    // Asking for a random PIN while also naming one is contradictory and changes nothing. With
    // random false the text goes to SetPIN as it came, and SetPIN's error decides whether it is
    // refused.
    if (random && !pin.empty()) return fail(response, 400, "choose pin or random");
    Error err = random ? opts.Config->RefreshPIN().error() : opts.Config->SetPIN(pin);
    if (err) return fail(response, 400, err.Message());
    // The PIN is read back from the store, which is how a randomly made one reaches the page.
    writeJSON(response, 200, json::Value{{"pin", opts.Config->PIN()}});
  }

  void signalConfig(const ServerRequest& request, ServerResponse& response) {
    std::string address;
    if (!decode(request, response,
                [&](json::ObjectReader& r) { r.Text("signalServer", address); })) {
      return;
    }
    if (Error err = opts.Config->SetSignalServer(address)) {
      return fail(response, 400, err.Message());
    }
    writeJSON(response, 200, json::Value{{"signalServer", address}});
  }

  void recentList(const ServerRequest&, ServerResponse& response) {
    json::Value body = json::Value::object();
    body["recentConnections"] = recentJSON(opts.Config->Snapshot().recentConnections);
    writeJSON(response, 200, body);
  }

  void recentSave(const ServerRequest& request, ServerResponse& response) {
    RecentConnection recent;
    // Two request shapes are accepted: the fields at the top level, or a whole record under
    // "connection". The nested record stays unset until that member has been read without error.
    std::optional<RecentConnection> nested;
    bool remove = false;
    std::string action;
    bool decoded = decode(request, response, [&](json::ObjectReader& r) {
      r.Text("id", recent.id)
          .Text("name", recent.name)
          .Text("address", recent.address)
          .Text("mode", recent.mode)
          .Int64("lastUsed", recent.lastUsed)
          .Bool("remove", remove)
          .Text("action", action)
          .Custom("connection", [&](const json::Value& member) -> Error {
            // A null "connection" counts as absent, so the top-level fields are used.
            if (member.is_null()) {
              nested.reset();
              return Error();
            }
            if (!member.is_object()) {
              return json::ObjectReader::TypeError(member, "connection", "object");
            }
            RecentConnection inner;
            if (Error err = ReadRecentConnection(member, inner)) return err;
            nested = std::move(inner);
            return Error();
          });
    });
    if (!decoded) return;
    // The nested record replaces the top-level one as a whole; fields are not merged. With "name"
    // outside and "connection" lacking one, the outer name is lost.
    if (nested) recent = std::move(*nested);
    // The action can only switch removal on. A request with "remove": true and some other action
    // still removes.
    if (action == "remove") remove = true;
    if (Error err = opts.Config->SaveRecent(remove, recent)) {
      return fail(response, 400, err.Message());
    }
    // The reply is the list as it stands after the save, taken from a fresh snapshot.
    recentList(request, response);
  }

  // Takes the offer to the session manager under the pending-offer gate.
  // Writes the refusal itself and returns nothing when there is no answer;
  // returns nothing and writes nothing (status 0) when the client has gone.
  std::optional<std::string> acceptance(const ServerRequest& request, ServerResponse& response,
                                        const std::string& sdp) {
    // An empty offer is refused before a slot is taken, so it cannot crowd out real ones.
    if (base::TrimSpace(sdp).empty()) {
      fail(response, 400, "sdp is required");
      return std::nullopt;
    }
    if (!slots.tryTake()) {
      fail(response, 429, "too many pending offers");
      return std::nullopt;
    }
    // The slot is given back on each return below, and stays held while the acceptor works. This
    // object may exist only after tryTake has succeeded; otherwise release would lower a count
    // that was never raised.
    struct SlotRelease {
      pendingOfferSlots& slots;
      ~SlotRelease() { slots.release(); }
    } releaseOnReturn{slots};

    if (!opts.Peers) {
      fail(response, 503, "host is unavailable");
      return std::nullopt;
    }
    // The client may have left while earlier steps ran, so this is asked just before a session
    // would be started for nobody. Status 0 also tells signalOffer to write no audit line.
    if (request.context.IsDone()) {
      response.status = 0;
      return std::nullopt;
    }
    // An HTTP offer never counts as coming from the same account.
    Result<std::string> answer = acceptAuthorized(opts.Peers.get(), sdp, false);
    if (answer.ok()) return std::move(*answer);
    // The host can become busy after signalOffer has asked Busy, so the acceptor's own refusal is
    // still mapped to 409. Other causes are hidden behind one fixed text.
    if (answer.error().Is(protocol::ErrHostBusy())) {
      fail(response, 409, answer.error().Message());
    } else {
      fail(response, 400, "offer could not be accepted");
    }
    return std::nullopt;
  }

  // With a code this accepts an offer and returns the answer; with an sdp it merely packs that
  // text into a code. No PIN is asked for and the limiter is not consulted, so the route's Local
  // guard is what stands before acceptance.
  void offlineOffer(const ServerRequest& request, ServerResponse& response) {
    std::string sdp, code;
    if (!decode(
            request, response,
            [&](json::ObjectReader& r) { r.Text("sdp", sdp).Text("code", code); },
            kOneOfSDPOrCode)) {
      return;
    }
    const bool withCode = !base::TrimSpace(code).empty();
    // Exactly one must be filled. Both given compares false with true and neither given compares
    // true with false, so each is refused; one alone gives equal values and passes. Blanks count
    // as empty.
    if (base::TrimSpace(sdp).empty() != withCode) return fail(response, 400, kOneOfSDPOrCode);
    if (withCode) {
      Result<std::string> offer = protocol::DecodeCompactSDP(code);
      if (!offer.ok()) return fail(response, 400, "invalid compact offer");
      std::optional<std::string> answer = acceptance(request, response, *offer);
      if (!answer) return;
      // From here sdp holds the host's answer instead of the request's text, and the encoding
      // below serves both cases.
      sdp = std::move(*answer);
    }
    Result<std::string> encoded = protocol::EncodeCompactSDP(sdp);
    if (!encoded.ok()) return fail(response, 400, "SDP cannot be encoded");
    json::Value body = json::Value::object();
    body["code"] = *encoded;
    body["sdp"] = sdp;
    writeJSON(response, 200, body);
  }

  void offlineAnswer(const ServerRequest& request, ServerResponse& response) {
    std::string code;
    if (!decode(request, response, [&](json::ObjectReader& r) { r.Text("code", code); })) return;
    Result<std::string> sdp = protocol::DecodeCompactSDP(code);
    if (!sdp.ok()) return fail(response, 400, "invalid compact answer");
    writeJSON(response, 200, json::Value{{"sdp", *sdp}});
  }

  void signalOffer(const ServerRequest& request, ServerResponse& response) {
    std::string host, remotePort;
    // An address that cannot be split or read is refused: it cannot be
    // counted against anyone.
    const std::string source = splitHostPort(request.remoteAddress, host, remotePort)
                                   ? base::AddressGroup(host)
                                   : std::string();
    // Counting comes before decoding, so malformed requests use up the allowance too. An empty
    // source is refused without touching the limiter.
    if (source.empty() || !limiter.allow(source, now())) {
      refuseOffer(host, "offer rate limit exceeded");
      return fail(response, 429, kRateLimited);
    }
    IncomingOffer offer;
    std::string pin;
    if (!decode(request, response, [&](json::ObjectReader& r) {
          r.Text("pin", pin)
              .Text("sdp", offer.SDP)
              .Text("controllerDeviceId", offer.ControllerDeviceID)
              .Text("controllerPublicKey", offer.ControllerPublicKey)
              .Text("controllerSignature", offer.ControllerSignature);
        })) {
      refuseOffer(host, kInvalidJSON);
      return;
    }
    // The offer carries just the hash onward; the PIN as typed stays in this function.
    offer.PINHash = protocol::HashPIN(pin);
    // Only a device ID goes as far as the local user's question; anything
    // else is dropped with the proof that names it.
    if (!protocol::IsDeviceID(offer.ControllerDeviceID)) {
      offer.ControllerDeviceID.clear();
      offer.ControllerPublicKey.clear();
      offer.ControllerSignature.clear();
    }
    // The guard sees the offer after the hash is set and a malformed identity is cleared, so both
    // steps must stay above this call.
    PINGuard::Admission admission = guard->Admit(source, offer);
    // A lockout gives the client the same 429 text as the rate limit. Which of the two lockouts it
    // was appears in the audit line alone.
    if (!admission.attempt) {
      refuseOffer(host, admission.refusal == PINGuard::Refusal::EveryoneLockedOut
                            ? "PIN checks are locked for everyone"
                            : "PIN checks are locked for this source");
      return fail(response, 429, kRateLimited);
    }
    // No server stands behind an offer from the LAN: only this host's
    // memory of the controller's key can vouch for its device ID.
    offer.ControllerVerified = admission.vouched;
    // Busy is asked before the authorizer, so an offer that could not be served anyway does not
    // get as far as the access check.
    if (opts.Peers && opts.Peers->Busy()) {
      refuseOffer(host, "host is busy");
      return fail(response, 409, protocol::ErrHostBusy().Message());
    }
    if (Error err = authorizer(request.context, offer)) {
      // Only a wrong PIN is reported as a failed attempt. A refusal for another reason, or a busy
      // host, reports neither failure nor success to the guard.
      if (err.Is(ErrWrongPIN())) admission.attempt->Failed();
      refuseOffer(host, err.Message());
      return fail(response, 403, err.Message());
    }
    // Success is recorded once access is granted, before acceptance, so an offer that then fails
    // for a bad SDP or a full gate is not taken for a wrong PIN.
    admission.attempt->Succeeded();
    std::optional<std::string> answer = acceptance(request, response, offer.SDP);
    if (!answer) {
      if (response.status != 0) refuseOffer(host, "not accepted: " + responseError(response));
      return;
    }
    writeJSON(response, 200, json::Value{{"sdp", *answer}});
  }

  // The audit line of an offer refused from address, never with its PIN.
  void refuseOffer(std::string_view address, std::string_view reason) {
    audit.Write("offer from " + std::string(address.empty() ? "an unknown address" : address) +
                " refused: " + std::string(reason));
  }

  // The end of a lockout of every source as Unix milliseconds; 0 when none
  // is under way.
  int64_t everyoneLockedUntilUnixMillis() const {
    // The guard gives time left, not a moment, so it is added to the wall clock. With 30 seconds
    // left at 1,000,000 ms the result is 1,030,000. It is worked out anew on each call and may
    // differ slightly between two.
    std::optional<PINGuard::Clock::duration> left = guard->EveryoneLockedFor();
    if (!left) return 0;
    const auto wall = std::chrono::system_clock::now() +
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(*left);
    return std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count();
  }

  std::chrono::steady_clock::time_point now() const {
    // A steady clock keeps the limiter's windows right when the system time is changed.
    return opts.Now ? opts.Now() : std::chrono::steady_clock::now();
  }

  const HTTPOptions opts;
  const std::string hostname;
  const AccessAuthorizer authorizer;
  const std::shared_ptr<PINGuard> guard;
  // Requests change the limiter and the slots; the limiter locks itself and the slots count
  // atomically, so handlers take no lock of their own.
  offerLimiter limiter;
  pendingOfferSlots slots;
  base::ThrottledLog audit;
};

}  // namespace

Result<net::http::Handler> NewHandler(HTTPOptions options) {
  if (!options.Config) return Error::New("local API needs a configuration store");
  if (options.Port == 0) options.Port = kDefaultHTTPPort;
  // The name is settled before options is moved into the object below, and is not looked up again
  // for later requests.
  std::string hostname = options.Hostname.empty() ? HostName() : options.Hostname;
  auto api = std::make_shared<LocalAPI>(std::move(options), std::move(hostname));
  // The closure shares ownership of the object, so it lives as long as a copy of the handler does,
  // and copies use the same limiter and slots.
  return net::http::Handler([api](const ServerRequest& request, ServerResponse& response) {
    api->serve(request, response);
  });
}

}  // namespace velto::discovery
