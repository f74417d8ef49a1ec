// A headless host and a controller that knows only its device ID and PIN,
// meeting at a rendezvous server played by the test: the host registers over
// its signaling WebSocket, the controller posts its offer to /api/pair, the
// server relays it to the host as an "offer" and returns the host's
// "answer". The controller then sees the host's screen and moves its
// pointer. Everything runs in a network namespace of the test's own (root
// only; skipped otherwise) with a veth pair for the peers' candidates.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmd/velto/velto_process.h"
#include "internal/base/context.h"
#include "internal/net/http/transfer.h"
#include "internal/net/websocket/testing/test_ca.h"
#include "internal/net/websocket/testing/test_server.h"

// Xlib last: its macros clash with other headers.
#include <X11/Xlib.h>

#include "internal/testutil/x11/test_display.h"

namespace {

namespace fs = std::filesystem;
namespace ws = velto::net::websocket;
using namespace std::chrono_literals;
using nlohmann::json;
using velto::app::testing::FreePort;
using velto::app::testing::VeltoProcess;

constexpr int kWidth = 640;
constexpr int kHeight = 480;
// Off every axis of symmetry, so a mirrored or swapped mapping lands elsewhere.
constexpr int kMoveX = 321;
// On a 640x480 screen a left-right flip would land at x=318, a top-bottom flip at y=276, and
// swapped axes at 203,321, so none of them passes for the right spot.
constexpr int kMoveY = 203;

// The rendezvous server's part: hosts register over the WebSocket, and
// /api/pair hands a controller's offer to the host with the target ID.
class Rendezvous {
 public:
  // The server has to exist before the acceptor thread starts, because acceptHosts() uses server_
  // at once. The handler captures this, so the object must stay where it was built.
  explicit Rendezvous(const ws::testing::TestCertificates& certs) {
    ws::testing::TestServer::Options options;
    options.certFile = certs.certFile;
    options.keyFile = certs.keyFile;
    options.http = [this](const ws::testing::HTTPExchange& exchange) { return pair(exchange); };
    server_ = std::make_unique<ws::testing::TestServer>(options);
    acceptor_ = std::thread([this] { acceptHosts(); });
  }

  // Stops in dependency order. Joining the acceptor first means readers_ can no longer grow, and
  // closing the hosts then ends their pending reads. The readers are joined without mu_, since one
  // that is storing a registration or an answer needs that lock and would deadlock. server_ is
  // reset by hand because, being declared first, it would otherwise outlive the mutex and maps
  // that pair() uses.
  ~Rendezvous() {
    stopping_ = true;
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (auto& [id, host] : hosts_) host->Close();
    }
    for (std::thread& reader : readers_) reader.join();
    server_.reset();
  }

  std::string URL() const { return server_->URL("/ws"); }

