// A release published in velto-server's release folder reaches an
// installation: a headless host checks and stages it, and the next start
// with a window installs it and restarts as the new program with the same
// arguments. A release without the publisher's signature goes nowhere.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/velto/velto_process.h"
#include "internal/testutil/http_test_server.h"
#include "internal/updater/release_signature.h"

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

// The signature of a release for this platform by the build tree's
// development key, which the program trusts.
std::string DevelopmentSignature(const std::string& version, const std::string& digest) {
  velto::base::Result<std::string> signature = velto::updater::SignRelease(
      ReadFile(VELTO_DEV_PUBLISHER_KEY), "linux-x86_64", version, digest);
  EXPECT_TRUE(signature.ok()) << signature.error().Message();
  return signature.ok() ? *signature : "";
}

bool WaitForFile(const fs::path& path) {
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

class VeltoUpdateTest : public velto::app::testing::DesktopSuite {
 protected:
  void SetUp() override {
    if (!HaveDesktop()) GTEST_SKIP() << "no X server for the host: " << SkipReason();
    // The releases are signed with the development key, which a build with
    // the publisher's key (or none) does not trust.
    if (!VELTO_UPDATE_DEVELOPMENT_KEY) GTEST_SKIP() << "built with another publisher key";
    home_ = fs::temp_directory_path() / ("velto-update-" + std::to_string(getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_ / "releases");
    fs::create_directories(home_ / "app");
    fs::create_directories(home_ / "out");
  }
  void TearDown() override { fs::remove_all(home_); }

  // Starts velto-server with the release folder and returns its signaling
  // address ("" when it did not start).
  std::string StartServer() {
    server_ = std::make_unique<VeltoProcess>(
        std::vector<std::string>{"-listen", "127.0.0.1:0", "-data", (home_ / "data").string(),
                                 "-releases", (home_ / "releases").string()},
        home_, "", std::vector<std::string>{}, VELTO_SERVER_BINARY);
    // The port in full, once something follows it.
    const std::regex listening(R"(listening on 127\.0\.0\.1:(\d+)\D)");
    std::smatch match;
    for (int i = 0; i < 200 && !std::regex_search(server_->output(), match, listening); ++i) {
      server_->WaitForOutput("\x01", 100ms);
    }
    EXPECT_FALSE(match.empty()) << server_->output();
    return match.empty() ? "" : "ws://127.0.0.1:" + match[1].str() + "/ws";
  }

  // The program as installed, under a name of its own that an update
  // replaces (renames never touch the build's file, so a link will do).
  fs::path Install() {
    const fs::path installed = home_ / "app" / "velto";
    std::error_code linkError;
    fs::create_hard_link(VELTO_BINARY, installed, linkError);
    if (linkError) fs::copy_file(VELTO_BINARY, installed);
    return installed;
  }

  fs::path home_;
  std::unique_ptr<VeltoProcess> server_;
};

TEST_F(VeltoUpdateTest, APublishedReleaseIsStagedAndInstalledAtTheNextWindowStart) {
  // The new release: a program that records how it was started.
  const fs::path ran = home_ / "out" / "ran";
  const std::string release = "#!/bin/sh\nprintf '%s\\0' \"$@\" >'" + ran.string() +
                              ".tmp' && mv '" + ran.string() + ".tmp' '" + ran.string() + "'\n";
  velto::testutil::HTTPTestServer mirror(
      [&](const velto::testutil::TestRequest&) { return velto::testutil::Reply(200, release); });
  std::ofstream(home_ / "releases" / "linux-x86_64.json")
      << R"({"version":"2.1.0","downloadUrl":")" << mirror.base() << R"(/velto-2.1.0","sha256":")"
      << Sha256Hex(release) << R"(","releaseNotes":"faster","signature":")"
      << DevelopmentSignature("2.1.0", Sha256Hex(release)) << R"("})";
  const std::string signal = StartServer();
  ASSERT_FALSE(signal.empty());

  // A headless host stages the release and leaves installing it to a start
  // with a window.
  const fs::path updates = home_ / "appdata" / "Velto" / "updates";
  {
    VeltoProcess host({"-headless", "-port", std::to_string(FreePort()), "-signal-server", signal},
                      home_, Display());
    ASSERT_TRUE(host.WaitForOutput("update 2.1.0 staged for next UI startup", 60s))
        << host.output();
    host.Signal(SIGINT);
    EXPECT_EQ(host.Wait(), 0) << host.output();
  }
  EXPECT_EQ(ReadFile(updates / "velto-2.1.0"), release);
  EXPECT_NE(ReadFile(updates / "pending.json").find(R"("version":"2.1.0")"), std::string::npos);

  // Headless starts never install, and without a signaling address there is
  // no check either.
  {
    VeltoProcess host({"-headless", "-port", std::to_string(FreePort()), "-signal-server", ""},
                      home_, Display());
    ASSERT_TRUE(host.WaitForOutput("HTTP signaling :")) << host.output();
    host.Signal(SIGINT);
    EXPECT_EQ(host.Wait(), 0) << host.output();
    EXPECT_EQ(host.output().find("update"), std::string::npos) << host.output();
  }
  EXPECT_TRUE(fs::exists(updates / "pending.json"));

  const fs::path installed = Install();
  const std::vector<std::string> args = {"-port", std::to_string(FreePort()), "-connect",
                                         "123 456 789"};
  VeltoProcess window(args, home_, Display(), {}, installed.string());
  EXPECT_EQ(window.Wait(60s), 0) << window.output();
  ASSERT_TRUE(WaitForFile(ran)) << ReadFile(home_ / "appdata" / "Velto" / "velto.log");
  std::vector<std::string> restartedWith;
  std::string recorded = ReadFile(ran);
  for (size_t start = 0, at; (at = recorded.find('\0', start)) != std::string::npos;
       start = at + 1) {
    restartedWith.push_back(recorded.substr(start, at - start));
  }
  EXPECT_EQ(restartedWith, args);
  EXPECT_EQ(ReadFile(installed), release);
  EXPECT_FALSE(fs::exists(updates / "pending.json"));
}

