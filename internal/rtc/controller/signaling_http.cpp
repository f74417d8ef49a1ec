/*
 * Builds the HTTP endpoints of the offer/answer exchange from user-supplied addresses, optionally
 * signs the offer, posts it and interprets the reply. The address functions share controllerURL,
 * which validates the address and leaves its path unescaped, and writeURL, which escapes the path
 * again after the endpoint has been appended. exchangeOffer separates transport failures from
 * refusals by the endpoint: a refusal carries a SignalingError, which IsPINRejected later looks
 * for. A proof, where wanted, has to be added to the body before exchangeOffer serializes it.
 */
#include "internal/rtc/controller/signaling_http.h"

#include <algorithm>
#include <cctype>

#include "internal/base/ed25519.h"
#include "internal/base/url.h"
#include "internal/protocol/device_id.h"
#include "internal/protocol/device_proof.h"
#include "internal/rtc/controller/http_post.h"
#include "internal/rtc/transport/ip_address.h"

namespace velto::rtc {

namespace {

// The host's information is small; a host that takes longer than this to
// give it is offered to without a proof rather than waited for.
constexpr size_t kMaxHostInfoBytes = 65536;
constexpr std::chrono::milliseconds kHostInfoTimeout{3000};

// The result is a view into text, so it must not outlive the caller's buffer.
std::string_view trimSpace(std::string_view text) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The plain form of an escaped path; false on a broken escape.
bool unescapePath(std::string_view escaped, std::string& plain) {
  plain.clear();
  for (size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] != '%') {
      plain += escaped[i];
      continue;
    }
    // Two characters must follow the percent sign: "%41" passes with i = 0 and size 3, while "%4"
    // is refused.
    if (i + 2 >= escaped.size()) return false;
    int hi = hexValue(escaped[i + 1]), lo = hexValue(escaped[i + 2]);
    if (hi < 0 || lo < 0) return false;
    // "%41" gives 4 * 16 + 1 = 65, the letter A.
    plain += static_cast<char>(hi * 16 + lo);
    // Skips the two digits; the loop's own increment then moves past the last of them.
    i += 2;
  }
  return true;
}

