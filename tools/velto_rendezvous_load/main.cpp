// velto_rendezvous_load: a bounded load run of velto-server on loopback.
//
//   velto_rendezvous_load -server build/cmd/velto-server/velto-server
//       [-hosts 10000] [-pairs 1000] [-concurrency 8] [-steady-seconds 20]
//
// It starts the server on 127.0.0.1 with a private data folder, connects
// the hosts (from 127.0.0.0/8 addresses, 100 hosts each, as many homes or
// offices would), registers each with a device ID of its own and keeps it
// alive as a host does (its own ping every 15 seconds, a pong for every ping
// of the server, an answer to every offer). Then it reports the server's
// memory per connection and its CPU while the hosts only ping, pairs with
// random hosts through POST /api/pair, each from an address of its own, and
// reports the pairs' latency. Every phase has a deadline; the run ends by
// stopping the server.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Before Asio, whose awaitable.hpp uses std::exchange without including it.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "internal/base/json.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using boost::system::error_code;

// Runs a rendezvous server as a child process and measures it from outside while simulated hosts
// and controllers use it. ServerProcess learns the port from the child's log and reads memory and
// CPU time from /proc. The Host objects share one io_context thread, so their own fields need no
// locks, and they report to main through atomic Counters. Pairings are blocking HTTP calls on
// separate threads, and one succeeds when the chosen host's answer comes back through the server.
// The phases in main build on each other: baseline memory, connecting, loaded memory, idle CPU,
// pairing, shutdown.
constexpr int kHostsPerAddress = 100;
constexpr auto kHostPing = 15s;
const std::string kPingText = R"({"type":"ping"})";
const std::string kPongText = R"({"type":"pong"})";

struct Settings {
  std::string server;
  int hosts = 10000;
  int pairs = 1000;
  int concurrency = 8;
  int steadySeconds = 20;
};

// ---- The server process.

class ServerProcess {
 public:
  // Starts the binary on port 0, so the kernel picks a free port, and reads that port from the
  // child's stderr. If the line does not come within 20 seconds, the child is left for Stop, which
  // the destructor calls.
  bool Start(const std::string& binary, const std::filesystem::path& data, int hosts) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    std::vector<std::string> args = {binary,
                                     "-listen",
                                     "127.0.0.1:0",
                                     "-data",
                                     data.string(),
                                     "-max-hosts",
                                     std::to_string(hosts + 1000)};
    // The pointers lead into the strings of args, which must stay unchanged until posix_spawn
    // returns. The list ends with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both pipe ends close on exec, but the duplicate made here does not, so the child keeps the
    // pipe only as its stderr. Once the parent has closed its own write end too, a read can report
    // end of file when the child is gone.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    int rc = posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    err_ = fds[0];
    if (rc != 0) return false;
    std::regex listening(R"(listening on 127\.0\.0\.1:(\d+))");
    std::smatch match;
    auto giveUp = Clock::now() + 20s;
    while (!std::regex_search(log_, match, listening)) {
      // A quiet 100 ms counts as success in readLog, so the loop comes back to check the clock;
      // false means the log has ended or cannot be read.
      if (Clock::now() > giveUp || !readLog(100)) return false;
    }
    port_ = std::stoi(match[1].str());
    return true;
  }

  ~ServerProcess() { Stop(); }

  // Asks with SIGTERM, polls for up to 20 seconds, then kills. Either way waitpid reaps the child.
  // Setting pid_ to -1 makes a second call, such as the destructor's after main's own, do nothing.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    auto giveUp = Clock::now() + 20s;
    while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (Clock::now() > giveUp) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    pid_ = -1;
    if (err_ >= 0) ::close(err_);
    err_ = -1;
  }

  int port() const { return port_; }

  // Resident memory in KiB.
  long RSSKiB() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      // The number follows the six characters of the label, and stol skips the blanks before it
      // and stops at the unit: "VmRSS:   51200 kB" gives 51200.
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
  }

  // User and system CPU time so far.
  std::chrono::duration<double> CPU() const {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The second field is the command name in parentheses, which may itself hold spaces or
    // parentheses. Splitting therefore starts after the last closing one, at field 3.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      // Fields 14 and 15 are user and system time in clock ticks. At 100 ticks per second, 250 and
      // 50 ticks make 3.0 seconds.
      if (i == 14 || i == 15) ticks += std::stod(field);
    }
    return std::chrono::duration<double>(ticks / static_cast<double>(::sysconf(_SC_CLK_TCK)));
  }

 private:
  // Returns true both for new text and for a wait that ran out; false only for end of file or a
  // read error. What is read is also echoed to this program's stderr.
  bool readLog(int waitMs) {
    pollfd p{err_, POLLIN, 0};
    if (::poll(&p, 1, waitMs) <= 0) return true;
    char buf[4096];
    ssize_t n = ::read(err_, buf, sizeof buf);
    if (n <= 0) return false;
    log_.append(buf, static_cast<size_t>(n));
    std::fwrite(buf, 1, static_cast<size_t>(n), stderr);
    return true;
  }

  pid_t pid_ = -1;
  int err_ = -1;
  int port_ = 0;
  std::string log_;
};

