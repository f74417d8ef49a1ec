#include "internal/discovery/lan/lan_discovery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <map>
#include <thread>

#include "internal/base/log.h"
#include "internal/discovery/lan/lan_discovery_limits.h"
#include "internal/discovery/lan/lan_discovery_socket.h"

namespace velto::discovery {
namespace {

using namespace std::chrono_literals;

constexpr auto kReplyWait = 10s;  // generous: the machine may be loaded

std::shared_ptr<LANSocket> OpenLoopback(std::string_view address = "127.0.0.1:0") {
  base::Result<std::shared_ptr<LANSocket>> socket = LANSocket::Open(address);
  // ASSERT macros need a function returning void, so this records the failure and returns null;
  // callers assert on the pointer.
  EXPECT_TRUE(socket.ok()) << socket.error().Message();
  return socket.ok() ? *socket : nullptr;
}

// A responder on a loopback port, stopped by the destructor.
class Responder {
 public:
  explicit Responder(LANHost info) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    std::promise<int> port;
    // The thread gets its own copy of ctx, which outlives this constructor. The promise is
    // captured by reference, and the constructor waits on it below, so port_ is known before a
    // test sends anything.
    result_ = std::async(std::launch::async, [this, ctx = ctx, info, &port] {
      return ServeLAN(
          ctx, "127.0.0.1:0",
          [this, info] {
            ++calls_;
            return info;
          },
          [&port](int p) { port.set_value(p); });
    });
    port_ = port.get_future().get();
  }
  // Waits for the thread to finish before the members it uses, calls_ among them, are destroyed.
  ~Responder() { Stop(); }

  base::Error Stop() {
    cancel_();
    // get() leaves the future invalid, so when a test has already called Stop, the destructor's
    // second call returns an empty error instead of waiting again.
    return result_.valid() ? result_.get() : base::Error();
  }
  int port() const { return port_; }
  int calls() const { return calls_.load(); }

 private:
  base::CancelFunc cancel_;
  std::future<base::Error> result_;
  // Atomic because the responder's thread increments it while the test reads it.
  std::atomic<int> calls_{0};
  int port_ = 0;
};

LANHost Info(std::string deviceId) {
  // Magic and version are left empty for the responder to fill in, and the address is one that
  // must not appear in a reply.
  return LANHost{"", std::move(deviceId), "box", 19384, 2, "", "10.1.1.1"};
}

TEST(ServeLAN, AnswersAValidProbeOnceAndDropsMalformedOnes) {
  Responder responder(Info("123456789"));
  std::shared_ptr<LANSocket> client = OpenLoopback();
  ASSERT_TRUE(client);
  // Datagrams from one socket over loopback arrive in order, so the one reply
  // must belong to the valid probe sent last.
  for (std::string bad : {std::string(R"({"magic":"VELTO_HOST"})"), std::string("{nope"),
                          std::string(kLANProbe) + std::string(600, ' ')}) {
    // SendTo returns an error that tests true on failure, so ASSERT_FALSE means the datagram was
    // sent. The four datagrams of this test stay under the share of 10 for one source.
    ASSERT_FALSE(client->SendTo(bad, "127.0.0.1", responder.port()));
  }
  ASSERT_FALSE(client->SendTo(kLANProbe, "127.0.0.1", responder.port()));

  base::Result<LANDatagram> reply =
      client->Receive(kLANReplyBuffer, LANSocket::Clock::now() + kReplyWait);
  ASSERT_TRUE(reply.ok()) << reply.error().Message();
  EXPECT_EQ(reply->bytes,
            R"({"magic":"VELTO_HOST","deviceId":"123456789","hostname":"box","port":19384,)"
            R"("monitors":2,"version":"2.0.1"})");
  // Host information is asked for only once a probe has passed every check, so one call means the
  // three malformed datagrams got no further.
  EXPECT_EQ(responder.calls(), 1);
  // A stop through the context has to come back as the empty error.
  EXPECT_FALSE(responder.Stop());
}

// The program's log sent to a temporary file for as long as the object
// lives.
class LogCapture {
 public:
  LogCapture() : file_(std::tmpfile()) {
    EXPECT_TRUE(file_);
    if (file_) base::SetLogOutput(file_);
  }
  ~LogCapture() {
    // The log is directed away from the file before the file is closed, so no later line is
    // written to a closed stream.
    base::SetLogOutput(nullptr);
    if (file_) std::fclose(file_);
  }
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    if (!file_) return lines;
    // Moves back to the start, and is also required by the C standard between writing to and
    // reading from the same stream. Call this once the responder has stopped, so that no log line
    // is written in between.
    std::rewind(file_);
    char line[1024];
    while (std::fgets(line, sizeof line, file_)) lines.emplace_back(line);
    return lines;
  }

