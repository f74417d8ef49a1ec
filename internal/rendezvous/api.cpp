/*
 * Turns HTTP requests into calls on the store, accounts, hub, releases and WeChat objects, and
 * writes the results back as JSON, or as plain text for the WeChat callback. Handle picks an
 * endpoint by exact path and checks the method; the endpoint reads its input, applies its limits,
 * calls out and ends in one answer. BodyLimit has to run on a request's header before Handle,
 * since a device-book upload is accepted only with the grant it hands out. BodyLimit and the
 * grants share one locked set of accounts, and the release of a grant takes its account out again.
 */
#include "internal/rendezvous/api.h"

#include <utility>

#include "internal/base/ascii.h"
#include "internal/base/json_record.h"
#include "internal/base/log.h"
#include "internal/base/version.h"
#include "internal/protocol/device_id.h"
#include "internal/protocol/device_proof.h"
#include "internal/protocol/signaling_messages.h"
#include "internal/rendezvous/device_book.h"
#include "internal/rendezvous/refusal.h"
#include "internal/rendezvous/secrets.h"

namespace velto::rendezvous {

namespace json = base::json;
using base::Error;
using base::Result;
using net::http::ServerRequest;
using net::http::ServerResponse;

namespace {

constexpr std::string_view kInvalidJSON = "invalid JSON request";
constexpr std::string_view kInvalidSDP = "invalid SDP offer";
// Counted in bytes, not characters: a name of 200 characters at three UTF-8 bytes each is 600
// bytes and is refused.
constexpr size_t kMaxFieldBytes = 512;

struct Credentials {
  std::string appVersion;
  std::string username;
  std::string password;
};

struct PairRequest {
  std::string targetId;
  std::string pinHash;
  std::string controllerToken;
  std::string controllerDeviceId;
  std::string appVersion;
  std::string sdp;
  std::string controllerPublicKey;
  std::string controllerSignature;
};

constexpr auto kCredentialFields =
    json::Fields(json::Member("appVersion", &Credentials::appVersion),
                 json::Member("username", &Credentials::username),
                 json::Member("password", &Credentials::password));

constexpr auto kPairFields = json::Fields(
    json::Member("targetId", &PairRequest::targetId),
    json::Member("pinHash", &PairRequest::pinHash),
    json::Member("controllerToken", &PairRequest::controllerToken),
    json::Member("controllerDeviceId", &PairRequest::controllerDeviceId),
    json::Member("appVersion", &PairRequest::appVersion), json::Member("sdp", &PairRequest::sdp),
    json::Member("controllerPublicKey", &PairRequest::controllerPublicKey),
    json::Member("controllerSignature", &PairRequest::controllerSignature));

// Decides what a client sees of a user. The WeChat open ID is left out on purpose of this table;
// userJSON reduces it to a yes or no.
constexpr auto kUserFields = json::Fields(json::Member("id", &UserRecord::id),
                                          json::Member("username", &UserRecord::username));

// Every JSON answer goes through here, so "no-store" also covers the answers that carry session
// tokens and relay credentials.
void writeJSON(ServerResponse& response, int status, const json::Value& body) {
  response.status = status;
  response.SetHeader("Content-Type", "application/json; charset=utf-8");
  response.SetHeader("Cache-Control", "no-store");
  response.body = json::Write(body);
  response.body.push_back('\n');
}

void fail(ServerResponse& response, int status, std::string_view message) {
  json::Value body = json::Value::object();
  body["error"] = std::string(message);
  writeJSON(response, status, body);
}

// One log for all requests, built on first use; C++ makes the initialisation of a local static
// safe between threads.
base::ThrottledLog& failureLog() {
  static base::ThrottledLog log;
  return log;
}

// A refusal with its status and text; any other error is the server's own
// and its cause stays in the log.
void answerError(ServerResponse& response, const Error& err) {
  // A status of 0 means that err is no refusal. Only then is the cause logged and replaced by a
  // fixed text, so store or network details do not reach the client.
  if (int status = RefusalStatus(err)) return fail(response, status, err.Message());
  failureLog().Write("rendezvous: request failed: " + err.Message());
  fail(response, 500, "server error");
}

json::Value userJSON(const UserRecord& user) {
  json::Value out = json::WriteRecord(user, kUserFields);
  out["wechatBound"] = !user.wechatOpenID.empty();
  return out;
}

// The body as one JSON value read into record; false (and the answer
// written) when it is not.
template <class Record, class Fields>
bool decodeBody(const ServerRequest& request, ServerResponse& response, Record& record,
                const Fields& fields) {
  // A body of exactly 65536 bytes passes and one of 65537 is refused. The answer is the same as
  // for bad JSON.
  if (request.bodyTooLarge || request.body.size() > kMaxRequestBytes) {
    fail(response, 400, kInvalidJSON);
    return false;
  }
  Result<json::Value> value = json::Parse(request.body);
  // ReadRecord returns an Error, which is true when something went wrong. The test of value.ok()
  // has to come first, because *value may be read only after a successful parse.
  if (!value.ok() || json::ReadRecord(*value, record, fields)) {
    fail(response, 400, kInvalidJSON);
    return false;
  }
  return true;
}

// Checks the method and, on a mismatch, writes the whole 405 answer, so a caller must do nothing
// more after false. The comparison is exact: HEAD is refused where GET is allowed.
bool method(const ServerRequest& request, ServerResponse& response, std::string_view allowed) {
  if (request.method == allowed) return true;
  response.SetHeader("Allow", allowed);
  fail(response, 405, "method not allowed");
  return false;
}

// The value of one hex digit, 11 for 'b' or 'B', and -1 for any other character; unescape relies
// on the negative value to tell the two apart.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in a single pass and does not look at its own output again: "a%2Bb+c" becomes "a+b c" (2
// * 16 + 11 = 43, a plus sign), and "%2541" becomes "%41", not "A". A '%' without two hex digits
// after it is kept as it stands, so decoding cannot fail.
std::string unescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
               hexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      // Skips the two digits; the loop's own step passes the '%'.
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

std::string BearerToken(const ServerRequest& request) {
  const std::string value = request.Header("Authorization");
  constexpr std::string_view kScheme = "bearer ";
  // The scheme includes its space, so a bare "Bearer" or "Bearer " counts as no token. The length
  // test also keeps the substr calls in range.
  if (value.size() <= kScheme.size() ||
      !base::EqualFold(value.substr(0, kScheme.size()), kScheme)) {
    return {};
  }
  std::string token = value.substr(kScheme.size());
  while (!token.empty() && token.front() == ' ') token.erase(0, 1);
  while (!token.empty() && token.back() == ' ') token.pop_back();
  return token;
}

// Splits at '&' and '=' before it decodes, so an encoded "%26" or "%3D" inside a value does not
// cut it. For "/x?state=a&state=b%20c" the key "state" gives "b c", since a later match overwrites
// an earlier one.
std::string QueryValue(std::string_view target, std::string_view key) {
  size_t question = target.find('?');
  if (question == std::string_view::npos) return {};
  std::string_view query = target.substr(question + 1);
  std::string found;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    size_t eq = pair.find('=');
    // The key is decoded too before it is compared. Only the first '=' separates, so "k=a=b" gives
    // "a=b"; a pair without '=' counts as present with an empty value.
    if (unescape(pair.substr(0, eq)) == key) {
      found = eq == std::string_view::npos ? std::string() : unescape(pair.substr(eq + 1));
    }
    // Needed for the loop to end: npos + 1 wraps round to 0, and remove_prefix(0) would leave the
    // last pair in place for ever.
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return found;
}

// The store is shared, but the other four objects are held as plain pointers and not deleted here,
// so they must outlive this object. Each limiter has its own limits and counts apart from the
// others.
RendezvousAPI::RendezvousAPI(std::shared_ptr<Store> store, Accounts* accounts, Hub* hub,
                             Releases* releases, Wechat* wechat, APIOptions options)
    : store_(std::move(store)),
      accounts_(accounts),
      hub_(hub),
      releases_(releases),
      wechat_(wechat),
      options_(options),
      pairs_(options.pairsPerSource),
      relayRequests_(options.relayPerSource),
      bookUploads_(options.bookUploadsPerAccount) {}

// Never refuses a request itself: whatever is missing, it falls back to the small limit without a
// grant, and syncDevices later finds out why and answers. A failed look-up of the user is treated
// like an unknown token here.
net::http::BodyAllowance RendezvousAPI::BodyLimit(const ServerRequest& head) {
  net::http::BodyAllowance allowance{kMaxRequestBytes, nullptr};
  if (head.path != "/api/user/devices/sync" || head.method != "POST") return allowance;
  // One indexed look-up in the store, for uploads only.
  Result<std::optional<UserRecord>> user = accounts_->UserOf(BearerToken(head));
  if (!user.ok() || !*user) return allowance;
  const std::string userId = (*user)->id;
  {
    // One lock covers the test, the rate count and the insert. With separate locks two uploads of
    // one account could both find the place free. With the default of 16 places, a seventeenth
    // simultaneous upload gets no grant.
    std::lock_guard lock(uploads_->mu);
    if (uploads_->accounts.size() >= options_.maxBookUploads ||
        uploads_->accounts.count(userId) != 0) {
      return allowance;
    }
    // Counted once a place is free, before the body is read.
    if (!bookUploads_.Allow(userId, AttemptLimiter::Clock::now())) return allowance;
    // The place is taken here and given back only by the grant's deleter below, so the two must
    // stay paired.
    uploads_->accounts.insert(userId);
  }
  allowance.maxBytes = kMaxDeviceBookBytes;
  // Not empty: the handler tells a granted upload by it.
  allowance.grant = std::shared_ptr<void>(new char(0), [uploads = uploads_, userId](char* place) {
    // Runs when the last copy of the grant goes. It holds the shared set and the user ID by copy
    // instead of this, so it still works after the API object is gone. It may run on another
    // thread than BodyLimit, hence the lock.
    delete place;
    std::lock_guard lock(uploads->mu);
    uploads->accounts.erase(userId);
  });
  return allowance;
}

// Paths are compared whole, without prefixes: "/api/pair/" is answered 404. A known path with the
// wrong method is answered 405 by method() and its handler is not called.
void RendezvousAPI::Handle(const ServerRequest& request, ServerResponse& response) {
  const std::string& path = request.path;
  if (path == "/api/pair") {
    if (method(request, response, "POST")) pair(request, response);
  } else if (path == "/api/auth/login" || path == "/api/auth/register") {
    if (method(request, response, "POST")) {
      // Both paths share a handler; the flag alone tells a registration from a login.
      authenticate(request, response, path == "/api/auth/register");
    }
  } else if (path == "/api/auth/logout") {
    if (method(request, response, "POST")) logout(request, response);
  } else if (path == "/api/auth/me") {
    if (method(request, response, "GET")) me(request, response);
  } else if (path == "/api/auth/wechat/qr") {
    if (method(request, response, "GET")) wechatQR(request, response);
  } else if (path == "/api/auth/wechat/poll") {
    if (method(request, response, "GET")) wechatPoll(request, response);
  } else if (path == "/api/auth/wechat/callback") {
    if (method(request, response, "GET")) wechatCallback(request, response);
  } else if (path == "/api/user/devices") {
    if (method(request, response, "GET")) devices(request, response);
  } else if (path == "/api/user/devices/sync") {
    if (method(request, response, "POST")) syncDevices(request, response);
  } else if (path == "/api/version/check") {
    if (method(request, response, "GET")) versionCheck(request, response);
  } else if (path == "/api/relay") {
    if (method(request, response, "GET")) relayCredential(request, response);
  } else if (path == "/healthz") {
    // Touches neither accounts nor store, so it reports only that the process answers requests.
    if (!method(request, response, "GET")) return;
    json::Value body = json::Value::object();
    body["status"] = "ok";
    body["version"] = std::string(kVersion);
    writeJSON(response, 200, body);
  } else if (path == "/ws") {
    // Status 426 has to name the protocol the client should change to, which is what this header
    // does.
    response.SetHeader("Upgrade", "websocket");
    fail(response, 426, "websocket upgrade required");
  } else {
    fail(response, 404, "not found");
  }
}

// Passes a controller's offer to the host and returns the host's SDP, waiting up to pairTimeout
// for it. The cheap checks of the body come before the store look-ups and the signature check. A
// body that is not valid JSON is answered before the rate count; one with a bad target ID or SDP
// has already been counted.
void RendezvousAPI::pair(const ServerRequest& request, ServerResponse& response) {
  PairRequest body;
  if (!decodeBody(request, response, body, kPairFields)) return;
  // Counted before anything is looked up: every pairing may be a guess at
  // a host's PIN.
  if (!pairs_.Allow(SourceGroup(request.remoteAddress), AttemptLimiter::Clock::now())) {
    return fail(response, 429, kPairRateLimited);
  }
  if (!protocol::IsDeviceID(body.targetId)) return fail(response, 400, kInvalidTarget);
  if (body.sdp.empty() || body.sdp.size() > protocol::kMaxSignalSDPBytes) {
    return fail(response, 400, kInvalidSDP);
  }
  // Caps the fields that are passed on or checked against the signature. The controller token is
  // not among them, because it goes no further than the account look-up.
  if (body.pinHash.size() > kMaxFieldBytes || body.controllerDeviceId.size() > kMaxFieldBytes ||
      body.controllerPublicKey.size() > kMaxFieldBytes ||
      body.controllerSignature.size() > kMaxFieldBytes) {
    return fail(response, 400, kInvalidJSON);
  }

  RelayedOffer offer;
  offer.targetId = body.targetId;
  // The SDP is moved, so from here on only offer.sdp may be read; the signature check below uses
  // it for that reason.
  offer.sdp = std::move(body.sdp);
  offer.pinHash = body.pinHash;
  // A token the server does not know pairs without an account.
  Result<std::optional<UserRecord>> controller = accounts_->UserOf(body.controllerToken);
  // A failed look-up is not the same as an unknown token: it ends the request, so that a signed-in
  // controller is not quietly paired without its account.
  if (!controller.ok()) return answerError(response, controller.error());
  if (*controller) {
    offer.controllerUserId = (*controller)->id;
    offer.controllerUsername = (*controller)->username;
  }
  // The host shows this ID when it asks its user; an ID that another
  // account owns is not the controller's to claim.
  // The controller's signature covers the host's ID, its own and the SDP,
  // so it is passed on only when it verifies.
  const bool signedOffer =
      !body.controllerPublicKey.empty() &&
      protocol::VerifyPairProof(body.targetId, body.controllerDeviceId, offer.sdp,
                                body.controllerPublicKey, body.controllerSignature);
  if (!body.controllerDeviceId.empty()) {
    Result<std::optional<DeviceRecord>> device = store_->Device(body.controllerDeviceId);
    if (!device.ok()) return answerError(response, device.error());
    // An ID bound to an installation's key is claimed only with that key.
    const std::string boundKey = *device ? (*device)->publicKey : std::string();
    // An ID the store does not know and one without a key both leave boundKey empty, so neither
    // needs a signature and neither marks the offer as verified.
    if (!boundKey.empty()) {
      // Both tests are needed. A public key is no secret, so naming the right one proves nothing
      // without the signature, and a valid signature by some other key proves only that other key.
      if (!signedOffer || body.controllerPublicKey != boundKey) {
        return fail(response, 403, kControllerBoundElsewhere);
      }
      offer.controllerVerified = true;
    }
    // A device without an owner can be claimed by anyone. If it is owned by "u1", a controller
    // without an account has an empty user ID, which differs, so the ID is dropped. The pairing
    // still goes on then, unlike the 403 for a wrong key.
    bool ownedElsewhere = *device && !(*device)->ownerUserId.empty() &&
                          (*device)->ownerUserId != offer.controllerUserId;
    if (!ownedElsewhere) offer.controllerDeviceId = body.controllerDeviceId;
  }
  // A signature that does not verify is not an error in itself: for an ID without a bound key the
  // offer goes on without key and signature.
  if (signedOffer) {
    offer.controllerPublicKey = body.controllerPublicKey;
    offer.controllerSignature = body.controllerSignature;
  }

  // An ID the server has never seen and one whose host is offline get the
  // same answer: which IDs exist is nobody's business.
  Result<std::string> answer = hub_->Relay(request.context, offer, options_.pairTimeout);
  if (!answer.ok()) return answerError(response, answer.error());
  json::Value out = json::Value::object();
  out["sdp"] = std::move(*answer);
  writeJSON(response, 200, out);
}

void RendezvousAPI::authenticate(const ServerRequest& request, ServerResponse& response,
                                 bool registering) {
  Credentials body;
  if (!decodeBody(request, response, body, kCredentialFields)) return;
  // Checked before the name reaches the accounts, for logins and registrations alike.
  if (body.username.size() > kMaxFieldBytes) return fail(response, 400, kInvalidUsername);
  std::string source = SourceGroup(request.remoteAddress);
  // Register and Login both give a Session, so a new user is signed in at once and gets the same
  // answer as a returning one.
  Result<Session> session =
      registering ? accounts_->Register(request.context, body.username, body.password, source)
                  : accounts_->Login(request.context, body.username, body.password, source);
  if (!session.ok()) return answerError(response, session.error());
  json::Value out = json::Value::object();
  out["token"] = session->token;
  out["user"] = userJSON(session->user);
  writeJSON(response, 200, out);
}

void RendezvousAPI::logout(const ServerRequest& request, ServerResponse& response) {
  // The token goes on as it is, even when empty; there is no requireUser first, so Logout alone
  // decides what an unknown token means.
  if (Error err = accounts_->Logout(BearerToken(request))) return answerError(response, err);
  writeJSON(response, 200, json::Value::object());
}

// Keeps three outcomes apart: a failed look-up is passed on as it came, a token without a user
// becomes a 401 refusal, and otherwise the user is returned. Callers hand either error to
// answerError, which picks the status.
Result<UserRecord> RendezvousAPI::requireUser(const ServerRequest& request) {
  Result<std::optional<UserRecord>> user = accounts_->UserOf(BearerToken(request));
  if (!user.ok()) return user.error();
  if (!*user) return Refuse(401, std::string(kSessionExpired));
  // The first star opens the Result, the second the optional; both were tested above.
  return **user;
}

// Decodes the stored text and writes it anew instead of sending it as it is, so a damaged book
// gives an error and not a broken answer. Empty stored text gives an empty book.
Result<json::Value> RendezvousAPI::bookOf(const std::string& userId) {
  Result<std::string> stored = store_->DeviceBookOf(userId);
  if (!stored.ok()) return stored.error();
  DeviceBook book;
  if (Error err = DecodeDeviceBook(*stored, book)) return base::Wrap("stored device book", err);
  return WriteDeviceBook(book);
}

void RendezvousAPI::me(const ServerRequest& request, ServerResponse& response) {
  Result<UserRecord> user = requireUser(request);
  if (!user.ok()) return answerError(response, user.error());
  Result<json::Value> book = bookOf(user->id);
  if (!book.ok()) return answerError(response, book.error());
  json::Value out = json::Value::object();
  out["user"] = userJSON(*user);
  out["deviceBook"] = std::move(*book);
  writeJSON(response, 200, out);
}

void RendezvousAPI::devices(const ServerRequest& request, ServerResponse& response) {
  Result<UserRecord> user = requireUser(request);
  if (!user.ok()) return answerError(response, user.error());
  Result<json::Value> book = bookOf(user->id);
  if (!book.ok()) return answerError(response, book.error());
  writeJSON(response, 200, *book);
}

// Replaces the account's whole book; nothing is merged and nothing is saved unless every check
// passes. The user is looked up before the grant is tested, because an upload with a bad token has
// no grant either and should be told 401, not 429.
void RendezvousAPI::syncDevices(const ServerRequest& request, ServerResponse& response) {
  Result<UserRecord> user = requireUser(request);
  if (!user.ok()) return answerError(response, user.error());
  // Without the place BodyLimit gave it, another upload of the account is
  // under way or its uploads are over their rate.
  if (!request.bodyGrant) return fail(response, 429, kBookUploadsLimited);
  if (request.bodyTooLarge || request.body.size() > kMaxDeviceBookBytes) {
    return fail(response, 400, kInvalidJSON);
  }
  // Counted as it is parsed: a book's JSON may not build more values than
  // the largest valid book has.
  if (Error err = CheckDeviceBookText(request.body)) return fail(response, 400, err.Message());
  Result<json::Value> value = json::Parse(request.body);
  DeviceBook book;
  // A body such as [] or null is valid JSON but no book, so the kind of value is tested before the
  // fields are read.
  if (!value.ok() || !value->is_object() || ReadDeviceBook(*value, book)) {
    return fail(response, 400, kInvalidJSON);
  }
  if (Error err = ValidateDeviceBook(book)) return fail(response, 400, err.Message());
  // Saving comes before the push, so other installations are not told of a book that the store did
  // not take.
  if (Error err = store_->SaveDeviceBook(user->id, EncodeDeviceBook(book), base::UnixMillisNow())) {
    return answerError(response, err);
  }
  // One value serves both the push and the answer, so the uploader and the other installations see
  // the same book, without any unknown keys the upload had.
  json::Value stored = WriteDeviceBook(book);
  // The installation that uploaded the book has it already.
  hub_->PushDeviceBook(user->id, TokenDigest(BearerToken(request)), stored["groups"],
                       stored["devices"]);
  writeJSON(response, 200, stored);
}

void RendezvousAPI::wechatQR(const ServerRequest& request, ServerResponse& response) {
  Result<WechatQRAnswer> answer = wechat_->QR(SourceGroup(request.remoteAddress));
  if (!answer.ok()) return answerError(response, answer.error());
  json::Value out = json::Value::object();
  out["configured"] = answer->configured;
  out["message"] = answer->message;
  // The client sends this state back in the query of wechatPoll to learn how the login went.
  out["state"] = answer->state;
  out["qrUrl"] = answer->qrUrl;
  writeJSON(response, 200, out);
}

void RendezvousAPI::wechatPoll(const ServerRequest& request, ServerResponse& response) {
  // Poll returns no error, so this endpoint answers 200 whatever happened and the client has to
  // read "status". The query is taken from target, since path does not contain it.
  WechatPollAnswer answer = wechat_->Poll(QueryValue(request.target, "state"));
  json::Value out = json::Value::object();
  out["status"] = answer.status;
  out["token"] = answer.token;
  out["user"] = userJSON(answer.user);
  writeJSON(response, 200, out);
}

// Answers in plain text, so it cannot use answerError, which writes JSON, and makes the same split
// between refusals and other errors by itself.
void RendezvousAPI::wechatCallback(const ServerRequest& request, ServerResponse& response) {
  Result<std::string> page = wechat_->Callback(request.context, QueryValue(request.target, "code"),
                                               QueryValue(request.target, "state"));
  response.SetHeader("Content-Type", "text/plain; charset=utf-8");
  response.SetHeader("Cache-Control", "no-store");
  if (!page.ok()) {
    int status = RefusalStatus(page.error());
    // A status of 0 marks an error that is no refusal; its message is held back in favour of the
    // fixed text.
    response.status = status ? status : 500;
    response.body = status ? page.error().Message() : "server error";
    return;
  }
  response.status = 200;
  response.body = *page;
}

void RendezvousAPI::versionCheck(const ServerRequest& request, ServerResponse& response) {
  // A parameter that is absent arrives as an empty string; Check decides what that means.
  Result<UpdateCheckResult> result = releases_->Check(QueryValue(request.target, "platform"),
                                                      QueryValue(request.target, "current"));
  if (!result.ok()) return answerError(response, result.error());
  writeJSON(response, 200, WriteUpdateCheckResult(*result));
}

void RendezvousAPI::relayCredential(const ServerRequest& request, ServerResponse& response) {
  // Tested before the limiter, so requests to a server without a relay are not counted.
  if (!options_.relay.Configured()) return fail(response, 404, kRelayNotConfigured);
  if (!relayRequests_.Allow(SourceGroup(request.remoteAddress), AttemptLimiter::Clock::now())) {
    return fail(response, 429, kRelayRateLimited);
  }
  // Wall-clock seconds since the Unix epoch, because the credential is used outside this process;
  // a steady clock counts from an arbitrary start and would mean nothing there.
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  RelayCredential made = MakeRelayCredential(options_.relay, now);
  json::Value body = json::Value::object();
  body["username"] = made.username;
  body["credential"] = made.credential;
  body["ttl"] = made.ttlSeconds;
  writeJSON(response, 200, body);
}

}  // namespace velto::rendezvous
