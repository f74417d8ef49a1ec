/*
 * Drives the HTTP server from outside, over real sockets, and checks what a client can observe:
 * answers, closed connections, time limits, cancelled contexts and the descriptors and threads in
 * use. The fixture opens a listener, builds a server from a handler and limits, and runs Serve on
 * a second thread, while the test's thread plays the clients. Handlers run on other threads, so
 * they report back through mutexes, atomics, promises and one-shot flags. Waits on these carry a
 * guard time, so a broken server shows as a failed expectation rather than a hang. Tests that loop
 * over several servers tear the fixture down by hand after each round.
 */
#include "internal/net/http/server.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h.
#include <windows.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/testutil/threads.h"

#ifdef _WIN32
#include "internal/base/win32/winsock.h"
#endif

namespace velto::net::http {

using base::ContextCanceled;
using base::DoneSignal;
namespace {

using namespace std::chrono_literals;

// Only a guard against hangs: every wait below normally ends far sooner.
constexpr auto kGuard = 10s;

// The test's own sockets, in the server's handle type: a descriptor on POSIX
// systems, a SOCKET on Windows (-1 for none on both).
using Socket = intptr_t;

#ifdef _WIN32
constexpr int kShutWrite = SD_SEND;
constexpr int kNoSignal = 0;
#else
constexpr int kShutWrite = SHUT_WR;
// Without this flag a send to a connection the server has already closed raises SIGPIPE, which by
// default ends the whole test process. Windows has no such signal, so its value is 0.
constexpr int kNoSignal = MSG_NOSIGNAL;
#endif

Socket OpenSocket(int family, int type) {
#ifdef _WIN32
  // Winsock must be started in a process before its first socket call. A true result here is an
  // error, reported to callers as the same -1 that a failed socket call gives.
  if (base::win32::StartWinsock()) return -1;
  SOCKET s = ::socket(family, type, 0);
  return s == INVALID_SOCKET ? -1 : static_cast<Socket>(s);
#else
  return ::socket(family, type | SOCK_CLOEXEC, 0);
#endif
}

void CloseSocket(Socket fd) {
#ifdef _WIN32
  ::closesocket(static_cast<SOCKET>(fd));
#else
  ::close(static_cast<int>(fd));
#endif
}

// Whether the last socket call failed for an address not (yet) usable.
bool AddressNotAvailable() {
#ifdef _WIN32
  return ::WSAGetLastError() == WSAEADDRNOTAVAIL;
#else
  return errno == EADDRNOTAVAIL;
#endif
}

// Whether fd has something to read (or its end) within timeout.
bool Readable(Socket fd, std::chrono::milliseconds timeout) {
#ifdef _WIN32
  WSAPOLLFD p{static_cast<SOCKET>(fd), POLLRDNORM, 0};
  return ::WSAPoll(&p, 1, static_cast<int>(timeout.count())) > 0;
#else
  pollfd p{static_cast<int>(fd), POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
#endif
}

// recv: the bytes read, 0 at the end, negative on an error.
long Receive(Socket fd, char* buf, size_t size) {
  // The size is narrowed to int because Winsock takes an int length. The buffers in these tests
  // hold at most 4096 bytes, so nothing is cut off.
  return static_cast<long>(::recv(fd, buf, static_cast<int>(size), 0));
}

// Closes one direction only: the server reads the end of the data, while its answers can still be
// received on fd.
bool ShutdownSending(Socket fd) { return ::shutdown(fd, kShutWrite) == 0; }

// A listening socket of the test, as the program's caller would own it.
struct Listening {
  // Stays -1 when any step of the setup fails, which is what callers test for. Whoever receives a
  // valid descriptor here has to close it.
  Socket fd = -1;
  int port = 0;
};

// The backlog is the system's largest: a flood's connections wait there for
// the server's accept rather than in a retransmitted handshake.
Listening Listen(int family, const char* address, bool v6Only = true) {
  // Binds to port 0, so that the system picks a free port and test runs side by side do not
  // collide, then reads the chosen port back for the clients to connect to.
  Listening out;
  Socket fd = OpenSocket(family, SOCK_STREAM);
  if (fd < 0) return out;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
  // Zeroed storage leaves the port field at 0 in both families, which is the request for any free
  // port.
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &in->sin_addr);
    length = sizeof *in;
  } else {
    // Has to be set before bind. With the option off, an IPv6 socket also takes IPv4 clients,
    // which then appear with addresses of the form ::ffff:127.0.0.1.
    int only = v6Only ? 1 : 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&only), sizeof only);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, address, &in6->sin6_addr);
    length = sizeof *in6;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    // out.fd has not been assigned yet, so the caller sees -1 and has nothing to close.
    CloseSocket(fd);
    return out;
  }
  // getsockname reads this as the room available and overwrites it with the size used, so it is
  // reset from the size of the bound address to that of the whole storage.
  length = sizeof storage;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
  // Ports are kept in network byte order. Port 8080 is stored as the bytes 1F 90, which a
  // little-endian machine would read as 36895 without ntohs.
  out.port = family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port)
                               : ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
  out.fd = fd;
  return out;
}

// Works on a socket that already exists, so that a caller can create the socket first and connect
// later, as the test that runs out of descriptors must.
bool ConnectSocket(Socket fd, int port, int family) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof *in;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    in6->sin6_addr = in6addr_loopback;
    length = sizeof *in6;
  }
  return ::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) == 0;
}

// Success means that the system completed the handshake out of the listener's backlog. It does not
// show that the server has accepted the connection, so tests that need this wait for an answer
// first.
Socket Connect(int port, int family = AF_INET) {
  Socket fd = OpenSocket(family, SOCK_STREAM);
  if (fd < 0) return -1;
  if (!ConnectSocket(fd, port, family)) {
    CloseSocket(fd);
    return -1;
  }
  return fd;
}

// The client's own port, which is the one the server should see as the remote port. Tests compare
// it with the end of remoteAddress.
int LocalPort(Socket fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
  if (storage.ss_family == AF_INET)
    return ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
}

void SendAll(Socket fd, std::string_view data) {
  // One send may take just part of the data, so the rest is offered again. An error ends the loop
  // silently: a server may rightly close before it has read everything, and the tests judge the
  // outcome by what they read afterwards.
  while (!data.empty()) {
    auto n = ::send(fd, data.data(), static_cast<int>(data.size()), kNoSignal);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// A connection from a chosen local address to one of this machine, of the
// same family: any address of 127.0.0.0/8 is a source of its own.
Socket ConnectFrom(const char* source, const char* destination, int port) {
  // IPv6 text has colons and dotted IPv4 text has none, so the source alone decides the family.
  // The destination is parsed with the same family and must match it.
  bool v6 = std::strchr(source, ':') != nullptr;
  int family = v6 ? AF_INET6 : AF_INET;
  Socket fd = OpenSocket(family, SOCK_STREAM);
  if (fd < 0) return -1;
  // The source port is left at 0, so bind fixes the address and the system still chooses a port.
  // This allows many connections from one address.
  sockaddr_storage from{}, to{};
  socklen_t length;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&from);
    auto* b = reinterpret_cast<sockaddr_in6*>(&to);
    a->sin6_family = b->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, source, &a->sin6_addr);
    ::inet_pton(AF_INET6, destination, &b->sin6_addr);
    b->sin6_port = htons(static_cast<uint16_t>(port));
    length = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&from);
    auto* b = reinterpret_cast<sockaddr_in*>(&to);
    a->sin_family = b->sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &a->sin_addr);
    ::inet_pton(AF_INET, destination, &b->sin_addr);
    b->sin_port = htons(static_cast<uint16_t>(port));
    length = sizeof(sockaddr_in);
  }
  // A fresh IPv6 address stays tentative until the kernel's address work
  // has run, which a loaded machine may put off for a moment; until then
  // binding to it fails with EADDRNOTAVAIL.
  auto giveUp = std::chrono::steady_clock::now() + kGuard;
  int bound;
  // The order of the conditions matters: the error of the failed bind is looked at before any
  // other call can overwrite it. An error other than an unavailable address ends the loop at once,
  // and so does a successful bind.
  while ((bound = ::bind(fd, reinterpret_cast<sockaddr*>(&from), length)) != 0 &&
         AddressNotAvailable() && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (bound != 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), length) != 0) {
    CloseSocket(fd);
    return -1;
  }
  return fd;
}

// Descriptors (on Windows: handles, a socket being one) this process holds
// (the listing's own included, which every count has alike).
int OpenDescriptors() {
#ifdef _WIN32
  DWORD count = 0;
  ::GetProcessHandleCount(::GetCurrentProcess(), &count);
  return static_cast<int>(count);
#else
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
#endif
}

