// Window mode as a user meets it: "velto -connect" opens a remote tab on a
// headless host from the launcher (with the saved PIN, or the one typed into
// it), an interrupt ends the program in order, a staged update with automatic
// updates off is installed only when the user says yes.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <chrono>
#include <cstdio>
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

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using velto::app::testing::FreePort;
using velto::app::testing::VeltoProcess;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs xdotool on display; its standard output, or nothing when it failed.
std::optional<std::string> XDoTool(const std::string& display, const std::string& args) {
  const std::string command =
      "LANG=C.UTF-8 DISPLAY=" + display + " xdotool " + args + " 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return std::nullopt;
  std::string out;
  char buf[256];
  while (size_t got = fread(buf, 1, sizeof buf, pipe.get())) out.append(buf, got);
  if (pclose(pipe.release()) != 0) return std::nullopt;
  return out;
}

// The first shown window whose title matches pattern (a regular expression),
// waited for with the patience a loaded machine needs; "" when none came.
std::string WaitForWindow(const std::string& display, const std::string& pattern,
                          std::chrono::seconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::optional<std::string> found =
        XDoTool(display, "search --onlyvisible --name '" + pattern + "'");
    if (found && !found->empty()) return found->substr(0, found->find('\n'));
    std::this_thread::sleep_for(100ms);
  }
  return "";
}

// Focuses a window (no window manager runs) and presses keys in it.
bool Keys(const std::string& display, const std::string& window, const std::string& keys) {
  return XDoTool(display, "windowfocus --sync " + window) &&
         XDoTool(display, "key --delay 50 " + keys);
}

