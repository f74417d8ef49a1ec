// The controller's physical key names and the keys they stand for on the
// host: a virtual-key code, a set-1 scan code and the extended-key mark.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace velto::input {

struct Key {
  uint16_t VK = 0;        // virtual-key code
  uint16_t ScanCode = 0;  // set-1 make code without the E0 prefix; 0: by VK only
  bool Extended = false;  // the key sends the E0 prefix

  friend bool operator==(const Key&, const Key&) = default;
};

// Every key name the controller may send, built once.
const std::map<std::string, Key, std::less<>>& KeyTable();

// The key of a name, or nullptr when the name is unknown.
const Key* LookupKey(std::string_view name);

}  // namespace velto::input