// Two connected stream sockets of this process, as a TLS terminator hands
// over its plain side: a socket pair on POSIX systems, a loopback TCP
// connection on Windows, which has none.
bool StreamPair(Socket pair[2]) {
#ifdef _WIN32
  Listening listening = Listen(AF_INET, "127.0.0.1");
  if (listening.fd < 0) return false;
  // Connecting before accepting works on a single thread, because the system completes the
  // handshake while the connection waits in the backlog. The listener is no longer needed once
  // both ends exist.
  pair[0] = Connect(listening.port);
  SOCKET accepted = ::accept(static_cast<SOCKET>(listening.fd), nullptr, nullptr);
  pair[1] = accepted == INVALID_SOCKET ? -1 : static_cast<Socket>(accepted);
  CloseSocket(listening.fd);
  return pair[0] >= 0 && pair[1] >= 0;
#else
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
  pair[0] = fds[0];
  pair[1] = fds[1];
  return true;
#endif
}

// Waits, within the guard, for a condition that other threads bring about.
bool Eventually(const std::function<bool()>& condition) {
  // The condition is tested before the clock, so one that already holds succeeds without sleeping.
  // It runs on the caller's thread, and several callers lock a mutex inside it, so that mutex must
  // not be held around this call.
  auto giveUp = std::chrono::steady_clock::now() + kGuard;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The test's thread in a network namespace of its own, whose loopback
// device also carries the given addresses, so that clients can come from
// addresses that are not loopback ones. The thread returns to its own
// namespace when this goes out of scope. Network namespaces are Linux's:
// elsewhere ok() is false.
#ifdef _WIN32
class PrivateNetwork {
 public:
  // The addresses are ignored; ok() then makes the tests that need them skip.
  explicit PrivateNetwork(std::initializer_list<const char*>) {}
  bool ok() const { return false; }
};
#else
class PrivateNetwork {
 public:
  explicit PrivateNetwork(std::initializer_list<const char*> addresses) {
    // Network namespaces belong to threads, so the path goes through thread-self rather than self,
    // which would name the main thread's. It is opened before unshare, since afterwards it would
    // refer to the new namespace and there would be no way back.
    original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    // unshare needs privileges that an ordinary test run may lack. The object then stays with ok()
    // false and the thread where it was.
    if (original_ < 0 || ::unshare(CLONE_NEWNET) != 0) return;
    // Kept apart from ok_, because a later step can still fail: the destructor must bring the
    // thread back whenever it has moved, even if the addresses could not be set up.
    entered_ = true;
    // These sockets carry no traffic. They are just the handles through which the interface
    // requests are made, one for each address family.
    int v4 = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int v6 = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq up{};
    std::strncpy(up.ifr_name, "lo", IFNAMSIZ - 1);
    // A new namespace starts with its loopback device down. The flags are read first and written
    // back with IFF_UP added, so that the others keep their values.
    ok_ = v4 >= 0 && v6 >= 0 && ::ioctl(v4, SIOCGIFFLAGS, &up) == 0;
    up.ifr_flags = static_cast<short>(up.ifr_flags | IFF_UP);
    ok_ = ok_ && ::ioctl(v4, SIOCSIFFLAGS, &up) == 0;
    int alias = 0;
    for (const char* address : addresses) {
      if (!ok_) break;
      if (std::strchr(address, ':') != nullptr) {
        // The kernel's in6_ifreq.
        struct {
          in6_addr address;
          uint32_t prefix_length;
          int interface;
        } request{};
        ::inet_pton(AF_INET6, address, &request.address);
        request.prefix_length = 64;
        // The IPv6 request names the device by index and adds an address to it, so unlike the IPv4
        // branch it needs no alias.
        request.interface = static_cast<int>(::if_nametoindex("lo"));
        ok_ = ::ioctl(v6, SIOCSIFADDR, &request) == 0;
      } else {
        ifreq request{};
        // Setting an IPv4 address on "lo" itself would replace the one it has, so each goes to an
        // alias: the first IPv4 address to lo:1, the second to lo:2.
        std::snprintf(request.ifr_name, IFNAMSIZ, "lo:%d", ++alias);
        auto* in = reinterpret_cast<sockaddr_in*>(&request.ifr_addr);
        in->sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &in->sin_addr);
        ok_ = ::ioctl(v4, SIOCSIFADDR, &request) == 0;
      }
    }
    if (v4 >= 0) ::close(v4);
    if (v6 >= 0) ::close(v6);
  }
  ~PrivateNetwork() {
    // A thread left in the private namespace would take every later test
    // of the process away from the machine's network.
    if (entered_ && ::setns(original_, CLONE_NEWNET) != 0) std::abort();
    if (original_ >= 0) ::close(original_);
  }
  PrivateNetwork(const PrivateNetwork&) = delete;
  PrivateNetwork& operator=(const PrivateNetwork&) = delete;

  bool ok() const { return ok_; }

 private:
  int original_ = -1;
  bool entered_ = false;
  bool ok_ = false;
};
#endif

// A tiny HTTP/1.1 client side over a blocking socket: it reads answers one
// by one and keeps whatever arrived beyond them for the next.
class Client {
 public:
  // Takes over the descriptor and closes it at the end. It may be -1 from a failed connect, which
  // ok() reports.
  explicit Client(Socket fd) : fd_(fd) {}
  ~Client() {
    if (fd_ >= 0) CloseSocket(fd_);
  }
  // A copy would close the same descriptor twice. Functions can still return a Client by value,
  // because the returned temporary is constructed directly in the caller's variable.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Socket fd() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  void Send(std::string_view data) { SendAll(fd_, data); }
  void CloseNow() {
    CloseSocket(fd_);
    // Keeps the destructor from closing the number again, when it may already belong to another
    // socket of the process.
    fd_ = -1;
  }

  struct Answer {
    int status = 0;
    std::string head;  // status line and fields
    std::string body;
    bool Has(std::string_view line) const {
      // Matches a complete line, letter case included. The leading line break keeps the status
      // line from matching, and the last field can match because Read leaves its line break in
      // head.
      return head.find("\r\n" + std::string(line) + "\r\n") != std::string::npos;
    }
  };

  // One answer; nullopt when the connection ends (or the guard passes)
  // before a whole answer arrived. A HEAD answer has no body to read.
  std::optional<Answer> Read(bool headRequest = false) {
    // Collects bytes until the blank line that ends the head, then the body that Content-Length
    // announces. Whatever follows stays in pending_ for the next call, which is how answers to
    // pipelined requests are told apart.
    size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return std::nullopt;
    }
    Answer answer;
    // Keeps the last field's line break and drops the blank line. For "HTTP/1.1 200 OK", "A: b"
    // and the blank line, end is 21: head takes 23 bytes and 25 are erased.
    answer.head = pending_.substr(0, end + 2);
    pending_.erase(0, end + 4);
    if (answer.head.rfind("HTTP/1.1 ", 0) != 0) return std::nullopt;
    // "HTTP/1.1 " is 9 characters long, so the three digits of the status start at offset 9.
    answer.status = std::stoi(answer.head.substr(9, 3));
    size_t length = 0;
    size_t at = answer.head.find("\r\nContent-Length: ");
    // 18 is the length of the text searched for, its line break included. The number ends at the
    // carriage return. An answer without this field is taken to have an empty body.
    if (at != std::string::npos) length = std::stoul(answer.head.substr(at + 18));
    // A HEAD answer states the length of a body that is not sent, so waiting for it would last
    // until the guard. A 100 is an interim answer without a body; the final answer comes with the
    // next Read.
    if (headRequest || answer.status == 100) length = 0;
    while (pending_.size() < length) {
      if (!Fill()) return std::nullopt;
    }
    answer.body = pending_.substr(0, length);
    pending_.erase(0, length);
    return answer;
  }

  // True when the server closes the connection (within the guard) without
  // sending anything more.
  bool ClosedWithoutMore() {
    while (Fill()) {
    }
    // closed_ tells a real close from a guard that ran out. Bytes left over from earlier reads
    // count as more too, so a test must first read the answers it expects. A reset connection
    // counts as closed.
    return closed_ && pending_.empty();
  }

 private:
  bool Fill() {
    // Waiting first keeps the blocking recv from hanging. A false result means either that the
    // guard passed or that the connection ended, and closed_ is set just for the second.
    if (!Readable(fd_, kGuard)) return false;
    char buf[4096];
    long n = Receive(fd_, buf, sizeof buf);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    pending_.append(buf, static_cast<size_t>(n));
    return true;
  }

  Socket fd_;
  std::string pending_;
  bool closed_ = false;
};

