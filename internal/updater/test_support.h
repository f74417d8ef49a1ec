// Test support for the updater: a temporary folder, a loopback server that
// answers with raw bytes (lengths that lie, bodies cut short), a one-shot
// HTTPS server, and fake programs that record how they were started.
#pragma once

#include <openssl/ssl.h>
#ifndef _WIN32
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/testutil/env.h"
#include "internal/testutil/loopback_listener.h"
#include "internal/testutil/socket.h"
#include "internal/updater/release_signature.h"
#include "internal/updater/updater.h"

#ifndef _WIN32
extern char** environ;
#endif

namespace velto::updater::testing {

namespace fs = std::filesystem;

class TempFolder {
 public:
  TempFolder() : path_(testutil::MakeTempDir("velto-updater-")) {}
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The names in folder ("" when it does not exist).
inline std::set<std::string> Names(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Waits up to limit for path to exist.
inline bool WaitForFile(const fs::path& path,
                        std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

#ifdef VELTO_DEV_PUBLISHER_KEY
// The private key (PEM) of the build tree's development publisher key: tests
// sign their releases with it.
inline std::string DevelopmentKeyPEM() {
  std::string path = VELTO_DEV_PUBLISHER_KEY;
#ifdef _WIN32
  // The Windows tests run under Wine, whose drive Z: is the Linux file
  // system the build folder is on.
  if (!path.empty() && path[0] == '/') path = "Z:" + path;
#endif
  return ReadFile(path);
}

// The development key's signature of a release ("" when it cannot sign).
inline std::string DevelopmentSignature(const std::string& platform, const std::string& version,
                                        const std::string& sha256) {
  base::Result<std::string> signature = SignRelease(DevelopmentKeyPEM(), platform, version, sha256);
  return signature.ok() ? *signature : std::string();
}

// The build's own settings. A build that trusts another key (or none) is
// given the development key as a development build has it, so the tests
// sign as in every build.
inline Settings DevelopmentSettings() {
  Settings settings = DefaultSettings();
  if (!VELTO_UPDATE_DEVELOPMENT_KEY) {
    base::Result<std::string> key = PublicKeyOf(DevelopmentKeyPEM());
    settings.publicKey = key.ok() ? *key : std::string();
    settings.allowPlainHTTP = true;
  }
  return settings;
}
#endif

#ifndef _WIN32
// The fake programs are shell scripts and the process is /bin/sleep: they
// serve the tests of the POSIX hand-over only.

// A process that ends after a while, reaped at once so that its ID stops
// naming a process.
class Process {
 public:
  explicit Process(const std::string& seconds) {
    std::string sleep = "/bin/sleep";
    std::vector<char*> argv = {sleep.data(), const_cast<char*>(seconds.c_str()), nullptr};
    if (posix_spawn(&pid_, sleep.c_str(), nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    if (pid_ > 0) {
      reaper_ = std::thread([this] {
        // Waits without reaping, so the ID cannot name another process
        // before the kill below knows it has ended.
        siginfo_t info{};
        waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
        std::lock_guard lock(mu_);
        ended_ = true;
        waitpid(pid_, nullptr, 0);
      });
    }
  }
  ~Process() {
    {
      std::lock_guard lock(mu_);
      if (pid_ > 0 && !ended_) kill(pid_, SIGKILL);
    }
    if (reaper_.joinable()) reaper_.join();
  }
  int pid() const { return static_cast<int>(pid_); }

 private:
  pid_t pid_ = -1;
  std::mutex mu_;
  bool ended_ = false;
  std::thread reaper_;
};

// A shell script at path that records its arguments (NUL-separated) in
// "<out>/ran-<name>" and its working folder in "<out>/cwd-<name>".
inline void WriteFakeProgram(const fs::path& path, const std::string& name, const fs::path& out) {
  const std::string ran = (out / ("ran-" + name)).string();
  const std::string cwd = (out / ("cwd-" + name)).string();
  WriteFile(path,
            "#!/bin/sh\n"
            "pwd >'" +
                cwd +
                "'\n"
                "cut -d' ' -f6 /proc/$$/stat >'" +
                cwd +
                ".sid'\n"
                "printf '%s\\0' \"$@\" >'" +
                ran + ".tmp' && mv '" + ran + ".tmp' '" + ran + "'\n");
  ::chmod(path.c_str(), 0700);
}

// The arguments a fake program recorded.
inline std::vector<std::string> RecordedArguments(const fs::path& file) {
  std::vector<std::string> arguments;
  std::string text = ReadFile(file);
  size_t start = 0;
  for (size_t at; (at = text.find('\0', start)) != std::string::npos; start = at + 1) {
    arguments.push_back(text.substr(start, at - start));
  }
  return arguments;
}
#endif

// Answers each connection with the bytes respond gives for the request's
// target, then closes it.
class RawServer {
 public:
  explicit RawServer(std::function<std::string(const std::string&)> respond)
      : respond_(std::move(respond)) {
    listener_ = testutil::ListenOnLoopback(16);
    thread_ = std::thread([this] { run(); });
  }
  ~RawServer() {
    stopping_ = true;
    testutil::WakeAccept(listener_);
    thread_.join();
    testutil::CloseSocket(listener_.fd);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(listener_.port); }

 private:
  void run() {
    while (!stopping_) {
      testutil::SocketHandle client = testutil::AcceptConnection(listener_.fd);
      if (client == testutil::kNoSocket) continue;
      if (stopping_) {
        testutil::CloseSocket(client);
        return;
      }
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        long n = testutil::ReceiveSome(client, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      size_t sp1 = request.find(' '), sp2 = request.find(' ', sp1 + 1);
      std::string out =
          respond_(sp1 == std::string::npos ? "" : request.substr(sp1 + 1, sp2 - sp1 - 1));
      testutil::SendSome(client, out.data(), out.size());
      testutil::ShutdownSocket(client);
      testutil::CloseSocket(client);
    }
  }

  std::function<std::string(const std::string&)> respond_;
  testutil::LoopbackListener listener_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Serves one HTTPS connection with the certificate and key files given,
// answering it with response.
class OneShotTLSServer {
 public:
  OneShotTLSServer(const fs::path& certificate, const fs::path& key, std::string response) {
    listener_ = testutil::ListenOnLoopback(4);
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(ctx_, certificate.string().c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx_, key.string().c_str(), SSL_FILETYPE_PEM);
    thread_ = std::thread([this, response = std::move(response)] {
      testutil::SocketHandle client = testutil::AcceptConnection(listener_.fd);
      if (client == testutil::kNoSocket) return;
      if (stopping_) {
        testutil::CloseSocket(client);
        return;
      }
      testutil::SetSocketTimeouts(client, 10);
      SSL* ssl = SSL_new(ctx_);
      // OpenSSL takes the socket as an int on every platform; Windows'
      // socket handles fit in one.
      SSL_set_fd(ssl, static_cast<int>(client));
      if (SSL_accept(ssl) == 1) {
        std::string request;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
          int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          request.append(buf, static_cast<size_t>(n));
        }
        SSL_write(ssl, response.data(), static_cast<int>(response.size()));
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      testutil::CloseSocket(client);
    });
  }
  ~OneShotTLSServer() {
    stopping_ = true;
    testutil::WakeAccept(listener_);
    thread_.join();
    testutil::CloseSocket(listener_.fd);
    SSL_CTX_free(ctx_);
  }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(listener_.port); }

 private:
  testutil::LoopbackListener listener_;
  std::atomic<bool> stopping_{false};
  SSL_CTX* ctx_ = nullptr;
  std::thread thread_;
};

}  // namespace velto::updater::testing
