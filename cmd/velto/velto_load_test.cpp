// A running headless host under abuse from the loopback network: floods of
// discovery probes, oversized and malformed requests, offers beyond every
// limit. After each the host still answers, its memory has stayed within a
// generous bound and its configuration file is byte for byte as it was.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmd/velto/velto_process.h"
#include "internal/base/context.h"
#include "internal/discovery/lan/lan_discovery.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kInvalidJSON = "invalid JSON request";
constexpr std::string_view kRateLimited = "offer rate limit exceeded";
constexpr std::string_view kWrongPIN = "连接密码错误或已变更";
// Far above anything the requests below could leave behind legitimately.
constexpr int64_t kMemoryGrowthBoundKiB = 64 * 1024;

using velto::app::testing::FreePort;
using velto::app::testing::VeltoProcess;

sockaddr_in Loopback(const std::string& ip, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
  return addr;
}

struct Answer {
  int status = 0;
  std::string body;
  bool close = false;  // the server said it closes the connection

  // The "error" text of a JSON body, empty when there is none.
  std::string Error() const {
    auto parsed = nlohmann::json::parse(body, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("error") || !parsed["error"].is_string()) return "";
    return parsed["error"].get<std::string>();
  }
};

// A plain HTTP/1.1 client on one keep-alive connection, from a chosen
// loopback source address so that the host sees different peers. Every read
// and write has a generous time limit that only guards against a hang.
class Connection {
 public:
  Connection(int port, std::string source = "127.0.0.1") : port_(port), source_(std::move(source)) {
    Open();
  }
  ~Connection() { Close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool Open() {
    Close();
    buffer_.clear();
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return false;
    timeval limit{15, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in from = Loopback(source_, 0);
    sockaddr_in to = Loopback("127.0.0.1", port_);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      Close();
      return false;
    }
    return true;
  }

  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  // Writes all of bytes; false when the connection failed on the way.
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      if (fd_ < 0) return false;
      ssize_t sent = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(sent));
    }
    return true;
  }

  // One whole answer; nothing when the connection ended (or stalled) first.
  std::optional<Answer> Read() {
    size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return std::nullopt;
    }
    Answer answer;
    std::istringstream head(buffer_.substr(0, end));
    std::string line, version;
    std::getline(head, line);
    std::istringstream(line) >> version >> answer.status;
    size_t length = 0;
    while (std::getline(head, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon), value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (name == "content-length") length = std::stoul(value);
      if (name == "connection" && value == "close") answer.close = true;
    }
    buffer_.erase(0, end + 4);
    while (buffer_.size() < length) {
      if (!Fill()) return std::nullopt;
    }
    answer.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    if (answer.close) Close();
    return answer;
  }

  // Sends a request and reads its answer, opening the connection again if
  // the server had closed it.
  std::optional<Answer> Exchange(const std::string& request) {
    if (fd_ < 0 && !Open()) return std::nullopt;
    if (!Send(request)) return std::nullopt;
    return Read();
  }

  std::string HostHeader() const { return "localhost:" + std::to_string(port_); }

  std::string Request(std::string_view method, std::string_view path, std::string_view body = {},
                      std::string_view extra = {}) const {
    std::string text = std::string(method) + " " + std::string(path) +
                       " HTTP/1.1\r\nHost: " + HostHeader() + "\r\n" + std::string(extra);
    if (method == "POST") {
      text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\n";
    }
    text += "\r\n";
    text += body;
    return text;
  }

 private:
  bool Fill() {
    if (fd_ < 0) return false;
    char chunk[16384];
    ssize_t got = recv(fd_, chunk, sizeof chunk, 0);
    if (got <= 0) {
      Close();
      return false;
    }
    buffer_.append(chunk, static_cast<size_t>(got));
    return true;
  }

  int port_;
  std::string source_;
  int fd_ = -1;
  std::string buffer_;
};