std::string Get(std::string_view target, std::string_view extra = "") {
  // extra holds whole field lines, each with its own line break, since the one added here is the
  // blank line that ends the head. With extra "Connection: close\r\n" the head has three lines and
  // then the blank one.
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n" + std::string(extra) + "\r\n";
}

// A server on a loopback listener with Serve running on a thread of its own.
class ServerTest : public ::testing::Test {
 protected:
  void Start(Handler handler, ServerLimits limits = {}, int family = AF_INET,
             const char* address = "127.0.0.1", bool v6Only = true) {
    // Opens the listener before the server exists, so clients can connect as soon as this returns,
    // even if Serve has not yet run. A handler may capture the test's locals by reference, but
    // these are gone when the framework calls TearDown, so it has to be done with them by then.
    listening_ = Listen(family, address, v6Only);
    ASSERT_GE(listening_.fd, 0);
    server_ = std::make_unique<Server>(std::move(handler), limits, upgrade_);
    // The descriptor is copied into the lambda, so the serving thread does not read listening_,
    // which tests reset between rounds.
    serving_ =
        std::async(std::launch::async, [this, fd = listening_.fd] { return server_->Serve(fd); });
  }

  void TearDown() override {
    // Close makes Serve return, the wait sees it out, and only then do the server and the listener
    // under it go. Tests also call this by hand. A second run finds server_ empty, and the future
    // is no longer valid if Served has taken its result.
    if (server_) server_->Close();
    if (serving_.valid()) serving_.wait();
    server_.reset();
    if (listening_.fd >= 0) CloseSocket(listening_.fd);
  }

  // The qualified name is needed because this method hides the free function it calls.
  Client Connect(int family = AF_INET) { return Client(http::Connect(listening_.port, family)); }

  // The result of Serve, once it has returned.
  std::optional<Error> Served() {
    // An empty result means that Serve was still running when the guard passed. get() uses up the
    // future, so this can be called once for each Start.
    if (serving_.wait_for(kGuard) != std::future_status::ready) return std::nullopt;
    return serving_.get();
  }

  Listening listening_;
  UpgradeRoute upgrade_;  // set before Start
  std::unique_ptr<Server> server_;
  std::future<Error> serving_;
};

// A one-shot flag a test thread can wait for with the guard.
class Flag {
 public:
  void Set() {
    // The flag stays set, so a Wait that begins after Set returns at once and no wake-up is lost.
    // Wait gives false if the guard passes first.
    std::lock_guard lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool Wait() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kGuard, [this] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

TEST_F(ServerTest, RequestAndAnswerRoundTrip) {
  std::mutex mu;
  std::vector<ServerRequest> seen;
  Start([&](const ServerRequest& request, ServerResponse& response) {
    {
      std::lock_guard lock(mu);
      seen.push_back(request);
    }
    response.status = 201;
    // The two calls differ in letter case and still address one field. The answer is expected to
    // carry the spelling of the first call with the value of the second.
    response.SetHeader("X-Reply", "first");
    response.SetHeader("x-reply", "second");  // replaces, letter case ignored
    response.body = "got " + request.body;
  });

  struct Case {
    std::string raw;
    std::string method, target, path, body;
  };
  // The second and third case send the same 11 bytes, once with a length and once as chunks of 5
  // and 6, and the handler must see the same body. In the first, the query stays in target but is
  // left out of path.
  const Case cases[] = {
      {"GET /status?verbose=1&x=%20 HTTP/1.1\r\nHost: test\r\nX-First: one\r\n"
       "x-second: two\r\n\r\n",
       "GET", "/status?verbose=1&x=%20", "/status", ""},
      {"POST /offer HTTP/1.1\r\nHost: test\r\nX-First: one\r\nx-second: two\r\n"
       "Content-Length: 11\r\n\r\nhello world",
       "POST", "/offer", "/offer", "hello world"},
      {"POST /chunks HTTP/1.1\r\nHost: test\r\nX-First: one\r\nx-second: two\r\n"
       "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
       "POST", "/chunks", "/chunks", "hello world"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Client client = Connect();
    ASSERT_TRUE(client.ok());
    client.Send(c.raw);
    auto answer = client.Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->head.substr(0, answer->head.find("\r\n")), "HTTP/1.1 201 Created");
    EXPECT_TRUE(answer->Has("X-Reply: second"));
    EXPECT_EQ(answer->head.find("X-Reply: first"), std::string::npos);
    EXPECT_TRUE(answer->Has("Content-Type: text/plain; charset=utf-8"));
    // "got " adds 4 bytes to the request's body, so the expected lengths are 4 for the GET and 15
    // for the two POSTs.
    EXPECT_TRUE(answer->Has("Content-Length: " + std::to_string(4 + c.body.size())));
    EXPECT_NE(answer->head.find("\r\nDate: "), std::string::npos);
    EXPECT_EQ(answer->body, "got " + c.body);

    // The handler recorded the request before its answer could be sent, so the entry is there once
    // the answer has been read. The lock is for the vector, which the handler's thread wrote.
    std::lock_guard lock(mu);
    ASSERT_FALSE(seen.empty());
    const ServerRequest& request = seen.back();
    EXPECT_EQ(request.method, c.method);
    EXPECT_EQ(request.target, c.target);
    EXPECT_EQ(request.path, c.path);
    EXPECT_EQ(request.body, c.body);
    EXPECT_FALSE(request.bodyTooLarge);
    ASSERT_GE(request.headers.size(), 3u);
    // The list keeps the order and the spelling in which the fields were sent, while the lookup by
    // name ignores letter case and gives an empty value for a missing field.
    EXPECT_EQ(request.headers[0], std::make_pair(std::string("Host"), std::string("test")));
    EXPECT_EQ(request.headers[1], std::make_pair(std::string("X-First"), std::string("one")));
    EXPECT_EQ(request.headers[2], std::make_pair(std::string("x-second"), std::string("two")));
    EXPECT_EQ(request.Header("X-SECOND"), "two");
    EXPECT_EQ(request.Header("X-Missing"), "");
    EXPECT_EQ(request.remoteAddress, "127.0.0.1:" + std::to_string(LocalPort(client.fd())));
  }
}

TEST_F(ServerTest, HandlerHeadersCannotBreakTheAnswer) {
  Start([](const ServerRequest&, ServerResponse& response) {
    response.SetHeader("Content-Type", "application/json");
    response.SetHeader("X-Evil", "a\r\nInjected: yes");
    // The server is expected to count the body itself. If this value went out, the client would
    // wait for 997 bytes that never come, or take them from the next answer.
    response.SetHeader("Content-Length", "999");
    response.SetHeader("Bad Name", "dropped");
    response.body = "{}";
  });
  Client client = Connect();
  client.Send(Get("/"));
  auto answer = client.Read();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->Has("Content-Type: application/json"));
  EXPECT_EQ(answer->head.find("text/plain"), std::string::npos);
  EXPECT_EQ(answer->head.find("\r\nInjected"), std::string::npos);
  EXPECT_EQ(answer->head.find("Bad Name"), std::string::npos);
  EXPECT_TRUE(answer->Has("Content-Length: 2"));
  EXPECT_EQ(answer->body, "{}");
  // The connection is still in step: a second request is answered.
  client.Send(Get("/"));
  EXPECT_TRUE(client.Read());
}

TEST_F(ServerTest, KeepAliveFollowsTheRequestAndTheHandler) {
  Start([](const ServerRequest& request, ServerResponse& response) {
    if (request.path == "/bye") response.SetHeader("Connection", "close");
    response.body = request.path;
  });
  struct Case {
    std::string name;
    std::string request;
    bool stays_open;
    std::string connection_field;  // expected in the answer, if any
  };
  // HTTP/1.1 connections stay open unless one side asks to close, HTTP/1.0 ones close unless the
  // client asks to keep them. An empty last column means that the Connection field is not checked,
  // not that it must be absent.
  const Case cases[] = {
      {"HTTP/1.1 default", Get("/a"), true, ""},
      {"HTTP/1.1 with close", Get("/a", "Connection: close\r\n"), false, "Connection: close"},
      {"HTTP/1.0 default", "GET /a HTTP/1.0\r\n\r\n", false, "Connection: close"},
      {"HTTP/1.0 keep-alive", "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true,
       "Connection: keep-alive"},
      {"handler asks to close", Get("/bye"), false, "Connection: close"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client = Connect();
    client.Send(c.request);
    auto first = client.Read();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    if (!c.connection_field.empty()) {
      EXPECT_TRUE(first->Has(c.connection_field));
    }
    if (c.stays_open) {
      // Sending again on the same connection is the proof that it stayed open. The cases that
      // reach this ask for /a, hence the fixed body below.
      client.Send(c.request);
      auto second = client.Read();
      ASSERT_TRUE(second);
      EXPECT_EQ(second->body, "/a");
    } else {
      EXPECT_TRUE(client.ClosedWithoutMore());
    }
  }
}

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  Start(
      [](const ServerRequest& request, ServerResponse& response) { response.body = request.path; });
  Client client = Connect();
  // The request in the middle has a body, so its 3 bytes must be consumed exactly: were "abc" left
  // over, the server would read it as the start of the third request.
  client.Send(Get("/one") + "POST /two HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc" +
              Get("/three"));
  for (std::string path : {"/one", "/two", "/three"}) {
    auto answer = client.Read();
    ASSERT_TRUE(answer) << path;
    EXPECT_EQ(answer->body, path);
  }
}

// A client that sends its requests and then closes its sending side (as
// "nc -N" does) still waits for every answer; the end of its data behind
// requests already read must not count as the client going away. (For the
// last request it may: nothing of the client's is left to wait for.)
TEST_F(ServerTest, HalfCloseAfterPipelinedRequestsGetsEveryAnswer) {
  DoneSignal firstRunning, release;
  std::atomic<bool> firstCancelled{false};
  Start([&](const ServerRequest& request, ServerResponse& response) {
    if (request.path == "/one") {
      firstRunning.Close();
      release.WaitFor(std::chrono::seconds(30));  // hang guard only
      // Read after the release, so that a cancellation caused by the half-close during the wait
      // would be noticed.
      firstCancelled = request.context.IsDone();
    }
    response.body = request.path;
  });
  Client client = Connect();
  client.Send(Get("/one") + Get("/two") + Get("/three"));
  ASSERT_TRUE(ShutdownSending(client.fd()));
  ASSERT_TRUE(firstRunning.WaitFor(std::chrono::seconds(30)));
  // Give the server the chance to see the half-close while the first
  // request is still in its handler.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  release.Close();
  for (std::string path : {"/one", "/two", "/three"}) {
    auto answer = client.Read();
    ASSERT_TRUE(answer) << path;
    EXPECT_EQ(answer->body, path);
  }
  EXPECT_FALSE(firstCancelled);
}

TEST_F(ServerTest, HeadAnswersTheLengthWithoutTheBody) {
  std::atomic<int> heads{0};
  Start([&](const ServerRequest& request, ServerResponse& response) {
    // HEAD requests reach the handler like any other, and it sets a body as usual. Leaving the
    // body out while stating its length of 11 is the server's part.
    if (request.method == "HEAD") ++heads;
    response.body = "hello world";
  });
  Client client = Connect();
  client.Send("HEAD / HTTP/1.1\r\nHost: test\r\n\r\n");
  auto head = client.Read(/*head_request=*/true);
  ASSERT_TRUE(head);
  EXPECT_TRUE(head->Has("Content-Length: 11"));
  EXPECT_EQ(heads.load(), 1);
  // Had a body followed, it would now be read as the next answer's start.
  client.Send(Get("/"));
  auto get = client.Read();
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, "hello world");
}

