// Physical key names of the remote window: the W3C UI Events "code" values
// the host's key table knows, found from the key that was pressed.
#pragma once

#include <string_view>

namespace velto::winui {

// The code of a Linux input (evdev) key code, "" for a key that has none and
// is not forwarded. An X server's keycode is the evdev code + 8.
std::string_view CodeFromEvdev(int evdev);

// Keys whose press normally types a character: those go to the host as the
// text the local layout and input method make of them, not as keys.
bool IsPrintableCode(std::string_view code);

}  // namespace velto::winui