class VeltoLoadTest : public velto::app::testing::DesktopSuite {
 protected:
  // One host per test, kept off every network but loopback: no rendezvous
  // server.
  void SetUp() override {
    if (!HaveDesktop()) GTEST_SKIP() << "no X server for the host: " << SkipReason();
    home_ = fs::temp_directory_path() /
            ("velto-load-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    fs::create_directories(home_);
    port_ = FreePort();
    host_.emplace(
        std::vector<std::string>{"-headless", "-port", std::to_string(port_), "-signal-server="},
        home_, Display());
    ASSERT_TRUE(host_->WaitForOutput("HTTP signaling :" + std::to_string(port_) + "\n"))
        << host_->output();
    ASSERT_TRUE(ServesInfo(20s)) << host_->output();
    config_before = ReadFile(ConfigPath());
    ASSERT_FALSE(config_before.empty());
    rss_before_kib = RSSKiB();
    ASSERT_GT(rss_before_kib, 0);
  }

  void TearDown() override {
    if (host_) {
      if (!::testing::Test::IsSkipped()) {
        EXPECT_TRUE(host_->Running()) << host_->output();
        const int64_t rssAfter = RSSKiB();
        EXPECT_LT(rssAfter - rss_before_kib, kMemoryGrowthBoundKiB)
            << "VmRSS " << rss_before_kib << " kB before, " << rssAfter << " kB after";
        EXPECT_EQ(ReadFile(ConfigPath()), config_before) << "the stored configuration changed";
        host_->Signal(SIGINT);
        EXPECT_EQ(host_->Wait(), 0) << host_->output();
      }
      host_.reset();
    }
    if (!home_.empty()) fs::remove_all(home_);
  }

  fs::path ConfigPath() const { return home_ / "appdata" / "Velto" / "config.json"; }

  static std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  int64_t RSSKiB() const {
    std::ifstream status("/proc/" + std::to_string(host_->pid()) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
    }
    return -1;
  }

  // GET /api/info on a fresh connection answers 200, trying until limit.
  bool ServesInfo(std::chrono::milliseconds limit = 10s) {
    auto deadline = Clock::now() + limit;
    do {
      Connection conn(port_);
      std::optional<Answer> answer = conn.Exchange(conn.Request("GET", "/api/info"));
      if (answer && answer->status == 200) return true;
      std::this_thread::sleep_for(100ms);
    } while (Clock::now() < deadline);
    return false;
  }

  std::string DeviceID() const {
    return nlohmann::json::parse(ReadFile(ConfigPath()))["deviceId"].get<std::string>();
  }

  // The temporary PIN as the local page sees it.
  std::string PIN() {
    Connection conn(port_);
    std::optional<Answer> answer = conn.Exchange(conn.Request("GET", "/api/local/state"));
    if (!answer || answer->status != 200) return "";
    return nlohmann::json::parse(answer->body)["pin"].get<std::string>();
  }

  fs::path home_;
  int port_ = 0;
  std::optional<VeltoProcess> host_;
  std::string config_before;
  int64_t rss_before_kib = 0;
};

TEST_F(VeltoLoadTest, ProbeFloodIsRateLimitedAndDiscoveryStillAnswers) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in from = Loopback("127.0.0.1", 0);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  const sockaddr_in to = Loopback("127.0.0.1", velto::discovery::kLANDiscoveryPort);
  const std::string probe(velto::discovery::kLANProbe);

  // About a thousand a second: between short sleeps, every probe that is
  // due by then goes out, so a late wake-up does not stretch the burst.
  const auto start = Clock::now();
  int sent = 0;
  int replies = 0;
  auto drain = [&] {
    char buf[1024];
    while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) ++replies;
  };
  while (sent < 1000 && Clock::now() - start < 5s) {
    const auto due =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count() + 1;
    for (; sent < std::min<int64_t>(due, 1000); ++sent) {
      sendto(fd, probe.data(), probe.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    drain();
    std::this_thread::sleep_for(5ms);
  }
  // Late replies to the burst.
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(20ms);
    drain();
  }
  const auto elapsed = Clock::now() - start;
  close(fd);
  EXPECT_EQ(sent, 1000);
  EXPECT_GT(replies, 0);
  // The responder's own limit: 100 replies in each one-second window it
  // opened while the burst lasted.
  const auto windows = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() + 2;
  EXPECT_LE(replies, 100 * windows) << "in " << windows << " windows at most";

  // After the burst, within a generous wait, a probe is answered again.
  velto::discovery::LANProbeTargets loopback;
  loopback.addresses = {"127.0.0.1"};
  const std::string device = DeviceID();
  std::optional<velto::discovery::LANHost> found;
  for (int attempt = 0; attempt < 10 && !found; ++attempt) {
    found = velto::discovery::FindLANHost(velto::base::Context(), device, 1500ms, loopback);
  }
  ASSERT_TRUE(found.has_value()) << host_->output();
  EXPECT_EQ(found->port, port_);
  EXPECT_TRUE(ServesInfo());
}

