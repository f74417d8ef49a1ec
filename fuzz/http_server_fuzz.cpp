// Sends arbitrary bytes to the HTTP server over a real loopback connection,
// as a hostile client of the LAN would, then half-closes and reads what the
// server answers until it closes. Besides memory faults it checks what every
// client relies on: the answers are well-formed HTTP/1.1 messages whose
// Content-Length frames exactly the bytes that follow, a connection the
// server says it closes carries nothing more, no more answers come back than
// the input could hold requests, and the connection ends within every limit.
//
// The input may hold several pipelined requests. The handler echoes what the
// server made of each request into its answer, so the check can tell answers
// to HEAD apart (their body is not sent) and see that the server hands over
// only what was sent. A digit at the end of the path picks the status, which
// reaches the answers without a body and the close without an answer.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <thread>

#include "fuzz/fuzz_check.h"
#include "internal/base/ascii.h"
#include "internal/base/log.h"
#include "internal/net/http/server.h"

using namespace velto;
using base::EqualFold;
using net::http::ServerRequest;
using net::http::ServerResponse;

namespace {

constexpr size_t kMaxBodyBytes = 4096;
constexpr size_t kMaxHeaderBytes = 1024;
// Every limit of the server below ends well before this; a connection still
// open then has outlived them all.
constexpr auto kHangGuard = std::chrono::seconds(3);
// What the answers to an input of at most a few kilobytes can add up to;
// more means the server makes up output of its own.
constexpr size_t kMaxAnswerBytes = 4 << 20;

// A path that ends in a digit picks the answer; any other gets 200, so
// that requests pipelined behind it are read too.
int StatusFor(std::string_view path) {
  switch (path.empty() ? 0 : path.back()) {
    case '0':
      return 0;  // no answer, close
    case '1':
      return 204;
    case '2':
      return 304;
    case '3':
      return 404;
    case '4':
      return 1000;  // invalid: the server answers 500 instead
    case '5':
      return 201;  // with Connection: close from the handler
    default:
      return 200;
  }
}

void Echo(const ServerRequest& request, ServerResponse& response) {
  response.status = StatusFor(request.path);
  if (response.status == 201) response.SetHeader("Connection", "close");
  response.SetHeader("X-Method", request.method);
  response.SetHeader("X-Path", request.path);
  response.SetHeader("X-Body-Size", std::to_string(request.body.size()));
  response.SetHeader("X-Too-Large", request.bodyTooLarge ? "1" : "0");
  for (std::string_view name : {"Host", "Expect", "Transfer-Encoding", "Content-Length"}) {
    if (!request.Header(name).empty()) {
      response.SetHeader("X-Echo-" + std::string(name), request.Header(name));
    }
  }
  // A field the client named itself; the server must still write a valid
  // header (or leave it out).
  if (!request.headers.empty()) {
    response.headers.emplace_back(request.headers.front().first, request.headers.front().second);
  }
  response.body = request.method + " " + request.target + "\n" + request.body;
}

uint16_t StartServer() {
  // Lines about invalid statuses would drown the fuzzer's own output.
  static std::FILE* devnull = std::fopen("/dev/null", "w");
  if (devnull) base::SetLogOutput(devnull);

  net::http::ServerLimits limits;
  limits.readHeader = std::chrono::milliseconds(300);
  limits.read = std::chrono::milliseconds(300);
  limits.write = std::chrono::seconds(1);
  limits.idle = std::chrono::milliseconds(300);
  limits.maxBodyBytes = kMaxBodyBytes;
  limits.maxHeaderBytes = kMaxHeaderBytes;
  // Lives as long as the process: the fuzzer ends with exit, and a server
  // torn down then would race the handler threads of the last input.
  auto* server = new net::http::Server(Echo, limits);

  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) std::abort();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 64) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::abort();
  }
  std::thread([server, listener] {
    base::Error err = server->Serve(listener);
    std::fprintf(stderr, "http server stopped: %s\n", err.Message().c_str());
    std::abort();
  }).detach();
  return ntohs(address.sin_port);
}

