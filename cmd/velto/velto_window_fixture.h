// Test support for window mode: "velto -connect" on an X server of its own
// against a headless host on the suite's, driven with xdotool.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmd/velto/velto_process.h"
#include "internal/base/context.h"
#include "internal/net/http/transfer.h"
#include "internal/testutil/xdotool.h"
#include "internal/testutil/xvfb.h"

namespace velto::app::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::Keys;
using testutil::WaitForWindow;
using testutil::XDoTool;

inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Hosts run on the suite's X server; the program in window mode gets a
// screen of its own.
class VeltoWindowTest : public DesktopSuite {
 protected:
  void SetUp() override {
    if (!HaveDesktop()) GTEST_SKIP() << "no X server for the host: " << SkipReason();
    if (std::system("command -v xdotool >/dev/null") != 0) GTEST_SKIP() << "no xdotool";
    std::string why;
    screen_ = velto::testutil::XvfbServer::Start(1280, 800, {}, &why);
    if (!screen_) GTEST_SKIP() << "no X server for the window: " << why;
    hostHome_ = fs::temp_directory_path() / ("velto-window-host-" + std::to_string(getpid()));
    home_ = fs::temp_directory_path() / ("velto-window-" + std::to_string(getpid()));
    fs::remove_all(hostHome_);
    fs::remove_all(home_);
    fs::create_directories(hostHome_);
    fs::create_directories(Folder());
  }
  void TearDown() override {
    fs::remove_all(home_);
    fs::remove_all(hostHome_);
  }

  fs::path Folder() const { return home_ / "appdata" / "Velto"; }
  std::string Log() const { return ReadFile(Folder() / "velto.log"); }
  const std::string& WindowDisplay() const { return screen_->display(); }

  // The configuration the window-mode program starts with: no rendezvous
  // server, plus extra.
  void WriteConfig(const nlohmann::json& extra) {
    nlohmann::json config = {{"deviceId", "111222333"}, {"signalServer", ""}};
    config.update(extra);
    std::ofstream(Folder() / "config.json") << config.dump();
  }

  // Starts a headless host and returns its PIN; the host runs until the
  // test ends.
  std::string StartHost() {
    hostPort_ = FreePort();
    host_ = std::make_unique<VeltoProcess>(
        std::vector<std::string>{"-headless", "-port", std::to_string(hostPort_),
                                 "-signal-server="},
        hostHome_, Display());
    EXPECT_TRUE(host_->WaitForOutput("HTTP signaling :" + std::to_string(hostPort_) + "\n"))
        << host_->output();
    velto::net::http::Request state;
    state.url = "http://127.0.0.1:" + std::to_string(hostPort_) + "/api/local/state";
    state.maxBody = 1 << 20;
    auto answer = velto::net::http::Transfer(velto::base::Context(), state);
    if (!answer.ok() || answer->status != 200) {
      ADD_FAILURE() << "no state from the host";
      return "";
    }
    return nlohmann::json::parse(answer->body)["pin"];
  }
  // The program in window mode on the window's screen, in a UTF-8 locale as
  // on a desktop (window titles are then matched as typed), with more
  // environment variables ("NAME=value").
  std::unique_ptr<VeltoProcess> StartWindowMode(const std::vector<std::string>& args,
                                                const std::string& binary = VELTO_BINARY,
                                                const std::vector<std::string>& env = {}) {
    std::vector<std::string> all = {"LANG=C.UTF-8"};
    all.insert(all.end(), env.begin(), env.end());
    return std::make_unique<VeltoProcess>(args, home_, WindowDisplay(), all, binary);
  }
  std::string Target() const { return "127.0.0.1:" + std::to_string(hostPort_); }

  std::unique_ptr<velto::testutil::XvfbServer> screen_;
  fs::path hostHome_;
  fs::path home_;
  int hostPort_ = 0;
  std::unique_ptr<VeltoProcess> host_;
};

// The remote window's title once the host's hello and a telemetry sample
// have arrived: its device ID comes from the host.
constexpr const char* kConnectedTitle = "^Velto · [0-9]{9} · ";
constexpr const char* kLauncherTitle = "^Velto 2\\.0$";

}  // namespace velto::app::testing
