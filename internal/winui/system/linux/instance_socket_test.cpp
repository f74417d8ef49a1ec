#include "internal/winui/system/linux/instance_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "internal/winui/system/handover.h"

namespace velto::winui::linux {
namespace {

// What a listener was handed, in order.
struct Received {
  std::mutex mu;
  std::condition_variable changed;
  std::deque<std::string> targets;

  std::function<void(std::string)> callback() {
    return [this](std::string target) {
      std::lock_guard lock(mu);
      targets.push_back(std::move(target));
      changed.notify_all();
    };
  }
  // The next target, waiting as long as a loaded machine may need.
  std::optional<std::string> next() {
    std::unique_lock lock(mu);
    if (!changed.wait_for(lock, std::chrono::seconds(20), [this] { return !targets.empty(); })) {
      return std::nullopt;
    }
    std::string target = std::move(targets.front());
    targets.pop_front();
    return target;
  }
  size_t count() {
    std::lock_guard lock(mu);
    return targets.size();
  }
};

class InstanceSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "velto-sock-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    path = (dir / "instance.sock").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // Connects, sends raw bytes, and waits until the listener has dealt with
  // them and hung up.
  void sendRaw(const std::string& bytes) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // A listener that refuses the peer may hang up before the bytes are out.
    ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    EXPECT_TRUE(sent == static_cast<ssize_t>(bytes.size()) ||
                (sent < 0 && (errno == EPIPE || errno == ECONNRESET)))
        << "send: " << std::strerror(errno);
    shutdown(fd, SHUT_WR);
    timeval patience{.tv_sec = 20, .tv_usec = 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    char byte;
    // A reset when it hung up without reading everything.
    ssize_t n = recv(fd, &byte, 1, 0);
    EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << "the listener did not hang up";
    close(fd);
  }

  std::filesystem::path dir;
  std::string path;
};

TEST_F(InstanceSocketTest, TargetsAreHandedToTheRunningInstance) {
  Received received;
  auto listener = listenForHandOver(path, getuid(), received.callback());
  ASSERT_TRUE(listener.ok()) << listener.error().Message();
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  EXPECT_TRUE(handOverTo(path, getuid(), "123456789"));
  EXPECT_EQ(received.next(), "123456789");
  // An empty target only brings the window forward; so does one too long to
  // hand over.
  EXPECT_TRUE(handOverTo(path, getuid(), ""));
  EXPECT_EQ(received.next(), "");
  EXPECT_TRUE(handOverTo(path, getuid(), std::string(kMaxHandOverTargetBytes, '1')));
  EXPECT_EQ(received.next(), "");
  const std::string longest(kMaxHandOverTargetBytes - 1, '2');
  EXPECT_TRUE(handOverTo(path, getuid(), longest));
  EXPECT_EQ(received.next(), longest);

  // Messages over the limit, with another tag or empty are ignored.
  sendRaw("VELT" + std::string(kMaxHandOverTargetBytes, '3'));
  sendRaw("XELT1");
  sendRaw("");
  EXPECT_EQ(received.count(), 0u);

  // A second instance cannot listen while the first does.
  Received other;
  EXPECT_FALSE(listenForHandOver(path, getuid(), other.callback()).ok());

  (*listener)->Close();
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(handOverTo(path, getuid(), "123456789"));
}

// The listener hears only its own user, and a sender talks only to an
// instance of its own user.
TEST_F(InstanceSocketTest, PeersOfAnotherUserAreRefused) {
  Received received;
  auto strict = listenForHandOver(path, getuid() + 1, received.callback());
  ASSERT_TRUE(strict.ok()) << strict.error().Message();
  sendRaw(EncodeHandOver("123456789"));
  EXPECT_EQ(received.count(), 0u);
  (*strict)->Close();

  auto listener = listenForHandOver(path, getuid(), received.callback());
  ASSERT_TRUE(listener.ok()) << listener.error().Message();
  EXPECT_FALSE(handOverTo(path, getuid() + 1, "123456789"));
  EXPECT_TRUE(handOverTo(path, getuid(), "987654321"));
  EXPECT_EQ(received.next(), "987654321");
}

// An instance that ended without removing its socket does not block the
// next one.
TEST_F(InstanceSocketTest, StaleSocketIsTakenOver) {
  int stale = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(stale);
  ASSERT_TRUE(std::filesystem::exists(path));
  EXPECT_FALSE(handOverTo(path, getuid(), "123456789"));

  Received received;
  auto listener = listenForHandOver(path, getuid(), received.callback());
  ASSERT_TRUE(listener.ok()) << listener.error().Message();
  EXPECT_TRUE(handOverTo(path, getuid(), "123456789"));
  EXPECT_EQ(received.next(), "123456789");

  // A file that is no socket is not taken for a stale one.
  (*listener)->Close();
  { std::ofstream(path) << "not a socket"; }
  EXPECT_FALSE(listenForHandOver(path, getuid(), received.callback()).ok());
  EXPECT_TRUE(std::filesystem::exists(path));
}

// A peer that connects and says nothing holds the listener for its read
// limit only.
TEST_F(InstanceSocketTest, SilentPeerDoesNotBlockTheNext) {
  Received received;
  auto listener = listenForHandOver(path, getuid(), received.callback());
  ASSERT_TRUE(listener.ok()) << listener.error().Message();
  int silent = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(connect(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_TRUE(handOverTo(path, getuid(), "123456789"));
  EXPECT_EQ(received.next(), "123456789");
  close(silent);
}

}  // namespace
}  // namespace velto::winui::linux