// What a hostile or mistaken server offers without the publisher's
// signature is never downloaded, and a record in the updates folder that the
// publisher did not sign is never installed, even with automatic updates on
// (the default).
TEST_F(VeltoUpdateTest, AnUnsignedReleaseIsNeitherStagedNorInstalled) {
  const std::string release = "#!/bin/sh\ntouch '" + (home_ / "out" / "ran").string() + "'\n";
  velto::testutil::HTTPTestServer mirror(
      [&](const velto::testutil::TestRequest&) { return velto::testutil::Reply(200, release); });
  std::ofstream(home_ / "releases" / "linux-x86_64.json")
      << R"({"version":"2.1.0","downloadUrl":")" << mirror.base() << R"(/velto-2.1.0","sha256":")"
      << Sha256Hex(release) << R"(","releaseNotes":"faster"})";
  const std::string signal = StartServer();
  ASSERT_FALSE(signal.empty());

  const fs::path updates = home_ / "appdata" / "Velto" / "updates";
  {
    VeltoProcess host({"-headless", "-port", std::to_string(FreePort()), "-signal-server", signal},
                      home_, Display());
    ASSERT_TRUE(host.WaitForOutput("update check: update signature verification failed", 60s))
        << host.output();
    host.Signal(SIGINT);
    EXPECT_EQ(host.Wait(), 0) << host.output();
  }
  EXPECT_TRUE(mirror.requests().empty());
  EXPECT_FALSE(fs::exists(updates / "velto-2.1.0"));
  EXPECT_FALSE(fs::exists(updates / "pending.json"));

  // The same release put into the updates folder with a record of its own.
  fs::create_directories(updates);
  fs::permissions(updates, fs::perms::owner_all);
  std::ofstream(updates / "velto-2.1.0", std::ios::binary) << release;
  fs::permissions(updates / "velto-2.1.0", fs::perms::owner_all);
  std::ofstream(updates / "pending.json")
      << R"({"version":"2.1.0","path":")" << (updates / "velto-2.1.0").string() << R"(","sha256":")"
      << Sha256Hex(release) << R"(","releaseNotes":"faster"})";
  const fs::path installed = Install();
  VeltoProcess window({"-port", std::to_string(FreePort()), "-signal-server", ""}, home_, Display(),
                      {}, installed.string());
  const fs::path log = home_ / "appdata" / "Velto" / "velto.log";
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (ReadFile(log).find("HTTP signaling :") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  const std::string text = ReadFile(log);
  EXPECT_NE(text.find("pending update not applied: update signature verification failed"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("HTTP signaling :"), std::string::npos) << text;
  window.Signal(SIGINT);
  EXPECT_EQ(window.Wait(60s), 0) << ReadFile(log);
  EXPECT_FALSE(fs::exists(home_ / "out" / "ran"));
  EXPECT_TRUE(fs::exists(updates / "pending.json"));
  std::error_code ec;
  EXPECT_TRUE(fs::equivalent(installed, VELTO_BINARY, ec) ||
              ReadFile(installed) == ReadFile(VELTO_BINARY));
}

}  // namespace
