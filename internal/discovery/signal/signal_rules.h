// Inside the signaling client: when the server's word about the account
// (a device coming online, a pushed device book) is taken, and what a
// device-online notice does to the book. Decided on values alone.
#pragma once

#include <string_view>

#include "internal/discovery/config/config_data.h"
#include "internal/protocol/signaling_messages.h"

namespace velto::discovery {

// The connection speaks for the configured account: a token is configured
// and it is the one last registered on the connection, and the configured
// address is still the one the connection was opened for.
bool connectionSpeaksForAccount(const ConfigData& configured, std::string_view registeredToken,
                                std::string_view addressInUse);

// A "device_online" notice is applied: it names a device, the connection
// speaks for the account, and its owner ("ownerUserId", else "userId") is
// unnamed or the configured user.
bool deviceOnlineApplies(const ConfigData& configured, std::string_view registeredToken,
                         std::string_view addressInUse, const protocol::SignalMessage& notice);

// An "account_devices" push is merged: the connection speaks for the
// account and the push's "userId" is empty or the configured user.
bool deviceBookApplies(const ConfigData& configured, std::string_view registeredToken,
                       std::string_view addressInUse, const protocol::SignalMessage& push);

// The book with the device of a notice online and of this account: the
// first device with its ID (else a new one named by the notice, reached
// through signaling) moves into the default group.
void markDeviceOnline(ConfigData& data, const protocol::SignalMessage& notice);

}  // namespace velto::discovery