  // The device ID of the first host to register, once it has.
  std::optional<std::string> RegisteredDevice(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, limit, [&] { return !hosts_.empty(); })) return std::nullopt;
    // The map is ordered by ID, not by arrival; with the one host of this test the two are the
    // same.
    return hosts_.begin()->first;
  }

  // Offers relayed so far; the PIN hash only, as the server sees it.
  int Relayed() {
    std::lock_guard lock(mu_);
    return relayed_;
  }

 private:
  void acceptHosts() {
    while (!stopping_) {
      // The short wait bounds how long the destructor waits for this loop to see stopping_.
      std::unique_ptr<ws::Connection> connection = server_->Accept(200ms);
      if (!connection) continue;
      // Shared because the reader thread, hosts_ and a running pair() each hold the connection,
      // and any of them may be the last to let go.
      std::shared_ptr<ws::Connection> host = std::move(connection);
      std::lock_guard lock(mu_);
      readers_.emplace_back([this, host] { serveHost(host); });
    }
  }

  // Runs on one thread per connection and is the only reader of that connection. It ends on a
  // failed read or on a message that is not a JSON object.
  void serveHost(const std::shared_ptr<ws::Connection>& host) {
    while (true) {
      velto::base::Result<std::string> text = host->Read(60s);
      if (!text.ok()) return;
      // With exceptions turned off, bad JSON gives a discarded value that fails the is_object()
      // test. A parse exception leaving this thread would end the whole process.
      json message = json::parse(*text, nullptr, false);
      if (!message.is_object()) return;
      const std::string type = message.value("type", "");
      if (type == "register") {
        {
          // The lock covers only the map, so the socket write below does not hold up other
          // threads. A second registration under the same ID replaces the first connection.
          std::lock_guard lock(mu_);
          hosts_[message.value("deviceId", "")] = host;
          changed_.notify_all();
        }
        // Sent after the map entry is in place, so a host that has seen this reply can already be
        // found by pair().
        host->WriteText(R"({"type":"registered"})");
      } else if (type == "ping") {
        host->WriteText(R"({"type":"pong"})");
      } else if (type == "answer") {
        std::lock_guard lock(mu_);
        // Filed under the request ID, so each waiting pair() wakes for its own answer and sleeps
        // on through the others.
        answers_[message.value("requestId", "")] = message;
        changed_.notify_all();
      }
    }
  }

  // Turns one HTTP request into a round trip over the host's WebSocket. It blocks until
  // serveHost() stores the answer, so it must not run on that host's reader thread.
  ws::testing::HTTPReply pair(const ws::testing::HTTPExchange& exchange) {
    if (exchange.method != "POST" || exchange.target != "/api/pair") {
      return {404, R"({"error":"unknown endpoint"})"};
    }
    json request = json::parse(exchange.body, nullptr, false);
    if (!request.is_object()) return {400, R"({"error":"invalid JSON request"})"};
    std::shared_ptr<ws::Connection> host;
    std::string requestId;
    {
      std::lock_guard lock(mu_);
      auto it = hosts_.find(request.value("targetId", ""));
      if (it == hosts_.end()) return {404, R"({"error":"device is offline"})"};
      host = it->second;
      // Counted before the write, so an offer that fails to reach the host counts too, while one
      // for an unknown device does not. The first two IDs are req-1 and req-2.
      requestId = "req-" + std::to_string(++relayed_);
    }
    // Built field by field, so anything else the controller posts stays here; a missing field
    // becomes an empty string.
    json offer = {{"type", "offer"},
                  {"requestId", requestId},
                  {"sdp", request.value("sdp", "")},
                  {"pinHash", request.value("pinHash", "")},
                  {"controllerDeviceId", request.value("controllerDeviceId", "")},
                  {"sameAccount", false}};
    // WriteText's result tests true on failure. mu_ is not held here, so the reader can store an
    // answer at any moment.
    if (host->WriteText(offer.dump())) return {502, R"({"error":"host unreachable"})"};
    std::unique_lock lock(mu_);
    // The condition is checked before the first sleep, so an answer that came between the write
    // and this lock is not missed.
    if (!changed_.wait_for(lock, 40s, [&] { return answers_.count(requestId) > 0; })) {
      return {504, R"({"error":"host did not answer"})"};
    }
    json answer = answers_[requestId];
    // A refusal is an answer with a non-empty error, and its text goes back to the controller
    // unchanged. A missing error counts as success.
    if (!answer.value("error", "").empty()) {
      return {403, json{{"error", answer["error"]}}.dump()};
    }
    return {200, json{{"sdp", answer.value("sdp", "")}}.dump()};
  }

  std::unique_ptr<ws::testing::TestServer> server_;
  std::atomic<bool> stopping_{false};
  // Guards hosts_, answers_, relayed_ and additions to readers_. stopping_ is atomic because the
  // acceptor reads it without this lock.
  std::mutex mu_;
  // Signals both new registrations and new answers, so waiters need a predicate and notifiers use
  // notify_all.
  std::condition_variable changed_;
  std::map<std::string, std::shared_ptr<ws::Connection>> hosts_;
  std::map<std::string, json> answers_;
  int relayed_ = 0;
  std::vector<std::thread> readers_;
  std::thread acceptor_;
};

struct ProbeRun {
  // The exit code, or 128 plus the signal number (139 for signal 11). It stays -1 when the probe
  // did not start or was killed at the deadline.
  int status = -1;
  std::string output;  // standard output and error together
};

