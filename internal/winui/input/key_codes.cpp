/*
 * Turns evdev key numbers into key names by binary search in a compile-time table, and tells by
 * name which keys type characters. CodeFromEvdev relies on the table being strictly ascending,
 * which a static_assert checks at build time. Its result can go straight into IsPrintableCode,
 * which works on the name alone and does not consult the table, so a new character key outside the
 * Key, Digit and Numpad prefixes must be entered in both places.
 */
#include "internal/winui/input/key_codes.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace velto::winui {
namespace {

// Evdev numbered its keys after the PC's set-1 scan codes, so the main block
// runs in scan-code order; the keys that set 1 prefixes with E0 got codes of
// their own from 96 on.
constexpr std::pair<int, std::string_view> kEvdevCodes[] = {
    {1, "Escape"},
    {2, "Digit1"},
    {3, "Digit2"},
    {4, "Digit3"},
    {5, "Digit4"},
    {6, "Digit5"},
    {7, "Digit6"},
    {8, "Digit7"},
    {9, "Digit8"},
    {10, "Digit9"},
    {11, "Digit0"},
    {12, "Minus"},
    {13, "Equal"},
    {14, "Backspace"},
    {15, "Tab"},
    {16, "KeyQ"},
    {17, "KeyW"},
    {18, "KeyE"},
    {19, "KeyR"},
    {20, "KeyT"},
    {21, "KeyY"},
    {22, "KeyU"},
    {23, "KeyI"},
    {24, "KeyO"},
    {25, "KeyP"},
    {26, "BracketLeft"},
    {27, "BracketRight"},
    {28, "Enter"},
    {29, "ControlLeft"},
    {30, "KeyA"},
    {31, "KeyS"},
    {32, "KeyD"},
    {33, "KeyF"},
    {34, "KeyG"},
    {35, "KeyH"},
    {36, "KeyJ"},
    {37, "KeyK"},
    {38, "KeyL"},
    {39, "Semicolon"},
    {40, "Quote"},
    {41, "Backquote"},
    {42, "ShiftLeft"},
    {43, "Backslash"},
    {44, "KeyZ"},
    {45, "KeyX"},
    {46, "KeyC"},
    {47, "KeyV"},
    {48, "KeyB"},
    {49, "KeyN"},
    {50, "KeyM"},
    {51, "Comma"},
    {52, "Period"},
    {53, "Slash"},
    {54, "ShiftRight"},
    {55, "NumpadMultiply"},
    {56, "AltLeft"},
    {57, "Space"},
    {58, "CapsLock"},
    {59, "F1"},
    {60, "F2"},
    {61, "F3"},
    {62, "F4"},
    {63, "F5"},
    {64, "F6"},
    {65, "F7"},
    {66, "F8"},
    {67, "F9"},
    {68, "F10"},
    {69, "NumLock"},
    {70, "ScrollLock"},
    {71, "Numpad7"},
    {72, "Numpad8"},
    {73, "Numpad9"},
    {74, "NumpadSubtract"},
    {75, "Numpad4"},
    {76, "Numpad5"},
    {77, "Numpad6"},
    {78, "NumpadAdd"},
    {79, "Numpad1"},
    {80, "Numpad2"},
    {81, "Numpad3"},
    {82, "Numpad0"},
    {83, "NumpadDecimal"},
    {86, "IntlBackslash"},
    {87, "F11"},
    {88, "F12"},
    {96, "NumpadEnter"},
    {97, "ControlRight"},
    {98, "NumpadDivide"},
    {99, "PrintScreen"},
    {100, "AltRight"},
    {102, "Home"},
    {103, "ArrowUp"},
    {104, "PageUp"},
    {105, "ArrowLeft"},
    {106, "ArrowRight"},
    {107, "End"},
    {108, "ArrowDown"},
    {109, "PageDown"},
    {110, "Insert"},
    {111, "Delete"},
    {119, "Pause"},
    {125, "MetaLeft"},
    {126, "MetaRight"},
    {127, "ContextMenu"},
    {183, "F13"},
    {184, "F14"},
    {185, "F15"},
    {186, "F16"},
    {187, "F17"},
    {188, "F18"},
    {189, "F19"},
    {190, "F20"},
    {191, "F21"},
    {192, "F22"},
    {193, "F23"},
    {194, "F24"},
};

// Compares each entry with the one before it. Because >= fails the check, a repeated code is
// rejected as well as a misplaced one.
constexpr bool sortedByEvdev() {
  for (size_t i = 1; i < std::size(kEvdevCodes); ++i) {
    if (kEvdevCodes[i - 1].first >= kEvdevCodes[i].first) return false;
  }
  return true;
}
static_assert(sortedByEvdev(), "the lookup below searches by evdev code");

}  // namespace

std::string_view CodeFromEvdev(int evdev) {
  // lower_bound finds the first entry not below evdev, which need not be a match: 84 lands on 86,
  // and 195 runs past the end. The end test must come first, since that position can't be
  // dereferenced. The names are string literals, so the returned view stays valid for the whole
  // program.
  const auto* it = std::lower_bound(std::begin(kEvdevCodes), std::end(kEvdevCodes), evdev,
                                    [](const auto& entry, int code) { return entry.first < code; });
  if (it == std::end(kEvdevCodes) || it->first != evdev) return {};
  return it->second;
}

bool IsPrintableCode(std::string_view code) {
  if (code.starts_with("Key") || code.starts_with("Digit")) return true;
  // Covers the digits and operators of the pad; NumLock does not share this prefix and falls
  // through to false.
  if (code.starts_with("Numpad")) return code != "NumpadEnter";
  // Exact matches only, so an empty name or one such as Enter ends at false.
  for (std::string_view printable :
       {"Quote", "Slash", "Space", "Comma", "Equal", "Minus", "Period", "Backquote", "Backslash",
        "Semicolon", "BracketLeft", "BracketRight", "IntlBackslash"}) {
    if (code == printable) return true;
  }
  return false;
}

}  // namespace velto::winui