TEST_F(VeltoLoadTest, OversizedRequestsAreRefusedAndTheHostKeepsServing) {
  const std::string host = "Host: localhost:" + std::to_string(port_) + "\r\n";
  struct Case {
    std::string name;
    std::string head;
    // Sent after the head, as far as the server takes it.
    std::string body;
    // An oversized body still reaches its route, which cannot decode it; a
    // header over the limit is refused by the server itself.
    int status;
  };
  std::string chunks;
  // 256 KiB in chunks of 8 KiB, and never the last chunk.
  for (int i = 0; i < 32; ++i) chunks += "2000\r\n" + std::string(8192, 'x') + "\r\n";
  const Case cases[] = {
      {"content length of 10 MiB",
       "POST /api/local/theme HTTP/1.1\r\n" + host +
           "Content-Type: application/json\r\nContent-Length: 10485760\r\n\r\n",
       "{\"theme\":\"" + std::string(256 * 1024, 'a'), 400},
      {"chunked body past the limit",
       "POST /api/signal/offer HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n", chunks,
       400},
      {"header field of 20 KiB",
       "GET /api/info HTTP/1.1\r\n" + host + "X-Filler: " + std::string(20 * 1024, 'h') +
           "\r\n\r\n",
       "", 431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection conn(port_);
    ASSERT_TRUE(conn.Send(c.head));
    // The server may stop reading and answer at any point of the body.
    conn.Send(c.body);
    // Closing without an answer is allowed too: a client that keeps sending
    // after the answer may see the connection reset before reading it.
    std::optional<Answer> answer = conn.Read();
    if (answer) {
      EXPECT_EQ(answer->status, c.status);
      if (c.status == 400) {
        EXPECT_EQ(answer->Error(), kInvalidJSON);
      }
      EXPECT_TRUE(answer->close) << "nothing after an unread body can be understood";
    }
    EXPECT_TRUE(ServesInfo()) << host_->output();
  }
}

TEST_F(VeltoLoadTest, MalformedJSONIsRefusedByEveryPostRoute) {
  struct Route {
    std::string path;
    std::string_view error;
    // Offers are rate limited per address; this one is used by no other
    // request of the test.
    std::string source = "127.0.0.1";
  };
  const Route routes[] = {
      {"/api/local/theme", kInvalidJSON},
      {"/api/local/account", kInvalidJSON},
      {"/api/local/pin", kInvalidJSON},
      {"/api/local/signal-config", kInvalidJSON},
      {"/api/local/recent", kInvalidJSON},
      {"/api/local/offline-offer", "provide exactly one of sdp or code"},
      {"/api/local/offline-answer", kInvalidJSON},
      {"/api/signal/offer", kInvalidJSON, "127.0.0.2"},
  };
  const std::string bodies[] = {
      "",
      "not json",
      "{\"theme\":\"light\",\"pin\":\"111111\"",     // cut short
      "{\"theme\":\"light\"} {\"theme\":\"dark\"}",  // two values
      "{\"signalServer\":\"wss://h:1/ws\"}]",
      "\xff\xfe{}",
  };
  for (const Route& route : routes) {
    Connection conn(port_, route.source);
    for (const std::string& body : bodies) {
      SCOPED_TRACE(route.path + " " + body);
      std::optional<Answer> answer = conn.Exchange(conn.Request("POST", route.path, body));
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->status, 400);
      EXPECT_EQ(answer->Error(), route.error);
    }
  }
  EXPECT_TRUE(ServesInfo());
}