// Runs the probe to its end while collecting its output, so a full pipe cannot stall it. env is
// the child's whole environment; nothing is inherited from the test.
ProbeRun RunProbe(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the child. The copies made by adddup2 do not carry
  // the flag, so its standard output and error stay open.
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  std::vector<std::string> argvText = {VELTO_PROBE_BINARY};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into argvText, which must not change until the spawn is done; envText
  // below is held for the same reason.
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envText = env;
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  pid_t pid = -1;
  const bool spawned =
      posix_spawn(&pid, VELTO_PROBE_BINARY, &actions, nullptr, argv.data(), envp.data()) == 0;
  posix_spawn_file_actions_destroy(&actions);
  // While the test kept its own write end open, the pipe would never report its end and the final
  // drain would block.
  close(fds[1]);
  ProbeRun run;
  if (!spawned) {
    close(fds[0]);
    return run;
  }
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  char buffer[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    // The time limit lets the loop check for exit and the deadline even when the probe prints
    // nothing.
    if (poll(&p, 1, 200) > 0) {
      ssize_t got = read(fds[0], buffer, sizeof buffer);
      if (got > 0) {
        run.output.append(buffer, static_cast<size_t>(got));
        continue;
      }
    }
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // Picks up what the probe wrote between the last read and its exit.
      while (read(fds[0], buffer, sizeof buffer) > 0) {
      }
      close(fds[0]);
      return run;
    }
  }
  kill(pid, SIGKILL);
  // Reaps the killed child so that no zombie is left.
  waitpid(pid, nullptr, 0);
  close(fds[0]);
  run.output += "\n(killed: still running after two minutes)";
  return run;
}

// Moves this process (and every thread and child started from here on) into
// a new network namespace with loopback and a veth pair up; the reason on
// failure.
std::optional<std::string> EnterPrivateNetwork() {
  if (geteuid() != 0) return "needs root for a network namespace";
  // Moves only the calling thread, so this has to come before the test starts any thread or
  // process that should share the network.
  if (unshare(CLONE_NEWNET) != 0) return "cannot create a network namespace";
  const char* setup =
      "PATH=/usr/sbin:/sbin:/usr/bin:/bin; "
      "ip link set lo up && ip link add vs0 type veth peer name vs1 && "
      "ip addr add 10.78.0.1/24 dev vs0 && ip addr add 10.78.0.2/24 dev vs1 && "
      "ip link set vs0 up && ip link set vs1 up";
  if (std::system(setup) != 0) return "cannot set up the namespace's links (ip, veth)";
  return std::nullopt;
}

class VeltoSignalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::optional<std::string> why = EnterPrivateNetwork()) GTEST_SKIP() << *why;
    std::string why;
    display_ = velto::testutil::TestDisplay::Start(kWidth, kHeight, &why);
    if (!display_) GTEST_SKIP() << "no X server for the host: " << why;
    // A picture that a wrong mapping cannot match: blocks of different
    // colours, none symmetric to another.
    display_->Fill(0, 0, kWidth, kHeight, 0x203040);
    display_->Fill(40, 30, 200, 120, 0xe0c010);
    display_->Fill(300, 220, 260, 180, 0x10a0e0);
    // Overlaps the previous block at x 500 to 559 and y 220 to 339, so the order of these calls is
    // part of the picture.
    display_->Fill(500, 40, 90, 300, 0xc02060);
    home_ = fs::temp_directory_path() / ("velto-signal-" + std::to_string(getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_);
    auto certs = ws::testing::MakeTestCertificates(home_ / "certs", {"127.0.0.1"});
    ASSERT_TRUE(certs.ok()) << certs.error().Message();
    certs_ = *certs;
  }
  void TearDown() override {
    // Also runs after a skipped SetUp, when home_ may not have been set.
    if (!home_.empty()) fs::remove_all(home_);
  }

  std::vector<std::string> ProbeEnvironment() const {
    return {"HOME=" + home_.string(), "PATH=/usr/bin:/bin",
            "VELTO_EXTRA_CA_FILE=" + certs_.caFile.string()};
  }

  std::unique_ptr<velto::testutil::TestDisplay> display_;
  fs::path home_;
  ws::testing::TestCertificates certs_;
};

