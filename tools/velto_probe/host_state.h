// What the person at a host needs to let another machine connect: the
// device ID, the LAN addresses and the temporary PIN, read from the host's
// local API (which answers only requests from the host itself).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace velto::probe {

struct HostState {
  std::string deviceId;
  std::string pin;
  std::vector<std::string> lanIps;
  // The API's port, which is also where controllers post their offers.
  std::string port;
};

// Reads the answer of GET /api/local/state (port stays empty): a status
// other than 200 becomes an error with the answer's "error" text, or the
// status when it has none.
base::Result<HostState> ParseHostState(int status, std::string_view body);

// GET http://<hostPort>/api/local/state. The Host header names 127.0.0.1
// whatever hostPort says, because the API serves local pages only.
base::Result<HostState> FetchHostState(const base::Context& ctx, const std::string& hostPort);

// For a person: the ID, the addresses, the PIN and the command that connects
// from another machine to the first LAN address.
std::string FormatHostStateText(const HostState& state);
// For scripts: "deviceId=", "pin=" and "lanIps=" lines, addresses joined by
// commas.
std::string FormatHostStateKeyValues(const HostState& state);

}  // namespace velto::probe
