#include "internal/winui/system/linux/instance_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>

#include "internal/base/log.h"
#include "internal/winui/system/handover.h"

namespace velto::winui {

namespace linux {
namespace {

// How long one peer may take to deliver its message, and how long a sender
// waits for a listener that does not read (the running instance is hung).
constexpr int kPeerTimeoutMillis = 2000;

base::Error systemError(std::string_view what, int code) {
  return base::MakeError(std::string(what) + ": " + std::strerror(code));
}

base::Result<sockaddr_un> socketAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    return base::MakeError("instance socket path too long: " + path);
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

void setTimeouts(int fd) {
  timeval timeout{.tv_sec = kPeerTimeoutMillis / 1000, .tv_usec = kPeerTimeoutMillis % 1000 * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

bool peerIs(int fd, uid_t uid) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 &&
         credentials.uid == uid;
}

// A connected socket to path, or -1.
int connectTo(const sockaddr_un& address) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The folder for the socket when there is no runtime folder: made for the
// user alone, and refused when someone else made it first.
base::Error privateFolder(const std::string& dir) {
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return systemError("create " + dir, errno);
  struct stat info {};
  if (lstat(dir.c_str(), &info) != 0) return systemError("stat " + dir, errno);
  if (!S_ISDIR(info.st_mode) || info.st_uid != getuid() || (info.st_mode & 077) != 0) {
    return base::MakeError(dir + " is not a private folder of this user");
  }
  return {};
}

class SocketListener : public HandOverListener {
 public:
  SocketListener(int fd, std::string path, ino_t inode, uid_t peerUid,
                 std::function<void(std::string)> onHandOver)
      : fd_(fd),
        path_(std::move(path)),
        inode_(inode),
        peerUid_(peerUid),
        onHandOver_(std::move(onHandOver)) {}

  ~SocketListener() override { Close(); }

  base::Error start() {
    if (pipe2(wake_, O_CLOEXEC) != 0) return systemError("instance socket", errno);
    thread_ = std::thread([this] { serve(); });
    return {};
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    if (thread_.joinable()) {
      char byte = 0;
      // The reader wakes on the write or, should it fail, on the close.
      (void)!write(wake_[1], &byte, 1);
      thread_.join();
    }
    for (int fd : wake_) {
      if (fd >= 0) close(fd);
    }
    // Only the file this listener made: an instance that started after it
    // stopped answering may have put its own in its place.
    struct stat info {};
    if (lstat(path_.c_str(), &info) == 0 && info.st_ino == inode_) unlink(path_.c_str());
    close(fd_);
  }

 private:
  void serve() {
    for (;;) {
      pollfd fds[2] = {{.fd = fd_, .events = POLLIN, .revents = 0},
                       {.fd = wake_[0], .events = POLLIN, .revents = 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        base::Log(std::string("instance socket: poll: ") + std::strerror(errno));
        return;
      }
      if (fds[1].revents != 0) return;
      int peer = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) {
        // Out of descriptors, say: wait a little instead of spinning on a
        // listener that stays readable.
        if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) {
          poll(&fds[1], 1, 100);
        }
        continue;
      }
      serveOne(peer);
      close(peer);
    }
  }

  void serveOne(int peer) {
    if (!peerIs(peer, peerUid_)) return;
    setTimeouts(peer);
    // One byte past the limit tells an overlong message from a full one.
    std::string message(kMaxHandOverMessageBytes + 1, '\0');
    size_t size = 0;
    while (size < message.size()) {
      ssize_t n = recv(peer, message.data() + size, message.size() - size, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return;  // timed out or broken: the sender gave up
      if (n == 0) break;
      size += static_cast<size_t>(n);
    }
    message.resize(size);
    std::optional<std::string> target = DecodeHandOver(message);
    if (!target) return;
    try {
      onHandOver_(std::move(*target));
    } catch (const std::exception& e) {
      base::Log(std::string("instance hand-over: ") + e.what());
    } catch (...) {
      base::Log("instance hand-over failed");
    }
  }

  int fd_;
  std::string path_;
  ino_t inode_;
  uid_t peerUid_;
  std::function<void(std::string)> onHandOver_;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  bool closed_ = false;
};

}  // namespace

base::Result<std::string> InstanceSocketPath() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') {
    return std::string(runtime) + "/velto-instance.sock";
  }
  std::string dir = "/tmp/velto-" + std::to_string(getuid());
  if (base::Error err = privateFolder(dir); err) return err;
  return dir + "/instance.sock";
}

base::Result<std::unique_ptr<HandOverListener>> listenForHandOver(
    const std::string& path, uid_t peerUid, std::function<void(std::string target)> onHandOver) {
  base::Result<sockaddr_un> address = socketAddress(path);
  if (!address.ok()) return address.error();
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return systemError("instance socket", errno);
  auto bindTo = [&] {
    return bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0;
  };
  if (!bindTo()) {
    int code = errno;
    struct stat info {};
    if (code != EADDRINUSE || lstat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) {
      close(fd);
      return systemError("listen on " + path, code);
    }
    if (int live = connectTo(*address); live >= 0) {
      close(live);
      close(fd);
      return base::MakeError("another instance listens on " + path);
    }
    // Nobody answers: the socket of an instance that ended without removing it.
    unlink(path.c_str());
    if (!bindTo()) {
      code = errno;
      close(fd);
      return systemError("listen on " + path, code);
    }
  }
  struct stat info {};
  if (chmod(path.c_str(), 0600) != 0 || lstat(path.c_str(), &info) != 0 || listen(fd, 8) != 0) {
    int code = errno;
    unlink(path.c_str());
    close(fd);
    return systemError("listen on " + path, code);
  }
  auto listener =
      std::make_unique<SocketListener>(fd, path, info.st_ino, peerUid, std::move(onHandOver));
  if (base::Error err = listener->start(); err) return err;
  return std::unique_ptr<HandOverListener>(std::move(listener));
}

bool handOverTo(const std::string& path, uid_t peerUid, std::string_view target) {
  base::Result<sockaddr_un> address = socketAddress(path);
  if (!address.ok()) return false;
  int fd = connectTo(*address);
  if (fd < 0) return false;
  if (!peerIs(fd, peerUid)) {
    close(fd);
    return false;
  }
  setTimeouts(fd);
  // Whether the running instance read it is not waited for, as a hung
  // window's answer is not.
  std::string message = EncodeHandOver(target);
  (void)!send(fd, message.data(), message.size(), MSG_NOSIGNAL);
  shutdown(fd, SHUT_WR);
  close(fd);
  return true;
}

}  // namespace linux

base::Result<std::unique_ptr<HandOverListener>> ListenForHandOver(
    std::function<void(std::string target)> onHandOver) {
  base::Result<std::string> path = linux::InstanceSocketPath();
  if (!path.ok()) return path.error();
  return linux::listenForHandOver(*path, getuid(), std::move(onHandOver));
}

bool FocusExistingTarget(std::string_view target) {
  base::Result<std::string> path = linux::InstanceSocketPath();
  return path.ok() && linux::handOverTo(*path, getuid(), target);
}

}  // namespace velto::winui
