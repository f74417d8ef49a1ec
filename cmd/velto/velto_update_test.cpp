// A release published in velto-server's release folder reaches an
// installation: a headless host checks and stages it, and the next start
// with a window installs it and restarts as the new program with the same
// arguments.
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
    // A build that trusts a publisher key stages only releases signed with
    // it, which this test cannot make.
    if (!std::string(VELTO_UPDATE_PUBLIC_KEY).empty()) GTEST_SKIP() << "built with a publisher key";
    home_ = fs::temp_directory_path() / ("velto-update-" + std::to_string(getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_ / "releases");
    fs::create_directories(home_ / "app");
    fs::create_directories(home_ / "out");
  }
  void TearDown() override { fs::remove_all(home_); }

  fs::path home_;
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
      << Sha256Hex(release) << R"(","releaseNotes":"faster"})";

  VeltoProcess server({"-listen", "127.0.0.1:0", "-data", (home_ / "data").string(), "-releases",
                       (home_ / "releases").string()},
                      home_, "", {}, VELTO_SERVER_BINARY);
  // The port in full, once something follows it.
  const std::regex listening(R"(listening on 127\.0\.0\.1:(\d+)\D)");
  std::smatch match;
  for (int i = 0; i < 200 && !std::regex_search(server.output(), match, listening); ++i) {
    server.WaitForOutput("\x01", 100ms);
  }
  ASSERT_FALSE(match.empty()) << server.output();
  const std::string signal = "ws://127.0.0.1:" + match[1].str() + "/ws";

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

  // The program as installed, under a name of its own that the update
  // replaces (renames never touch the build's file, so a link will do).
  const fs::path installed = home_ / "app" / "velto";
  std::error_code linkError;
  fs::create_hard_link(VELTO_BINARY, installed, linkError);
  if (linkError) fs::copy_file(VELTO_BINARY, installed);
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

}  // namespace
