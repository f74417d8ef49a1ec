// An account's device book as the server keeps it: the groups and devices
// that the account's installations upload, in the records they speak. The
// server checks every upload against the rules each installation applies
// when it merges a book, so that one broken upload cannot make every other
// device of the account refuse its pushes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/timestamp.h"

namespace velto::rendezvous {

// The group every installation has and never uploads the absence of.
inline constexpr std::string_view kMyDevicesGroup = "my-devices";

inline constexpr size_t kMaxBookGroups = 100;
inline constexpr size_t kMaxBookDevices = 2000;

struct BookGroup {
  std::string id;
  std::string name;
  base::Timestamp createdAt;

  bool operator==(const BookGroup&) const = default;
};

// A device as it travels between an installation and the server: no
// address (that stays on the machine that typed it) and no online flag.
struct BookDevice {
  std::string deviceId;
  std::string remark;
  std::string groupId;
  bool pinned = false;
  bool sameAccount = false;
  int64_t lastConnectedAt = 0;  // Unix milliseconds

  bool operator==(const BookDevice&) const = default;
};

struct DeviceBook {
  std::vector<BookGroup> groups;
  std::vector<BookDevice> devices;

  bool operator==(const DeviceBook&) const = default;
};

// The most values (strings, numbers, objects, ...) the JSON text of a valid
// book can hold, with room for a few members this server does not know.
inline constexpr size_t kMaxBookValues = kMaxBookGroups * 8 + kMaxBookDevices * 10 + 16;
// The longest text member of a book (a device's remark), and its deepest
// nesting (the book, a list, a record, one more for unknown members).
inline constexpr size_t kMaxBookTextBytes = 1024;
inline constexpr size_t kMaxBookDepth = 4;

// Checks an uploaded book's JSON text as it is parsed, before any of it is
// built: at most kMaxBookValues values, texts and keys of at most
// kMaxBookTextBytes and nesting of at most kMaxBookDepth, so that the text
// of a valid size cannot make the server build values many times its size.
// "device book too large" over a limit, "invalid JSON request" for text
// that is not JSON.
base::Error CheckDeviceBookText(std::string_view text);

// {"groups": [...], "devices": [...]}, both always present.
base::json::Value WriteDeviceBook(const DeviceBook& book);
// Reads {groups, devices}; absent or null lists read as empty.
base::Error ReadDeviceBook(const base::json::Value& value, DeviceBook& book);

// The first rule the book breaks, with the text an installation's merge
// would fail with: "invalid device group", "too many saved groups or
// devices", "invalid saved device" or "unknown device group".
base::Error ValidateDeviceBook(const DeviceBook& book);

// The stored form (compact JSON) and back; an empty text is an empty book.
std::string EncodeDeviceBook(const DeviceBook& book);
base::Error DecodeDeviceBook(std::string_view text, DeviceBook& book);

}  // namespace velto::rendezvous
