/*
 * Keeps a callback supplied with the short-lived relay credential that the configured server hands
 * out over HTTP. The loop runs on the calling thread: it reads a config snapshot, announces a
 * changed host without a credential, fetches through fetchOnce and FetchRelayCredential, then
 * sleeps until the next fetch or address check. Its state is local, so it needs no lock of its
 * own. A failed fetch only picks the delay before the next attempt and is not reported to the
 * callback.
 */
#include "internal/discovery/account/relay_client.h"

#include <algorithm>

#include "internal/base/json.h"
#include "internal/base/url.h"
#include "internal/discovery/account/auth_client.h"

namespace velto::discovery {

namespace json = base::json;
using base::Error;

namespace {

// A credential is a user name and a base64 HMAC; anything much longer is
// not one.
constexpr size_t kMaxRelayAnswerBytes = 4096;

struct Attempt {
  std::optional<RelayCredential> credential;
  bool notOffered = false;  // the server answered that it hands out none
};

Attempt fetchOnce(const base::Context& ctx, const HTTPClient& http, const std::string& address) {
  Attempt attempt;
  base::Result<RelayCredential> fetched = FetchRelayCredential(ctx, http, address);
  if (fetched.ok()) {
    attempt.credential = std::move(*fetched);
  } else if (const APIError* refusal = fetched.error().Find<APIError>()) {
    // Only a 404 selects the long retry delay; another refusal, such as a 500, leaves the flag
    // false and gets the delay for failures.
    attempt.notOffered = refusal->StatusCode == 404;
  }
  return attempt;
}

}  // namespace

std::string RendezvousHostOf(std::string_view signalServer) {
  base::Result<base::URL> url = base::ParseURL(signalServer);
  return url.ok() ? url->Hostname() : std::string();
}

base::Result<RelayCredential> FetchRelayCredential(const base::Context& ctx, const HTTPClient& http,
                                                   std::string_view signalServer) {
  base::Result<std::string> url = SignalHTTPURL(signalServer, kRelayPath);
  if (!url.ok()) return url.error();
  HTTPRequest request;
  request.url = *url;
  request.headers.emplace_back("Accept", "application/json");
  base::Result<net::http::Response> response = http.Do(ctx, request);
  if (!response.ok()) return response.error();
  if (response->status != 200) {
    std::string text = "relay credential: server returned HTTP " + std::to_string(response->status);
    return Error::WithDetail(std::move(text), APIError{response->status, text});
  }
  // The HTTP client has its own limit on what it receives; this one keeps an oversized answer from
  // being parsed. 4096 bytes pass, 4097 do not.
  if (response->body.size() > kMaxRelayAnswerBytes) {
    return Error::New("relay credential: answer too large");
  }
  base::Result<json::Value> parsed = json::Parse(response->body);
  if (!parsed.ok()) return base::Errorf("relay credential: %w", parsed.error());
  if (!parsed->is_object()) return Error::New("relay credential: answer is not an object");
  RelayCredential made;
  int64_t ttl = 0;
  json::ObjectReader reader(*parsed);
  reader.Text("username", made.username).Text("credential", made.credential).Int64("ttl", ttl);
  if (Error err = reader.error()) return base::Errorf("relay credential: %w", err);
  if (made.username.empty() || made.credential.empty() || ttl <= 0) {
    return Error::New("relay credential: incomplete answer");
  }
  made.ttl = std::chrono::seconds(ttl);
  return made;
}

void RunRelayRefresher(const base::Context& ctx, std::shared_ptr<Config> config,
                       std::shared_ptr<const HTTPClient> http, ApplyRelay apply,
                       RelayRefresherTiming timing) {
  using Clock = std::chrono::steady_clock;
  std::string address;
  bool first = true;
  Clock::time_point nextFetch = Clock::now();
  while (!ctx.IsDone()) {
    std::string configured = config->Snapshot().signalServer;
    // The first pass must apply even when the configured address is empty and so equals the
    // initial value of address.
    if (first || configured != address) {
      // A credential belongs to the server that issued it: a new server
      // starts without one until it hands out its own.
      first = false;
      address = configured;
      apply(RendezvousHostOf(address), std::nullopt);
      nextFetch = Clock::now();
    }
    if (Clock::now() >= nextFetch) {
      Attempt attempt = fetchOnce(ctx, *http, address);
      // The fetch may have taken long enough for ctx to end, so look again before calling apply.
      if (ctx.IsDone()) return;
      if (attempt.credential) {
        // With the default timing a ttl of 600 s is refreshed after 300 s, while one of 90 s gives
        // 45 s and is raised to 60 s.
        std::chrono::seconds half = std::max(attempt.credential->ttl / 2, timing.shortestRefresh);
        apply(RendezvousHostOf(address), attempt.credential);
        nextFetch = Clock::now() + half;
      } else {
        nextFetch = Clock::now() +
                    (attempt.notOffered ? timing.retryWhenNotOffered : timing.retryAfterFailure);
      }
    }
    auto untilFetch =
        std::chrono::duration_cast<std::chrono::milliseconds>(nextFetch - Clock::now());
    // A wait of 3600 s is cut to addressCheck, so a new address is noticed meanwhile. The lower
    // bound keeps a remainder rounded to 0 ms, or a negative one, from making the loop spin;
    // addressCheck must not be below it.
    ctx.WaitFor(std::clamp(untilFetch, std::chrono::milliseconds(1), timing.addressCheck));
  }
}

}  // namespace velto::discovery