TEST_F(ServerTest, BadRequestsAreAnsweredAndClosed) {
  std::atomic<int> calls{0};
  // Counts calls so that the end of the test can show that these requests were answered without
  // the handler being involved.
  Start([&](const ServerRequest&, ServerResponse&) { ++calls; });
  struct Case {
    std::string name;
    std::string raw;
    int status;
    std::string body;
  };
  // Each case gets a connection of its own because the server closes it after the error: what
  // follows a malformed request cannot be told apart reliably. A request with both a length and
  // chunks is such a case, as its end could be read in two ways.
  const Case cases[] = {
      {"garbage", "NOT HTTP AT ALL\r\n\r\n", 400, "400 Bad Request"},
      {"header too large", Get("/", "X-Big: " + std::string(17000, 'a') + "\r\n"), 431,
       "431 Request Header Fields Too Large"},
      {"length and chunked",
       "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n"
       "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       400, "400 Bad Request"},
      {"no Host in HTTP/1.1", "GET / HTTP/1.1\r\n\r\n", 400, "400 Bad Request"},
      {"bad chunk", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400,
       "400 Bad Request"},
      {"unsupported version", "GET / HTTP/2.0\r\nHost: t\r\n\r\n", 400, "400 Bad Request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client = Connect();
    client.Send(c.raw);
    auto answer = client.Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body, c.body);
    EXPECT_TRUE(answer->Has("Connection: close"));
    EXPECT_TRUE(client.ClosedWithoutMore());
  }
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(ServerTest, OversizedBodyReachesTheHandlerAsTooLargeAndCloses) {
  std::mutex mu;
  std::vector<std::pair<bool, std::string>> seen;
  Start([&](const ServerRequest& request, ServerResponse& response) {
    std::lock_guard lock(mu);
    seen.emplace_back(request.bodyTooLarge, request.body);
    // The server does not answer an oversized body itself. It calls the handler with the flag set
    // and an empty body, and the handler chooses the status.
    response.status = request.bodyTooLarge ? 413 : 200;
  });
  std::string chunk(40000, 'c');
  struct Case {
    std::string name;
    std::string raw;
  };
  // With a limit of 65536 bytes, the first two cases are over it by what they announce, 100000 and
  // hexadecimal 20000, which is 131072; just 1000 bytes are sent. In the third, each chunk of
  // 9c40, or 40000, would fit, but together they make 80000.
  const Case cases[] = {
      {"Content-Length",
       "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'x')},
      {"one large chunk",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
       "20000\r\n" +
           std::string(1000, 'x')},
      {"chunks adding up",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
       "9c40\r\n" +
           chunk + "\r\n9c40\r\n" + chunk + "\r\n0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client = Connect();
    client.Send(c.raw);
    auto answer = client.Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 413);
    EXPECT_TRUE(answer->Has("Connection: close"));
    EXPECT_TRUE(client.ClosedWithoutMore());
    std::lock_guard lock(mu);
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(seen.back().first);
    EXPECT_EQ(seen.back().second, "");
  }
  // A body right at the limit is still read.
  Client client = Connect();
  client.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 65536\r\n\r\n" +
              std::string(65536, 'y'));
  auto answer = client.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  std::lock_guard lock(mu);
  EXPECT_FALSE(seen.back().first);
  EXPECT_EQ(seen.back().second.size(), 65536u);
}

TEST_F(ServerTest, EachRouteHasItsBodyLimitBeforeTheBodyIsRead) {
  std::mutex mu;
  std::vector<std::pair<bool, size_t>> seen;
  // Watches the grant without keeping it alive, so that the end of the test can see when the
  // server has let go of it.
  std::weak_ptr<void> lastGrant;
  bool grantHeld = false;
  ServerLimits limits;
  limits.maxBodyBytes = 1 << 20;
  // A small limit for every route; a large one with a grant only for a
  // request that names itself.
  limits.bodyLimit = [&](const ServerRequest& head) {
    // Sees the request's head alone, since it decides how much of the body may be read. A wrong
    // path or a missing key is enough for the small limit of 100 without a grant.
    if (head.path != "/upload" || head.Header("X-Key") != "ok") return BodyAllowance{100, nullptr};
    auto grant = std::make_shared<int>(1);
    std::lock_guard lock(mu);
    lastGrant = grant;
    return BodyAllowance{200000, grant};
  };
  Start(
      [&](const ServerRequest& request, ServerResponse& response) {
        std::lock_guard lock(mu);
        seen.emplace_back(request.bodyTooLarge, request.body.size());
        grantHeld = request.bodyGrant != nullptr;
        response.status = request.bodyTooLarge ? 413 : 200;
      },
      limits);
  struct Case {
    std::string name;
    std::string raw;  // a Content-Length is answered with the header alone
    int status;
    size_t bodyBytes;
    bool granted;
  };
  // Hexadecimal 64 is 100, so each chunk alone fits the small limit and the two together, 200
  // bytes, exceed it. Under the large limit the same bytes pass.
  const std::string chunks =
      "64\r\n" + std::string(100, 'c') + "\r\n64\r\n" + std::string(100, 'c') + "\r\n0\r\n\r\n";
  // The last case is over the 200000 bytes of its allowance, though under the 1048576 of
  // maxBodyBytes. Its grant is still held, because the allowance was given on the head, before the
  // length was found too large.
  const Case cases[] = {
      {"over the route's limit, unread",
       "POST /pair HTTP/1.1\r\nHost: t\r\nContent-Length: 101\r\n\r\n", 413, 0, false},
      {"the large limit without the key",
       "POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 5000\r\n\r\n", 413, 0, false},
      {"chunks adding up past the limit",
       "POST /pair HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks, 413, 0,
       false},
      {"within the route's limit",
       "POST /pair HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'x'), 200,
       100, false},
      {"the large limit with the key",
       "POST /upload HTTP/1.1\r\nHost: t\r\nX-Key: ok\r\nContent-Length: 150000\r\n\r\n" +
           std::string(150000, 'x'),
       200, 150000, true},
      {"chunks with the key",
       "POST /upload HTTP/1.1\r\nHost: t\r\nX-Key: ok\r\nTransfer-Encoding: chunked\r\n\r\n" +
           chunks,
       200, 200, true},
      {"over the server's limit even with the key",
       "POST /upload HTTP/1.1\r\nHost: t\r\nX-Key: ok\r\nContent-Length: 300000\r\n\r\n", 413, 0,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client = Connect();
    client.Send(c.raw);
    auto answer = client.Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    std::lock_guard lock(mu);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().first, c.status == 413);
    EXPECT_EQ(seen.back().second, c.bodyBytes);
    EXPECT_EQ(grantHeld, c.granted);
  }
  // The grant is given back once the request is over.
  EXPECT_TRUE(Eventually([&] {
    // Awaited rather than checked once, since the client can have the answer before the server has
    // dropped the request. lastGrant belongs to the last case, which had the key.
    std::lock_guard lock(mu);
    return lastGrant.expired();
  }));
}

TEST_F(ServerTest, ExpectContinueIsAnsweredBeforeTheBody) {
  Start(
      [](const ServerRequest& request, ServerResponse& response) { response.body = request.body; });
  Client client = Connect();
  // The body is held back until the interim answer arrives. A server that waited for the body
  // first would leave both sides waiting for each other.
  client.Send("POST / HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  auto goOn = client.Read();
  ASSERT_TRUE(goOn);
  EXPECT_EQ(goOn->status, 100);
  client.Send("hello");
  auto answer = client.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "hello");
}

TEST_F(ServerTest, NoAnswerClosesTheConnection) {
  Start([](const ServerRequest& request, ServerResponse& response) {
    // An exception that left a handler's thread would end the process. It is expected to cost just
    // this one connection, the same as status 0, which stands for no answer.
    if (request.path == "/throw") throw std::runtime_error("handler bug");
    if (request.path == "/none") response.status = 0;
  });
  for (std::string path : {"/none", "/throw"}) {
    SCOPED_TRACE(path);
    Client client = Connect();
    client.Send(Get(path));
    EXPECT_TRUE(client.ClosedWithoutMore());
  }
  // The server goes on serving.
  Client client = Connect();
  client.Send(Get("/"));
  auto answer = client.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
}

TEST_F(ServerTest, SlowOrSilentClientsAreDisconnected) {
  std::atomic<int> calls{0};
  ServerLimits limits;
  // Far below the guard of 10 seconds, so the closes below are reached quickly.
  limits.readHeader = 200ms;
  limits.read = 300ms;
  limits.idle = 200ms;
  Start([&](const ServerRequest&, ServerResponse&) { ++calls; }, limits);
  struct Case {
    std::string name;
    std::string sent;
    bool answered;
  };
  // The third case announces 10 bytes and sends 3, so its handler must not run. The count of one
  // call at the end comes from the last case, the only one with a complete request.
  const Case cases[] = {
      {"silent", "", false},
      {"header never ends", "GET / HTTP/1.1\r\nHost: t\r\n", false},
      {"body never ends", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc", false},
      {"idle after an answer", Get("/"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client = Connect();
    client.Send(c.sent);
    if (c.answered) {
      ASSERT_TRUE(client.Read());
    }
    EXPECT_TRUE(client.ClosedWithoutMore());
  }
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(ServerTest, AnswerAfterTheWriteTimeIsDroppedAndTheContextEnds) {
  ServerLimits limits;
  limits.write = 200ms;
  // A promise can be set just once, so the handler must run a single time here. The value is kept,
  // so taking the future after the handler has finished works too.
  std::promise<bool> cancelled;
  Start(
      [&](const ServerRequest& request, ServerResponse& response) {
        cancelled.set_value(request.context.WaitFor(kGuard));
        response.body = "late";
      },
      limits);
  Client client = Connect();
  client.Send(Get("/"));
  EXPECT_TRUE(client.ClosedWithoutMore());
  auto result = cancelled.get_future();
  ASSERT_EQ(result.wait_for(kGuard), std::future_status::ready);
  EXPECT_TRUE(result.get());
}

TEST_F(ServerTest, ClientGoingAwayCancelsTheRequestContext) {
  std::mutex mu;
  std::vector<std::shared_ptr<std::promise<Error>>> outcomes;
  Start([&](const ServerRequest& request, ServerResponse&) {
    std::shared_ptr<std::promise<Error>> outcome;
    {
      std::lock_guard lock(mu);
      // The path is the index of the outcome, "/0" for the first round and "/1" for the second.
      // The shared pointer is copied out so that the handler does not hold the mutex while it
      // waits and does not depend on the vector staying in place.
      outcome = outcomes.at(std::stoul(request.path.substr(1)));
    }
    request.context.WaitFor(kGuard);
    outcome->set_value(request.context.Err());
  });
  for (bool halfClose : {false, true}) {
    SCOPED_TRACE(halfClose ? "half close" : "close");
    std::future<Error> outcome;
    size_t index;
    {
      // The promise is stored before the request is sent, because the handler looks it up as soon
      // as it runs.
      std::lock_guard lock(mu);
      index = outcomes.size();
      outcomes.push_back(std::make_shared<std::promise<Error>>());
      outcome = outcomes.back()->get_future();
    }
    Client client = Connect();
    client.Send(Get("/" + std::to_string(index)));
    if (halfClose) {
      // With a single request and nothing behind it, the end of the client's data counts as the
      // client going away, just like a full close. Bytes already sent still arrive ahead of the
      // close.
      ShutdownSending(client.fd());
    } else {
      client.CloseNow();
    }
    ASSERT_EQ(outcome.wait_for(kGuard), std::future_status::ready);
    EXPECT_TRUE(outcome.get().Is(ContextCanceled()));
  }
}

TEST_F(ServerTest, CloseCancelsHandlersAndEndsServe) {
  Flag entered;
  std::promise<bool> released;
  Start([&](const ServerRequest& request, ServerResponse&) {
    entered.Set();
    released.set_value(request.context.WaitFor(kGuard));
  });
  Client client = Connect();
  client.Send(Get("/"));
  // Makes sure that the handler is inside its wait when Close is called. Otherwise the test could
  // pass without cancelling anything.
  ASSERT_TRUE(entered.Wait());
  server_->Close();
  auto result = released.get_future();
  ASSERT_EQ(result.wait_for(kGuard), std::future_status::ready);
  EXPECT_TRUE(result.get());
  EXPECT_TRUE(client.ClosedWithoutMore());
  auto served = Served();
  ASSERT_TRUE(served);
  EXPECT_TRUE(served->Is(ErrServerClosed()));
  EXPECT_EQ(served->Message(), "http: Server closed");
}

TEST_F(ServerTest, ShutdownLetsTheRequestUnderWayFinish) {
  Flag entered;
  Flag release;
  Start([&](const ServerRequest& request, ServerResponse& response) {
    if (request.path == "/slow") {
      entered.Set();
      release.Wait();
    }
    response.body = "done";
  });
  // Answered once and then left open, this connection is between requests when the shutdown
  // begins, unlike the one that follows.
  Client idle = Connect();
  idle.Send(Get("/quick"));
  ASSERT_TRUE(idle.Read());
  Client busy = Connect();
  busy.Send(Get("/slow"));
  ASSERT_TRUE(entered.Wait());

  // Runs on another thread because Shutdown blocks until the slow request is finished. If an
  // assertion ends the test early, the future's destructor waits for that thread, which the guard
  // in release.Wait() keeps bounded.
  auto shutdown = std::async(std::launch::async, [&] { return server_->Shutdown(Context()); });
  EXPECT_TRUE(idle.ClosedWithoutMore());
  auto served = Served();
  ASSERT_TRUE(served);
  EXPECT_TRUE(served->Is(ErrServerClosed()));
  // Serve has returned by now, but Shutdown has not: the first ends when accepting stops, the
  // second when the last request is done.
  EXPECT_NE(shutdown.wait_for(0s), std::future_status::ready);

  release.Set();
  auto answer = busy.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "done");
  // The client asked for nothing of the kind. The server adds the field so that the client does
  // not send another request on a connection about to close.
  EXPECT_TRUE(answer->Has("Connection: close"));
  EXPECT_TRUE(busy.ClosedWithoutMore());
  ASSERT_EQ(shutdown.wait_for(kGuard), std::future_status::ready);
  EXPECT_FALSE(shutdown.get());
  // Serving again is refused at once.
  EXPECT_TRUE(server_->Serve(listening_.fd).Is(ErrServerClosed()));
}

TEST_F(ServerTest, ShutdownGivesUpWhenItsContextEnds) {
  Flag entered;
  Start([&](const ServerRequest& request, ServerResponse&) {
    entered.Set();
    request.context.WaitFor(kGuard);
  });
  Client client = Connect();
  client.Send(Get("/"));
  ASSERT_TRUE(entered.Wait());
  auto [ctx, cancel] = WithCancel(Context());
  // The context is captured under a new name of its own because a structured binding cannot
  // portably be captured directly. The cancellation may come before Shutdown starts to wait or
  // during the wait, and the result must be the same.
  auto shutdown = std::async(std::launch::async, [&, ctx = ctx] { return server_->Shutdown(ctx); });
  cancel();
  ASSERT_EQ(shutdown.wait_for(kGuard), std::future_status::ready);
  EXPECT_TRUE(shutdown.get().Is(ContextCanceled()));
}

TEST_F(ServerTest, RunningOutOfDescriptorsPausesAcceptingOnly) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no descriptor limit to run out of";
#else
  Start([](const ServerRequest&, ServerResponse& response) { response.body = "still here"; });
  {
    Client first = Connect();  // Serve is under way once this is answered
    first.Send(Get("/"));
    ASSERT_TRUE(first.Read());
  }
  Client client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(client.ok());
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // With the limit at the lowest free descriptor the server's accept fails
  // for want of one; the client's socket exists already.
  int lowestFree = ::dup(0);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  rlimit low = saved;
  // The limit is one more than the highest number allowed. If the lowest free number is 12, a
  // limit of 12 permits 0 to 11, which are taken. Descriptors that are already open go on working.
  low.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // This succeeds although the server cannot accept, since the system completes the handshake from
  // the backlog. The request waits in the socket until accepting works again.
  bool connected = ConnectSocket(client.fd(), listening_.port, AF_INET);
  client.Send(Get("/"));
  std::this_thread::sleep_for(100ms);  // lets accept fail a few times; not asserted
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  // Checked only after the old limit is back, so that a failure here does not leave the rest of
  // the process without descriptors.
  ASSERT_TRUE(connected);
  auto answer = client.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "still here");
#endif
}

TEST_F(ServerTest, RemoteAddressIsWrittenPerFamily) {
  struct Case {
    std::string name;
    int listen_family;
    const char* listen_address;
    bool v6_only;
    int connect_family;
    std::string prefix;
  };
  const Case cases[] = {
      {"IPv6", AF_INET6, "::1", true, AF_INET6, "[::1]:"},
      {"IPv4 on a dual-stack socket", AF_INET6, "::ffff:127.0.0.1", false, AF_INET, "127.0.0.1:"},
  };
  Listening probe = Listen(AF_INET6, "::1");
  if (probe.fd < 0) GTEST_SKIP() << "no IPv6 loopback";
  CloseSocket(probe.fd);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start([](const ServerRequest& request,
             ServerResponse& response) { response.body = request.remoteAddress; },
          {}, c.listen_family, c.listen_address, c.v6_only);
    Client client = Connect(c.connect_family);
    ASSERT_TRUE(client.ok());
    client.Send(Get("/"));
    auto answer = client.Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, c.prefix + std::to_string(LocalPort(client.fd())));
    TearDown();
    // Forgets the closed listener, or the framework's own TearDown at the end would close the same
    // number a second time.
    listening_ = {};
  }
}

TEST_F(ServerTest, ServeLeavesTheCallersSocketOpenAndRefusesOthers) {
  Start([](const ServerRequest&, ServerResponse&) {});
  server_->Close();
  ASSERT_TRUE(Served());
  // Destroyed before the check, so that the destructor is also shown to leave the listener open.
  server_.reset();
#ifdef _WIN32
  int type = 0;
  int size = sizeof type;
  EXPECT_EQ(::getsockopt(static_cast<SOCKET>(listening_.fd), SOL_SOCKET, SO_TYPE,
                         reinterpret_cast<char*>(&type), &size),
            0);
  EXPECT_EQ(type, SOCK_STREAM);
  HANDLE pipeEnds[2];
  ASSERT_TRUE(::CreatePipe(&pipeEnds[0], &pipeEnds[1], nullptr, 0));
  const Socket notASocket = reinterpret_cast<Socket>(pipeEnds[0]);
#else
  EXPECT_NE(::fcntl(listening_.fd, F_GETFD), -1);
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  // A descriptor that is open and valid but not a socket, as opposed to the -1 tried before it.
  const Socket notASocket = pipeEnds[0];
#endif

  Server other([](const ServerRequest&, ServerResponse&) {});
  for (Socket fd : {Socket{-1}, notASocket}) {
    Error err = other.Serve(fd);
    EXPECT_TRUE(err);
    // The same server is used for both attempts and has not been closed, so a failed Serve must
    // report what is wrong with the descriptor and not leave the server looking closed.
    EXPECT_FALSE(err.Is(ErrServerClosed()));
  }
#ifdef _WIN32
  ::CloseHandle(pipeEnds[0]);
  ::CloseHandle(pipeEnds[1]);
#else
  ::close(pipeEnds[0]);
  ::close(pipeEnds[1]);
#endif
}

// The flood of idle connections that would otherwise take the process's
// descriptors: from one source, the source's share is all it holds; from
// many, no more than the total. Either way a client from elsewhere is
// served. (The flood's connections stay silent: a request under way is
// never closed to make room, and silence is what costs an attacker least.)
TEST_F(ServerTest, ConnectionFloodsLeaveOthersServedAndDescriptorsBounded) {
  struct Case {
    std::string name;
    int sources;     // 127.0.0.2 onwards
    int per_source;  // connections each
    size_t kept_at_most;
  };
  const ServerLimits defaults;
  // Both floods are larger than what may be kept: 300 connections from a single address, and 20
  // times 16, or 320, from many. The bounds come from the default limits, so they follow a change
  // of those.
  const Case cases[] = {
      {"one source", 1, 300, defaults.maxConnectionsPerSource},
      {"many sources", 20, 16, defaults.maxConnections},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerLimits limits;
    // The flood stays until it has been counted.
    limits.readHeader = limits.read = 60s;
    Start([](const ServerRequest&, ServerResponse& response) { response.body = "ok"; }, limits);
    // Serve is under way, with all it holds, once this is answered.
    Client first = Connect();
    first.Send(Get("/"));
    ASSERT_TRUE(first.Read());
    // What the server holds besides its connections: all but the first
    // connection's two ends.
    const int own = OpenDescriptors() - 2;

    std::vector<std::unique_ptr<Client>> flood;
    for (int source = 0; source < c.sources; ++source) {
      std::string address = "127.0.0." + std::to_string(2 + source);
      for (int i = 0; i < c.per_source; ++i) {
        flood.push_back(
            std::make_unique<Client>(ConnectFrom(address.c_str(), "127.0.0.1", listening_.port)));
        ASSERT_TRUE(flood.back()->ok());
      }
    }
    Client other = Connect();
    other.Send(Get("/"));
    auto answer = other.Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "ok");

    // The rest of the flood has been closed (some refused with a 503).
    auto kept = [&] {
      // These clients sent nothing, so a connection that is still held has nothing to read. One
      // that is readable has been closed or refused. The zero timeout makes this a look at the
      // present state.
      return std::count_if(flood.begin(), flood.end(),
                           [](const auto& client) { return !Readable(client->fd(), 0ms); });
    };
    EXPECT_TRUE(Eventually([&] { return static_cast<size_t>(kept()) <= c.kept_at_most; }))
        << kept() << " of the flood kept";
    int clients = static_cast<int>(flood.size()) + 2;
    // Client and server share this process, so the test's own sockets are taken off the count: the
    // flood plus first and other, 302 in the first case. The server may hold its share of the
    // flood and its ends of those two.
    int serverConnections = OpenDescriptors() - own - clients;
    EXPECT_LE(serverConnections, static_cast<int>(c.kept_at_most) + 2);
    flood.clear();
    TearDown();
    listening_ = {};
  }
}

