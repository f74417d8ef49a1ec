/*
 * Turns a configuration snapshot into what the launcher shows and dials: badges, labels, rows of
 * the device book and the strings that name a target. The functions share no state: the caller
 * passes in the snapshot, theme or fold map and gets a new value back. GroupRows builds the rows
 * whose headers GroupHeaderText words, and ClampGroupScroll bounds the scroll position by a row
 * count. TargetKey supplies the key by which the connection flow finds an open tab and a stored
 * device.
 */
#include "internal/winui/launcher_book.h"

#include <algorithm>
#include <optional>

#include "internal/base/unicode_space.h"

namespace velto::winui {

SidebarState SidebarStateOf(bool signalConnected, bool hasLANAddress) {
  if (signalConnected) return SidebarState::Online;
  return hasLANAddress ? SidebarState::LANOnly : SidebarState::Offline;
}

StateBadge SignalBadge(bool signalConnected, const Theme& theme) {
  if (signalConnected) return {"● 在线", theme.accent};
  return {"● 局域网", theme.warning};
}

std::string DisplayDeviceID(std::string_view id) {
  // The length counts bytes. The check also keeps the offsets below in range, since substr(6, 3)
  // throws on a text shorter than six.
  if (id.size() != 9) return std::string(id);
  return std::string(id.substr(0, 3)) + " " + std::string(id.substr(3, 3)) + " " +
         std::string(id.substr(6, 3));
}

std::string LANAddressText(const std::vector<std::string>& addresses, int port) {
  if (addresses.empty()) return "";
  const std::string& first = addresses.front();
  // A colon marks an IPv6 address, whose own colons would otherwise run into the port's: fe80::1
  // with port 5000 gives [fe80::1]:5000.
  const std::string host = first.find(':') != std::string::npos ? "[" + first + "]" : first;
  return host + ":" + std::to_string(port);
}

std::string DeviceLabel(const discovery::SavedDevice& device) {
  std::string label = !device.remark.empty()     ? device.remark
                      : !device.deviceId.empty() ? device.deviceId
                                                 : device.address;
  if (device.sameAccount) label += "（同设备）";
  if (device.pinned) label = "★ " + label;
  return label;
}

std::optional<StateBadge> DeviceBadge(const discovery::SavedDevice& device, const Theme& theme) {
  if (!device.sameAccount) return std::nullopt;
  if (device.online) return StateBadge{"● 在线", theme.accent};
  return StateBadge{"○ 离线", theme.muted};
}

std::vector<DeviceRow> GroupRows(const discovery::ConfigData& data,
                                 const std::map<std::string, bool>& collapsed) {
  std::vector<DeviceRow> rows;
  for (const discovery::DeviceGroup& group : data.groups) {
    // Collected before the header is built, because a folded group still shows its full count. The
    // pointers refer into data.devices, which stays unchanged throughout.
    std::vector<const discovery::SavedDevice*> members;
    for (const discovery::SavedDevice& device : data.devices) {
      // This machine may sit in the account's book; it is no target.
      if (device.groupId == group.id && device.deviceId != data.deviceId) {
        members.push_back(&device);
      }
    }
    DeviceRow header;
    header.group = group;
    header.header = true;
    header.count = static_cast<int>(members.size());
    rows.push_back(header);
    auto folded = collapsed.find(group.id);
    // A group missing from the map counts as expanded.
    if (folded != collapsed.end() && folded->second) continue;
    for (const discovery::SavedDevice* device : members) {
      DeviceRow row;
      row.device = *device;
      row.group = group;
      rows.push_back(row);
    }
  }
  return rows;
}

std::string GroupHeaderText(const DeviceRow& row, bool collapsed) {
  return std::string(collapsed ? "▸" : "▾") + " " + row.group.name + " (" +
         std::to_string(row.count) + ")";
}

int ClampGroupScroll(int scroll, size_t rows) {
  // Converted to int before subtracting, since 2 - 3 in size_t would wrap around. Four rows give
  // 1; two give -1, raised to 0 so that clamp's bounds stay in order.
  const int most = std::max(static_cast<int>(rows) - 3, 0);
  return std::clamp(scroll, 0, most);
}

std::string TargetKey(const discovery::ConfigData& data, std::string_view text) {
  // An empty text would match every address-only entry.
  if (text.empty()) return "";
  for (const discovery::SavedDevice& device : data.devices) {
    // An address match also returns Key(), so a device typed either way leads to the same key.
    if (device.deviceId == text || device.address == text) return device.Key();
  }
  return std::string(text);
}

std::string DeviceTarget(const discovery::SavedDevice& device) {
  if (device.mode == discovery::kModeSignal || device.address.empty()) return device.deviceId;
  return device.address;
}

base::Error NonemptyName(const std::string& name) {
  // The length is taken from the raw name, so surrounding blanks count towards the limit.
  if (name.size() > kMaxGroupNameBytes || base::TrimSpace(name).empty()) {
    return base::Error::New(std::string(kInvalidGroupName));
  }
  return base::Error();
}

}  // namespace velto::winui
