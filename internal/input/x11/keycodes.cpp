#include "internal/input/x11/keycodes.h"

namespace velto::input::x11 {

int EvdevCode(uint16_t vk, uint16_t scanCode, bool extended) {
  if (scanCode == 0) {
    // Pause has no single make code (E1 1D 45), so it travels by virtual key.
    return vk == 0x13 ? 119 : 0;  // KEY_PAUSE
  }
  // Set-1 make codes of the keys without the E0 prefix are the evdev codes,
  // because evdev numbered its keys after that set.
  if (!extended) return scanCode < 0x80 ? scanCode : 0;
  switch (scanCode) {
    case 0x1C:
      return 96;  // KEY_KPENTER
    case 0x1D:
      return 97;  // KEY_RIGHTCTRL
    case 0x35:
      return 98;  // KEY_KPSLASH
    case 0x37:
      return 99;  // KEY_SYSRQ (Print Screen)
    case 0x38:
      return 100;  // KEY_RIGHTALT
    case 0x45:
      return 69;  // KEY_NUMLOCK
    case 0x47:
      return 102;  // KEY_HOME
    case 0x48:
      return 103;  // KEY_UP
    case 0x49:
      return 104;  // KEY_PAGEUP
    case 0x4B:
      return 105;  // KEY_LEFT
    case 0x4D:
      return 106;  // KEY_RIGHT
    case 0x4F:
      return 107;  // KEY_END
    case 0x50:
      return 108;  // KEY_DOWN
    case 0x51:
      return 109;  // KEY_PAGEDOWN
    case 0x52:
      return 110;  // KEY_INSERT
    case 0x53:
      return 111;  // KEY_DELETE
    case 0x5B:
      return 125;  // KEY_LEFTMETA
    case 0x5C:
      return 126;  // KEY_RIGHTMETA
    case 0x5D:
      return 127;  // KEY_COMPOSE (context menu)
    default:
      return 0;
  }
}

}  // namespace velto::input::x11