// One source cannot take every handler thread: past its share of
// connections it is refused, and a client from elsewhere is answered while
// the source's requests hold theirs.
TEST_F(ServerTest, ASourceBusyWithRequestsCannotShutOthersOut) {
  ServerLimits limits;
  // The source's share of 2 connections leaves one of the 3 handler places free, and the client
  // from the other address is answered from that one.
  limits.maxHandlers = 3;
  limits.maxConnectionsPerSource = 2;
  std::atomic<int> blocked{0};
  Flag release;
  Start(
      [&](const ServerRequest& request, ServerResponse& response) {
        if (request.path == "/block") {
          ++blocked;
          release.Wait();
        }
        response.body = request.path;
      },
      limits);
  std::vector<std::unique_ptr<Client>> busy;
  for (int i = 0; i < 2; ++i) {
    busy.push_back(
        std::make_unique<Client>(ConnectFrom("127.0.0.2", "127.0.0.1", listening_.port)));
    busy.back()->Send(Get("/block"));
  }
  ASSERT_TRUE(Eventually([&] { return blocked == 2; }));

  Client refused(ConnectFrom("127.0.0.2", "127.0.0.1", listening_.port));
  refused.Send(Get("/block"));
  auto answer = refused.Read();
  // The refusal is sent if the socket takes it at once; the close is sure.
  if (answer) {
    EXPECT_EQ(answer->status, 503);
    EXPECT_TRUE(answer->Has("Connection: close"));
  }
  EXPECT_TRUE(refused.ClosedWithoutMore());

  Client other = Connect();
  other.Send(Get("/quick"));
  answer = other.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "/quick");
  // Still 2, so the refused request did not reach the handler.
  EXPECT_EQ(blocked.load(), 2);

  release.Set();
  for (auto& client : busy) {
    answer = client->Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "/block");
  }
}

