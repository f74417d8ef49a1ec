// The local API behind the real HTTP server, asked by clients of this user
// and of another: only the system's socket table tells them apart.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include "internal/discovery/config/config_test_env.h"
#include "internal/discovery/localapi/local_api.h"
#include "internal/net/http/server.h"
#include "internal/testutil/loopback_listener.h"

namespace velto::discovery {
namespace {

constexpr uid_t kNobody = 65534;

// Sends one GET of path to 127.0.0.1:port and returns the answer's status
// line and body; the status is 0 when there was no answer. Plain system
// calls only, so that a forked child may run it.
struct Answer {
  int status = 0;
  std::string text;
};
Answer Get(int port, const std::string& path) {
  Answer answer;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return answer;
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  server.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    ::close(fd);
    return answer;
  }
  const std::string request = "GET " + path +
                              " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nConnection: close\r\n\r\n";
  if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return answer;
  }
  char buffer[4096];
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 30000) != 1) break;
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    answer.text.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  if (answer.text.starts_with("HTTP/1.1 ") && answer.text.size() >= 12) {
    answer.status = std::stoi(answer.text.substr(9, 3));
  }
  return answer;
}

class LocalAPIUserTest : public testing::ConfigFolderTest {
 protected:
  void SetUp() override {
    ConfigFolderTest::SetUp();
    auto loaded = LoadConfig();
    ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
    config = *loaded;
    ASSERT_FALSE(config->SetPIN("654321"));
    listener = testutil::ListenOnLoopback(8);
    ASSERT_NE(listener.fd, testutil::kNoSocket);

    HTTPOptions options;
    options.Config = config;
    options.Port = listener.port;
    options.Hostname = "studio";
    options.LANAddresses = [] { return std::vector<std::string>{}; };
    auto handler = NewHandler(options);
    ASSERT_TRUE(handler.ok());
    server = std::make_unique<net::http::Server>(*handler);
    serving = std::async(std::launch::async, [this] { return server->Serve(listener.fd); });
  }
  void TearDown() override {
    if (server) server->Close();
    if (serving.valid()) serving.wait();
    server.reset();
    if (listener.fd != testutil::kNoSocket) testutil::CloseSocket(listener.fd);
    ConfigFolderTest::TearDown();
  }

  std::shared_ptr<Config> config;
  testutil::LoopbackListener listener;
  std::unique_ptr<net::http::Server> server;
  std::future<base::Error> serving;
};

TEST_F(LocalAPIUserTest, ServesThisUserAndRefusesAnother) {
  Answer mine = Get(listener.port, "/api/local/state");
  EXPECT_EQ(mine.status, 200) << mine.text;
  EXPECT_NE(mine.text.find("654321"), std::string::npos) << mine.text;

  if (::geteuid() != 0) GTEST_SKIP() << "a client of another user needs root to make";
  // The same request from a child that has become nobody; it reports the
  // status as its exit code, and 1 when the answer held the PIN.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
    const Answer theirs = Get(listener.port, "/api/local/state");
    if (theirs.text.find("654321") != std::string::npos) ::_exit(1);
    ::_exit(theirs.status == 403 ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 1) << "another user read the PIN";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "another user was not answered 403";

  // Info for the LAN stays open to every user.
  EXPECT_EQ(Get(listener.port, "/api/info").status, 200);
}

}  // namespace
}  // namespace velto::discovery
