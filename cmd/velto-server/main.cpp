// velto-server: the rendezvous server on one address, plain or with TLS.
// Stops on SIGINT or SIGTERM, giving requests under way five seconds.
#include <arpa/inet.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/velto-server/flags.h"
#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/version.h"
#include "internal/rendezvous/server.h"
#include "internal/rendezvous/tls_front.h"

namespace velto::server {
namespace {

using base::Error;
using base::Log;

// Every host holds a connection, and with TLS a socket pair as well: the
// soft limit of 1,024 descriptors would cap the server far below its
// -max-hosts, so it goes up to the hard limit.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    Log(std::string("cannot raise the descriptor limit: ") + std::strerror(errno));
  }
}

// Request bodies of up to 4 MiB come and go on handler threads. The C
// library's allocator raises its threshold for mapping large blocks each
// time one is freed, after which such blocks come from the heaps of those
// threads and stay with the process once freed; a fixed threshold keeps
// every large block mapped and hands it back to the system when freed.
void returnLargeBlocks() {
#ifdef __GLIBC__
  constexpr int kMapFrom = 128 * 1024;
  if (::mallopt(M_MMAP_THRESHOLD, kMapFrom) != 1) Log("cannot set the allocator's threshold");
#endif
}

// Device-book uploads parse into many small blocks on the handler
// threads' heaps; freed, they leave free pages the allocator keeps. A look
// every few seconds hands those pages back to the system.
class HeapTrimmer {
 public:
  HeapTrimmer() {
#ifdef __GLIBC__
    thread_ = std::thread([this] {
      std::unique_lock lock(mu_);
      while (!stop_) {
        stopped_.wait_for(lock, std::chrono::seconds(5));
        ::malloc_trim(0);
      }
    });
#endif
  }
  ~HeapTrimmer() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    stopped_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  HeapTrimmer(const HeapTrimmer&) = delete;
  HeapTrimmer& operator=(const HeapTrimmer&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable stopped_;
  bool stop_ = false;
  std::thread thread_;
};

std::string addressText(const sockaddr_storage& address) {
  char host[INET6_ADDRSTRLEN] = {};
  uint16_t port = 0;
  if (address.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    port = ntohs(in6->sin6_port);
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
  ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
  port = ntohs(in->sin_port);
  return std::string(host) + ":" + std::to_string(port);
}

// A listening socket on host:port; an empty host is every interface, IPv6
// and IPv4 together where the system allows.
int listenOn(const std::string& host, uint16_t port, std::string& bound, std::string& error) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_ADDRCONFIG;
  hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0 && host.empty()) {
    hints.ai_family = AF_INET;
    rc = ::getaddrinfo(nullptr, service.c_str(), &hints, &found);
  }
  if (rc != 0) {
    error = std::string("resolve: ") + ::gai_strerror(rc);
    return -1;
  }
  int fd = -1;
  for (addrinfo* ai = found; ai != nullptr && fd < 0; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    int one = 1, zero = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ai->ai_family == AF_INET6 && host.empty()) {
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      error = std::strerror(errno);
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  if (fd >= 0) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    bound = addressText(address);
  }
  return fd;
}

bool readSecret(const std::string& path, std::string& secret, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read " + path;
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  secret = text.str();
  while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r' ||
                             secret.back() == ' ' || secret.back() == '\t')) {
    secret.pop_back();
  }
  if (secret.empty()) error = path + " is empty";
  return !secret.empty();
}

int run(const Options& options) {
  // Signals are taken by sigwait below only; every thread started from
  // here on inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  raiseDescriptorLimit();
  returnLargeBlocks();
  HeapTrimmer trimmer;

  std::string host, error, bound;
  uint16_t port = 0;
  SplitHostPort(options.listen, host, port);
  int listener = listenOn(host, port, bound, error);
  if (listener < 0) {
    Log("cannot listen on " + options.listen + ": " + error);
    return 1;
  }

  rendezvous::ServerOptions serverOptions;
  serverOptions.dataDir = options.data;
  serverOptions.releasesDir = options.releases;
  serverOptions.accounts.openRegistration = !options.noRegistration;
  serverOptions.hub.maxHosts = static_cast<size_t>(options.maxHosts);
  serverOptions.hub.maxHostsPerSource = static_cast<size_t>(options.maxHostsPerAddress);
  if (!options.wechatAppId.empty()) {
    serverOptions.wechat.appId = options.wechatAppId;
    serverOptions.wechat.redirectURL = options.wechatRedirectURL;
    if (!readSecret(options.wechatSecretFile, serverOptions.wechat.appSecret, error)) {
      Log("WeChat login: " + error);
      return 1;
    }
  }
  if (!options.turnSecretFile.empty() &&
      !readSecret(options.turnSecretFile, serverOptions.api.relay.secret, error)) {
    Log("relay credentials: " + error);
    return 1;
  }
  auto opened = rendezvous::RendezvousServer::Open(serverOptions);
  if (!opened.ok()) {
    Log("cannot start: " + opened.error().Message());
    return 1;
  }
  std::unique_ptr<rendezvous::RendezvousServer> server = std::move(*opened);

  std::unique_ptr<rendezvous::TLSFront> front;
  if (!options.tlsCert.empty()) {
    rendezvous::TLSOptions tls;
    tls.certificateFile = options.tlsCert;
    tls.keyFile = options.tlsKey;
    tls.maxConnections = static_cast<size_t>(options.maxHosts) + 10000;
    tls.maxConnectionsPerSource = static_cast<size_t>(options.maxHostsPerAddress) + 100;
    auto made = rendezvous::TLSFront::Open(
        tls, [server = server.get()](intptr_t handle, const std::string& ip, uint16_t remotePort) {
          server->ServeConnection(handle, ip, remotePort);
        });
    if (!made.ok()) {
      Log("cannot start TLS: " + made.error().Message());
      return 1;
    }
    front = std::move(*made);
  }

  Log("velto-server " + std::string(kVersion) + " listening on " + bound + (front ? " (TLS)" : "") +
      ", data in " + options.data + (options.noRegistration ? ", registration off" : "") +
      (options.wechatAppId.empty() ? "" : ", WeChat login on") +
      (options.turnSecretFile.empty() ? "" : ", relay credentials on"));

  Error served;
  std::thread serving([&] {
    served = front ? front->Serve(listener) : server->Serve(listener);
    // Wakes the main thread when serving ends on its own.
    ::kill(::getpid(), SIGUSR1);
  });
  int signal = 0;
  ::sigwait(&stopSignals, &signal);
  if (signal != SIGUSR1) Log("stopping");
  if (front) front->Close();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  server->Shutdown(ctx);
  cancel();
  server->Close();
  serving.join();
  ::close(listener);
  if (served && !served.Is(net::http::ErrServerClosed())) {
    Log("serving failed: " + served.Message());
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace velto::server

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string program = argc > 0 ? argv[0] : "velto-server";
  auto parsed = velto::server::ParseCommandLine(args);
  switch (parsed.outcome) {
    case velto::server::ParsedCommandLine::Outcome::Help:
      std::cout << velto::server::Usage(program);
      return 0;
    case velto::server::ParsedCommandLine::Outcome::Error:
      std::cerr << parsed.error << "\n" << velto::server::Usage(program);
      return 2;
    case velto::server::ParsedCommandLine::Outcome::Run:
      break;
  }
  return velto::server::run(parsed.options);
}
