// The rules every stored configuration obeys, and the edits of the device
// book that several operations share. All of them work on a ConfigData
// value alone, so they can run under the store's lock or on a copy.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/discovery/config/config_data.h"

namespace velto::discovery {

// Empty, or a ws:// / wss:// URL with a host, no user information and no
// fragment.
base::Error ValidateSignalServer(std::string_view address);

// True when text is exactly n ASCII digits.
bool IsDigits(std::string_view text, size_t n);

// Validates data and brings it to its normal form (default theme, lower-case
// PIN hash, the default group in front, ...). The first broken rule is
// returned; data may then be partly normalised and must be discarded.
base::Error normalizeConfig(ConfigData& data);

// Replaces every field of the first device with the same key, or appends.
void UpsertDevice(std::vector<SavedDevice>& devices, const SavedDevice& device);

// Up to three recently connected devices for quick access: pinned first,
// then newest, then by key; never this installation itself.
std::vector<SavedDevice> RecentThreeOf(const ConfigData& data);

// Merges an account's device book from the server into data for userId.
// The caller validates the result as a whole.
base::Error mergeDeviceBookData(ConfigData& data, std::string_view userId,
                                const std::vector<DeviceGroup>& groups,
                                const std::vector<SavedDevice>& devices);

}  // namespace velto::discovery
