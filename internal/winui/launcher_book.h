// The launcher's view of the configuration: the sidebar's texts and state,
// the recent and group rows of the device book, and the rules that turn a
// row into a target.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/discovery/config/config_data.h"
#include "internal/winui/theme.h"

namespace velto::winui {

inline constexpr std::string_view kNoLANAddress = "暂无局域网地址";
inline constexpr std::string_view kInvalidGroupName = "名称不能为空且不能超过 256 字节";
inline constexpr size_t kMaxGroupNameBytes = 256;

// What the sidebar says about reachability: registered with the rendezvous
// server, reachable on the LAN only, or reachable by no one.
enum class SidebarState { Online, LANOnly, Offline };
SidebarState SidebarStateOf(bool signalConnected, bool hasLANAddress);

struct StateBadge {
  std::string text;
  Color color;
};
// "● 在线" in Accent while registered, otherwise "● 局域网" in Warning.
StateBadge SignalBadge(bool signalConnected, const Theme& theme);

// A nine-character ID in three groups of three; any other as stored.
std::string DisplayDeviceID(std::string_view id);

// The first address and the port as shown (an IPv6 address in brackets);
// "" when there is no address.
std::string LANAddressText(const std::vector<std::string>& addresses, int port);

// The remark, else the device ID, else the address; "（同设备）" after it for
// a device of the same account, "★ " before it when pinned.
std::string DeviceLabel(const discovery::SavedDevice& device);

// The online state of a device of the same account; nothing for others.
std::optional<StateBadge> DeviceBadge(const discovery::SavedDevice& device, const Theme& theme);

// One row of the group list.
struct DeviceRow {
  discovery::SavedDevice device;
  discovery::DeviceGroup group;
  bool header = false;
  int count = 0;  // devices of the group, for headers
};

// Every group in stored order: its header (counting its devices other than
// this machine) and, unless collapsed, those devices in stored order.
// Devices of no existing group are left out.
std::vector<DeviceRow> GroupRows(const discovery::ConfigData& data,
                                 const std::map<std::string, bool>& collapsed);

// "▸"/"▾", the group's name and its count in brackets.
std::string GroupHeaderText(const DeviceRow& row, bool collapsed);

// The first row shown: no further down than leaves three rows visible.
int ClampGroupScroll(int scroll, size_t rows);

// The key of the first stored device whose ID or address is exactly text;
// text itself when there is none.
std::string TargetKey(const discovery::ConfigData& data, std::string_view text);

// What a device row connects to: the ID for devices reached by signaling or
// without an address, else the address.
std::string DeviceTarget(const discovery::SavedDevice& device);

// Group names: not blank and at most 256 bytes before trimming.
base::Error NonemptyName(const std::string& name);

}  // namespace velto::winui
