// Text comparisons for protocol words (header names, JSON keys, host
// names), which ignore the letter case of ASCII letters only.
#pragma once

#include <cstddef>
#include <string_view>

namespace velto::base {

// True when a and b are equal ignoring the case of ASCII letters. Usable at
// compile time (field lists check their keys with it).
constexpr bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace velto::base