TEST_F(ServerTest, RequestsBeyondTheHandlerLimitWaitTheirTurnOrAreRefused) {
  struct Case {
    std::string name;
    std::chrono::milliseconds wait;
    int status;
  };
  // The 30 seconds are longer than the guard, so in the first case the wait cannot run out before
  // the test would fail for another reason. In the second, the 503 arrives while both places are
  // still blocked.
  const Case cases[] = {
      {"a place frees in time", 30s, 200},
      {"the wait runs out", 200ms, 503},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerLimits limits;
    limits.maxHandlers = 2;
    limits.handlerWait = c.wait;
    std::atomic<int> running{0}, most{0}, waiterRan{0};
    Flag release;
    Start(
        [&](const ServerRequest& request, ServerResponse& response) {
          int now = ++running;
          int seen = most.load();
          // Raises most to now unless another handler has stored a larger number. A failed
          // exchange loads the current value into seen, so the loop either tries again or ends
          // because now is no longer the larger one.
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          if (request.path == "/block") release.Wait();
          if (request.path == "/waiter") ++waiterRan;
          response.body = request.path;
          --running;
        },
        limits);
    std::vector<std::unique_ptr<Client>> busy;
    for (int i = 0; i < 2; ++i) {
      busy.push_back(std::make_unique<Client>(http::Connect(listening_.port)));
      busy.back()->Send(Get("/block"));
    }
    // Both places must be taken before the waiter connects, or it could be served straight away.
    ASSERT_TRUE(Eventually([&] { return running == 2; }));

    Client waiter = Connect();
    waiter.Send(Get("/waiter"));
    if (c.status == 503) {
      auto answer = waiter.Read();
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, 503);
      EXPECT_EQ(answer->body, "503 Service Unavailable");
      EXPECT_TRUE(answer->Has("Connection: close"));
      EXPECT_TRUE(waiter.ClosedWithoutMore());
      release.Set();
    } else {
      // Not a measurement: only a chance for a handler that should not run
      // yet to show that it does.
      std::this_thread::sleep_for(200ms);
      EXPECT_EQ(waiterRan.load(), 0);
      release.Set();
      auto answer = waiter.Read();
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->body, "/waiter");
    }
    for (auto& client : busy) {
      auto answer = client->Read();
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->body, "/block");
    }
    EXPECT_EQ(most.load(), 2);
    EXPECT_EQ(waiterRan.load(), c.status == 200 ? 1 : 0);
    busy.clear();
    // Has to happen within the round, because the handler refers to the counters and the flag
    // declared in it.
    TearDown();
    listening_ = {};
  }
}

