// The configuration record, its device book and their JSON form.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/timestamp.h"

namespace velto::discovery {

inline constexpr std::string_view kDefaultGroupID = "my-devices";
inline constexpr std::string_view kDefaultGroupName = "我的设备";

inline constexpr std::string_view kAccessAllowAny = "allow_any";
inline constexpr std::string_view kAccessManualConfirmNonSame = "manual_confirm_non_same";
inline constexpr std::string_view kAccessSameAccountOnly = "same_account_only";
inline constexpr std::string_view kAccessDenyAll = "deny_all";

inline constexpr std::string_view kAuthTempOnly = "temp_only";
inline constexpr std::string_view kAuthSecurityOnly = "security_only";
inline constexpr std::string_view kAuthBoth = "both";

inline constexpr std::string_view kModeSignal = "signal";
inline constexpr std::string_view kModeDirect = "direct";

// One outgoing connection as the user named its target.
struct RecentConnection {
  std::string id;
  std::string name;
  std::string address;
  std::string mode;
  int64_t lastUsed = 0;  // Unix milliseconds

  bool operator==(const RecentConnection&) const = default;
};

struct DeviceGroup {
  std::string id;
  std::string name;
  base::Timestamp createdAt;

  bool operator==(const DeviceGroup&) const = default;
};

// One entry of the device book.
struct SavedDevice {
  std::string deviceId;  // empty for an address-only entry
  std::string address;
  std::string remark;
  std::string groupId;
  bool pinned = false;
  bool sameAccount = false;
  bool online = false;          // only while signaling reports it; never trusted from disk
  int64_t lastConnectedAt = 0;  // Unix milliseconds, 0 for never
  std::string mode;             // "signal" or "direct"

  // The device key: deviceId, or else the trimmed lower-case address.
  std::string Key() const;

  bool operator==(const SavedDevice&) const = default;
};

// The device key of a device ID and address (see SavedDevice::Key).
std::string DeviceKey(std::string_view deviceId, std::string_view address);

// The device-book entry a recent connection stands for: its target as the
// device ID, its name as the remark, its mode and last use; nothing else set.
SavedDevice DeviceFromRecent(const RecentConnection& recent);

struct ConfigData {
  std::string deviceId;
  std::string signalServer;
  std::vector<RecentConnection> recentConnections;
  std::string authToken;  // a credential
  std::string userId;
  std::string username;
  bool wechatBound = false;
  std::string accessPolicy{kAccessAllowAny};
  std::string authMode{kAuthTempOnly};
  std::string securityPINHash;
  bool saveHistoryPIN = true;
  bool secondFactorEnabled = false;
  std::map<std::string, std::string> savedTargetPINs;  // device key -> PIN, credentials
  bool autoStart = false;
  bool preventSleep = false;
  std::string fileTransferDir;
  bool autoUpdate = true;
  bool onlineNotify = true;
  std::string theme = "dark";
  std::vector<DeviceGroup> groups;
  std::vector<SavedDevice> devices;

  bool operator==(const ConfigData&) const = default;
};

// The groups and devices of an account as the server keeps them.
struct DeviceBook {
  std::vector<DeviceGroup> groups;
  std::vector<SavedDevice> devices;
};

// The record a fresh configuration starts from: the defaults above, the
// default received-files folder and the one default group created now.
// deviceId and signalServer are left empty.
ConfigData DefaultConfigData();

// The JSON form of each record, keys in field order.
base::json::Value WriteRecentConnection(const RecentConnection& recent);
base::json::Value WriteDeviceGroup(const DeviceGroup& group);
base::json::Value WriteSavedDevice(const SavedDevice& device);
base::json::Value WriteConfigData(const ConfigData& data);

// Reads one record over the values already in it: keys match without regard
// to letter case, unknown keys are ignored, absent keys leave fields alone.
base::Error ReadRecentConnection(const base::json::Value& value, RecentConnection& recent);
base::Error ReadDeviceGroup(const base::json::Value& value, DeviceGroup& group);
base::Error ReadSavedDevice(const base::json::Value& value, SavedDevice& device);
base::Error ReadConfigData(const base::json::Value& value, ConfigData& data);

// The configuration file's text: two-space indentation and a final newline.
// Values are written as they stand; protecting credentials is the caller's.
std::string EncodeConfigFile(const ConfigData& data);

// Decodes the bytes of a configuration file over data (which normally holds
// DefaultConfigData). Credentials are left as found in the file. Touches no
// file; on failure data may be partly filled and must be discarded.
base::Error DecodeConfigFile(std::string_view bytes, ConfigData& data);

}  // namespace velto::discovery
