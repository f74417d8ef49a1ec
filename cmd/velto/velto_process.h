// Test support: the velto binary run as a user runs it, with its standard
// error captured, and a TCP port for it to listen on.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "internal/testutil/xvfb.h"

namespace velto::app::testing {

// Tests of a host, which needs a desktop to capture: one private X server
// for the whole suite; tests skip when none can be started.
class DesktopSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    xvfb = testutil::XvfbServer::Start(640, 480, {}, &why).release();
    if (!xvfb) skipReason = why;
  }
  static void TearDownTestSuite() {
    delete xvfb;
    xvfb = nullptr;
  }
  static bool HaveDesktop() { return xvfb != nullptr; }
  static const std::string& SkipReason() { return skipReason; }
  static const std::string& Display() { return xvfb->display(); }

 private:
  static inline testutil::XvfbServer* xvfb = nullptr;
  static inline std::string skipReason;
};

// One run of the velto binary; killed if still running when the object goes
// away.
class VeltoProcess {
 public:
  using Clock = std::chrono::steady_clock;

  // display: the X display the program serves ("" for none). env: more
  // variables, "NAME=value", which replace those set here. binary: another
  // program to run the same way (a copy of velto, velto-server).
  VeltoProcess(const std::vector<std::string>& args, const std::filesystem::path& home,
               const std::string& display, const std::vector<std::string>& env = {},
               const std::string& binary = VELTO_BINARY) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    std::vector<std::string> argvText = {binary};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The program dials its rendezvous server on its own, and a fresh
    // configuration names the built-in one: a proxy nobody listens on keeps
    // those attempts (name lookups included) on loopback, while loopback
    // addresses are reached directly.
    std::vector<std::string> envText = {
        "HOME=" + home.string(), "APPDATA=" + (home / "appdata").string(), "PATH=/usr/bin:/bin",
        "TZ=UTC", "HTTPS_PROXY=http://127.0.0.1:9", "HTTP_PROXY=http://127.0.0.1:9",
        "NO_PROXY=127.0.0.1,localhost,::1",
        // Each run's own hand-over socket: window-mode runs
        // of other tests are other users' instances.
        "XDG_RUNTIME_DIR=" + home.string()};
    if (!display.empty()) envText.push_back("DISPLAY=" + display);
    for (const std::string& extra : env) {
      const std::string name = extra.substr(0, extra.find('=') + 1);
      std::erase_if(envText, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
      envText.push_back(extra);
    }
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addchdir_np(&actions, home.c_str());
    EXPECT_EQ(posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    stderr_fd = fds[0];
  }

  ~VeltoProcess() {
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(stderr_fd);
  }

  VeltoProcess(const VeltoProcess&) = delete;
  VeltoProcess& operator=(const VeltoProcess&) = delete;

  // Reads standard error until text appears or the time runs out.
  bool WaitForOutput(const std::string& text,
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto deadline = Clock::now() + limit;
    while (output_.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0 || !ReadSome(left)) return false;
    }
    return true;
  }

  // Waits for the exit status (-1 on timeout), collecting the output.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    if (status_ >= 0) return status_;
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if (Reap(WNOHANG)) {
        while (ReadSome(std::chrono::milliseconds(100))) {
        }
        return status_;
      }
      ReadSome(std::chrono::milliseconds(50));
    }
    return -1;
  }

  // Not ended yet.
  bool Running() { return status_ < 0 && !Reap(WNOHANG); }

  void Signal(int sig) { kill(pid_, sig); }
  pid_t pid() const { return pid_; }
  const std::string& output() const { return output_; }

 private:
  bool Reap(int options) {
    int status = 0;
    if (waitpid(pid_, &status, options) != pid_) return false;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
  }

  bool ReadSome(std::chrono::milliseconds limit) {
    pollfd p{stderr_fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char buf[4096];
    ssize_t got = read(stderr_fd, buf, sizeof buf);
    if (got <= 0) return false;
    output_.append(buf, static_cast<size_t>(got));
    return true;
  }

  pid_t pid_ = -1;
  int status_ = -1;
  int stderr_fd = -1;
  std::string output_;
};

// A TCP socket listening on port (0: any free one) on every address of both
// families, as the program listens; -1 when that fails. The caller closes it.
inline int ListenEverywhere(int port) {
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  int off = 0;
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  addr.sin6_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 1) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A TCP port that the program can listen on (every address, both families),
// free a moment ago. Taken below the kernel's range of ephemeral ports: a
// port from that range can be handed to another test's outgoing connection
// before the program binds it.
inline int FreePort() {
  static std::mt19937 random(
      static_cast<unsigned>(getpid()) ^
      static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::uniform_int_distribution<int> pick(20000, 32000);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int port = pick(random);
    if (int fd = ListenEverywhere(port); fd >= 0) {
      close(fd);
      return port;
    }
  }
  ADD_FAILURE() << "no free TCP port found";
  return 0;
}

}  // namespace velto::app::testing