TEST_F(ServerTest, ClientsOffLoopbackIdleOutSooner) {
  PrivateNetwork network({"192.0.2.1"});
  if (!network.ok()) GTEST_SKIP() << "cannot make a network namespace";
  ServerLimits limits;
  limits.remoteIdle = 200ms;
  Start([](const ServerRequest&, ServerResponse& response) { response.body = "ok"; }, limits,
        AF_INET, "0.0.0.0");
  // The listener takes any local address, so both clients reach the same server and differ just in
  // where they come from.
  Client local(ConnectFrom("127.0.0.1", "127.0.0.1", listening_.port));
  Client lan(ConnectFrom("192.0.2.1", "192.0.2.1", listening_.port));
  for (Client* client : {&local, &lan}) {
    ASSERT_TRUE(client->ok());
    client->Send(Get("/"));
    ASSERT_TRUE(client->Read());
  }
  EXPECT_TRUE(lan.ClosedWithoutMore());
  // The loopback client has been idle for as long as the other one took to be closed. Its second
  // answer shows that the shorter time does not apply to it.
  local.Send(Get("/"));
  EXPECT_TRUE(local.Read());
}

// With room for one connection per source, a second one from the same
// source takes the place of the first, idle one; one from another source
// leaves it be.
TEST_F(ServerTest, SourcesAreAnIPv4AddressOrAnIPv6Prefix) {
  // Made before Start, because a socket belongs to the namespace its thread is in when it is
  // created.
  PrivateNetwork network(
      {"192.0.2.1", "192.0.2.2", "2001:db8::1", "2001:db8::2", "2001:db8:0:1::1"});
  if (!network.ok()) GTEST_SKIP() << "cannot make a network namespace";
  struct Case {
    const char* first;
    const char* second;
    bool same_source;
  };
  const Case cases[] = {
      {"192.0.2.1", "192.0.2.1", true},
      {"192.0.2.1", "192.0.2.2", false},
      {"2001:db8::1", "2001:db8::2", true},
      {"2001:db8::1", "2001:db8:0:1::1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " then " + c.second);
    ServerLimits limits;
    limits.maxConnectionsPerSource = 1;
    limits.remoteIdle = 60s;  // only making room closes the first
    Start([](const ServerRequest&, ServerResponse& response) { response.body = "ok"; }, limits,
          AF_INET6, "::", /*v6_only=*/false);
    Client first(ConnectFrom(c.first, c.first, listening_.port));
    first.Send(Get("/"));
    ASSERT_TRUE(first.Read());
    Client second(ConnectFrom(c.second, c.second, listening_.port));
    second.Send(Get("/"));
    ASSERT_TRUE(second.Read());
    if (c.same_source) {
      EXPECT_TRUE(first.ClosedWithoutMore());
    } else {
      first.Send(Get("/"));
      EXPECT_TRUE(first.Read());
    }
    TearDown();
    listening_ = {};
  }
}

// A joined thread leaves the process's task list a moment after the join
// returns, so counts are awaited rather than read once.
bool ThreadsComeDownTo(int count) {
  auto giveUp = std::chrono::steady_clock::now() + kGuard;
  // A count below the target is accepted too; just a surplus of threads that lasts until the guard
  // passes is a failure.
  while (testutil::ThreadCount() > count) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// What a taker of upgraded connections was given.
class Taken {
 public:
  void Take(UpgradedConnection connection) {
    std::lock_guard lock(mu_);
    taken_.push_back(std::move(connection));
    cv_.notify_all();
  }
  std::optional<UpgradedConnection> Next() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kGuard, [this] { return next_ < taken_.size(); })) return std::nullopt;
    // Hands out a copy and keeps the entry, so connections come in the order they were taken. The
    // socket handle still belongs to this object, which closes it in its destructor, so callers
    // must not close it.
    return taken_[next_++];
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return taken_.size();
  }
  ~Taken() {
    for (const UpgradedConnection& connection : taken_) CloseSocket(connection.socketHandle);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<UpgradedConnection> taken_;
  size_t next_ = 0;
};

