/*
 * Decides by name and state whether an interface may be used, and pairs that decision with the
 * address check in a NetworkFilter.
 */
#include "internal/rtc/transport/network_filter.h"

#include <array>
#include <cctype>

namespace velto::rtc {

bool interfaceAllowed(std::string_view name, const InterfaceList& interfaces) {
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static constexpr std::array<std::string_view, 5> kVirtual = {"wintun", "clash", "mihomo",
                                                               "sing-box", "utun"};
  for (std::string_view word : kVirtual) {
    if (lower.find(word) != std::string::npos) return false;
  }
  // Without a list nothing is known against the interface; refusing every
  // one would leave no candidates at all.
  if (!interfaces) return true;
  // Looks up the name as given, not the lowered copy: with eth0 listed, ETH0 is refused.
  auto it = interfaces->find(std::string(name));
  return it != interfaces->end() && it->second.up && !it->second.loopback;
}

NetworkFilter SystemNetworkFilter() {
  InterfaceList interfaces;
  // A failed read leaves the list empty, so the name rule alone decides. The lambda below keeps
  // this snapshot; interfaces that change later need a new filter.
  if (auto read = ReadInterfaces(); read.ok()) interfaces = std::move(read).value();
  return NetworkFilter{
      [interfaces](std::string_view name) { return interfaceAllowed(name, interfaces); },
      [](const std::optional<IPAddress>& ip) { return usableICEIP(ip); },
  };
}

}  // namespace velto::rtc
