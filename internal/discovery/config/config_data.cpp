#include "internal/discovery/config/config_data.h"

#include "internal/discovery/config/paths.h"

namespace velto::discovery {

namespace json = base::json;
using base::Error;

namespace {

// Decodes one UTF-8 sequence starting at text[i]; returns its length and
// the code point, or length 1 and -1 for a byte that starts no valid one.
size_t DecodeRune(std::string_view text, size_t i, int32_t& rune) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char b0 = byte(i);
  rune = -1;
  if (b0 < 0x80) {
    rune = b0;
    return 1;
  }
  size_t length = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (length == 0 || i + length > text.size()) return 1;
  int32_t value = b0 & (0x3F >> (length - 1));
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 1;
    value = (value << 6) | (byte(i + k) & 0x3F);
  }
  rune = value;
  return length;
}

bool IsSpaceRune(int32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Reads a list whose items start from default-constructed records.
template <class T>
std::function<Error(const json::Value&, T&)> Item(Error (*read)(const json::Value&, T&)) {
  return [read](const json::Value& value, T& item) { return read(value, item); };
}

}  // namespace

std::string_view TrimSpace(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    int32_t rune;
    size_t length = DecodeRune(text, begin, rune);
    if (!IsSpaceRune(rune)) break;
    begin += length;
  }
  size_t end = text.size();
  while (end > begin) {
    // Step back to the first byte of the last sequence.
    size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    int32_t rune;
    size_t length = DecodeRune(text, start, rune);
    if (start + length != end || !IsSpaceRune(rune)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string DeviceKey(std::string_view deviceId, std::string_view address) {
  if (!deviceId.empty()) return std::string(deviceId);
  return AsciiLower(TrimSpace(address));
}

std::string SavedDevice::Key() const { return DeviceKey(deviceId, address); }

SavedDevice DeviceFromRecent(const RecentConnection& recent) {
  SavedDevice device;
  device.deviceId = recent.id;
  device.address = recent.address;
  device.remark = recent.name;
  device.mode = recent.mode;
  device.lastConnectedAt = recent.lastUsed;
  return device;
}

ConfigData DefaultConfigData() {
  ConfigData data;
  data.fileTransferDir = DefaultFileTransferDir();
  data.groups.push_back(DeviceGroup{std::string(kDefaultGroupID), std::string(kDefaultGroupName),
                                    base::Timestamp::Now()});
  return data;
}

json::Value WriteRecentConnection(const RecentConnection& recent) {
  json::Value out = json::Value::object();
  out["id"] = recent.id;
  out["name"] = recent.name;
  out["address"] = recent.address;
  out["mode"] = recent.mode;
  out["lastUsed"] = recent.lastUsed;
  return out;
}

json::Value WriteDeviceGroup(const DeviceGroup& group) {
  json::Value out = json::Value::object();
  out["id"] = group.id;
  out["name"] = group.name;
  out["createdAt"] = group.createdAt.ToRFC3339();
  return out;
}

json::Value WriteSavedDevice(const SavedDevice& device) {
  json::Value out = json::Value::object();
  out["deviceId"] = device.deviceId;
  out["address"] = device.address;
  out["remark"] = device.remark;
  out["groupId"] = device.groupId;
  out["pinned"] = device.pinned;
  out["sameAccount"] = device.sameAccount;
  out["online"] = device.online;
  out["lastConnectedAt"] = device.lastConnectedAt;
  out["mode"] = device.mode;
  return out;
}

json::Value WriteConfigData(const ConfigData& data) {
  json::Value recents = json::Value::array();
  for (const RecentConnection& recent : data.recentConnections) {
    recents.push_back(WriteRecentConnection(recent));
  }
  // std::map iterates in ascending key order, which is the order required
  // for maps.
  json::Value pins = json::Value::object();
  for (const auto& [key, pin] : data.savedTargetPINs) pins[key] = pin;
  json::Value groups = json::Value::array();
  for (const DeviceGroup& group : data.groups) groups.push_back(WriteDeviceGroup(group));
  json::Value devices = json::Value::array();
  for (const SavedDevice& device : data.devices) devices.push_back(WriteSavedDevice(device));

  json::Value out = json::Value::object();
  out["deviceId"] = data.deviceId;
  out["signalServer"] = data.signalServer;
  out["recentConnections"] = std::move(recents);
  out["authToken"] = data.authToken;
  out["userId"] = data.userId;
  out["username"] = data.username;
  out["wechatBound"] = data.wechatBound;
  out["accessPolicy"] = data.accessPolicy;
  out["authMode"] = data.authMode;
  out["securityPINHash"] = data.securityPINHash;
  out["saveHistoryPIN"] = data.saveHistoryPIN;
  out["secondFactorEnabled"] = data.secondFactorEnabled;
  out["savedTargetPINs"] = std::move(pins);
  out["autoStart"] = data.autoStart;
  out["preventSleep"] = data.preventSleep;
  out["fileTransferDir"] = data.fileTransferDir;
  out["autoUpdate"] = data.autoUpdate;
  out["onlineNotify"] = data.onlineNotify;
  out["theme"] = data.theme;
  out["groups"] = std::move(groups);
  out["devices"] = std::move(devices);
  return out;
}

Error ReadRecentConnection(const json::Value& value, RecentConnection& recent) {
  json::ObjectReader reader(value);
  reader.Text("id", recent.id)
      .Text("name", recent.name)
      .Text("address", recent.address)
      .Text("mode", recent.mode)
      .Int64("lastUsed", recent.lastUsed);
  return reader.error();
}

Error ReadDeviceGroup(const json::Value& value, DeviceGroup& group) {
  json::ObjectReader reader(value);
  reader.Text("id", group.id)
      .Text("name", group.name)
      .Custom("createdAt", [&](const json::Value& member) -> Error {
        if (member.is_null()) return Error();
        if (!member.is_string()) return json::ObjectReader::TypeError(member, "createdAt", "time");
        auto parsed = base::Timestamp::ParseRFC3339(member.get_ref<const std::string&>());
        if (!parsed.ok()) return parsed.error();
        group.createdAt = *parsed;
        return Error();
      });
  return reader.error();
}

Error ReadSavedDevice(const json::Value& value, SavedDevice& device) {
  json::ObjectReader reader(value);
  reader.Text("deviceId", device.deviceId)
      .Text("address", device.address)
      .Text("remark", device.remark)
      .Text("groupId", device.groupId)
      .Bool("pinned", device.pinned)
      .Bool("sameAccount", device.sameAccount)
      .Bool("online", device.online)
      .Int64("lastConnectedAt", device.lastConnectedAt)
      .Text("mode", device.mode);
  return reader.error();
}

Error ReadConfigData(const json::Value& value, ConfigData& data) {
  json::ObjectReader reader(value);
  reader.Text("deviceId", data.deviceId)
      .Text("signalServer", data.signalServer)
      .List<RecentConnection>("recentConnections", data.recentConnections,
                              Item(&ReadRecentConnection))
      .Text("authToken", data.authToken)
      .Text("userId", data.userId)
      .Text("username", data.username)
      .Bool("wechatBound", data.wechatBound)
      .Text("accessPolicy", data.accessPolicy)
      .Text("authMode", data.authMode)
      .Text("securityPINHash", data.securityPINHash)
      .Bool("saveHistoryPIN", data.saveHistoryPIN)
      .Bool("secondFactorEnabled", data.secondFactorEnabled)
      .TextMap("savedTargetPINs", data.savedTargetPINs)
      .Bool("autoStart", data.autoStart)
      .Bool("preventSleep", data.preventSleep)
      .Text("fileTransferDir", data.fileTransferDir)
      .Bool("autoUpdate", data.autoUpdate)
      .Bool("onlineNotify", data.onlineNotify)
      .Text("theme", data.theme)
      .List<DeviceGroup>("groups", data.groups, Item(&ReadDeviceGroup))
      .List<SavedDevice>("devices", data.devices, Item(&ReadSavedDevice));
  return reader.error();
}

std::string EncodeConfigFile(const ConfigData& data) {
  return json::Write(WriteConfigData(data), 2) + "\n";
}

Error DecodeConfigFile(std::string_view bytes, ConfigData& data) {
  auto value = json::Parse(bytes);
  if (!value.ok()) return value.error();
  return ReadConfigData(*value, data);
}

}  // namespace velto::discovery