TEST_F(ServerTest, OnlyHandshakesOnTheUpgradeRouteAreHandedOver) {
  Taken taken;
  upgrade_ = {"/ws", [&](UpgradedConnection connection) { taken.Take(std::move(connection)); }};
  std::atomic<int> handled{0};
  Start([&](const ServerRequest&, ServerResponse& response) {
    ++handled;
    // Marks the answers of the ordinary handler, so that a request which was not handed over can
    // be recognised by its 404.
    response.status = 404;
  });

  const std::string upgrade = "Upgrade: websocket\r\nConnection: Upgrade\r\n";
  struct Case {
    std::string name;
    std::string raw;
    bool handedOver;
  };
  // A hand-over needs everything at once: GET, HTTP/1.1, no body, the exact path without its
  // query, a filled Upgrade field and the upgrade token among those in Connection, in any letter
  // case. Each refused case breaks one of these.
  const Case cases[] = {
      {"handshake", Get("/ws", upgrade), true},
      {"with a query and a list",
       Get("/ws?k=v", "Upgrade: websocket\r\nConnection: keep-alive, upgrade\r\n"), true},
      {"no Upgrade field", Get("/ws", "Connection: Upgrade\r\n"), false},
      {"empty Upgrade field", Get("/ws", "Upgrade:\r\nConnection: Upgrade\r\n"), false},
      {"no upgrade token", Get("/ws", "Upgrade: websocket\r\nConnection: keep-alive\r\n"), false},
      {"another path", Get("/wss", upgrade), false},
      {"a path below it", Get("/ws/x", upgrade), false},
      {"not GET", "POST /ws HTTP/1.1\r\nHost: test\r\n" + upgrade + "Content-Length: 2\r\n\r\nhi",
       false},
      {"with a body",
       "GET /ws HTTP/1.1\r\nHost: test\r\n" + upgrade + "Content-Length: 2\r\n\r\nhi", false},
      {"HTTP/1.0", "GET /ws HTTP/1.0\r\n" + upgrade + "\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int handledBefore = handled;
    size_t takenBefore = taken.Count();
    Client client = Connect();
    ASSERT_TRUE(client.ok());
    client.Send(c.raw);
    if (!c.handedOver) {
      auto answer = client.Read();
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, 404);
      EXPECT_EQ(handled, handledBefore + 1);
      EXPECT_EQ(taken.Count(), takenBefore);
      continue;
    }
    auto connection = taken.Next();
    ASSERT_TRUE(connection);
    EXPECT_EQ(handled, handledBefore);
    EXPECT_EQ(connection->request.method, "GET");
    EXPECT_EQ(connection->request.path, "/ws");
    EXPECT_EQ(connection->request.Header("upgrade"), "websocket");
    EXPECT_EQ(connection->request.remoteAddress,
              "127.0.0.1:" + std::to_string(LocalPort(client.fd())));
    // Nothing was sent after the head in these cases, so no bytes can have been read beyond it.
    EXPECT_TRUE(connection->readAhead.empty());
  }
}

TEST_F(ServerTest, AHandedOverConnectionIsTheTakersAlone) {
  Taken taken;
  upgrade_ = {"/ws", [&](UpgradedConnection connection) { taken.Take(std::move(connection)); }};
  ServerLimits limits;
  limits.maxConnectionsPerSource = 1;
  limits.readHeader = 300ms;
  limits.idle = 300ms;
  Start([](const ServerRequest&, ServerResponse& response) { response.body = "served"; }, limits);

  // Bytes sent right behind the handshake travel with it.
  Client client = Connect();
  client.Send(Get("/ws", "Upgrade: websocket\r\nConnection: Upgrade\r\n") + "early");
  auto connection = taken.Next();
  ASSERT_TRUE(connection);
  const Socket fd = connection->socketHandle;
  // "early" may have come in a segment of its own, after the hand-over.
  std::string readAhead = connection->readAhead;
  // "early" is 5 bytes long. What did not travel with the hand-over is still in the socket and is
  // read from there, so the two parts must join without loss or repetition.
  while (readAhead.size() < 5) {
    ASSERT_TRUE(Readable(fd, kGuard));
    char buf[16];
    long n = Receive(fd, buf, sizeof buf);
    ASSERT_GT(n, 0);
    readAhead.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(readAhead, "early");

  // The server's header and idle times no longer apply, and the connection
  // no longer counts against the source's limit of one.
  std::this_thread::sleep_for(600ms);
  Client other = Connect();
  other.Send(Get("/"));
  auto answer = other.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "served");

  // Closing the server leaves it alone too; the taker speaks on it.
  server_->Close();
  ASSERT_TRUE(Served());
  // The test answers the handshake itself. The exact comparison below then also shows that the
  // server had written nothing of its own on the connection.
  SendAll(fd, "HTTP/1.1 101 Switching Protocols\r\n\r\nhello");
  std::string got;
  while (got.find("hello") == std::string::npos) {
    ASSERT_TRUE(Readable(client.fd(), kGuard));
    char buf[256];
    long n = Receive(client.fd(), buf, sizeof buf);
    ASSERT_GT(n, 0) << got;
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, "HTTP/1.1 101 Switching Protocols\r\n\r\nhello");
}

TEST_F(ServerTest, ConnectionsAcceptedElsewhereCountAsTheirClients) {
  Flag entered, release;
  ServerLimits limits;
  limits.maxConnectionsPerSource = 1;
  std::mutex mu;
  std::vector<std::string> remotes;
  Start(
      [&](const ServerRequest& request, ServerResponse& response) {
        {
          std::lock_guard lock(mu);
          remotes.push_back(request.remoteAddress);
        }
        if (request.path == "/hold") {
          entered.Set();
          release.Wait();
        }
        response.body = "served";
      },
      limits);
  // A local stream socket, as a TLS terminator hands over its plain side.
  auto handOver = [&](const std::string& ip, uint16_t port) {
    Socket pair[2] = {-1, -1};
    EXPECT_TRUE(StreamPair(pair));
    // The server takes over this end and closes it, while the test keeps the other one. The socket
    // itself says nothing about the real client, so its address is passed along and is used for
    // remoteAddress and for the limits.
    server_->ServeConnection(pair[1], ip, port);
    return std::make_unique<Client>(pair[0]);
  };

  auto first = handOver("192.0.2.7", 4321);
  first->Send(Get("/hold"));
  ASSERT_TRUE(entered.Wait());
  {
    std::lock_guard lock(mu);
    // The handler stores the address before it sets the flag, so the entry must be there once the
    // wait has returned.
    ASSERT_EQ(remotes.size(), 1u);
    EXPECT_EQ(remotes[0], "192.0.2.7:4321");
  }
  // The same client address is over its limit of one while its first
  // connection has a request under way; another address is not.
  auto second = handOver("192.0.2.7", 4322);
  second->Send(Get("/"));
  auto refused = second->Read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  auto other = handOver("2001:db8::5", 80);
  other->Send(Get("/"));
  auto served = other->Read();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->body, "served");
  {
    std::lock_guard lock(mu);
    // The last entry is this client's, as the refused connection before it did not get as far as
    // the handler.
    EXPECT_EQ(remotes.back(), "[2001:db8::5]:80");
  }
  release.Set();
  auto held = first->Read();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->body, "served");

  // Not an IP address: closed unanswered.
  auto nameless = handOver("relay.example", 1);
  nameless->Send(Get("/"));
  EXPECT_TRUE(nameless->ClosedWithoutMore());
}

TEST(ServerThreads, AllThreadsEndWithTheServer) {
  // Taken before any thread of the server exists, as the number to return to at the end.
  int before = testutil::ThreadCount();
  {
    Listening listening = Listen(AF_INET, "127.0.0.1");
    ASSERT_GE(listening.fd, 0);
    Flag entered;
    auto server = std::make_unique<Server>([&](const ServerRequest& request, ServerResponse&) {
      if (request.path == "/block") {
        entered.Set();
        request.context.WaitFor(kGuard);
      }
    });
    auto serving = std::async(std::launch::async, [&] { return server->Serve(listening.fd); });
    for (int i = 0; i < 20; ++i) {
      Client client(Connect(listening.port));
      client.Send(Get("/"));
      ASSERT_TRUE(client.Read());
    }
    // Finished handlers leave no thread behind: the server's own I/O
    // thread, Serve's caller and at most the last handler, being reaped.
    EXPECT_TRUE(ThreadsComeDownTo(before + 3)) << testutil::ThreadCount() << " threads";

    Client blocked(Connect(listening.port));
    blocked.Send(Get("/block"));
    ASSERT_TRUE(entered.Wait());
    server.reset();  // a handler still runs: the destructor cancels and joins it
    ASSERT_EQ(serving.wait_for(kGuard), std::future_status::ready);
    // Closed only after Serve has returned, since Serve works on this descriptor without owning
    // it.
    CloseSocket(listening.fd);
  }
  // The scope above has ended, and with it the future whose destructor joins the thread that
  // called Serve, so no thread of this test may be left.
  EXPECT_TRUE(ThreadsComeDownTo(before))
      << testutil::ThreadCount() << " threads left, " << before << " before";
}

}  // namespace
}  // namespace velto::net::http
