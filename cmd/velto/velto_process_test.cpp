// The program as a user runs it: command lines, exit statuses, the first
// start with an empty configuration folder and an orderly Ctrl+C.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmd/velto/velto_process.h"
#include "internal/base/context.h"
#include "internal/discovery/lan/lan_discovery.h"
#include "internal/net/http/transfer.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using velto::app::testing::FreePort;
using velto::app::testing::VeltoProcess;

// Starts the real binary in a private home folder for each test and judges it from outside: exit
// status, captured output, files written, and its replies to HTTP and LAN discovery. VeltoProcess
// turns home_ into HOME, the working directory and the parent of APPDATA, so the configuration and
// log end up below it. A typical test waits for the listening line, reads the configuration or
// sends requests, then signals the program and waits for its exit status. Starts within one test
// share home_, so a later run sees what an earlier one saved.
class VeltoProcessTest : public velto::app::testing::DesktopSuite {
 protected:
  // GTEST_SKIP returns from here at once, leaving home_ empty. TearDown still runs then, and
  // remove_all finds nothing to remove.
  void SetUp() override {
    if (!HaveDesktop()) GTEST_SKIP() << "no X server for the host: " << SkipReason();
    // The process ID keeps test binaries running at the same time apart, the test name keeps tests
    // within one binary apart.
    home_ = fs::temp_directory_path() /
            ("velto-process-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A killed run may have left a folder under a reused process ID. Its configuration would
    // defeat the tests that expect a first start.
    fs::remove_all(home_);
    fs::create_directories(home_);
  }
  void TearDown() override { fs::remove_all(home_); }

  fs::path ConfigPath() const { return home_ / "appdata" / "Velto" / "config.json"; }

  // A missing file reads as empty text, on which parse throws, so call this only once the program
  // has written its configuration.
  nlohmann::ordered_json ReadConfig() const {
    std::ifstream in(ConfigPath());
    std::stringstream text;
    text << in.rdbuf();
    return nlohmann::ordered_json::parse(text.str());
  }

  fs::path home_;
};

TEST_F(VeltoProcessTest, PortOutsideRangeEndsWithStatusOneBeforeAnyFile) {
  // The values just outside both ends of 1 to 65535, and a negative one, which must be taken as
  // the value of -port and not as another flag.
  for (std::string port : {"0", "65536", "-1"}) {
    VeltoProcess velto({"-headless", "-port", port}, home_, Display());
    EXPECT_EQ(velto.Wait(), 1) << port;
    EXPECT_TRUE(std::regex_search(
        velto.output(),
        std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} port must be between 1 and 65535\n$)")))
        << velto.output();
    EXPECT_FALSE(fs::exists(home_ / "appdata")) << "nothing may be written";
  }
}

TEST_F(VeltoProcessTest, MalformedCommandLinePrintsUsageWithStatusTwo) {
  VeltoProcess bad({"-bogus"}, home_, Display());
  EXPECT_EQ(bad.Wait(), 2);
  // The usage text has to follow the error line directly. Only standard error is captured, so both
  // must arrive there.
  EXPECT_NE(bad.output().find("flag provided but not defined: -bogus\nUsage of"), std::string::npos)
      << bad.output();
  EXPECT_NE(bad.output().find("HTTP signaling port (default 19384)"), std::string::npos);

  VeltoProcess help({"--help"}, home_, Display());
  EXPECT_EQ(help.Wait(), 0);
  // rfind with position 0 is a starts-with test: asking for help prints no error line first.
  EXPECT_EQ(help.output().rfind("Usage of", 0), 0u) << help.output();
}

TEST_F(VeltoProcessTest, FirstHeadlessStartWritesDefaultsAndCtrlCEndsWithZero) {
  const int port = FreePort();
  VeltoProcess velto({"-headless", "-port", std::to_string(port)}, home_, Display());
  // A read from the pipe can end in the middle of a line. Waiting for the newline too ensures that
  // the whole line is there for the search below.
  ASSERT_TRUE(velto.WaitForOutput("HTTP signaling :" + std::to_string(port) + "\n"))
      << velto.output();
  EXPECT_TRUE(std::regex_search(velto.output(),
                                std::regex(R"(Velto 2\.0\.1 — device \d{9}, HTTP signaling :\d+)")))
      << velto.output();

  // The program is still running, so this also requires the defaults to be on disk by the time the
  // listening line is logged.
  nlohmann::ordered_json config = ReadConfig();
  ASSERT_TRUE(config["deviceId"].is_string());
  EXPECT_TRUE(std::regex_match(config["deviceId"].get<std::string>(), std::regex(R"(\d{9})")));
  EXPECT_NE(velto.output().find(config["deviceId"].get<std::string>()), std::string::npos);
  EXPECT_TRUE(std::regex_match(config["signalServer"].get<std::string>(),
                               std::regex(R"(wss://[^/]+:19386/ws)")));
  EXPECT_EQ(config["accessPolicy"], "allow_any");
  EXPECT_EQ(config["authMode"], "temp_only");
  EXPECT_EQ(config["theme"], "dark");
  EXPECT_EQ(config["saveHistoryPIN"], true);
  EXPECT_EQ(config["autoUpdate"], true);
  EXPECT_EQ(config["onlineNotify"], true);
  ASSERT_EQ(config["groups"].size(), 1u);
  EXPECT_EQ(config["groups"][0]["id"], "my-devices");
  EXPECT_EQ(config["groups"][0]["name"], "我的设备");
  // The mask keeps the nine read, write and execute bits. What remains must be 0600, closed to
  // group and others.
  EXPECT_EQ(fs::status(ConfigPath()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  velto.Signal(SIGINT);
  // The first run must be gone before the next start, which uses the same port and configuration
  // file.
  EXPECT_EQ(velto.Wait(), 0) << velto.output();

  // A second start keeps the device ID.
  VeltoProcess again({"-headless", "-port", std::to_string(port)}, home_, Display());
  ASSERT_TRUE(again.WaitForOutput("device " + config["deviceId"].get<std::string>()))
      << again.output();
  // The other usual way to stop a program, also expected to end with status zero.
  again.Signal(SIGTERM);
  EXPECT_EQ(again.Wait(), 0);
}

TEST_F(VeltoProcessTest, HeadlessHostAnswersLANDiscovery) {
  const int port = FreePort();
  VeltoProcess velto({"-headless", "-port", std::to_string(port)}, home_, Display());
  ASSERT_TRUE(velto.WaitForOutput("HTTP signaling :" + std::to_string(port) + "\n"))
      << velto.output();
  const std::string deviceId = ReadConfig()["deviceId"].get<std::string>();

  velto::discovery::LANProbeTargets loopback;
  loopback.addresses = {"127.0.0.1"};
  auto host = velto::discovery::FindLANHost(velto::base::Context(), deviceId,
                                            std::chrono::milliseconds(5000), loopback);
  ASSERT_TRUE(host.has_value()) << velto.output();
  // The search was given only the device ID and an address, so the HTTP port must come from the
  // host's reply.
  EXPECT_EQ(host->port, port);
  // The suite's X server offers a single screen.
  EXPECT_EQ(host->monitors, 1);
  EXPECT_EQ(host->version, "2.0.1");
  EXPECT_EQ(host->address, "127.0.0.1");

  velto.Signal(SIGINT);
  EXPECT_EQ(velto.Wait(), 0) << velto.output();
}

// Without a desktop window nobody can be asked, so a policy that wants the
// local user's consent refuses every HTTP offer, even with the right PIN.
// The PIN itself is served to local pages only and never logged.
TEST_F(VeltoProcessTest, HeadlessHostRefusesOffersThatNeedConsent) {
  fs::create_directories(ConfigPath().parent_path());
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the program starts. All settings but these two are left out.
  std::ofstream(ConfigPath())
      << R"({"deviceId": "123456789", "accessPolicy": "manual_confirm_non_same"})";
  const int port = FreePort();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  VeltoProcess velto({"-headless", "-port", std::to_string(port)}, home_, Display());
  ASSERT_TRUE(velto.WaitForOutput("HTTP signaling :" + std::to_string(port) + "\n"))
      << velto.output();

  velto::net::http::Request state;
  state.url = base + "/api/local/state";
  state.maxBody = 1 << 20;
  auto stateAnswer = velto::net::http::Transfer(velto::base::Context(), state);
  ASSERT_TRUE(stateAnswer.ok()) << stateAnswer.error().Message();
  ASSERT_EQ(stateAnswer->status, 200) << stateAnswer->body;
  const std::string pin = nlohmann::json::parse(stateAnswer->body)["pin"];
  ASSERT_EQ(pin.size(), 6u);

  velto::net::http::Request offer;
  offer.method = "POST";
  offer.url = base + "/api/signal/offer";
  offer.headers = {{"Content-Type", "application/json"}};
  offer.body = nlohmann::json{{"pin", pin}, {"sdp", "v=0"}}.dump();
  offer.maxBody = 1 << 20;
  auto refused = velto::net::http::Transfer(velto::base::Context(), offer);
  ASSERT_TRUE(refused.ok()) << refused.error().Message();
  // A wrong PIN is answered with 403 as well, so only the error text below shows that the policy
  // refused the offer.
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(nlohmann::json::parse(refused->body)["error"], "被控端拒绝了本次连接");

  velto.Signal(SIGINT);
  EXPECT_EQ(velto.Wait(), 0) << velto.output();
  // Checked after Wait, which also collects the output written during shutdown.
  EXPECT_EQ(velto.output().find(pin), std::string::npos) << "the PIN reached the log";
}

TEST_F(VeltoProcessTest, PortInUseEndsWithListenError) {
  // Port 0 lets the kernel choose, and getsockname below tells which port it was. The socket stays
  // open until the program has ended, otherwise the port would be free again.
  const int fd = velto::app::testing::ListenEverywhere(0);
  ASSERT_GE(fd, 0);
  sockaddr_in6 addr{};
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string port = std::to_string(ntohs(addr.sin6_port));

  VeltoProcess velto({"-headless", "-port", port}, home_, Display());
  EXPECT_EQ(velto.Wait(), 1);
  EXPECT_NE(velto.output().find("listen for signaling: listen tcp :" + port +
                                ": bind: address already in use"),
            std::string::npos)
      << velto.output();
  close(fd);
}

TEST_F(VeltoProcessTest, SignalServerOverrideIsValidatedAndSaved) {
  const std::string port = std::to_string(FreePort());
  // The three runs share one port and one configuration file, so each is waited for before the
  // next begins.
  VeltoProcess bad({"-headless", "-port", port, "-signal-server", "http://h/ws"}, home_, Display());
  EXPECT_EQ(bad.Wait(), 1);
  EXPECT_NE(bad.output().find(
                "signalServer must be a ws:// or wss:// URL without credentials or fragment"),
            std::string::npos)
      << bad.output();

  VeltoProcess cleared({"-headless", "-port", port, "-signal-server="}, home_, Display());
  ASSERT_TRUE(cleared.WaitForOutput("HTTP signaling")) << cleared.output();
  cleared.Signal(SIGINT);
  EXPECT_EQ(cleared.Wait(), 0);
  EXPECT_EQ(ReadConfig()["signalServer"], "");

  // Leaving the option out keeps the saved value.
  VeltoProcess kept({"-headless", "-port", port}, home_, Display());
  ASSERT_TRUE(kept.WaitForOutput("HTTP signaling")) << kept.output();
  kept.Signal(SIGINT);
  EXPECT_EQ(kept.Wait(), 0);
  EXPECT_EQ(ReadConfig()["signalServer"], "");
}

TEST_F(VeltoProcessTest, UnreadableConfigEndsWithLoadError) {
  fs::create_directories(ConfigPath().parent_path());
  // Valid JSON with eight digits, one too few, so the field check has to refuse it and not the
  // parser.
  std::ofstream(ConfigPath()) << "{\"deviceId\": \"12345678\"}";
  VeltoProcess velto({"-headless", "-port", std::to_string(FreePort())}, home_, Display());
  EXPECT_EQ(velto.Wait(), 1);
  EXPECT_NE(velto.output().find("load config: config deviceId must contain nine digits"),
            std::string::npos)
      << velto.output();
}

TEST_F(VeltoProcessTest, WithoutADesktopToCaptureStartFails) {
  // With an empty display VeltoProcess leaves DISPLAY out of the environment altogether, and
  // nothing is inherited from the test's own.
  VeltoProcess velto({"-headless", "-port", std::to_string(FreePort())}, home_, "");
  EXPECT_EQ(velto.Wait(), 1);
  EXPECT_NE(velto.output().find("initialize desktop capture: "), std::string::npos)
      << velto.output();
}

TEST_F(VeltoProcessTest, WithoutADisplayWindowModeEndsWithAClearErrorBeforeAnyFile) {
  VeltoProcess velto({"-port", std::to_string(FreePort())}, home_, "");
  EXPECT_EQ(velto.Wait(), 1);
  // No log file exists at this point, so the error has to reach standard error.
  EXPECT_NE(velto.output().find("no X display for the window"), std::string::npos)
      << velto.output();
  EXPECT_FALSE(fs::exists(home_ / "appdata")) << "no log file, no configuration";
}

TEST_F(VeltoProcessTest, WindowModeLogsToTheLogFileIncludingTheFinalError) {
  const fs::path log = home_ / "appdata" / "Velto" / "velto.log";
  const int port = FreePort();
  VeltoProcess velto({"-port", std::to_string(port)}, home_, Display());
  auto deadline = std::chrono::steady_clock::now() + 20s;
  // WaitForOutput is no help here because window mode keeps standard error silent. The file is
  // opened afresh on each call, and reads as empty until the program creates it.
  auto logText = [&] {
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  // Running out of time only ends the loop; the expectation after it reports the failure.
  while (logText().find("HTTP signaling :") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(logText().find("HTTP signaling :" + std::to_string(port)), std::string::npos);
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  velto.Signal(SIGINT);
  EXPECT_EQ(velto.Wait(), 0);
  EXPECT_EQ(velto.output(), "") << "nothing goes to standard error in window mode";

  // A start that fails writes its final error line into the same file.
  std::ofstream(ConfigPath()) << "not json";
  VeltoProcess failing({"-port", std::to_string(port)}, home_, Display());
  EXPECT_EQ(failing.Wait(), 1);
  // The first run loaded its configuration without error, so this text can only come from the
  // second.
  EXPECT_NE(logText().find(" load config: read config: "), std::string::npos) << logText();
}

}  // namespace