// ---- Simulated hosts, all on one I/O thread.

struct Counters {
  // The hosts change these on the I/O thread while main polls them, hence the atomics.
  std::atomic<int> connected{0};
  std::atomic<int> registered{0};
  std::atomic<int> failed{0};
  std::atomic<int> offers{0};
};

// Each pending operation holds a shared_ptr to its host, so the host outlives main's own reference
// until the last handler has run. After construction, Start, Close and the handlers must run on
// the I/O thread, since nothing here is locked.
class Host : public std::enable_shared_from_this<Host> {
 public:
  Host(asio::io_context& io, Counters& counters, int index, int hosts)
      : ws_(io), timer_(io), counters_(counters), index_(index), hosts_(hosts) {}

  // main builds the same number from a host's index to choose a pairing target, so the two
  // formulas must agree.
  std::string DeviceID() const { return std::to_string(100000000 + index_); }

  void Start(const tcp::endpoint& server) {
    auto& socket = beast::get_lowest_layer(ws_).socket();
    error_code ec;
    // The socket is opened by hand because it must be bound to its source address before it
    // connects.
    socket.open(tcp::v4(), ec);
    // 100 hosts per loopback address (127.0.1.1, 127.0.1.2, ...), taken in
    // turn so that hosts connecting at once come from many addresses, as
    // they would after a restart of the server.
    uint32_t addresses = static_cast<uint32_t>((hosts_ + kHostsPerAddress - 1) / kHostsPerAddress);
    auto from = asio::ip::make_address_v4("127.0.1.0").to_uint() + 1 +
                static_cast<uint32_t>(index_) % addresses;
    if (!ec) socket.bind(tcp::endpoint(asio::ip::address_v4(from), 0), ec);
    if (ec) return fail();
    // One limit of 30 seconds covers both the TCP connection and the WebSocket handshake. It is
    // lifted afterwards, because a connected host may wait long for its next message.
    beast::get_lowest_layer(ws_).expires_after(30s);
    beast::get_lowest_layer(ws_).async_connect(server, [self = shared_from_this()](error_code ec) {
      if (ec) return self->fail();
      self->ws_.async_handshake("127.0.0.1", "/ws", [self](error_code ec) {
        if (ec) return self->fail();
        beast::get_lowest_layer(self->ws_).expires_never();
        ++self->counters_.connected;
        self->Send(
            R"({"accessPolicy":"allow_any","appVersion":"2.0.1","authMode":"temp_only","deviceId":")" +
            self->DeviceID() + R"(","deviceName":"load-)" + self->DeviceID() +
            R"(","pinHash":"","token":"","type":"register"})");
        // Two chains now run side by side: Read starts itself again after each message,
        // SchedulePing after each ping. Both end through the error their handlers get once the
        // socket is closed and the timer cancelled.
        self->Read();
        self->SchedulePing();
      });
    });
  }

  // Drops the TCP connection without a WebSocket closing handshake. The pending handlers then
  // complete with an error and let go of their references to the host.
  void Close() {
    timer_.cancel();
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  void fail() {
    // A broken connection can fail the read and a write alike; the flag counts the host once.
    if (!failed_) ++counters_.failed;
    failed_ = true;
    Close();
  }

  void SchedulePing() {
    // Hosts started together would ping together; a random phase spreads them.
    static thread_local std::mt19937 random(12345);
    auto first = std::chrono::milliseconds(random() % 15000);
    // The first ping falls at a random point within 15 seconds, later ones follow every 15
    // seconds. For 10000 hosts that spreads the load to about 667 pings a second. The fixed seed
    // repeats the same sequence of phases in each run.
    timer_.expires_after(pinged_ ? std::chrono::milliseconds(kHostPing) : first);
    timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (ec) return;
      self->pinged_ = true;
      self->Send(kPingText);
      self->SchedulePing();
    });
  }

  void Read() {
    ws_.async_read(buffer_, [self = shared_from_this()](error_code ec, size_t) {
      if (ec) return self->fail();
      std::string text = beast::buffers_to_string(self->buffer_.data());
      // The buffer must be emptied before the next read, which would otherwise append its message
      // to this one. The text was copied out first.
      self->buffer_.consume(self->buffer_.size());
      self->Handle(text);
      self->Read();
    });
  }

  void Handle(const std::string& text) {
    // The exact ping text is answered without parsing. Any other text has to be a JSON object, or
    // it is ignored.
    if (text == kPingText) return Send(kPongText);
    auto value = velto::base::json::Parse(text);
    if (!value.ok() || !value->is_object()) return;
    std::string type = value->value("type", "");
    if (type == "registered") {
      // Only the first confirmation counts, so a repeated one cannot raise the total that main
      // waits for.
      if (!registered_) ++counters_.registered;
      registered_ = true;
    } else if (type == "offer") {
      ++counters_.offers;
      // The request ID is echoed from the offer, and the made-up SDP names this host, which is the
      // text pairOnce looks for in the server's response.
      velto::base::json::Value answer = {{"requestId", value->value("requestId", "")},
                                         {"sdp", "v=0 answer of " + DeviceID()},
                                         {"type", "answer"}};
      Send(velto::base::json::Write(answer));
    } else if (type == "error") {
      std::fprintf(stderr, "host %s refused: %s\n", DeviceID().c_str(),
                   value->value("error", "").c_str());
    }
  }

  // A WebSocket stream allows one write at a time, and pings, pongs and answers can overlap. Texts
  // therefore queue up, and a new write starts only when none is running.
  void Send(std::string text) {
    queue_.push_back(std::move(text));
    if (!writing_) WriteNext();
  }

  void WriteNext() {
    if (queue_.empty()) return;
    writing_ = true;
    ws_.text(true);
    // The buffer only points at the front string, so that string stays in the queue until the
    // write has completed. Adding to the back of a deque does not move it.
    ws_.async_write(asio::buffer(queue_.front()),
                    [self = shared_from_this()](error_code ec, size_t) {
                      self->writing_ = false;
                      if (ec) return self->fail();
                      self->queue_.pop_front();
                      self->WriteNext();
                    });
  }

  websocket::stream<beast::tcp_stream> ws_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::deque<std::string> queue_;
  Counters& counters_;
  int index_;
  int hosts_;
  bool writing_ = false;
  bool registered_ = false;
  bool pinged_ = false;
  bool failed_ = false;
};

