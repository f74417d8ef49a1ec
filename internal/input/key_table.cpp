/*
 * Builds the map from key names to virtual-key and scan codes on first use and answers lookups
 * from it. Irregular keys are listed one by one, while letters, digits, the numpad digits and F1
 * to F12 are computed in loops. The table is never changed after that, so threads can read it
 * without a lock.
 */
#include "internal/input/key_table.h"

#include <array>

namespace velto::input {
namespace {

std::map<std::string, Key, std::less<>> buildKeyTable() {
  // Keys that share a scan code differ in the last field: Enter and NumpadEnter are both 0x1C, and
  // only the second is extended.
  std::map<std::string, Key, std::less<>> table = {
      {"Enter", {0x0D, 0x1C, false}},
      {"Escape", {0x1B, 0x01, false}},
      {"Backspace", {0x08, 0x0E, false}},
      {"Tab", {0x09, 0x0F, false}},
      {"Space", {0x20, 0x39, false}},
      {"ArrowLeft", {0x25, 0x4B, true}},
      {"ArrowUp", {0x26, 0x48, true}},
      {"ArrowRight", {0x27, 0x4D, true}},
      {"ArrowDown", {0x28, 0x50, true}},
      {"Home", {0x24, 0x47, true}},
      {"End", {0x23, 0x4F, true}},
      {"PageUp", {0x21, 0x49, true}},
      {"PageDown", {0x22, 0x51, true}},
      {"Insert", {0x2D, 0x52, true}},
      {"Delete", {0x2E, 0x53, true}},
      {"ShiftLeft", {0xA0, 0x2A, false}},
      {"ShiftRight", {0xA1, 0x36, false}},
      {"ControlLeft", {0xA2, 0x1D, false}},
      {"ControlRight", {0xA3, 0x1D, true}},
      {"AltLeft", {0xA4, 0x38, false}},
      {"AltRight", {0xA5, 0x38, true}},
      {"MetaLeft", {0x5B, 0x5B, true}},
      {"MetaRight", {0x5C, 0x5C, true}},
      {"CapsLock", {0x14, 0x3A, false}},
      {"NumLock", {0x90, 0x45, true}},
      {"ScrollLock", {0x91, 0x46, false}},
      {"PrintScreen", {0x2C, 0x37, true}},
      {"Pause", {0x13, 0x00, false}},
      {"ContextMenu", {0x5D, 0x5D, true}},
      {"Minus", {0xBD, 0x0C, false}},
      {"Equal", {0xBB, 0x0D, false}},
      {"BracketLeft", {0xDB, 0x1A, false}},
      {"BracketRight", {0xDD, 0x1B, false}},
      {"Backslash", {0xDC, 0x2B, false}},
      {"Semicolon", {0xBA, 0x27, false}},
      {"Quote", {0xDE, 0x28, false}},
      {"Backquote", {0xC0, 0x29, false}},
      {"Comma", {0xBC, 0x33, false}},
      {"Period", {0xBE, 0x34, false}},
      {"Slash", {0xBF, 0x35, false}},
      {"IntlBackslash", {0xE2, 0x56, false}},
      {"NumpadMultiply", {0x6A, 0x37, false}},
      {"NumpadAdd", {0x6B, 0x4E, false}},
      {"NumpadSubtract", {0x6D, 0x4A, false}},
      {"NumpadDecimal", {0x6E, 0x53, false}},
      {"NumpadDivide", {0x6F, 0x35, true}},
      {"NumpadEnter", {0x0D, 0x1C, true}},
  };

  // Scan codes of A...Z follow the keyboard rows, not the alphabet.
  constexpr std::array<uint16_t, 26> kLetterScan = {
      0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32,
      0x31, 0x18, 0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};
  for (int i = 0; i < 26; ++i) {
    // The virtual-key code of a letter is its upper-case ASCII code: i = 12 gives KeyM with 0x4D
    // and scan code 0x32.
    char letter = static_cast<char>('A' + i);
    table[std::string("Key") + letter] = {static_cast<uint16_t>(letter), kLetterScan[i], false};
  }

  constexpr std::array<uint16_t, 10> kNumpadScan = {0x52, 0x4F, 0x50, 0x51, 0x4B,
                                                    0x4C, 0x4D, 0x47, 0x48, 0x49};
  for (int d = 0; d <= 9; ++d) {
    // The digit row runs 1 to 9 and then 0, so Digit1 is 0x02, Digit9 is 0x0A and Digit0 follows
    // with 0x0B.
    uint16_t digitScan = d == 0 ? 0x0B : static_cast<uint16_t>(d + 1);
    table["Digit" + std::to_string(d)] = {static_cast<uint16_t>('0' + d), digitScan, false};
    table["Numpad" + std::to_string(d)] = {static_cast<uint16_t>(0x60 + d), kNumpadScan[d], false};
  }

  for (int n = 1; n <= 12; ++n) {
    // F1 to F10 are consecutive from 0x3B to 0x44. F11 and F12 lie apart at 0x57 and 0x58, hence
    // the second formula.
    uint16_t scan =
        n <= 10 ? static_cast<uint16_t>(0x3B + n - 1) : static_cast<uint16_t>(0x57 + n - 11);
    std::string name = "F";
    name += std::to_string(n);
    table[name] = {static_cast<uint16_t>(0x70 + n - 1), scan, false};
  }
  return table;
}

}  // namespace

const std::map<std::string, Key, std::less<>>& KeyTable() {
  // Allocated once and never deleted, so pointers from LookupKey stay valid even while other
  // static objects are destroyed at exit. The language makes this first initialisation safe across
  // threads.
  static const auto* table = new std::map<std::string, Key, std::less<>>(buildKeyTable());
  return *table;
}

const Key* LookupKey(std::string_view name) {
  const auto& table = KeyTable();
  // The std::less<> comparator lets find take the string_view directly, without building a
  // std::string. Names must match exactly, including case.
  auto it = table.find(name);
  return it == table.end() ? nullptr : &it->second;
}

}  // namespace velto::input
