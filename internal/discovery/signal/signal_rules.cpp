/*
 * Decides on plain values whether a server message may touch the account's data, and makes the one
 * edit that a device-online notice brings. Both checks on messages first ask whether the
 * connection speaks for the account, then compare user IDs. The reader calls markDeviceOnline only
 * after deviceOnlineApplies has agreed.
 */
#include "internal/discovery/signal/signal_rules.h"

#include <string>

#include "internal/discovery/config/config_rules.h"

namespace velto::discovery {

bool connectionSpeaksForAccount(const ConfigData& configured, std::string_view registeredToken,
                                std::string_view addressInUse) {
  // Without the test for an empty token, a logged-out configuration would match an anonymous
  // registration, as both tokens are empty.
  return !configured.authToken.empty() && configured.authToken == registeredToken &&
         configured.signalServer == addressInUse;
}

bool deviceOnlineApplies(const ConfigData& configured, std::string_view registeredToken,
                         std::string_view addressInUse, const protocol::SignalMessage& notice) {
  if (notice.DeviceID.empty()) return false;
  if (!connectionSpeaksForAccount(configured, registeredToken, addressInUse)) return false;
  const std::string& owner = notice.OwnerUserID.empty() ? notice.UserID : notice.OwnerUserID;
  return owner.empty() || owner == configured.userId;
}

bool deviceBookApplies(const ConfigData& configured, std::string_view registeredToken,
                       std::string_view addressInUse, const protocol::SignalMessage& push) {
  if (!connectionSpeaksForAccount(configured, registeredToken, addressInUse)) return false;
  return push.UserID.empty() || push.UserID == configured.userId;
}

void markDeviceOnline(ConfigData& data, const protocol::SignalMessage& notice) {
  SavedDevice device;
  device.deviceId = notice.DeviceID;
  device.remark = notice.DeviceName;
  device.mode = std::string(kModeSignal);
  for (const SavedDevice& existing : data.devices) {
    if (existing.deviceId == notice.DeviceID) {
      // Taking the whole stored entry keeps its remark, mode and address; only the three fields
      // set after the loop are overwritten.
      device = existing;
      break;
    }
  }
  device.sameAccount = true;
  device.online = true;
  device.groupId = std::string(kDefaultGroupID);
  UpsertDevice(data.devices, device);
}

}  // namespace velto::discovery