TEST_F(VeltoSignalTest, AControllerReachesAHeadlessHostByDeviceID) {
  // Declared before the host process, so it is destroyed after it.
  Rendezvous rendezvous(certs_);
  const int port = FreePort();
  VeltoProcess velto(
      {"-headless", "-port", std::to_string(port), "-signal-server", rendezvous.URL()}, home_,
      display_->name(), {"VELTO_EXTRA_CA_FILE=" + certs_.caFile.string()});
  // The newline makes the port match in full: 4000 would otherwise be found in 40001.
  ASSERT_TRUE(velto.WaitForOutput("HTTP signaling :" + std::to_string(port) + "\n"))
      << velto.output();
  std::optional<std::string> deviceId = rendezvous.RegisteredDevice(30s);
  ASSERT_TRUE(deviceId) << "the host never registered\n" << velto.output();

  // The local page learns the PIN and that the host is registered.
  velto::net::http::Request stateRequest;
  stateRequest.url = "http://127.0.0.1:" + std::to_string(port) + "/api/local/state";
  stateRequest.maxBody = 1 << 20;
  json state;
  // The server records the host before the host reads the "registered" reply, so the state may
  // lag; this allows about ten seconds.
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto answer = velto::net::http::Transfer(velto::base::Context(), stateRequest);
    ASSERT_TRUE(answer.ok()) << answer.error().Message();
    state = json::parse(answer->body);
    if (state.value("signalConnected", false)) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(state.value("signalConnected", false)) << state.dump();
  EXPECT_EQ(state.value("deviceId", ""), *deviceId);
  const std::string pin = state.value("pin", "");
  ASSERT_EQ(pin.size(), 6u);

  // The guess differs from the real PIN even if that is 000000. Running it first also shows that a
  // refusal leaves the host open to the next controller.
  ProbeRun wrong = RunProbe({"-id", *deviceId, "-signal-server", rendezvous.URL(), "-pin",
                             pin == "000000" ? "111111" : "000000", "-seconds", "5"},
                            ProbeEnvironment());
  EXPECT_EQ(wrong.status, 1) << wrong.output;
  EXPECT_NE(wrong.output.find("PIN rejected: 连接密码错误或已变更"), std::string::npos)
      << wrong.output;

  ProbeRun right = RunProbe({"-id", *deviceId, "-signal-server", rendezvous.URL(), "-pin", pin,
                             "-seconds", "8", "-compare-display", display_->name(), "-move-to",
                             std::to_string(kMoveX) + "," + std::to_string(kMoveY)},
                            ProbeEnvironment());
  EXPECT_EQ(right.status, 0) << right.output << "\n---- host\n" << velto.output();
  EXPECT_NE(right.output.find("picture psnr="), std::string::npos) << right.output;
  // Spelled out in digits, so it must change along with kMoveX and kMoveY.
  EXPECT_NE(right.output.find("moved x=321 y=203"), std::string::npos) << right.output;
  // One offer for each probe run: both reached the relay, and neither run sent a second.
  EXPECT_EQ(rendezvous.Relayed(), 2);

  Window root, child;
  int rootX = -1, rootY = -1, winX = 0, winY = 0;
  unsigned int mask = 0;
  // Asks the X server itself, so the move is proved apart from what the probe printed. The
  // starting -1 values cannot pass for a result.
  XQueryPointer(display_->display(), DefaultRootWindow(display_->display()), &root, &child, &rootX,
                &rootY, &winX, &winY, &mask);
  EXPECT_EQ(rootX, kMoveX);
  EXPECT_EQ(rootY, kMoveY);

  velto.Signal(SIGINT);
  EXPECT_EQ(velto.Wait(), 0) << velto.output();
  // Checked after the exit, so lines printed during shutdown are covered too.
  EXPECT_EQ(velto.output().find(pin), std::string::npos) << "the PIN reached the log";
}

}  // namespace