// ---- Pairings, each on a connection of its own from an address of its own.

struct PairResult {
  bool ok = false;
  std::chrono::duration<double, std::milli> latency{};
};

// Performs one pairing from start to end with blocking calls on an io_context of its own, so
// several threads can run it at once. A failure at any step leaves ok false.
PairResult pairOnce(int port, int sequence, const std::string& target) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  error_code ec;
  stream.socket().open(tcp::v4(), ec);
  // 127.2.x.y: a controller of its own for every pairing, so that the
  // server's per-address limit of 60 pairings a minute is not what is measured.
  auto from =
      asio::ip::make_address_v4("127.2.0.0").to_uint() + 1 + static_cast<uint32_t>(sequence);
  stream.socket().bind(tcp::endpoint(asio::ip::address_v4(from), 0), ec);
  if (ec) return {};
  stream.expires_after(40s);
  // The latency includes the TCP connection, the request and the host's answer, but not the socket
  // setup above.
  auto start = Clock::now();
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)),
                 ec);
  if (ec) return {};
  velto::base::json::Value body = {{"targetId", target},    {"pinHash", std::string(64, 'a')},
                                   {"controllerToken", ""}, {"controllerDeviceId", ""},
                                   {"appVersion", "2.0.1"}, {"sdp", "v=0 offer"}};
  beast::http::request<beast::http::string_body> request(beast::http::verb::post, "/api/pair", 11);
  request.set(beast::http::field::host, "127.0.0.1");
  request.set(beast::http::field::content_type, "application/json");
  request.body() = velto::base::json::Write(body);
  request.prepare_payload();
  beast::http::write(stream, request, ec);
  if (ec) return {};
  beast::flat_buffer buffer;
  beast::http::response<beast::http::string_body> response;
  beast::http::read(stream, buffer, response, ec);
  PairResult result;
  result.latency = Clock::now() - start;
  // Status 200 is not enough: the body must also carry the answer of the very host that was asked,
  // which shows that the offer made the whole round trip.
  result.ok = !ec && response.result_int() == 200 &&
              response.body().find("answer of " + target) != std::string::npos;
  if (!result.ok && !ec) {
    std::fprintf(stderr, "pair %d: HTTP %d %s\n", sequence, response.result_int(),
                 response.body().c_str());
  }
  return result;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t at = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