uint16_t ServerPort() {
  static const uint16_t port = StartServer();
  return port;
}

// Everything the server sent until it closed, or until it reset the
// connection (then the last answer may be cut short).
struct Exchange {
  std::string received;
  bool reset = false;
  bool hung = false;
};

// The client half-closes as soon as it has sent everything, and still
// expects an answer to every request it sent.
Exchange Talk(uint16_t port, std::string_view input) {
  Exchange out;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  // The fuzzer's timeout alarm can interrupt the connect; it completes
  // anyway, and writability tells when.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) {
      std::perror("connect to the fuzzed server");
      std::abort();
    }
    pollfd p{fd, POLLOUT, 0};
    while (::poll(&p, 1, 1000) < 0 && errno == EINTR) {
    }
    int err = 0;
    socklen_t length = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &length) != 0 || err != 0) {
      std::fprintf(stderr, "connect to the fuzzed server: %s\n", std::strerror(err));
      std::abort();
    }
  }

  const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
  size_t written = 0;
  bool sending = true;
  auto doneSending = [&] {
    sending = false;
    ::shutdown(fd, SHUT_WR);
  };
  if (input.empty()) doneSending();
  char chunk[16384];
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      out.hung = true;
      break;
    }
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (ready <= 0) continue;
    if (sending && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = ::send(fd, input.data() + written, input.size() - written, MSG_NOSIGNAL);
      if (n > 0) written += static_cast<size_t>(n);
      // A server that has closed takes nothing more; what it answered is
      // still to be read.
      if ((n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) ||
          written == input.size()) {
        doneSending();
      }
    }
    if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        out.reset = true;
        break;
      }
      out.received.append(chunk, static_cast<size_t>(n));
      FUZZ_CHECK(out.received.size() <= kMaxAnswerBytes);
    }
  }
  ::close(fd);
  return out;
}

bool IsToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

size_t CountOverlapping(std::string_view text, std::string_view what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
}

struct Answer {
  int status = 0;
  bool hasLength = false;
  size_t length = 0;
  bool close = false;
  bool hasDate = false;
  bool head = false;
  bool echoed = false;  // written by the handler, not by the server alone
  bool tooLarge = false;
  std::string method, path;
  size_t bodySize = 0;
};