// Escapes a plain path the way it is written on the request line: letters,
// digits, "-_.~" and the reserved characters a path may hold stay as they
// are; everything else becomes %XX. Re-encoding from the plain form means an
// address's own escapes never reach the host in a form it did not expect.
std::string escapePath(std::string_view plain) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : plain) {
    // isalnum is undefined for negative values, which a plain char above 0x7f may have.
    auto c = static_cast<unsigned char>(ch);
    bool keep =
        std::isalnum(c) || std::string_view("-_.~$&+,/:;=@").find(ch) != std::string_view::npos;
    // isalnum depends on the locale and could accept high bytes; this makes every byte of a
    // non-ASCII UTF-8 character an escape.
    if (c >= 0x80) keep = false;
    if (keep) {
      out += ch;
    } else {
      out += '%';
      // High half first: a space, 0x20, becomes "%20".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

enum class AddressKind { Direct, Signal };

// The address checked and mapped to HTTP, with its path in plain form.
base::Result<base::URL> controllerURL(std::string_view address, AddressKind kind) {
  base::Result<base::URL> parsed = base::ParseURL(trimSpace(address));
  if (!parsed.ok()) return base::MakeError(std::string(kInvalidSignalingURL));
  base::URL url = std::move(parsed).value();
  // User info and fragments are refused for both kinds of address, before the scheme is looked at,
  // so an address with both faults reports the general error.
  if (url.Hostname().empty() || url.has_user || url.has_fragment) {
    return base::MakeError(std::string(kInvalidSignalingURL));
  }
  if (kind == AddressKind::Direct) {
    // A direct address may not have a query, whereas a signaling address keeps its query through
    // to the pairing URL.
    if (!url.query.empty()) return base::MakeError(std::string(kInvalidSignalingURL));
    if (url.scheme != "http" && url.scheme != "https") {
      return base::MakeError(std::string(kDirectURLScheme));
    }
  } else if (url.scheme == "ws") {
    url.scheme = "http";
  } else if (url.scheme == "wss") {
    url.scheme = "https";
  } else {
    return base::MakeError(std::string(kSignalURLScheme));
  }
  std::string plain;
  // From here on url.path is plain text and must leave through writeURL. A broken escape such as
  // "%zz" refuses the address.
  if (!unescapePath(url.path, plain)) return base::MakeError(std::string(kInvalidSignalingURL));
  url.path = std::move(plain);
  return url;
}

std::string_view trimTrailingSlashes(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

// Expects a plain path. One that is still escaped would be escaped twice, "%20" turning into
// "%2520". The query is copied as it stands.
std::string writeURL(const base::URL& url) {
  std::string out = url.scheme + "://" + url.host + escapePath(url.path);
  if (!url.query.empty()) out += "?" + url.query;
  return out;
}

bool privateOrLoopback(const IPAddress& ip) {
  const auto& b = ip.bytes;
  // An IPv4-mapped address, ::ffff:a.b.c.d, has ten zero bytes and two 0xff bytes, with the IPv4
  // address in bytes 12 to 15. It is judged by the IPv4 ranges.
  bool mapped = ip.v6 && std::all_of(b.begin(), b.begin() + 10, [](uint8_t x) { return x == 0; }) &&
                b[10] == 0xff && b[11] == 0xff;
  if (!ip.v6 || mapped) {
    const uint8_t* v4 = mapped ? &b[12] : &b[0];
    // The mask selects 172.16 to 172.31: 31 & 0xf0 is 16, but 32 & 0xf0 is 32.
    return v4[0] == 127 || v4[0] == 10 || (v4[0] == 172 && (v4[1] & 0xf0) == 16) ||
           (v4[0] == 192 && v4[1] == 168);
  }
  bool loopback =
      std::all_of(b.begin(), b.begin() + 15, [](uint8_t x) { return x == 0; }) && b[15] == 1;
  // Clearing the lowest bit lets both 0xfc and 0xfd match.
  return loopback || (b[0] & 0xfe) == 0xfc;  // ::1 or fc00::/7
}

struct SignalingResponse {
  std::string sdp;
  std::string error;
};

// A member that is absent is no error and leaves its field empty, so callers must check sdp
// themselves.
base::Error decodeResponse(std::string_view body, SignalingResponse& out) {
  base::Result<base::json::Value> value = base::json::Parse(body);
  if (!value.ok()) return value.error();
  base::json::ObjectReader reader(*value);
  reader.Text("sdp", out.sdp).Text("error", out.error);
  return reader.error();
}

}  // namespace

std::string SignalingError::Text() const {
  if (!Message.empty()) return Message;
  return "signaling rejected connection (HTTP " + std::to_string(Status) + ")";
}

base::Error MakeSignalingError(int status, std::string message) {
  SignalingError detail{status, std::move(message)};
  // The text is taken while detail still holds the message, before detail is moved into the error.
  std::string text = detail.Text();
  return base::Error::WithDetail(std::move(text), std::move(detail));
}

// Searches the message of the attached SignalingError, not the error's own text, so a transport
// error that happens to contain "invalid pin" does not count.
bool IsPINRejected(const base::Error& err) {
  const SignalingError* rejected = err.Find<SignalingError>();
  if (!rejected) return false;
  std::string lower = rejected->Message;
  // The cast matters because tolower is undefined for negative values, which the bytes of the
  // Chinese message can be where char is signed.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view needle : {"连接密码错误", "invalid pin", "incorrect pin", "pin mismatch"}) {
    if (lower.find(needle) != std::string::npos) return true;
  }
  return false;
}

base::Result<DirectOfferURL> directOfferURL(std::string_view address) {
  base::Result<base::URL> url = controllerURL(address, AddressKind::Direct);
  if (!url.ok()) return url.error();
  url->path = std::string(trimTrailingSlashes(url->path)) + "/api/signal/offer";
  std::optional<IPAddress> ip = ParseIPAddress(url->Hostname());
  return DirectOfferURL{writeURL(*url), ip && privateOrLoopback(*ip)};
}

base::Result<std::string> directInfoURL(std::string_view address) {
  base::Result<base::URL> url = controllerURL(address, AddressKind::Direct);
  if (!url.ok()) return url.error();
  url->path = std::string(trimTrailingSlashes(url->path)) + "/api/info";
  return writeURL(*url);
}

// Each failure along the way, from a bad address to a malformed ID, ends in the same empty result,
// so a caller cannot tell them apart and simply goes on without an ID.
std::optional<std::string> fetchHostDeviceID(const base::Context& ctx, std::string_view address) {
  base::Result<std::string> url = directInfoURL(address);
  if (!url.ok()) return std::nullopt;
  net::http::Request request;
  request.url = *url;
  request.maxBody = kMaxHostInfoBytes;
  request.timeout = kHostInfoTimeout;
  request.connectTimeout = kHostInfoTimeout;
  base::Result<net::http::Response> response = net::http::Transfer(ctx, request);
  if (!response.ok() || response->status != 200) return std::nullopt;
  base::Result<base::json::Value> info = base::json::Parse(response->body);
  if (!info.ok()) return std::nullopt;
  std::string deviceID;
  base::json::ObjectReader reader(*info);
  reader.Text("deviceId", deviceID);
  if (reader.error() || !protocol::IsDeviceID(deviceID)) return std::nullopt;
  return deviceID;
}

// The signature covers the sdp argument, not a "sdp" member of body, so both must be the same text
// for the proof to fit the offer.
void addOfferProof(base::json::Value& body, std::string_view targetID,
                   std::string_view controllerDeviceID, std::string_view keyPEM,
                   std::string_view sdp) {
  if (targetID.empty() || controllerDeviceID.empty() || keyPEM.empty()) return;
  base::Result<std::string> publicKey = base::ed25519::PublicKeyOf(keyPEM);
  if (!publicKey.ok()) return;
  base::Result<std::string> signature =
      base::ed25519::Sign(keyPEM, protocol::PairProofText(targetID, controllerDeviceID, sdp));
  if (!signature.ok()) return;
  // The fields are written after both key operations have succeeded, so body never holds part of a
  // proof.
  body["controllerDeviceId"] = std::string(controllerDeviceID);
  body["controllerPublicKey"] = *publicKey;
  body["controllerSignature"] = *signature;
}

base::Result<std::string> pairURL(std::string_view signalingAddress) {
  base::Result<base::URL> url = controllerURL(signalingAddress, AddressKind::Signal);
  if (!url.ok()) return url.error();
  std::string_view path = trimTrailingSlashes(url->path);
  // The slash is part of the match, so "/wsx" keeps its name. Trailing slashes are already gone,
  // which lets "/ws/" match too.
  if (path.size() >= 3 && path.substr(path.size() - 3) == "/ws") path.remove_suffix(3);
  url->path = std::string(path) + "/api/pair";
  return writeURL(*url);
}

base::Result<std::string> exchangeOffer(const base::Context& ctx, const std::string& url,
                                        const base::json::Value& body) {
  // A deadline or cancellation of ctx that comes before the 40 seconds still ends the request.
  auto [requestCtx, cancel] = base::WithTimeout(ctx, kSignalingRequestTimeout);
  base::Result<net::http::Response> response =
      postJSON(requestCtx, url, base::json::Write(body), kMaxSignalingResponseBytes);
  cancel();
  if (!response.ok()) {
    // Tested before the status, because an oversized body yields no response at all: even a 403 is
    // then reported as a size error and not as a refusal.
    if (response.error() == ErrResponseBodyTooLarge()) {
      return base::MakeError("signaling response exceeds payload limit");
    }
    // Wrapping with %w keeps the cause recognizable, so a caller can still test for a cancelled or
    // expired context.
    return base::Errorf("signaling request: %w", response.error());
  }

  SignalingResponse answer;
  // Redirects are not followed, so a 302 ends here as a refusal.
  if (response->status < 200 || response->status > 299) {
    // The refusal's reason is optional; a body that is not the expected
    // object still says "refused" through the status.
    (void)decodeResponse(response->body, answer);
    return MakeSignalingError(response->status, std::move(answer.error));
  }
  if (base::Error err = decodeResponse(response->body, answer)) {
    return base::Errorf("invalid signaling response: %w", err);
  }
  // Checked before the SDP, so that an error sent with a 200 reports its own message and not a
  // missing answer. The SignalingError then carries the 2xx status.
  if (!answer.error.empty()) return MakeSignalingError(response->status, std::move(answer.error));
  // An SDP of exactly 65536 bytes is accepted, one byte more is not.
  if (answer.sdp.empty() || answer.sdp.size() > kMaxSDPBytes) {
    return base::MakeError("signaling server returned no valid answer");
  }
  return std::move(answer.sdp);
}

}  // namespace velto::rtc
