// Window mode as a user meets it: "velto -connect" opens a remote tab on a
// headless host from the launcher (with the saved PIN, or the one typed into
// it), an interrupt ends the program in order, a staged update with automatic
// updates off is installed only when the user says yes.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmd/velto/velto_window_fixture.h"
#include "internal/updater/release_signature.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using velto::app::testing::FreePort;
using velto::app::testing::kConnectedTitle;
using velto::app::testing::Keys;
using velto::app::testing::kLauncherTitle;
using velto::app::testing::ReadFile;
using velto::app::testing::VeltoWindowTest;
using velto::app::testing::WaitForWindow;
using velto::app::testing::XDoTool;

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
                            device.value("lastConnectedAt", int64_t{0}) > 0);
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
  // The release is signed with the development key, which a build with the
  // publisher's key (or none) does not trust.
  if (!VELTO_UPDATE_DEVELOPMENT_KEY) GTEST_SKIP() << "built with another publisher key";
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
      {"releaseNotes", "faster"},
      {"signature", *velto::updater::SignRelease(
                        ReadFile(VELTO_DEV_PUBLISHER_KEY), "linux-x86_64", "2.1.0",
                        Sha256Hex(release))}}.dump();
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
