// Feeds arbitrary requests to the rendezvous server's HTTP endpoints, as the
// HTTP server hands them over once it has read them, over a real store in a
// temporary folder. Besides memory faults it checks what every client
// relies on: a known status, a JSON body with an "error" text on every
// refusal, and that nothing but a valid, authorised upload changes an
// account's device book.
//
// An input that begins with "WS\n" is instead one message of a host on the
// signaling WebSocket (a registration, its key's proof, an answer), read as
// the hub reads it.
//
// An input reads like a small request:
//
//   METHOD TARGET [token|forged] [too-large]
//   body
//
// "token" sends the bearer token of the fuzzer's own account, "forged" one
// the server never issued; "too-large" marks the body as over the server's
// limit.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "internal/base/json.h"
#include "internal/protocol/device_id.h"
#include "internal/rendezvous/api.h"
#include "internal/rendezvous/device_book.h"
#include "internal/rendezvous/host_message.h"
#include "internal/rendezvous/sqlite_store.h"

using namespace velto;
using namespace velto::rendezvous;

namespace {

struct Server {
  std::shared_ptr<Store> store;
  std::unique_ptr<Accounts> accounts;
  std::unique_ptr<Hub> hub;
  std::unique_ptr<Releases> releases;
  std::unique_ptr<Wechat> wechat;
  std::unique_ptr<RendezvousAPI> api;
  std::string token;
  std::string userId;
};

Server& server() {
  static Server* made = [] {
    auto* s = new Server();
    char pattern[] = "/tmp/velto-rendezvous-fuzz-XXXXXX";
    const char* folder = ::mkdtemp(pattern);
    if (!folder) std::abort();
    auto store = OpenSQLiteStore(std::filesystem::path(folder) / "server.db");
    if (!store.ok()) std::abort();
    s->store = std::move(*store);
    AccountsOptions accounts;
    accounts.cost = {1, 64, 1};
    accounts.perSource.attempts = 1u << 30;
    accounts.passwordFailures.freeFailures = {1u << 30, 1u << 30, 1u << 30};
    s->accounts = std::make_unique<Accounts>(s->store, accounts);
    s->hub = std::make_unique<Hub>(s->store, HubOptions{});
    s->releases = std::make_unique<Releases>(std::filesystem::path(folder) / "releases");
    s->wechat = std::make_unique<Wechat>(WechatOptions{}, nullptr, s->store, s->accounts.get());
    APIOptions api;
    api.pairTimeout = std::chrono::milliseconds(50);
    api.pairsPerSource.attempts = 1u << 30;
    api.bookUploadsPerAccount.attempts = 1u << 30;
    s->api = std::make_unique<RendezvousAPI>(s->store, s->accounts.get(), s->hub.get(),
                                             s->releases.get(), s->wechat.get(), api);
    auto session = s->accounts->Register(base::Context::Background(), "fuzzer", "fuzzer password",
                                         "192.0.2.1");
    if (!session.ok()) std::abort();
    s->token = session->token;
    s->userId = session->user.id;
    return s;
  }();
  return *made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.substr(0, 3) == "WS\n") {
    auto message = DecodeHostMessage(input.substr(3));
    if (!message.ok()) {
      FUZZ_CHECK(message.error().Message() == kInvalidMessage ||
                 message.error().Message() == kInvalidDeviceID);
    } else if (message->kind == HostMessage::Kind::Register) {
      FUZZ_CHECK(protocol::IsDeviceID(message->registration.DeviceID));
      FUZZ_CHECK(message->registration.Token.size() <= kMaxHostTokenBytes);
      FUZZ_CHECK(message->registration.DevicePublicKey.empty() ||
                 message->registration.DevicePublicKey.size() == 44);
    } else if (message->kind == HostMessage::Kind::RegisterProof) {
      FUZZ_CHECK(protocol::IsDeviceID(message->proof.DeviceID));
    }
    return 0;
  }
  Server& s = server();
  // An input that logged the account out leaves the next one a new session.
  auto user = s.accounts->UserOf(s.token);
  if (user.ok() && !*user) {
    auto session = s.accounts->StartSession(UserRecord{s.userId, "fuzzer", "", ""});
    if (!session.ok()) std::abort();
    s.token = session->token;
  }
  size_t newline = input.find('\n');
  std::istringstream first(std::string(input.substr(0, newline)));
  net::http::ServerRequest request;
  first >> request.method >> request.target;
  std::string word;
  bool authorised = false;
  while (first >> word) {
    if (word == "token") {
      request.headers.emplace_back("Authorization", "Bearer " + s.token);
      authorised = true;
    } else if (word == "forged") {
      request.headers.emplace_back("Authorization", "Bearer " + std::string(64, 'f'));
    } else if (word == "too-large") {
      request.bodyTooLarge = true;
    }
  }
  request.path = request.target.substr(0, request.target.find('?'));
  if (newline != std::string_view::npos && !request.bodyTooLarge) {
    request.body = std::string(input.substr(newline + 1));
  }
  request.remoteAddress = "198.51.100.7:40000";
  // The body limit the HTTP server would have applied from the header.
  net::http::BodyAllowance allowance = s.api->BodyLimit(request);
  FUZZ_CHECK(allowance.maxBytes == kMaxRequestBytes || allowance.maxBytes == kMaxDeviceBookBytes);
  if (request.body.size() > allowance.maxBytes) {
    request.body.clear();
    request.bodyTooLarge = true;
  }
  request.bodyGrant = std::move(allowance.grant);

  const std::string bookBefore = *s.store->DeviceBookOf(s.userId);
  net::http::ServerResponse response;
  s.api->Handle(request, response);

  FUZZ_CHECK(response.status >= 200 && response.status <= 599);
  auto body = base::json::Parse(response.body);
  if (request.path != "/api/auth/wechat/callback") {
    FUZZ_CHECK(body.ok());
    if (response.status >= 400) {
      FUZZ_CHECK(body->is_object() && body->contains("error") && (*body)["error"].is_string());
    }
  }
  const std::string bookAfter = *s.store->DeviceBookOf(s.userId);
  const bool upload = request.path == "/api/user/devices/sync" && request.method == "POST" &&
                      authorised && response.status == 200;
  if (!upload) FUZZ_CHECK(bookAfter == bookBefore);
  if (upload) {
    // What was accepted is what every installation of the account can merge.
    DeviceBook stored;
    FUZZ_CHECK(!DecodeDeviceBook(bookAfter, stored));
    FUZZ_CHECK(!ValidateDeviceBook(stored));
    FUZZ_CHECK(EncodeDeviceBook(stored) == bookAfter);
  }
  return 0;
}
