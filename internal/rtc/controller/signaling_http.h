// The controller's half of the offer/answer exchange over HTTP: where the
// offer is posted (a host's local API or the rendezvous server's pairing
// endpoint), how the answer is read back, and how a refusal is reported.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/result.h"

namespace velto::rtc {

// Limits of the exchange: SDP texts both ways, and the response body.
inline constexpr size_t kMaxSDPBytes = 65536;
inline constexpr size_t kMaxSignalingResponseBytes = 131072;
inline constexpr std::chrono::seconds kSignalingRequestTimeout{40};

// The signaling endpoint (a host or the rendezvous server) refused the offer.
struct SignalingError {
  int Status = 0;       // the HTTP status code
  std::string Message;  // the response's "error", possibly empty

  // Message, or "signaling rejected connection (HTTP <status>)" without one.
  std::string Text() const;
};

// An error carrying the SignalingError, whose message is its Text.
base::Error MakeSignalingError(int status, std::string message);

// True when err is or wraps a SignalingError whose message, in lower case,
// says the PIN was wrong.
bool IsPINRejected(const base::Error& err);

// Address errors.
inline constexpr std::string_view kInvalidSignalingURL = "invalid signaling URL";
inline constexpr std::string_view kDirectURLScheme = "direct URL must use http:// or https://";
inline constexpr std::string_view kSignalURLScheme = "signal URL must use ws:// or wss://";

// Where a direct connection posts its offer: base/api/signal/offer. lan is
// set when the host is a private or loopback IP address literal.
struct DirectOfferURL {
  std::string url;
  bool lan = false;
};
base::Result<DirectOfferURL> directOfferURL(std::string_view address);

// Where a direct connection reads the host's information: base/api/info.
base::Result<std::string> directInfoURL(std::string_view address);

// The device ID a host's local API reports at /api/info (nine digits), or
// nothing when it reports none or cannot be asked within a few seconds.
std::optional<std::string> fetchHostDeviceID(const base::Context& ctx, std::string_view address);

// Signs an offer's request body for the host targetID with the controller's
// device key (docs/device-keys.md): adds "controllerDeviceId",
// "controllerPublicKey" and "controllerSignature" over sdp. Adds nothing
// without a target, an ID or a key, or when the key cannot sign.
void addOfferProof(base::json::Value& body, std::string_view targetID,
                   std::string_view controllerDeviceID, std::string_view keyPEM,
                   std::string_view sdp);

// Where a connection through the rendezvous server posts its offer: the
// signaling address mapped to HTTP, its "/ws" replaced by "/api/pair".
base::Result<std::string> pairURL(std::string_view signalingAddress);

// Posts the request body (an object to which "sdp" has been added) within
// kSignalingRequestTimeout of ctx and returns the answer's SDP, or the
// exchange's error.
base::Result<std::string> exchangeOffer(const base::Context& ctx, const std::string& url,
                                        const base::json::Value& body);

}  // namespace velto::rtc
