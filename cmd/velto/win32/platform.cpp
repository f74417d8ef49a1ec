// Start-up's system calls on Windows: the listener over Winsock, console
// control events for Ctrl+C and closing, and the log file under APPDATA.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "cmd/velto/platform.h"
#include "internal/base/win32/wide.h"
#include "internal/base/win32/winsock.h"
#include "internal/discovery/config/paths.h"

namespace velto::app {

namespace {

// System error texts in the lower-case style of the program's other errors.
std::string lowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || text[1] > 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

std::string wsaText(int code) {
  return lowerFirst(base::win32::SystemMessage(static_cast<unsigned long>(code)));
}

class SocketListener : public Listener {
 public:
  SocketListener(SOCKET s, int port) : socket_(s), port_(port) {}
  ~SocketListener() override { closesocket(socket_); }
  int Port() const override { return port_; }
  intptr_t NativeHandle() const override { return static_cast<intptr_t>(socket_); }

 private:
  SOCKET socket_;
  int port_;
};

// Exclusive use of the port: on Windows SO_REUSEADDR would let another
// program bind the same port and take connections meant for this one.
void makeExclusive(SOCKET s) {
  BOOL on = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
}

// One socket for both address families when IPv6 is available.
base::Result<SOCKET> bindAny(int port, std::string& step) {
  SOCKET s = WSASocketW(AF_INET6, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s != INVALID_SOCKET) {
    DWORD off = 0;
    setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off), sizeof off);
    makeExclusive(s);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    addr.sin6_port = htons(static_cast<uint16_t>(port));
    if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return s;
    int err = WSAGetLastError();
    closesocket(s);
    if (err != WSAEAFNOSUPPORT && err != WSAEADDRNOTAVAIL) {
      step = "bind";
      return base::Error::New(wsaText(err));
    }
  }
  s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                 WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    step = "socket";
    return base::Error::New(wsaText(WSAGetLastError()));
  }
  makeExclusive(s);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = WSAGetLastError();
    closesocket(s);
    step = "bind";
    return base::Error::New(wsaText(err));
  }
  return s;
}

// The console delivers control events on a thread of its own, one per
// event; the handler is process-wide, so the watcher's callback is too.
std::mutex handlerMu;
std::function<void()> handlerCallback;
std::atomic<int> eventsSeen{0};

BOOL WINAPI onConsoleEvent(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      break;
    default:
      return FALSE;
  }
  if (eventsSeen.fetch_add(1) >= 1) ExitProcess(1);
  std::function<void()> callback;
  {
    std::lock_guard lock(handlerMu);
    callback = handlerCallback;
  }
  if (callback) callback();
  // For a close, logoff or shutdown the process ends when the handler
  // returns: give the shutdown the few seconds the system allows.
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
    Sleep(4000);
  }
  return TRUE;
}

class ConsoleWatcher : public TerminationWatcher {
 public:
  ~ConsoleWatcher() override {
    SetConsoleCtrlHandler(onConsoleEvent, FALSE);
    std::lock_guard lock(handlerMu);
    handlerCallback = nullptr;
  }
};

}  // namespace

base::Result<std::unique_ptr<Listener>> ListenTCP(int port) {
  const std::string prefix = "listen tcp :" + std::to_string(port) + ": ";
  if (base::Error err = base::win32::StartWinsock()) return base::Wrap(prefix + "socket", err);
  std::string step;
  base::Result<SOCKET> s = bindAny(port, step);
  if (!s.ok()) return base::Error::New(prefix + step + ": " + s.error().Message());
  if (listen(*s, SOMAXCONN) != 0) {
    int err = WSAGetLastError();
    closesocket(*s);
    return base::Error::New(prefix + "listen: " + wsaText(err));
  }
  return std::unique_ptr<Listener>(std::make_unique<SocketListener>(*s, port));
}

base::Result<std::unique_ptr<TerminationWatcher>> WatchTermination(std::function<void()> onSignal) {
  {
    std::lock_guard lock(handlerMu);
    handlerCallback = std::move(onSignal);
  }
  eventsSeen = 0;
  if (!SetConsoleCtrlHandler(onConsoleEvent, TRUE)) {
    return base::Error::New("SetConsoleCtrlHandler: " + wsaText(static_cast<int>(GetLastError())));
  }
  return std::unique_ptr<TerminationWatcher>(std::make_unique<ConsoleWatcher>());
}

std::string AppDataDir() {
  base::Result<std::string> folder = discovery::UserConfigDir();
  return folder.ok() ? *folder : std::string();
}

std::string LogFilePath() {
  std::string baseDir = AppDataDir();
  return baseDir.empty() ? std::string() : baseDir + "\\Velto\\velto.log";
}

base::Result<std::FILE*> OpenLogFile() {
  const std::string path = LogFilePath();
  if (path.empty()) return base::Error::New("no application data folder");
  std::filesystem::path file(base::win32::ToWide(path));
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return base::Error::New("mkdir " + path + ": " + ec.message());
  std::FILE* out = _wfopen(file.c_str(), L"ab");
  if (!out) return base::Error::New("open " + path + ": " + lowerFirst(std::strerror(errno)));
  return out;
}

}  // namespace velto::app
