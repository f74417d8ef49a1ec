// Test-only: a minimal HTTP/1.1 server on 127.0.0.1 that serves one request
// per connection from a handler, on one thread of its own, and keeps every
// request it received.
#pragma once

#include <cctype>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/sync.h"
#include "internal/testutil/loopback_listener.h"
#include "internal/testutil/socket.h"

namespace velto::testutil {

struct TestRequest {
  std::string method;
  std::string target;                         // as on the request line
  std::string headers;                        // the raw header block
  std::map<std::string, std::string> fields;  // header fields, names in lower case
  std::string body;
};

struct TestResponse {
  int status = 200;
  std::string body;
  std::string extraHeaders;  // complete lines, each ending in "\r\n"
  // Sends nothing and keeps the connection open until the server stops.
  bool hold = false;
};

inline TestResponse Reply(int status, std::string body, std::string extraHeaders = "") {
  TestResponse r;
  r.status = status;
  r.body = std::move(body);
  r.extraHeaders = std::move(extraHeaders);
  return r;
}

class HTTPTestServer {
 public:
  using Handler = std::function<TestResponse(const TestRequest&)>;

  // The listener must exist before the thread starts, since run reads it at once. The handler is
  // called on that thread, not on the test's.
  explicit HTTPTestServer(Handler handler) : handler_(std::move(handler)) {
    listener_ = ListenOnLoopback(16);
    thread_ = std::thread([this] { run(); });
  }

  ~HTTPTestServer() {
    // The signal closes first, so that run sees it once accept returns and a held connection is
    // let go. The descriptor closes only after the join, while nothing can still be accepting on
    // it.
    stopping_.Close();
    WakeAccept(listener_);
    thread_.join();
    CloseSocket(listener_.fd);
  }

  int port() const { return listener_.port; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(listener_.port); }

  // Returns a copy made under the lock, so a test can look through it while the server thread adds
  // more.
  std::vector<TestRequest> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void run() {
    while (!stopping_.IsClosed()) {
      SocketHandle fd = AcceptConnection(listener_.fd);
      // Checked again because accept may have returned only to end the loop, with or without a
      // connection.
      if (stopping_.IsClosed()) {
        if (fd != kNoSocket) CloseSocket(fd);
        return;
      }
      if (fd == kNoSocket) continue;
      serve(fd);
      CloseSocket(fd);
    }
  }

  void serve(SocketHandle fd) {
    std::string data;
    char buf[65536];
    size_t headerEnd;
    // The header block may arrive in pieces, and the last piece may already hold the start of the
    // body.
    while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
      long n = ReceiveSome(fd, buf, sizeof buf);
      if (n <= 0) return;
      data.append(buf, static_cast<size_t>(n));
    }
    TestRequest request;
    // Keeps the line break of the last header, so each line searched below ends in one. The block
    // also includes the request line.
    request.headers = data.substr(0, headerEnd + 2);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 6 - 3 - 1 = 2
    // characters "/a".
    size_t sp1 = data.find(' '), sp2 = data.find(' ', sp1 + 1);
    request.method = data.substr(0, sp1);
    request.target = data.substr(sp1 + 1, sp2 - sp1 - 1);
    // Starts past the request line. Lines without a colon are skipped, and a repeated field keeps
    // its last value.
    for (size_t pos = request.headers.find("\r\n") + 2; pos < request.headers.size();) {
      size_t end = request.headers.find("\r\n", pos);
      std::string line = request.headers.substr(pos, end - pos);
      pos = end + 2;
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      // tolower is undefined for negative values, which a plain char above 127 may be.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      size_t value = line.find_first_not_of(' ', colon + 1);
      request.fields[name] = value == std::string::npos ? "" : line.substr(value);
    }
    size_t length = 0;
    if (auto it = request.fields.find("content-length"); it != request.fields.end()) {
      length = std::stoul(it->second);
    }
    request.body = data.substr(headerEnd + 4);
    // A connection that ends before the announced length is dropped: the request is neither
    // recorded nor handled.
    while (request.body.size() < length) {
      long n = ReceiveSome(fd, buf, sizeof buf);
      if (n <= 0) return;
      request.body.append(buf, static_cast<size_t>(n));
    }
    {
      // Recorded before the reply goes out, so a client that has its answer finds its request in
      // requests(). The lock ends before the handler runs, which may therefore call requests()
      // itself.
      std::lock_guard lock(mu_);
      requests_.push_back(request);
    }
    TestResponse response = handler_(request);
    // Holding occupies the only server thread, so no later connection is served until the
    // destructor runs.
    if (response.hold) {
      stopping_.Wait();
      return;
    }
    std::string out = "HTTP/1.1 " + std::to_string(response.status) + " Test\r\n" +
                      "Content-Length: " + std::to_string(response.body.size()) + "\r\n" +
                      "Connection: close\r\n" + response.extraHeaders + "\r\n" + response.body;
    SendAll(fd, out.data(), out.size());
  }

  Handler handler_;
  LoopbackListener listener_;
  base::DoneSignal stopping_;
  std::mutex mu_;
  std::vector<TestRequest> requests_;
  std::thread thread_;
};

}  // namespace velto::testutil
