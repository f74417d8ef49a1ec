// velto-server as an operator runs it: it says where it listens, keeps its
// data private, serves plain or TLS, and stops on a signal with status 0.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "internal/base/context.h"
#include "internal/net/http/transfer.h"
#include "internal/rendezvous/test_certificate.h"
#include "internal/rendezvous/test_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs the built server as a child process and owns both the child and the reading end of a pipe
// from its standard error. WaitFor gathers the log through that pipe; Stop sends a signal, reaps
// the child and records how it ended.
class ServerProcess {
 public:
  explicit ServerProcess(std::vector<std::string> args) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // The program's own name goes in first because argv, built next, points into these strings:
    // inserting afterwards could move them and leave the pointers dangling.
    args.insert(args.begin(), VELTO_SERVER_BINARY);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The child gets this one variable and nothing of the test's own environment, so settings on
    // the machine running the test do not reach it.
    std::string path = "PATH=/usr/bin:/bin";
    char* env[] = {path.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both pipe ends close themselves when the child starts the server, but the copy made here on
    // standard error does not. With the parent's writing end closed as well, the pipe ends when
    // the child does.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    EXPECT_EQ(posix_spawn(&pid_, VELTO_SERVER_BINARY, &actions, nullptr, argv.data(), env), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    err_ = fds[0];
  }
  ~ServerProcess() {
    // A negative status means Stop has not reaped the child, as when an ASSERT left the test
    // early, so that is done here.
    if (status_ < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(err_);
  }

  // The log until the pattern matches (or 20 seconds pass).
  std::smatch WaitFor(const std::regex& pattern) {
    // The match returned points into output_, so it is good only until a later WaitFor appends to
    // that string. When time runs out or the pipe ends, the last search has just failed and the
    // match is empty, which callers test for.
    std::smatch match;
    auto giveUp = Clock::now() + 20s;
    // All text read so far is searched before more is awaited, so a line that came in during an
    // earlier call is found at once.
    while (!std::regex_search(output_, match, pattern) && Clock::now() < giveUp) {
      pollfd p{err_, POLLIN, 0};
      // Waiting at most 100 ms at a time keeps a silent server from holding the loop past its
      // deadline, as a plain blocking read would.
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(err_, buf, sizeof buf);
      // Zero bytes mean the pipe has ended and no more log can come, so a server that died early
      // fails the test without the full wait.
      if (n <= 0) break;
      output_.append(buf, static_cast<size_t>(n));
    }
    return match;
  }

  // Returns the exit status, 128 plus the signal number if a signal ended the child (137 for
  // SIGKILL, which is 9), or -1 if it still runs after 20 seconds. Signal 0 sends nothing, so
  // Stop(0) just waits for a server that ends by itself. After a status has come back the child is
  // reaped, and Stop must not be called again.
  int Stop(int signal) {
    ::kill(pid_, signal);
    auto giveUp = Clock::now() + 20s;
    while (Clock::now() < giveUp) {
      int status = 0;
      // WNOHANG makes this return 0 while the child still runs, which leaves the deadline to the
      // loop.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int err_ = -1;
  int status_ = -1;
  std::string output_;
};

// The tests listen on port 0, which lets the system pick a free port; the group captures the
// number it picked.
const std::regex kListening(R"(listening on 127\.0\.0\.1:(\d+))");

TEST(VeltoServerProcessTest, PlainServerKeepsItsDataPrivateAndStopsOnASignal) {
  velto::rendezvous::testing::TempFolder folder;
  fs::path data = folder.path() / "data";
  // The test does not create the data folder itself, so the permissions checked below are those
  // the server gave it.
  ServerProcess server({"-listen", "127.0.0.1:0", "-data", data.string()});
  std::smatch listening = server.WaitFor(kListening);
  ASSERT_FALSE(listening.empty()) << server.output();
  // The mask keeps the nine permission bits: the folder must be exactly 0700 and the database in
  // it 0600, so that group and others get nothing.
  EXPECT_EQ(fs::status(data).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(data / "velto-server.db").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  ::setenv("no_proxy", "*", 1);
  velto::net::http::Request request;
  request.url = "http://127.0.0.1:" + listening[1].str() + "/healthz";
  request.maxBody = 4096;
  request.timeout = 20s;
  auto response = velto::net::http::Transfer(velto::base::Context::Background(), request);
  ASSERT_TRUE(response.ok()) << response.error().Message();
  EXPECT_EQ(response->status, 200);

  // A password sent to it never shows in its log.
  request.method = "POST";
  request.url = "http://127.0.0.1:" + listening[1].str() + "/api/auth/register";
  request.body = R"({"username":"alice","password":"very secret words"})";
  response = velto::net::http::Transfer(velto::base::Context::Background(), request);
  ASSERT_TRUE(response.ok());
  // Registration works here because the server was started without -no-registration.
  EXPECT_EQ(response->status, 200);

  EXPECT_EQ(server.Stop(SIGTERM), 0) << server.output();
  EXPECT_EQ(server.output().find("very secret words"), std::string::npos);
  EXPECT_EQ(server.output().find(response->body.substr(10, 64)), std::string::npos)
      << "no token in the log";
}

TEST(VeltoServerProcessTest, TLSServerAnswersHTTPS) {
  velto::rendezvous::testing::TempFolder folder;
  fs::path cert = folder.path() / "cert.pem", key = folder.path() / "key.pem";
  ASSERT_TRUE(velto::rendezvous::testing::WriteSelfSignedCertificate(cert, key));
  ServerProcess server({"-listen", "127.0.0.1:0", "-data", (folder.path() / "data").string(),
                        "-tls-cert", cert.string(), "-tls-key", key.string()});
  // The server adds "(TLS)" to this line only when it has a TLS front, so a plain server would not
  // match.
  std::smatch listening = server.WaitFor(std::regex(R"(listening on 127\.0\.0\.1:(\d+) \(TLS\))"));
  ASSERT_FALSE(listening.empty()) << server.output();

  namespace asio = boost::asio;
  namespace beast = boost::beast;
  asio::io_context io;
  asio::ssl::context context(asio::ssl::context::tls_client);
  // A self-signed certificate leads back to no known authority, so with verification on the
  // handshake would fail.
  context.set_verify_mode(asio::ssl::verify_none);
  beast::ssl_stream<beast::tcp_stream> https(io, context);
  beast::get_lowest_layer(https).expires_after(20s);
  beast::get_lowest_layer(https).connect(
      {asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(std::stoi(listening[1].str()))});
  https.handshake(asio::ssl::stream_base::client);
  // 11 stands for HTTP/1.1, which requires the Host header set below.
  beast::http::request<beast::http::empty_body> request(beast::http::verb::get, "/healthz", 11);
  request.set(beast::http::field::host, "127.0.0.1");
  beast::http::write(https, request);
  beast::flat_buffer buffer;
  beast::http::response<beast::http::string_body> response;
  beast::http::read(https, buffer, response);
  EXPECT_EQ(response.result_int(), 200);

  // The client's connection is still open at this point, so status 0 also shows that a connected
  // client does not keep the server from stopping.
  EXPECT_EQ(server.Stop(SIGINT), 0) << server.output();
}

TEST(VeltoServerProcessTest, WhatCannotStartEndsWithStatusOne) {
  velto::rendezvous::testing::TempFolder folder;
  struct Case {
    std::vector<std::string> args;
    std::string log;
  };
  // The rows fail at different steps of start-up: loading the certificate, reading the WeChat
  // secret, and listening. The listener is opened first, so the first two rows need an address
  // that works.
  const Case cases[] = {
      {{"-listen", "127.0.0.1:0", "-tls-cert", "/nonexistent.pem", "-tls-key", "/nonexistent.key"},
       "cannot start TLS: tls: certificate /nonexistent.pem"},
      {{"-listen", "127.0.0.1:0", "-wechat-app-id", "wx", "-wechat-secret-file", "/nonexistent",
        "-wechat-redirect-url", "https://example.com/cb"},
       "WeChat login: cannot read /nonexistent"},
      {{"-listen", "256.0.0.1:0"}, "cannot listen on 256.0.0.1:0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    std::vector<std::string> args = c.args;
    args.push_back("-data");
    args.push_back((folder.path() / "data").string());
    ServerProcess server(args);
    EXPECT_FALSE(server
                     .WaitFor(std::regex(
                         std::regex_replace(c.log, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)")))
                     .empty())
        << server.output();
    // Status 1 comes from a failed start; a command line the parser refuses would end with 2.
    EXPECT_EQ(server.Stop(0), 1) << server.output();
  }
}

}  // namespace
