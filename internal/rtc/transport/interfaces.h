// The system's network interfaces as gathering sees them. The platform
// library of the transport provides ReadInterfaces; nothing else here knows
// which system it reads.
#pragma once

#include <map>
#include <string>

#include "internal/base/result.h"

namespace velto::rtc {

// State of one interface when it was read.
struct InterfaceState {
  bool up = false;
  bool loopback = false;
};

// Interface name → state.
base::Result<std::map<std::string, InterfaceState>> ReadInterfaces();

}  // namespace velto::rtc
