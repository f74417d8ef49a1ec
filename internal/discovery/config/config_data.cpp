/*
 * Translates the configuration records to and from JSON through constexpr field lists that serve
 * both directions, so one entry decides a member's key, its place in the output and how it is
 * read. Encoding turns a ConfigData into a JSON value and then into text; decoding parses the text
 * first and then reads the value over the record the caller passes in. The lists of the nested
 * records stand before the top-level one because it refers to them. The key that tells device-book
 * entries apart is derived here too. Whether a theme, policy or mode is an allowed one is not
 * checked here.
 */
#include "internal/discovery/config/config_data.h"

#include "internal/base/json_record.h"
#include "internal/base/unicode_space.h"
#include "internal/discovery/config/paths.h"

namespace velto::discovery {

namespace json = base::json;
using base::Error;

namespace {

// Changes the 26 ASCII capitals and nothing else, whatever the locale. The bytes of a multi-byte
// UTF-8 character lie outside A to Z, so such text passes through intact, and "É" and "é" stay
// different.
std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

using json::Member;

// The field lists of the configuration's records, in the file's order.
// Every member is always written; lists of records read each item into a
// fresh record.
constexpr auto kRecentConnectionFields = json::Fields(
    Member("id", &RecentConnection::id), Member("name", &RecentConnection::name),
    Member("address", &RecentConnection::address), Member("mode", &RecentConnection::mode),
    Member("lastUsed", &RecentConnection::lastUsed));

// createdAt needs its own converter because it is text in the file, such as
// "2023-11-14T22:13:20.12Z", while the last-use times of connections and devices are plain
// integers.
constexpr auto kDeviceGroupFields =
    json::Fields(Member("id", &DeviceGroup::id), Member("name", &DeviceGroup::name),
                 Member("createdAt", &DeviceGroup::createdAt, json::RFC3339Time{}));

constexpr auto kSavedDeviceFields = json::Fields(
    Member("deviceId", &SavedDevice::deviceId), Member("address", &SavedDevice::address),
    Member("remark", &SavedDevice::remark), Member("groupId", &SavedDevice::groupId),
    Member("pinned", &SavedDevice::pinned), Member("sameAccount", &SavedDevice::sameAccount),
    Member("online", &SavedDevice::online),
    Member("lastConnectedAt", &SavedDevice::lastConnectedAt), Member("mode", &SavedDevice::mode));

// A member added to ConfigData but not listed here still compiles, yet it is left out of the file
// and comes back as its default after the next load.
constexpr auto kConfigDataFields = json::Fields(
    Member("deviceId", &ConfigData::deviceId), Member("signalServer", &ConfigData::signalServer),
    Member("recentConnections", &ConfigData::recentConnections,
           json::Nested(kRecentConnectionFields)),
    Member("authToken", &ConfigData::authToken), Member("userId", &ConfigData::userId),
    Member("username", &ConfigData::username), Member("wechatBound", &ConfigData::wechatBound),
    Member("accessPolicy", &ConfigData::accessPolicy), Member("authMode", &ConfigData::authMode),
    Member("securityPINHash", &ConfigData::securityPINHash),
    Member("saveHistoryPIN", &ConfigData::saveHistoryPIN),
    Member("secondFactorEnabled", &ConfigData::secondFactorEnabled),
    // A map is written in ascending key order.
    Member("savedTargetPINs", &ConfigData::savedTargetPINs),
    Member("autoStart", &ConfigData::autoStart), Member("preventSleep", &ConfigData::preventSleep),
    Member("fileTransferDir", &ConfigData::fileTransferDir),
    Member("autoUpdate", &ConfigData::autoUpdate),
    Member("onlineNotify", &ConfigData::onlineNotify), Member("theme", &ConfigData::theme),
    Member("groups", &ConfigData::groups, json::Nested(kDeviceGroupFields)),
    Member("devices", &ConfigData::devices, json::Nested(kSavedDeviceFields)));

}  // namespace

// An ID wins and is used as it stands, neither trimmed nor lower-cased. With no ID, "
// Host.Example:19384\t" gives "host.example:19384". The result is empty when the address is blank
// too, so callers must be ready for an entry without a key. An address-only entry that later gains
// an ID changes its key.
std::string DeviceKey(std::string_view deviceId, std::string_view address) {
  if (!deviceId.empty()) return std::string(deviceId);
  return AsciiLower(base::TrimSpace(address));
}

std::string SavedDevice::Key() const { return DeviceKey(deviceId, address); }

// The group and the flags keep their initial values. UpsertDevice replaces an entry whole, so
// storing this result over an existing one would reset them unless the caller carries them across
// first.
SavedDevice DeviceFromRecent(const RecentConnection& recent) {
  SavedDevice device;
  device.deviceId = recent.id;
  device.address = recent.address;
  device.remark = recent.name;
  device.mode = recent.mode;
  device.lastConnectedAt = recent.lastUsed;
  return device;
}

// The group's creation time is read from the clock, so two calls can give records that do not
// compare equal.
ConfigData DefaultConfigData() {
  ConfigData data;
  data.fileTransferDir = DefaultFileTransferDir();
  data.groups.push_back(DeviceGroup{std::string(kDefaultGroupID), std::string(kDefaultGroupName),
                                    base::Timestamp::Now()});
  return data;
}

json::Value WriteRecentConnection(const RecentConnection& recent) {
  return json::WriteRecord(recent, kRecentConnectionFields);
}

json::Value WriteDeviceGroup(const DeviceGroup& group) {
  return json::WriteRecord(group, kDeviceGroupFields);
}

json::Value WriteSavedDevice(const SavedDevice& device) {
  return json::WriteRecord(device, kSavedDeviceFields);
}

json::Value WriteConfigData(const ConfigData& data) {
  return json::WriteRecord(data, kConfigDataFields);
}

Error ReadRecentConnection(const json::Value& value, RecentConnection& recent) {
  return json::ReadRecord(value, recent, kRecentConnectionFields);
}

Error ReadDeviceGroup(const json::Value& value, DeviceGroup& group) {
  return json::ReadRecord(value, group, kDeviceGroupFields);
}

Error ReadSavedDevice(const json::Value& value, SavedDevice& device) {
  return json::ReadRecord(value, device, kSavedDeviceFields);
}

Error ReadConfigData(const json::Value& value, ConfigData& data) {
  return json::ReadRecord(value, data, kConfigDataFields);
}

std::string EncodeConfigFile(const ConfigData& data) {
  return json::Write(WriteConfigData(data), 2) + "\n";
}

// A syntax error returns before data is touched; an error from ReadConfigData can come after some
// members have been set.
Error DecodeConfigFile(std::string_view bytes, ConfigData& data) {
  auto value = json::Parse(bytes);
  if (!value.ok()) return value.error();
  return ReadConfigData(*value, data);
}

}  // namespace velto::discovery
