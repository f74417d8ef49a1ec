// The launcher's road from a typed or chosen target to a running remote
// tab, in the parts that decide: what the target is, which PIN goes with
// it, and how a connection attempt dials (the LAN first for a device ID,
// then the rendezvous server; an address directly). The launcher runs the
// attempt on a worker and applies its outcome on the UI thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/base/sync.h"
#include "internal/discovery/config/config_data.h"
#include "internal/protocol/control.h"
#include "internal/rtc/controller/controller_session.h"
#include "internal/winui/remote_window.h"

namespace velto::winui {

// The status texts of an attempt, shown in the launcher's message line.
inline constexpr std::string_view kEnterTarget = "请输入对方设备 ID 或局域网 IP";
inline constexpr std::string_view kInvalidDirectTarget =
    "请输入有效的设备 IP 或 http(s)://地址:端口";
inline constexpr std::string_view kEnterPIN = "请输入 6 位数字连接密码";
inline constexpr std::string_view kSwitchedToExistingTab = "已切换到现有远程会话";
inline constexpr std::string_view kConnecting = "正在建立安全的点对点连接…";
inline constexpr std::string_view kNeedSignalServer = "请先设置信令服务器，或使用局域网 IP";
inline constexpr std::string_view kConnectFailedPrefix = "连接失败：";
inline constexpr std::string_view kConnected = "已连接";
inline constexpr std::string_view kRecordFailed = "已连接；最近记录保存失败";
inline constexpr std::string_view kRemoteSessionClosed = "远程会话已关闭";

// Every host's local API listens here unless told otherwise; an address
// without a port means this one, whatever port this machine uses.
inline constexpr int kDefaultAPIPort = 19384;
// How long a device ID is looked for on the LAN before the rendezvous
// server is asked.
inline constexpr std::chrono::milliseconds kLANLookup{160};

// A typed target as the flow sees it: a nine-digit device ID (spaces
// allowed in between) or a host's address.
struct ConnectTarget {
  bool deviceID = false;
  std::string address;  // the space-less ID, or the normalised address
};

// "http(s)://host:port" for an address, IP or host name; the errors are
// kEnterTarget and kInvalidDirectTarget.
base::Result<std::string> normalizeDirectTarget(std::string_view text);

// The target box's text (already trimmed) as a device ID or an address.
base::Result<ConnectTarget> ParseConnectTarget(std::string_view text);

// Exactly six characters, all ASCII digits.
bool ValidPIN(std::string_view pin);

// The PIN an attempt uses: the typed one, else (when history is kept) the
// one saved for key, possibly empty.
std::string AttemptPIN(const discovery::ConfigData& data, std::string_view typed,
                       std::string_view key);

// The device-book entry a connection is recorded as, once the host has
// said hello.
discovery::SavedDevice RecordedDevice(const ConnectTarget& target,
                                      const protocol::HelloMessage& hello,
                                      std::string_view configuredUserID);

// ---- Dialing ----

// A session the worker obtained.
class DialedSession {
 public:
  virtual ~DialedSession() = default;
  // The session as a remote tab drives it (the same connection).
  virtual std::unique_ptr<RemoteSession> ForTab() = 0;
  virtual base::Error Close() = 0;
  // Closed once the session has closed, whoever closed it.
  virtual base::DoneSignal& Closed() = 0;
};

struct LANEndpoint {
  std::string address;
  int port = 0;
};

// Who this controller is, for the host.
struct ControllerIdentity {
  std::string token;  // the stored account token
  std::string deviceID;
  std::string keyPEM;  // the device key, which signs the offers
  std::function<std::string()> fileDestination;
};

// The network as an attempt uses it: the program's connects controller
// sessions and looks on the LAN (NewNetworkConnector); tests fake it.
class Connector {
 public:
  virtual ~Connector() = default;
  virtual std::optional<LANEndpoint> FindLANHost(const base::Context& ctx,
                                                 std::string_view deviceID,
                                                 std::chrono::milliseconds limit) = 0;
  virtual base::Result<std::shared_ptr<DialedSession>> ConnectDirect(
      const base::Context& ctx, std::string_view address, std::string_view pin,
      rtc::ControllerCallbacks callbacks, const ControllerIdentity& identity) = 0;
  virtual base::Result<std::shared_ptr<DialedSession>> ConnectSignal(
      const base::Context& ctx, std::string_view signalingAddress, std::string_view deviceID,
      std::string_view pin, rtc::ControllerCallbacks callbacks,
      const ControllerIdentity& identity) = 0;
};

std::shared_ptr<Connector> NewNetworkConnector();

// One attempt's inputs, fixed when it starts.
struct DialRequest {
  ConnectTarget target;
  std::string pin;
  std::string signalServer;  // configured rendezvous address, may be empty
  std::string key;           // the target's device key
  ControllerIdentity identity;
  rtc::ControllerCallbacks callbacks;
};

struct DialOutcome {
  std::shared_ptr<DialedSession> session;
  base::Error err;
  // Reached over the LAN: that session has no state callback into its tab,
  // so the worker closes the tab when the session ends.
  bool lan = false;
};

// Dials as the attempt asks. A PIN the host or the rendezvous server
// rejects is forgotten (forgetPIN with the key), so it is not offered again.
DialOutcome Dial(Connector& connector, const base::Context& ctx, const DialRequest& request,
                 const std::function<void(const std::string& key)>& forgetPIN);

}  // namespace velto::winui
