/*
 * Gives the program its Linux services: a listening TCP socket, a watcher for termination signals,
 * and the log file with its folder. Functions that can fail return a Result or Error whose text
 * names the failed step. Sockets and signal descriptors end up in objects that close them when
 * destroyed, while the log file is handed to the caller as an open stream.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "cmd/velto/platform.h"
#include "internal/discovery/config/paths.h"

namespace velto::app {

namespace {

// System error texts in the lower-case style of the program's other errors
// ("address already in use").
std::string Errno(int err) {
  std::string text = std::strerror(err);
  // Only a capital followed by a character sorting after 'Z', such as a small letter, is lowered:
  // "Address already in use" becomes "address already in use", while a text starting with an
  // abbreviation such as "RFS" stays as it is.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || text[1] > 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

// Creates path and its missing parents; folders made here are owner-only.
base::Error MakeOwnerOnlyDirs(const std::string& path) {
  std::string partial;
  size_t at = 0;
  while (at != std::string::npos) {
    // Searching from at + 1 skips the leading slash: "/a/b" gives "/a" and then, when no slash is
    // left, the whole "/a/b", which ends the loop.
    at = path.find('/', at + 1);
    partial = path.substr(0, at);
    if (partial.empty()) continue;
    // An existing folder is the usual case and keeps the permissions it has; 0700 applies only to
    // those made here.
    if (mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return base::Error::New("mkdir " + partial + ": " + Errno(errno));
    }
  }
  // mkdir also reports EEXIST for a plain file of that name, so the end of the path is checked to
  // be a folder.
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::Error::New("mkdir " + path + ": not a directory");
  }
  return base::Error();
}

// Takes over the descriptor and closes it when destroyed, so a handle from NativeHandle must not
// be used after that.
class SocketListener : public Listener {
 public:
  SocketListener(int fd, int port) : fd_(fd), port_(port) {}
  ~SocketListener() override { close(fd_); }
  int Port() const override { return port_; }
  intptr_t NativeHandle() const override { return fd_; }

 private:
  int fd_;
  int port_;
};

// Binds one socket for both address families when IPv6 is available, like
// listening on ":port" everywhere else in this program's world.
base::Result<int> BindAny(int port, std::string& step) {
  // On success the caller owns the returned socket, which is bound but not yet listening. On
  // failure step names the call that failed, for the caller's message.
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    int off = 0, on = 1;
    // Must be set before bind. With it off, the IPv6 socket takes IPv4 connections too.
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    // Lets a restarted program bind again while connections of the previous run are still in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    addr.sin6_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    // Saved first, because close may overwrite errno.
    int err = errno;
    close(fd);
    // These two errors mean that IPv6 cannot be used here, so IPv4 is tried below. Others, such as
    // a port already in use, are returned at once.
    if (err != EAFNOSUPPORT && err != EADDRNOTAVAIL) {
      step = "bind";
      return base::Error::New(Errno(err));
    }
  }
  fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    step = "socket";
    return base::Error::New(Errno(errno));
  }
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    close(fd);
    step = "bind";
    return base::Error::New(Errno(err));
  }
  return fd;
}

// Waits on its own thread for a termination signal or for its destructor, whichever comes first,
// and owns both descriptors.
class SignalFdWatcher : public TerminationWatcher {
 public:
  SignalFdWatcher(int signalFd, int stopFd, std::function<void()> onSignal)
      : signal_fd(signalFd), stop_fd(stopFd) {
    thread_ = std::thread([this, onSignal = std::move(onSignal)] { Watch(onSignal); });
  }
  // The order matters: the write wakes the thread, join waits until it has left poll, and only
  // then are the descriptors it used closed. The callback must not destroy the watcher, since the
  // thread would then join itself.
  ~SignalFdWatcher() override {
    uint64_t one = 1;
    (void)!write(stop_fd, &one, sizeof one);
    thread_.join();
    close(signal_fd);
    close(stop_fd);
  }

 private:
  void Watch(const std::function<void()>& onSignal) {
    int received = 0;
    for (;;) {
      pollfd fds[2] = {{signal_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Looked at before the signal, so once the watcher is being destroyed a signal arriving at
      // the same moment no longer starts the callback.
      if (fds[1].revents) return;
      signalfd_siginfo info;
      if (read(signal_fd, &info, sizeof info) != sizeof info) continue;
      // The first signal asks for an orderly stop, and a second one ends the process at once with
      // status 1, without destructors or flushing. The callback runs on this thread, so it has to
      // return before a second signal can be noticed.
      if (++received == 1) {
        onSignal();
      } else {
        _exit(1);
      }
    }
  }

  int signal_fd;
  int stop_fd;
  std::thread thread_;
};

}  // namespace

base::Result<std::unique_ptr<Listener>> ListenTCP(int port) {
  const std::string prefix = "listen tcp :" + std::to_string(port) + ": ";
  std::string step;
  base::Result<int> fd = BindAny(port, step);
  // Gives texts like "listen tcp :19384: bind: address already in use".
  if (!fd.ok()) return base::Error::New(prefix + step + ": " + fd.error().Message());
  if (listen(*fd, SOMAXCONN) != 0) {
    int err = errno;
    close(*fd);
    return base::Error::New(prefix + "listen: " + Errno(err));
  }
  return std::unique_ptr<Listener>(std::make_unique<SocketListener>(*fd, port));
}

base::Result<std::unique_ptr<TerminationWatcher>> WatchTermination(std::function<void()> onSignal) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Threads inherit the mask, so every later thread leaves these signals to
  // the watcher.
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return base::Error::New("block signals: " + Errno(rc));
  }
  // The signals must already be blocked: otherwise their default action would end the process
  // instead of leaving them to be read here.
  int signalFd = signalfd(-1, &set, SFD_CLOEXEC);
  if (signalFd < 0) return base::Error::New("signalfd: " + Errno(errno));
  // Starts at zero and so is not readable until the watcher's destructor writes to it.
  int stopFd = eventfd(0, EFD_CLOEXEC);
  if (stopFd < 0) {
    int err = errno;
    close(signalFd);
    return base::Error::New("eventfd: " + Errno(err));
  }
  return std::unique_ptr<TerminationWatcher>(
      std::make_unique<SignalFdWatcher>(signalFd, stopFd, std::move(onSignal)));
}

std::string AppDataDir() {
  // The configuration's own rule, so the log lands beside config.json.
  base::Result<std::string> folder = discovery::UserConfigDir();
  // An empty string stands for "no folder"; LogFilePath passes it on and OpenLogFile turns it into
  // an error.
  return folder.ok() ? *folder : std::string();
}

std::string LogFilePath() {
  std::string baseDir = AppDataDir();
  return baseDir.empty() ? std::string() : baseDir + "/Velto/velto.log";
}

base::Result<std::FILE*> OpenLogFile() {
  const std::string path = LogFilePath();
  if (path.empty()) return base::Error::New("no application data folder");
  if (base::Error err = MakeOwnerOnlyDirs(std::filesystem::path(path).parent_path().string())) {
    return err;
  }
  // O_APPEND keeps earlier runs' text and puts each write at the end. The mode 0600 counts only
  // when the file is created.
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Error::New("open " + path + ": " + Errno(errno));
  std::FILE* file = fdopen(fd, "a");
  // The stream takes over the descriptor only if fdopen succeeds; on failure it has to be closed
  // here.
  if (!file) {
    int err = errno;
    close(fd);
    return base::Error::New("open " + path + ": " + Errno(err));
  }
  return file;
}

}  // namespace velto::app
