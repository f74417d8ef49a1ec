// The rules the local HTTP API applies before any route runs: who counts as
// a local page, how request bodies are decoded, how answers are written, and
// the two limits on offers (per-address rate, pending slots).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/net/http/server.h"

namespace velto::discovery {

inline constexpr size_t kMaxRequestBodyBytes = 65536;

// "host:port" or "[host]:port" split as the network layer writes addresses;
// false for anything else (no port, a bare IPv6 address, a stray bracket).
bool splitHostPort(std::string_view address, std::string& host, std::string& port);

// The port text of a Host-style authority naming this machine (127.0.0.1,
// ::1, [::1] or localhost in any case, with an optional port 1-65535); ""
// when no port is written; nothing when the authority is not local.
std::optional<std::string> localAuthority(std::string_view authority);

// The connection comes from 127.0.0.1 or ::1.
bool isLocalRequest(std::string_view remoteAddress);

// The request comes from this machine, names this machine and this port in
// its Host header, and was sent by no page or by a page of this machine and
// this port. Anything else may be a web page trying to reach the local API
// through the user's browser.
bool isLocalPage(const net::http::ServerRequest& request, int port);

// Reads the body as exactly one JSON value (white space may follow) of at
// most kMaxRequestBodyBytes, and gives it to read, which binds the fields.
base::Error decodeRequest(const net::http::ServerRequest& request,
                          const std::function<void(base::json::ObjectReader&)>& read);

// The body as one JSON value and a newline, with the API's content headers.
void writeJSON(net::http::ServerResponse& response, int status, const base::json::Value& body);
// {"error": message}.
void fail(net::http::ServerResponse& response, int status, std::string_view message);

// The headers every answer carries so that browsers may call the API.
void addCORSHeaders(net::http::ServerResponse& response);

// At most 60 offers per source address in a fixed 60-second window, and at
// most 1,024 sources tracked at a time. Refused attempts do not count.
class offerLimiter {  // NOLINT(readability-identifier-naming)
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kAttemptsPerWindow = 60;
  static constexpr size_t kMaxSources = 1024;
  static constexpr std::chrono::seconds kWindow{60};

  bool allow(const std::string& source, Clock::time_point now);

 private:
  struct offerRate {  // NOLINT(readability-identifier-naming)
    Clock::time_point start;
    int attempts = 0;
  };

  std::mutex mu;
  std::unordered_map<std::string, offerRate> rates;
};

// A counting gate of 8 places, taken without waiting.
class pendingOfferSlots {  // NOLINT(readability-identifier-naming)
 public:
  static constexpr int kSlots = 8;

  bool tryTake();
  void release();

 private:
  std::atomic<int> taken{0};
};

}  // namespace velto::discovery