 private:
  std::FILE* file_;
};

TEST(ServeLAN, AFloodingProberLeavesTheOthersTheirShareAndTheLogShort) {
  LogCapture log;  // outlives the responder, which writes to it
  Responder responder(Info("123456789"));
  std::shared_ptr<LANSocket> flooder = OpenLoopback("127.0.0.1:0");
  std::shared_ptr<LANSocket> other = OpenLoopback("127.0.0.2:0");
  ASSERT_TRUE(flooder && other);

  // More probes than the responder's whole budget of a second, then one
  // from another address, which must still be answered.
  constexpr int kFlood = 150;
  // Taken before the first send, so the measured span covers every window the flood can have
  // opened.
  auto start = LANSocket::Clock::now();
  for (int i = 0; i < kFlood; ++i) {
    ASSERT_FALSE(flooder->SendTo(kLANProbe, "127.0.0.1", responder.port()));
  }
  ASSERT_FALSE(other->SendTo(kLANProbe, "127.0.0.1", responder.port()));
  base::Result<LANDatagram> reply =
      other->Receive(kLANReplyBuffer, LANSocket::Clock::now() + kReplyWait);
  ASSERT_TRUE(reply.ok()) << reply.error().Message();
  // The responder reads in arrival order, so the flood was handled by now.
  auto span = std::chrono::ceil<std::chrono::seconds>(LANSocket::Clock::now() - start);

  // If the flood was handled in 0.3 s, span rounds up to 1 and the bound below is 10 * (1 + 1) =
  // 20 replies.
  int floodReplies = 0;
  while (floodReplies < kFlood &&
         flooder->Receive(kLANReplyBuffer, LANSocket::Clock::now() + 500ms).ok()) {
    ++floodReplies;
  }
  // Its share of each one-second window the flood can have touched.
  EXPECT_LE(floodReplies, LANSourceLimiter::kDatagramsPerSource * (span.count() + 1));
  EXPECT_FALSE(responder.Stop());

  std::vector<std::string> lines = log.Lines();
  EXPECT_LE(lines.size(), static_cast<size_t>(LANDropLog::kLines) + 1);
  // Drop lines are expected only if some probes went unanswered. The first line names the source
  // because its share of 10 runs out well before the shared budget of 100.
  if (floodReplies < kFlood) {
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find("from 127.0.0.1;"), std::string::npos) << lines[0];
  }
}

TEST(ServeLAN, ReturnsABindFailureAtOnce) {
  // Held open for the whole test so that its port stays in use and the bind below fails.
  std::shared_ptr<LANSocket> taken = OpenLoopback();
  ASSERT_TRUE(taken);
  std::string address = "127.0.0.1:" + std::to_string(taken->LocalPort());
  base::Error err = ServeLAN(base::Context::Background(), address, [] { return LANHost{}; });
  EXPECT_TRUE(err);
  EXPECT_TRUE(ServeLAN(base::Context::Background(), "not-an-address:1", [] { return LANHost{}; }));
}

TEST(ScanLAN, ClampsTheWindow) {
  struct Case {
    // Covers both ends of the range: 10s is the largest window kept as asked, and 30s is cut to
    // it.
    std::chrono::milliseconds asked, used;
  } cases[] = {{0ms, 1000ms}, {-5ms, 1000ms}, {1200ms, 1200ms}, {10s, 10s}, {30s, 10s}};
  for (const Case& c : cases) EXPECT_EQ(ClampScanWindow(c.asked), c.used) << c.asked.count();
}