TEST_F(VeltoLoadTest, OfferFloodMeetsTheRateLimitAndTheLockout) {
  const std::string pinBefore = PIN();
  ASSERT_FALSE(pinBefore.empty());

  // Junk from one address: 60 offers a minute are read, the rest refused
  // before their body is looked at. /api/info stays open to the same peer.
  const auto start = Clock::now();
  std::vector<int> statuses;
  {
    Connection conn(port_, "127.0.0.1");
    for (int i = 0; i < 1000 && Clock::now() - start < 120s; ++i) {
      const std::string body = i % 2 == 0 ? "{\"pin\": 12" : "[\"junk\"]";
      std::optional<Answer> answer = conn.Exchange(conn.Request("POST", "/api/signal/offer", body));
      ASSERT_TRUE(answer.has_value()) << "offer " << i;
      statuses.push_back(answer->status);
      if (answer->status == 400) {
        EXPECT_EQ(answer->Error(), kInvalidJSON);
      } else {
        ASSERT_EQ(answer->status, 429) << "offer " << i;
        EXPECT_EQ(answer->Error(), kRateLimited);
      }
      if (i % 100 == 99) {
        std::optional<Answer> info = conn.Exchange(conn.Request("GET", "/api/info"));
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(info->status, 200);
      }
    }
  }
  const auto elapsed = Clock::now() - start;
  ASSERT_EQ(statuses.size(), 1000u) << "the flood took longer than its time guard";
  for (int i = 0; i < 60; ++i) EXPECT_EQ(statuses[i], 400) << "offer " << i;
  EXPECT_EQ(statuses[60], 429);
  // A slow machine may see a window end during the flood; each window
  // admits 60 more.
  const auto windows = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() / 60 + 1;
  EXPECT_LE(std::count(statuses.begin(), statuses.end(), 400), 60 * windows);

  // Wrong PINs from 25 further addresses, eight each, all at once: five
  // from one address are checked before it is locked out, and ten from all
  // of them together before every PIN check is, so that no spread of
  // addresses buys more guesses. The lockout of everyone is shown in the
  // local state; the right PIN waits it out like any other.
  std::vector<std::thread> guessers;
  std::mutex mu;
  std::map<int, int> wrongStatuses;
  for (int source = 10; source < 35; ++source) {
    guessers.emplace_back([&, address = "127.0.0." + std::to_string(source)] {
      Connection conn(port_, address);
      for (int i = 0; i < 8; ++i) {
        std::optional<Answer> answer = conn.Exchange(
            conn.Request("POST", "/api/signal/offer", R"({"pin":"not-the-pin","sdp":"v=0\r\n"})"));
        std::lock_guard lock(mu);
        ++wrongStatuses[answer ? answer->status : 0];
        if (answer && answer->status == 403) EXPECT_EQ(answer->Error(), kWrongPIN);
        if (answer && answer->status == 429) EXPECT_EQ(answer->Error(), kRateLimited);
      }
    });
  }
  for (std::thread& guesser : guessers) guesser.join();
  EXPECT_EQ(wrongStatuses, (std::map<int, int>{{403, 10}, {429, 25 * 8 - 10}}));

  Connection owner(port_, "127.0.0.40");
  std::optional<Answer> right = owner.Exchange(owner.Request(
      "POST", "/api/signal/offer", R"({"pin":")" + pinBefore + R"(","sdp":"v=0\r\n"})"));
  ASSERT_TRUE(right.has_value());
  EXPECT_EQ(right->status, 429);
  EXPECT_EQ(right->Error(), kRateLimited);

  Connection local(port_);
  std::optional<Answer> state = local.Exchange(local.Request("GET", "/api/local/state"));
  ASSERT_TRUE(state.has_value());
  const int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  const int64_t lockedUntil = nlohmann::json::parse(state->body)["pinLockedUntil"].get<int64_t>();
  EXPECT_GT(lockedUntil, nowMs);
  EXPECT_LE(lockedUntil, nowMs + 61'000);
  EXPECT_EQ(PIN(), pinBefore) << "ten wrong PINs are far from the rotation's hundred";
  EXPECT_TRUE(ServesInfo());
}

}  // namespace
