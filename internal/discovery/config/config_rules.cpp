/*
 * Holds the rules a configuration must meet before it is kept, together with the lookups and edits
 * on its device book. normalizeConfig fills gaps, brings values to one spelling and then refuses
 * what is still invalid, using the group and device checks above it. The device functions identify
 * entries by SavedDevice::Key, so an ID or a trimmed lower-case address decides what counts as the
 * same device. mergeDeviceBookData does not apply the size and reference limits itself; those
 * belong to normalizeConfig. The functions work on the data passed in and take no lock, so the
 * caller must keep other threads away from it.
 */
#include "internal/discovery/config/config_rules.h"

#include <algorithm>
#include <map>
#include <set>

#include "internal/base/timestamp.h"
#include "internal/base/unicode_space.h"
#include "internal/base/url.h"
#include "internal/discovery/config/paths.h"

namespace velto::discovery {

using base::Error;

namespace {

constexpr size_t kMaxGroups = 100;
constexpr size_t kMaxDevices = 2000;

// The match is exact and case-sensitive. An empty value fails for the policy and the
// authentication mode, which have no fallback as the theme does.
bool IsOneOf(std::string_view value, std::initializer_list<std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

// True for empty text, so the caller has to check the length as well.
bool IsHexText(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// Sizes count bytes, not characters: 256 bytes hold at most 85 Chinese characters of three bytes
// each. The name is trimmed only for the test and stored as given. The set holds views into the
// groups, which stay unchanged while it lives.
Error ValidateGroups(const std::vector<DeviceGroup>& groups) {
  std::set<std::string_view> seen;
  for (const DeviceGroup& group : groups) {
    bool idOK = !group.id.empty() && group.id.size() <= 128 && seen.insert(group.id).second;
    bool nameOK = !base::TrimSpace(group.name).empty() && group.name.size() <= 256;
    if (!idOK || !nameOK) return Error::New("invalid device group");
  }
  return Error();
}

Error ValidateDevices(const std::vector<SavedDevice>& devices,
                      const std::vector<DeviceGroup>& groups) {
  std::set<std::string_view> groupIDs;
  for (const DeviceGroup& group : groups) groupIDs.insert(group.id);
  // Owns its strings, because Key() returns a temporary that a view would outlive.
  std::set<std::string> keys;
  for (const SavedDevice& device : devices) {
    std::string key = device.Key();
    // The insertion stands last because it moves the key away and should happen only for an entry
    // that passed the other tests. It fails on a duplicate: " Host " and "host" without IDs are
    // the same device.
    bool ok = !key.empty() && device.deviceId.size() <= 128 && device.address.size() <= 2048 &&
              device.remark.size() <= 1024 && device.lastConnectedAt >= 0 &&
              keys.insert(std::move(key)).second;
    if (!ok) return Error::New("invalid saved device");
    // An empty group ID is allowed and means the device is in no group.
    if (!device.groupId.empty() && !groupIDs.contains(device.groupId)) {
      return Error::New("unknown device group");
    }
  }
  return Error();
}

}  // namespace

Error ValidateSignalServer(std::string_view address) {
  if (address.empty()) return Error();
  auto url = base::ParseURL(address);
  // A host given only as ":port" names no server, so it counts as missing.
  bool ok = url.ok() && (url->scheme == "ws" || url->scheme == "wss") && !url->Hostname().empty() &&
            !url->has_user && !url->has_fragment;
  if (!ok) {
    return Error::New("signalServer must be a ws:// or wss:// URL without credentials or fragment");
  }
  return Error();
}

// Counts bytes and accepts ASCII digits only, so "012345" passes for 6 and full-width digits do
// not.
bool IsDigits(std::string_view text, size_t n) {
  return text.size() == n &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Edits data as it goes, so after an error the record may be partly changed; pass a copy that can
// be thrown away.
Error normalizeConfig(ConfigData& data) {
  if (data.theme.empty()) data.theme = "dark";
  if (data.theme != "dark" && data.theme != "light") return Error::New("invalid theme");
  if (Error err = ValidateSignalServer(data.signalServer)) return err;
  if (!IsOneOf(data.accessPolicy, {kAccessAllowAny, kAccessManualConfirmNonSame,
                                   kAccessSameAccountOnly, kAccessDenyAll})) {
    return Error::New("invalid access policy");
  }
  if (!IsOneOf(data.authMode, {kAuthTempOnly, kAuthSecurityOnly, kAuthBoth})) {
    return Error::New("invalid authentication mode");
  }
  if (!data.securityPINHash.empty()) {
    if (data.securityPINHash.size() != 64 || !IsHexText(data.securityPINHash)) {
      return Error::New("invalid security PIN hash");
    }
    // One spelling per hash, so that the same hash in capitals does not compare as a different
    // one.
    for (char& c : data.securityPINHash) {
      if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    }
  }
  // Both "security_only" and "both" need a stored hash; without one there would be nothing to
  // compare a security PIN with.
  if (data.authMode != kAuthTempOnly && data.securityPINHash.empty()) {
    return Error::New("请先设置六位安全密码");
  }
  if (data.fileTransferDir.empty()) data.fileTransferDir = DefaultFileTransferDir();
  // Turning the history off also removes the PINs saved earlier.
  if (!data.saveHistoryPIN) data.savedTargetPINs.clear();
  if (Error err = ValidateGroups(data.groups)) return err;
  bool hasDefault = std::any_of(data.groups.begin(), data.groups.end(),
                                [](const DeviceGroup& g) { return g.id == kDefaultGroupID; });
  // Must come before ValidateDevices: a device placed in "my-devices" would otherwise be refused
  // as being in an unknown group.
  if (!hasDefault) {
    data.groups.insert(data.groups.begin(),
                       DeviceGroup{std::string(kDefaultGroupID), std::string(kDefaultGroupName),
                                   base::Timestamp::Now()});
  }
  // Counted after the default group was added, so 100 groups without it become 101 and are
  // refused.
  if (data.groups.size() > kMaxGroups || data.devices.size() > kMaxDevices) {
    return Error::New("too many saved groups or devices");
  }
  return ValidateDevices(data.devices, data.groups);
}

// Replaces the first entry with the same key whole, keeping its position but none of its old
// values; a caller that wants to keep some must copy them into device first.
void UpsertDevice(std::vector<SavedDevice>& devices, const SavedDevice& device) {
  std::string key = device.Key();
  for (SavedDevice& existing : devices) {
    if (existing.Key() == key) {
      existing = device;
      return;
    }
  }
  devices.push_back(device);
}

std::vector<SavedDevice> RecentThreeOf(const ConfigData& data) {
  std::vector<SavedDevice> candidates;
  // Holds indexes rather than pointers, because candidates may move its elements as it grows.
  std::map<std::string, size_t> byKey;  // key -> index in candidates
  for (const SavedDevice& device : data.devices) {
    std::string key = device.Key();
    // Leaves out entries without a key, this installation itself and devices never connected to.
    if (key.empty() || key == data.deviceId || device.lastConnectedAt <= 0) continue;
    auto [it, inserted] = byKey.try_emplace(key, candidates.size());
    if (inserted) {
      candidates.push_back(device);
    } else if (device.lastConnectedAt > candidates[it->second].lastConnectedAt) {
      candidates[it->second] = device;
    }
  }
  // Pinned devices come first however old: with A pinned at 100 and B, C, D unpinned at 900, 800,
  // 700, the result is A, B, C. Keys are unique among the candidates, so the last comparison
  // settles ties the same way whatever the input order.
  std::sort(candidates.begin(), candidates.end(), [](const SavedDevice& a, const SavedDevice& b) {
    if (a.pinned != b.pinned) return a.pinned;
    if (a.lastConnectedAt != b.lastConnectedAt) return a.lastConnectedAt > b.lastConnectedAt;
    return a.Key() < b.Key();
  });
  if (candidates.size() > 3) candidates.resize(3);
  return candidates;
}

Error mergeDeviceBookData(ConfigData& data, std::string_view userId,
                          const std::vector<DeviceGroup>& groups,
                          const std::vector<SavedDevice>& devices) {
  // A book fetched for one account must not land in another after a sign-out or switch. Two empty
  // IDs do not count as a match, and the check precedes every edit, so a refusal leaves data
  // untouched.
  if (userId.empty() || userId != data.userId) {
    return Error::New("account changed during device synchronization");
  }
  // Cleared first so that only this book can set them again; an entry the server does not list
  // stays, but as offline and not of the same account.
  for (SavedDevice& device : data.devices) {
    device.online = false;
    device.sameAccount = false;
  }
  for (const DeviceGroup& group : groups) {
    // The server's version of a known group wins, name included; groups known only locally are
    // kept.
    auto it = std::find_if(data.groups.begin(), data.groups.end(),
                           [&](const DeviceGroup& g) { return g.id == group.id; });
    if (it != data.groups.end()) {
      *it = group;
    } else {
      data.groups.push_back(group);
    }
  }
  for (const SavedDevice& server : devices) {
    SavedDevice merged = server;
    // Applies whatever group the server names for the device.
    if (merged.sameAccount) merged.groupId = std::string(kDefaultGroupID);
    std::string key = merged.Key();
    for (const SavedDevice& local : data.devices) {
      if (local.Key() != key) continue;
      // The local address and mode win even when empty, and the later use counts: server 500 and
      // local 900 give 900. The remark, the pin and the flags come from the server.
      merged.address = local.address;
      merged.mode = local.mode;
      merged.lastConnectedAt = std::max(merged.lastConnectedAt, local.lastConnectedAt);
    }
    // Comes after the local values were taken over, so it also fills a mode that was empty
    // locally. An address-only entry keeps its empty mode.
    if (merged.mode.empty() && !merged.deviceId.empty()) merged.mode = std::string(kModeSignal);
    UpsertDevice(data.devices, merged);
  }
  return Error();
}

}  // namespace velto::discovery
