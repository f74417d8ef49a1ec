#pragma once

#include <string_view>

namespace velto {

// The program's version: sent in registration, LAN replies, the information
// endpoint, account requests and the update check.
inline constexpr std::string_view kVersion = "2.0.1";

}  // namespace velto
