// Test helpers: a rendezvous server on a loopback port with its data in a
// private folder, its HTTP endpoints called through the program's HTTP
// client, and hosts that speak the signaling WebSocket one message at a time.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

// Before Asio, whose awaitable.hpp uses std::exchange without including it.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "internal/base/ed25519.h"
#include "internal/base/json.h"
#include "internal/net/http/transfer.h"
#include "internal/protocol/device_proof.h"
#include "internal/rendezvous/server.h"
#include "internal/rendezvous/test_folder.h"
#include "internal/testutil/loopback_listener.h"

namespace velto::rendezvous::testing {

using namespace std::chrono_literals;

// Only a guard against hangs: every wait normally ends far sooner.
inline constexpr auto kGuard = std::chrono::seconds(15);

struct Answer {
  int status = 0;
  base::json::Value body;

  std::string Error() const {
    if (!body.is_object() || !body.contains("error") || !body["error"].is_string()) return {};
    return body["error"].get<std::string>();
  }
};

// A host's side of the signaling WebSocket, driven from the test's thread:
// every wait runs the host's own I/O until the wait is over.
class TestHost {
 public:
  explicit TestHost(int port, std::string target = "/ws") {
    namespace asio = boost::asio;
    boost::system::error_code ec;
    boost::beast::get_lowest_layer(ws_).connect(
        asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)),
        ec);
    if (ec) return;
    ws_.handshake("127.0.0.1:" + std::to_string(port), target, ec);
    connected_ = !ec;
  }

  bool connected() const { return connected_; }

  bool Send(const std::string& text) {
    bool done = false;
    boost::system::error_code result;
    ws_.text(true);
    ws_.async_write(boost::asio::buffer(text), [&](const boost::system::error_code& ec, size_t) {
      done = true;
      result = ec;
    });
    RunUntil([&] { return done; }, kGuard);
    return done && !result;
  }
  bool SendJSON(const base::json::Value& message) { return Send(base::json::Write(message)); }

  bool Register(const std::string& deviceId, const std::string& token = "",
                const std::string& name = "host") {
    base::json::Value message = {{"accessPolicy", "allow_any"},
                                 {"appVersion", "2.0.1"},
                                 {"authMode", "temp_only"},
                                 {"deviceId", deviceId},
                                 {"deviceName", name},
                                 {"pinHash", std::string(64, 'a')},
                                 {"token", token},
                                 {"type", "register"}};
    return SendJSON(message);
  }

  // A registration with the installation's key: the register message,
  // then the proof for the server's challenge (signed with signingKey, the
  // key's own private half unless a test forges it). Returns the server's
  // answer to the proof, or to the register when no challenge comes.
  std::optional<base::json::Value> RegisterWithKey(const std::string& deviceId,
                                                   const base::ed25519::KeyPair& key,
                                                   const std::string& token = "",
                                                   const std::string& signingKey = "") {
    base::json::Value message = {{"accessPolicy", "allow_any"},
                                 {"appVersion", "2.0.1"},
                                 {"authMode", "temp_only"},
                                 {"deviceId", deviceId},
                                 {"deviceName", "host"},
                                 {"devicePublicKey", key.publicKey},
                                 {"pinHash", ""},
                                 {"token", token},
                                 {"type", "register"}};
    if (!SendJSON(message)) return std::nullopt;
    auto answer = NextNotPing();
    if (!answer || answer->value("type", "") != "challenge") return answer;
    const std::string nonce = answer->value("nonce", "");
    auto signature =
        base::ed25519::Sign(signingKey.empty() ? key.privateKeyPEM : signingKey,
                            protocol::RegisterProofText(deviceId, key.publicKey, nonce));
    if (!signature.ok()) return std::nullopt;
    if (!SendJSON(base::json::Value{
            {"deviceId", deviceId}, {"signature", *signature}, {"type", "register_proof"}})) {
      return std::nullopt;
    }
    return NextNotPing();
  }

  // The next message other than the server's pings.
  std::optional<base::json::Value> NextNotPing(std::chrono::milliseconds wait = kGuard) {
    for (;;) {
      auto message = Next(wait);
      if (!message || !message->is_object() || message->value("type", "") != "ping") {
        return message;
      }
    }
  }

  // The next message, pings from the server included.
  std::optional<base::json::Value> Next(std::chrono::milliseconds wait = kGuard) {
    Read();
    RunUntil([&] { return !inbox_.empty() || closed_; }, wait);
    if (inbox_.empty()) return std::nullopt;
    auto text = std::move(inbox_.front());
    inbox_.pop_front();
    auto value = base::json::Parse(text);
    if (!value.ok()) return base::json::Value(text);
    return *value;
  }

  // The next message of a kind, skipping others (the server's pings).
  std::optional<base::json::Value> NextOf(std::string_view type,
                                          std::chrono::milliseconds wait = kGuard) {
    auto giveUp = std::chrono::steady_clock::now() + wait;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          giveUp - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      auto message = Next(left);
      if (!message) return std::nullopt;
      if (message->is_object() && message->value("type", "") == type) return message;
    }
  }

  // True when the server closes the connection within the wait; the
  // messages before the close are kept.
  bool Closed(std::chrono::milliseconds wait = kGuard) {
    Read();
    RunUntil([&] { return closed_; }, wait);
    return closed_;
  }

  // Nothing arrives (but pings) for the wait.
  bool Quiet(std::chrono::milliseconds wait) {
    auto giveUp = std::chrono::steady_clock::now() + wait;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          giveUp - std::chrono::steady_clock::now());
      if (left <= 0ms) return true;
      auto message = Next(left);
      if (!message) return !closed_;
      if (!message->is_object() || message->value("type", "") != "ping") return false;
    }
  }

 private:
  void Read() {
    if (reading_ || closed_) return;
    reading_ = true;
    ws_.async_read(buffer_, [this](const boost::system::error_code& ec, size_t) {
      reading_ = false;
      if (ec) {
        closed_ = true;
        return;
      }
      inbox_.push_back(boost::beast::buffers_to_string(buffer_.data()));
      buffer_.consume(buffer_.size());
      Read();
    });
  }

  template <class Done>
  void RunUntil(Done done, std::chrono::milliseconds wait) {
    auto giveUp = std::chrono::steady_clock::now() + wait;
    while (!done() && std::chrono::steady_clock::now() < giveUp) {
      io_.restart();
      io_.run_one_for(std::min<std::chrono::steady_clock::duration>(
          50ms, giveUp - std::chrono::steady_clock::now()));
    }
  }

  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_{io_};
  boost::beast::flat_buffer buffer_;
  std::deque<std::string> inbox_;
  bool connected_ = false;
  bool reading_ = false;
  bool closed_ = false;
};