// Reads one answer off the front of text. False when text ends inside it.
bool ReadAnswer(std::string_view& text, Answer& answer) {
  size_t end = text.find("\r\n\r\n");
  if (end == std::string_view::npos) return false;
  std::string_view head = text.substr(0, end + 2);
  std::string_view rest = text.substr(end + 4);

  size_t eol = head.find("\r\n");
  std::string_view status = head.substr(0, eol);
  head.remove_prefix(eol + 2);
  FUZZ_CHECK(status.size() > 13 && status.starts_with("HTTP/1.1 ") && status[12] == ' ');
  for (size_t i = 9; i < 12; ++i) FUZZ_CHECK(status[i] >= '0' && status[i] <= '9');
  answer.status = std::atoi(std::string(status.substr(9, 3)).c_str());
  FUZZ_CHECK(answer.status >= 100);

  size_t lengths = 0;
  std::map<std::string_view, std::string_view> echoes;
  while (!head.empty()) {
    eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    head.remove_prefix(eol + 2);
    // A value must not end its field or the header early.
    FUZZ_CHECK(line.find('\n') == std::string_view::npos);
    FUZZ_CHECK(line.find('\r') == std::string_view::npos);
    FUZZ_CHECK(line.find('\0') == std::string_view::npos);
    size_t colon = line.find(": ");
    FUZZ_CHECK(colon != std::string_view::npos);
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 2);
    FUZZ_CHECK(IsToken(name));
    FUZZ_CHECK(!EqualFold(name, "Transfer-Encoding"));
    if (EqualFold(name, "Content-Length")) {
      ++lengths;
      FUZZ_CHECK(!value.empty() && value.size() < 10);
      for (char c : value) FUZZ_CHECK(c >= '0' && c <= '9');
      answer.hasLength = true;
      answer.length = std::strtoul(std::string(value).c_str(), nullptr, 10);
    } else if (EqualFold(name, "Connection")) {
      FUZZ_CHECK(value == "close" || value == "keep-alive");
      answer.close = answer.close || value == "close";
    } else if (EqualFold(name, "Date")) {
      answer.hasDate = true;
    } else if (name.starts_with("X-") && echoes.find(name) == echoes.end()) {
      // The handler's own fields come first; a request field it copies
      // after them may carry the same name.
      echoes.emplace(name, value);
    }
  }
  if (auto it = echoes.find("X-Method"); it != echoes.end()) {
    answer.echoed = true;
    answer.method = std::string(it->second);
    answer.head = it->second == "HEAD";
    answer.path = std::string(echoes["X-Path"]);
    answer.tooLarge = echoes["X-Too-Large"] == "1";
    answer.bodySize = std::strtoul(std::string(echoes["X-Body-Size"]).c_str(), nullptr, 10);
  }
  FUZZ_CHECK(lengths <= 1);

  bool interim = answer.status < 200;
  if (interim) {
    FUZZ_CHECK(std::string_view(text.substr(0, end + 4)) == "HTTP/1.1 100 Continue\r\n\r\n");
    text = rest;
    return true;
  }
  bool bodyAllowed = answer.status != 204 && answer.status != 304;
  FUZZ_CHECK(answer.hasLength == bodyAllowed);
  size_t body = bodyAllowed && !answer.head ? answer.length : 0;
  if (rest.size() < body) return false;
  text = rest.substr(body);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint16_t port = ServerPort();
  std::string_view input(reinterpret_cast<const char*>(data), size);

  // Each request the server answers has a complete header in the input; the
  // answer to a header it could not read (400, 431) ends the connection.
  const size_t headerEnds = CountOverlapping(input, "\r\n\r\n");
  const size_t mostRequests = headerEnds + 1;
  // Only an input that may hold more than one request waits for its answers
  // before the end of input; the others are not slowed down.
  Exchange exchange = Talk(port, input);
  FUZZ_CHECK(!exchange.hung);

  size_t finals = 0;
  bool ended = false;  // an answer said the connection closes
  bool afterContinue = false;
  std::string_view text = exchange.received;
  while (!text.empty()) {
    FUZZ_CHECK(!ended);
    Answer answer;
    if (!ReadAnswer(text, answer)) {
      // Cut short only by a reset, never by an orderly close.
      FUZZ_CHECK(exchange.reset);
      break;
    }
    if (answer.status < 200) {
      // An interim answer is followed by the final one to the same request.
      FUZZ_CHECK(!afterContinue);
      afterContinue = true;
      continue;
    }
    afterContinue = false;
    ++finals;
    FUZZ_CHECK(finals <= mostRequests);
    if (answer.close) ended = true;
    if (!answer.echoed) {
      // The server's own answers refuse what it could not read, and close;
      // they are written whole in advance, without a date.
      if (answer.status == 500) FUZZ_CHECK(answer.hasDate);
      if (answer.status != 500) {
        FUZZ_CHECK(answer.status == 400 || answer.status == 431);
        FUZZ_CHECK(answer.close);
      }
      continue;
    }
    FUZZ_CHECK(answer.hasDate);
    // The handler saw only what the client sent, and never more of a body
    // than the limit.
    FUZZ_CHECK(!answer.method.empty() && input.find(answer.method) != std::string_view::npos);
    FUZZ_CHECK(input.find(answer.path) != std::string_view::npos);
    FUZZ_CHECK(answer.bodySize <= kMaxBodyBytes && answer.bodySize < input.size());
    if (answer.tooLarge) {
      FUZZ_CHECK(answer.bodySize == 0);
      // The rest of the oversized body was not read, so nothing after it
      // can be answered.
      FUZZ_CHECK(answer.close);
    }
    if (answer.status == 201) FUZZ_CHECK(answer.close);
  }
  return 0;
}