std::string Sha256Hex(const std::string& data) {
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), sum);
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : sum) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Hosts run on the suite's X server; the program in window mode gets a
// screen of its own.
class VeltoWindowTest : public velto::app::testing::DesktopSuite {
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
  // on a desktop (window titles are then matched as typed).
  std::unique_ptr<VeltoProcess> StartWindowMode(const std::vector<std::string>& args,
                                                const std::string& binary = VELTO_BINARY) {
    return std::make_unique<VeltoProcess>(args, home_, WindowDisplay(),
                                          std::vector<std::string>{"LANG=C.UTF-8"}, binary);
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

TEST_F(VeltoWindowTest, ConnectOpensARemoteTabWithTheSavedPINAndClosingItLeavesTheLauncher) {
  const std::string pin = StartHost();
  WriteConfig({{"savedTargetPINs", {{Target(), pin}}}});
  auto velto = StartWindowMode({"-port", std::to_string(FreePort()), "-connect", Target()});
  const std::string window = WaitForWindow(WindowDisplay(), kConnectedTitle);
  ASSERT_FALSE(window.empty()) << Log();
  EXPECT_TRUE(velto->Running()) << "the host services and the window run together";
  // The toolbar's "断开" closes the only tab, and with it the window; the
  // launcher stays, and the connection is in its recent list.
  ASSERT_TRUE(XDoTool(WindowDisplay(), "mousemove --window " + window + " 553 50 click 1"));
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!WaitForWindow(WindowDisplay(), kConnectedTitle, 1s).empty() &&
         std::chrono::steady_clock::now() < deadline) {
  }
  EXPECT_TRUE(WaitForWindow(WindowDisplay(), kConnectedTitle, 1s).empty());
  EXPECT_FALSE(WaitForWindow(WindowDisplay(), kLauncherTitle).empty());
  EXPECT_TRUE(velto->Running());
  const nlohmann::json config = nlohmann::json::parse(ReadFile(Folder() / "config.json"));
  bool recorded = false;
  for (const nlohmann::json& device : config["devices"]) {
    recorded = recorded || (device.value("address", "") == "http://" + Target() &&
                            device.value("lastConnectedAt", 0) > 0);
  }
  EXPECT_TRUE(recorded) << config.dump();
  velto->Signal(SIGINT);
  EXPECT_EQ(velto->Wait(60s), 0) << Log();
  EXPECT_NE(Log().find("HTTP signaling :"), std::string::npos) << Log();
  EXPECT_EQ(Log().find(pin), std::string::npos) << "the PIN reached the log";
}

TEST_F(VeltoWindowTest, ARefusedSavedPINIsForgottenAndTheRightOneTypedIntoTheLauncherConnects) {
  const std::string pin = StartHost();
  const std::string wrong = pin == "000000" ? "111111" : "000000";
  // Saved under the address as the launcher writes it.
  const std::string key = "http://" + Target();
  WriteConfig({{"savedTargetPINs", {{key, wrong}}}});
  auto velto = StartWindowMode({"-port", std::to_string(FreePort()), "-connect", Target()});
  const std::string launcher = WaitForWindow(WindowDisplay(), kLauncherTitle);
  ASSERT_FALSE(launcher.empty()) << Log();
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  auto forgotten = [&] {
    const std::string text = ReadFile(Folder() / "config.json");
    if (text.empty()) return false;
    const nlohmann::json config = nlohmann::json::parse(text, nullptr, false);
    return !config.is_discarded() &&
           !(config.contains("savedTargetPINs") && config["savedTargetPINs"].contains(key));
  };
  while (!forgotten() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(forgotten()) << ReadFile(Folder() / "config.json");
  EXPECT_TRUE(velto->Running()) << "a failed connection leaves the launcher open";

  // The PIN box (layout 296, 178 at 96 DPI) takes the right PIN; Enter
  // connects.
  ASSERT_TRUE(XDoTool(WindowDisplay(), "mousemove --window " + launcher + " 400 190 click 1"));
  ASSERT_TRUE(XDoTool(WindowDisplay(), "type --delay 30 " + pin));
  ASSERT_TRUE(Keys(WindowDisplay(), launcher, "Return"));
  ASSERT_FALSE(WaitForWindow(WindowDisplay(), kConnectedTitle).empty()) << Log();
  velto->Signal(SIGINT);
  EXPECT_EQ(velto->Wait(60s), 0) << Log();
}

TEST_F(VeltoWindowTest, AStagedUpdateIsInstalledOnlyWhenTheUserSaysYes) {
  // A build that trusts a publisher key applies only releases signed with
  // it, which this test cannot make.
  if (!std::string(VELTO_UPDATE_PUBLIC_KEY).empty()) GTEST_SKIP() << "built with a publisher key";
  const fs::path ran = home_ / "ran";
  const std::string release = "#!/bin/sh\nprintf '%s\\0' \"$@\" >'" + ran.string() +
                              ".tmp' && mv '" + ran.string() + ".tmp' '" + ran.string() + "'\n";
  const fs::path updates = Folder() / "updates";
  fs::create_directories(updates);
  fs::permissions(updates, fs::perms::owner_all);
  std::ofstream(updates / "velto-2.1.0", std::ios::binary) << release;
  fs::permissions(updates / "velto-2.1.0", fs::perms::owner_all);
  std::ofstream(updates / "pending.json") << nlohmann::json{
      {"version", "2.1.0"},
      {"path", (updates / "velto-2.1.0").string()},
      {"sha256", Sha256Hex(release)},
      {"releaseNotes", "faster"}}.dump();
  WriteConfig({{"autoUpdate", false}});

  // The program as installed, under a name of its own that the update
  // replaces (renames never touch the build's file, so a link will do).
  const fs::path installed = home_ / "velto";
  std::error_code linkError;
  fs::create_hard_link(VELTO_BINARY, installed, linkError);
  if (linkError) fs::copy_file(VELTO_BINARY, installed);

  // "No": the program starts as usual and the release stays staged.
  const std::vector<std::string> args = {"-port", std::to_string(FreePort())};
  {
    auto velto = StartWindowMode(args, installed.string());
    const std::string dialog = WaitForWindow(WindowDisplay(), "^Velto 更新$");
    ASSERT_FALSE(dialog.empty()) << Log();
    ASSERT_TRUE(Keys(WindowDisplay(), dialog, "Escape"));
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (Log().find("HTTP signaling :") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_NE(Log().find("HTTP signaling :"), std::string::npos) << Log();
    velto->Signal(SIGINT);
    EXPECT_EQ(velto->Wait(60s), 0) << Log();
  }
  EXPECT_TRUE(fs::exists(updates / "pending.json"));
  EXPECT_FALSE(fs::exists(ran));

  // "Yes": the program ends and the new release starts with its arguments.
  auto velto = StartWindowMode(args, installed.string());
  const std::string dialog = WaitForWindow(WindowDisplay(), "^Velto 更新$");
  ASSERT_FALSE(dialog.empty()) << Log();
  ASSERT_TRUE(Keys(WindowDisplay(), dialog, "Return"));
  EXPECT_EQ(velto->Wait(60s), 0) << Log();
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!fs::exists(ran) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  std::vector<std::string> restartedWith;
  const std::string recorded = ReadFile(ran);
  for (size_t start = 0, at; (at = recorded.find('\0', start)) != std::string::npos;
       start = at + 1) {
    restartedWith.push_back(recorded.substr(start, at - start));
  }
  EXPECT_EQ(restartedWith, args);
  EXPECT_EQ(ReadFile(installed), release);
}

}  // namespace
