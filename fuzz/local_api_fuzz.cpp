// Feeds arbitrary requests to the local HTTP API's handler, as the server
// hands them over once it has read them. Besides memory faults it checks the
// promises every client relies on: a known status, the CORS headers on every
// answer, well-formed JSON bodies, and that nothing under /api/local/ is
// served to anyone but a page of this machine.
//
// An input reads like a small HTTP request:
//
//   METHOD TARGET REMOTE [flag...]
//   Name: value
//   ...
//   <empty line>
//   body
//
// REMOTE is the peer as the server writes it ("127.0.0.1:5000",
// "[::1]:5000"). The flags set what the rest of the host does for this one
// request: "too-large" (the server found the body over its limit), "busy"
// (a session exists), "refuse" (the session manager fails the offer),
// "no-scan" (LAN discovery cannot run), "other-user" (the client runs as
// another user of the machine).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "internal/base/json.h"
#include "internal/discovery/access/access.h"
#include "internal/discovery/config/config.h"
#include "internal/discovery/localapi/local_api.h"
#include "internal/discovery/localapi/local_api_rules.h"
#include "internal/net/http/server.h"
#include "internal/protocol/compact_sdp.h"

using namespace velto;
using namespace velto::discovery;
using net::http::ServerRequest;
using net::http::ServerResponse;

namespace {

constexpr int kPort = 19384;
constexpr std::string_view kPageOnly =
    "local API requires a localhost request and local page origin";

// What the session manager does is set per input, so that an input fares
// the same whatever ran before it; only what the store keeps (theme,
// address, recent list) carries over.
class FakePeers : public OfferAcceptor {
 public:
  base::Result<std::string> AcceptOffer(const std::string& sdp) override {
    return AcceptAuthorizedOffer(sdp, true);
  }
  base::Result<std::string> AcceptAuthorizedOffer(const std::string&, bool) override {
    if (refuse) return base::Error::New("no session for this offer");
    return std::string("answer");
  }
  int ConnectedClients() override { return 0; }
  std::vector<HostMonitor> Monitors() override { return {{0, "DP-1", 0, 0, 1920, 1080, true}}; }
  bool Busy() override { return busy; }

  bool busy = false;
  bool refuse = false;
};

struct Host {
  std::shared_ptr<Config> config;
  std::shared_ptr<FakePeers> peers = std::make_shared<FakePeers>();
  net::http::Handler handler;
  bool scanFails = false;
  bool otherUser = false;
  // Each input starts two hours after the one before: every rate window
  // and every lockout of an earlier input has run out by then.
  std::chrono::steady_clock::time_point now{};
};

Host& TheHost() {
  static Host* host = [] {
    auto* made = new Host;
    // A private configuration folder; the handler writes theme, address and
    // recent changes to the file as the real host does. Each write is
    // synced to disk, which on a busy disk costs more than the rest of the
    // request: a memory-backed folder keeps the fuzzer fast where there is
    // one.
    std::error_code ignored;
    const std::filesystem::path parent = std::filesystem::is_directory("/dev/shm", ignored)
                                             ? std::filesystem::path("/dev/shm")
                                             : std::filesystem::temp_directory_path();
    std::string folder = (parent / "velto-fuzz-api-XXXXXX").string();
    if (!::mkdtemp(folder.data())) std::abort();
    static std::string removeAtExit;
    removeAtExit = folder;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(removeAtExit, ignored);
    });
    ::unsetenv("APPDATA");
    ::setenv("HOME", folder.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (folder + "/xdg").c_str(), 1);
    auto config = LoadConfig();
    if (!config.ok()) std::abort();
    made->config = *config;

    HTTPOptions options;
    options.Config = *config;
    options.Peers = made->peers;
    options.Port = kPort;
    options.Hostname = "fuzz-host";
    options.SignalConnected = [] { return false; };
    options.Now = [made] { return made->now; };
    options.SameUser = [made](std::string_view) { return !made->otherUser; };
    options.Guard = std::make_shared<PINGuard>(*config, [made] { return made->now; });
    options.LANAddresses = [] { return std::vector<std::string>{"192.168.1.5"}; };
    options.Scan = [made](std::chrono::milliseconds) -> base::Result<std::vector<LANHost>> {
      if (made->scanFails) return base::Error::New("no socket");
      LANHost other;
      other.magic = std::string(kLANHostMagic);
      other.deviceId = "123456789";
      other.hostname = "office";
      other.port = 19384;
      other.monitors = 2;
      other.version = "2.0.1";
      other.address = "192.168.1.7";
      return std::vector<LANHost>{other};
    };
    options.ImportAccount = [](const base::Context&, std::string_view token) {
      return token.empty() ? base::Error::New("token is required") : base::Error();
    };
    auto handler = NewHandler(options);
    if (!handler.ok()) std::abort();
    made->handler = *handler;
    return made;
  }();
  return *host;
}

std::string_view NextLine(std::string_view& text) {
  size_t end = text.find('\n');
  std::string_view line = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  while (!line.empty()) {
    size_t space = line.find(' ');
    if (space != 0) words.push_back(line.substr(0, space));
    if (space == std::string_view::npos) break;
    line.remove_prefix(space + 1);
  }
  return words;
}

