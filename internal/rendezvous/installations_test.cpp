// The server with the program's own clients: two installations of one
// account (their configuration stores, account clients and signaling
// clients) and a controller's pairing request.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "internal/discovery/account/auth_client.h"
#include "internal/discovery/config/config.h"
#include "internal/discovery/signal/signal_client.h"
#include "internal/protocol/pin_hash.h"
#include "internal/rendezvous/test_server.h"

namespace velto::rendezvous {
namespace {

using base::json::Value;
using discovery::Config;
using discovery::SavedDevice;
using testing::Answer;

// The host's session manager, answering every offer it is given.
class FakePeers : public discovery::OfferAcceptor {
 public:
  base::Result<std::string> AcceptOffer(const std::string& sdp) override {
    return AcceptAuthorizedOffer(sdp, true);
  }
  base::Result<std::string> AcceptAuthorizedOffer(const std::string& sdp, bool external) override {
    std::lock_guard lock(mu);
    lastExternal = external;
    return "answer to " + sdp;
  }
  bool Busy() override { return false; }
  int ConnectedClients() override { return 0; }
  std::vector<discovery::HostMonitor> Monitors() override { return {}; }

  std::mutex mu;
  std::optional<bool> lastExternal;
};

struct Installation {
  std::shared_ptr<Config> config;
  std::shared_ptr<FakePeers> peers = std::make_shared<FakePeers>();
  std::unique_ptr<discovery::SignalClient> signal;
  base::CancelFunc cancel;
  std::thread loop;

  std::string DeviceID() const { return config->Snapshot().deviceId; }
  discovery::AuthClient Account() const { return discovery::NewAuthClient(config); }

  void StartSignaling() {
    discovery::SignalTiming timing;
    timing.firstDelay = std::chrono::milliseconds(100);
    timing.maxDelay = std::chrono::milliseconds(500);
    timing.checkInterval = std::chrono::milliseconds(50);
    signal = std::make_unique<discovery::SignalClient>(
        config, peers, std::make_shared<discovery::PINGuard>(config), "host-" + DeviceID(), timing);
    auto [ctx, cancelRun] = base::WithCancel(base::Context::Background());
    cancel = cancelRun;
    loop = std::thread([this, ctx = ctx] { signal->Run(ctx); });
  }

