#include "internal/rendezvous/device_book.h"

#include <set>

#include "internal/base/json_record.h"

namespace velto::rendezvous {

namespace json = base::json;
using base::Error;

namespace {

constexpr size_t kMaxGroupIDBytes = 128;
constexpr size_t kMaxGroupNameBytes = 256;
constexpr size_t kMaxDeviceIDBytes = 128;
constexpr size_t kMaxRemarkBytes = 1024;

// A time as RFC 3339 text, as installations keep a group's creation time.
struct RFC3339Time {
  Error Read(const json::Value& member, std::string_view key, base::Timestamp& field) const {
    if (member.is_null()) return Error();
    if (!member.is_string()) return json::ObjectReader::TypeError(member, key, "time");
    auto parsed = base::Timestamp::ParseRFC3339(member.get_ref<const std::string&>());
    if (!parsed.ok()) return parsed.error();
    field = *parsed;
    return Error();
  }
  json::Value Write(const base::Timestamp& field) const { return field.ToRFC3339(); }
};

using json::Member;

constexpr auto kGroupFields =
    json::Fields(Member("id", &BookGroup::id), Member("name", &BookGroup::name),
                 Member("createdAt", &BookGroup::createdAt, RFC3339Time{}));

constexpr auto kDeviceFields =
    json::Fields(Member("deviceId", &BookDevice::deviceId), Member("remark", &BookDevice::remark),
                 Member("groupId", &BookDevice::groupId), Member("pinned", &BookDevice::pinned),
                 Member("sameAccount", &BookDevice::sameAccount),
                 Member("lastConnectedAt", &BookDevice::lastConnectedAt));

constexpr auto kBookFields =
    json::Fields(Member("groups", &DeviceBook::groups, json::Nested(kGroupFields)),
                 Member("devices", &DeviceBook::devices, json::Nested(kDeviceFields)));

// The code point of the UTF-8 sequence at text[i] and its length; -1 and
// length 1 for a byte that starts no valid sequence.
size_t decodeRune(std::string_view text, size_t i, int32_t& rune) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char first = byte(i);
  rune = -1;
  if (first < 0x80) {
    rune = first;
    return 1;
  }
  size_t length = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 0;
  if (length == 0 || i + length > text.size()) return 1;
  int32_t value = first & (0x3F >> (length - 1));
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 1;
    value = (value << 6) | (byte(i + k) & 0x3F);
  }
  rune = value;
  return length;
}

// White space as Unicode defines it, the set installations trim names by.
bool isSpaceRune(int32_t rune) {
  switch (rune) {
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
      return rune >= 0x2000 && rune <= 0x200A;
  }
}

bool onlySpace(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    int32_t rune = 0;
    i += decodeRune(text, i, rune);
    if (!isSpaceRune(rune)) return false;
  }
  return true;
}

}  // namespace

json::Value WriteDeviceBook(const DeviceBook& book) { return json::WriteRecord(book, kBookFields); }

Error ReadDeviceBook(const json::Value& value, DeviceBook& book) {
  return json::ReadRecord(value, book, kBookFields);
}

Error ValidateDeviceBook(const DeviceBook& book) {
  std::set<std::string_view> groupIDs;
  for (const BookGroup& group : book.groups) {
    if (group.id.empty() || group.id.size() > kMaxGroupIDBytes || groupIDs.count(group.id) != 0 ||
        group.name.size() > kMaxGroupNameBytes || onlySpace(group.name)) {
      return Error::New("invalid device group");
    }
    groupIDs.insert(group.id);
  }
  // An installation puts its default group in front of a book without one,
  // so the group counts towards the limit there even when not uploaded.
  size_t groups = book.groups.size() + (groupIDs.count(kMyDevicesGroup) == 0 ? 1 : 0);
  if (groups > kMaxBookGroups || book.devices.size() > kMaxBookDevices) {
    return Error::New("too many saved groups or devices");
  }
  std::set<std::string_view> deviceIDs;
  for (const BookDevice& device : book.devices) {
    if (device.deviceId.empty() || device.deviceId.size() > kMaxDeviceIDBytes ||
        device.remark.size() > kMaxRemarkBytes || device.lastConnectedAt < 0 ||
        deviceIDs.count(device.deviceId) != 0) {
      return Error::New("invalid saved device");
    }
    deviceIDs.insert(device.deviceId);
    if (!device.groupId.empty() && device.groupId != kMyDevicesGroup &&
        groupIDs.count(device.groupId) == 0) {
      return Error::New("unknown device group");
    }
  }
  return Error();
}

std::string EncodeDeviceBook(const DeviceBook& book) { return json::Write(WriteDeviceBook(book)); }

Error DecodeDeviceBook(std::string_view text, DeviceBook& book) {
  book = DeviceBook{};
  if (text.empty()) return Error();
  base::Result<json::Value> value = json::Parse(text);
  if (!value.ok()) return value.error();
  return ReadDeviceBook(*value, book);
}

}  // namespace velto::rendezvous