// The values of every field called name in the answer.
std::vector<std::string> Fields(const ServerResponse& response, std::string_view name) {
  std::vector<std::string> values;
  for (const auto& [key, value] : response.headers) {
    if (base::json::KeysMatch(key, name)) values.push_back(value);
  }
  return values;
}

bool KnownStatus(int status) {
  for (int known : {200, 204, 400, 403, 404, 409, 429, 503}) {
    if (status == known) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Host& host = TheHost();
  std::string_view input(reinterpret_cast<const char*>(data), size);

  ServerRequest request;
  std::vector<std::string_view> words = Words(NextLine(input));
  if (words.size() > 0) request.method = std::string(words[0]);
  if (words.size() > 1) request.target = std::string(words[1]);
  if (words.size() > 2) request.remoteAddress = std::string(words[2]);
  request.path = request.target.substr(0, request.target.find('?'));
  bool tooLarge = false;
  host.peers->busy = host.peers->refuse = host.scanFails = host.otherUser = false;
  for (size_t i = 3; i < words.size(); ++i) {
    if (words[i] == "too-large") tooLarge = true;
    if (words[i] == "busy") host.peers->busy = true;
    if (words[i] == "other-user") host.otherUser = true;
    if (words[i] == "refuse") host.peers->refuse = true;
    if (words[i] == "no-scan") host.scanFails = true;
  }
  while (!input.empty()) {
    std::string_view line = NextLine(input);
    if (line.empty()) break;
    size_t colon = line.find(':');
    std::string_view name = line.substr(0, colon);
    std::string_view value =
        colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    while (value.starts_with(' ')) value.remove_prefix(1);
    request.headers.emplace_back(std::string(name), std::string(value));
  }
  if (tooLarge) {
    request.bodyTooLarge = true;
  } else {
    request.body = std::string(input);
  }
  host.now += std::chrono::hours(2);
  // An input that changed the PIN must not decide how the next offer fares.
  if (host.config->SetPIN("123456")) std::abort();

  ServerResponse response;
  host.handler(request, response);

  FUZZ_CHECK(KnownStatus(response.status));
  const std::pair<std::string_view, std::string_view> cors[] = {
      {"Access-Control-Allow-Origin", "*"},
      {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
      {"Access-Control-Allow-Headers", "Content-Type, Authorization"},
      {"Access-Control-Allow-Private-Network", "true"},
      {"Access-Control-Max-Age", "600"},
  };
  for (const auto& [name, value] : cors) {
    std::vector<std::string> values = Fields(response, name);
    FUZZ_CHECK(values.size() == 1 && values[0] == value);
  }

  if (request.method == "OPTIONS") {
    FUZZ_CHECK(response.status == 204 && response.body.empty());
    return 0;
  }
  if (!request.path.starts_with("/api/")) {
    FUZZ_CHECK(response.status == 404 && response.body == "404 page not found\n");
    return 0;
  }

  // Every answer under /api/ is one JSON object and a newline.
  std::vector<std::string> type = Fields(response, "Content-Type");
  FUZZ_CHECK(type.size() == 1 && type[0] == "application/json; charset=utf-8");
  FUZZ_CHECK(response.body.ends_with('\n'));
  base::Result<base::json::Value> parsed = base::json::Parse(response.body);
  FUZZ_CHECK(parsed.ok() && parsed->is_object());
  const base::json::Value& body = *parsed;
  const bool failed = response.status != 200;
  FUZZ_CHECK(body.contains("error") == failed);
  if (failed) FUZZ_CHECK(body["error"].is_string() && !body["error"].get<std::string>().empty());

  const bool localPage = isLocalPage(request, kPort) && !host.otherUser;
  if (request.path.starts_with("/api/local/")) {
    if (response.status == 200) FUZZ_CHECK(localPage);
  }
  if (failed && body["error"].get<std::string>() == kPageOnly) {
    FUZZ_CHECK(!localPage && request.path.starts_with("/api/local/"));
  }
  // The PIN and the account token go to pages of this machine only.
  if (!localPage) FUZZ_CHECK(!body.contains("pin") && !body.contains("authToken"));

  if ((request.method == "GET" || request.method == "HEAD") && request.path == "/api/info") {
    FUZZ_CHECK(response.status == 200);
  }
  if (response.status == 200 && request.path == "/api/signal/offer") {
    FUZZ_CHECK(body.contains("sdp") && body["sdp"] == "answer");
  }
  // The code given back must be the SDP given back, for a page to copy.
  if (response.status == 200 && request.path == "/api/local/offline-offer") {
    FUZZ_CHECK(body.contains("sdp") && body["sdp"].is_string());
    FUZZ_CHECK(body.contains("code") && body["code"].is_string());
    base::Result<std::string> decoded = protocol::DecodeCompactSDP(body["code"].get<std::string>());
    FUZZ_CHECK(decoded.ok() && *decoded == body["sdp"].get<std::string>());
  }
  return 0;
}