  ~Installation() {
    if (cancel) cancel();
    if (loop.joinable()) loop.join();
  }
};

const SavedDevice* Find(const discovery::ConfigData& data, const std::string& deviceId) {
  for (const SavedDevice& device : data.devices) {
    if (device.deviceId == deviceId) return &device;
  }
  return nullptr;
}

class InstallationsTest : public testing::ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    // Configuration files and their credential key in the test's folder,
    // never in the keyring of whoever runs the tests.
    for (const char* name :
         {"APPDATA", "XDG_CONFIG_HOME", "HOME", "USERPROFILE", "DBUS_SESSION_BUS_ADDRESS"}) {
      const char* value = std::getenv(name);
      savedEnv_[name] = value ? std::optional<std::string>(value) : std::nullopt;
      ::unsetenv(name);
    }
    ::setenv("HOME", (folder_.path() / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (folder_.path() / "xdg").c_str(), 1);
    Start();
  }
  void TearDown() override {
    installations_.clear();
    ServerFixture::TearDown();
    for (const auto& [name, value] : savedEnv_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  Installation& NewInstallation() {
    auto installation = std::make_unique<Installation>();
    auto path = folder_.path() / ("config-" + std::to_string(installations_.size()) + ".json");
    auto config = discovery::LoadConfig(path.string());
    EXPECT_TRUE(config.ok()) << config.error().Message();
    installation->config = *config;
    EXPECT_FALSE(installation->config->SetSignalServer(SignalAddress()));
    installations_.push_back(std::move(installation));
    return *installations_.back();
  }

  std::vector<std::unique_ptr<Installation>> installations_;
  std::map<std::string, std::optional<std::string>> savedEnv_;
};

TEST_F(InstallationsTest, TwoInstallationsOfOneAccountShareDevicesAndPair) {
  base::Context ctx;
  Installation& desk = NewInstallation();
  Installation& laptop = NewInstallation();
  auto registered =
      desk.Account().authenticate(ctx, discovery::kRegisterPath, " alice ", "password of alice");
  ASSERT_TRUE(registered.ok()) << registered.error().Message();
  auto loggedIn =
      laptop.Account().authenticate(ctx, discovery::kLoginPath, "alice", "password of alice");
  ASSERT_TRUE(loggedIn.ok()) << loggedIn.error().Message();
  const std::string userId = desk.config->Snapshot().userId;
  ASSERT_FALSE(userId.empty());
  EXPECT_EQ(laptop.config->Snapshot().userId, userId);

  // Both hosts register with their tokens; the desk hears the laptop come
  // online and files it under the account's devices.
  desk.StartSignaling();
  ASSERT_TRUE(Eventually([&] {
    auto host = server_->hub().Host(desk.DeviceID());
    return host && host->userId == userId && desk.signal->Connected();
  }));
  laptop.StartSignaling();
  ASSERT_TRUE(Eventually([&] {
    const discovery::ConfigData book = desk.config->Snapshot();
    const SavedDevice* seen = Find(book, laptop.DeviceID());
    return seen && seen->online && seen->sameAccount && seen->groupId == "my-devices";
  }));

  // A book changed on the desk reaches the laptop by push, and by download.
  ASSERT_FALSE(desk.config->SaveGroup("work", "Work", base::Timestamp::Now()));
  SavedDevice printer;
  printer.deviceId = "123456789";
  printer.remark = "office printer PC";
  printer.groupId = "work";
  printer.mode = "signal";
  ASSERT_FALSE(desk.config->SaveDevice(printer));
  auto uploaded = desk.Account().SyncDevices(ctx);
  ASSERT_TRUE(uploaded.ok()) << uploaded.error().Message();
  ASSERT_TRUE(Eventually([&] {
    const discovery::ConfigData book = laptop.config->Snapshot();
    const SavedDevice* seen = Find(book, "123456789");
    return seen && seen->remark == "office printer PC" && seen->groupId == "work";
  }));
  auto downloaded = laptop.Account().GetDevices(ctx);
  ASSERT_TRUE(downloaded.ok()) << downloaded.error().Message();
  bool listed = false;
  for (const auto& device : downloaded->devices) listed |= device.deviceId == "123456789";
  EXPECT_TRUE(listed);

  // A controller of the account pairs with the laptop by device ID: the
  // laptop checks the PIN.
  Value pair = {{"targetId", laptop.DeviceID()},
                {"pinHash", protocol::HashPIN(laptop.config->PIN())},
                {"controllerToken", desk.config->Snapshot().authToken},
                {"controllerDeviceId", desk.DeviceID()},
                {"appVersion", "2.0.1"},
                {"sdp", "v=0 offer"}};
  // The desk's ID is bound to its key: a pairing under that ID carries the
  // key and the desk's signature of the offer.
  pair["controllerPublicKey"] = desk.config->DevicePublicKey();
  auto signature =
      base::ed25519::Sign(desk.config->DeviceKeyPEM(),
                          protocol::PairProofText(laptop.DeviceID(), desk.DeviceID(), "v=0 offer"));
  ASSERT_TRUE(signature.ok());
  pair["controllerSignature"] = *signature;
  Answer answer = CallJSON("POST", "/api/pair", pair);
  ASSERT_EQ(answer.status, 200) << answer.Error();
  EXPECT_EQ(answer.body["sdp"], "answer to v=0 offer");
  {
    std::lock_guard lock(laptop.peers->mu);
    // The server's word that both sides are one account never spares the
    // PIN: the offer is taken as any other from outside.
    EXPECT_EQ(laptop.peers->lastExternal, true);
  }
  // A wrong PIN is refused by the host in words the controller recognises.
  pair["pinHash"] = protocol::HashPIN(laptop.config->PIN() == "000000" ? "111111" : "000000");
  Answer refused = CallJSON("POST", "/api/pair", pair);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.Error(), "连接密码错误或已变更");

  // Logging out on the desk ends its session and gives its device ID up.
  ASSERT_FALSE(desk.Account().Logout(ctx));
  EXPECT_TRUE(Eventually([&] {
    auto host = server_->hub().Host(desk.DeviceID());
    auto record = server_->store().Device(desk.DeviceID());
    return host && host->userId.empty() && record.ok() && *record && (*record)->ownerUserId.empty();
  }));
  EXPECT_EQ(Call("GET", "/api/auth/me", "", registered->token).status, 401);
}

}  // namespace
}  // namespace velto::rendezvous
