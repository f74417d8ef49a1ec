// Linux input (evdev) key codes of the injector's keys. The X server's
// keycode of a key is its evdev code + 8.
#pragma once

#include <cstdint>

namespace velto::input::x11 {

inline constexpr int kEvdevToXKeycode = 8;

// The evdev code of a key given as virtual key, set-1 scan code (0: none)
// and extended mark; 0 when there is none.
int EvdevCode(uint16_t vk, uint16_t scanCode, bool extended);

}  // namespace velto::input::x11