// Answers each probe with a scripted set of replies: valid, duplicated,
// from a second loopback address, and malformed.
TEST(ScanLAN, KeepsOneEntryPerDeviceAndAddressSortedByDevice) {
  std::shared_ptr<LANSocket> first = OpenLoopback("127.0.0.1:0");
  std::shared_ptr<LANSocket> second = OpenLoopback("127.0.0.2:0");
  ASSERT_TRUE(first && second);
  auto fake = std::async(std::launch::async, [&] {
    base::Result<LANDatagram> probe =
        first->Receive(kLANProbeBuffer, LANSocket::Clock::now() + kReplyWait);
    // Reports a missing or wrong probe through the future, which the test asserts on in its own
    // thread.
    if (!probe.ok() || probe->bytes != kLANProbe) return false;
    auto reply = [](std::string id, int64_t port) {
      return EncodeLANHost(LANHost{"VELTO_HOST", id, "h", port, 1, "2.0.1", ""});
    };
    const std::string& to = probe->sender;
    int port = probe->sender_port;
    // Two of these eight replies count: 900000001 on port 80 and 100000001. Port 81 repeats a
    // known device and address, 12345678 is a digit short, two ports are out of range, one text is
    // not JSON, and the padded one fills the reply buffer. The valid reply at the end shows that
    // the scan carries on past the bad ones.
    for (const std::string& bytes :
         {reply("900000001", 80), reply("900000001", 81), reply("12345678", 80),
          reply("100000002", 0), reply("100000003", 65536), std::string("garbage"),
          reply("100000004", 80) + std::string(3000, ' '), reply("100000001", 80)}) {
      (void)first->SendTo(bytes, to, port);
    }
    (void)second->SendTo(reply("900000001", 82), to, port);
    return true;
  });

  // A window of 0 is raised to 1 second, which leaves the fake host time to answer.
  base::Result<std::vector<LANHost>> hosts =
      ScanLAN(0ms, LANProbeTargets{{"127.0.0.1"}, first->LocalPort()});
  ASSERT_TRUE(fake.get());
  ASSERT_TRUE(hosts.ok()) << hosts.error().Message();
  ASSERT_EQ(hosts->size(), 3u);
  EXPECT_EQ((*hosts)[0].deviceId, "100000001");
  EXPECT_EQ((*hosts)[1].deviceId, "900000001");
  EXPECT_EQ((*hosts)[2].deviceId, "900000001");
  // The order is promised by device ID alone, so the two addresses of one device are put in order
  // here before they are compared.
  std::string firstAddr = (*hosts)[1].address, secondAddr = (*hosts)[2].address;
  if (firstAddr > secondAddr) std::swap(firstAddr, secondAddr);
  EXPECT_EQ(firstAddr, "127.0.0.1");
  EXPECT_EQ(secondAddr, "127.0.0.2");
  // The first reply from 127.0.0.1 wins over its duplicate.
  for (const LANHost& host : *hosts) {
    if (host.address == "127.0.0.1" && host.deviceId == "900000001") {
      EXPECT_EQ(host.port, 80);
    }
  }
}

// One address answers with forty device IDs and twenty more with sixteen
// each: more than a scan keeps, and more from the first than one address
// may place in it.
TEST(ScanLAN, KeepsABoundedListUnderAFloodOfDistinctReplies) {
  // The addresses offer 40 + 20 * 16 = 360 devices. With 16 kept from each, 21 * 16 = 336 could
  // qualify, still more than the 256 a scan holds.
  constexpr int kAddresses = 21;
  std::vector<std::shared_ptr<LANSocket>> fakes;
  for (int i = 1; i <= kAddresses; ++i) {
    fakes.push_back(OpenLoopback("127.0.0." + std::to_string(i) + ":0"));
    ASSERT_TRUE(fakes.back());
  }
  std::atomic<bool> scanned{false};
  auto flood = std::async(std::launch::async, [&] {
    base::Result<LANDatagram> probe =
        fakes[0]->Receive(kLANProbeBuffer, LANSocket::Clock::now() + kReplyWait);
    if (!probe.ok()) return false;
    // Replies the scanner's socket had no room for are lost, so the flood
    // repeats, each round starting at another address, until the scan ends.
    for (int round = 0; round < 100 && !scanned.load(); ++round) {
      for (int i = 0; i < kAddresses && !scanned.load(); ++i) {
        // Round 0 starts at address 0, round 1 at address 1 and so on, so the same addresses are
        // not always last in line for the scanner's buffer.
        int address = (round + i) % kAddresses;
        int devices = address == 0 ? 40 : 16;
        for (int n = 0; n < devices; ++n) {
          // Gives nine digits and no repeats: address 20 with n = 15 becomes 100020015.
          std::string id = std::to_string(100000000 + address * 1000 + n);
          (void)fakes[address]->SendTo(
              EncodeLANHost(LANHost{"VELTO_HOST", id, "h", 80, 1, "2.0.1", ""}), probe->sender,
              probe->sender_port);
        }
        // Gives the scanner time to empty its socket. At 21 pauses a round, 100 rounds take at
        // least 21 s, longer than the 10 s scan, so the flood does not run out first.
        std::this_thread::sleep_for(10ms);
      }
    }
    return true;
  });

  base::Result<std::vector<LANHost>> hosts =
      ScanLAN(10s, LANProbeTargets{{"127.0.0.1"}, fakes[0]->LocalPort()});
  // Set before waiting on the future, so the flood stops soon after the scan instead of running
  // through its remaining rounds.
  scanned = true;
  ASSERT_TRUE(flood.get());
  ASSERT_TRUE(hosts.ok()) << hosts.error().Message();
  // Exactly the maximum, since the scan loop ends as soon as the list reaches it.
  EXPECT_EQ(hosts->size(), kLANScanMaxHosts);
  std::map<std::string, size_t> perAddress;
  for (const LANHost& host : *hosts) ++perAddress[host.address];
  for (const auto& [address, count] : perAddress) {
    EXPECT_LE(count, kLANScanHostsPerAddress) << address;
  }
  EXPECT_TRUE(std::is_sorted(hosts->begin(), hosts->end(),
                             [](const auto& a, const auto& b) { return a.deviceId < b.deviceId; }));
}