class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Requests go to loopback only, never through a proxy of the machine.
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
      const char* value = std::getenv(name);
      savedProxy_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
      ::setenv(name, "*", 1);
    }
    options_.dataDir = folder_.path() / "data";
    options_.accounts.cost = {1, 256, 1};
    // Quiet hosts are tolerated: most tests look at one exchange at a time.
    options_.hub.pingInterval = 60s;
    options_.hub.readTimeout = 120s;
  }

  void TearDown() override {
    Stop();
    for (const auto& [name, value] : savedProxy_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  void Start() {
    auto server = RendezvousServer::Open(options_);
    ASSERT_TRUE(server.ok()) << server.error().Message();
    server_ = std::move(*server);
    testutil::LoopbackListener listener = testutil::ListenOnLoopback(SOMAXCONN);
    ASSERT_GE(listener.fd, 0) << "socket, bind and listen on 127.0.0.1";
    listener_ = listener.fd;
    port_ = listener.port;
    serving_ = std::async(std::launch::async, [this] { return server_->Serve(listener_); });
  }

  void Stop() {
    if (server_) server_->Close();
    if (serving_.valid()) serving_.wait();
    server_.reset();
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
  }

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string SignalAddress() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws"; }

  Answer Call(const std::string& method, const std::string& target, const std::string& body = "",
              const std::string& token = "") {
    net::http::Request request;
    request.method = method;
    request.url = Base() + target;
    request.body = body;
    request.maxBody = 8 << 20;
    request.timeout = kGuard + 30s;
    request.headers.emplace_back("Accept", "application/json");
    if (!body.empty()) request.headers.emplace_back("Content-Type", "application/json");
    if (!token.empty()) request.headers.emplace_back("Authorization", "Bearer " + token);
    auto response = net::http::Transfer(base::Context::Background(), request);
    Answer answer;
    if (!response.ok()) {
      ADD_FAILURE() << target << ": " << response.error().Message();
      return answer;
    }
    answer.status = response->status;
    auto value = base::json::Parse(response->body);
    answer.body = value.ok() ? *value : base::json::Value(response->body);
    return answer;
  }
  Answer CallJSON(const std::string& method, const std::string& target,
                  const base::json::Value& body, const std::string& token = "") {
    return Call(method, target, base::json::Write(body), token);
  }

  // Registers (or logs in) a user; returns the token and user ID.
  std::pair<std::string, std::string> Account(const std::string& name, bool registering = true) {
    Answer answer = CallJSON(
        "POST", registering ? "/api/auth/register" : "/api/auth/login",
        base::json::Value{
            {"appVersion", "2.0.1"}, {"username", name}, {"password", "password of " + name}});
    EXPECT_EQ(answer.status, 200) << name << ": " << answer.Error();
    if (answer.status != 200) return {};
    return {answer.body["token"].get<std::string>(), answer.body["user"]["id"].get<std::string>()};
  }

  // A pairing under way on a thread of its own.
  std::future<Answer> Pair(base::json::Value body) {
    return std::async(std::launch::async, [this, body = std::move(body)] {
      return CallJSON("POST", "/api/pair", body);
    });
  }

  // Waits, within the guard, for what other threads bring about.
  static bool Eventually(const std::function<bool()>& condition) {
    for (auto giveUp = std::chrono::steady_clock::now() + kGuard; !condition();
         std::this_thread::sleep_for(10ms)) {
      if (std::chrono::steady_clock::now() > giveUp) return false;
    }
    return true;
  }
  bool HostGone(const std::string& deviceId) {
    return Eventually([&] { return !server_->hub().Host(deviceId); });
  }

  // Every row of every table, as an operator's dump would show them.
  std::string Dump() const {
    sqlite3* db = nullptr;
    std::string out;
    auto file = options_.dataDir / kDatabaseFile;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return out;
    for (const char* table : {"users", "sessions", "devices", "device_books"}) {
      sqlite3_stmt* stmt = nullptr;
      std::string sql = std::string("SELECT * FROM ") + table + " ORDER BY 1";
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) continue;
      out += table;
      out += ":\n";
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
          const unsigned char* text = sqlite3_column_text(stmt, i);
          out += text ? reinterpret_cast<const char*>(text) : "NULL";
          out += "|";
        }
        out += "\n";
      }
      sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return out;
  }

  TempFolder folder_;
  ServerOptions options_;
  std::unique_ptr<RendezvousServer> server_;
  int listener_ = -1;
  int port_ = 0;
  std::future<base::Error> serving_;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> savedProxy_;
};

}  // namespace velto::rendezvous::testing