bool parse(int argc, char** argv, Settings& settings) {
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    // Every option takes a value, so a name at the end of the line is an error.
    if (i + 1 >= argc) return false;
    std::string value = argv[++i];
    if (name == "-server") {
      settings.server = value;
    } else if (name == "-hosts") {
      settings.hosts = std::stoi(value);
    } else if (name == "-pairs") {
      settings.pairs = std::stoi(value);
    } else if (name == "-concurrency") {
      settings.concurrency = std::stoi(value);
    } else if (name == "-steady-seconds") {
      settings.steadySeconds = std::stoi(value);
    } else {
      return false;
    }
  }
  // At least one host is required because the pairing threads take a random number modulo the host
  // count.
  return !settings.server.empty() && settings.hosts > 0 && settings.hosts <= 60000 &&
         settings.pairs >= 0 && settings.pairs <= 60000 && settings.concurrency > 0 &&
         settings.concurrency <= 64 && settings.steadySeconds > 0 && settings.steadySeconds <= 600;
}

// Waits, at most until giveUp, for done; false if the time ran out.
template <class Done>
bool waitFor(Done done, Clock::time_point giveUp) {
  // The condition is tested before the clock, so one that already holds succeeds even after
  // giveUp. The result can be noticed up to about 50 ms late.
  while (!done()) {
    if (Clock::now() > giveUp) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  if (!parse(argc, argv, settings)) {
    std::fprintf(stderr,
                 "usage: %s -server <velto-server> [-hosts N<=60000] [-pairs N<=60000] "
                 "[-concurrency N<=64] [-steady-seconds N<=600]\n",
                 argv[0]);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  // One descriptor per simulated host, and the server's own process needs
  // as many.
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  // Raises the soft limit to the hard one before the server is started, because the child inherits
  // it.
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  // The 200 extra descriptors cover what is open besides the hosts, such as the log pipe and the
  // sockets of up to 64 pairing threads; 10000 hosts need 10200.
  if (limit.rlim_cur < static_cast<rlim_t>(settings.hosts) + 200) {
    std::fprintf(stderr, "the descriptor limit (%llu) is too low for %d hosts\n",
                 static_cast<unsigned long long>(limit.rlim_cur), settings.hosts);
    return 1;
  }

  char folderPattern[] = "/tmp/velto-rendezvous-load-XXXXXX";
  if (::mkdtemp(folderPattern) == nullptr) return 1;
  const std::filesystem::path folder = folderPattern;
  ServerProcess server;
  if (!server.Start(settings.server, folder / "data", settings.hosts)) {
    std::fprintf(stderr, "the server did not start\n");
    std::filesystem::remove_all(folder);
    return 1;
  }
  std::this_thread::sleep_for(500ms);
  const long baseline = server.RSSKiB();

  asio::io_context io;
  // Without this guard run() would return at once, as no operation is pending yet.
  auto work = asio::make_work_guard(io);
  std::thread ioThread([&] { io.run(); });
  Counters counters;
  std::vector<std::shared_ptr<Host>> hosts;
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"),
                               static_cast<uint16_t>(server.port()));
  auto connectStart = Clock::now();
  // Connections in flight at once, so that the listen backlog is not the
  // thing under test.
  for (int i = 0; i < settings.hosts; ++i) {
    // Keeps about 500 connections in flight: host 500 waits until at least one earlier host has
    // connected or failed. Failures count so that they do not hold up the rest, and after 30
    // seconds the loop goes on regardless.
    waitFor([&] { return counters.connected + counters.failed > i - 500; }, Clock::now() + 30s);
    auto host = std::make_shared<Host>(io, counters, i, settings.hosts);
    hosts.push_back(host);
    // Posted rather than called, so that the host is only touched on the I/O thread.
    asio::post(io, [host, endpoint] { host->Start(endpoint); });
  }
  bool allRegistered = waitFor(
      [&] { return counters.registered + counters.failed >= settings.hosts; }, Clock::now() + 120s);
  auto registerTime = std::chrono::duration<double>(Clock::now() - connectStart).count();
  std::printf("hosts: %d registered, %d failed, in %.1f s%s\n", counters.registered.load(),
              counters.failed.load(), registerTime, allRegistered ? "" : " (time ran out)");

  std::this_thread::sleep_for(5s);
  const long loaded = server.RSSKiB();
  // The growth is divided by the registered hosts, with 1 as the floor against division by zero.
  // From 20000 to 120000 KiB with 10000 hosts is 10.0 KiB each.
  const double perConnection =
      static_cast<double>(loaded - baseline) / std::max(1, counters.registered.load());
  std::printf("server memory: %ld KiB before, %ld KiB with the hosts: %.1f KiB per connection\n",
              baseline, loaded, perConnection);

  auto cpuBefore = server.CPU();
  auto wallBefore = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(settings.steadySeconds));
  // Divides by the time that really passed, not the time asked for. One CPU second over 20 seconds
  // is 5%, and a server busy on several cores can exceed 100%.
  double cpu = (server.CPU() - cpuBefore).count() /
               std::chrono::duration<double>(Clock::now() - wallBefore).count() * 100;
  std::printf("server CPU while %d hosts ping: %.1f%% of one core over %d s\n",
              counters.registered.load(), cpu, settings.steadySeconds);

  std::vector<double> latencies;
  std::mutex latenciesMu;
  std::atomic<int> next{0}, okCount{0}, failCount{0};
  auto pairStart = Clock::now();
  auto pairCPU = server.CPU();
  const auto pairDeadline = Clock::now() + 300s;
  std::vector<std::thread> pairers;
  for (int t = 0; t < settings.concurrency; ++t) {
    pairers.emplace_back([&, t] {
      std::mt19937 random(static_cast<uint32_t>(t) + 1);
      for (;;) {
        // The atomic increment gives each number to one thread only, which also keeps the source
        // addresses in pairOnce distinct.
        int sequence = next++;
        if (sequence >= settings.pairs || Clock::now() > pairDeadline) return;
        int target = static_cast<int>(random() % static_cast<uint32_t>(settings.hosts));
        PairResult result = pairOnce(server.port(), sequence, std::to_string(100000000 + target));
        if (result.ok) {
          ++okCount;
          // The counters are atomic, but the vector is shared by the pairing threads and needs the
          // lock.
          std::lock_guard lock(latenciesMu);
          latencies.push_back(result.latency.count());
        } else {
          ++failCount;
        }
      }
    });
  }
  // After the joins no thread writes to latencies any more, so the code below reads it without the
  // lock.
  for (auto& thread : pairers) thread.join();
  double pairSeconds = std::chrono::duration<double>(Clock::now() - pairStart).count();
  double pairCPUPercent = (server.CPU() - pairCPU).count() / pairSeconds * 100;
  double p50 = percentile(latencies, 0.50), p99 = percentile(latencies, 0.99);
  std::printf("pairs: %d answered, %d failed, %d at a time, in %.1f s (server CPU %.1f%%)\n",
              okCount.load(), failCount.load(), settings.concurrency, pairSeconds, pairCPUPercent);
  std::printf("pair latency: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", p50, p99,
              percentile(latencies, 1.0));
  std::printf("offers the hosts answered: %d\n", counters.offers.load());

  // The figure is the server's whole resident memory in KiB, baseline included, so the bound is
  // 307200.
  const bool memoryGoal = static_cast<double>(loaded) < 300.0 * 1024;
  const bool latencyGoal = p99 < 50.0;
  std::printf("goals: %d hosts in under 300 MB: %s (%.0f MB); pair p99 under 50 ms: %s\n",
              settings.hosts, memoryGoal ? "met" : "missed", static_cast<double>(loaded) / 1024,
              latencyGoal ? "met" : "missed");

  for (auto& host : hosts) asio::post(io, [host] { host->Close(); });
  // With the guard gone, run() returns once the closed hosts' last handlers have finished. If that
  // takes over 20 seconds, stop() ends it, so that the join does not wait for them.
  work.reset();
  waitFor([&] { return io.stopped(); }, Clock::now() + 20s);
  io.stop();
  ioThread.join();
  server.Stop();
  std::filesystem::remove_all(folder);
  bool complete =
      allRegistered && counters.failed == 0 && failCount == 0 && okCount == settings.pairs;
  return complete ? 0 : 1;
}