TEST(FindLANHost, ReturnsTheMatchingResponder) {
  Responder other(Info("111111111"));
  Responder wanted(Info("222222222"));
  // A reply from another device never matches, however long it waits.
  EXPECT_FALSE(FindLANHost(base::Context::Background(), "222222222", 300ms,
                           LANProbeTargets{{"127.0.0.1"}, other.port()}));
  // Shows that the probe was answered, so the empty result above came from the differing ID and
  // not from silence.
  EXPECT_EQ(other.calls(), 1);

  // The match ends the search at once; the 30 s is only an upper limit for a slow machine.
  std::optional<LANHost> host = FindLANHost(base::Context::Background(), "222222222", 30s,
                                            LANProbeTargets{{"127.0.0.1"}, wanted.port()});
  ASSERT_TRUE(host);
  EXPECT_EQ(host->deviceId, "222222222");
  EXPECT_EQ(host->address, "127.0.0.1");
  EXPECT_EQ(host->port, 19384);
}

TEST(FindLANHost, NotFoundForBadArgumentsAndEndedContexts) {
  Responder responder(Info("123456789"));
  LANProbeTargets targets{{"127.0.0.1"}, responder.port()};
  auto [cancelled, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // One bad argument at a time: an ID of eight digits, a limit of zero, and a context that has
  // already ended.
  EXPECT_FALSE(FindLANHost(base::Context::Background(), "12345678", 30s, targets));
  EXPECT_FALSE(FindLANHost(base::Context::Background(), "123456789", 0ms, targets));
  EXPECT_FALSE(FindLANHost(cancelled, "123456789", 30s, targets));
  EXPECT_EQ(responder.calls(), 0) << "no probe may be sent in these cases";
}

TEST(FindLANHost, CancellationEndsTheWait) {
  std::shared_ptr<LANSocket> silent = OpenLoopback();
  ASSERT_TRUE(silent);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // An hour-long limit: the test only ends because of the cancellation.
  auto find = std::async(std::launch::async, [&, ctx = ctx] {
    return FindLANHost(ctx, "123456789", std::chrono::hours(1),
                       LANProbeTargets{{"127.0.0.1"}, silent->LocalPort()});
  });
  // Waiting for the probe proves that the search got past its early check of the context, so the
  // cancellation below has to end the search under way.
  base::Result<LANDatagram> probe =
      silent->Receive(kLANProbeBuffer, LANSocket::Clock::now() + kReplyWait);
  ASSERT_TRUE(probe.ok());
  cancel();
  EXPECT_FALSE(find.get());
}

TEST(FindLANHost, GivesUpAtItsLimit) {
  std::shared_ptr<LANSocket> silent = OpenLoopback();
  ASSERT_TRUE(silent);
  // The socket is bound but never read, so no reply comes and only the 50 ms limit can end the
  // search.
  EXPECT_FALSE(FindLANHost(base::Context::Background(), "123456789", 50ms,
                           LANProbeTargets{{"127.0.0.1"}, silent->LocalPort()}));
}

TEST(LANIPs, ListsSortedIPv4WithoutLoopback) {
  std::vector<std::string> ips = LANIPs();
  EXPECT_TRUE(std::is_sorted(ips.begin(), ips.end()));
  for (const std::string& ip : ips) {
    // A colon would mark an IPv6 address.
    EXPECT_EQ(ip.find(':'), std::string::npos) << ip;
    EXPECT_NE(ip.rfind("127.", 0), 0u) << ip;
  }
  std::vector<std::string> destinations = BroadcastDestinations();
  EXPECT_NE(std::find(destinations.begin(), destinations.end(), "255.255.255.255"),
            destinations.end());
  EXPECT_NE(std::find(destinations.begin(), destinations.end(), "127.0.0.1"), destinations.end());
}

}  // namespace
}  // namespace velto::discovery
